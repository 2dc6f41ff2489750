// Decryption on one worker against decryption shared out over the pool, in
// alternating runs on the same file (Chromium: the worker is told it has one
// core for the runs on one worker), beside the program on one core.
//
//   node web/bench/workers.mjs [--mib 200] [--runs 5]
import { spawnSync } from 'node:child_process';
import { cpus } from 'node:os';
import { parseArgs } from 'node:util';
import { launch } from '../tests/support/browser.mjs';
import { PAGE, PROGRAM, program, scratch, writeData } from '../tests/support/files.mjs';
import { openPage, runPage } from '../tests/support/page.mjs';
import { servePage } from '../tests/support/server.mjs';

const { values } = parseArgs({ options: { mib: { type: 'string', default: '200' }, runs: { type: 'string', default: '5' } } });
const MIB = Number(values.mib);
const PASSWORD = 'a measured password';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const tmp = await scratch();
const session = await launch();
const server = await servePage(PAGE);
try {
  const plain = await writeData(tmp.path('plain.bin'), MIB << 20, 42);
  const sealed = tmp.path('plain.bin.zqv');
  if (program(['-e', '-p', PASSWORD, plain, sealed]).status !== 0) throw new Error('no .zqv file');
  const page = await openPage(session, server.url);
  const cores = (n) => page.raw.workers()[0].evaluate((c) => {
    Object.defineProperty(self.navigator, 'hardwareConcurrency', { value: c, configurable: true });
  }, n);
  const times = { one: [], pool: [], program: [] };
  for (let i = 0; i < Number(values.runs); i++) {
    for (const [name, n] of [['one', 1], ['pool', cpus().length]]) {
      await cores(n);
      const r = await runPage(page, { file: sealed, password: PASSWORD, timeout: 600_000 });
      if (r.state !== 'done') throw new Error(r.lines.join('\n'));
      times[name].push(await page.eval(() => Number(document.getElementById('save').dataset.elapsed)));
      await page.click('dismiss');
    }
    const out = tmp.path('p.out');
    spawnSync('rm', ['-f', out]);
    const t0 = process.hrtime.bigint();
    const p = spawnSync('taskset', ['-c', '0', PROGRAM, '-d', '-p', PASSWORD, sealed, out], { stdio: 'ignore' });
    times.program.push(Number(process.hrtime.bigint() - t0) / 1e9);
    if (p.status !== 0) throw new Error('the program failed');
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
