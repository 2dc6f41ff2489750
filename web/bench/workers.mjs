// Decryption on one worker against decryption shared out over the pool, in
// alternating runs on the same file (Chromium: the worker is told it has one
// core for the runs on one worker), beside the program on one core.
//
//   node web/bench/workers.mjs [--mib 200] [--runs 5]
import { spawnSync } from 'node:child_process';
import { cpus } from 'node:os';
import { parseArgs } from 'node:util';
import { launch } from '../tests/support/browser.mjs';
import { PAGE, scratch } from '../tests/support/files.mjs';
import { openPage } from '../tests/support/page.mjs';
import { servePage } from '../tests/support/server.mjs';
import { PASSWORD, median, sealedPair, timePage, timeProgram } from './timing.mjs';

const { values } = parseArgs({ options: { mib: { type: 'string', default: '200' }, runs: { type: 'string', default: '5' } } });
const MIB = Number(values.mib);

const tmp = await scratch();
const session = await launch();
const server = await servePage(PAGE);
try {
  const { plain, sealed } = await sealedPair(tmp, MIB);
  const page = await openPage(session, server.url);
  const cores = (n) => page.raw.workers()[0].evaluate((c) => {
    Object.defineProperty(self.navigator, 'hardwareConcurrency', { value: c, configurable: true });
  }, n);
  const times = { one: [], pool: [], program: [] };
  for (let i = 0; i < Number(values.runs); i++) {
    for (const [name, n] of [['one', 1], ['pool', cpus().length]]) {
      await cores(n);
      times[name].push(await timePage(page, sealed));
    }
    const out = tmp.path('p.out');
    times.program.push(timeProgram(['-d', '-p', PASSWORD, sealed, out], out));
  }
  const rate = (t) => (MIB / t).toFixed(0);
  const load = spawnSync('uptime', { encoding: 'utf8' }).stdout.trim();
  console.log(`${MIB} MiB decrypt, medians of ${values.runs}; ${cpus().length} CPUs; ${load}`);
  console.log(`program one core ${rate(median(times.program))} MiB/s; page one worker ` +
    `${rate(median(times.one))} MiB/s; page over the pool ${rate(median(times.pool))} MiB/s ` +
    `(${(median(times.one) / median(times.pool)).toFixed(2)}x one worker, ` +
    `${(median(times.program) / median(times.pool)).toFixed(2)}x the program on one core)`);
} finally {
  await session.close();
  await server.close();
  await tmp.remove();
}
