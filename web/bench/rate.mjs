// Rates side by side: the program on one core (taskset -c 0) and the page
// served over http (output in the private file system), same file, same
// password, both directions, in alternating runs. The page's time runs from
// the press of go to the save link; the program's is its whole run, file I/O
// and sync included.
//
//   node web/bench/rate.mjs [--mib 200] [--runs 5]
//   taskset -c 0 node web/bench/rate.mjs    (the browser on that one core too)
import { spawnSync } from 'node:child_process';
import { rm } from 'node:fs/promises';
import { cpus } from 'node:os';
import { parseArgs } from 'node:util';
import { launch } from '../tests/support/browser.mjs';
import { PAGE, scratch } from '../tests/support/files.mjs';
import { openPage } from '../tests/support/page.mjs';
import { servePage } from '../tests/support/server.mjs';
import { PASSWORD, median, sealedPair, timePage, timeProgram } from './timing.mjs';

const { values } = parseArgs({ options: { mib: { type: 'string', default: '200' }, runs: { type: 'string', default: '5' } } });
const MIB = Number(values.mib);
const RUNS = Number(values.runs);

const tmp = await scratch();
const session = await launch();
const server = await servePage(PAGE);
try {
  const { plain, sealed } = await sealedPair(tmp, MIB);
  const affinity = spawnSync('taskset', ['-pc', String(process.pid)], { encoding: 'utf8' }).stdout.trim();

  const page = await openPage(session, server.url);
  // Program and page alternate, so that both see the same load.
  const prog = { encrypt: [], decrypt: [] };
  const web = { encrypt: [], decrypt: [] };
  const output = { encrypt: tmp.path('p.zqv'), decrypt: tmp.path('p.out') };
  const args = {
    encrypt: ['-e', '-p', PASSWORD, plain, output.encrypt],
    decrypt: ['-d', '-p', PASSWORD, sealed, output.decrypt],
  };
  for (let i = 0; i < RUNS; i++) {
    for (const dir of ['encrypt', 'decrypt']) {
      prog[dir].push(timeProgram(args[dir], output[dir]));
      await rm(output[dir], { force: true });
      web[dir].push(await timePage(page, dir === 'encrypt' ? plain : sealed));
    }
  }

  console.log(`${session.engine}: ${MIB} MiB, ${RUNS} alternating runs; ${cpus().length} CPUs (${cpus()[0].model}); ${affinity}`);
  console.log('MiB/s      program (taskset -c 0)   page              page/program');
  console.log('           median   best            median   best     median  best');
  const rate = (t) => (MIB / t).toFixed(1).padStart(6);
  for (const dir of ['encrypt', 'decrypt']) {
    const [pm, pb, wm, wb] = [median(prog[dir]), Math.min(...prog[dir]), median(web[dir]), Math.min(...web[dir])];
    console.log(`${dir.padEnd(9)}  ${rate(pm)}   ${rate(pb)}          ${rate(wm)}   ${rate(wb)}   ` +
      `${((100 * pm) / wm).toFixed(0).padStart(4)} %  ${((100 * pb) / wb).toFixed(0).padStart(3)} %`);
  }
  console.log(`page, first run: encrypt ${rate(web.encrypt[0])}, decrypt ${rate(web.decrypt[0])} MiB/s`);
} finally {
  await session.close();
  await server.close();
  await tmp.remove();
}
