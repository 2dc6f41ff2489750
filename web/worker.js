// The page's worker: reads the chosen file through File.stream(), codes it
// with the module in place in the module's one buffer, and writes the output
// to the origin's private file system (OPFS) or, where there is none, into a
// Blob. The page's thread only shows progress, so the page stays responsive.
// createZqvModule (emscripten's loader) and ZQV_WASM_BASE64 come before this.
'use strict';

const ZQV_EPARTIAL = -7;
const ZQV_ERANDOM = -10;
const ZQV_KEY_GOOD = 0;
const ZQV_KEY_EMPTY = 2;
// Messages that the program gives in the same cases.
const TEXT_EMPTY_KEY = 'Error: Nothing is left of the password once blanks, control ' +
  'characters and non-ASCII characters are removed.';
const TEXT_KEY_LENGTH = 'Warning: Invalid password lenght';
const PROGRESS_EVERY_MS = 100;
// Blob output: pieces are gathered into one Blob every so many bytes, so the
// browser may keep them outside this worker's heap.
const BLOB_GATHER = 32 << 20;

// A failure with a message of its own, shown as it is.
class Refusal extends Error {}

const loading = (async () => {
  const wasmBinary = Uint8Array.from(atob(ZQV_WASM_BASE64), (c) => c.charCodeAt(0));
  const m = await createZqvModule({ wasmBinary });
  if (!m._zqv_web_selftest()) throw new Error('the cipher failed its self-test in this browser');
  m._zqv_web_warm();
  return m;
})();

loading.then(
  () => postMessage({ type: 'ready' }),
  (err) => postMessage({ type: 'broken', text: `Error: the cipher could not start: ${err.message || err}` }));

let busy = false;
onmessage = async (event) => {
  const job = event.data;
  if (job.type !== 'run') return;
  if (busy) {
    postMessage({ type: 'failed', text: 'Error: a run is already going on.', started: false });
    return;
  }
  busy = true;
  // Whether the coding began: then, as after any run of the program, the
  // page shows the integrity warning whatever the outcome.
  const state = { started: false };
  try {
    postMessage(await run(await loading, job, state));
  } catch (err) {
    const text = err instanceof Refusal ? err.message : `Error: ${err.message || err}`;
    postMessage({ type: 'failed', text, started: state.started });
  } finally {
    busy = false;
  }
};

function refuse(text) {
  return new Refusal(text);
}

async function run(m, job, state) {
  const { file, decrypt, outName, store, runName } = job;
  const password = job.password; // UTF-8 bytes
  const cap = m._zqv_web_buffer_size();
  const buf = m._zqv_web_buffer();
  const heap = m.HEAPU8;
  if (password.length > cap) {
    password.fill(0);
    throw refuse('Error: The password is too long.');
  }
  let sink = null;
  try {
    heap.set(password, buf);
    password.fill(0);
    const keyRule = m._zqv_web_key(password.length);
    if (keyRule === ZQV_KEY_EMPTY && !decrypt) throw refuse(TEXT_EMPTY_KEY);
    if (keyRule !== ZQV_KEY_GOOD) postMessage({ type: 'warning', text: TEXT_KEY_LENGTH });

    state.started = true;
    const begun = m._zqv_web_start(decrypt ? 1 : 0, file.size);
    if (begun !== 0) throw refuse(resultText(m, begun, file.name));
    sink = await openSink(store, runName, cap + 32);
    const t0 = performance.now();
    let shown = t0;
    let done = 0;
    let written = 0;
    const put = (n) => {
      if (n < 0) throw refuse(resultText(m, n, file.name));
      written += n;
      return n > 0 ? sink.write(heap.subarray(buf, buf + n)) : undefined;
    };
    for await (const data of pieces(file, cap)) {
      for (let off = 0; off < data.length; off += cap) {
        const piece = data.subarray(off, Math.min(off + cap, data.length));
        heap.set(piece, buf);
        await put(m._zqv_web_update(piece.length));
      }
      done += data.length;
      const now = performance.now();
      if (now - shown >= PROGRESS_EVERY_MS) {
        shown = now;
        postMessage({ type: 'progress', done, total: file.size, seconds: (now - t0) / 1000 });
      }
    }
    await put(m._zqv_web_final());
    const output = await sink.finish();
    sink = null;
    const seconds = (performance.now() - t0) / 1000;
    postMessage({ type: 'progress', done, total: file.size, seconds });
    return { type: 'done', file: output.file, store: output.store, outName, bytes: written, read: done, seconds };
  } finally {
    m._zqv_web_end();
    if (sink) await sink.discard();
  }
}

// The file's bytes through File.stream(), one read always ahead so that the
// browser fetches the next piece while this one is coded. Where the stream
// fills buffers it is given (a byte stream), two buffers take turns, so no
// read allocates and zero-fills a fresh one. A piece is given back by asking
// for the next one.
async function* pieces(file, size) {
  let reader;
  const spare = [];
  try {
    reader = file.stream().getReader({ mode: 'byob' });
    spare.push(new Uint8Array(size), new Uint8Array(size));
  } catch {
    reader = file.stream().getReader();
  }
  const byob = spare.length > 0;
  const read = () => {
    const p = byob ? reader.read(spare.pop()) : reader.read();
    p.catch(() => {}); // handled where it is awaited
    return p;
  };
  let next = read();
  try {
    for (;;) {
      let chunk;
      try {
        chunk = await next;
      } catch (err) {
        throw refuse(`Error: Cannot read ${file.name}: ${readReason(err)}`);
      }
      if (chunk.done) return;
      next = read();
      yield chunk.value;
      if (byob) spare.push(new Uint8Array(chunk.value.buffer));
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}

function resultText(m, code, name) {
  if (code === ZQV_EPARTIAL) {
    return `Error: ${name} is cut short: it ended before all the data that its size ` +
      'stands for could be read, so the output would be incomplete.';
  }
  if (code === ZQV_ERANDOM) return "Error: The browser's random source failed.";
  return `Error: ${m.UTF8ToString(m._zqv_web_strerror(code))} (code ${code}).`;
}

// Chromium ends the stream with an error, not early, when the file changed
// on disk after it was chosen (cut short, rewritten or moved).
function readReason(err) {
  const why = (err && err.message) || String(err);
  return `the browser could not read it to its end (${why}). It may have been cut short, ` +
    'changed or moved since it was chosen; choose it again.';
}

// --- Where the output goes ---------------------------------------------------

async function openSink(store, runName, pieceSize) {
  if (store === 'opfs') {
    try {
      return await opfsSink(runName, pieceSize);
    } catch (err) {
      // No private file system here (file://, or a browser without sync
      // access handles): the output is kept in a Blob instead.
    }
  }
  return blobSink();
}

// The writer worker (WRITER_SOURCE), started once and kept. It answers in
// the order asked; written pieces come back to the sink that sent them.
let writer = null;
const answers = [];
let onWritten = null;

function ask(message) {
  if (!writer) {
    writer = new Worker(URL.createObjectURL(new Blob([WRITER_SOURCE], { type: 'text/javascript' })));
    writer.onmessage = ({ data: m }) => {
      if (m.type === 'written') onWritten(m);
      else answers.shift()(m);
    };
  }
  return new Promise((resolve) => {
    answers.push(resolve);
    writer.postMessage(message);
  });
}

// Pieces in flight to the writer at most: enough to keep it busy, few enough
// to keep memory flat.
const WRITE_BUFFERS = 4;

async function opfsSink(runName, pieceSize) {
  const opened = await ask({ type: 'open', name: runName });
  if (opened.error) throw new Error(opened.error);
  const free = [];
  let made = 0;
  let failure = null;
  let wake = null;
  onWritten = (m) => {
    free.push(m.buffer);
    if (m.error && !failure) failure = m.error;
    if (wake) wake();
  };
  const returned = () => new Promise((resolve) => { wake = resolve; });
  const failed = () => refuse(`Error: Cannot write the output: ${failure}`);
  const allBack = async () => {
    while (free.length < made) await returned();
  };
  return {
    async write(bytes) {
      if (failure) throw failed();
      if (free.length === 0 && made < WRITE_BUFFERS) {
        free.push(new ArrayBuffer(pieceSize));
        made += 1;
      }
      while (free.length === 0) await returned();
      const buffer = free.pop();
      new Uint8Array(buffer).set(bytes);
      writer.postMessage({ type: 'write', buffer, length: bytes.length }, [buffer]);
    },
    async finish() {
      await allBack();
      if (failure) throw failed();
      const closed = await ask({ type: 'close' });
      return { file: closed.file, store: 'opfs' };
    },
    async discard() {
      await allBack();
      await ask({ type: 'discard' });
    },
  };
}

function writeReason(err) {
  if (err && err.name === 'QuotaExceededError') return 'the storage quota of this page is full.';
  return (err && err.message) || String(err);
}

function blobSink() {
  let pieces = [];
  let pending = 0;
  const gathered = [];
  return {
    write(bytes) {
      pieces.push(bytes.slice());
      pending += bytes.length;
      if (pending >= BLOB_GATHER) {
        gathered.push(new Blob(pieces));
        pieces = [];
        pending = 0;
      }
    },
    async finish() {
      gathered.push(new Blob(pieces));
      pieces = [];
      return { file: new Blob(gathered, { type: 'application/octet-stream' }), store: 'blob' };
    },
    async discard() {
      pieces = [];
      gathered.length = 0;
    },
  };
}
