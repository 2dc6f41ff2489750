// Decryption over several workers. CBC decryption of a block needs only
// that block and the one before it, so the body is cut into slices, each
// sent (transferred) with the 8 ciphertext bytes before it as its chaining
// value to a helper: another copy of this worker, keyed with its own module,
// that the page's thread starts and connects to this one by a MessagePort
// (a worker of a file:// page may not start one from the page's blob: URL).
// The coding worker reads, cuts, and writes the slices back in order.
// Encryption stays on one worker: each block there needs the one before.
'use strict';

// Helpers at most, and the smallest body worth sharing out.
const POOL_MAX = 8;
const POOL_FROM = 4 << 20;
// The bytes of a slice (a multiple of 8), and slices in flight per helper.
const SLICE = 512 << 10;
const IN_FLIGHT = 3;

const poolSize = () => Math.min(POOL_MAX, (self.navigator && navigator.hardwareConcurrency) || 1);

// --- A helper: this same worker, asked to decrypt slices --------------------

function helperMain(m, port) {
  const buf = m._zqv_web_buffer();
  const postMessage = (msg, transfer) => port.postMessage(msg, transfer);
  port.onmessage = ({ data: msg }) => {
    if (msg.type === 'key') {
      const password = new Uint8Array(msg.password);
      m.HEAPU8.set(password, buf);
      password.fill(0);
      m._zqv_web_key(password.length);
      postMessage({ type: 'keyed' });
    } else if (msg.type === 'slice') {
      const bytes = new Uint8Array(msg.buffer);
      m.HEAPU8.set(bytes, buf);
      const r = m._zqv_web_cbc_decrypt(bytes.length - 8);
      bytes.set(m.HEAPU8.subarray(buf, buf + bytes.length));
      m._zqv_web_wipe(bytes.length);
      postMessage({ type: 'slice', index: msg.index, buffer: msg.buffer, ok: r >= 0 }, [msg.buffer]);
    } else if (msg.type === 'end') {
      m._zqv_web_end();
    }
  };
}

// --- The pool, in the coding worker ---------------------------------------

let pool = null;
let onPorts = null;

// The helpers' ports, asked of the page's thread once.
async function helpers() {
  if (!pool) {
    pool = await new Promise((resolve) => {
      onPorts = resolve;
      postMessage({ type: 'helpers', count: poolSize() });
    });
  }
  return pool;
}

// Whether this run decrypts over several workers.
function parallel(decrypt, size) {
  return decrypt && size >= POOL_FROM && poolSize() >= 2;
}

// Decrypts the file over the pool into the sink; gives what run() gives.
async function decryptOver(m, file, j, sink, password, t0) {
  const workers = await helpers();
  const heap = m.HEAPU8;
  const buf = m._zqv_web_buffer();
  // The layout: head block, body of B bytes, trailer of F bytes; the
  // plaintext is the body's first n = B - F bytes.
  const fill = (file.size - 8) % 8;
  const body = file.size - 8 - fill;
  const n = body - fill;
  await Promise.all(workers.map((w) => new Promise((resolve) => {
    const copy = password.slice();
    w.onmessage = ({ data }) => { if (data.type === 'keyed') resolve(); };
    w.postMessage({ type: 'key', password: copy.buffer }, [copy.buffer]);
  })));
  password.fill(0);

  const done = new Map(); // index → bytes of output
  let sent = 0;
  let next = 0; // the next slice to write
  let written = 0;
  let failed = false;
  let wake = null;
  for (const w of workers) {
    w.onmessage = ({ data }) => {
      if (data.type !== 'slice') return;
      if (!data.ok) failed = true;
      done.set(data.index, new Uint8Array(data.buffer));
      if (wake) wake();
    };
  }
  const settle = () => (done.has(next) || failed ? Promise.resolve() : new Promise((resolve) => { wake = resolve; }));
  // Writes what came back, in order, up to the plaintext's length.
  const drain = async () => {
    while (done.has(next)) {
      const bytes = done.get(next);
      done.delete(next);
      next += 1;
      const out = bytes.subarray(8, 8 + Math.min(bytes.length - 8, n - written));
      if (written < 4096) {
        const head = out.subarray(0, Math.min(out.length, 4096 - written));
        heap.set(head, buf);
        m._zqv_web_keep(head.length);
      }
      written += out.length;
      if (out.length > 0) sink = await sink.write(out);
      bytes.fill(0);
    }
  };
  let chain = null; // the 8 bytes before the next slice
  const head = new Uint8Array(8);
  let headAt = 0;
  let pending = new Uint8Array(8 + SLICE);
  let pendingAt = 8;
  const send = async () => {
    if (pendingAt === 8) return;
    pending.set(chain, 0);
    chain = pending.slice(pendingAt - 8, pendingAt);
    const slice = pendingAt === pending.length ? pending : pending.slice(0, pendingAt);
    const w = workers[sent % workers.length];
    w.postMessage({ type: 'slice', index: sent, buffer: slice.buffer }, [slice.buffer]);
    sent += 1;
    pending = new Uint8Array(8 + SLICE);
    pendingAt = 8;
    while (sent - next >= workers.length * IN_FLIGHT && !failed) {
      await settle();
      await drain();
    }
  };

  let at = 0; // file bytes taken
  let shown = t0;
  for await (const data of pieces(file, m._zqv_web_buffer_size(), j)) {
    let off = 0;
    if (headAt < 8) {
      const k = Math.min(8 - headAt, data.length);
      head.set(data.subarray(0, k), headAt);
      headAt += k;
      off = k;
      if (headAt === 8) {
        heap.set(head, buf);
        m._zqv_web_decrypt_head();
        chain = heap.slice(buf, buf + 8);
        m._zqv_web_wipe(8);
      }
    }
    while (off < data.length && at + off < 8 + body) {
      const k = Math.min(data.length - off, 8 + body - (at + off), pending.length - pendingAt);
      pending.set(data.subarray(off, off + k), pendingAt);
      pendingAt += k;
      off += k;
      if (pendingAt === pending.length) await send();
    }
    at += data.length;
    if (j.cancelled) throw new Cancelled();
    if (failed) throw refuse('Error: a helper of the page could not decrypt its part.');
    await drain();
    const now = performance.now();
    if (now - shown >= PROGRESS_EVERY_MS) {
      shown = now;
      postMessage({ type: 'progress', done: at, total: file.size, seconds: (now - t0) / 1000, store: sink.store });
    }
  }
  if (at < file.size) throw refuse(resultText(m, m.codes.partial, file.name));
  await send();
  while (next < sent) {
    if (!done.has(next)) await settle();
    await drain();
  }
  chain.fill(0);
  return { sink, written, read: at };
}
