// The result a person sees, in every engine: the panel after a success, a
// likely wrong password and a failure (focused, in view, with plain words),
// Cancel, and a run whose reads stall, which ends or recovers and never
// leaves a frozen bar.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { describe, it } from 'node:test';
import { ENGINE } from './support/browser.mjs';
import { program, writeData } from './support/files.mjs';
import { fill, outcome, privateFiles, runPage, saveOutput, stateOf, waitFor, waitState } from './support/page.mjs';
import { usePage } from './support/fixture.mjs';

const chromiumOnly = { skip: ENGINE !== 'chromium' && 'needs Chromium’s access to the page’s workers' };

// Where the panel is, against the window.
const placement = (page) => page.eval(() => {
  const r = document.getElementById('result').getBoundingClientRect();
  const save = document.getElementById('save').getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, height: innerHeight, width: innerWidth, saveHeight: save.height,
    overflow: document.documentElement.scrollWidth > document.documentElement.clientWidth };
});

// Starts a large run, presses Cancel once it is under way, and checks what
// is left; then a small run must work.
async function cancelOnce(page, tmp, way) {
  const plain = await writeData(tmp.path(`cancelled-${way}.bin`), 192 << 20, 4);
  let file = plain;
  if (way === 'decrypt') {
    file = tmp.path(`cancelled-${way}.bin.zqv`);
    assert.equal(program(['-e', '-p', 'cancel me', plain, file]).status, 0);
  }
  await fill(page, { file, password: 'cancel me' });
  // The page presses Cancel itself once the run shows progress: over the
  // helpers a decryption of this size may end within one of the driver's
  // round trips.
  await page.eval(() => {
    window.cancelWatch = 'waiting';
    let seen = false;
    const until = Date.now() + 70_000;
    const timer = setInterval(() => {
      const state = document.body.dataset.state;
      const cancel = document.getElementById('cancel');
      seen = seen || state === 'running';
      if (seen && state === 'running' && document.getElementById('progress').value > 0 && !cancel.hidden) {
        window.cancelWatch = 'pressed';
        cancel.click();
      } else if ((seen && state !== 'running') || Date.now() > until) window.cancelWatch = `missed (${state})`;
      if (window.cancelWatch !== 'waiting') clearInterval(timer);
    }, 1);
  });
  await page.click('go');
  await waitFor(page, () => window.cancelWatch !== 'waiting', { timeout: 75_000 });
  assert.equal(await page.eval(() => window.cancelWatch), 'pressed');
  await waitState(page, ['cancelled', 'done', 'failed'], 10_000);
  const r = await outcome(page);
  assert.equal(r.state, 'cancelled', r.lines.join('\n'));
  assert.ok(r.lines.includes('Cancelled: nothing was saved.'), r.lines.join('\n'));
  assert.equal(r.saveShown, false);
  assert.equal(r.focused, 'result');
  assert.deepEqual(await privateFiles(page), []);
  const small = await writeData(tmp.path('after.bin'), 1000, 5);
  const next = await runPage(page, { file: small, password: 'cancel me' });
  assert.equal(next.state, 'done', next.lines.join('\n'));
}

describe(`the result panel (${ENGINE})`, () => {
  let session;
  let page;
  let tmp;
  usePage((f) => ({ session, page, tmp } = f));

  it('after encrypting: ready, the password to keep, a big Save, focused and in view', async () => {
    const plain = await writeData(tmp.path('notes.txt'), 30, 1);
    const r = await runPage(page, { file: plain, password: 'a good password' });
    assert.equal(r.state, 'done', r.lines.join('\n'));
    assert.equal(r.verdict, 'good');
    assert.equal(r.title, 'notes.txt.zqv is ready');
    assert.equal(r.advice, 'Keep your password: without it nobody, you included, can open notes.txt.zqv again.');
    assert.equal(r.lines[0], 'Encrypted notes.txt into notes.txt.zqv: 42 bytes.', 'no rate for a tiny run');
    assert.equal(r.saveText, 'Save notes.txt.zqv (42 bytes)');
    assert.equal(r.focused, 'result');
    const at = await placement(page);
    assert.ok(at.top >= 0 && at.top < at.height, JSON.stringify(at));
    assert.ok(at.saveHeight >= 40, `the Save button is ${at.saveHeight}px high`);
  });

  it('after decrypting: keep the .zqv until the file has been opened', async () => {
    // Text, so that it does not look like a wrong password's output.
    const plain = tmp.path('letter.txt');
    await writeFile(plain, 'Dear reader,\n'.repeat(400));
    const sealed = tmp.path('letter.txt.zqv');
    assert.equal(program(['-e', '-p', 'the right one', plain, sealed]).status, 0);
    const r = await runPage(page, { file: sealed, password: 'the right one' });
    assert.equal(r.state, 'done', r.lines.join('\n'));
    assert.equal(r.verdict, 'good');
    assert.equal(r.title, 'letter.txt is ready');
    assert.equal(r.advice, 'Keep your password, and keep letter.txt.zqv until you have opened ' +
      'letter.txt: quillseal cannot check that the result is right.');
  });

  it('after a wrong password: says so, offers to try again, and Save stays but not as a success', async () => {
    const plain = tmp.path('wrong.txt');
    await writeFile(plain, 'A plain letter.\n'.repeat(2000));
    const sealed = tmp.path('wrong.txt.zqv');
    assert.equal(program(['-e', '-p', 'the right password', plain, sealed]).status, 0);
    const r = await runPage(page, { file: sealed, password: 'the wrong password' });
    assert.equal(r.state, 'done', r.lines.join('\n'));
    assert.equal(r.verdict, 'wrong');
    assert.equal(r.title, 'The password was probably wrong');
    assert.match(r.advice, /does not look like a real file, so the password was probably wrong/);
    assert.equal(r.saveShown, true);
    assert.equal(r.saveText, 'Save the result anyway');
    assert.equal(r.focused, 'result');
    const shown = await page.eval(() => ['again', 'save'].map((id) => !document.getElementById(id).hidden));
    assert.deepEqual(shown, [true, true]);
    // What it saves is the program's output under that password.
    const saved = await saveOutput(session, page);
    assert.equal(program(['-d', '-p', 'the wrong password', sealed, tmp.path('wrong.out')]).status, 0);
    assert.ok((await readFile(saved.path)).equals(await readFile(tmp.path('wrong.out'))));
    await page.click('again');
    assert.equal(await page.eval(() => document.activeElement.id), 'password');
    const right = await runPage(page, { file: sealed, password: 'the right password' });
    assert.equal(right.verdict, 'good', right.lines.join('\n'));
  });

  for (const way of ['encrypt', 'decrypt']) {
    it(`Cancel during a run (${way}): nothing saved, nothing kept, and the next run works`, async () => {
      await cancelOnce(page, tmp, way);
    });
  }

  describe('reads that stall', () => {
    // The fault: the worker's File.stream() hands over `pieces` pieces (or
    // none) and then never again, for the first `times` streams.
    const stall = (pieces, times) => page.raw.workers()[0].evaluate((pieces, times) => {
      self.realStream = self.realStream || Blob.prototype.stream;
      let left = times;
      Blob.prototype.stream = function stalling() {
        if (left-- <= 0) return self.realStream.call(this);
        const reader = self.realStream.call(this).getReader();
        let given = 0;
        return new ReadableStream({
          async pull(c) {
            if (given++ >= pieces) return new Promise(() => {});
            const { done, value } = await reader.read();
            if (done) c.close(); else c.enqueue(value);
            return undefined;
          },
        });
      };
    }, pieces, times);
    const unstall = () => page.raw.workers()[0].evaluate(() => {
      if (self.realStream) Blob.prototype.stream = self.realStream;
    });

    it('a read that stalls once: read again from where it stood, byte-exact', chromiumOnly, async () => {
      const plain = await writeData(tmp.path('stall-once.bin'), 9 << 20, 6);
      await stall(2, 1);
      try {
        const r = await runPage(page, { file: plain, password: 'stalls once' });
        assert.equal(r.state, 'done', r.lines.join('\n'));
        assert.equal(await page.eval(() => document.getElementById('save').dataset.rereads), '1');
        const saved = await saveOutput(session, page);
        const back = tmp.path('stall-once.back');
        assert.equal(program(['-d', '-p', 'stalls once', saved.path, back]).status, 0);
        assert.ok((await readFile(back)).equals(await readFile(plain)));
      } finally {
        await unstall();
      }
    });

    it('reads that never come back: ended with a message in seconds, the page works on', chromiumOnly, async () => {
      const plain = await writeData(tmp.path('stall.bin'), 9 << 20, 7);
      await stall(1, 100);
      const t0 = Date.now();
      try {
        const r = await runPage(page, { file: plain, password: 'stalls for good', timeout: 40_000 });
        assert.equal(r.state, 'failed', r.lines.join('\n'));
        assert.ok(r.lines.some((l) => l.startsWith('Error: The browser stopped handing the page the data of ' +
          'stall.bin') && l.endsWith('so the run was stopped.')), r.lines.join('\n'));
        assert.ok(Date.now() - t0 < 30_000);
        assert.equal(r.saveShown, false);
        assert.deepEqual(await privateFiles(page), []);
      } finally {
        await unstall().catch(() => {});
      }
      await waitState(page, ['failed']);
      const ok = await runPage(page, { file: plain, password: 'stalls for good' });
      assert.equal(ok.state, 'done', ok.lines.join('\n'));
    });

    it('Cancel ends a run whose worker no longer answers', chromiumOnly, async () => {
      const plain = await writeData(tmp.path('stuck.bin'), 9 << 20, 8);
      await page.raw.workers()[0].evaluate(() => {
        self.realStream = self.realStream || Blob.prototype.stream;
        // A worker that stops answering messages altogether.
        Blob.prototype.stream = function busy() {
          const until = Date.now() + 60_000;
          while (Date.now() < until) { /* spin */ }
          return self.realStream.call(this);
        };
      });
      await fill(page, { file: plain, password: 'stuck for good' });
      await page.click('go');
      await waitState(page, ['running']);
      await page.click('cancel');
      await waitState(page, ['cancelled'], 8_000);
      assert.equal((await outcome(page)).saveShown, false);
      // A fresh worker took its place.
      await waitFor(page, () => !document.getElementById('go').disabled);
      const ok = await runPage(page, { file: plain, password: 'stuck for good' });
      assert.equal(ok.state, 'done', ok.lines.join('\n'));
    });
  });

  it('on a phone (390×844): nothing wider than the screen, and a failure in view and focused', async () => {
    await page.setViewport(390, 844);
    try {
      const plain = await writeData(tmp.path('a-rather-long-file-name-for-a-phone.txt'), 100, 9);
      await fill(page, { file: plain, password: 'phone password', confirm: 'another one' });
      const before = await placement(page);
      assert.equal(before.overflow, false, 'wider than the screen');
      const plan = await page.eval(() => {
        const p = document.getElementById('plan');
        return p.scrollWidth <= p.clientWidth;
      });
      assert.ok(plan, 'the plan is cut');
      await page.eval(() => window.scrollTo(0, 0));
      await page.click('go');
      await waitState(page, ['failed']);
      const r = await outcome(page);
      assert.equal(r.focused, 'result');
      const at = await placement(page);
      assert.ok(at.top >= -1 && at.top < at.height - 100, JSON.stringify(at));
      assert.equal(at.overflow, false);
      assert.equal(await stateOf(page), 'failed');
    } finally {
      await page.setViewport(1280, 900);
    }
  });
});

// From file://, where WebKit's worker is handed the file by the page's thread.
describe(`Cancel from file:// (${ENGINE})`, () => {
  let page;
  let tmp;
  usePage((f) => ({ page, tmp } = f), { served: false });

  for (const way of ['encrypt', 'decrypt']) {
    it(`${way}: nothing saved, and the next run works`, async () => {
      await cancelOnce(page, tmp, way);
    });
  }
});
