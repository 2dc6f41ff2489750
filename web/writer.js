// The page's writer: a worker of its own that puts the coder's output into a
// file of the origin's private file system through a synchronous access
// handle, so that the disk's time overlaps the coding. Each piece arrives as
// a transferred buffer and goes back once written, so a few buffers take turns.
'use strict';

let dir = null;
let handle = null;
let access = null;
let name = null;
let at = 0;
let failure = null;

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
        access.truncate(0);
        at = 0;
        failure = null;
        postMessage({ type: 'opened' });
      } catch (err) {
        await drop();
        postMessage({ type: 'opened', error: reason(err) });
      }
      break;
    case 'write':
      if (!failure) {
        try {
          const n = access.write(new Uint8Array(m.buffer, 0, m.length), { at });
          if (n !== m.length) failure = 'the disk or the storage quota is full.';
          at += n;
        } catch (err) {
          failure = reason(err);
        }
      }
      postMessage({ type: 'written', buffer: m.buffer, error: failure }, [m.buffer]);
      break;
    case 'close':
      // No flush: the file is only a scratch copy for the download, and
      // syncing it would cost the run a disk flush for nothing.
      access.close();
      access = null;
      postMessage({ type: 'closed', file: await handle.getFile() });
      dir = handle = name = null;
      break;
    case 'discard':
      await drop();
      postMessage({ type: 'discarded' });
      break;
    default:
      break;
  }
};
