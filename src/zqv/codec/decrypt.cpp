// Decryption: by the size an input has, or a stream held back until its end
// tells its length; large inputs in batches on several threads.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "batches.h"
#include "ring.h"
#include "transcode.h"
#include "zqv.h"

namespace zqv_codec {
namespace {

// --- Decrypting in batches ---------------------------------------------------
// A large input is decrypted on several threads (batches.h): each read fills
// one of the batch buffers, the decryption of a batch runs while the batch
// before it is written and the next one read, and the plaintext goes out in
// order.

// Bytes one decrypting read asks for.
uint32_t chunk(const Run& run) { return run.par != nullptr ? zqv_batches_size(run.par) : ZQV_CHUNK; }

// The buffer for the next read: the work buffer, or in batches one that holds
// neither the batch read last nor the one held back, and of those the one
// that the writer thread, if any, is done with first. Without a writer
// thread the first two take turns. Null if the writer thread's write failed.
unsigned char* next_buffer(Run& run) {
    if (run.par == nullptr) return run.buf;
    int pick = -1;
    for (int i = 0; i < ZQV_BATCH_BUFFERS; ++i) {
        if (i == run.cur || (run.held != 0 && i == run.held_buf)) continue;
        if (pick < 0 || run.busy[i] < run.busy[pick]) pick = i;
    }
    if (run.busy[pick] != 0 && !zqv_ring_wait(&run.writer.ring, run.busy[pick] - 1)) return nullptr;
    run.busy[pick] = 0;
    run.cur = pick;
    return zqv_batches_area(run.par, pick);
}

// CBC decryption of `len` bytes of whole blocks in place: at once, or in
// batches handed over to the workers, the plaintext to be written by emit.
// `bytes` is the input known so far, which sets how many threads pay.
uint32_t decrypt_blocks(Run& run, unsigned char* p, uint32_t len, uint32_t& cl, uint32_t& cr,
                        uint64_t bytes) {
    if (run.par == nullptr) return BlowfishCBCDecryptBuffer(run.ctx, p, len, &cl, &cr);
    run.submitted = zqv_batches_submit(run.par, p, len, &cl, &cr, bytes);
    return len;
}

// The writer thread's write failed: it ends, and so does the run.
int writer_failed(Run& run) {
    run.err = run.writer.stop();
    return ZQV_EWRITE;
}

// Hands the plaintext of batch `batch`, in buffer `buf`, to the writer
// thread, which writes it once the batch is decrypted.
int hand_over(Run& run, const unsigned char* p, size_t len, uint32_t batch, int buf) {
    if (!zqv_ring_submit(&run.writer.ring, p, len, batch)) return writer_failed(run);
    run.busy[buf] = ++run.handed;
    return ZQV_OK;
}

// Writes the plaintext of the batch held back, once it is decrypted; `more`
// if other batches follow. The first batches are written in line and timed;
// where writes take long (a regular file, a pipe with a slow reader) and more
// follows, a writer thread takes over, as in encryption. From then on each
// batch is handed over as soon as it is submitted, and the thread writes it
// once it is decrypted: the writes go on while the next batches are read and
// decrypted, and do not wait for this thread to hand them over.
int flush(Run& run, bool more) {
    if (run.held == 0) return ZQV_OK;
    const uint32_t held = run.held;
    run.held = 0;
    if (more && run.timed == kInlineUnits) {
        ++run.timed;  // the thread is considered once
        if (run.slowest_write >= zqv_ring_slow_write_us) {
            zqv_batches_spare(run.par);
            run.writer.on = zqv_ring_start(&run.writer.ring, run.out, run.named, run.par);
        }
    }
    if (run.writer.on) return hand_over(run, run.held_at, run.held_len, held, run.held_buf);
    zqv_batches_wait(run.par, held);
    const int64_t t0 = run.timed < kInlineUnits ? now_us() : 0;
    if (int rc = write_out(run, run.held_at, run.held_len); rc != ZQV_OK) return rc;
    if (run.timed < kInlineUnits) {
        run.slowest_write = std::max(run.slowest_write, now_us() - t0);
        ++run.timed;
    }
    return ZQV_OK;
}

// Writes the plaintext just decrypted; in batches, it is held back while the
// batch before it is written, or handed to the writer thread.
int emit(Run& run, const unsigned char* p, size_t len) {
    if (run.par == nullptr) return write_out(run, p, len);
    if (int rc = flush(run, true); rc != ZQV_OK) return rc;
    if (run.writer.on) return hand_over(run, p, len, run.submitted, run.cur);
    run.held = run.submitted;
    run.held_at = p;
    run.held_len = len;
    run.held_buf = run.cur;
    return ZQV_OK;
}


// Decrypts the head block at `p` into the first chaining value.
void take_head(Run& run, unsigned char* p, uint32_t& cl, uint32_t& cr) {
    BlowfishDecryptBuffer(run.ctx, p, 8);
    std::memcpy(&cl, p, 4);
    std::memcpy(&cr, p + 4, 4);
}

// The input ended before the plaintext length that its size coded: it shrank
// after the size was taken, and what is left of it is not the file.
int shrunk(Run& run) {
    run.err = EIO;
    return ZQV_EPARTIAL;
}

} // namespace

// Ends decrypting in batches: the plaintext held back is written (a failing
// write outranks an earlier read failure, as it came first in the input), and
// the writer thread and the workers end.
int end_batches(Run& run, int rc) {
    if (run.par == nullptr) return rc;
    if (int w = flush(run, false); w != ZQV_OK) rc = w;
    if (const int err = run.writer.stop(); err != 0) {
        run.err = err;
        rc = ZQV_EWRITE;
    }
    zqv_batches_close(run.par);
    run.par = nullptr;
    return rc;
}

// The input's size is known: the plaintext length follows from it before the
// first read, and reading stops once the plaintext is complete.
int decrypt_sized(Run& run, uint64_t size) {
    const uint64_t plain = plain_length(size);
    // Reading ends with the block that completes the plaintext: the trailer,
    // and whatever may follow the file, stays unread.
    const uint64_t end = size < kMinFile ? UINT64_MAX : 8 + ((plain + 7) & ~uint64_t{7});
    if (zqv_batches_wanted(size, false)) run.par = zqv_batches_open(run.ctx, false);
    unsigned char* buf = nullptr;
    uint64_t total = 0, written = 0;
    uint32_t cl = 0, cr = 0;
    for (bool first = true;; first = false) {
        if ((buf = next_buffer(run)) == nullptr) return writer_failed(run);
        unsigned char* area = buf + kArea;
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(chunk(run), end - total));
        uint32_t m = 0;
        bool last = false;
        if (int rc = read_chunk(run, area, want, m, last); rc != ZQV_OK) return rc;
        if (size < kMinFile) return ZQV_OK;
        total += m;
        last = last || total == end;

        unsigned char* body = area;
        uint32_t blen = m;
        if (first) {
            if (m < 8) return shrunk(run);
            take_head(run, area, cl, cr);
            body += 8;
            blen -= 8;
        }
        // Only whole blocks that were read are decrypted and written; for a
        // file whose size matches its contents the plaintext ends within them.
        const uint32_t d = decrypt_blocks(run, body, blen & ~7u, cl, cr, size);
        uint64_t wlen = d;
        if (written + blen > plain) {
            wlen = std::min<uint64_t>(plain - written, d);
            last = true;
        }
        if (last && written + wlen < plain) return shrunk(run);
        if (int rc = emit(run, body, wlen); rc != ZQV_OK) return rc;
        if (last) return ZQV_OK;
        written += wlen;
    }
}

// The size is unknown until the stream ends (a pipe, a terminal): hold back
// the last bytes read until the total is known, then finish by the length
// that the total codes.
int decrypt_unsized(Run& run) {
    unsigned char* buf = run.buf;
    uint32_t pending = 0;  // bytes at buf[0] not yet decrypted (head block first)
    uint64_t total = 0;    // bytes read so far
    uint64_t written = 0;
    bool have_head = false;
    uint32_t cl = 0, cr = 0;
    for (;;) {
        // A stream that has grown large goes on in batches.
        if (run.par == nullptr && zqv_batches_wanted(total, true) &&
            (run.par = zqv_batches_open(run.ctx, true)) != nullptr) {
            unsigned char* next = next_buffer(run);
            if (next == nullptr) return writer_failed(run);
            std::memcpy(next, buf, pending);
            buf = next;
        }
        uint32_t m = 0;
        bool last = false;
        if (int rc = read_chunk(run, buf + pending, chunk(run), m, last); rc != ZQV_OK) return rc;
        pending += m;
        total += m;

        uint64_t target = 0;  // plaintext bytes that may be written in all
        if (last) {
            if (total < kMinFile) return ZQV_OK;
            target = plain_length(total);
        } else if (total > kStreamHold) {
            target = (total - kStreamHold) & ~uint64_t{7};
        }
        if (target <= written) {
            if (last) return ZQV_OK;
            continue;
        }

        uint32_t off = 0;
        if (!have_head) {
            take_head(run, buf, cl, cr);
            have_head = true;
            off = 8;
        }
        const uint32_t blocks = (pending - off) & ~7u;
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(target - written, blocks));
        const uint32_t dlen = (want + 7) & ~7u;
        decrypt_blocks(run, buf + off, dlen, cl, cr, total);
        if (int rc = emit(run, buf + off, want); rc != ZQV_OK) return rc;
        if (last) return ZQV_OK;
        written += want;
        off += dlen;
        pending -= off;
        unsigned char* next = next_buffer(run);
        if (next == nullptr) return writer_failed(run);
        std::memmove(next, buf + off, pending);
        buf = next;
    }
}

} // namespace zqv_codec
