// One browser, one page and a scratch folder for a suite: opened before its
// tests, closed after them. The page is served over http from 127.0.0.1
// (`served`), or opened from file://.
import { after, before } from 'node:test';
import { launch } from './browser.mjs';
import { PAGE, scratch } from './files.mjs';
import { fileUrl, openPage } from './page.mjs';
import { servePage } from './server.mjs';

// Hands { session, server, page, tmp, url } to `assign` once they are open.
export function usePage(assign, { served = true, launchOptions = {} } = {}) {
  const f = {};
  before(async () => {
    f.session = await launch(launchOptions);
    f.tmp = await scratch();
    if (served) f.server = await servePage(PAGE);
    f.url = served ? f.server.url : fileUrl();
    f.page = await openPage(f.session, f.url);
    assign(f);
  });
  after(async () => {
    await f.session?.close();
    await f.server?.close();
    await f.tmp?.remove();
  });
}
