// The page's own script: the form, the direction and the output name as the
// quillseal program derives them, the result panel, and a worker
// (WORKER_SOURCE, before this) that reads, codes and stores the file, so
// that the page answers input during a long run.
'use strict';

// The program's messages, where the page refuses what the program refuses.
const TEXT_MISMATCH = 'Error: Passwords do not match.';
const TEXT_ENCRYPTED = ['WARNING: Do you really want to encrypt an already encrypted file?',
  'If so, please rename the input file and remove .zqv.'];
const TEXT_KEY_LENGTH = 'Warning: Invalid password lenght';

// A run that hands over no data for this long has stopped; it is ended.
const STALL_MS = 10_000;
// Opening the output (the private storage, the first time a slow one) may
// take longer.
const OPEN_MS = 30_000;
// A cancelled worker that does not answer in this time is stopped.
const CANCEL_MS = 2_000;
// After Save is pressed, the page's copy is removed once the browser has had
// this long to take the file (it takes it when the click is handled).
const SAVED_MS = 5_000;
// The pieces the page's thread reads where the worker may not.
const FEED_PIECE = 2 << 20;
// The largest output kept in memory when the private storage cannot hold it.
const MEMORY_LIMIT = Math.min(4 * 2 ** 30, ((navigator.deviceMemory || 8) * 2 ** 30) / 2);

const $ = (id) => document.getElementById(id);
const form = $('form');
const fileInput = $('file');
const mode = $('mode');
const modeField = $('mode-field');
const change = $('change');
const password = $('password');
const confirmInput = $('confirm');
const confirmField = $('confirm-field');
const show = $('show');
const note = $('password-note');
const go = $('go');
const plan = $('plan');
const result = $('result');
const resultTitle = $('result-title');
const run = $('run');
const progress = $('progress');
const rate = $('rate');
const status = $('status');
const advice = $('advice');
const save = $('save');
const again = $('again');
const cancel = $('cancel');
const dismiss = $('dismiss');

// --- Names, as the program derives them ---------------------------------------

// The last four characters are ".zqv" in any ASCII letter case.
function endsInExtension(name) {
  return /\.[zZ][qQ][vV]$/.test(name);
}

function direction(name, choice) {
  if (choice === 'encrypt' || choice === 'decrypt') return choice;
  return name !== null && endsInExtension(name) ? 'decrypt' : 'encrypt';
}

function outputName(name, dir) {
  if (dir === 'encrypt') return `${name}.zqv`;
  return endsInExtension(name) ? name.slice(0, -4) : `${name}.out`;
}

// The output's size: what the file format gives for an input of this size.
function outputSize(size, dir) {
  if (dir === 'encrypt') return size === 0 ? 8 : 8 + 2 * Math.ceil(size / 8) * 8 - size;
  return Math.max(0, size - 8);
}

// --- Which characters of a password count ------------------------------------

// As the library's key rule keeps them: the visible ASCII characters and DEL.
const counts = (ch) => ch.length === 1 && ch.charCodeAt(0) >= 0x21 && ch.charCodeAt(0) <= 0x7f;

function characterName(ch) {
  if (ch === ' ') return 'the space';
  if (ch === '\t') return 'the tab';
  if (ch === '\n' || ch === '\r') return 'the line break';
  if (ch.charCodeAt(0) < 0x20) return 'a control character';
  return ch;
}

function list(items) {
  if (items.length <= 1) return items.join('');
  return `${items.slice(0, -1).join(', ')} and ${items.at(-1)}`;
}

// Plain words on what quillseal makes of this password.
function passwordNote(text, dir) {
  const chars = Array.from(text);
  const kept = chars.filter(counts).length;
  const left = [...new Set(chars.filter((c) => !counts(c)).map(characterName))];
  const lines = [];
  if (left.length > 0 && kept > 0) {
    lines.push(`Left out of this password: ${list(left)}. quillseal uses the other ` +
      `${kept === 1 ? 'character' : `${kept} characters`}.`);
  }
  if (text.length > 0 && kept === 0) {
    lines.push(dir === 'encrypt'
      ? 'None of these characters count, so there is no password to lock the file with.'
      : 'None of these characters count: the file is opened as if the password were empty.');
  } else if (kept > 0 && kept < 8) {
    lines.push(`Only ${kept} ${kept === 1 ? 'character counts' : 'characters count'}: a short ` +
      'password is easy to guess. Use at least 8.');
  } else if (kept > 56) {
    lines.push(`${kept} characters count, more than the 56 that quillseal expects; the quillseal ` +
      'program warns about such a password too.');
  }
  return lines.join(' ');
}

// --- Where outputs are kept -----------------------------------------------------

// The private file system keeps a large output out of memory; it exists only
// for pages served over http(s) (a secure context), not for file://.
const privateStorage = /^https?:$/.test(location.protocol) && window.isSecureContext &&
  !!(navigator.storage && navigator.storage.getDirectory);
const tabId = Array.from(crypto.getRandomValues(new Uint8Array(8)),
  (b) => b.toString(16).padStart(2, '0')).join('');
let runs = 0;
let lastOutput = null; // { url, blob, runName, store, savedTimer }

async function privateFolder() {
  const root = await navigator.storage.getDirectory();
  return root.getDirectoryHandle('quillseal', { create: true });
}

async function removePrivate(name) {
  const dir = await privateFolder();
  // A worker just stopped may hold the file for a moment.
  for (let i = 0; i < 20; i++) {
    try {
      await dir.removeEntry(name);
      return;
    } catch (err) {
      if (err && err.name === 'NotFoundError') return;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

// Every tab holds a lock for its life; output files of tabs that hold none
// (closed or reloaded ones) are left over and removed.
async function tidyPrivateFiles() {
  if (!privateStorage || !navigator.locks) return;
  navigator.locks.request(`quillseal-${tabId}`, () => new Promise(() => {}));
  const held = new Set(((await navigator.locks.query()).held || []).map((l) => l.name));
  const dir = await privateFolder();
  for await (const name of dir.keys()) {
    const owner = name.split('-')[0];
    if (owner !== tabId && !held.has(`quillseal-${owner}`)) await dir.removeEntry(name).catch(() => {});
  }
}

// Drops the page's copy of the last output, wherever it is kept.
async function forgetLastOutput() {
  if (!lastOutput) return;
  const { url, runName, store, savedTimer } = lastOutput;
  lastOutput = null;
  clearTimeout(savedTimer);
  URL.revokeObjectURL(url);
  save.removeAttribute('href');
  if (store === 'opfs') await removePrivate(runName);
}

// --- The panel ------------------------------------------------------------------

function setState(state) {
  document.body.dataset.state = state;
}

function say(text, kind) {
  const p = document.createElement('p');
  p.textContent = text;
  if (kind) p.className = kind;
  status.append(p);
}

function mib(bytes) {
  if (bytes === 1) return '1 byte';
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1 << 20) return `${(bytes / 1024).toFixed(1)} KiB`;
  if (bytes < 2 ** 30) return `${(bytes / (1 << 20)).toFixed(1)} MiB`;
  return `${(bytes / 2 ** 30).toFixed(2)} GiB`;
}

// Empties the panel and shows it with a title; buttons as asked.
function panel(title, { buttons = [], progressShown = false } = {}) {
  result.hidden = false;
  resultTitle.textContent = title;
  status.replaceChildren();
  advice.textContent = '';
  run.hidden = !progressShown;
  for (const b of [save, again, cancel, dismiss]) b.hidden = !buttons.includes(b);
}

// Brings the panel to the person: focused, and scrolled into view.
function present() {
  result.focus({ preventScroll: true });
  result.scrollIntoView({ block: 'start', behavior: 'auto' });
}

function refuse(lines, plain) {
  panel('Nothing was done', { buttons: [again] });
  for (const line of [].concat(lines)) say(line, 'error');
  if (plain) advice.textContent = plain;
  say('Nothing was saved.');
  setState('failed');
  present();
}

// --- The form -------------------------------------------------------------------

let ready = false;
let running = null; // { name, outName, dir, runName, since, store, lastAlive, feeding, cancelAsked }

function chosenFile() {
  return fileInput.files && fileInput.files.length > 0 ? fileInput.files[0] : null;
}

// Shows what a run would do, and the confirmation field only for encryption.
function describe() {
  const file = chosenFile();
  const dir = direction(file ? file.name : null, mode.value);
  confirmField.hidden = dir !== 'encrypt';
  if (!file) {
    plan.textContent = 'No file chosen yet.';
    if (ready) go.textContent = 'Encrypt or decrypt';
  } else {
    const out = outputName(file.name, dir);
    plan.textContent = out === ''
      ? `The name ${file.name} leaves nothing for the output's name.`
      : `This will ${dir} ${file.name} (${mib(file.size)}) into ${out}.`;
    if (ready) go.textContent = `${dir === 'encrypt' ? 'Encrypt' : 'Decrypt'} ${file.name}`;
  }
  const words = passwordNote(password.value, dir);
  note.textContent = words;
  note.className = words ? 'note warning' : 'note';
}

// Where this run's output may go: the private storage if its estimate leaves
// room, else memory if memory may hold it; null when neither can.
async function chooseStore(size) {
  if (!privateStorage) return size <= MEMORY_LIMIT ? 'memory' : null;
  try {
    const { quota, usage } = await navigator.storage.estimate();
    if (Number.isFinite(quota) && quota - (usage || 0) < size + (16 << 20)) {
      return size <= MEMORY_LIMIT ? 'memory' : null;
    }
  } catch {
    // no estimate: the writes will tell
  }
  return 'opfs';
}

async function start() {
  if (running || !ready) return;
  // The page's own first use of the private storage ends before a run's
  // begins (Firefox, with a fresh profile, can stall when the two meet).
  await Promise.race([tidied, new Promise((r) => setTimeout(r, 5000))]);
  if (running) return;
  await forgetLastOutput().catch(() => {});
  progress.value = 0;
  rate.textContent = '';
  const file = chosenFile();
  if (!file) {
    return refuse('Error: No file chosen: choose a file, or drop one onto the page.',
      'Choose the file to lock or to open first.');
  }
  const dir = direction(file.name, mode.value);
  const outName = outputName(file.name, dir);
  if (outName === '') {
    return refuse(`Error: The name ${file.name} leaves nothing for the output's name.`,
      'Rename the file so that something is left before ".zqv", then choose it again.');
  }
  // As the program: a name in the extension is encrypted only once renamed.
  if (dir === 'encrypt' && endsInExtension(file.name)) {
    return refuse(TEXT_ENCRYPTED, `${file.name} is already a .zqv file. To open it, choose ` +
      '"Decrypt it" under Change; to lock it once more, rename it first.');
  }
  // Compared as typed, before anything is stripped, as the program compares.
  if (dir === 'encrypt' && password.value !== confirmInput.value) {
    return refuse(TEXT_MISMATCH, 'The two passwords are not the same: type them again.');
  }
  const size = outputSize(file.size, dir);
  const runName = `${tabId}-${++runs}`;
  running = { name: file.name, outName, dir, runName, since: performance.now(), store: null,
    lastAlive: performance.now(), feeding: null, cancelAsked: false, notes: [], rereads: 0,
    started: false };
  go.disabled = true;
  setState('running');
  delete document.body.dataset.verdict;
  panel(`${dir === 'encrypt' ? 'Encrypting' : 'Decrypting'} ${file.name}…`,
    { buttons: [cancel], progressShown: true });
  say(`${dir === 'encrypt' ? 'Encrypting' : 'Decrypting'} ${file.name} into ${outName}…`);
  result.scrollIntoView({ block: 'nearest' });

  const store = await chooseStore(size);
  if (!running || running.runName !== runName) return undefined;
  if (store === null) {
    finished();
    return refuse(`Error: There is no room for the output: it needs ${mib(size)}, more than this ` +
      "browser's storage for the page has left, and too much to keep in memory.",
    'Free some disk space, or open this page from your own disk, and try again.');
  }
  if (privateStorage && store === 'memory') {
    running.notes.push("The browser's storage for this page has no room for the output: it is kept " +
      'in memory instead.');
    say(running.notes.at(-1));
  }
  running.store = store;
  const bytes = new TextEncoder().encode(password.value);
  // The password's bytes move to the worker: no copy stays here.
  worker.postMessage({ type: 'run', file, decrypt: dir === 'decrypt', store, runName,
    memoryLimit: MEMORY_LIMIT, outSize: size, password: bytes }, [bytes.buffer]);
  return undefined;
}

function finished() {
  if (running && running.feeding) running.feeding.stop = true;
  running = null;
  go.disabled = !ready;
  cancel.hidden = true;
}

function onProgress({ done, total, seconds, store }) {
  const percent = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : 100;
  progress.value = percent;
  progress.textContent = `${percent} %`;
  if (store) save.dataset.store = store;
  // A rate only once there is enough to tell one.
  const perSecond = seconds >= 0.2 && done >= 1 << 20 ? ` · ${(done / seconds / (1 << 20)).toFixed(1)} MiB/s` : '';
  rate.textContent = `${percent} %${perSecond}`;
}

function onDone(msg) {
  const r = running;
  finished();
  if (r.cancelAsked) {
    if (msg.store === 'opfs') removePrivate(r.runName).catch(() => {});
    return onCancelled();
  }
  // As plain bytes: for a name without an extension the browser would
  // otherwise append one that it guesses from the content (".txt").
  const blob = new Blob([msg.file], { type: 'application/octet-stream' });
  const url = URL.createObjectURL(blob);
  lastOutput = { url, blob, runName: r.runName, store: msg.store, savedTimer: 0 };
  save.href = url;
  save.download = r.outName;
  save.dataset.store = msg.store;
  save.dataset.seconds = String(msg.seconds);
  // From the press of go to here: what a person waits.
  save.dataset.elapsed = String((performance.now() - r.since) / 1000);
  save.dataset.bytes = String(msg.bytes);
  save.dataset.rereads = String(r.rereads);
  const took = msg.seconds >= 0.2 && msg.read >= 1 << 20
    ? ` in ${msg.seconds.toFixed(1)} s (${(msg.read / msg.seconds / (1 << 20)).toFixed(1)} MiB/s)` : '';
  if (msg.wrong) {
    document.body.dataset.verdict = 'wrong';
    panel('The password was probably wrong', { buttons: [again, save, dismiss] });
    say(`Decrypted ${r.name} into ${r.outName}: ${mib(msg.bytes)}${took}.`);
    advice.textContent = `The result does not look like a real file, so the password was ` +
      `probably wrong. Try again with the right password; keep ${r.name}.`;
    save.textContent = 'Save the result anyway';
    save.className = 'button';
    again.className = 'big primary';
  } else {
    document.body.dataset.verdict = 'good';
    panel(`${r.outName} is ready`, { buttons: [save, dismiss] });
    const verb = r.dir === 'encrypt' ? 'Encrypted' : 'Decrypted';
    say(`${verb} ${r.name} into ${r.outName}: ${mib(msg.bytes)}${took}.`);
    advice.textContent = r.dir === 'encrypt'
      ? `Keep your password: without it nobody, you included, can open ${r.outName} again.`
      : `Keep your password, and keep ${r.name} until you have opened ${r.outName}: ` +
        'quillseal cannot check that the result is right.';
    save.textContent = `Save ${r.outName} (${mib(msg.bytes)})`;
    save.className = 'button primary big';
    again.className = 'big';
  }
  if (msg.keyWarning) {
    say(TEXT_KEY_LENGTH, 'warning');
    say(passwordNote(password.value, r.dir) || 'The password has fewer than 8 or more than 56 ' +
      'characters that count.', 'warning');
  }
  for (const line of r.notes) say(line);
  if (msg.spilled) {
    say("The browser's storage for this page ran out of room during the run, so the output " +
      'was moved into memory and the run went on there.');
  }
  setState('done');
  present();
  return undefined;
}

function onFailed(msg) {
  const r = running;
  finished();
  if (r && r.cancelAsked) return onCancelled();
  progress.value = 0;
  const words = {
    'empty-key': 'Type a password with letters, digits or punctuation: spaces and accented ' +
      'letters do not count.',
    read: 'Choose the file again, and make sure that nothing changes it while the page reads it.',
    room: 'Free some disk space, or open this page from your own disk, and try again.',
    stall: 'Try again; if it happens again, reload the page.',
  };
  panel('Nothing was saved', { buttons: [again] });
  say(msg.text, 'error');
  advice.textContent = words[msg.why] || 'Check the file and the password, and try again.';
  say('Nothing was saved.');
  setState('failed');
  present();
  return undefined;
}

function onCancelled() {
  progress.value = 0;
  panel('Cancelled', { buttons: [again] });
  say('Cancelled: nothing was saved.');
  setState('cancelled');
  present();
}

// Ends a run that cannot end by itself: the worker is stopped and a new one
// started; its partial output, if any, is removed.
function abandon(text) {
  const r = running;
  if (!r) return;
  restartWorker();
  if (r.store === 'opfs') removePrivate(r.runName).catch(() => {});
  if (text) onFailed({ text, why: 'stall' });
  else {
    finished();
    onCancelled();
  }
}

// --- Reading for the worker --------------------------------------------------

// Where the worker may not read the chosen file, this thread reads it in
// pieces and hands each over (transferred), one read always ahead.
function startFeeding(file) {
  const f = { stop: false, offset: 0, ahead: null };
  const readNext = () => {
    if (f.offset >= file.size) return Promise.resolve({ done: true });
    const end = Math.min(file.size, f.offset + FEED_PIECE);
    const p = file.slice(f.offset, end).arrayBuffer().then(
      (buffer) => ({ buffer }), (err) => ({ error: { name: err.name, message: err.message } }));
    f.offset = end;
    return p;
  };
  f.ahead = readNext();
  f.give = async () => {
    const piece = await f.ahead;
    if (f.stop) return;
    if (running) running.lastAlive = performance.now();
    if (!piece.done && !piece.error) f.ahead = readNext();
    worker.postMessage({ type: 'piece', ...piece }, piece.buffer ? [piece.buffer] : []);
  };
  return f;
}

// --- The worker -----------------------------------------------------------------

let worker = null;
let helpers = []; // workers that decrypt slices for the worker
let writer = null; // the worker that stores the output in the private file system
const workerUrl = URL.createObjectURL(new Blob([WORKER_SOURCE], { type: 'text/javascript' }));
const writerUrl = URL.createObjectURL(new Blob([WRITER_SOURCE], { type: 'text/javascript' }));

// Starts the helpers the worker asks for and, once all have loaded, passes
// messages between them and the worker, moving the buffers they carry; the
// worker hears how many it has: none if one could not start or they did not
// all load within HELPERS_MS (the worker then decrypts alone).
const HELPERS_MS = 15_000;
function startHelpers(count) {
  for (const h of helpers) h.terminate();
  const to = worker;
  const made = [];
  helpers = made;
  let loaded = 0;
  let over = false;
  const answer = (ok) => {
    if (over) return;
    over = true;
    clearTimeout(timer);
    if (to !== worker) return;
    if (!ok) {
      for (const h of made) h.terminate();
      helpers = [];
    }
    to.postMessage({ type: 'helpers', count: ok ? made.length : 0 });
  };
  const timer = setTimeout(() => answer(false), HELPERS_MS);
  for (let i = 0; i < count; i++) {
    let h;
    try {
      h = new Worker(workerUrl);
    } catch (err) {
      // A browser may refuse more workers: then there are none.
      answer(false);
      return;
    }
    made.push(h);
    h.onerror = (event) => {
      event.preventDefault();
      answer(false);
    };
    h.onmessage = ({ data }) => {
      if (data.type === 'broken') answer(false);
      if (data.type !== 'ready' || ++loaded < count || over) return;
      made.forEach((x, k) => {
        x.onmessage = ({ data: msg }) => {
          if (to === worker) to.postMessage({ type: 'from-helper', i: k, data: msg }, movedBy(msg));
        };
        x.postMessage({ type: 'helper' });
      });
      answer(true);
    };
  }
}

// The buffers a message carries, to move with it.
const movedBy = (msg) => (msg ? [msg.buffer, msg.password, ...(msg.pieces || [])] : [])
  .filter((b) => b instanceof ArrayBuffer);

// The writer, started when the worker first asks for it and kept with the
// worker; its messages go to that worker, their buffers moved.
function toWriter(msg) {
  if (!writer) {
    const to = worker;
    writer = new Worker(writerUrl);
    writer.onmessage = ({ data }) => {
      if (to === worker) to.postMessage({ type: 'from-writer', data }, movedBy(data));
    };
    writer.onerror = (event) => {
      if (to === worker) onWorkerError(event);
      else event.preventDefault();
    };
  }
  writer.postMessage(msg, movedBy(msg));
}

function onWorkerMessage(event) {
  const msg = event.data;
  if (running) running.lastAlive = performance.now();
  switch (msg.type) {
    case 'ready':
      ready = true;
      if (!running) go.disabled = false;
      describe();
      if (!running && document.body.dataset.state === 'starting') setState('ready');
      break;
    case 'broken':
      refuse(msg.text, 'This browser cannot run the page. Try another browser.');
      go.textContent = 'Unavailable';
      go.disabled = true;
      setState('broken');
      break;
    case 'progress':
      onProgress(msg);
      break;
    case 'started':
      if (running) running.started = true;
      break;
    case 'alive':
      // Busy starting the helpers: counted as alive above.
      break;
    case 'reread':
      // A read that stalled, read again: counted for whoever looks.
      if (running) running.rereads += 1;
      break;
    case 'helpers':
      startHelpers(msg.count);
      break;
    case 'to-writer':
      toWriter(msg.msg);
      break;
    case 'to-helper':
      if (helpers[msg.i]) helpers[msg.i].postMessage(msg.msg, movedBy(msg.msg));
      break;
    case 'feed':
      if (running) {
        running.feeding = startFeeding(chosenFile());
        running.feeding.give();
      }
      break;
    case 'more':
      if (running && running.feeding) running.feeding.give();
      break;
    case 'done':
      if (running) onDone(msg);
      break;
    case 'failed':
      if (running) onFailed(msg);
      break;
    case 'cancelled':
      if (running) {
        finished();
        onCancelled();
      }
      break;
    default:
      break;
  }
}

function startWorker() {
  ready = false;
  const w = new Worker(workerUrl);
  w.onmessage = onWorkerMessage;
  w.onerror = onWorkerError;
  return w;
}

// A worker of the page's that stopped on an error: the run fails, and the
// worker starts again.
function onWorkerError(event) {
  event.preventDefault();
  const text = `Error: The page's worker stopped: ${event.message || 'unknown reason'}.`;
  restartWorker();
  if (running) onFailed({ text, why: '' });
}

function restartWorker() {
  for (const h of helpers) h.terminate();
  helpers = [];
  if (writer) writer.terminate();
  writer = null;
  worker.terminate();
  worker = startWorker();
  go.disabled = true;
}

// A run that makes no progress for STALL_MS ends with a message.
setInterval(() => {
  if (!running || running.cancelAsked || running.store === null) return;
  const quiet = performance.now() - running.lastAlive;
  if (!running.started && quiet > OPEN_MS) {
    abandon(`Error: The browser did not open a place for the output within ${OPEN_MS / 1000} s, ` +
      'so the run was stopped.');
  } else if (running.started && quiet > STALL_MS) {
    abandon(`Error: The browser stopped handing the page the data of ${running.name} for ` +
      `${STALL_MS / 1000} s, so the run was stopped.`);
  }
}, 1000);

form.addEventListener('submit', (event) => {
  event.preventDefault();
  start();
});
fileInput.addEventListener('change', describe);
mode.addEventListener('change', describe);
password.addEventListener('input', describe);

change.addEventListener('click', () => {
  modeField.hidden = !modeField.hidden;
  change.setAttribute('aria-expanded', String(!modeField.hidden));
  change.textContent = modeField.hidden ? 'Change' : 'Hide';
  if (!modeField.hidden) mode.focus();
});

show.addEventListener('click', () => {
  const shown = password.type === 'password';
  password.type = confirmInput.type = shown ? 'text' : 'password';
  show.setAttribute('aria-pressed', String(shown));
  show.textContent = shown ? 'Hide' : 'Show';
});

cancel.addEventListener('click', () => {
  if (!running || running.cancelAsked) return;
  running.cancelAsked = true;
  if (running.feeding) running.feeding.stop = true;
  say('Cancelling…');
  worker.postMessage({ type: 'cancel' });
  const r = running;
  setTimeout(() => { if (running === r) abandon(null); }, CANCEL_MS);
});

again.addEventListener('click', () => {
  forgetLastOutput().catch(() => {});
  result.hidden = true;
  delete document.body.dataset.verdict;
  setState('ready');
  password.focus();
  password.select();
});

dismiss.addEventListener('click', () => {
  forgetLastOutput().catch(() => {});
  result.hidden = true;
  delete document.body.dataset.verdict;
  setState('ready');
  fileInput.focus();
});

// Once saved, the page's copy goes as soon as the browser has taken it.
save.addEventListener('click', () => {
  const kept = lastOutput;
  if (!kept || kept.savedTimer) return;
  kept.savedTimer = setTimeout(() => {
    if (lastOutput !== kept) return;
    forgetLastOutput().catch(() => {});
    save.hidden = true;
    say(`Saved as ${save.download}. The page's own copy has been removed; run it again to save ` +
      'it once more.');
    document.body.dataset.saved = 'removed';
  }, SAVED_MS);
});

// --- Drag and drop --------------------------------------------------------------

const carriesFiles = (event) => event.dataTransfer && Array.from(event.dataTransfer.types).includes('Files');

document.addEventListener('dragover', (event) => {
  if (!carriesFiles(event)) return;
  event.preventDefault();
  event.dataTransfer.dropEffect = 'copy';
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', (event) => {
  if (event.relatedTarget === null) document.body.classList.remove('dragging');
});
document.addEventListener('drop', (event) => {
  if (!carriesFiles(event)) return;
  event.preventDefault();
  document.body.classList.remove('dragging');
  const files = event.dataTransfer.files;
  if (files.length !== 1) {
    refuse('Error: Drop one file at a time.', 'Drop just the one file to lock or to open.');
    return;
  }
  fileInput.files = files;
  describe();
  fileInput.focus();
});

// The output leaves the private storage when the page is hidden or goes,
// and a copy in memory when the page goes.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden' && lastOutput && lastOutput.store === 'opfs') {
    forgetLastOutput().catch(() => {});
    save.hidden = true;
    say("The page's copy was removed when you left the page; run it again to save it.");
  }
});
window.addEventListener('pagehide', () => { forgetLastOutput().catch(() => {}); });

setState('starting');
worker = startWorker();
describe();
const tidied = tidyPrivateFiles().catch(() => {});
