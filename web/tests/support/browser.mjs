// Debian's Chromium, headless, driven by puppeteer-core; downloads land in a
// folder of the test's own, named by the browser's guid.
import { accessSync, constants } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import puppeteer from 'puppeteer-core';

// CHROMIUM if set, else chromium on PATH, else Debian's place for it.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return '/usr/bin/chromium';
}

export async function launch() {
  const profile = await mkdtemp(join(tmpdir(), 'quillseal-chromium-'));
  const args = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ];
  // Chromium refuses to start as root with its sandbox on.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    userDataDir: profile,
    args,
    protocolTimeout: 600_000,
  });
  const downloads = await mkdtemp(join(tmpdir(), 'quillseal-downloads-'));
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', {
    behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true,
  });
  const names = new Map();
  const waiting = new Map();
  cdp.on('Browser.downloadWillBegin', (e) => names.set(e.guid, e.suggestedFilename));
  cdp.on('Browser.downloadProgress', (e) => {
    if (e.state !== 'completed' && e.state !== 'canceled') return;
    const done = { guid: e.guid, state: e.state, name: names.get(e.guid), path: join(downloads, e.guid) };
    for (const [, resolve] of waiting) resolve(done);
    waiting.clear();
  });
  return {
    browser,
    downloads,
    // Resolves with { name, path, state } of the next download that ends.
    nextDownload() {
      return new Promise((resolve) => waiting.set(Symbol('download'), resolve));
    },
    async close() {
      await browser.close();
      await rm(profile, { recursive: true, force: true });
      await rm(downloads, { recursive: true, force: true });
    },
  };
}
