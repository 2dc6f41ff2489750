// What the benchmarks share: their files and password, the program's whole
// run on one core, and one run of the page from the press of go to the save
// link.
import { spawnSync } from 'node:child_process';
import { PROGRAM, program, writeData } from '../tests/support/files.mjs';
import { runPage } from '../tests/support/page.mjs';

export const PASSWORD = 'a measured password';

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// MiB bytes without a pattern in the scratch directory, and their .zqv file.
export async function sealedPair(tmp, mib) {
  const plain = await writeData(tmp.path('plain.bin'), mib << 20, 42);
  const sealed = tmp.path('plain.bin.zqv');
  if (program(['-e', '-p', PASSWORD, plain, sealed]).status !== 0) throw new Error('no .zqv file');
  return { plain, sealed };
}

export function timeProgram(args, output) {
  spawnSync('rm', ['-f', output]);
  const t0 = process.hrtime.bigint();
  const r = spawnSync('taskset', ['-c', '0', PROGRAM, ...args], { stdio: 'ignore' });
  const t = Number(process.hrtime.bigint() - t0) / 1e9;
  if (r.status !== 0) throw new Error(`the program failed: ${args.join(' ')}`);
  return t;
}

export async function timePage(page, file) {
  const r = await runPage(page, { file, password: PASSWORD, timeout: 600_000 });
  if (r.state !== 'done') throw new Error(r.lines.join('\n'));
  const elapsed = await page.eval(() => Number(document.getElementById('save').dataset.elapsed));
  await page.click('dismiss');
  return elapsed;
}
