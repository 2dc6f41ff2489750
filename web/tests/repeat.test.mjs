// Run after run from file://, in every engine: each ends, byte-exact, and none
// stands still (a run that stalls would end as a failure with its message).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { describe, it } from 'node:test';
import { ENGINE } from './support/browser.mjs';
import { program, writeData } from './support/files.mjs';
import { runPage, saveOutput } from './support/page.mjs';
import { usePage } from './support/fixture.mjs';

const RUNS = Number(process.env.QUILLSEAL_REPEAT_RUNS || 12);
const SIZE = 40 << 20;

describe(`repeated runs from file:// (${ENGINE})`, () => {
  let session;
  let page;
  let tmp;
  usePage((f) => ({ session, page, tmp } = f), { served: false });

  it(`${RUNS} runs of ${SIZE >> 20} MiB each end, none stalls`, async (t) => {
    const plain = await writeData(tmp.path('again.bin'), SIZE, 21);
    const sealed = tmp.path('again.bin.zqv');
    assert.equal(program(['-e', '-p', 'over and over', plain, sealed]).status, 0);
    const seconds = [];
    for (let i = 0; i < RUNS; i++) {
      const decrypt = i % 2 === 1;
      const r = await runPage(page, { file: decrypt ? sealed : plain, password: 'over and over', timeout: 120_000 });
      assert.equal(r.state, 'done', `run ${i}: ${r.lines.join('\n')}`);
      seconds.push(r.seconds.toFixed(2));
      if (i >= RUNS - 2) {
        const saved = await saveOutput(session, page);
        if (decrypt) {
          assert.ok((await readFile(saved.path)).equals(await readFile(plain)), `run ${i}`);
        } else {
          assert.equal(program(['-d', '-p', 'over and over', saved.path, tmp.path('back')]).status, 0);
          assert.ok((await readFile(tmp.path('back'))).equals(await readFile(plain)), `run ${i}`);
        }
      }
    }
    t.diagnostic(`seconds a run: ${seconds.join(' ')}`);
  });
});
