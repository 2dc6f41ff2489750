// The page's own script: the form, the direction and the output name as the
// quillseal program derives them, and a worker (WORKER_SOURCE, before this)
// that reads, codes and stores the file, so that the page answers input
// during a long run.
'use strict';

const TEXT_MISMATCH = 'Error: Passwords do not match.';
const TEXT_ENCRYPTED = ['WARNING: Do you really want to encrypt an already encrypted file?',
  'If so, please rename the input file and remove .zqv.'];
const TEXT_INTEGRITY = 'Warning: This program do not do any integrity checking of the data!';

const $ = (id) => document.getElementById(id);
const form = $('form');
const fileInput = $('file');
const mode = $('mode');
const password = $('password');
const confirmInput = $('confirm');
const confirmField = $('confirm-field');
const go = $('go');
const progress = $('progress');
const rate = $('rate');
const status = $('status');
const save = $('save');
const plan = $('plan');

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

// --- Where outputs are kept -----------------------------------------------------

// The private file system keeps a large output out of memory; it exists only
// for pages served over http(s) (a secure context), not for file://.
const store = /^https?:$/.test(location.protocol) && window.isSecureContext &&
  navigator.storage && navigator.storage.getDirectory ? 'opfs' : 'blob';
const tabId = Array.from(crypto.getRandomValues(new Uint8Array(8)),
  (b) => b.toString(16).padStart(2, '0')).join('');
let runs = 0;
let lastOutput = null; // { url, runName, store }

// Every tab holds a lock for its life; output files of tabs that hold none
// (closed or reloaded ones) are left over and removed.
async function tidyPrivateFiles() {
  if (store !== 'opfs' || !navigator.locks) return;
  navigator.locks.request(`quillseal-${tabId}`, () => new Promise(() => {}));
  const held = new Set(((await navigator.locks.query()).held || []).map((l) => l.name));
  const root = await navigator.storage.getDirectory();
  const dir = await root.getDirectoryHandle('quillseal', { create: true });
  for await (const name of dir.keys()) {
    const owner = name.split('-')[0];
    if (owner !== tabId && !held.has(`quillseal-${owner}`)) await dir.removeEntry(name).catch(() => {});
  }
}

async function forgetLastOutput() {
  if (!lastOutput) return;
  const { url, runName, store: kept } = lastOutput;
  lastOutput = null;
  URL.revokeObjectURL(url);
  if (kept === 'opfs') {
    const root = await navigator.storage.getDirectory();
    const dir = await root.getDirectoryHandle('quillseal', { create: true });
    await dir.removeEntry(runName).catch(() => {});
  }
}

// --- Messages -------------------------------------------------------------------

function clearStatus() {
  status.replaceChildren();
}

function say(text, kind) {
  const p = document.createElement('p');
  p.textContent = text;
  if (kind) p.className = kind;
  status.append(p);
}

function mib(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1 << 20) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1 << 20)).toFixed(1)} MiB`;
}

function setState(state) {
  document.body.dataset.state = state;
}

// --- The form -------------------------------------------------------------------

let ready = false;
let running = null; // { name, outName, dir, runName }

function chosenFile() {
  return fileInput.files && fileInput.files.length > 0 ? fileInput.files[0] : null;
}

// Shows what a run would do, and the confirmation field only for encryption.
function describe() {
  const file = chosenFile();
  const dir = direction(file ? file.name : null, mode.value);
  confirmField.hidden = dir !== 'encrypt';
  if (ready) go.textContent = dir === 'encrypt' ? 'Encrypt' : 'Decrypt';
  if (!file) {
    plan.textContent = 'No file chosen.';
  } else {
    const out = outputName(file.name, dir);
    plan.textContent = out === ''
      ? `${file.name} (${mib(file.size)}): the name leaves nothing for the output's name.`
      : `${dir === 'encrypt' ? 'Encrypts' : 'Decrypts'} ${file.name} (${mib(file.size)}) into ${out}.`;
  }
}

function refuse(text) {
  say(text, 'error');
  say('Nothing was saved.');
  setState('failed');
}

function start() {
  if (running || !ready) return;
  clearStatus();
  save.hidden = true;
  save.removeAttribute('href');
  forgetLastOutput().catch(() => {});
  progress.value = 0;
  rate.textContent = '';
  const file = chosenFile();
  if (!file) return refuse('Error: No file chosen: choose a file, or drop one onto the page.');
  const dir = direction(file.name, mode.value);
  const outName = outputName(file.name, dir);
  if (outName === '') return refuse(`Error: The name ${file.name} leaves nothing for the output's name.`);
  // As the program: a name in the extension is encrypted only once renamed.
  if (dir === 'encrypt' && endsInExtension(file.name)) {
    say(TEXT_ENCRYPTED[0], 'error');
    return refuse(TEXT_ENCRYPTED[1]);
  }
  // Compared as typed, before anything is stripped, as the program compares.
  if (dir === 'encrypt' && password.value !== confirmInput.value) return refuse(TEXT_MISMATCH);

  const bytes = new TextEncoder().encode(password.value);
  const runName = `${tabId}-${++runs}`;
  running = { name: file.name, outName, dir, runName, since: performance.now() };
  go.disabled = true;
  setState('running');
  say(`${dir === 'encrypt' ? 'Encrypting' : 'Decrypting'} ${file.name} into ${outName}…`);
  // The password's bytes move to the worker: no copy stays here.
  worker.postMessage({ type: 'run', file, decrypt: dir === 'decrypt', outName, store, runName,
    password: bytes }, [bytes.buffer]);
}

function finished() {
  running = null;
  go.disabled = false;
}

function onProgress({ done, total, seconds }) {
  const percent = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : 100;
  progress.value = percent;
  progress.textContent = `${percent} %`;
  const perSecond = seconds > 0 ? done / seconds / (1 << 20) : 0;
  rate.textContent = `${percent} % · ${perSecond.toFixed(1)} MiB/s`;
}

function onDone(msg) {
  const run = running;
  finished();
  // As plain bytes: for a name without an extension the browser would
  // otherwise append one that it guesses from the content (".txt").
  const url = URL.createObjectURL(new Blob([msg.file], { type: 'application/octet-stream' }));
  lastOutput = { url, runName: run.runName, store: msg.store };
  save.href = url;
  save.download = run.outName;
  save.textContent = `Save ${run.outName} (${mib(msg.bytes)})`;
  save.dataset.store = msg.store;
  save.dataset.seconds = String(msg.seconds);
  // From the press of go to here: what a person waits.
  save.dataset.elapsed = String((performance.now() - run.since) / 1000);
  save.dataset.bytes = String(msg.bytes);
  const verb = run.dir === 'encrypt' ? 'Encrypted' : 'Decrypted';
  const perSecond = msg.seconds > 0 ? (msg.read / msg.seconds / (1 << 20)).toFixed(1) : '–';
  say(`${verb} ${run.name} into ${run.outName}: ${mib(msg.bytes)} in ${msg.seconds.toFixed(2)} s ` +
    `(${perSecond} MiB/s). Save it with the link below.`);
  say(TEXT_INTEGRITY, 'warning');
  save.hidden = false;
  save.focus();
  setState('done');
}

function onFailed(msg) {
  finished();
  progress.value = 0;
  say(msg.text, 'error');
  if (msg.started) say(TEXT_INTEGRITY, 'warning');
  say('Nothing was saved.');
  setState('failed');
}

// --- The worker -----------------------------------------------------------------

const worker = new Worker(URL.createObjectURL(new Blob([WORKER_SOURCE], { type: 'text/javascript' })));

worker.onmessage = (event) => {
  const msg = event.data;
  switch (msg.type) {
    case 'ready':
      ready = true;
      go.disabled = false;
      describe();
      setState('ready');
      break;
    case 'broken':
      say(msg.text, 'error');
      go.textContent = 'Unavailable';
      setState('broken');
      break;
    case 'warning':
      say(msg.text, 'warning');
      break;
    case 'progress':
      onProgress(msg);
      break;
    case 'done':
      onDone(msg);
      break;
    case 'failed':
      onFailed(msg);
      break;
    default:
      break;
  }
};

worker.onerror = (event) => {
  event.preventDefault();
  const text = `Error: The page's worker stopped: ${event.message || 'unknown reason'}.`;
  if (running) {
    onFailed({ text, started: true });
  } else {
    say(text, 'error');
    setState('broken');
  }
  ready = false;
  go.disabled = true;
};

form.addEventListener('submit', (event) => {
  event.preventDefault();
  start();
});
fileInput.addEventListener('change', describe);
mode.addEventListener('change', describe);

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
    clearStatus();
    say('Error: Drop one file at a time.', 'error');
    return;
  }
  fileInput.files = files;
  describe();
  fileInput.focus();
});

// A best effort: what the browser allows to finish while the page goes.
window.addEventListener('pagehide', () => { forgetLastOutput().catch(() => {}); });

setState('starting');
describe();
tidyPrivateFiles().catch(() => {});
