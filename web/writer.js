// The page's writer: a worker of its own that puts the coder's output into a
// file of the origin's private file system through a synchronous access
// handle, so that the disk's time overlaps the coding. Each piece arrives as
// a transferred buffer and goes back once written (and wiped), so a few
// buffers take turns.
'use strict';

let dir = null;
let handle = null;
let access = null;
let name = null;
let at = 0;
let failure = null;
let full = false;

// Pieces of the output read back for memory: as large as a write's.
const SPILL_PIECE = 2 << 20;

function reason(err) {
  if (err && err.name === 'QuotaExceededError') return 'the storage quota of this page is full.';
  return (err && err.message) || String(err);
}

async function drop() {
  if (access) access.close();
  access = null;
  if (dir && name) await dir.removeEntry(name).catch(() => {});
  dir = handle = name = null;
}

onmessage = async ({ data: m }) => {
  switch (m.type) {
    case 'open':
      try {
        const root = await navigator.storage.getDirectory();
        dir = await root.getDirectoryHandle('quillseal', { create: true });
        name = m.name;
        handle = await dir.getFileHandle(name, { create: true });
        access = await handle.createSyncAccessHandle();
        // Only a file that is not empty is cut: Firefox flushes a truncated
        // file when its handle closes (some 60 ms for 200 MiB).
        if (access.getSize() > 0) access.truncate(0);
        at = 0;
        failure = null;
        full = false;
        postMessage({ type: 'opened' });
      } catch (err) {
        await drop();
        postMessage({ type: 'opened', error: reason(err) });
      }
      break;
    case 'write': {
      const bytes = new Uint8Array(m.buffer, 0, m.length);
      let ok = false;
      if (!failure) {
        try {
          const n = access.write(bytes, { at });
          if (n !== m.length) {
            // A short write: what it wrote is dropped, and the whole piece
            // goes back with the failure.
            access.truncate(at);
            failure = 'the disk or the storage quota is full.';
            full = true;
          } else {
            at += n;
            ok = true;
          }
        } catch (err) {
          failure = reason(err);
          full = !!err && err.name === 'QuotaExceededError';
          try { access.truncate(at); } catch { /* as it is */ }
        }
      }
      // Written bytes are wiped here, off the coding worker's thread; those
      // that were not go back as they are, for memory.
      if (ok) bytes.fill(0);
      postMessage({ type: 'written', buffer: m.buffer, length: m.length, error: failure, full },
        [m.buffer]);
      break;
    }
    case 'spill': {
      // The output written so far, back into memory, and the file removed.
      const pieces = [];
      try {
        for (let off = 0; off < at; off += SPILL_PIECE) {
          const piece = new Uint8Array(Math.min(SPILL_PIECE, at - off));
          access.read(piece, { at: off });
          pieces.push(piece.buffer);
        }
        await drop();
        postMessage({ type: 'spilled', pieces }, pieces);
      } catch (err) {
        await drop();
        postMessage({ type: 'spilled', error: reason(err) });
      }
      break;
    }
    case 'close':
      // No flush: the file is only a scratch copy for the download, and
      // syncing it would cost the run a disk flush for nothing.
      try {
        access.close();
        access = null;
        postMessage({ type: 'closed', file: await handle.getFile() });
        dir = handle = name = null;
      } catch (err) {
        await drop();
        postMessage({ type: 'closed', error: reason(err) });
      }
      break;
    case 'discard':
      await drop();
      postMessage({ type: 'discarded' });
      break;
    default:
      break;
  }
};
