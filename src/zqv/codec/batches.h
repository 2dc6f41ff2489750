// Internal to the codec: CBC decryption of large inputs on several cores.
//
// The transcoder reads a batch of ciphertext into one of two buffers (three
// where a writing thread writes the batches) and submits it; worker threads,
// which live for the call, take the batch's units one by one and decrypt each
// in place. Every block's chaining value is the ciphertext block before it, so
// a unit needs only the block in front of it, which is set aside when the
// batch is submitted. While one batch is being decrypted the transcoder reads
// the next, and the one before it is written.
#pragma once

#include <cstdint>

#include "zqv.h"

// --- Test seam ------------------------------------------------------------------
// Tests and fuzz targets force the parallel path onto small inputs with it.
// Every field 0 means the product's choice; the setting applies to the
// FileCopy calls that begin after it.
struct ZqvBatchTuning {
    uint32_t threads; // decrypting threads, the caller included (at most ZQV_BATCH_MAX_THREADS)
    uint32_t unit;    // bytes per unit, rounded down to whole blocks
    uint32_t units;   // units per batch (at most ZQV_BATCH_MAX_UNITS)
    uint32_t from;    // smallest input decrypted in batches (a stream: after its first read)
};
void zqv_batch_tune(const ZqvBatchTuning* tuning);
// The setting in force.
ZqvBatchTuning zqv_batch_tuning();

inline constexpr uint32_t ZQV_BATCH_MAX_THREADS = 16;
inline constexpr uint32_t ZQV_BATCH_MAX_UNITS = 256;
// Bytes in front of each buffer for what the coder carries over from the
// read before (at most 29), and behind it for what its final adds.
inline constexpr uint32_t ZQV_BATCH_CARRY = 32;
inline constexpr uint32_t ZQV_BATCH_TAIL = 64;

struct ZqvBatches;

// Maps `buffers` batch buffers (one mapping, which also holds the returned
// state, with all its pages) and starts no thread yet; at most `threads` (as
// zqv_thread_plan answers) will decrypt, the caller among them. Null when the memory is not there; the
// caller then stays on its single-threaded path. A `stream` has a length not
// known in advance.
ZqvBatches* zqv_batches_open(const BlowfishContext* ctx, bool stream, unsigned threads,
                             int buffers = 2);

// Decrypts `len` bytes (whole blocks) at `p`, which lies within a buffer
// that no earlier batch still in flight uses, in CBC mode from the 8 bytes
// at `chain`. Returns the batch's number; the bytes are plaintext after
// zqv_batches_wait on it. `bytes` is the input the run has or knows of; it
// decides how many worker threads the batches are worth (threads that
// cannot start are done without).
uint32_t zqv_batches_submit(ZqvBatches* b, unsigned char* p, uint32_t len, const unsigned char* chain,
                            uint64_t bytes);

// Helps with batch `seq` and returns once all of it is decrypted.
void zqv_batches_wait(ZqvBatches* b, uint32_t seq);

// Bytes per batch (whole blocks): what one read should deliver.
uint32_t zqv_batches_size(const ZqvBatches* b);
// Buffer i (below the count opened): ZQV_BATCH_CARRY bytes, one batch,
// ZQV_BATCH_TAIL bytes. Two take turns without a writer thread; with one,
// three.
inline constexpr int ZQV_BATCH_BUFFERS = 3;
unsigned char* zqv_batches_area(ZqvBatches* b, int i);

// Waits for every batch, ends the workers and frees everything.
void zqv_batches_close(ZqvBatches* b);
