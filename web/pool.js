// Decryption over several workers. CBC decryption of a block needs only
// that block and the one before it, so the body is cut into slices, each
// decrypted with the 8 ciphertext bytes before it as its chaining value by a
// helper: another copy of this worker, keyed with its own module. The page's
// thread starts the helpers and passes their messages on, each buffer
// transferred (moved) both ways: Firefox copies what a MessagePort carries,
// and now and then freezes a worker that starts workers of its own. The
// helpers read their own slices of the file, so that reading spreads over
// them too; the coding worker writes the slices in order. Where no worker
// may read the file, the coding worker cuts what the page's thread hands it
// and transfers the slices instead.
// Encryption stays on one worker: each block there needs the one before.
'use strict';

// Helpers at most, and the smallest body worth sharing out.
const POOL_MAX = 8;
const POOL_FROM = 4 << 20;
// The bytes of a slice (a multiple of 8), and slices in flight per helper.
const SLICE = 2 << 20;
const IN_FLIGHT = 2;

const poolSize = () => Math.min(POOL_MAX, (self.navigator && navigator.hardwareConcurrency) || 1);

// --- A helper: this same worker, asked to decrypt slices --------------------

// Reads the file's bytes [from, to) into buffer (BYOB where the stream is a
// byte stream, so no read allocates): { buffer, got }, got short of to - from
// when the stream ended early. A read that stalls rejects with Stalled; the
// buffer is then lost with the pending read.
async function readSlice(file, from, to, buffer) {
  const len = to - from;
  const stream = file.slice(from, to).stream();
  let reader;
  let byob = true;
  try {
    reader = stream.getReader({ mode: 'byob' });
  } catch {
    reader = stream.getReader();
    byob = false;
  }
  let got = 0;
  try {
    while (got < len) {
      const p = byob ? reader.read(new Uint8Array(buffer, got, len - got)) : reader.read();
      const { done, value } = await within(p, READ_STALL_MS);
      if (byob && value) buffer = value.buffer;
      if (done) break;
      const n = Math.min(value.byteLength, len - got);
      if (!byob) new Uint8Array(buffer, got, n).set(value.subarray(0, n));
      got += n;
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  return { buffer, got };
}

function helperMain(m) {
  const buf = m._zqv_web_buffer();
  let file = null;
  let run = 0; // counts the runs ended, so a job of an ended run is dropped
  let free = []; // buffers back from the coding worker, for the next reads
  // Decrypts bytes[8, 8 + len) chained from bytes[0, 8) (the head block,
  // decrypted first, for the body's first slice), in steps that fit the
  // module's buffer, the last first: each step's chaining value is the
  // ciphertext before it, which the steps before it have not yet replaced.
  const step = m._zqv_web_buffer_size() / 2;
  const decrypt = (bytes, len, first) => {
    let ok = true;
    for (let off = Math.floor((len - 1) / step) * step; off >= 0; off -= step) {
      const k = Math.min(step, len - off);
      m.HEAPU8.set(bytes.subarray(off, off + 8 + k), buf);
      if (first && off === 0) m._zqv_web_decrypt_head();
      if (m._zqv_web_cbc_decrypt(k) < 0) ok = false;
      bytes.set(m.HEAPU8.subarray(buf + 8, buf + 8 + k), off + 8);
      m._zqv_web_wipe(8 + k);
    }
    return ok;
  };
  const job = async ({ id, index, from, to }) => {
    const mine = run;
    let reply = null;
    let buffer = null;
    for (let tries = 0; !reply; tries++) {
      buffer = free.pop() || new ArrayBuffer(8 + SLICE + 8);
      try {
        const r = await readSlice(file, from, to, buffer);
        buffer = r.buffer;
        if (r.got < to - from) reply = { short: true };
        else if (mine === run) reply = { ok: decrypt(new Uint8Array(buffer), (to - from - 8) & ~7, from === 0) };
        else reply = {};
      } catch (err) {
        buffer = null;
        if (!(err instanceof Stalled)) reply = { error: { name: err.name, message: err.message } };
        else if (tries >= READ_RETRIES) reply = { stall: true };
        else postMessage({ type: 'reread', id });
      }
    }
    if (mine !== run) {
      if (buffer) new Uint8Array(buffer).fill(0);
      return;
    }
    postMessage({ type: 'read', id, index, buffer, ...reply }, buffer ? [buffer] : []);
  };
  onmessage = ({ data: msg }) => {
    if (msg.type === 'key') {
      const password = new Uint8Array(msg.password);
      m.HEAPU8.set(password, buf);
      password.fill(0);
      m._zqv_web_key(password.length);
      file = msg.file;
      postMessage({ type: 'keyed' });
    } else if (msg.type === 'job') {
      job(msg);
    } else if (msg.type === 'back') {
      free.push(msg.buffer);
    } else if (msg.type === 'slice') {
      const bytes = new Uint8Array(msg.buffer);
      const ok = decrypt(bytes, bytes.length - 8, false);
      postMessage({ type: 'slice', index: msg.index, buffer: msg.buffer, ok }, [msg.buffer]);
    } else if (msg.type === 'end') {
      run += 1;
      for (const b of free) new Uint8Array(b).fill(0);
      free = [];
      file = null;
      m._zqv_web_end();
    }
  };
}

// --- The pool, in the coding worker ---------------------------------------

let pool = null;
let onHelpers = null;

// The helpers, started once by the page's thread: for each, an object that
// posts to it and whose onmessage hears it, both through the page. Empty
// when the page could not start them.
async function helpers() {
  if (!pool) {
    const count = await new Promise((resolve) => {
      onHelpers = resolve;
      postMessage({ type: 'helpers', count: poolSize() });
    });
    pool = [];
    for (let i = 0; i < count; i++) {
      pool.push({
        onmessage: null,
        postMessage: (msg, transfer = []) => postMessage({ type: 'to-helper', i, msg }, transfer),
      });
    }
  }
  return pool;
}

// A helper's message, passed on by the page's thread.
function fromHelper({ i, data }) {
  const h = pool && pool[i];
  if (h && h.onmessage) h.onmessage({ data });
  else dropStale(data);
}

// Keying the helpers may take seconds on a busy machine: meanwhile the page
// is told the run is alive, for this long at most.
const STARTING_MS = 30_000;

// Whether this run decrypts over several workers.
async function parallel(decrypt, size) {
  return decrypt && size >= POOL_FROM && poolSize() >= 2 && (await helpers()).length >= 2;
}

// Whether a worker may read the file (WebKit, for a page opened from
// file://, refuses a worker's every read of a chosen file).
async function readable(file) {
  try {
    const reader = file.slice(0, 8).stream().getReader();
    await within(reader.read(), READ_STALL_MS);
    reader.cancel().catch(() => {});
    return true;
  } catch {
    return false;
  }
}

// Wipes what a message of an ended run carries.
function dropStale(data) {
  if (data && data.buffer) new Uint8Array(data.buffer).fill(0);
}

let runs = 0;

// Decrypts the file over the pool into the sink; gives what run() gives.
async function decryptOver(m, file, j, sink, password, t0) {
  const since = performance.now();
  const alive = setInterval(() => {
    if (performance.now() - since < STARTING_MS) postMessage({ type: 'alive' });
  }, 1000);
  let workers;
  let reads;
  try {
    workers = await helpers();
    reads = await readable(file);
    await Promise.all(workers.map((w) => new Promise((resolve) => {
      const copy = password.slice();
      w.onmessage = ({ data }) => { if (data.type === 'keyed') resolve(); else dropStale(data); };
      w.postMessage({ type: 'key', password: copy.buffer, file: reads ? file : null }, [copy.buffer]);
    })));
  } finally {
    clearInterval(alive);
  }
  password.fill(0);
  return (reads ? decryptRead : decryptCut)(m, file, j, sink, workers, t0);
}

// Gives the module what of `out`, the output's next bytes, its head for the
// wrong-password hint still takes.
function keepHead(m, out) {
  const wanted = m._zqv_web_keep(0);
  if (wanted === 0) return;
  const head = out.subarray(0, Math.min(out.length, wanted));
  m.HEAPU8.set(head, m._zqv_web_buffer());
  m._zqv_web_keep(head.length);
}

// The layout: head block, body of B bytes, trailer of F bytes; the
// plaintext is the body's first n = B - F bytes.
function layout(size) {
  const fill = (size - 8) % 8;
  const body = size - 8 - fill;
  return { body, n: body - fill };
}

// Helpers read and decrypt slices of the file; this worker writes them in
// order. Slice i is the body's bytes [i SLICE, (i + 1) SLICE), read with the
// 8 bytes before it (the last with the trailer, so that the whole file is
// read and a file cut short is told).
async function decryptRead(m, file, j, sink, workers, t0) {
  const { body, n } = layout(file.size);
  const count = Math.ceil(body / SLICE);
  const id = ++runs;
  const done = new Map(); // index → buffer: chaining value, then output
  let failure = null;
  let wake = null;
  let ended = false;
  for (const w of workers) {
    w.onmessage = ({ data }) => {
      if (data.id !== id || ended) {
        dropStale(data);
        return;
      }
      if (data.type === 'reread') {
        postMessage({ type: 'reread' });
        return;
      }
      if (data.type !== 'read') return;
      if (data.short) failure = failure || refuse(resultText(m, m.codes.partial, file.name));
      else if (data.error) failure = failure || refuse(`Error: Cannot read ${file.name}: ${readReason(data.error)}`, 'read');
      else if (data.stall) failure = failure || stalledRead(file.name);
      else if (!data.ok) failure = failure || refuse('Error: a helper of the page could not decrypt its part.');
      else done.set(data.index, data.buffer);
      if (wake) wake();
    };
  }
  let sent = 0;
  let written = 0;
  let shown = t0;
  try {
    for (let next = 0; next < count; next++) {
      for (; sent < count && sent - next < workers.length * IN_FLIGHT; sent++) {
        const from = sent * SLICE;
        const to = sent === count - 1 ? file.size : 8 + (sent + 1) * SLICE;
        workers[sent % workers.length].postMessage({ type: 'job', id, index: sent, from, to });
      }
      while (!done.has(next) && !failure && !j.cancelled) {
        await new Promise((resolve) => { wake = j.wake = resolve; });
        wake = j.wake = null;
      }
      if (j.cancelled) throw new Cancelled();
      if (failure) throw failure;
      const buffer = done.get(next);
      done.delete(next);
      const out = new Uint8Array(buffer, 8, Math.min(SLICE, n - written));
      keepHead(m, out);
      written += out.length;
      if (out.length > 0) sink = await sink.write(out);
      // Back to its helper, whose next read overwrites it, and which wipes
      // the buffers it keeps when the run ends.
      workers[next % workers.length].postMessage({ type: 'back', buffer }, [buffer]);
      const now = performance.now();
      if (now - shown >= PROGRESS_EVERY_MS) {
        shown = now;
        const at = Math.min(file.size, 8 + (next + 1) * SLICE);
        postMessage({ type: 'progress', done: at, total: file.size, seconds: (now - t0) / 1000, store: sink.store });
      }
    }
  } finally {
    // Slices that come back from now on are wiped as they come.
    ended = true;
    for (const b of done.values()) new Uint8Array(b).fill(0);
  }
  return { sink, written, read: file.size };
}

// Where no worker may read the file: the pieces the page's thread hands
// over are cut into slices here, each sent (transferred) to a helper.
async function decryptCut(m, file, j, sink, workers, t0) {
  const heap = m.HEAPU8;
  const buf = m._zqv_web_buffer();
  const { body, n } = layout(file.size);
  const done = new Map(); // index → bytes of output
  let sent = 0;
  let next = 0; // the next slice to write
  let written = 0;
  let failed = false;
  let wake = null;
  for (const w of workers) {
    w.onmessage = ({ data }) => {
      if (data.type !== 'slice') {
        dropStale(data);
        return;
      }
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
      keepHead(m, out);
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
