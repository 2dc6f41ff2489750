// The file driver's loop: reads land right behind what the coder carries
// over, the coder codes them in place, and one write takes each read's
// output. A large decryption goes to batches on several threads: the next
// batch is read while one is decrypted, and written once it is.
#include "transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batches.h"
#include "coder.h"
#include "writer.h"

namespace zqv_codec {
namespace {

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
            zqv_wait_ready(fileno(run.in), POLLIN);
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
    if (const int err = zqv_write_all(run.out, run.named, src, len); err != 0) {
        run.err = err;
        return ZQV_EWRITE;
    }
    return ZQV_OK;
}

// The random words that encryption takes, in the order the format uses them:
// as Random32 gives them, one word per read of the device (which ends the
// process when it fails), or from the system's source, whose failure ends
// the run.
int draw(Run& run, unsigned char* dst, size_t bytes) {
    if (run.system_random) {
        if (zqv_random_bytes(dst, bytes) == ZQV_OK) return ZQV_OK;
        run.err = errno;
        return ZQV_ERANDOM;
    }
    for (size_t i = 0; i < bytes; i += 4) {
        const uint32_t w = Random32();
        std::memcpy(dst + i, &w, 4);
    }
    return ZQV_OK;
}

// An encryption's first chunks are written in line: a short input does not
// pay for a thread.
constexpr uint64_t kInlineBytes = 2 * ZQV_CHUNK;

// Writes into a file (pages to allocate) or a pipe (a reader that may lag)
// take as long as reading and decrypting; to a device such as /dev/null a
// hand-over to another thread costs more than the write.
bool slow_writes(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Output waiting for its batch to be decrypted before it is written.
struct Pending {
    const unsigned char* at = nullptr;
    size_t len = 0;
    uint32_t batch = 0;
};

// Decrypting in batches, or encrypting into a file or a pipe: the batches,
// and the writer thread when it could be started, which writes each unit (a
// batch once it is decrypted, or a chunk) in order from one of three buffers
// while the next is read into another. Without the thread two batch buffers
// take turns and the batches are written in line.
struct Parallel {
    ZqvBatches* b = nullptr;
    unsigned char* own[ZQV_BATCH_BUFFERS] = {};  // encryption's work buffers
    bool declined = false;  // opened, or given up: not asked again
    ZqvWriter writer{};
    bool writing = false;
    int next = 0;                            // the buffer the next read goes to
    int cur = 0;                             // the one read into last
    uint64_t busy[ZQV_BATCH_BUFFERS] = {};   // the write (plus one) that uses it
    uint64_t pushed = 0;
    Pending pending;                         // without the writer thread

    // Opens the batches for `threads` (-1: one thread is all there is),
    // or gives them up for the run.
    void open(Run& run, bool stream, int threads) {
        declined = true;
        if (threads < 0) return;
        // The third buffer only for the writer thread, which may still fail
        // to start: two then take turns.
        const bool slow = slow_writes(run.out);
        b = zqv_batches_open(run.ctx, stream, static_cast<unsigned>(threads),
                             slow ? ZQV_BATCH_BUFFERS : 2);
        if (b != nullptr && slow) writing = zqv_writer_start(&writer, run.out, run.named, b);
    }
    // Encryption into a file or a pipe, where the caller allows threads: the
    // writer thread, which writes each chunk while the next is read and
    // encrypted (6 % faster into tmpfs).
    void open_writer(Run& run) {
        declined = true;
        if (run.threads <= 1 || !slow_writes(run.out)) return;
        for (int i = 0; i < ZQV_BATCH_BUFFERS; ++i) own[i] = run.work + i * kWorkSize;
        run.buffers_used = ZQV_BATCH_BUFFERS;
        writing = zqv_writer_start(&writer, run.out, run.named, nullptr);
    }
    // The buffer for the next read, once the writer is done with it; null if
    // one of its writes failed.
    unsigned char* buffer() {
        const int i = cur = next;
        next = (i + 1) % (writing ? ZQV_BATCH_BUFFERS : 2);
        if (writing && busy[i] != 0 && !zqv_writer_wait(&writer, busy[i] - 1)) return nullptr;
        busy[i] = 0;
        return b != nullptr ? zqv_batches_area(b, i) : own[i];
    }
    // The plaintext of `batch`, to be written once it is decrypted.
    int emit(Run& run, const unsigned char* at, size_t len, uint32_t batch) {
        if (writing) {
            if (!zqv_writer_push(&writer, at, len, batch)) return stop(run);
            busy[cur] = ++pushed;
            return ZQV_OK;
        }
        const int rc = flush(run);
        pending = Pending{at, len, batch};
        return rc;
    }
    // Writes what waits in line.
    int flush(Run& run) {
        if (pending.at == nullptr || b == nullptr) return ZQV_OK;
        zqv_batches_wait(b, pending.batch);
        const Pending p = pending;
        pending = Pending{};
        return write_out(run, p.at, p.len);
    }
    // Ends the writer thread once its writes are done: ZQV_EWRITE if one failed.
    int stop(Run& run) {
        if (!writing) return ZQV_OK;
        writing = false;
        if (const int err = zqv_writer_stop(&writer); err != 0) {
            run.err = err;
            return ZQV_EWRITE;
        }
        return ZQV_OK;
    }
    // Every batch written; a failing write outranks `rc`, as its bytes came
    // first in the input.
    int finish(Run& run, int rc) {
        if (const int w = stop(run); w != ZQV_OK) return w;
        const int w = flush(run);
        return w != ZQV_OK ? w : rc;
    }
    ~Parallel() {
        if (writing) zqv_writer_stop(&writer);
        zqv_batches_close(b);
    }
};

} // namespace

int transfer(Run& run, bool decrypt, uint64_t size) {
    zqv_coder* c = run.coder;
    const bool stream = size == ZQV_SIZE_UNKNOWN;
    if (decrypt) zqv_decrypt_init(c, run.ctx, size);
    bool started = decrypt;  // an encryption starts once its first read is in
    Parallel par;
    for (;;) {
        // Once per chunk or batch; the writer thread and the batches end with par.
        if (cancelled(run)) {
            run.err = ECANCELED;
            return ZQV_ECANCELED;
        }
        if (decrypt && par.b == nullptr && !par.declined) {
            const int threads = zqv_batches_wanted(stream ? run.consumed : size, stream, run.threads);
            if (threads != 0) par.open(run, stream, threads);
        } else if (!decrypt && !par.declined && run.consumed >= kInlineBytes) {
            par.open_writer(run);
        }
        unsigned char* buf = run.work;
        size_t want = ZQV_CHUNK;
        if (par.b != nullptr || par.writing) {
            if ((buf = par.buffer()) == nullptr) return par.stop(run);
            if (par.b != nullptr) want = zqv_batches_size(par.b);
        }
        if (decrypt) want = std::min(want, zqv_coder_wants(c));
        // Before the first update the head block goes in front of the data.
        const size_t lead = started ? zqv_coder_lead(c) : 8;
        size_t m = 0;
        bool last = false;
        if (int rc = read_chunk(run, buf + lead, want, m, last); rc != ZQV_OK) return par.finish(run, rc);
        if (!started) {
            unsigned char iv[8];
            if (int rc = draw(run, iv, 8); rc != ZQV_OK) return rc;
            zqv_encrypt_init(c, run.ctx, iv);
            explicit_bzero(iv, sizeof iv);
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
            if (int r = draw(run, random, need); r != ZQV_OK) return r;
            size_t tail = 0;
            rc = zqv_coder_final(c, random, need, buf + len, &tail);
            len += tail;
            if (rc != ZQV_OK) run.err = EIO;  // the input ended before its plaintext
        }
        if (par.b != nullptr || par.writing) {
            const uint32_t batch =
                par.b != nullptr && span != 0
                    ? zqv_batches_submit(par.b, buf, static_cast<uint32_t>(span), chain,
                                         stream ? run.consumed : size)
                    : 0;
            if (int w = par.emit(run, buf, len, batch); w != ZQV_OK) return w;
        } else {
            if (span != 0) zqv_cbc_decrypt_span(run.ctx, buf, span, chain);
            if (int w = write_out(run, buf, len); w != ZQV_OK) return w;
        }
        explicit_bzero(chain, sizeof chain);
        if (last) return par.finish(run, rc);
    }
}

} // namespace zqv_codec
