// Whole-buffer ECB and CBC modes, in place, with random fill of the last block.
#include <algorithm>
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "apart.h"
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

// Blocks that the multi-block paths take through the rounds together, chosen
// by the processor like the rounds (the same bytes whatever the count): 10 on
// AMD's family 1Ah (Zen 5), where they measured 7.5 % faster than 8; 8
// elsewhere, as measured on Zen 3. zqv_lanes_force fixes the count for tests
// and benchmarks.
std::atomic<int> g_lanes{0};

int processor_lanes() {
#if defined(__x86_64__) && defined(__GNUC__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__builtin_cpu_is("amd") && __get_cpuid(1, &a, &b, &c, &d)) {
        const unsigned family = ((a >> 8) & 0xF) + ((a >> 8 & 0xF) == 0xF ? (a >> 20) & 0xFF : 0);
        if (family >= 0x1A) return 10;
    }
#endif
    return 8;
}

int chosen_lanes() {
    int lanes = g_lanes.load(std::memory_order_relaxed);
    if (lanes == 0) {
        lanes = processor_lanes();
        g_lanes.store(lanes, std::memory_order_relaxed);
    }
    return lanes;
}

// Calls body with the chosen lane count as a constant.
template <class Body> ZQV_INLINE void with_lanes(Body&& body) {
    switch (chosen_lanes()) {
    case 10:
        body(std::integral_constant<std::size_t, 10>{});
        break;
    case 12:
        body(std::integral_constant<std::size_t, 12>{});
        break;
    default:
        body(std::integral_constant<std::size_t, 8>{});
    }
}

template <std::size_t N> using Lanes = zqv_detail::Lanes<N>;
using zqv_detail::RoundF;

// --- Round choice ----------------------------------------------------------------
// The rounds of each use are fixed by the processor, the same in every run:
// where BEXTR is one cycle (AMD's cores with BMI1) it runs every use; on
// other processors, where it is two micro-operations, the widened rounds
// encrypt in the codec and the plain rounds run the rest. Timing the
// candidates instead could pick the slower code on a loaded machine.
// zqv_rounds_force fixes a use's rounds for tests and benchmarks.
std::atomic<int> g_rounds[ZQV_USES];

bool has_bextr() {
#if ZQV_HAVE_BEXTR
    return __builtin_cpu_supports("bmi");
#else
    return false;
#endif
}

bool one_cycle_bextr() {
#if ZQV_HAVE_BEXTR
    return has_bextr() && __builtin_cpu_is("amd");
#else
    return false;
#endif
}

int processor_rounds(int use) {
    if (one_cycle_bextr()) return ZQV_ROUNDS_BEXTR;
    if (use != ZQV_USE_WIDE) return ZQV_ROUNDS_PLAIN;
#if ZQV_HAVE_WIDE_ASM
    return ZQV_ROUNDS_WIDE_ASM;
#else
    return ZQV_ROUNDS_WIDE;
#endif
}

// Runs run(rounds, first block, blocks) over blocks 0..blocks-1 with the
// rounds of `use`.
template <class Run> void run_chosen(int use, uint32_t blocks, Run&& run) {
    int chosen = g_rounds[use].load(std::memory_order_relaxed);
    if (chosen == ZQV_ROUNDS_UNSET) {
        chosen = processor_rounds(use);
        g_rounds[use].store(chosen, std::memory_order_relaxed);
    }
    run(chosen, 0, blocks);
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
            with_lanes([&](auto lanes) {
                constexpr std::size_t kLanes = lanes.value;
                unsigned char* b = buf + 8 * first;
                uint32_t k = 0;
                for (; n - k >= kLanes; k += kLanes)
                    ecb_lanes<Encrypt, fn.value, kLanes>(c, b + 8 * k);
                for (; k < n; ++k)
                    ecb_lanes<Encrypt, fn.value, 1>(c, b + 8 * k);
            });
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

// CBC-decrypts the N blocks at `in` into `out`, which lies apart: every
// block's chain is the ciphertext block before it, still in `in`.
template <RoundF Fn, std::size_t N, std::size_t... J>
ZQV_INLINE void cbc_decrypt_lanes_apart(const BlowfishContext* c, const unsigned char* in,
                                        unsigned char* out, uint32_t& cl, uint32_t& cr,
                                        std::index_sequence<J...>) {
    uint32_t l[N], r[N];
    load_lanes(in, l, r, Lanes<N>{});
    zqv_detail::decrypt_lanes<Fn>(c, l, r);
    ((store_raw(out + 8 * J, to_be(l[J]) ^ (J == 0 ? cl : load_raw(in + 8 * J - 8))),
      store_raw(out + 8 * J + 4, to_be(r[J]) ^ (J == 0 ? cr : load_raw(in + 8 * J - 4)))),
     ...);
    cl = load_raw(in + 8 * (N - 1));
    cr = load_raw(in + 8 * (N - 1) + 4);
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
            with_lanes([&](auto lanes) {
                constexpr std::size_t kLanes = lanes.value;
                unsigned char* b = buf + 8 * first;
                uint32_t k = 0;
                for (; n - k >= kLanes; k += kLanes)
                    cbc_decrypt_lanes<fn.value, kLanes>(ctx, b + 8 * k, cl, cr, Lanes<kLanes>{});
                for (; k < n; ++k)
                    cbc_decrypt_lanes<fn.value, 1>(ctx, b + 8 * k, cl, cr, Lanes<1>{});
            });
        });
    });
    store_raw(chainl, cl);
    store_raw(chainr, cr);
    return 4 * groups;
}

void zqv_cbc_decrypt_apart(const BlowfishContext* ctx, const unsigned char* in, unsigned char* out,
                           uint32_t len, uint32_t* chainl, uint32_t* chainr) {
    const uint32_t blocks = len / 8;
    if (blocks == 0) return;
    uint32_t cl = load_raw(chainl), cr = load_raw(chainr);
    run_chosen(ZQV_USE_LANES, blocks, [&](int rounds, uint32_t first, uint32_t n) {
        with_rounds(rounds, [&](auto fn) {
            with_lanes([&](auto lanes) {
                constexpr std::size_t kLanes = lanes.value;
                const unsigned char* a = in + 8 * first;
                unsigned char* b = out + 8 * first;
                uint32_t k = 0;
                for (; n - k >= kLanes; k += kLanes)
                    cbc_decrypt_lanes_apart<fn.value, kLanes>(ctx, a + 8 * k, b + 8 * k, cl, cr,
                                                              Lanes<kLanes>{});
                for (; k < n; ++k)
                    cbc_decrypt_lanes_apart<fn.value, 1>(ctx, a + 8 * k, b + 8 * k, cl, cr,
                                                         Lanes<1>{});
            });
        });
    });
    store_raw(chainl, cl);
    store_raw(chainr, cr);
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
    return g_rounds[use].load(std::memory_order_relaxed);
}

int zqv_rounds_for_processor(int use) {
    return use < 0 || use >= ZQV_USES ? ZQV_ROUNDS_UNSET : processor_rounds(use);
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

int zqv_lanes_chosen(void) { return chosen_lanes(); }

int zqv_lanes_for_processor(void) { return processor_lanes(); }

bool zqv_lanes_force(int lanes) {
    if (lanes != 0 && lanes != 8 && lanes != 10 && lanes != 12) return false;
    g_lanes.store(lanes, std::memory_order_relaxed);
    return true;
}

bool zqv_rounds_force(int use, int rounds) {
    if (use < 0 || use >= ZQV_USES) return false;
    if (rounds != ZQV_ROUNDS_UNSET && !zqv_rounds_usable(use, rounds)) return false;
    g_rounds[use].store(rounds, std::memory_order_relaxed);
    return true;
}
