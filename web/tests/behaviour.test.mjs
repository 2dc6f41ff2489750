// The program's rules in the page, in every engine: direction and output
// names, the key rule and its messages, the confirmation, a cut file; and
// that nothing is offered for saving after a failure. Faults put into the
// worker need Chromium's access to workers.
import assert from 'node:assert/strict';
import { readFile, truncate } from 'node:fs/promises';
import { describe, it } from 'node:test';
import { program, writeData } from './support/files.mjs';
import { ENGINE } from './support/browser.mjs';
import { openPage, outcome, runPage, saveOutput, setValue, waitState } from './support/page.mjs';
import { usePage } from './support/fixture.mjs';

const chromiumOnly = { skip: ENGINE !== 'chromium' && 'needs Chromium’s access to the page’s workers' };

const EMPTY = 'Error: Nothing is left of the password once blanks, control characters and ' +
  'non-ASCII characters are removed.';
const LENGTH = 'Warning: Invalid password lenght';
const MISMATCH = 'Error: Passwords do not match.';

describe('the program’s rules in the page', () => {
  let session;
  let server;
  let page;
  let tmp;
  usePage((f) => ({ session, server, page, tmp } = f));

  // A failed run shows its message and offers nothing, also after a success.
  async function assertRefused(run, message) {
    const r = await run();
    assert.equal(r.state, 'failed', r.lines.join('\n'));
    assert.ok(r.lines.includes(message), `"${message}" not in:\n${r.lines.join('\n')}`);
    assert.equal(r.saveShown, false, 'a save button after a failure');
    assert.ok(r.lines.includes('Nothing was saved.'), r.lines.join('\n'));
    assert.equal(r.focused, 'result', 'the panel is not focused');
    assert.ok(r.advice.length > 0, 'no plain words on what to do');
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
        assert.ok(r.lines[0].startsWith(dir === 'encrypt' ? 'Encrypted' : 'Decrypted'), r.lines[0]);
      });
    }

    it('refuses to encrypt a name in the extension, as the program refuses -e notes.zqv', async () => {
      const file = await writeData(tmp.path('notes.zqv'), 40, 5);
      const r = await assertRefused(() => runPage(page, { file, mode: 'encrypt', password: 'names and ways' }),
        'WARNING: Do you really want to encrypt an already encrypted file?');
      assert.ok(r.lines.includes('If so, please rename the input file and remove .zqv.'), r.lines.join('\n'));
    });

    it('refuses a name that leaves nothing for the output', async () => {
      const file = await writeData(tmp.path('.zqv'), 40, 5);
      await assertRefused(() => runPage(page, { file, password: 'names and ways' }),
        "Error: The name .zqv leaves nothing for the output's name.");
    });
  });

  describe('the key rule', () => {
    // Each strips to nothing: refused for encryption with the program's text.
    for (const password of ['', '   ', ' \t ', 'äöü ✓ 密码']) {
      it(`refuses to encrypt under ${JSON.stringify(password)}`, async () => {
        await succeedOnce();
        const file = await writeData(tmp.path('secret.txt'), 1000, 2);
        const r = await assertRefused(() => runPage(page, { file, password }), EMPTY);
        assert.match(r.advice, /spaces and accented letters do not count/);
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
        await assertRefused(() => runPage(page, { file, password, confirm }), MISMATCH);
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

  describe('a cut file', () => {
    // On one worker, and shared out over several (4 MiB and more).
    for (const mib of [3, 6]) {
      it(`cut on disk after it was chosen (${mib} MiB): reported, nothing saved`, async () => {
        await succeedOnce();
        const plain = await writeData(tmp.path(`cut-${mib}.txt`), mib << 20, 10);
        const sealed = tmp.path(`cut-${mib}.zqv`);
        assert.equal(program(['-e', '-p', 'correct horse', plain, sealed]).status, 0);
        await page.upload(sealed);
        await setValue(page, 'password', 'correct horse');
        await truncate(sealed, 2 << 20);
        await page.eval(() => { document.body.dataset.state = 'asked'; });
        await page.click('go');
        await waitState(page, ['failed', 'done']);
        const r = await outcome(page);
        assert.equal(r.state, 'failed', r.lines.join('\n'));
        // Chromium and WebKit fail the read; Firefox ends the stream early.
        assert.ok(r.lines.some((l) => (l.startsWith(`Error: Cannot read cut-${mib}.zqv:`) && l.includes('cut short') &&
          !/network/i.test(l)) || l.startsWith(`Error: cut-${mib}.zqv is cut short`)), r.lines.join('\n'));
        assert.equal(r.saveShown, false);
      });
    }

    it('a stream that ends before the size it was chosen with: the coder’s cut-short result', chromiumOnly, async () => {
      await succeedOnce();
      const plain = await writeData(tmp.path('short.txt'), 200000, 11);
      const sealed = tmp.path('short.zqv');
      assert.equal(program(['-e', '-p', 'correct horse', plain, sealed]).status, 0);
      // The fault: the worker's File.stream() gives only the first 100000 bytes.
      const [worker] = page.raw.workers();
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
          'could be read, so the output would be incomplete.');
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

  it('refuses a password longer than the module’s buffer, and works on afterwards', {
    skip: ENGINE === 'webkit' && 'a WebKit field holds at most 524288 characters, far fewer than the buffer',
  }, async () => {
    const plain = await writeData(tmp.path('long-password.txt'), 100, 3);
    const long = 'x'.repeat((2 << 20) + 1);
    await assertRefused(() => runPage(page, { file: plain, password: long }), 'Error: The password is too long.');
    const ok = await runPage(page, { file: plain, password: 'x'.repeat(2 << 20) });
    assert.equal(ok.state, 'done', ok.lines.join('\n'));
    assert.ok(ok.lines.includes(LENGTH), ok.lines.join('\n'));
  });

  it('refuses a run without a file', async () => {
    const fresh = await openPage(session, server.url);
    await setValue(fresh, 'password', 'correct horse');
    await setValue(fresh, 'confirm', 'correct horse');
    await fresh.click('go');
    await waitState(fresh, ['failed']);
    const r = await outcome(fresh);
    assert.ok(r.lines[0].startsWith('Error: No file chosen'), r.lines.join('\n'));
    assert.equal(r.saveShown, false);
    await fresh.close();
  });

  it('takes a file dropped onto the page', async () => {
    await page.eval(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['dropped onto the page\n'], 'dropped.txt'));
      const ev = (type) => new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true });
      document.querySelector('h1').dispatchEvent(ev('dragover'));
      document.querySelector('h1').dispatchEvent(ev('drop'));
    });
    assert.equal(await page.eval(() => document.getElementById('file').files[0]?.name), 'dropped.txt');
    assert.equal(await page.eval(() => document.getElementById('plan').textContent),
      'This will encrypt dropped.txt (22 bytes) into dropped.txt.zqv.');
    await setValue(page, 'password', 'dropped in');
    await setValue(page, 'confirm', 'dropped in');
    await page.eval(() => { document.body.dataset.state = 'asked'; });
    await page.click('go');
    await waitState(page, ['done', 'failed']);
    const r = await outcome(page);
    assert.equal(r.state, 'done', r.lines.join('\n'));
    assert.equal(r.download, 'dropped.txt.zqv');
    const saved = await saveOutput(session, page);
    const p = program(['-d', '-p', 'dropped in', saved.path, '-']);
    assert.equal(p.stdout, 'dropped onto the page\n');
  });

  it('works from the keyboard alone, every field labelled', async () => {
    const fresh = await openPage(session, server.url);
    const unlabelled = await fresh.eval(() => Array.from(document.querySelectorAll('input, select, progress'))
      .filter((e) => !e.labels || e.labels.length === 0).map((e) => e.id));
    assert.deepEqual(unlabelled, []);
    assert.equal(await fresh.eval(() => document.getElementById('status').getAttribute('aria-live')), 'polite');
    const plain = await writeData(tmp.path('keys.txt'), 5000, 12);
    await fresh.upload(plain);
    // Tab from the file input through the fields in order, typing as it goes.
    await fresh.focus('file');
    const order = [];
    for (const typed of [null, 'typed password', null, 'typed password']) {
      await fresh.press('Tab');
      order.push(await fresh.eval(() => document.activeElement.id));
      if (typed) await fresh.type(typed);
    }
    assert.deepEqual(order, ['change', 'password', 'show', 'confirm']);
    await fresh.eval(() => { document.body.dataset.state = 'asked'; });
    await fresh.press('Enter');
    await waitState(fresh, ['done', 'failed']);
    const r = await outcome(fresh);
    assert.equal(r.state, 'done', r.lines.join('\n'));
    assert.equal(r.focused, 'result');
    await fresh.press('Tab');
    assert.equal(await fresh.eval(() => document.activeElement.id), 'save');
    const saved = await fresh.saveDownload(() => fresh.press('Enter'));
    assert.equal(saved.name, 'keys.txt.zqv');
    const p = program(['-d', '-p', 'typed password', saved.path, tmp.path('keys.back')]);
    assert.equal(p.status, 0);
    assert.ok((await readFile(tmp.path('keys.back'))).equals(await readFile(plain)));
    await fresh.close();
  });
});
