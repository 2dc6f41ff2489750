// The file driver's loop: reads land right behind what the coder carries
// over, the coder codes them in place, and one write takes each read's
// output. A large decryption goes to batches on several threads: the next
// batch is read while one is decrypted, and written once it is.
#include "transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "batches.h"
#include "coder.h"
#include "output_sys.h"

namespace zqv_codec {
namespace {

// Waits until fd is ready for `events`: a descriptor that a parent left
// non-blocking answers EAGAIN where a blocking one would have waited.
void wait_ready(int fd, short events) {
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// One read of up to `want` bytes with the checks in their order: end of file
// marks the last chunk, then a read error, then a count that is not whole
// blocks.
int read_chunk(Run& run, unsigned char* dst, size_t want, size_t& got, bool& last) {
    size_t n = 0;
    for (;;) {
        n += std::fread(dst + n, 1, want - n, run.in);
        if (n == want || std::feof(run.in) || !std::ferror(run.in)) break;
        // A signal handler that returns (one installed without SA_RESTART)
        // interrupts a read; that is no read error, nor is an empty pipe.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            std::clearerr(run.in);
            wait_ready(fileno(run.in), POLLIN);
        } else if (errno == EINTR) {
            std::clearerr(run.in);
        } else {
            break;
        }
    }
    got = n;
    run.consumed += n;
    if (run.progress != nullptr) __atomic_store_n(&run.progress->done, run.consumed, __ATOMIC_RELAXED);
    last = std::feof(run.in) != 0;
    if (last) return ZQV_OK;
    if (std::ferror(run.in)) {
        run.err = errno;
        return ZQV_EREAD;
    }
    if (got % 8 != 0) {
        run.err = EIO;
        return ZQV_EPARTIAL;
    }
    return ZQV_OK;
}

// Writes all of `len` bytes, or fails with ZQV_EWRITE and the reason in run.err.
int write_out(Run& run, const unsigned char* src, size_t len) {
    while (len > 0) {
        const ssize_t w = zqv_sys_write(run.out, src, len);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_ready(run.out, POLLOUT);
            continue;
        }
        if (w <= 0) {
            run.err = w < 0 ? errno : EIO;
            return ZQV_EWRITE;
        }
        src += w;
        len -= static_cast<size_t>(w);
        if (run.named != nullptr) zqv_out_wrote(run.named, static_cast<size_t>(w));
    }
    return ZQV_OK;
}

// The random words that encryption takes, as Random32 gives them: one word
// per read of the device, in the order the format uses them.
void draw(unsigned char* dst, size_t bytes) {
    for (size_t i = 0; i < bytes; i += 4) {
        const uint32_t w = Random32();
        std::memcpy(dst + i, &w, 4);
    }
}

// Output waiting for its batch to be decrypted before it is written.
struct Pending {
    const unsigned char* at = nullptr;
    size_t len = 0;
    uint32_t batch = 0;
};

// The batches of one run, ended with it.
struct Parallel {
    ZqvBatches* b = nullptr;
    int next = 0;  // the buffer the next read goes to
    ~Parallel() { zqv_batches_close(b); }
};

} // namespace

int transfer(Run& run, bool decrypt, uint64_t size) {
    zqv_coder* c = run.coder;
    const bool stream = size == ZQV_SIZE_UNKNOWN;
    if (decrypt) zqv_decrypt_init(c, run.ctx, size);
    bool started = decrypt;  // an encryption starts once its first read is in
    Parallel par;
    Pending pending;
    // Writes what waits for its batch; a failing write outranks a later
    // read's failure, as its bytes came first in the input.
    auto flush = [&](int rc) {
        if (pending.at == nullptr) return rc;
        zqv_batches_wait(par.b, pending.batch);
        const int w = write_out(run, pending.at, pending.len);
        pending = Pending{};
        return w != ZQV_OK ? w : rc;
    };
    for (;;) {
        if (decrypt && par.b == nullptr &&
            zqv_batches_wanted(stream ? run.consumed : size, stream, run.threads))
            par.b = zqv_batches_open(run.ctx, stream, run.threads);
        unsigned char* buf = run.work;
        size_t want = ZQV_CHUNK;
        if (par.b != nullptr) {
            buf = zqv_batches_area(par.b, par.next);
            par.next ^= 1;
            want = zqv_batches_size(par.b);
        }
        if (decrypt) want = std::min(want, zqv_coder_wants(c));
        // Before the first update the head block goes in front of the data.
        const size_t lead = started ? zqv_coder_lead(c) : 8;
        size_t m = 0;
        bool last = false;
        if (int rc = read_chunk(run, buf + lead, want, m, last); rc != ZQV_OK) return flush(rc);
        if (!started) {
            unsigned char iv[8];
            draw(iv, 8);
            zqv_encrypt_init(c, run.ctx, iv);
            started = true;
        }

        size_t len = 0, span = 0;
        unsigned char chain[8];
        if (decrypt) {
            zqv_coder_update_deferred(c, buf + lead, m, buf, &len, &span, chain);
        } else {
            zqv_coder_update(c, buf + lead, m, buf, &len);
        }
        last = last || zqv_coder_wants(c) == 0;
        int rc = ZQV_OK;
        if (last) {
            // The run's last bytes join this read's in its one write.
            unsigned char random[16];
            const size_t need = zqv_coder_final_random(c);
            draw(random, need);
            size_t tail = 0;
            rc = zqv_coder_final(c, random, need, buf + len, &tail);
            len += tail;
            if (rc != ZQV_OK) run.err = EIO;  // the input ended before its plaintext
        }
        uint32_t batch = 0;
        if (par.b != nullptr && span != 0) {
            batch = zqv_batches_submit(par.b, buf, static_cast<uint32_t>(span), chain,
                                       stream ? run.consumed : size);
        } else if (span != 0) {
            zqv_cbc_decrypt_span(run.ctx, buf, span, chain);
        }
        if (int w = flush(ZQV_OK); w != ZQV_OK) return w;
        if (par.b != nullptr) {
            pending = Pending{buf, len, batch};
        } else if (int w = write_out(run, buf, len); w != ZQV_OK) {
            return w;
        }
        if (last) return flush(rc);
    }
}

} // namespace zqv_codec
