// The browser engines the page is tested in, behind one small interface:
// Chromium and Firefox through puppeteer-core (WebDriver BiDi for Firefox),
// WebKit (WebKitGTK's MiniBrowser) through WebKitWebDriver and
// selenium-webdriver under Xvfb. QUILLSEAL_ENGINE chooses one: chromium
// (the default), firefox or webkit.
//
// A session opens pages (see Page) and collects downloads, each in a folder
// of its own so that a name never gains a browser's "(1)".
import { spawn } from 'node:child_process';
import { accessSync, constants, existsSync } from 'node:fs';
import { mkdir, mkdtemp, readdir, rename, rm, stat } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import puppeteer from 'puppeteer-core';

export const ENGINE = process.env.QUILLSEAL_ENGINE || 'chromium';
if (!['chromium', 'firefox', 'webkit'].includes(ENGINE)) throw new Error(`unknown engine ${ENGINE}`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function onPath(names, fallback) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return fallback;
}

export const chromiumPath = () => process.env.CHROMIUM || onPath(['chromium', 'chromium-browser'], '/usr/bin/chromium');
const firefoxPath = () => process.env.FIREFOX || onPath(['firefox-esr', 'firefox'], '/usr/bin/firefox-esr');
const MINIBROWSER = process.env.MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A download is done once a file without a browser's partial suffix has
// appeared and its size has stood still; it moves to a folder of its own.
const PARTIAL = /\.(part|crdownload|wkdownload|download)$/;
async function settledDownload(dir, before, timeout = 300_000) {
  const t0 = Date.now();
  let last = null;
  while (Date.now() - t0 < timeout) {
    const names = (await readdir(dir)).filter((n) => !before.has(n));
    const partial = names.some((n) => PARTIAL.test(n));
    const done = names.filter((n) => !PARTIAL.test(n) && !n.startsWith('.'));
    if (done.length === 1 && !partial) {
      const { size } = await stat(join(dir, done[0])).catch(() => ({ size: -1 }));
      if (last && last.name === done[0] && last.size === size) return done[0];
      last = { name: done[0], size };
    }
    await sleep(150);
  }
  throw new Error('no download ended');
}

async function keepDownload(session, dir, name) {
  const own = join(session.downloads, `saved-${++session.saved}`);
  await mkdir(own);
  await rename(join(dir, name), join(own, name));
  return { name, path: join(own, name), state: 'completed' };
}

// --- Puppeteer: Chromium and Firefox ---------------------------------------

async function launchPuppeteer({ firefoxPrefs = {} } = {}) {
  const profile = await mkdtemp(join(tmpdir(), `quillseal-${ENGINE}-`));
  const downloads = await mkdtemp(join(tmpdir(), 'quillseal-downloads-'));
  const incoming = join(downloads, 'incoming');
  await mkdir(incoming);
  let browser;
  if (ENGINE === 'chromium') {
    const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'];
    // Chromium refuses to start as root with its sandbox on.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({
      executablePath: chromiumPath(), headless: true, userDataDir: profile, args, protocolTimeout: 600_000,
    });
  } else {
    browser = await puppeteer.launch({
      browser: 'firefox', executablePath: firefoxPath(), headless: true, userDataDir: profile,
      protocolTimeout: 600_000,
      extraPrefsFirefox: {
        'browser.download.dir': incoming, 'browser.download.folderList': 2,
        'browser.download.useDownloadDir': true, 'browser.download.start_downloads_in_tmp_dir': false,
        'browser.download.always_ask_before_handling_new_types': false,
        'browser.download.alwaysOpenPanel': false, 'browser.download.manager.addToRecentDocs': false,
        ...firefoxPrefs,
      },
    });
  }
  const session = {
    engine: ENGINE, browser, downloads, saved: 0, incoming, pid: browser.process().pid,
    async open(url) {
      const page = await browser.newPage();
      return puppeteerPage(session, page, url);
    },
    async close() {
      await browser.close().catch(() => {});
      await rm(profile, { recursive: true, force: true });
      await rm(downloads, { recursive: true, force: true });
    },
  };
  if (ENGINE === 'chromium') {
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: incoming });
  }
  return session;
}

async function puppeteerPage(session, page, url) {
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url, { waitUntil: 'load' });
  return {
    engine: ENGINE, raw: page, problems,
    eval: (fn, ...args) => page.evaluate(fn, ...args),
    async upload(path) {
      await (await page.$('#file')).uploadFile(path);
    },
    click: (id) => page.click(`#${id}`),
    focus: (id) => page.focus(`#${id}`),
    press: (key) => page.keyboard.press(key),
    type: (text) => page.keyboard.type(text),
    setViewport: (width, height) => page.setViewport({ width, height }),
    screenshot: (path, fullPage = true) => page.screenshot({ path, fullPage }),
    async addScript(source) {
      // Injected through the driver, not the page: the page's policy allows
      // no script of another hash.
      await page.evaluate(source);
    },
    async saveDownload(click) {
      const before = new Set(await readdir(session.incoming));
      await click();
      const name = await settledDownload(session.incoming, before);
      return keepDownload(session, session.incoming, name);
    },
    close: () => page.close(),
  };
}

// --- WebKit: WebKitWebDriver and selenium-webdriver under Xvfb -------------

let xvfb = null;
async function display() {
  if (process.env.DISPLAY && !process.env.QUILLSEAL_XVFB) return process.env.DISPLAY;
  if (xvfb) return xvfb.display;
  for (let n = 90 + Math.floor(Math.random() * 100); ; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', '1366x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    for (let i = 0; i < 50 && !existsSync(`/tmp/.X11-unix/X${n}`); i++) await sleep(100);
    if (!existsSync(`/tmp/.X11-unix/X${n}`)) { proc.kill(); continue; }
    xvfb = { display: `:${n}`, proc };
    // It ends with this process, and keeps it from ending no longer.
    proc.unref();
    process.on('exit', () => proc.kill());
    return xvfb.display;
  }
}

async function launchWebKit() {
  const { Builder, By } = await import('selenium-webdriver');
  const home = await mkdtemp(join(tmpdir(), 'quillseal-webkit-'));
  const downloads = await mkdtemp(join(tmpdir(), 'quillseal-downloads-'));
  const port = await freePort();
  // MiniBrowser saves downloads into its home folder (no Downloads folder
  // there): a fresh one for each session.
  const env = { ...process.env, DISPLAY: await display(), HOME: home, XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'), XDG_CACHE_HOME: join(home, '.cache') };
  const server = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) break;
    } catch {
      await sleep(100);
    }
  }
  const driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
    browserName: 'MiniBrowser',
    'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] },
  }).build();
  await driver.manage().setTimeouts({ script: 600_000 });
  let pages = 0;
  const session = {
    engine: ENGINE, driver, downloads, saved: 0, pid: server.pid,
    async open(url) {
      if (pages++ > 0) await driver.switchTo().newWindow('tab');
      const handle = await driver.getWindowHandle();
      await driver.get(url);
      return webkitPage(session, driver, By, handle, home);
    },
    async close() {
      await driver.quit().catch(() => {});
      if (server.exitCode === null && server.signalCode === null) {
        const gone = new Promise((r) => server.once('exit', r));
        server.kill();
        await gone;
      }
      await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      await rm(downloads, { recursive: true, force: true });
    },
  };
  return session;
}

function webkitPage(session, driver, By, handle, home) {
  const here = () => driver.switchTo().window(handle);
  return {
    engine: ENGINE, raw: driver, problems: [],
    async eval(fn, ...args) {
      await here();
      return driver.executeScript(`return (${fn}).apply(null, arguments);`, ...args);
    },
    async upload(path) {
      await here();
      await driver.findElement(By.id('file')).sendKeys(path);
    },
    async click(id) {
      await here();
      await driver.findElement(By.id(id)).click();
    },
    async focus(id) {
      await here();
      await driver.executeScript('document.getElementById(arguments[0]).focus();', id);
    },
    async press(key) {
      const { Key } = await import('selenium-webdriver');
      await here();
      await driver.actions().sendKeys({ Enter: Key.ENTER, Tab: Key.TAB }[key] || key).perform();
    },
    async type(text) {
      await here();
      await driver.actions().sendKeys(text).perform();
    },
    async setViewport(width, height) {
      await here();
      await driver.manage().window().setRect({ width, height });
    },
    async screenshot(path) {
      const { writeFile } = await import('node:fs/promises');
      await here();
      await writeFile(path, await driver.takeScreenshot(), 'base64');
    },
    async addScript(source) {
      await here();
      await driver.executeScript(source);
    },
    async saveDownload(click) {
      const before = new Set(await readdir(home));
      await click();
      const name = await settledDownload(home, before);
      return keepDownload(session, home, name);
    },
    async close() {
      await here();
      await driver.close();
      const [other] = await driver.getAllWindowHandles();
      if (other) await driver.switchTo().window(other);
    },
  };
}

// One session of the chosen engine.
export async function launch(options = {}) {
  return ENGINE === 'webkit' ? launchWebKit(options) : launchPuppeteer(options);
}
