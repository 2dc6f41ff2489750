// The file transcoder: streams one input into one output through the cipher,
// writing or reading the .zqv layout (head block, CBC body, trailer).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "batches.h"
#include "cipher/wide.h"
#include "output.h"
#include "output_sys.h"
#include "ring.h"
#include "zqv.h"

namespace {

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

bool is_dash(const char* name) { return name[0] == '-' && name[1] == '\0'; }

uint64_t plain_length(uint64_t size) { return size - 2 * (size % 8) - 8; }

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
int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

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
int read_chunk(Run& run, unsigned char* dst, uint32_t want, uint32_t& got, bool& last) {
    // A signal handler that returns (one installed without SA_RESTART by a
    // program using the library) interrupts a read; that is no read error.
    size_t n = 0;
    for (;;) {
        n += std::fread(dst + n, 1, want - n, run.in);
        if (n == want || std::feof(run.in) || !std::ferror(run.in) || errno != EINTR) break;
        std::clearerr(run.in);
    }
    got = static_cast<uint32_t>(n);
    run.consumed += n;
    if (run.progress != nullptr) __atomic_store_n(&run.progress->done, run.consumed, __ATOMIC_RELAXED);
    if (std::feof(run.in)) {
        last = true;
        return ZQV_OK;
    }
    if (std::ferror(run.in)) {
        run.err = errno;
        return ZQV_EREAD;
    }
    if (got % 8 != 0) {
        run.err = EIO;
        return ZQV_EPARTIAL;
    }
    last = false;
    return ZQV_OK;
}

int write_out(Run& run, const unsigned char* src, size_t len) {
    while (len > 0) {
        const ssize_t w = zqv_sys_write(run.out, src, len);
        if (w < 0 && errno == EINTR) continue;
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

void put_word(unsigned char* dst, uint32_t w) { std::memcpy(dst, &w, 4); }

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

// Opening a FIFO waits for its writer; a returning signal handler may
// interrupt that wait, which is no failure to open.
FILE* open_input(const char* name) {
    FILE* f = nullptr;
    do {
        f = std::fopen(name, "rb");
    } while (f == nullptr && errno == EINTR);
    return f;
}

// A file-size limit ends the process with SIGXFSZ by default, which would
// leave a partial output behind. Ignored, the write fails with EFBIG and the
// run ends with a write error like any other.
struct FileSizeSignalIgnored {
    struct sigaction saved {};
    bool changed = false;
    FileSizeSignalIgnored() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        if (sigaction(SIGXFSZ, nullptr, &saved) == 0 && saved.sa_handler == SIG_DFL)
            changed = sigaction(SIGXFSZ, &ign, nullptr) == 0;
    }
    ~FileSizeSignalIgnored() {
        if (changed) sigaction(SIGXFSZ, &saved, nullptr);
    }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;
};

// Bytes of the input still to be read. fsize counts standard input as size 0,
// yet standard input redirected from a regular file has a size, and may have
// been read already (the password lines in front of the data).
uint64_t input_size(FILE* in, bool in_std) {
    if (!in_std) return fsize(in);
    struct stat st {};
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    const off_t pos = std::max<off_t>(ftello(in), 0);
    return pos < st.st_size ? static_cast<uint64_t>(st.st_size - pos) : 0;
}

} // namespace

uint64_t fsize(FILE* f) {
    if (f == nullptr || fileno(f) == STDIN_FILENO) return 0;
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

int FileCopy(int decrypt, const BlowfishContext* ctx, const char* in, const char* out) {
    return zqv_FileCopyProgress(decrypt, ctx, in, out, nullptr);
}

int zqv_FileCopyProgress(int decrypt, const BlowfishContext* ctx, const char* in, const char* out,
                         zqv_progress* progress) {
    if (ctx == nullptr) return ZQV_ENOCTX;
    const FileSizeSignalIgnored no_xfsz;
    Run run{ctx, nullptr, -1, nullptr, nullptr, 0, progress, 0};
    run.buf = static_cast<unsigned char*>(std::malloc(kWorkAlloc));
    if (run.buf == nullptr) return ZQV_ENOMEM;

    const bool in_std = is_dash(in), out_std = is_dash(out);
    run.in = in_std ? stdin : open_input(in);
    if (run.in == nullptr) {
        const int err = errno;
        std::free(run.buf);
        errno = err;
        return ZQV_EOPENIN;
    }

    int rc = ZQV_OK;
    zqv_out named;
    if (out_std) {
        // Whatever the caller left in the stream goes first.
        std::fflush(stdout);
        run.out = fileno(stdout);
    } else if (const int err = zqv_out_open(&named, out); err != 0) {
        run.err = err;
        rc = ZQV_EOPENOUT;
    } else {
        run.out = named.fd;
        run.named = &named;
    }

    if (rc == ZQV_OK) {
        // Whole chunks go straight between the work buffer and the system: no
        // stdio copy. Standard input keeps its buffer, which may still hold
        // data read behind the password lines.
        if (!in_std) std::setvbuf(run.in, nullptr, _IONBF, 0);
        if (progress != nullptr)
            __atomic_store_n(&progress->total, input_size(run.in, in_std), __ATOMIC_RELAXED);
        if (!decrypt) {
            rc = encrypt_stream(run);
        } else if (const uint64_t size = input_size(run.in, in_std); size != 0) {
            rc = decrypt_sized(run, size);
        } else {
            rc = decrypt_unsized(run);
        }
        rc = end_batches(run, rc);
    }

    std::free(run.buf);
    std::fclose(run.in);
    if (out_std) {
        std::fclose(stdout);
    } else if (run.out >= 0) {
        // The name appears only now, with the whole output behind it.
        if (rc == ZQV_OK) {
            rc = zqv_out_commit(&named, &run.err);
        } else {
            zqv_out_discard(&named);
        }
    }
    if (rc != ZQV_OK) errno = run.err;
    return rc;
}
