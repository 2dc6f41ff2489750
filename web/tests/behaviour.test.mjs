// The program's rules in the page: direction and output names, the key rule
// and its messages, the confirmation, a wrong password, a cut file; and that
// nothing is offered for saving after a failure.
import assert from 'node:assert/strict';
import { readFile, truncate } from 'node:fs/promises';
import { describe, it } from 'node:test';
import { program, writeData } from './support/files.mjs';
import { openPage, outcome, runPage, saveOutput, setValue } from './support/page.mjs';
import { usePage } from './support/fixture.mjs';

const EMPTY = 'Error: Nothing is left of the password once blanks, control characters and ' +
  'non-ASCII characters are removed.';
const LENGTH = 'Warning: Invalid password lenght';
const MISMATCH = 'Error: Passwords do not match.';
const INTEGRITY = 'Warning: This program do not do any integrity checking of the data!';

describe('the program’s rules in the page', () => {
  let session;
  let server;
  let page;
  let tmp;
  usePage((f) => ({ session, server, page, tmp } = f));

  // A failed run shows its message and offers nothing, also after a success.
  async function assertRefused(run, message, { integrity }) {
    const r = await run();
    assert.equal(r.state, 'failed', r.lines.join('\n'));
    assert.ok(r.lines.includes(message), `"${message}" not in:\n${r.lines.join('\n')}`);
    assert.equal(r.saveShown, false, 'a save link after a failure');
    assert.equal(r.lines.includes(INTEGRITY), integrity, r.lines.join('\n'));
    return r;
  }

  async function succeedOnce() {
    const plain = await writeData(tmp.path('ok.txt'), 100, 9);
    const r = await runPage(page, { file: plain, password: 'a good password' });
    assert.equal(r.state, 'done');
    assert.equal(r.saveShown, true);
  }

  describe('direction and output name', () => {
    const cases = [
      // [file name, mode, direction, output name]
      ['notes.txt', 'auto', 'encrypt', 'notes.txt.zqv'],
      ['abc', 'auto', 'encrypt', 'abc.zqv'],
      ['zqv', 'auto', 'encrypt', 'zqv.zqv'],
      ['FOO.ZQV', 'auto', 'decrypt', 'FOO'],
      ['a.Zqv', 'auto', 'decrypt', 'a'],
      ['archive.tar.zqv', 'decrypt', 'decrypt', 'archive.tar'],
      ['foo', 'decrypt', 'decrypt', 'foo.out'],
    ];
    for (const [name, mode, dir, out] of cases) {
      it(`${name} with ${mode}: ${dir}s into ${out}`, async () => {
        const file = await writeData(tmp.path(name), 40, 5);
        const r = await runPage(page, { file, mode, password: 'names and ways' });
        assert.equal(r.state, 'done', r.lines.join('\n'));
        assert.equal(r.download, out);
        assert.equal(r.confirmShown, dir === 'encrypt');
        assert.ok(r.lines[0].startsWith(dir === 'encrypt' ? 'Encrypting' : 'Decrypting'), r.lines[0]);
        assert.equal(r.lines.at(-1), INTEGRITY);
      });
    }

    it('refuses to encrypt a name in the extension, as the program refuses -e notes.zqv', async () => {
      const file = await writeData(tmp.path('notes.zqv'), 40, 5);
      const r = await assertRefused(() => runPage(page, { file, mode: 'encrypt', password: 'names and ways' }),
        'WARNING: Do you really want to encrypt an already encrypted file?', { integrity: false });
      assert.ok(r.lines.includes('If so, please rename the input file and remove .zqv.'), r.lines.join('\n'));
    });

    it('refuses a name that leaves nothing for the output', async () => {
      const file = await writeData(tmp.path('.zqv'), 40, 5);
      await assertRefused(() => runPage(page, { file, password: 'names and ways' }),
        "Error: The name .zqv leaves nothing for the output's name.", { integrity: false });
    });
  });

  describe('the key rule', () => {
    // Each strips to nothing: refused for encryption with the program's text.
    for (const password of ['', '   ', ' \t ', 'äöü ✓ 密码']) {
      it(`refuses to encrypt under ${JSON.stringify(password)}`, async () => {
        await succeedOnce();
        const file = await writeData(tmp.path('secret.txt'), 1000, 2);
        await assertRefused(() => runPage(page, { file, password }), EMPTY, { integrity: false });
        assert.deepEqual(page.problems, []);
      });
    }

    it('decrypts under an empty key text, with the warning, as the program does', async () => {
      const sealed = await writeData(tmp.path('made-elsewhere.zqv'), 1000, 4);
      const r = await runPage(page, { file: sealed, password: ' ✓ ' });
      assert.equal(r.state, 'done', r.lines.join('\n'));
      assert.ok(r.lines.includes(LENGTH));
      const saved = await saveOutput(session, page);
      const p = program(['-d', '-p', '', sealed, tmp.path('empty-key.out')]);
      assert.equal(p.status, 0, p.stderr);
      assert.ok((await readFile(saved.path)).equals(await readFile(tmp.path('empty-key.out'))));
    });

    // The warning exactly when the key text is outside 8..56 bytes; the run
    // goes on, and the program reads the result back.
    for (const [password, warned] of [['1234567', true], ['12345678', false], [' 1234 5678 ', false],
      ['x'.repeat(56), false], ['x'.repeat(57), true], [`${'y'.repeat(56)} é`, false]]) {
      it(`key text of ${password.replace(/[^\x21-\x7e]/g, '').length} bytes: ${warned ? 'warns' : 'no warning'}`, async () => {
        const plain = await writeData(tmp.path('length.txt'), 333, 6);
        const r = await runPage(page, { file: plain, password });
        assert.equal(r.state, 'done', r.lines.join('\n'));
        assert.equal(r.lines.includes(LENGTH), warned, r.lines.join('\n'));
        const saved = await saveOutput(session, page);
        const back = tmp.path(`length-${password.length}.back`);
        const p = program(['-d', '-p', password, saved.path, back]);
        assert.equal(p.status, 0, p.stderr);
        assert.equal(p.stderr.includes(LENGTH), warned);
        assert.ok((await readFile(back)).equals(await readFile(plain)));
      });
    }
  });

  describe('the confirmation', () => {
    // Compared as typed, before stripping, as the program compares its lines.
    for (const [password, confirm] of [['correct horse', 'correct horsf'], ['correct horse', 'correct horse '],
      ['correct horse', 'correcthorse'], ['correct horse', '']]) {
      it(`refuses ${JSON.stringify(password)} confirmed as ${JSON.stringify(confirm)}`, async () => {
        await succeedOnce();
        const file = await writeData(tmp.path('confirm.txt'), 10, 1);
        await assertRefused(() => runPage(page, { file, password, confirm }), MISMATCH, { integrity: false });
      });
    }

    it('is not asked for when decrypting', async () => {
      const plain = await writeData(tmp.path('c.txt'), 10, 1);
      const sealed = tmp.path('c.zqv');
      assert.equal(program(['-e', '-p', 'correct horse', plain, sealed]).status, 0);
      const r = await runPage(page, { file: sealed, password: 'correct horse', confirm: 'anything else' });
      assert.equal(r.state, 'done', r.lines.join('\n'));
      assert.equal(r.confirmShown, false);
    });
  });

  it('gives garbage of the right length and no error for a wrong password, as the program does', async () => {
    const plain = await writeData(tmp.path('wrong.txt'), 70001, 8);
    const sealed = tmp.path('wrong.zqv');
    assert.equal(program(['-e', '-p', 'the right password', plain, sealed]).status, 0);
    const r = await runPage(page, { file: sealed, password: 'the wrong password' });
    assert.equal(r.state, 'done', r.lines.join('\n'));
    assert.ok(!r.lines.some((l) => l.startsWith('Error')), r.lines.join('\n'));
    assert.equal(r.lines.at(-1), INTEGRITY);
    const saved = await saveOutput(session, page);
    const got = await readFile(saved.path);
    assert.equal(got.length, 70001);
    assert.ok(!got.equals(await readFile(plain)));
    assert.equal(program(['-d', '-p', 'the wrong password', sealed, tmp.path('wrong.out')]).status, 0);
    assert.ok(got.equals(await readFile(tmp.path('wrong.out'))), 'not the program’s garbage');
  });

  describe('a cut file', () => {
    it('cut on disk after it was chosen: reported, nothing saved', async () => {
      await succeedOnce();
      const plain = await writeData(tmp.path('cut.txt'), 3 << 20, 10);
      const sealed = tmp.path('cut.zqv');
      assert.equal(program(['-e', '-p', 'correct horse', plain, sealed]).status, 0);
      await (await page.$('#file')).uploadFile(sealed);
      await setValue(page, 'password', 'correct horse');
      await truncate(sealed, 2 << 20);
      await page.evaluate(() => { document.body.dataset.state = 'asked'; });
      await page.click('#go');
      await page.waitForSelector('body[data-state="failed"], body[data-state="done"]');
      const r = await outcome(page);
      assert.equal(r.state, 'failed', r.lines.join('\n'));
      assert.ok(r.lines.some((l) => l.startsWith('Error: Cannot read cut.zqv:') && l.includes('cut short')),
        r.lines.join('\n'));
      assert.equal(r.saveShown, false);
      assert.ok(r.lines.includes(INTEGRITY));
    });

    it('a stream that ends before the size it was chosen with: the coder’s cut-short result', async () => {
      await succeedOnce();
      const plain = await writeData(tmp.path('short.txt'), 200000, 11);
      const sealed = tmp.path('short.zqv');
      assert.equal(program(['-e', '-p', 'correct horse', plain, sealed]).status, 0);
      // The fault: the worker's File.stream() gives only the first 100000 bytes.
      const [worker] = page.workers();
      await worker.evaluate(() => {
        const stream = Blob.prototype.stream;
        self.uncutStream = stream;
        Blob.prototype.stream = function cut() {
          return stream.call(this.slice(0, 100000));
        };
      });
      try {
        await assertRefused(() => runPage(page, { file: sealed, password: 'correct horse' }),
          'Error: short.zqv is cut short: it ended before all the data that its size stands for ' +
          'could be read, so the output would be incomplete.', { integrity: true });
      } finally {
        await worker.evaluate(() => { Blob.prototype.stream = self.uncutStream; });
      }
      // The same page decrypts the whole file afterwards.
      const r = await runPage(page, { file: sealed, password: 'correct horse' });
      assert.equal(r.state, 'done', r.lines.join('\n'));
      const saved = await saveOutput(session, page);
      assert.ok((await readFile(saved.path)).equals(await readFile(plain)));
    });
  });

  it('keeps one output a page in the private file system, none after a failure or once the page is gone', async () => {
    const list = (p) => p.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const dir = await root.getDirectoryHandle('quillseal', { create: true });
      const names = [];
      for await (const name of dir.keys()) names.push(name);
      return names.sort();
    });
    const first = await openPage(session, server.url);
    const others = new Set(await list(first)); // outputs of the pages still open
    const mine = async (p) => (await list(p)).filter((n) => !others.has(n));
    const plain = await writeData(tmp.path('kept.txt'), 5000, 3);
    let last = [];
    for (let i = 0; i < 2; i++) {
      const r = await runPage(first, { file: plain, password: 'kept apart' });
      assert.equal(r.state, 'done');
      const now = await mine(first);
      assert.equal(now.length, 1, 'one output file, the last one');
      assert.notDeepEqual(now, last);
      last = now;
    }
    const refused = await runPage(first, { file: plain, password: 'kept apart', confirm: 'other' });
    assert.equal(refused.state, 'failed');
    assert.deepEqual(await mine(first), [], 'the last output is dropped when a run starts');
    const [worker] = first.workers();
    await worker.evaluate(() => {
      self.unbrokenStream = Blob.prototype.stream;
      Blob.prototype.stream = function broken() {
        return new ReadableStream({ pull(c) { c.error(new Error('a failing disk')); } });
      };
    });
    const failed = await runPage(first, { file: plain, password: 'kept apart' });
    await worker.evaluate(() => { Blob.prototype.stream = self.unbrokenStream; });
    assert.equal(failed.state, 'failed');
    assert.ok(failed.lines.some((l) => l.includes('a failing disk')), failed.lines.join('\n'));
    assert.deepEqual(await mine(first), [], 'a failed run left its partial output');
    assert.equal((await runPage(first, { file: plain, password: 'kept apart' })).state, 'done');
    const firstOutput = await mine(first);

    // A page that goes leaves its output behind; the next page to open removes
    // it, and leaves alone the outputs of pages still open.
    const gone = await openPage(session, server.url);
    assert.equal((await runPage(gone, { file: plain, password: 'kept apart' })).state, 'done');
    const goneOutput = (await mine(gone)).filter((n) => !firstOutput.includes(n));
    assert.equal(goneOutput.length, 1);
    await gone.close();
    const next = await openPage(session, server.url);
    await next.waitForFunction(async (name) => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('quillseal');
      for await (const n of dir.keys()) if (n === name) return false;
      return true;
    }, { timeout: 10_000 }, goneOutput[0]);
    assert.deepEqual(await mine(next), firstOutput);
    await next.close();
    await first.close();
  });

  it('reports a full storage quota, saves nothing and leaves no partial output', async () => {
    const cdp = await page.createCDPSession();
    const origin = new URL(server.url).origin;
    await cdp.send('Storage.overrideQuotaForOrigin', { origin, quotaSize: 1 << 20 });
    const names = () => page.evaluate(async () => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('quillseal', { create: true });
      const all = [];
      for await (const n of dir.keys()) all.push(n);
      return all;
    });
    try {
      const before = await names();
      const plain = await writeData(tmp.path('quota.txt'), 4 << 20, 14);
      const r = await assertRefused(() => runPage(page, { file: plain, password: 'no room left' }),
        'Error: Cannot write the output: the storage quota of this page is full.', { integrity: true });
      assert.ok(r.lines.includes('Nothing was saved.'));
      const left = (await names()).filter((n) => !before.includes(n));
      assert.deepEqual(left, [], 'the partial output is still there');
    } finally {
      await cdp.send('Storage.overrideQuotaForOrigin', { origin });
      await cdp.detach();
    }
    const ok = await runPage(page, { file: await writeData(tmp.path('room.txt'), 4 << 20, 15), password: 'room again' });
    assert.equal(ok.state, 'done', ok.lines.join('\n'));
  });

  it('refuses a run without a file', async () => {
    const fresh = await openPage(session, server.url);
    await setValue(fresh, 'password', 'correct horse');
    await setValue(fresh, 'confirm', 'correct horse');
    await fresh.click('#go');
    await fresh.waitForSelector('body[data-state="failed"]');
    const r = await outcome(fresh);
    assert.ok(r.lines[0].startsWith('Error: No file chosen'), r.lines.join('\n'));
    assert.equal(r.saveShown, false);
    await fresh.close();
  });

  it('takes a file dropped onto the page', async () => {
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['dropped onto the page\n'], 'dropped.txt'));
      const ev = (type) => new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true });
      document.querySelector('h1').dispatchEvent(ev('dragover'));
      document.querySelector('h1').dispatchEvent(ev('drop'));
    });
    assert.equal(await page.$eval('#file', (f) => f.files[0]?.name), 'dropped.txt');
    await setValue(page, 'password', 'dropped in');
    await setValue(page, 'confirm', 'dropped in');
    await page.evaluate(() => { document.body.dataset.state = 'asked'; });
    await page.click('#go');
    await page.waitForSelector('body[data-state="done"], body[data-state="failed"]');
    const r = await outcome(page);
    assert.equal(r.state, 'done', r.lines.join('\n'));
    assert.equal(r.download, 'dropped.txt.zqv');
    const saved = await saveOutput(session, page);
    const p = program(['-d', '-p', 'dropped in', saved.path, '-']);
    assert.equal(p.stdout, 'dropped onto the page\n');
  });

  it('works from the keyboard alone, every field labelled', async () => {
    const fresh = await openPage(session, server.url);
    const unlabelled = await fresh.$$eval('input, select, progress', (els) =>
      els.filter((e) => !e.labels || e.labels.length === 0).map((e) => e.id));
    assert.deepEqual(unlabelled, []);
    assert.equal(await fresh.$eval('#status', (s) => s.getAttribute('aria-live')), 'polite');
    const plain = await writeData(tmp.path('keys.txt'), 5000, 12);
    await (await fresh.$('#file')).uploadFile(plain);
    // Tab from the file input through the fields in order, typing as it goes.
    await fresh.focus('#file');
    const order = [];
    for (const typed of [null, 'typed password', 'typed password']) {
      await fresh.keyboard.press('Tab');
      order.push(await fresh.evaluate(() => document.activeElement.id));
      if (typed) await fresh.keyboard.type(typed);
    }
    assert.deepEqual(order, ['mode', 'password', 'confirm']);
    await fresh.evaluate(() => { document.body.dataset.state = 'asked'; });
    await fresh.keyboard.press('Enter');
    await fresh.waitForSelector('body[data-state="done"], body[data-state="failed"]');
    const r = await outcome(fresh);
    assert.equal(r.state, 'done', r.lines.join('\n'));
    assert.equal(await fresh.evaluate(() => document.activeElement.id), 'save');
    const next = session.nextDownload();
    await fresh.keyboard.press('Enter');
    const saved = await next;
    assert.equal(saved.name, 'keys.txt.zqv');
    const p = program(['-d', '-p', 'typed password', saved.path, tmp.path('keys.back')]);
    assert.equal(p.status, 0);
    assert.ok((await readFile(tmp.path('keys.back'))).equals(await readFile(plain)));
    await fresh.close();
  });
});
