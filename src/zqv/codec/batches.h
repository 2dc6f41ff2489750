// Internal to the codec: CBC decryption of large inputs on several cores.
//
// The transcoder reads a batch of ciphertext into one of two buffers and
// submits it; worker threads, which live for the call, take the batch's units
// one by one and decrypt each in place. Every block's chaining value is the
// ciphertext block before it, so a unit needs only the block in front of it,
// which is set aside when the batch is submitted. While one batch is being
// decrypted the transcoder writes the one before it (or hands it to a writer
// thread, which needs a third buffer) and reads the next.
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

inline constexpr uint32_t ZQV_BATCH_MAX_THREADS = 16;
inline constexpr uint32_t ZQV_BATCH_MAX_UNITS = 256;
// Bytes in front of each buffer for what a stream carries over from the
// buffer before (the transcoder holds back at most 22 bytes).
inline constexpr uint32_t ZQV_BATCH_CARRY = 32;

struct ZqvBatches;

// Whether an input of `bytes` (its size, or for a `stream` what it has
// delivered so far) is worth decrypting in batches.
bool zqv_batches_wanted(uint64_t bytes, bool stream);

// Maps the batch buffers (one mapping, which also holds the returned state,
// with all the pages of the first two) and starts no thread yet. Null when
// the memory is not there; the caller then stays on its single-threaded path.
// A `stream` has a length not known in advance.
ZqvBatches* zqv_batches_open(const BlowfishContext* ctx, bool stream);

// Decrypts `len` bytes (whole blocks) at `p`, which lies within a buffer
// that no earlier batch still in flight uses, in CBC mode from the chaining
// value, which is left holding the last ciphertext block at once. Returns
// the batch's number; the bytes are plaintext after zqv_batches_wait on it.
// `bytes` is the input the run has or knows of; it decides how many worker
// threads the batches are worth (threads that cannot start are done without).
uint32_t zqv_batches_submit(ZqvBatches* b, unsigned char* p, uint32_t len, uint32_t* chainl,
                            uint32_t* chainr, uint64_t bytes);

// Helps with batch `seq` and returns once all of it is decrypted.
void zqv_batches_wait(ZqvBatches* b, uint32_t seq);

// Bytes per batch (whole blocks): what one read should deliver.
uint32_t zqv_batches_size(const ZqvBatches* b);
// Buffer i (0 to 2): ZQV_BATCH_CARRY bytes and then one batch. The third is
// for while a writer thread writes the plaintext of one of the others.
inline constexpr int ZQV_BATCH_BUFFERS = 3;
unsigned char* zqv_batches_area(ZqvBatches* b, int i);
// Readies the third buffer, before a writer thread starts.
void zqv_batches_spare(ZqvBatches* b);

// Waits for every batch, ends the workers and frees everything.
void zqv_batches_close(ZqvBatches* b);
