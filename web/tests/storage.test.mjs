// What the page keeps in the browser's private storage (engines that give
// workers one: Chromium and Firefox, over http): the output only until it is
// saved or dismissed, none once the tab is gone; a storage that runs out of
// room, or writes short, moves the run into memory; an estimate that leaves
// no room sends the run to memory before it starts, or refuses it there.
import assert from 'node:assert/strict';
import { readFile, truncate } from 'node:fs/promises';
import { describe, it } from 'node:test';
import { ENGINE, launch } from './support/browser.mjs';
import { PAGE, program, writeData } from './support/files.mjs';
import { openPage, outcome, privateFiles, runPage, saveOutput, waitFor } from './support/page.mjs';
import { usePage } from './support/fixture.mjs';
import { servePage } from './support/server.mjs';

const skip = ENGINE === 'webkit' && 'WebKit gives workers no writable private storage';
const chromiumOnly = { skip: ENGINE !== 'chromium' && 'needs Chromium’s DevTools protocol or workers' };

async function sameAsProgram(saved, plain, password, tmp) {
  const back = tmp.path(`${Math.random()}.back`);
  const p = program(['-d', '-p', password, saved.path, back]);
  assert.equal(p.status, 0, p.stderr);
  assert.ok((await readFile(back)).equals(await readFile(plain)), 'other bytes');
}

describe(`the private storage (${ENGINE})`, { skip }, () => {
  let session;
  let server;
  let page;
  let tmp;
  usePage((f) => ({ session, server, page, tmp } = f));

  const emptied = (p) => waitFor(p, async () => {
    const root = await navigator.storage.getDirectory();
    const dir = await root.getDirectoryHandle('quillseal', { create: true });
    for await (const n of dir.keys()) return !n;
    return true;
  }, { timeout: 15_000, every: 200 });

  it('holds the output only until it is saved, or until Done', async () => {
    const plain = await writeData(tmp.path('kept.txt'), 3 << 20, 3);
    const r = await runPage(page, { file: plain, password: 'kept apart' });
    assert.equal(r.store, 'opfs');
    assert.equal((await privateFiles(page)).length, 1);
    const saved = await saveOutput(session, page);
    await emptied(page);
    await sameAsProgram(saved, plain, 'kept apart', tmp);
    const after = await outcome(page);
    assert.equal(after.saveShown, false);
    assert.ok(after.lines.at(-1).startsWith('Saved as kept.txt.zqv. The page’s own copy has been removed'
      .replace('’', "'")), after.lines.join('\n'));

    assert.equal((await runPage(page, { file: plain, password: 'kept apart' })).state, 'done');
    assert.equal((await privateFiles(page)).length, 1);
    await page.click('dismiss');
    await emptied(page);
  });

  it('drops the output from the private storage when the page is hidden', async () => {
    const plain = await writeData(tmp.path('hidden.txt'), 1 << 20, 8);
    assert.equal((await runPage(page, { file: plain, password: 'hidden away' })).state, 'done');
    assert.equal((await privateFiles(page)).length, 1);
    // As the browser does when the tab goes to the background.
    await page.eval(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
      delete document.visibilityState;
    });
    await emptied(page);
    const r = await outcome(page);
    assert.equal(r.saveShown, false);
    assert.ok(r.lines.at(-1).includes('removed when you left the page'), r.lines.join('\n'));
  });

  it('keeps nothing once the tab is closed, and a new page removes what a gone one left', async () => {
    const plain = await writeData(tmp.path('closed.txt'), 1 << 20, 4);
    const other = await openPage(session, server.url);
    assert.equal((await runPage(other, { file: plain, password: 'closed tab' })).state, 'done');
    assert.equal((await privateFiles(other)).length, 1);
    await other.close();
    const next = await openPage(session, server.url);
    await emptied(next);
    await next.close();
  });

  it('a write that comes back short moves the run into memory, byte-exact', chromiumOnly, async () => {
    const plain = await writeData(tmp.path('short-write.bin'), 12 << 20, 5);
    // The fault, in the writer (the worker's own worker): the third write
    // writes only half its piece and says so.
    const writer = async () => {
      const workers = page.raw.workers();
      for (const w of workers) {
        if (await w.evaluate(() => typeof drop === 'function').catch(() => false)) return w;
      }
      return null;
    };
    if (!(await writer())) await runPage(page, { file: plain, password: 'starts the writer' });
    const w = await writer();
    assert.ok(w, 'no writer worker');
    await w.evaluate(() => {
      const write = FileSystemSyncAccessHandle.prototype.write;
      let n = 0;
      FileSystemSyncAccessHandle.prototype.write = function half(buf, opts) {
        if (++n === 3) return write.call(this, buf.subarray(0, buf.length >> 1), opts);
        return write.call(this, buf, opts);
      };
    });
    const r = await runPage(page, { file: plain, password: 'short write' });
    assert.equal(r.state, 'done', r.lines.join('\n'));
    assert.equal(r.store, 'memory');
    assert.ok(r.lines.some((l) => l.includes('moved into memory')), r.lines.join('\n'));
    assert.deepEqual(await privateFiles(page), []);
    await sameAsProgram(await saveOutput(session, page), plain, 'short write', tmp);
  });

  it('a quota that the estimate does not know: the run goes on in memory', chromiumOnly, async () => {
    const cdp = await page.raw.createCDPSession();
    const origin = new URL(server.url).origin;
    await cdp.send('Storage.overrideQuotaForOrigin', { origin, quotaSize: 1 << 20 });
    try {
      const plain = await writeData(tmp.path('quota.txt'), 6 << 20, 14);
      const r = await runPage(page, { file: plain, password: 'no room left' });
      assert.equal(r.state, 'done', r.lines.join('\n'));
      assert.equal(r.store, 'memory');
      assert.deepEqual(await privateFiles(page), []);
      await sameAsProgram(await saveOutput(session, page), plain, 'no room left', tmp);
    } finally {
      await cdp.send('Storage.overrideQuotaForOrigin', { origin });
      await cdp.detach();
    }
  });

  it('too large for the storage and for memory: refused at once, nothing written', chromiumOnly, async () => {
    const cdp = await page.raw.createCDPSession();
    const origin = new URL(server.url).origin;
    await cdp.send('Storage.overrideQuotaForOrigin', { origin, quotaSize: 1 << 20 });
    try {
      // A sparse file larger than the page keeps in memory.
      const big = tmp.path('huge.bin');
      await writeData(big, 0);
      await truncate(big, 4.5 * 2 ** 30);
      const t0 = Date.now();
      const r = await runPage(page, { file: big, password: 'far too big' });
      assert.equal(r.state, 'failed', r.lines.join('\n'));
      assert.ok(r.lines.some((l) => l.startsWith('Error: There is no room for the output')), r.lines.join('\n'));
      assert.ok(Date.now() - t0 < 20_000, 'refused late');
      assert.deepEqual(await privateFiles(page), []);
    } finally {
      await cdp.send('Storage.overrideQuotaForOrigin', { origin });
      await cdp.detach();
    }
  });
});

// Firefox's estimate knows a fixed limit: the page chooses memory before the
// run, and refuses what memory cannot hold before it starts.
describe('a storage limit that the estimate knows (Firefox)', { skip: ENGINE !== 'firefox' && 'Firefox only' }, () => {
  it('sends the run to memory before it starts, and refuses a too large one there', async () => {
    const session = await launch({ firefoxPrefs: { 'dom.quotaManager.temporaryStorage.fixedLimit': 10240 } });
    const server = await servePage(PAGE);
    const { scratch } = await import('./support/files.mjs');
    const tmp = await scratch();
    try {
      const page = await openPage(session, server.url);
      const plain = await writeData(tmp.path('limit.bin'), 24 << 20, 6);
      const r = await runPage(page, { file: plain, password: 'a known limit' });
      assert.equal(r.state, 'done', r.lines.join('\n'));
      assert.equal(r.store, 'memory');
      assert.ok(r.lines.some((l) => l.includes('is kept in memory instead')), r.lines.join('\n'));
      await sameAsProgram(await saveOutput(session, page), plain, 'a known limit', tmp);
      const big = tmp.path('huge.bin');
      await writeData(big, 0);
      await truncate(big, 4.5 * 2 ** 30);
      const refused = await runPage(page, { file: big, password: 'far too big' });
      assert.equal(refused.state, 'failed');
      assert.ok(refused.lines.some((l) => l.startsWith('Error: There is no room for the output: it needs')),
        refused.lines.join('\n'));
    } finally {
      await session.close();
      await server.close();
      await tmp.remove();
    }
  });
});
