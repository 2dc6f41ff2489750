// The file driver: FileCopy and its options form. Opens the input and the
// output, runs the coder over them (transfer.cpp), and gives a named output
// its name only once it is whole.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output.h"
#include "batches.h"
#include "output_sys.h"
#include "transfer.h"
#include "zqv.h"

using namespace zqv_codec;

namespace {

bool is_dash(const char* name) { return name[0] == '-' && name[1] == '\0'; }

// Opening a FIFO waits for its writer; a returning signal handler may
// interrupt that wait, which is no failure to open.
FILE* open_input(const char* name) {
    FILE* f = nullptr;
    do {
        f = std::fopen(name, "rb");
    } while (f == nullptr && errno == EINTR);
    return f;
}

// A file-size limit ends the process by SIGXFSZ at its default disposition,
// which would leave a partial output behind. Blocked in this thread, the only
// one that writes, the signal stays pending and the write fails with EFBIG,
// a write error like any other; the pending signal is then taken, so that
// neither this call nor another running at once changes a disposition.
struct FileSizeSignalHeld {
    sigset_t xfsz{}, saved{};
    bool was_pending = false;
    FileSizeSignalHeld() {
        sigemptyset(&xfsz);
        sigaddset(&xfsz, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &xfsz, &saved);
        sigset_t pending;
        was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    }
    ~FileSizeSignalHeld() {
        sigset_t pending;
        if (!was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
            const timespec now{0, 0};
            const int err = errno;
            sigtimedwait(&xfsz, nullptr, &now);
            errno = err;
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
    FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;
};

// Bytes of the input still to be read; 0 when not known. fsize counts
// standard input as size 0, yet standard input redirected from a regular
// file has a size, and may have been read already (the password lines in
// front of the data).
uint64_t input_size(FILE* in, bool in_std) {
    if (!in_std) return fsize(in);
    struct stat st {};
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    const off_t pos = std::max<off_t>(ftello(in), 0);
    return pos < st.st_size ? static_cast<uint64_t>(st.st_size - pos) : 0;
}

// The work buffers and the coder, in pages of their own that core dumps
// leave out while the call runs: they hold cleartext and the coder's key
// tables. Only an
// encryption's writer thread uses the second and third buffers, whose pages
// stay untouched otherwise.
struct Work {
    zqv_coder coder;
    unsigned char buf[ZQV_BATCH_BUFFERS * kWorkSize];
};

std::atomic<ZqvWorkSeam> g_work_seam{nullptr};

// What a run's work area held (cleartext, the chaining value, the coder's key
// material) is wiped before the area is freed: the first buffer as far as
// this run wrote it, the others when a writer thread took turns with them.
//
// The area takes whole pages within one heap block, so that marking them
// touches nothing of the caller's, and the next call reuses the block as the
// heap hands it back, without faulting its pages in again. Where the kernel
// cannot mark them, the area still works; it is then dumped.
size_t page_size() {
    const long p = sysconf(_SC_PAGESIZE); // a value the C library keeps
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
}

size_t work_bytes() { return (sizeof(Work) + page_size() - 1) / page_size() * page_size(); }

// The area, page-aligned within the block at *block (to be freed).
Work* take_work(void** block) {
    *block = std::malloc(work_bytes() + page_size());
    if (*block == nullptr) return nullptr;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(*block) + page_size() - 1) & ~(uintptr_t{page_size()} - 1);
    void* work = reinterpret_cast<void*>(at);
    madvise(work, work_bytes(), MADV_DONTDUMP);
    return static_cast<Work*>(work);
}

void release_work(void* block, Work* work, const Run& run) {
    zqv_coder_wipe(&work->coder);
    const size_t first = std::min<uint64_t>(kWorkSize, kLead + run.consumed + kTail);
    explicit_bzero(work->buf, first);
    if (run.buffers_used > 1)
        explicit_bzero(work->buf + kWorkSize, static_cast<size_t>(run.buffers_used - 1) * kWorkSize);
    if (ZqvWorkSeam seam = g_work_seam.load(std::memory_order_relaxed))
        seam(reinterpret_cast<const unsigned char*>(work), sizeof(Work));
    madvise(work, work_bytes(), MADV_DODUMP);
    std::free(block);
}

// Standard input's own buffer holds what was last read through it (the
// cleartext of an encryption, password lines): the C library frees it at the
// close without wiping it.
void wipe_stream_buffer(FILE* f) {
#if defined(__GLIBC__)
    if (f->_IO_buf_base != nullptr && f->_IO_buf_end > f->_IO_buf_base)
        explicit_bzero(f->_IO_buf_base, static_cast<size_t>(f->_IO_buf_end - f->_IO_buf_base));
#else
    (void)f;
#endif
}

// The caller's options as this library knows them: its fields up to the
// caller's size, the rest zero. A size below the first growable layout's is
// refused, and so are nonzero bytes past the fields known here, which a newer
// caller means and this library would ignore.
bool read_options(const zqv_options& given, zqv_options& opt) {
    const size_t size = given.size;
    if (size < sizeof(zqv_options)) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&given);
    for (size_t i = sizeof(zqv_options); i < size; ++i)
        if (bytes[i] != 0) return false;
    std::memcpy(&opt, &given, sizeof opt);
    return true;
}

} // namespace

void zqv_codec::zqv_work_seam(ZqvWorkSeam seam) { g_work_seam.store(seam, std::memory_order_relaxed); }

uint64_t fsize(FILE* f) {
    if (f == nullptr || fileno(f) == STDIN_FILENO) return 0;
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

int FileCopy(int decrypt, const BlowfishContext* ctx, const char* in, const char* out) {
    return zqv_FileCopyOptions(decrypt, ctx, in, out, nullptr);
}

int zqv_FileCopyProgress(int decrypt, const BlowfishContext* ctx, const char* in, const char* out,
                         zqv_progress* progress) {
    zqv_options options = ZQV_OPTIONS_INIT;
    options.progress = progress;
    return zqv_FileCopyOptions(decrypt, ctx, in, out, &options);
}

int zqv_FileCopyWith(int decrypt, const BlowfishContext* ctx, const char* in, const char* out,
                     const zqv_options_0_2* old) {
    zqv_options options = ZQV_OPTIONS_INIT;
    if (old != nullptr) {
        options.threads = old->threads;
        options.progress = old->progress;
        options.leftover = old->leftover;
        options.leftover_size = old->leftover_size;
        options.system_random = old->system_random;
    }
    return zqv_FileCopyOptions(decrypt, ctx, in, out, &options);
}

size_t zqv_options_size(void) { return sizeof(zqv_options); }

int zqv_FileCopyOptions(int decrypt, const BlowfishContext* ctx, const char* in, const char* out,
                        const zqv_options* options) {
    zqv_options opt = ZQV_OPTIONS_INIT;
    if (options != nullptr && !read_options(*options, opt)) return ZQV_EINVAL;
    if (opt.leftover != nullptr && opt.leftover_size != 0) opt.leftover[0] = '\0';
    if (opt.head != nullptr && opt.head_len == nullptr) return ZQV_EINVAL;
    if (opt.head_len != nullptr) *opt.head_len = 0;
    if (ctx == nullptr) return ZQV_ENOCTX;
    const FileSizeSignalHeld no_xfsz;
    void* block = nullptr;
    Work* work = take_work(&block);
    if (work == nullptr) return ZQV_ENOMEM;
    Run run{ctx,         nullptr,   -1,           nullptr,
            opt.threads, opt.progress, work->buf, &work->coder, opt.system_random != 0, opt.cancel};
    run.head = ZqvHead{opt.head, opt.head != nullptr ? opt.head_size : 0, 0};

    const bool in_std = is_dash(in), out_std = is_dash(out);
    run.in = in_std ? stdin : open_input(in);
    if (run.in == nullptr) {
        const int err = errno;
        release_work(block, work, run);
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
        const uint64_t size = input_size(run.in, in_std);
        // A named regular file can be read at offsets, by several threads at
        // once; standard input's stream may hold data read already.
        struct stat st {};
        run.readable_at_offsets = !in_std && fstat(fileno(run.in), &st) == 0 && S_ISREG(st.st_mode);
        if (run.progress != nullptr) __atomic_store_n(&run.progress->total, size, __ATOMIC_RELAXED);
        rc = transfer(run, decrypt != 0, size != 0 ? size : ZQV_SIZE_UNKNOWN);
    }

    release_work(block, work, run);
    if (in_std) wipe_stream_buffer(run.in);
    std::fclose(run.in);
    if (out_std) {
        // Where writes are cached (NFS, FUSE), their failure may surface only
        // at the close.
        if (zqv_sys_fclose(stdout) != 0 && rc == ZQV_OK) {
            run.err = errno;
            rc = ZQV_EWRITE;
        }
    } else if (run.out >= 0) {
        // The name appears only now, with the whole output behind it.
        if (rc == ZQV_OK) {
            rc = zqv_out_commit(&named, &run.err, opt.leftover, opt.leftover_size);
        } else {
            zqv_out_discard(&named);
        }
    }
    if (opt.head_len != nullptr) *opt.head_len = run.head.got;
    if (rc != ZQV_OK) errno = run.err;
    return rc;
}
