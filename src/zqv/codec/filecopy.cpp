// The file transcoder: streams one input into one output through the cipher,
// writing or reading the .zqv layout (head block, CBC body, trailer). Here:
// the entry, the input and output, and the reads and writes that encryption
// (encrypt.cpp) and decryption (decrypt.cpp) share.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "output.h"
#include "output_sys.h"
#include "transcode.h"
#include "zqv.h"

namespace zqv_codec {

int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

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

} // namespace zqv_codec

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
            rc = zqv_out_commit(&named, &run.err, nullptr, 0);
        } else {
            zqv_out_discard(&named);
        }
    }
    if (rc != ZQV_OK) errno = run.err;
    return rc;
}
