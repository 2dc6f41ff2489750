// Builds of the page side by side: each served over http (output in the
// private file system) in a browser of its own, with the program on one
// core (taskset -c 0), runs alternating between them, both directions, same
// file and password. Times as rate.mjs takes them.
//
//   node web/bench/compare.mjs --pages old.html,build-web/quillseal.html [--mib 200] [--runs 5]
import { spawnSync } from 'node:child_process';
import { rm } from 'node:fs/promises';
import { cpus } from 'node:os';
import { parseArgs } from 'node:util';
import { launch } from '../tests/support/browser.mjs';
import { scratch } from '../tests/support/files.mjs';
import { openPage } from '../tests/support/page.mjs';
import { servePage } from '../tests/support/server.mjs';
import { PASSWORD, median, sealedPair, timePage, timeProgram } from './timing.mjs';

const { values } = parseArgs({ options: {
  pages: { type: 'string' }, mib: { type: 'string', default: '200' }, runs: { type: 'string', default: '5' } } });
const PAGES = values.pages.split(',');
const MIB = Number(values.mib);

const tmp = await scratch();
const sessions = [];
for (let i = 0; i < PAGES.length; i++) sessions.push(await launch());
const servers = await Promise.all(PAGES.map((p) => servePage(p)));
try {
  const { plain, sealed } = await sealedPair(tmp, MIB);
  const pages = [];
  for (let i = 0; i < PAGES.length; i++) pages.push(await openPage(sessions[i], servers[i].url));
  const dirs = { encrypt: plain, decrypt: sealed };
  const output = { encrypt: tmp.path('p.zqv'), decrypt: tmp.path('p.out') };
  const args = {
    encrypt: ['-e', '-p', PASSWORD, plain, output.encrypt],
    decrypt: ['-d', '-p', PASSWORD, sealed, output.decrypt],
  };
  const times = { encrypt: { program: [] }, decrypt: { program: [] } };
  for (const dir of Object.keys(dirs)) PAGES.forEach((_, i) => { times[dir][i] = []; });
  const before = spawnSync('uptime', { encoding: 'utf8' }).stdout.trim();
  for (let run = 0; run < Number(values.runs); run++) {
    for (const dir of Object.keys(dirs)) {
      times[dir].program.push(timeProgram(args[dir], output[dir]));
      await rm(output[dir], { force: true });
      for (let i = 0; i < pages.length; i++) times[dir][i].push(await timePage(pages[i], dirs[dir]));
    }
  }
  const after = spawnSync('uptime', { encoding: 'utf8' }).stdout.trim();
  console.log(`${sessions[0].engine}: ${MIB} MiB, medians of ${values.runs} alternating runs; ${cpus().length} CPUs`);
  console.log(`load before: ${before}\nload after:  ${after}`);
  const rate = (t) => `${(MIB / t).toFixed(0)} MiB/s`;
  for (const dir of Object.keys(dirs)) {
    const p = median(times[dir].program);
    console.log(`${dir}: program on one core ${rate(p)}`);
    PAGES.forEach((name, i) => {
      const m = median(times[dir][i]);
      console.log(`  ${name}: ${rate(m)} (${(p / m).toFixed(2)}x the program; best ${rate(Math.min(...times[dir][i]))})`);
    });
  }
} finally {
  await Promise.all(sessions.map((s) => s.close()));
  await Promise.all(servers.map((s) => s.close()));
  await tmp.remove();
}
