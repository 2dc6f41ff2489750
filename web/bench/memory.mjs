// Memory the browser adds during a run: the PSS summed over the browser's
// processes (/proc/PID/smaps_rollup), sampled every 20 ms from the press of
// go to the end of the run, less the same sum with the page loaded and idle.
//
//   QUILLSEAL_ENGINE=chromium|firefox|webkit node web/bench/memory.mjs [--mib 300] [--where http|file]
// http: the page served from 127.0.0.1, output in the private file system
// where the engine gives one; file: the page opened from file://, output in
// memory.
import { readdirSync, readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { launch } from '../tests/support/browser.mjs';
import { PAGE, program, scratch, writeData } from '../tests/support/files.mjs';
import { fileUrl, openPage, outcome, setValue, waitState } from '../tests/support/page.mjs';
import { servePage } from '../tests/support/server.mjs';

const { values } = parseArgs({ options: {
  mib: { type: 'string', default: '200' }, where: { type: 'string', default: 'http' } } });
const MIB = Number(values.mib);
const PASSWORD = 'a measured password';

// The browser's process and every process below it.
function tree(root) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const inTree = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (!inTree.has(pid) && inTree.has(ppid)) { inTree.add(pid); grew = true; }
    }
  }
  return [...inTree];
}

// Summed PSS of the tree, in MiB.
function pss(root) {
  let kib = 0;
  for (const pid of tree(root)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) kib += Number(m[1]);
    } catch {
      // gone meanwhile
    }
  }
  return kib / 1024;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function measure(session, page, file) {
  const root = session.pid;
  await page.upload(file);
  await setValue(page, 'password', PASSWORD);
  await setValue(page, 'confirm', PASSWORD);
  await sleep(1000);
  const idle = Math.min(pss(root), pss(root), pss(root));
  let peak = idle;
  await page.eval(() => { document.body.dataset.state = 'asked'; });
  await page.click('go');
  let settled = false;
  const sampler = (async () => {
    while (!settled) {
      peak = Math.max(peak, pss(root));
      await sleep(20);
    }
  })();
  await waitState(page, ['done', 'failed'], 600_000);
  settled = true;
  await sampler;
  const r = await outcome(page);
  if (r.state !== 'done') throw new Error(r.lines.join('\n'));
  await page.click('dismiss');
  return { idle, peak, store: r.store };
}

const tmp = await scratch();
const session = await launch();
const server = values.where === 'http' ? await servePage(PAGE) : null;
try {
  const plain = await writeData(tmp.path('plain.bin'), MIB << 20, 7);
  const sealed = tmp.path('plain.bin.zqv');
  if (program(['-e', '-p', PASSWORD, plain, sealed]).status !== 0) throw new Error('no .zqv file');
  const page = await openPage(session, server ? server.url : fileUrl());
  console.log(`${session.engine}: ${MIB} MiB file, page from ${values.where}; PSS over the browser's processes`);
  for (const [dir, file] of [['encrypt', plain], ['decrypt', sealed]]) {
    const { idle, peak, store } = await measure(session, page, file);
    console.log(`${dir}: idle ${idle.toFixed(0)} MiB, peak ${peak.toFixed(0)} MiB, ` +
      `added ${(peak - idle).toFixed(0)} MiB (output in ${store})`);
  }
} finally {
  await session.close();
  await server?.close();
  await tmp.remove();
}
