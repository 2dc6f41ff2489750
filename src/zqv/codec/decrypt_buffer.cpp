// One-shot decryption of a whole .zqv file held in memory: the plaintext is
// decoded straight from the input into the output, with no copy in between,
// on several threads when the caller allows them and the input is large.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cipher/apart.h"
#include "zqv.h"

#include "policy.h"
#include "scrub.h"

#if !defined(__EMSCRIPTEN__)
#include <csignal>
#include <pthread.h>
#endif

namespace {

constexpr uint64_t kMinFile = 16;  // smaller files hold the empty plaintext
// The buffer functions take 32-bit lengths: larger spans go in pieces.
constexpr size_t kPiece = size_t{1} << 30;

// A fresh output (an interpreter's new bytes object) takes a page fault per
// page as it is first written; on one thread, one request to the kernel fills
// in its pages at once, without a trap for each (64 MiB: 10 % faster). On
// several, their faults in parallel are faster than one such request (1.6
// times), and threads that each ask contend. Where the kernel cannot (before
// 5.14), the faults come as before.
void prefault(unsigned char* out, size_t len) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    constexpr size_t kFrom = size_t{1} << 20;
    if (len < kFrom) return;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t a = (reinterpret_cast<uintptr_t>(out) + page - 1) & ~(page - 1);
    const uintptr_t b = (reinterpret_cast<uintptr_t>(out) + len) & ~(page - 1);
    if (b > a) madvise(reinterpret_cast<void*>(a), b - a, 23 /* MADV_POPULATE_WRITE */);
#else
    (void)out;
    (void)len;
#endif
}

// One thread's share: whole blocks from `in` to `out`, chained to the 8
// bytes at `chain` (the ciphertext block before them, or the vector).
struct Share {
    const BlowfishContext* ctx;
    const unsigned char* in;
    unsigned char* out;
    size_t len;
    const unsigned char* chain;
};

void decrypt_share(const Share& s) {
    uint32_t cl, cr;
    std::memcpy(&cl, s.chain, 4);
    std::memcpy(&cr, s.chain + 4, 4);
    for (size_t off = 0; off < s.len; off += kPiece) {
        const auto n = static_cast<uint32_t>(s.len - off < kPiece ? s.len - off : kPiece);
        zqv_cbc_decrypt_apart(s.ctx, s.in + off, s.out + off, n, &cl, &cr);
    }
    explicit_bzero(&cl, sizeof cl);
    explicit_bzero(&cr, sizeof cr);
}

#if !defined(__EMSCRIPTEN__)
constexpr uint32_t kMaxThreads = 64;

void* share_thread(void* arg) {
    decrypt_share(*static_cast<const Share*>(arg));
    zqv_scrub_stack();
    return nullptr;
}

// Threads worth using for `bytes`, by the library's one policy.
uint32_t threads_for(uint64_t bytes, unsigned asked) {
    if (asked <= 1) return 1;
    return std::min<uint32_t>(zqv_decrypt_threads(bytes, asked), kMaxThreads);
}

// The whole blocks of `all` over `threads` threads, the calling one among
// them; a thread that cannot start leaves its share to the calling thread.
void decrypt_blocks(const Share& all, uint32_t threads) {
    const size_t blocks = all.len / 8;
    if (threads > blocks) threads = blocks != 0 ? static_cast<uint32_t>(blocks) : 1;
    if (threads <= 1) {
        prefault(all.out, all.len);
        decrypt_share(all);
        return;
    }
    Share share[kMaxThreads];
    pthread_t tid[kMaxThreads];
    bool started[kMaxThreads] = {};
    size_t at = 0;
    for (uint32_t i = 0; i < threads; ++i) {
        const size_t n = (blocks / threads + (i < blocks % threads ? 1 : 0)) * 8;
        share[i] = Share{all.ctx, all.in + at, all.out + at, n, at == 0 ? all.chain : all.in + at - 8};
        at += n;
    }
    // Signals stay with the caller's thread: the others block them all.
    sigset_t every, saved;
    sigfillset(&every);
    pthread_sigmask(SIG_SETMASK, &every, &saved);
    pthread_attr_t attr;
    const bool attr_ok = pthread_attr_init(&attr) == 0;
    if (attr_ok) pthread_attr_setstacksize(&attr, 64 << 10);
    for (uint32_t i = 1; i < threads; ++i)
        started[i] = pthread_create(&tid[i], attr_ok ? &attr : nullptr, share_thread, &share[i]) == 0;
    if (attr_ok) pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    decrypt_share(share[0]);
    for (uint32_t i = 1; i < threads; ++i) {
        if (started[i])
            pthread_join(tid[i], nullptr);
        else
            decrypt_share(share[i]);
    }
}
#else
void decrypt_blocks(const Share& all, uint32_t) {
    prefault(all.out, all.len);
    decrypt_share(all);
}
uint32_t threads_for(uint64_t, unsigned) { return 1; }
#endif

bool overlap(const unsigned char* a, size_t an, const unsigned char* b, size_t bn) {
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return an != 0 && bn != 0 && x < y + bn && y < x + an;
}

} // namespace

uint64_t zqv_plain_size(uint64_t size) { return size < kMinFile ? 0 : size - 2 * (size % 8) - 8; }

int zqv_decrypt_buffer(const BlowfishContext* ctx, const unsigned char* in, size_t in_len,
                       unsigned char* out, size_t* out_len, unsigned threads) {
    if (ctx == nullptr) return ZQV_ENOCTX;
    if (out_len == nullptr || (in == nullptr && in_len != 0)) return ZQV_EINVAL;
    const auto plain = static_cast<size_t>(zqv_plain_size(in_len));
    if (*out_len < plain || (out == nullptr && plain != 0) || overlap(in, in_len, out, plain)) {
        *out_len = plain;
        return ZQV_EINVAL;
    }
    *out_len = plain;
    if (plain == 0) return ZQV_OK;
    // The head block decrypts, on its own, into the vector that the body
    // chains from.
    unsigned char iv[8];
    std::memcpy(iv, in, 8);
    BlowfishDecryptBuffer(ctx, iv, 8);
    const size_t whole = plain & ~size_t{7};
    decrypt_blocks(Share{ctx, in + 8, out, whole, iv}, threads_for(in_len, threads));
    if (const size_t rest = plain - whole; rest != 0) {
        // The last block goes whole through a block of our own: only its
        // plaintext bytes reach out.
        unsigned char last[8];
        const unsigned char* chain = whole == 0 ? iv : in + 8 + whole - 8;
        decrypt_share(Share{ctx, in + 8 + whole, last, 8, chain});
        std::memcpy(out + whole, last, rest);
        explicit_bzero(last, sizeof last);
    }
    explicit_bzero(iv, sizeof iv);
    zqv_scrub_stack();
    return ZQV_OK;
}
