// The file driver's loops. Reads land right behind what the coder carries
// over, the coder codes them in place, and one write takes each read's
// output. A run starts in line; the thread policy may hand it on to one of
// three parts, each a loop of its own: an encryption with a writing thread,
// a decryption in batches read by the calling thread (a pipe, or standard
// input), and a large regular file whose workers read their own units
// (at_offsets.cpp).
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
#include "policy.h"
#include "scrub.h"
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

// One read and its coding in place at `buf`: the read lands behind what the
// coder carries over (or, before an encryption's first update, behind room
// for the head block). The run's last read also takes final's bytes.
struct Coded {
    size_t len = 0;   // bytes to write from buf
    size_t span = 0;  // decryption: ciphertext at buf still to be decrypted
    unsigned char chain[8] = {};
    bool last = false;
    int final_rc = ZQV_OK;  // the coder's verdict on a last read
    ~Coded() { explicit_bzero(chain, sizeof chain); }
};

int read_and_code(Run& run, bool decrypt, bool& started, unsigned char* buf, size_t want, Coded& out) {
    zqv_coder* c = run.coder;
    if (decrypt) want = std::min(want, zqv_coder_wants(c));
    const size_t lead = started ? zqv_coder_lead(c) : 8;
    size_t m = 0;
    if (const int rc = read_chunk(run, buf + lead, want, m, out.last); rc != ZQV_OK) return rc;
    if (!started) {
        unsigned char iv[8];
        if (const int rc = draw(run, iv, 8); rc != ZQV_OK) return rc;
        zqv_encrypt_init(c, run.ctx, iv);
        explicit_bzero(iv, sizeof iv);
        started = true;
    }
    if (decrypt) {
        zqv_coder_update_deferred(c, buf + lead, m, buf, &out.len, &out.span, out.chain);
    } else {
        zqv_coder_update(c, buf + lead, m, buf, &out.len);
    }
    out.last = out.last || zqv_coder_wants(c) == 0;
    if (out.last) {
        // The run's last bytes join this read's in its one write.
        unsigned char random[16];
        const size_t need = zqv_coder_final_random(c);
        if (const int rc = draw(run, random, need); rc != ZQV_OK) return rc;
        size_t tail = 0;
        out.final_rc = zqv_coder_final(c, random, need, buf + out.len, &tail);
        explicit_bzero(random, sizeof random);
        out.len += tail;
        if (out.final_rc != ZQV_OK) run.err = EIO;  // the input ended before its plaintext
    }
    return ZQV_OK;
}

int cancel_run(Run& run) {
    run.err = ECANCELED;
    return ZQV_ECANCELED;
}

// An encryption's first chunks are written in line: a short input does not
// pay for a thread.
constexpr uint64_t kInlineBytes = 2 * ZQV_CHUNK;

// Returned by in_line when the policy hands the run on.
constexpr int kHandOn = 1;

// Output waiting for its batch to be decrypted before it is written.
struct Pending {
    const unsigned char* at = nullptr;
    size_t len = 0;
    uint32_t batch = 0;
};

// Where the coded bytes of the threaded parts go: to the writer thread, which
// writes each unit in order from one of three buffers while the next is read
// into another; or, without it, in line, each batch once it is decrypted
// while the next is read (two buffers take turns).
struct Sink {
    ZqvBatches* batches = nullptr;
    ZqvWriter writer{};
    bool writing = false;
    int next = 0;                            // the buffer the next read goes to
    int cur = 0;                             // the one read into last
    uint64_t busy[ZQV_BATCH_BUFFERS] = {};   // the write (plus one) that uses it
    uint64_t pushed = 0;
    Pending pending;

    void start(Run& run, ZqvBatches* b) {
        batches = b;
        writer.head = &run.head;
        writing = zqv_writer_start(&writer, run.out, run.named, b);
    }
    // The index of the buffer for the next read, once the writer is done
    // with it; -1 if one of its writes failed.
    int buffer() {
        const int i = cur = next;
        next = (i + 1) % (writing ? ZQV_BATCH_BUFFERS : 2);
        if (writing && busy[i] != 0 && !zqv_writer_wait(&writer, busy[i] - 1)) return -1;
        busy[i] = 0;
        return i;
    }
    // `len` bytes at `at`, to be written once `batch` (0: none) is decrypted.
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
        if (pending.at == nullptr) return ZQV_OK;
        if (batches != nullptr) zqv_batches_wait(batches, pending.batch);
        const Pending p = pending;
        pending = Pending{};
        return write_out(run, p.at, p.len);
    }
    // Ends the writer thread once its writes are done: ZQV_EWRITE if one
    // failed. Returning its verdict is what makes a failed last write an error.
    int stop(Run& run) {
        if (!writing) return ZQV_OK;
        writing = false;
        if (const int err = zqv_writer_stop(&writer); err != 0) {
            run.err = err;
            return ZQV_EWRITE;
        }
        return ZQV_OK;
    }
    // Every unit written; a failing write outranks `rc`, as its bytes came
    // first in the input.
    int finish(Run& run, int rc) {
        if (const int w = stop(run); w != ZQV_OK) return w;
        const int w = flush(run);
        return w != ZQV_OK ? w : rc;
    }
    ~Sink() {
        if (writing) zqv_writer_stop(&writer);
    }
};

struct OpenBatches {
    ZqvBatches* b = nullptr;
    ~OpenBatches() { zqv_batches_close(b); }
};

// Encryption into a file or a pipe, once past its first chunks: the writer
// thread writes each chunk while the next is read and encrypted (6 % faster
// into tmpfs). Without the thread, the run goes on in line.
int encrypt_writing(Run& run, bool& started) {
    Sink sink;
    sink.start(run, nullptr);
    if (!sink.writing) return kNoThreads;
    run.buffers_used = ZQV_BATCH_BUFFERS;
    for (;;) {
        if (cancelled(run)) return cancel_run(run);
        const int i = sink.buffer();
        if (i < 0) return sink.stop(run);
        unsigned char* buf = run.work + static_cast<size_t>(i) * kWorkSize;
        Coded coded;
        if (const int rc = read_and_code(run, false, started, buf, ZQV_CHUNK, coded); rc != ZQV_OK)
            return sink.finish(run, rc);
        if (const int w = sink.emit(run, buf, coded.len, 0); w != ZQV_OK) return w;
        if (coded.last) return sink.finish(run, coded.final_rc);
    }
}

// Decryption in batches that the calling thread reads (a pipe, a stream of
// unknown length, standard input): the workers decrypt one batch while the
// next is read, and the sink writes it.
int decrypt_in_batches(Run& run, uint64_t size, uint32_t threads, bool writer) {
    const bool stream = size == ZQV_SIZE_UNKNOWN;
    OpenBatches bs{zqv_batches_open(run.ctx, stream, threads, writer ? ZQV_BATCH_BUFFERS : 2)};
    if (bs.b == nullptr) return kNoThreads;
    Sink sink;
    sink.batches = bs.b;
    if (writer) sink.start(run, bs.b);
    bool started = true;
    for (;;) {
        if (cancelled(run)) return cancel_run(run);
        const int i = sink.buffer();
        if (i < 0) return sink.stop(run);
        unsigned char* buf = zqv_batches_area(bs.b, i);
        Coded coded;
        if (const int rc = read_and_code(run, true, started, buf, zqv_batches_size(bs.b), coded);
            rc != ZQV_OK)
            return sink.finish(run, rc);
        const uint32_t batch =
            coded.span != 0 ? zqv_batches_submit(bs.b, buf, static_cast<uint32_t>(coded.span), coded.chain,
                                                 stream ? run.consumed : size)
                            : 0;
        if (const int w = sink.emit(run, buf, coded.len, batch); w != ZQV_OK) return w;
        if (coded.last) return sink.finish(run, coded.final_rc);
    }
}

// Both directions on the calling thread, read, code and write in turn, for as
// long as the policy keeps the run here: kHandOn when threads pay from now on
// (*plan says how), else the run's result.
int in_line(Run& run, bool decrypt, uint64_t size, bool& started, ZqvThreadPlan* plan) {
    const bool stream = size == ZQV_SIZE_UNKNOWN;
    bool asking = run.threads > 1;
    for (;;) {
        if (cancelled(run)) return cancel_run(run);
        if (asking && (!decrypt || size != ZQV_SIZE_UNKNOWN || run.consumed != 0)) {
            if (!decrypt && run.consumed < kInlineBytes) {
                // An encryption asks once its first chunks are out.
            } else {
                ZqvThreadAsk ask{decrypt, stream ? run.consumed : size, stream, run.threads, run.out};
                ask.readable_at_offsets = run.readable_at_offsets && run.consumed == 0;
                *plan = zqv_thread_plan(ask);
                if (!decrypt) {
                    asking = false;
                    if (plan->writer) return kHandOn;
                } else if (plan->decrypting == 1) {
                    asking = false;
                } else if (plan->decrypting > 1) {
                    return kHandOn;
                }
            }
        }
        Coded coded;
        if (const int rc = read_and_code(run, decrypt, started, run.work, ZQV_CHUNK, coded); rc != ZQV_OK)
            return rc;
        if (coded.span != 0) zqv_cbc_decrypt_span(run.ctx, run.work, coded.span, coded.chain);
        if (const int w = write_out(run, run.work, coded.len); w != ZQV_OK) return w;
        if (coded.last) return coded.final_rc;
    }
}

} // namespace

int write_out(Run& run, const unsigned char* src, size_t len) {
    zqv_head_take(&run.head, src, len);
    if (const int err = zqv_write_all(run.out, run.named, src, len); err != 0) {
        run.err = err;
        return ZQV_EWRITE;
    }
    return ZQV_OK;
}

namespace {

int run_parts(Run& run, bool decrypt, uint64_t size) {
    bool started = decrypt;  // an encryption starts once its first read is in
    for (;;) {
        ZqvThreadPlan plan{};
        int rc = in_line(run, decrypt, size, started, &plan);
        if (rc != kHandOn) return rc;
        if (!decrypt) {
            rc = encrypt_writing(run, started);
        } else if (plan.workers_read) {
            rc = decrypt_at_offsets(run, size, plan.decrypting);
        } else {
            rc = decrypt_in_batches(run, size, plan.decrypting, plan.writer);
        }
        if (rc != kNoThreads) return rc;
        // The threaded part could not start: on in line, without asking again.
        run.threads = 1;
    }
}

} // namespace

int transfer(Run& run, bool decrypt, uint64_t size) {
    if (!decrypt) return run_parts(run, false, size);
    zqv_decrypt_init(run.coder, run.ctx, size);
    const int rc = run_parts(run, true, size);
    // The calling thread decrypted chunks in line, and helped with batches.
    zqv_scrub_stack();
    return rc;
}

} // namespace zqv_codec
