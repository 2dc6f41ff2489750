// The page answers input during a large run: the worker does the work, the
// page's own thread only shows progress.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { describe, it } from 'node:test';
import { program, writeData } from './support/files.mjs';
import { ENGINE } from './support/browser.mjs';
import { outcome, saveOutput, setValue, waitState } from './support/page.mjs';
import { usePage } from './support/fixture.mjs';

const SIZE = 128 << 20;

describe(`during a large run (${ENGINE})`, () => {
  let session;
  let server;
  let page;
  let tmp;
  usePage((f) => ({ session, server, page, tmp } = f));

  it('answers the keyboard, keeps its timers and shows progress', async (t) => {
    const plain = await writeData(tmp.path('large.bin'), SIZE, 13);
    await page.upload(plain);
    await setValue(page, 'password', 'a large run');
    await setValue(page, 'confirm', 'a large run');
    await setValue(page, 'mode', 'encrypt');
    // A heartbeat on the page's thread: the longest gap between its ticks.
    await page.click('change');
    await page.eval(() => {
      window.beat = { last: performance.now(), worst: 0 };
      window.beatTimer = setInterval(() => {
        const now = performance.now();
        window.beat.worst = Math.max(window.beat.worst, now - window.beat.last);
        window.beat.last = now;
      }, 10);
    });
    await page.click('go');
    const answers = [];
    const percents = new Set();
    const rates = [];
    await page.focus('mode');
    for (let i = 0; await page.eval(() => document.body.dataset.state) === 'running'; i++) {
      const t0 = performance.now();
      // The page's thread answers input: between encrypt and decrypt each
      // change of the select changes the plan shown, at once.
      const changed = await page.eval((v) => {
        const before = document.getElementById('plan').textContent;
        const mode = document.getElementById('mode');
        mode.value = v;
        mode.dispatchEvent(new Event('change', { bubbles: true }));
        return document.getElementById('plan').textContent !== before;
      }, i % 2 === 0 ? 'decrypt' : 'encrypt');
      if (await page.eval(() => document.body.dataset.state) !== 'running') break;
      answers.push({ changed, ms: performance.now() - t0 });
      percents.add(await page.eval(() => document.getElementById('progress').value));
      rates.push(await page.eval(() => document.getElementById('rate').textContent));
      await new Promise((r) => setTimeout(r, 50));
    }
    await waitState(page, ['done', 'failed'], 600_000);
    const worstBeat = await page.eval(() => { clearInterval(window.beatTimer); return window.beat.worst; });
    const r = await outcome(page);
    assert.equal(r.state, 'done', r.lines.join('\n'));

    assert.ok(answers.length >= 3, `only ${answers.length} answers during the run`);
    assert.ok(answers.every((a) => a.changed), JSON.stringify(answers));
    const slowest = Math.max(...answers.map((a) => a.ms));
    t.diagnostic(`${answers.length} answers, the slowest in ${slowest.toFixed(0)} ms; ` +
      `the longest timer gap ${worstBeat.toFixed(0)} ms`);
    assert.ok(slowest < 1000, `an answer took ${slowest} ms`);
    assert.ok(worstBeat < 500, `the page's timers stood still for ${worstBeat} ms`);
    assert.ok([...percents].some((p) => p > 0 && p < 100), `progress seen: ${[...percents]}`);
    assert.ok(rates.some((t) => /^\d+ % · \d+\.\d MiB\/s$/.test(t)), `rate texts: ${rates}`);

    // The run went on in the direction it started with, whatever was chosen since.
    assert.equal(r.download, 'large.bin.zqv');
    const saved = await saveOutput(session, page);
    const back = tmp.path('large.back');
    assert.equal(program(['-d', '-p', 'a large run', saved.path, back]).status, 0);
    assert.ok((await readFile(back)).equals(await readFile(plain)));
  });
});
