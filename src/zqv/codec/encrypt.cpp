// Encryption: the head block, the CBC body over widened tables, and the
// trailer whose length codes the plaintext's; written in line or by the
// writer thread.
#include <algorithm>
#include <cstring>

#include "cipher/wide.h"
#include "ring.h"
#include "transcode.h"
#include "zqv.h"

namespace {

void put_word(unsigned char* dst, uint32_t w) { std::memcpy(dst, &w, 4); }

} // namespace

namespace zqv_codec {

// The first units are written in line and timed; where writes take long (a
// regular file, a pipe with a slow reader) and more follows, a writer thread
// takes over the writing, so that it overlaps the reading and encryption of
// the next units, which then go round the work buffers in turn. The results
// are those of writing in line: a write that fails is reported before a later
// read's failure, and the random words are drawn in the same order.
int encrypt_stream(Run& run) {
    auto* wide = reinterpret_cast<ZqvWideTables*>(run.buf + kUnits * ZQV_WORKBUF);
    zqv_wide_build(wide, run.ctx);
    RingRunning writer;
    uint64_t ring_base = 0;    // the stream's unit number of the writer's first unit
    int64_t slowest_write = 0;  // of the units written in line, in microseconds
    auto write_failed = [&](int err) {
        run.err = err;
        return ZQV_EWRITE;
    };
    uint32_t cl = 0, cr = 0;
    for (uint64_t k = 0;; ++k) {
        // Written in line, every unit uses the first buffer, so that the
        // others are never touched.
        unsigned char* unit = run.buf + (writer.on ? (k - ring_base) % kUnits : 0) * ZQV_WORKBUF;
        unsigned char* head = unit + kHeadSlot;
        unsigned char* area = unit + kArea;
        // The buffer's last unit must be out before it is read into again.
        if (writer.on && k >= ring_base + kUnits &&
            !zqv_ring_wait(&writer.ring, k - kUnits - ring_base))
            return write_failed(writer.stop());
        uint32_t m = 0;
        bool last = false;
        if (int rc = read_chunk(run, area, ZQV_CHUNK, m, last); rc != ZQV_OK) {
            if (const int err = writer.stop(); err != 0) return write_failed(err);
            return rc;
        }

        unsigned char* start = area;
        size_t len = 0;
        if (k == 0) {
            // The IV in the clear starts the chain; its encryption is the head block.
            cl = Random32();
            cr = Random32();
            put_word(head, cl);
            put_word(head + 4, cr);
            BlowfishEncryptBuffer(run.ctx, head, 8);
            start = head;
            len = 8;
        }
        const uint32_t e = zqv_wide_cbc_encrypt_buffer(run.ctx, wide, area, m, &cl, &cr);
        len += e;
        if (e > m) {
            // As many trailer bytes as fill bytes code the plaintext length.
            put_word(area + e, Random32());
            put_word(area + e + 4, Random32());
            len += e - m;
        }
        if (k == kInlineUnits && !last && slowest_write >= zqv_ring_slow_write_us) {
            writer.on = zqv_ring_start(&writer.ring, run.out, run.named);
            ring_base = k;
        }
        if (writer.on) {
            if (!zqv_ring_submit(&writer.ring, start, len)) return write_failed(writer.stop());
            if (!last) continue;
            if (const int err = writer.stop(); err != 0) return write_failed(err);
            return ZQV_OK;
        }
        const int64_t t0 = k < kInlineUnits ? now_us() : 0;
        if (int rc = write_out(run, start, len); rc != ZQV_OK) return rc;
        if (last) return ZQV_OK;
        if (k < kInlineUnits) slowest_write = std::max(slowest_write, now_us() - t0);
    }
}

} // namespace zqv_codec
