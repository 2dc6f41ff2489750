// axe-core finds no violation (contrast included) in the page's states, in
// light and dark, in Chromium and Firefox; no engine's console reports a
// problem on load, over http or from file://.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFile, writeFile } from 'node:fs/promises';
import { describe, it } from 'node:test';
import { ENGINE, launch } from './support/browser.mjs';
import { PAGE, program, scratch, writeData } from './support/files.mjs';
import { fileUrl, openPage, runPage } from './support/page.mjs';
import { servePage } from './support/server.mjs';

const AXE = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const skip = ENGINE === 'webkit' && 'axe-core is run in Chromium and Firefox';

async function violations(page) {
  if (!(await page.eval(() => typeof window.axe === 'object'))) await page.addScript(AXE);
  const found = await page.eval(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  return found;
}

for (const scheme of ['light', 'dark']) {
  describe(`accessibility, ${scheme} (${ENGINE})`, { skip }, () => {
    it('no violation when fresh, after a success, a wrong password and a failure', async () => {
      const session = await launch(ENGINE === 'firefox'
        ? { firefoxPrefs: { 'layout.css.prefers-color-scheme.content-override': scheme === 'dark' ? 0 : 1 } } : {});
      const server = await servePage(PAGE);
      const tmp = await scratch();
      try {
        const page = await openPage(session, server.url);
        if (ENGINE === 'chromium') {
          await page.raw.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        }
        assert.equal(await page.eval(() => matchMedia('(prefers-color-scheme: dark)').matches), scheme === 'dark');
        const seen = {};
        seen.fresh = await violations(page);
        const plain = tmp.path('axe.txt');
        await writeFile(plain, 'Some words.\n'.repeat(100));
        assert.equal((await runPage(page, { file: plain, password: 'seen by axe' })).state, 'done');
        seen.success = await violations(page);
        const sealed = tmp.path('axe.txt.zqv');
        assert.equal(program(['-e', '-p', 'the right one', plain, sealed]).status, 0);
        const wrong = await runPage(page, { file: sealed, password: 'not the right one' });
        assert.equal(wrong.verdict, 'wrong');
        seen.wrong = await violations(page);
        const failed = await runPage(page, { file: plain, password: 'one', confirm: 'two' });
        assert.equal(failed.state, 'failed');
        seen.failure = await violations(page);
        assert.deepEqual(seen, { fresh: [], success: [], wrong: [], failure: [] });
        assert.deepEqual(page.problems, []);
      } finally {
        await session.close();
        await server.close();
        await tmp.remove();
      }
    });
  });
}

describe(`the console on load (${ENGINE})`, { skip: ENGINE === 'webkit' && 'WebKitWebDriver gives no console' }, () => {
  it('reports nothing over http or from file://, through a run', async () => {
    const session = await launch();
    const server = await servePage(PAGE);
    const tmp = await scratch();
    try {
      for (const url of [server.url, fileUrl()]) {
        const page = await openPage(session, url);
        const plain = await writeData(tmp.path('quiet.bin'), 100_000, 3);
        assert.equal((await runPage(page, { file: plain, password: 'a quiet console' })).state, 'done');
        await new Promise((r) => setTimeout(r, 500));
        assert.deepEqual(page.problems, [], url);
        await page.close();
      }
    } finally {
      await session.close();
      await server.close();
      await tmp.remove();
    }
  });
});
