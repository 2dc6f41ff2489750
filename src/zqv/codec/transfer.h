// Internal to the codec: one file driver run, from the open input to the open
// output, through the coder: read, code, write, in the same loop for both
// directions.
#pragma once

#include <cstdint>
#include <cstdio>

#include "output.h"
#include "writer.h"
#include "zqv.h"

namespace zqv_codec {

// Room around each read in a work buffer: in front, what the coder carries
// over from the read before (at most 29 bytes); behind, what final adds.
constexpr uint32_t kLead = 32;
constexpr uint32_t kTail = 64;
constexpr size_t kWorkSize = kLead + ZQV_CHUNK + kTail;

struct Run {
    const BlowfishContext* ctx;
    FILE* in;
    int out;               // descriptor of the output
    zqv_out* named;        // the named output; null for standard output
    unsigned threads;      // that may decrypt, the calling thread among them
    zqv_progress* progress;  // the caller's, or null
    unsigned char* work;   // three buffers of kWorkSize bytes
    zqv_coder* coder;
    bool system_random;     // random bytes from zqv_random_bytes, not Random32
    const int* cancel;      // the caller's flag, or null
    ZqvHead head{};         // the output's first bytes, for the caller
    uint64_t consumed = 0;  // input bytes read so far
    int buffers_used = 1;   // work buffers that held data, to be wiped
    bool readable_at_offsets = false;  // a regular file by name: pread works on it
    int err = 0;            // errno of the failure, restored for the caller
};

// --- Test seam ------------------------------------------------------------------
// Called with a run's work area (the coder and the work buffers) once it is
// wiped, right before it is unmapped; null, the product's setting, calls
// nothing.
using ZqvWorkSeam = void (*)(const unsigned char* area, size_t size);
void zqv_work_seam(ZqvWorkSeam seam);

// Called as a ring unit is read at its offset: by its own thread (stolen
// false), or again by a writer that found its thread late (true); null, the
// product's setting, calls nothing.
using ZqvUnitSeam = void (*)(uint64_t ticket, bool stolen);
void zqv_unit_seam(ZqvUnitSeam seam);

// Whether the caller asked the run to stop.
inline bool cancelled(const Run& run) {
    return run.cancel != nullptr && __atomic_load_n(run.cancel, __ATOMIC_ACQUIRE) != 0;
}

// Writes all of `len` bytes, or fails with ZQV_EWRITE and the reason in run.err.
int write_out(Run& run, const unsigned char* src, size_t len);

// A threaded part's answer when it cannot start (no memory, no thread): the
// run goes on in line.
constexpr int kNoThreads = 2;

// A decryption of a regular file of `size` bytes, from its start, with
// `threads` threads that read their own units (at_offsets.cpp).
int decrypt_at_offsets(Run& run, uint64_t size, uint32_t threads);

// Codes the whole input into the output: `size` is the input's size when it
// is known (ZQV_SIZE_UNKNOWN otherwise). Returns a result code.
int transfer(Run& run, bool decrypt, uint64_t size);

} // namespace zqv_codec
