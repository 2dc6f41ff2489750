// The page's worker: reads the chosen file (through File.stream(), or in
// pieces that the page's thread reads and hands over where this worker may
// not read it), codes it with the module in place in the module's one
// buffer, and writes the output to the origin's private file system (OPFS)
// or into memory (a Blob). The page's thread only shows progress, so the
// page stays responsive. createZqvModule (emscripten's loader) and
// ZQV_WASM_BASE64 come before this.
'use strict';

const PROGRESS_EVERY_MS = 100;

// The program's message when nothing is left of the password.
const TEXT_EMPTY_KEY = 'Error: Nothing is left of the password once blanks, control ' +
  'characters and non-ASCII characters are removed.';

// A failure with a message of its own, shown as it is; why names the case
// for the page's own words.
class Refusal extends Error {
  constructor(text, why = '') {
    super(text);
    this.why = why;
  }
}
// The person pressed Cancel.
class Cancelled extends Error {}

const loading = (async () => {
  const wasmBinary = Uint8Array.from(atob(ZQV_WASM_BASE64), (c) => c.charCodeAt(0));
  const m = await createZqvModule({ wasmBinary });
  if (!m._zqv_web_selftest()) throw new Error('the cipher failed its self-test in this browser');
  m._zqv_web_warm();
  // The library's own numbers, never copies of them.
  m.codes = {
    partial: m._zqv_web_code(0), random: m._zqv_web_code(1),
    keyGood: m._zqv_web_code(2), keyEmpty: m._zqv_web_code(3),
  };
  return m;
})();

loading.then(
  (m) => postMessage({ type: 'ready', buffer: m._zqv_web_buffer_size(), slack: m._zqv_web_slack() }),
  (err) => postMessage({ type: 'broken', text: `Error: the cipher could not start: ${err.message || err}` }));

let job = null; // the run going on: { cancelled, fed: [], wake }

onmessage = async (event) => {
  const msg = event.data;
  if (msg.type === 'helper') {
    // From now on a helper (the page's thread asks only once this one has
    // loaded, so no message falls between the two handlers).
    onmessage = null;
    loading.then(helperMain);
    return;
  }
  if (msg.type === 'from-helper') {
    fromHelper(msg);
    return;
  }
  if (msg.type === 'from-writer') {
    fromWriter(msg.data);
    return;
  }
  if (msg.type === 'helpers') {
    if (onHelpers) onHelpers(msg.count);
    return;
  }
  if (msg.type === 'cancel') {
    if (job) job.cancelled = true;
    if (job && job.wake) job.wake();
    return;
  }
  if (msg.type === 'piece') {
    if (job) {
      job.fed.push(msg);
      if (job.wake) job.wake();
    }
    return;
  }
  if (msg.type !== 'run') return;
  if (job) {
    postMessage({ type: 'failed', text: 'Error: a run is already going on.' });
    return;
  }
  job = { cancelled: false, fed: [], wake: null };
  try {
    postMessage(await run(await loading, msg, job));
  } catch (err) {
    if (err instanceof Cancelled) postMessage({ type: 'cancelled' });
    else if (err instanceof Refusal) postMessage({ type: 'failed', text: err.message, why: err.why });
    else postMessage({ type: 'failed', text: `Error: ${err.message || err}`, why: '' });
  } finally {
    job = null;
  }
};

function refuse(text, why) {
  return new Refusal(text, why);
}

async function run(m, msg, j) {
  const { file, decrypt, runName, memoryLimit } = msg;
  const password = msg.password; // UTF-8 bytes
  const cap = m._zqv_web_buffer_size();
  const buf = m._zqv_web_buffer();
  const heap = m.HEAPU8;
  if (password.length > cap) {
    password.fill(0);
    throw refuse('Error: The password is too long.');
  }
  const shared = (await parallel(decrypt, file.size)) ? password.slice() : null;
  let sink = null;
  try {
    heap.set(password, buf);
    password.fill(0);
    const keyRule = m._zqv_web_key(password.length);
    if (keyRule === m.codes.keyEmpty && !decrypt) throw refuse(TEXT_EMPTY_KEY, 'empty-key');

    const begun = m._zqv_web_start(decrypt ? 1 : 0, file.size);
    if (begun !== 0) throw refuse(resultText(m, begun, file.name));
    if (shared) {
      sink = await openSink(msg.store, runName, cap + m._zqv_web_slack(), memoryLimit, msg.outSize);
      postMessage({ type: 'started', store: sink.store });
      const t0 = performance.now();
      const r = await decryptOver(m, file, j, sink, shared, t0);
      sink = r.sink;
      return await finish(m, sink, r.read, r.written, file, t0, decrypt, keyRule, (s) => { sink = s; });
    }
    sink = await openSink(msg.store, runName, cap + m._zqv_web_slack(), memoryLimit, msg.outSize);
    postMessage({ type: 'started', store: sink.store });
    const t0 = performance.now();
    let shown = t0;
    let done = 0;
    let written = 0;
    const put = async (n) => {
      if (n < 0) throw refuse(resultText(m, n, file.name));
      written += n;
      if (n > 0) sink = await sink.write(heap.subarray(buf, buf + n));
    };
    for await (const data of pieces(file, cap, j)) {
      for (let off = 0; off < data.length; off += cap) {
        const piece = data.subarray(off, Math.min(off + cap, data.length));
        heap.set(piece, buf);
        await put(m._zqv_web_update(piece.length));
      }
      // The file's bytes, once coded, are not needed here any more.
      data.fill(0);
      done += data.length;
      if (j.cancelled) throw new Cancelled();
      const now = performance.now();
      if (now - shown >= PROGRESS_EVERY_MS) {
        shown = now;
        postMessage({ type: 'progress', done, total: file.size, seconds: (now - t0) / 1000, store: sink.store });
      }
    }
    await put(m._zqv_web_final());
    return await finish(m, sink, done, written, file, t0, decrypt, keyRule, (s) => { sink = s; });
  } finally {
    if (shared) {
      shared.fill(0);
      // The helpers forget the key however the run ended.
      for (const h of pool || []) h.postMessage({ type: 'end' });
    }
    m._zqv_web_end();
    if (sink) await sink.discard();
  }
}

// The end of a good run: the verdict on the output, and the output itself.
async function finish(m, sink, read, written, file, t0, decrypt, keyRule, forget) {
  const wrong = decrypt && m._zqv_web_looks_random() === 1;
  const output = await sink.finish();
  forget(null);
  const seconds = (performance.now() - t0) / 1000;
  postMessage({ type: 'progress', done: read, total: file.size, seconds, store: output.store });
  return {
    type: 'done', file: output.file, store: output.store, spilled: output.spilled,
    bytes: written, read, seconds, wrong, keyWarning: keyRule !== m.codes.keyGood,
  };
}

// --- Reading ----------------------------------------------------------------

// The file's bytes, from File.stream() where this worker may read the file;
// where it may not (WebKit, for a page opened from file://, refuses a
// worker's every read of a chosen file), the page's thread reads it and
// hands the pieces over.
async function* pieces(file, size, j) {
  let first = true;
  try {
    for await (const piece of streamed(file, size)) {
      first = false;
      yield piece;
    }
    return;
  } catch (err) {
    if (!first || !(err instanceof Unreadable)) throw err;
  }
  yield* fed(file, j);
}

class Unreadable extends Refusal {}

// A read that has not settled in this time is given up, and the file is
// read again from where it stood, at most READ_RETRIES times in a run.
// Chromium, from file:// and under load, now and then leaves a read of a
// File's stream pending for good while the worker keeps its output in Blobs.
const READ_STALL_MS = 3000;
const READ_RETRIES = 3;

class Stalled extends Error {}

// Settles as p does, or rejects with Stalled after ms.
function within(p, ms) {
  let timer;
  return Promise.race([p, new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Stalled()), ms);
  })]).finally(() => clearTimeout(timer));
}

// The end of a run whose reads stalled READ_RETRIES times over.
function stalledRead(name) {
  return refuse(`Error: The browser stopped handing the page the data of ${name}, ` +
    'so the run was stopped.', 'stall');
}

// One read always ahead, so that the browser fetches the next piece while
// this one is coded. Where the stream fills buffers it is given (a byte
// stream), two buffers take turns, so no read allocates a fresh one.
async function* streamed(file, size) {
  let reader = null;
  let byob = false;
  let spare = [];
  let at = 0; // bytes delivered
  let retries = 0;
  const open = () => {
    if (reader) reader.cancel().catch(() => {});
    const stream = (at === 0 ? file : file.slice(at)).stream();
    try {
      reader = stream.getReader({ mode: 'byob' });
      byob = true;
      spare = [new Uint8Array(size), new Uint8Array(size)];
    } catch {
      reader = stream.getReader();
      byob = false;
    }
  };
  const read = () => {
    const p = byob ? reader.read(spare.pop() || new Uint8Array(size)) : reader.read();
    p.catch(() => {}); // handled where it is awaited
    return p;
  };
  open();
  let next = read();
  try {
    for (;;) {
      let chunk;
      try {
        chunk = await within(next, READ_STALL_MS);
      } catch (err) {
        if (!(err instanceof Stalled)) {
          throw new Unreadable(`Error: Cannot read ${file.name}: ${readReason(err)}`, 'read');
        }
        chunk = null;
      }
      if (chunk === null) {
        if (++retries > READ_RETRIES) throw stalledRead(file.name);
        postMessage({ type: 'reread', at });
        open();
        next = read();
        continue;
      }
      if (chunk.done) return;
      at += chunk.value.length;
      next = read();
      yield chunk.value;
      if (byob) spare.push(new Uint8Array(chunk.value.buffer));
    }
  } finally {
    reader.cancel().catch(() => {});
    for (const b of spare) b.fill(0);
  }
}

// Pieces from the page's thread: each asked for with 'more', and given as a
// transferred buffer; the page keeps one read ahead.
async function* fed(file, j) {
  postMessage({ type: 'feed' });
  for (;;) {
    while (j.fed.length === 0 && !j.cancelled) await new Promise((resolve) => { j.wake = resolve; });
    j.wake = null;
    if (j.cancelled) throw new Cancelled();
    const piece = j.fed.shift();
    if (piece.error) throw refuse(`Error: Cannot read ${file.name}: ${readReason(piece.error)}`, 'read');
    if (piece.done) return;
    postMessage({ type: 'more' });
    yield new Uint8Array(piece.buffer);
  }
}

function resultText(m, code, name) {
  if (code === m.codes.partial) {
    return `Error: ${name} is cut short: it ended before all the data that its size ` +
      'stands for could be read, so the output would be incomplete.';
  }
  if (code === m.codes.random) return "Error: The browser's random source failed.";
  return `Error: ${m.UTF8ToString(m._zqv_web_strerror(code))} (code ${code}).`;
}

// The browser ends the read with an error, not early, when the file changed
// on disk after it was chosen (cut short, rewritten or moved). Chromium calls
// that a "network error", which this page, that makes no request, never says.
function readReason(err) {
  let why = (err && err.message) || String(err);
  if (/network/i.test(why)) why = 'the file could not be read';
  return `the browser could not read it to its end (${why}). It may have been cut short, ` +
    'changed or moved since it was chosen; choose it again.';
}

// --- Where the output goes ---------------------------------------------------

async function openSink(store, runName, pieceSize, memoryLimit, outSize) {
  if (store === 'opfs') {
    try {
      return await opfsSink(runName, pieceSize, memoryLimit, outSize);
    } catch (err) {
      // No writable private file system here (a browser without sync access
      // handles): the output is kept in memory instead.
    }
  }
  return memorySink();
}

// The writer worker, which the page's thread starts and keeps (a worker
// that starts one of its own sometimes freezes in Firefox) and whose
// messages it passes on, moving their buffers. It answers in the order
// asked; written pieces come back to the sink that sent them.
const answers = [];
let onWritten = null;

function toWriter(message, transfer = []) {
  postMessage({ type: 'to-writer', msg: message }, transfer);
}

function fromWriter(m) {
  if (m.type === 'written') onWritten(m);
  else answers.shift()(m);
}

function ask(message, transfer = []) {
  return new Promise((resolve) => {
    answers.push(resolve);
    toWriter(message, transfer);
  });
}

// Pieces in flight to the writer at most: enough to keep it busy, few enough
// to keep memory flat.
const WRITE_BUFFERS = 4;

// Output to the private file system. When a write fails for want of room,
// what was written moves into memory (if memory may hold the whole output)
// and the run goes on there: write() gives the sink to use from then on.
async function opfsSink(runName, pieceSize, memoryLimit, outSize) {
  const opened = await ask({ type: 'open', name: runName });
  if (opened.error) throw new Error(opened.error);
  const free = [];
  const bounced = []; // pieces the writer could not write, in order
  let made = 0;
  let written = 0;
  let failure = null;
  let full = false;
  let wake = null;
  onWritten = (m) => {
    if (m.error) {
      if (!failure) { failure = m.error; full = m.full; }
      const bytes = new Uint8Array(m.buffer, 0, m.length);
      bounced.push(bytes.slice());
      bytes.fill(0);
    } else {
      written += m.length;
    }
    free.push(m.buffer);
    if (wake) wake();
  };
  const returned = () => new Promise((resolve) => { wake = resolve; });
  const allBack = async () => {
    while (free.length < made) await returned();
  };
  const wipe = () => { for (const b of free) new Uint8Array(b).fill(0); };
  // The output so far, read back from the file into memory; the file goes.
  const toMemory = async () => {
    if (current) post();
    await allBack();
    if (!full) throw refuse(`Error: Cannot write the output: ${failure}`);
    if (outSize > memoryLimit) {
      throw refuse('Error: There is no room for the output: the storage of this page is full, ' +
        'and the output is too large to keep in memory.', 'room');
    }
    const mem = memorySink();
    const back = await ask({ type: 'spill' });
    if (back.error) throw refuse(`Error: Cannot write the output: ${back.error}`);
    for (const piece of back.pieces) {
      const bytes = new Uint8Array(piece);
      mem.write(bytes);
      bytes.fill(0);
    }
    for (const piece of bounced) mem.write(piece);
    for (const piece of bounced) piece.fill(0);
    bounced.length = 0;
    wipe();
    mem.spilled = true;
    postMessage({ type: 'spilled' });
    return mem;
  };
  // The writer gets full buffers: one write of the private file system costs
  // as much for a few KiB as for MiB (Firefox's reads, and so its pieces,
  // are of some KiB).
  let current = null;
  let currentAt = 0;
  const post = () => {
    toWriter({ type: 'write', buffer: current, length: currentAt }, [current]);
    current = null;
  };
  const sink = {
    store: 'opfs',
    async write(bytes) {
      if (failure) return (await toMemory()).write(bytes);
      for (let off = 0; off < bytes.length;) {
        if (!current) {
          if (free.length === 0 && made < WRITE_BUFFERS) {
            free.push(new ArrayBuffer(pieceSize));
            made += 1;
          }
          while (free.length === 0) await returned();
          current = free.pop();
          currentAt = 0;
        }
        const k = Math.min(bytes.length - off, current.byteLength - currentAt);
        new Uint8Array(current, currentAt, k).set(bytes.subarray(off, off + k));
        currentAt += k;
        off += k;
        if (currentAt === current.byteLength) post();
      }
      return sink;
    },
    async finish() {
      if (current) post();
      await allBack();
      if (failure) return (await toMemory()).finish();
      wipe();
      const closed = await ask({ type: 'close' });
      if (closed.error) throw refuse(`Error: Cannot write the output: ${closed.error}`);
      return { file: closed.file, store: 'opfs' };
    },
    async discard() {
      if (current) {
        new Uint8Array(current).fill(0);
        free.push(current);
        current = null;
      }
      await allBack();
      wipe();
      await ask({ type: 'discard' });
    },
  };
  return sink;
}

// Output in memory: one Blob a piece, so that no copy stays in this worker's
// heap and the browser may keep the pieces where it likes.
function memorySink() {
  let parts = [];
  const sink = {
    store: 'memory',
    spilled: false,
    write(bytes) {
      parts.push(new Blob([bytes]));
      return sink;
    },
    async finish() {
      const file = new Blob(parts, { type: 'application/octet-stream' });
      parts = [];
      return { file, store: 'memory', spilled: sink.spilled };
    },
    async discard() {
      parts = [];
    },
  };
  return sink;
}
