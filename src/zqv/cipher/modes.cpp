// Whole-buffer ECB and CBC modes, in place, with random fill of the last block.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <time.h>
#include <utility>

#include "rounds.h"
#include "wide.h"

using zqv_detail::load_be;
using zqv_detail::store_be;

namespace {

// Completes the last 8-byte block with random bytes and returns the length
// rounded up to a multiple of 8. Draws no word when len is a multiple of 8,
// one when len mod 8 is 4..7, and two when it is 1..3.
uint32_t random_fill(unsigned char* buf, uint32_t len) {
    uint32_t n = len / 4;
    const uint32_t r = len % 4;
    if (r != 0) {
        // The tail group keeps its first r bytes; the rest come from the same
        // positions of a fresh random word.
        const uint32_t w = Random32();
        unsigned char rb[4];
        std::memcpy(rb, &w, 4);
        std::memcpy(buf + 4 * n + r, rb + r, 4 - r);
        ++n;
    }
    if (n % 2 != 0) {
        const uint32_t w = Random32();
        std::memcpy(buf + 4 * n, &w, 4);
        ++n;
    }
    return 4 * n;
}

// Blocks that the multi-block paths take through the rounds together.
constexpr std::size_t kLanes = 8;

template <std::size_t N> using Lanes = zqv_detail::Lanes<N>;
using zqv_detail::RoundF;

// --- Round choice ----------------------------------------------------------------
// One slot per use: ZQV_ROUNDS_UNSET, kChoosing while a call times the
// candidates, or the rounds chosen. Every candidate gives the same bytes, so a
// call that runs before the choice is made only runs slower.
constexpr int kChoosing = -1;
std::atomic<int> g_rounds[ZQV_USES];

bool has_bextr() {
#if ZQV_HAVE_BEXTR
    return __builtin_cpu_supports("bmi");
#else
    return false;
#endif
}

struct Candidates {
    int rounds[4];
    int n;
};

// The rounds worth timing for a use, the one expected fastest first. The
// portable widened rounds are among them even where the assembly is: some
// compilers keep their S1 index to one shift, others do not.
Candidates candidates(int use) {
    Candidates c{{}, 0};
    if (use == ZQV_USE_WIDE) {
#if ZQV_HAVE_WIDE_ASM
        c.rounds[c.n++] = ZQV_ROUNDS_WIDE_ASM;
#endif
        c.rounds[c.n++] = ZQV_ROUNDS_WIDE;
    }
    if (has_bextr()) c.rounds[c.n++] = ZQV_ROUNDS_BEXTR;
    c.rounds[c.n++] = ZQV_ROUNDS_PLAIN;
    return c;
}

// The monotonic clock in nanoseconds (a vDSO call, some tens of nanoseconds).
int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Blocks per timed trial: 2 KiB, some microseconds of work, long enough for
// the clock and short enough to fit three times per candidate in a chunk.
constexpr uint32_t kTrialBlocks = 256;

// Runs run(rounds, first block, blocks) over blocks 0..blocks-1 with the
// rounds chosen for `use`. The first call with enough blocks makes the choice:
// after a warm-up part it times each candidate three times on parts of its own
// buffer, in turn, keeps the fastest, and does the rest with it.
template <class Run> void run_chosen(int use, uint32_t blocks, Run&& run) {
    const int chosen = g_rounds[use].load(std::memory_order_relaxed);
    if (chosen > 0) {
        run(chosen, 0, blocks);
        return;
    }
    const Candidates c = candidates(use);
    const uint32_t trials = kTrialBlocks / 2 + 3 * static_cast<uint32_t>(c.n) * kTrialBlocks;
    int expected = ZQV_ROUNDS_UNSET;
    if (blocks < trials + kTrialBlocks ||
        !g_rounds[use].compare_exchange_strong(expected, kChoosing, std::memory_order_relaxed)) {
        run(c.rounds[0], 0, blocks);
        return;
    }
    if (c.n == 1) {
        g_rounds[use].store(c.rounds[0], std::memory_order_relaxed);
        run(c.rounds[0], 0, blocks);
        return;
    }
    int64_t best[4] = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    uint32_t k = kTrialBlocks / 2;
    run(c.rounds[0], 0, k);  // brings the tables and the buffer's start into the caches
    for (int rep = 0; rep < 3; ++rep) {
        for (int i = 0; i < c.n; ++i) {
            const int64_t t0 = now_ns();
            run(c.rounds[i], k, kTrialBlocks);
            best[i] = std::min(best[i], now_ns() - t0);
            k += kTrialBlocks;
        }
    }
    int win = 0;
    for (int i = 1; i < c.n; ++i)
        if (best[i] < best[win]) win = i;
    g_rounds[use].store(c.rounds[win], std::memory_order_relaxed);
    run(c.rounds[win], k, blocks - k);
}

// Calls body with a tag whose value is the F of the given rounds on a
// BlowfishContext (the plain one for any rounds that are not such).
template <class Body> ZQV_INLINE void with_rounds(int rounds, Body&& body) {
#if ZQV_HAVE_BEXTR
    if (rounds == ZQV_ROUNDS_BEXTR) {
        body(std::integral_constant<RoundF, zqv_detail::F_bextr>{});
        return;
    }
#endif
    (void)rounds;
    body(std::integral_constant<RoundF, zqv_detail::F>{});
}

ZQV_INLINE uint32_t load_raw(const void* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

ZQV_INLINE void store_raw(void* p, uint32_t w) {
    std::memcpy(p, &w, 4);
}

// A host-order word as the big-endian bytes of a half, read as a raw word.
ZQV_INLINE uint32_t to_be(uint32_t w) {
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
    return w;
}

// Keeps the compiler from carrying loaded buffer words across this point in
// registers: the ciphertext is read again after the rounds, which need every
// register they can get.
ZQV_INLINE void reload_after() {
#if defined(__GNUC__)
    __asm__ __volatile__("" ::: "memory");
#endif
}

template <std::size_t N, std::size_t... J>
ZQV_INLINE void load_lanes(const unsigned char* b, uint32_t (&l)[N], uint32_t (&r)[N],
                           std::index_sequence<J...>) {
    ((l[J] = load_be(b + 8 * J), r[J] = load_be(b + 8 * J + 4)), ...);
}

template <std::size_t N, std::size_t... J>
ZQV_INLINE void store_lanes(unsigned char* b, const uint32_t (&l)[N], const uint32_t (&r)[N],
                            std::index_sequence<J...>) {
    ((store_be(b + 8 * J, l[J]), store_be(b + 8 * J + 4, r[J])), ...);
}

// ECB over the N blocks at b, in place.
template <bool Encrypt, RoundF Fn, std::size_t N>
ZQV_INLINE void ecb_lanes(const BlowfishContext* c, unsigned char* b) {
    uint32_t l[N], r[N];
    load_lanes(b, l, r, Lanes<N>{});
    if constexpr (Encrypt)
        zqv_detail::encrypt_lanes<Fn>(c, l, r);
    else
        zqv_detail::decrypt_lanes<Fn>(c, l, r);
    store_lanes(b, l, r, Lanes<N>{});
}

template <bool Encrypt>
ZQV_INLINE void ecb_blocks(const BlowfishContext* c, unsigned char* buf, uint32_t blocks) {
    run_chosen(ZQV_USE_LANES, blocks, [&](int rounds, uint32_t first, uint32_t n) {
        with_rounds(rounds, [&](auto fn) {
            unsigned char* b = buf + 8 * first;
            uint32_t k = 0;
            for (; n - k >= kLanes; k += kLanes)
                ecb_lanes<Encrypt, fn.value, kLanes>(c, b + 8 * k);
            for (; k < n; ++k)
                ecb_lanes<Encrypt, fn.value, 1>(c, b + 8 * k);
        });
    });
}

// Writes plaintext block K of a CBC group: its decrypted halves xored with
// the ciphertext block before it, which is (cl, cr) for the first.
template <std::size_t K, std::size_t N>
ZQV_INLINE void cbc_output(unsigned char* b, const uint32_t (&l)[N], const uint32_t (&r)[N],
                           uint32_t cl, uint32_t cr) {
    unsigned char* p = b + 8 * K;
    if constexpr (K != 0) {
        cl = load_raw(p - 8);
        cr = load_raw(p - 4);
    }
    store_raw(p, to_be(l[K]) ^ cl);
    store_raw(p + 4, to_be(r[K]) ^ cr);
}

// CBC-decrypts the N blocks at b in place. (cl, cr) holds the ciphertext block
// before them as raw words in memory order and is left holding the last one.
template <RoundF Fn, std::size_t N, std::size_t... J>
ZQV_INLINE void cbc_decrypt_lanes(const BlowfishContext* c, unsigned char* b, uint32_t& cl,
                                  uint32_t& cr, std::index_sequence<J...>) {
    uint32_t l[N], r[N];
    load_lanes(b, l, r, Lanes<N>{});
    zqv_detail::decrypt_lanes<Fn>(c, l, r);
    reload_after();
    const uint32_t nl = load_raw(b + 8 * (N - 1)), nr = load_raw(b + 8 * (N - 1) + 4);
    // From the last block down, so that every block before the one being
    // written still holds its ciphertext.
    (cbc_output<N - 1 - J>(b, l, r, cl, cr), ...);
    cl = nl;
    cr = nr;
}

// CBC encryption of whole blocks. Each block waits for the one before, so
// the loop is bound by the latency of the rounds. XOR with the chain is
// byte-wise, so it may be done on the big-endian values; the chain stays in
// registers. x keeps the last left half before its whitening with P[17], so
// that the whitening folds into the next block's P[0] off the dependency chain.
template <RoundF Fn>
ZQV_INLINE void cbc_encrypt_blocks(const BlowfishContext* c, unsigned char* buf, uint32_t total,
                                   uint32_t* chainl, uint32_t* chainr) {
    const uint32_t p17 = c->P[17], in_white = c->P[0] ^ p17;
    uint32_t x = load_be(chainl) ^ p17, y = load_be(chainr);
    for (uint32_t off = 0; off < total; off += 8) {
        uint32_t l = (load_be(buf + off) ^ in_white) ^ x;
        uint32_t r = load_be(buf + off + 4) ^ y;
        zqv_detail::encrypt_rounds<Fn>(c, l, r);
        x = r;
        y = l;
        store_be(buf + off, x ^ p17);
        store_be(buf + off + 4, y);
    }
    store_be(chainl, x ^ p17);
    store_be(chainr, y);
}

} // namespace

uint32_t BlowfishEncryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len) {
    if (ctx == nullptr) return 0;
    const uint32_t total = random_fill(buf, len);
    ecb_blocks<true>(ctx, buf, total / 8);
    return total;
}

uint32_t BlowfishDecryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len) {
    if (ctx == nullptr) return 0;
    const uint32_t groups = len / 4;
    // A last block with at least its left half inside len is decrypted whole.
    ecb_blocks<false>(ctx, buf, groups / 2 + groups % 2);
    return 4 * groups;
}

uint32_t BlowfishCBCEncryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len,
                                  uint32_t* chainl, uint32_t* chainr) {
    if (ctx == nullptr) return 0;
    const uint32_t total = random_fill(buf, len);
    if (total == 0) return 0;
    run_chosen(ZQV_USE_CHAIN, total / 8, [&](int rounds, uint32_t first, uint32_t n) {
        with_rounds(rounds, [&](auto fn) {
            cbc_encrypt_blocks<fn.value>(ctx, buf + 8 * first, 8 * n, chainl, chainr);
        });
    });
    return total;
}

uint32_t BlowfishCBCDecryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len,
                                  uint32_t* chainl, uint32_t* chainr) {
    if (ctx == nullptr) return 0;
    const uint32_t groups = len / 4;
    if (groups == 0) return 0;
    // A last block with at least its left half inside len is decrypted whole.
    // The blocks are independent, since every block's chain is ciphertext
    // already in the buffer, so they go through the rounds kLanes at a time.
    const uint32_t blocks = groups / 2 + groups % 2;
    uint32_t cl = load_raw(chainl), cr = load_raw(chainr);
    run_chosen(ZQV_USE_LANES, blocks, [&](int rounds, uint32_t first, uint32_t n) {
        with_rounds(rounds, [&](auto fn) {
            unsigned char* b = buf + 8 * first;
            uint32_t k = 0;
            for (; n - k >= kLanes; k += kLanes)
                cbc_decrypt_lanes<fn.value, kLanes>(ctx, b + 8 * k, cl, cr, Lanes<kLanes>{});
            for (; k < n; ++k)
                cbc_decrypt_lanes<fn.value, 1>(ctx, b + 8 * k, cl, cr, Lanes<1>{});
        });
    });
    store_raw(chainl, cl);
    store_raw(chainr, cr);
    return 4 * groups;
}

uint32_t zqv_wide_cbc_encrypt_buffer(const BlowfishContext* ctx, const ZqvWideTables* w,
                                     unsigned char* buf, uint32_t len, uint32_t* chainl,
                                     uint32_t* chainr) {
    if (ctx == nullptr) return 0;
    if (w == nullptr) return BlowfishCBCEncryptBuffer(ctx, buf, len, chainl, chainr);
    const uint32_t total = random_fill(buf, len);
    if (total == 0) return 0;
    run_chosen(ZQV_USE_WIDE, total / 8, [&](int rounds, uint32_t first, uint32_t n) {
        unsigned char* b = buf + 8 * first;
        switch (rounds) {
#if ZQV_HAVE_WIDE_ASM
        case ZQV_ROUNDS_WIDE_ASM:
            zqv_wide_cbc_blocks_asm(w, b, 8 * n, chainl, chainr);
            break;
#endif
        case ZQV_ROUNDS_WIDE:
            zqv_wide_cbc_blocks(w, b, 8 * n, chainl, chainr);
            break;
        default:
            with_rounds(rounds, [&](auto fn) {
                cbc_encrypt_blocks<fn.value>(ctx, b, 8 * n, chainl, chainr);
            });
        }
    });
    return total;
}

int zqv_rounds_chosen(int use) {
    if (use < 0 || use >= ZQV_USES) return ZQV_ROUNDS_UNSET;
    return std::max<int>(g_rounds[use].load(std::memory_order_relaxed), ZQV_ROUNDS_UNSET);
}

bool zqv_rounds_usable(int use, int rounds) {
    if (use < 0 || use >= ZQV_USES) return false;
    switch (rounds) {
    case ZQV_ROUNDS_PLAIN:
        return true;
    case ZQV_ROUNDS_BEXTR:
        return has_bextr();
    case ZQV_ROUNDS_WIDE:
        return use == ZQV_USE_WIDE;
    case ZQV_ROUNDS_WIDE_ASM:
#if ZQV_HAVE_WIDE_ASM
        return use == ZQV_USE_WIDE;
#else
        return false;
#endif
    default:
        return false;
    }
}

bool zqv_rounds_force(int use, int rounds) {
    if (use < 0 || use >= ZQV_USES) return false;
    if (rounds != ZQV_ROUNDS_UNSET && !zqv_rounds_usable(use, rounds)) return false;
    g_rounds[use].store(rounds, std::memory_order_relaxed);
    return true;
}
