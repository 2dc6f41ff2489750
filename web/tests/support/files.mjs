// Paths of the two builds under test, test data, and the program's runs.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, open, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const top = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const PAGE = process.env.QUILLSEAL_PAGE || join(top, 'build-web/quillseal.html');
export const PROGRAM = process.env.QUILLSEAL_PROGRAM || join(top, 'build/quillseal');

for (const [what, path] of [['page', PAGE], ['program', PROGRAM]]) {
  if (!existsSync(path)) throw new Error(`the ${what} is not built: ${path}`);
}

export async function scratch() {
  const dir = await mkdtemp(join(tmpdir(), 'quillseal-page-'));
  return { dir, path: (name) => join(dir, name), remove: () => rm(dir, { recursive: true, force: true }) };
}

// Writes size bytes of a xorshift sequence from seed, in 1 MiB pieces.
export async function writeData(path, size, seed = 1) {
  let x = (seed * 0x9e3779b9) >>> 0 || 1;
  const f = await open(path, 'w');
  try {
    const piece = new Uint8Array(1 << 20);
    const words = new Uint32Array(piece.buffer);
    for (let left = size; left > 0;) {
      for (let i = 0; i < words.length; i++) {
        x ^= x << 13; x >>>= 0;
        x ^= x >>> 17;
        x ^= x << 5; x >>>= 0;
        words[i] = x;
      }
      const n = Math.min(left, piece.length);
      await f.write(piece, 0, n);
      left -= n;
    }
  } finally {
    await f.close();
  }
  return path;
}

// Runs the program; returns { status, stdout, stderr }.
export function program(args) {
  const r = spawnSync(PROGRAM, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}
