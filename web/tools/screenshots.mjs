// Pictures of the result panel for review: success, wrong password and
// failure, on a desktop window (1280×900) and a phone (390×844), in the
// engine chosen (QUILLSEAL_ENGINE, default chromium), light or dark.
//
//   node web/tools/screenshots.mjs [--out DIR] [--scheme light|dark]
import { writeFile } from 'node:fs/promises';
import { parseArgs } from 'node:util';
import { launch } from '../tests/support/browser.mjs';
import { PAGE, program, scratch } from '../tests/support/files.mjs';
import { openPage, runPage } from '../tests/support/page.mjs';
import { servePage } from '../tests/support/server.mjs';

const { values } = parseArgs({ options: {
  out: { type: 'string', default: '.' }, scheme: { type: 'string', default: 'light' } } });
const tmp = await scratch();
const session = await launch();
const server = await servePage(PAGE);
try {
  const plain = tmp.path('notes.txt');
  await writeFile(plain, 'Meeting notes\n'.repeat(300));
  const sealed = tmp.path('notes.txt.zqv');
  if (program(['-e', '-p', 'the right password', plain, sealed]).status !== 0) throw new Error('no .zqv');
  for (const [device, width, height] of [['desktop', 1280, 900], ['phone', 390, 844]]) {
    const page = await openPage(session, server.url);
    if (page.raw.emulateMediaFeatures) {
      await page.raw.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: values.scheme }]);
    }
    await page.setViewport(width, height);
    const shots = [
      ['success', { file: sealed, password: 'the right password' }],
      ['wrong', { file: sealed, password: 'a wrong password' }],
      ['failure', { file: plain, mode: 'encrypt', password: 'one password', confirm: 'another' }],
    ];
    for (const [name, form] of shots) {
      await runPage(page, form);
      const path = `${values.out}/result-${name}-${device}-${values.scheme}.png`;
      await page.screenshot(path, false);
      console.log(path);
    }
    await page.close();
  }
} finally {
  await session.close();
  await server.close();
  await tmp.remove();
}
