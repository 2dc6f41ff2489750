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
// bodies that end one block past a slice of 2 MiB, at one, one block short of
// one, inside one, past half of one, and a wrong password, told from the
// first bytes as for one worker. A helper decrypts a slice in steps of 1 MiB,
// so the last slices also end at, inside and past a step. Served over http
// the helpers read their slices.
describe(`${ENGINE}, decrypted over several workers`, () => {
  let session;
  let page;
  let tmp;
  usePage((f) => ({ session, page, tmp } = f));

  for (const size of [4 * MiB + 1, 6 * MiB, 6 * MiB - 8, 5 * MiB - 3, 4 * MiB + 512 * 1024 + 3, 9 * MiB + 7]) {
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

// Helpers that cannot start: the browser refuses to make them, or each
// fails to load its module. The worker is told it has none and decrypts
// alone, byte-exact, at once: not after the page's wait for helpers that
// load slowly (15 s). Only the helpers are replaced: the page's writer
// (writerUrl) starts as it would.
const NO_HELPERS = {
  refused: () => {
    const Real = window.Worker;
    window.Worker = function Refusing(url) {
      if (url !== writerUrl) throw new DOMException('no more workers', 'SecurityError');
      return new Real(url);
    };
  },
  broken: () => {
    const Real = window.Worker;
    const broken = URL.createObjectURL(new Blob(
      ["postMessage({ type: 'broken', text: 'no module here' });"], { type: 'text/javascript' }));
    window.Worker = function Broken(url) {
      return new Real(url === writerUrl ? url : broken);
    };
  },
};
for (const [how, stub] of Object.entries(NO_HELPERS)) {
  describe(`${ENGINE}, helpers that cannot start (${how})`, () => {
    let session;
    let page;
    let tmp;
    usePage((f) => ({ session, page, tmp } = f));

    it('decrypted on one worker', async () => {
      await page.eval(stub);
      const size = 6 * MiB + 3;
      const plain = await writeData(tmp.path('alone'), size, 11);
      const sealed = tmp.path('alone.zqv');
      assert.equal(program(['-e', '-p', 'on its own', plain, sealed]).status, 0);
      const t0 = Date.now();
      const r = await runPage(page, { file: sealed, password: 'on its own', timeout: 60_000 });
      assert.equal(r.state, 'done', r.lines.join('\n'));
      assert.ok(Date.now() - t0 < 15_000, `waited ${Date.now() - t0} ms`);
      assert.equal(r.bytes, size);
      assert.equal(r.store, PRIVATE ? 'opfs' : 'memory');
      assert.ok(await same(plain, (await saveOutput(session, page)).path), 'other bytes');
    });
  });
}

// Faults in the helpers' own reads: each helper's File.stream() replaced
// (Chromium, which lets the test into every worker).
describe(`${ENGINE}, the helpers' reads`, { skip: ENGINE !== 'chromium' && 'needs Chromium’s access to the page’s workers' }, () => {
  let session;
  let page;
  let tmp;
  usePage((f) => ({ session, page, tmp } = f));

  const helperWorkers = () => page.raw.workers().slice(1).filter((w) => w.url() === page.raw.workers()[0].url());
  // Replaces each helper's File.stream(): the fault is chosen by name.
  const inject = (name) => Promise.all(helperWorkers().map((w, i) => w.evaluate((fault, first) => {
    const real = self.realStream = self.realStream || Blob.prototype.stream;
    let left = first ? 1 : 0;
    Blob.prototype.stream = {
      // Every stream gives half of its slice and ends.
      short() {
        return real.call(this.slice(0, Math.floor(this.size / 2)));
      },
      // Every stream fails as a read of a file changed on disk fails.
      failing() {
        return new ReadableStream({
          pull(c) { c.error(new DOMException('the file was changed', 'NotReadableError')); },
        });
      },
      // The first stream of one helper hands over nothing, ever.
      'stalling once'() {
        if (left-- > 0) return new ReadableStream({ pull: () => new Promise(() => {}) });
        return real.call(this);
      },
    }[fault];
  }, name, i === 0)));
  const restore = () => Promise.all(helperWorkers().map((w) => w.evaluate(() => {
    if (self.realStream) Blob.prototype.stream = self.realStream;
  })));

  const EXPECTED = {
    short: (name) => `Error: ${name} is cut short: it ended before all the data that its size stands for ` +
      'could be read, so the output would be incomplete.',
    failing: (name) => `Error: Cannot read ${name}: the browser could not read it to its end (the file was ` +
      'changed). It may have been cut short, changed or moved since it was chosen; choose it again.',
    'stalling once': null,
  };
  for (const name of Object.keys(EXPECTED)) {
    it(`${name}: ${EXPECTED[name] ? 'reported, nothing saved' : 'read again, byte-exact'}`, async () => {
      const file = `faults-${name.replace(' ', '-')}`;
      const plain = await writeData(tmp.path(file), 6 * MiB + 5, 13);
      const sealed = tmp.path(`${file}.zqv`);
      assert.equal(program(['-e', '-p', 'fault', plain, sealed]).status, 0);
      // A first run starts the helpers.
      assert.equal((await runPage(page, { file: sealed, password: 'fault' })).state, 'done');
      await inject(name);
      try {
        const r = await runPage(page, { file: sealed, password: 'fault', timeout: 60_000 });
        if (EXPECTED[name]) {
          assert.equal(r.state, 'failed', r.lines.join('\n'));
          assert.ok(r.lines.includes(EXPECTED[name](`${file}.zqv`)), r.lines.join('\n'));
          assert.equal(r.saveShown, false);
        } else {
          assert.equal(r.state, 'done', r.lines.join('\n'));
          assert.equal(await page.eval(() => document.getElementById('save').dataset.rereads), '1');
          assert.ok(await same(plain, (await saveOutput(session, page)).path), 'other bytes');
        }
      } finally {
        await restore();
      }
      const again = await runPage(page, { file: sealed, password: 'fault' });
      assert.equal(again.state, 'done', again.lines.join('\n'));
      assert.ok(await same(plain, (await saveOutput(session, page)).path), 'other bytes afterwards');
    });
  }
});
