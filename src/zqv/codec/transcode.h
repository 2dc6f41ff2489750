// Internal to the codec: one transcoding run's state, and the parts of the
// transcoder that share it: the reads and writes (filecopy.cpp), encryption
// (encrypt.cpp) and decryption, in batches where the input is large
// (decrypt.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "batches.h"
#include "cipher/wide.h"
#include "output.h"
#include "ring.h"
#include "zqv.h"

namespace zqv_codec {

constexpr uint32_t kHeadSlot = 8;  // head block goes here, right before the chunk area
constexpr uint32_t kArea = 16;     // chunk area: every known-size read lands here
constexpr uint64_t kMinFile = 16;  // smaller files hold the empty plaintext
// A file of S bytes holds at least S - 22 plaintext bytes (S - 8 - 2 * 7), so a
// stream may release plaintext up to 22 bytes behind what it has read.
constexpr uint64_t kStreamHold = 22;
// Encryption reads into three work buffers in turn, so that a writer
// thread can write two units while the next is read and encrypted; the
// widened tables follow them in the one allocation. Decryption uses the
// first buffer.
constexpr size_t kUnits = 3;
constexpr size_t kWorkAlloc = kUnits * ZQV_WORKBUF + sizeof(ZqvWideTables);

inline uint64_t plain_length(uint64_t size) { return size - 2 * (size % 8) - 8; }

// The writer thread, if one runs, stopped before the buffers go away.
struct RingRunning {
    ZqvRing ring;
    bool on = false;
    int stop() {  // 0, or the errno of a failed write
        const int err = on ? zqv_ring_stop(&ring) : 0;
        on = false;
        return err;
    }
    ~RingRunning() { stop(); }
};

// Monotonic time in microseconds.
int64_t now_us();

// Units written in line before the writer thread is considered. The slower
// of their writes must have taken zqv_ring_slow_write_us for the thread to
// pay: a hand-off costs some microseconds, a chunk's encryption some hundreds.
constexpr uint64_t kInlineUnits = 2;

struct Run {
    const BlowfishContext* ctx;
    FILE* in;
    int out;           // descriptor of the output
    zqv_out* named;    // the named output; null for standard output
    unsigned char* buf;
    int err;  // errno of the failure, restored for the caller
    zqv_progress* progress;  // the caller's, or null
    uint64_t consumed;       // input bytes read so far
    // Decrypting in batches: the batch submitted last, and the one whose
    // plaintext is written next, once it is decrypted (0: none), with where
    // that plaintext lies.
    ZqvBatches* par = nullptr;
    uint32_t submitted = 0;
    uint32_t held = 0;
    const unsigned char* held_at = nullptr;
    size_t held_len = 0;
    // Batch buffers (-1: none): the one read into last and the one holding
    // the batch held back; for each, the number (plus one) of the writer
    // thread's unit that must be written before it is read into again.
    int cur = -1, held_buf = -1;
    uint64_t busy[ZQV_BATCH_BUFFERS] = {};
    // The writer thread for the batches, and before it starts, the writes
    // timed in line and the slowest of them in microseconds.
    RingRunning writer{};
    uint64_t handed = 0;
    uint64_t timed = 0;
    int64_t slowest_write = 0;
};

// One read of up to `want` bytes with the checks in their order: end of file
// marks the last chunk, then a read error, then a count that is not whole blocks.
int read_chunk(Run& run, unsigned char* dst, uint32_t want, uint32_t& got, bool& last);
// Writes all of `len` bytes, or fails with ZQV_EWRITE and the reason in run.err.
int write_out(Run& run, const unsigned char* src, size_t len);

// Encrypts the whole input.
int encrypt_stream(Run& run);
// Decrypts an input whose size is known, or a stream.
int decrypt_sized(Run& run, uint64_t size);
int decrypt_unsized(Run& run);
// Ends decrypting in batches, if the run did: returns `rc`, or a write
// failure that outranks it.
int end_batches(Run& run, int rc);

} // namespace zqv_codec
