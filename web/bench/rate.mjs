// Rates side by side: the program on one core (taskset -c 0) and the page
// served over http (output in the private file system), same file, same
// password, both directions. The page's time runs from the press of go to
// the save link; the program's is its whole run, file I/O and sync included.
//
//   node web/bench/rate.mjs [--mib 200] [--runs 5]
//   taskset -c 0 node web/bench/rate.mjs    (the browser on that one core too)
import { spawnSync } from 'node:child_process';
import { rm } from 'node:fs/promises';
import { cpus } from 'node:os';
import { parseArgs } from 'node:util';
import { launch } from '../tests/support/browser.mjs';
import { PAGE, PROGRAM, program, scratch, writeData } from '../tests/support/files.mjs';
import { openPage, runPage } from '../tests/support/page.mjs';
import { servePage } from '../tests/support/server.mjs';

const { values } = parseArgs({ options: { mib: { type: 'string', default: '200' }, runs: { type: 'string', default: '5' } } });
const MIB = Number(values.mib);
const RUNS = Number(values.runs);
const PASSWORD = 'a measured password';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function timeProgram(args, output) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    spawnSync('rm', ['-f', output]);
    const t0 = process.hrtime.bigint();
    const r = spawnSync('taskset', ['-c', '0', PROGRAM, ...args], { stdio: 'ignore' });
    const t = Number(process.hrtime.bigint() - t0) / 1e9;
    if (r.status !== 0) throw new Error(`the program failed: ${args.join(' ')}`);
    times.push(t);
  }
  return times;
}

async function timePage(page, file) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await runPage(page, { file, password: PASSWORD, timeout: 600_000 });
    if (r.state !== 'done') throw new Error(r.lines.join('\n'));
    times.push(await page.$eval('#save', (s) => Number(s.dataset.elapsed)));
  }
  return times;
}

const tmp = await scratch();
const session = await launch();
const server = await servePage(PAGE);
try {
  const plain = await writeData(tmp.path('plain.bin'), MIB << 20, 42);
  const sealed = tmp.path('plain.bin.zqv');
  if (program(['-e', '-p', PASSWORD, plain, sealed]).status !== 0) throw new Error('no .zqv file');
  const affinity = spawnSync('taskset', ['-pc', String(process.pid)], { encoding: 'utf8' }).stdout.trim();

  const prog = {
    encrypt: timeProgram(['-e', '-p', PASSWORD, plain, tmp.path('p.zqv')], tmp.path('p.zqv')),
    decrypt: timeProgram(['-d', '-p', PASSWORD, sealed, tmp.path('p.out')], tmp.path('p.out')),
  };
  await rm(tmp.path('p.zqv'), { force: true });
  await rm(tmp.path('p.out'), { force: true });

  const page = await openPage(session, server.url);
  const web = { encrypt: await timePage(page, plain), decrypt: await timePage(page, sealed) };

  console.log(`${MIB} MiB, ${RUNS} runs each, medians; ${cpus().length} CPUs (${cpus()[0].model}); ${affinity}`);
  console.log('direction  program (taskset -c 0)  page (first run)      page/program');
  for (const dir of ['encrypt', 'decrypt']) {
    const p = MIB / median(prog[dir]);
    const w = MIB / median(web[dir]);
    const first = MIB / web[dir][0];
    console.log(`${dir.padEnd(9)}  ${p.toFixed(1).padStart(8)} MiB/s          ` +
      `${w.toFixed(1).padStart(6)} MiB/s (${first.toFixed(1)})   ${((100 * w) / p).toFixed(0)} %`);
  }
} finally {
  await session.close();
  await server.close();
  await tmp.remove();
}
