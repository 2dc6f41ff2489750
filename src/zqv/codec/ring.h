// Internal to the codec: the encryption ring's writer thread, so that the
// transcoder's writes overlap its encryption of the next unit (and, for
// decryption in batches, the reading and decrypting of the next). The caller
// hands over encrypted units in stream order; the thread writes them in that
// order, each with one write as the transcoder does. After a failed write it
// writes nothing more, and the caller learns of the failure at its next call.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "batches.h"
#include "cipher/wide.h"
#include "output.h"

struct ZqvRing {
    int fd;
    zqv_out* named;  // told of every write, as the transcoder does; may be null
    // Units handed over and not yet written, oldest first.
    static constexpr int kSlots = 4;
    const unsigned char* unit[kSlots];
    size_t len[kSlots];
    uint32_t batch[kSlots];  // the batch to wait for before writing the unit (0: none)
    ZqvBatches* batches;     // where those batches are decrypted; may be null
    uint64_t submitted, written;  // counts of units
    int err;                      // errno of the failed write, 0 while none failed
    bool stop;
    pthread_mutex_t lock;
    pthread_cond_t work, progress;
    pthread_t thread;
};

// The time in microseconds that the slower of the transcoder's first two
// writes must take for it to start the writer: 20. Tests set it to 0 (always)
// or to a value no write reaches (never).
ZQV_INTERNAL extern int64_t zqv_ring_slow_write_us;

// Starts the writer for the descriptor fd, which the caller does not write
// to until zqv_ring_stop; named, if not null, is told of every write. It runs with the signals blocked that the
// caller's threads handle, but not SIGPIPE and SIGXFSZ, which concern its own
// writes. False, with nothing to undo, when no thread can be started.
// Units may be handed over before their plaintext is ready: the thread
// then waits for (and helps with) their batch among `batches` first.
ZQV_INTERNAL bool zqv_ring_start(ZqvRing* r, int fd, zqv_out* named, ZqvBatches* batches = nullptr);
// Hands over unit number r->submitted, to be written once `batch` (if not 0)
// is decrypted; at most kSlots may be unwritten. False, handing over
// nothing, once a write has failed.
ZQV_INTERNAL bool zqv_ring_submit(ZqvRing* r, const unsigned char* unit, size_t len, uint32_t batch = 0);
// Waits until unit number n and those before it are written. False if a
// write failed.
ZQV_INTERNAL bool zqv_ring_wait(ZqvRing* r, uint64_t n);
// Waits until every unit handed over is written or a write failed, ends and
// joins the thread. Returns 0, or the errno of the failed write.
ZQV_INTERNAL int zqv_ring_stop(ZqvRing* r);
