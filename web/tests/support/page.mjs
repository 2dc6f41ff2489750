// Drives the page through its stable ids: file, mode, password, confirm, go,
// progress, status, save. body[data-state] tells where the page is.
import { pathToFileURL } from 'node:url';
import { PAGE } from './files.mjs';

export const fileUrl = () => pathToFileURL(PAGE).href;

// Opens the page and waits for its worker; collects what the console says.
export async function openPage(session, url = fileUrl()) {
  const page = await session.browser.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForSelector('body[data-state="ready"]', { timeout: 30_000 });
  page.problems = problems;
  return page;
}

export async function setValue(page, id, value) {
  await page.$eval(`#${id}`, (el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

// One run: chooses the file, the mode and the passwords, presses go and waits
// for the outcome. confirm defaults to the password.
export async function runPage(page, { file, mode = 'auto', password, confirm = password, timeout = 300_000 }) {
  const input = await page.$('#file');
  await input.uploadFile(file);
  await setValue(page, 'mode', mode);
  await setValue(page, 'password', password);
  await setValue(page, 'confirm', confirm);
  await page.evaluate(() => { document.body.dataset.state = 'asked'; });
  await page.click('#go');
  await page.waitForSelector('body[data-state="done"], body[data-state="failed"]', { timeout });
  return outcome(page);
}

export function outcome(page) {
  return page.evaluate(() => {
    const save = document.getElementById('save');
    return {
      state: document.body.dataset.state,
      lines: Array.from(document.querySelectorAll('#status p'), (p) => p.textContent),
      saveShown: !save.hidden && save.hasAttribute('href'),
      download: save.getAttribute('download'),
      store: save.dataset.store,
      seconds: Number(save.dataset.seconds),
      bytes: Number(save.dataset.bytes),
      confirmShown: !document.getElementById('confirm-field').hidden,
    };
  });
}

// Clicks the save link and waits for the browser to have written the file.
export async function saveOutput(session, page) {
  const next = session.nextDownload();
  await page.click('#save');
  const d = await next;
  if (d.state !== 'completed') throw new Error(`download ${d.state}`);
  return d;
}
