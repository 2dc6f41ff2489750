// Internal to the codec: writing the output, in line or from a thread of its
// own. Decrypting in batches, the thread writes one batch while the calling
// thread reads the next and the workers decrypt the one after: writes into a
// file take as long as the rest of the work together.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "batches.h"
#include "output.h"

// Waits until fd is ready for `events` (POLLIN, POLLOUT): a descriptor that
// a parent left non-blocking answers EAGAIN where a blocking one would wait.
void zqv_wait_ready(int fd, short events);

// The first bytes that a run writes, copied for the caller as they go out
// (zqv_options' head): the thread that writes them copies them.
struct ZqvHead {
    unsigned char* at;  // null: not wanted
    size_t size;        // room at `at`
    size_t got;         // copied so far
};
// Copies what of p[0..len) still fits.
void zqv_head_take(ZqvHead* head, const unsigned char* p, size_t len);

// Writes all of `len` bytes to fd, waiting where a non-blocking descriptor
// is full and resuming after a short write or an interrupting handler; a
// named output is told of every write. Returns 0 or the errno of the failure.
int zqv_write_all(int fd, zqv_out* named, const unsigned char* p, size_t len);

struct ZqvWriter {
    int fd;
    zqv_out* named;
    ZqvBatches* batches;
    ZqvHead* head;  // or null; set before zqv_writer_start
    // Handed over and not yet written, oldest first.
    static constexpr int kSlots = ZQV_BATCH_BUFFERS;
    const unsigned char* at[kSlots];
    size_t len[kSlots];
    uint32_t batch[kSlots];  // to wait for before the write
    uint64_t submitted, written;
    int err;  // of the failed write; 0 while none failed
    bool stop;
    pthread_mutex_t lock;
    pthread_cond_t work, progress;
    pthread_t thread;
};

// Starts the thread, which blocks every signal but SIGPIPE, so that a file-
// size limit fails its write (EFBIG) and the signal goes with the thread;
// the caller does not write to fd until zqv_writer_stop. False when no
// thread can be started.
bool zqv_writer_start(ZqvWriter* w, int fd, zqv_out* named, ZqvBatches* batches);
// Hands over write number w->submitted: len bytes at p, once `batch` is
// decrypted. At most kSlots are unwritten. False once a write has failed.
bool zqv_writer_push(ZqvWriter* w, const unsigned char* p, size_t len, uint32_t batch);
// Waits until write number n and those before it are done. False if one failed.
bool zqv_writer_wait(ZqvWriter* w, uint64_t n);
// Waits for every write handed over (or a failure), then ends the thread.
// Returns 0 or the errno of the failed write.
int zqv_writer_stop(ZqvWriter* w);
