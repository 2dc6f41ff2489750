// Drives the page through its stable ids: file, mode, password, confirm, go,
// cancel, progress, status, save. body[data-state] tells where the page is
// (starting, ready, running, done, failed, cancelled); body[data-verdict]
// tells a good result from one that looks like a wrong password's.
import { pathToFileURL } from 'node:url';
import { PAGE } from './files.mjs';

export const fileUrl = () => pathToFileURL(PAGE).href;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until fn (run in the page) gives something truthy; returns it.
export async function waitFor(page, fn, { timeout = 30_000, every = 50, args = [] } = {}) {
  const t0 = Date.now();
  for (;;) {
    const v = await page.eval(fn, ...args);
    if (v) return v;
    if (Date.now() - t0 > timeout) throw new Error(`timed out after ${timeout} ms waiting for ${fn}`);
    await sleep(every);
  }
}

export const stateOf = (page) => page.eval(() => document.body.dataset.state);

export async function waitState(page, states, timeout = 30_000) {
  return waitFor(page, (s) => (s.includes(document.body.dataset.state) ? document.body.dataset.state : ''),
    { timeout, args: [states], every: 100 });
}

// Opens the page and waits for its worker.
export async function openPage(session, url = fileUrl()) {
  const page = await session.open(url);
  await waitState(page, ['ready']);
  return page;
}

export async function setValue(page, id, value) {
  await page.eval((i, v) => {
    const el = document.getElementById(i);
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, id, value);
}

// Fills the form for one run: file, mode and passwords (confirm defaults to
// the password).
export async function fill(page, { file, mode = 'auto', password, confirm = password }) {
  await page.upload(file);
  await setValue(page, 'mode', mode);
  await setValue(page, 'password', password);
  await setValue(page, 'confirm', confirm);
}

// One run: fills the form, presses go and waits for the outcome.
export async function runPage(page, { timeout = 300_000, ...form }) {
  await fill(page, form);
  await waitState(page, ['ready', 'done', 'failed', 'cancelled']);
  await page.eval(() => { document.body.dataset.state = 'asked'; });
  await page.click('go');
  await waitState(page, ['done', 'failed', 'cancelled'], timeout);
  return outcome(page);
}

export function outcome(page) {
  return page.eval(() => {
    const save = document.getElementById('save');
    const result = document.getElementById('result');
    return {
      state: document.body.dataset.state,
      verdict: document.body.dataset.verdict || '',
      title: document.getElementById('result-title').textContent,
      advice: document.getElementById('advice').textContent,
      lines: Array.from(document.querySelectorAll('#status p'), (p) => p.textContent),
      saveShown: !save.hidden && save.hasAttribute('href'),
      saveText: save.textContent,
      download: save.getAttribute('download'),
      store: save.dataset.store,
      seconds: Number(save.dataset.seconds),
      bytes: Number(save.dataset.bytes),
      confirmShown: !document.getElementById('confirm-field').hidden,
      focused: document.activeElement && document.activeElement.id,
      panelShown: !result.hidden,
      cancelShown: !document.getElementById('cancel').hidden,
    };
  });
}

// Clicks the save button and waits for the browser to have written the file.
export function saveOutput(session, page) {
  return page.saveDownload(() => page.click('save'));
}

// The names in the page's private folder (an empty list where there is none).
export function privateFiles(page) {
  return page.eval(async () => {
    if (!window.isSecureContext || !navigator.storage || !navigator.storage.getDirectory) return [];
    const names = [];
    try {
      // file:// pages have none: getDirectory() refuses them.
      const root = await navigator.storage.getDirectory();
      const dir = await root.getDirectoryHandle('quillseal');
      for await (const name of dir.keys()) names.push(name);
    } catch {
      // no folder yet
    }
    return names.sort();
  });
}
