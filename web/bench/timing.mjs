// Timing shared by the benchmarks: the program's whole run on one core, and
// one run of the page from the press of go to the save link.
import { spawnSync } from 'node:child_process';
import { PROGRAM } from '../tests/support/files.mjs';
import { runPage } from '../tests/support/page.mjs';

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

export function timeProgram(args, output) {
  spawnSync('rm', ['-f', output]);
  const t0 = process.hrtime.bigint();
  const r = spawnSync('taskset', ['-c', '0', PROGRAM, ...args], { stdio: 'ignore' });
  const t = Number(process.hrtime.bigint() - t0) / 1e9;
  if (r.status !== 0) throw new Error(`the program failed: ${args.join(' ')}`);
  return t;
}

export async function timePage(page, file, password) {
  const r = await runPage(page, { file, password, timeout: 600_000 });
  if (r.state !== 'done') throw new Error(r.lines.join('\n'));
  const elapsed = await page.eval(() => Number(document.getElementById('save').dataset.elapsed));
  await page.click('dismiss');
  return elapsed;
}
