// Byte-exact both ways with the program: what the page encrypts the program
// decrypts, and what the program encrypts the page decrypts, over a table of
// sizes around the block and chunk edges, with passwords that the key rule
// strips, in the engine chosen (QUILLSEAL_ENGINE), over http and from file://.
// Served over http the output goes to the private file system where the
// engine gives one; otherwise, and from file://, into memory.
import assert from 'node:assert/strict';
import { readFile, stat, writeFile } from 'node:fs/promises';
import { basename } from 'node:path';
import { describe, it } from 'node:test';
import { program, writeData } from './support/files.mjs';
import { runPage, saveOutput } from './support/page.mjs';
import { usePage } from './support/fixture.mjs';
import { ENGINE } from './support/browser.mjs';

const MiB = 1 << 20;
// [page's password, the program's password]: the same key text once blanks,
// control characters and non-ASCII characters are gone.
const PASSWORDS = [
  ['correct horse battery staple', 'correct horse battery staple'],
  ['  blanks\tand tabs \t in it  ', 'blanksandtabsinit'],
  ['pässwörd mit Ümläuten ✓ 密码 🔑 ok', 'psswrdmitmlutenok'],
];
// Every engine, both ways of opening: these sizes; Chromium over http also
// the edges around the block and the program's chunk, and a large file.
const SIZES = [0, 9, 64481, 5 * MiB];
const EDGES = [1, 7, 8, 64479, 64480, MiB + 7, 64 * MiB + 5];
// WebKit gives workers no writable private storage.
const PRIVATE = ENGINE !== 'webkit';

// The size of the .zqv file of an n-byte plaintext.
function zqvSize(n) {
  if (n === 0) return 8;
  const body = Math.ceil(n / 8) * 8;
  return 8 + 2 * body - n;
}

async function same(a, b) {
  const [x, y] = await Promise.all([readFile(a), readFile(b)]);
  return x.length === y.length && x.equals(y);
}

function roundTrips(title, where, sizes) {
  describe(title, () => {
    let session;
    let page;
    let tmp;
    usePage((f) => ({ session, page, tmp } = f), { served: where === 'http' });

    sizes.forEach((size, i) => {
      const [pagePassword, programPassword] = PASSWORDS[i % PASSWORDS.length];
      const store = where === 'http' && PRIVATE ? 'opfs' : 'memory';

      it(`the page encrypts ${size} bytes, the program decrypts them`, async () => {
        const plain = await writeData(tmp.path(`plain-${size}.bin`), size, size + 1);
        const r = await runPage(page, { file: plain, password: pagePassword, timeout: 600_000 });
        assert.equal(r.state, 'done', r.lines.join('\n'));
        assert.equal(r.store, store);
        assert.equal(r.download, `${basename(plain)}.zqv`);
        const saved = await saveOutput(session, page);
        assert.equal(saved.name, `${basename(plain)}.zqv`);
        assert.equal((await stat(saved.path)).size, zqvSize(size));
        const back = tmp.path(`back-${size}.bin`);
        const p = program(['-d', '-p', programPassword, saved.path, back]);
        assert.equal(p.status, 0, p.stderr);
        assert.ok(await same(plain, back), 'the program read back other bytes');
      });

      it(`the program encrypts ${size} bytes, the page decrypts them`, async () => {
        const plain = await writeData(tmp.path(`in-${size}`), size, size + 7);
        const sealed = tmp.path(`in-${size}.ZQV`); // the extension in any case
        const p = program(['-e', '-p', programPassword, plain, sealed]);
        assert.equal(p.status, 0, p.stderr);
        const r = await runPage(page, { file: sealed, password: pagePassword, timeout: 600_000 });
        assert.equal(r.state, 'done', r.lines.join('\n'));
        assert.equal(r.confirmShown, false, 'no confirmation asked when decrypting');
        assert.equal(r.download, basename(plain));
        const saved = await saveOutput(session, page);
        assert.equal(saved.name, basename(plain));
        assert.ok(await same(plain, saved.path), 'the page decrypted other bytes');
      });
    });
  });
}

roundTrips(`${ENGINE}, served over http`, 'http', ENGINE === 'chromium' ? [...SIZES, ...EDGES] : SIZES);
roundTrips(`${ENGINE}, opened from file://`, 'file', SIZES);

// Decryption shared out over several workers (files of 4 MiB and more):
// sizes whose body ends inside, at and just past a slice of 512 KiB, and a
// wrong password, told from the first bytes as for one worker.
describe(`${ENGINE}, decrypted over several workers`, () => {
  let session;
  let page;
  let tmp;
  usePage((f) => ({ session, page, tmp } = f));

  for (const size of [4 * MiB + 1, 4 * MiB + 512 * 1024 - 8, 4 * MiB + 512 * 1024 + 3, 9 * MiB + 7]) {
    it(`${size} bytes`, async () => {
      const plain = await writeData(tmp.path(`wide-${size}`), size, size % 97);
      const sealed = tmp.path(`wide-${size}.zqv`);
      assert.equal(program(['-e', '-p', 'shared out', plain, sealed]).status, 0);
      const r = await runPage(page, { file: sealed, password: 'shared out' });
      assert.equal(r.state, 'done', r.lines.join('\n'));
      assert.equal(r.bytes, size);
      assert.ok(await same(plain, (await saveOutput(session, page)).path), 'other bytes');
    });
  }

  it('a wrong password over several workers', async () => {
    const plain = tmp.path('wide-text.txt');
    await writeFile(plain, 'Line after line of plain text.\n'.repeat(200_000));
    const sealed = tmp.path('wide-text.txt.zqv');
    assert.equal(program(['-e', '-p', 'the right one', plain, sealed]).status, 0);
    assert.equal((await runPage(page, { file: sealed, password: 'the right one' })).verdict, 'good');
    assert.equal((await runPage(page, { file: sealed, password: 'not the right one' })).verdict, 'wrong');
  });
});
