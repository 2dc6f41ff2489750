// Internal to the cipher module: the rounds on register values and the
// big-endian half loads, shared by the block functions and the buffer modes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "zqv.h"

#if defined(__GNUC__)
#define ZQV_INLINE inline __attribute__((always_inline))
#else
#define ZQV_INLINE inline
#endif

namespace zqv_detail {

ZQV_INLINE uint32_t load_be(const void* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
    return w;
}

ZQV_INLINE void store_be(void* p, uint32_t w) {
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
    std::memcpy(p, &w, 4);
}

ZQV_INLINE uint32_t F(const BlowfishContext* c, uint32_t x) {
    return ((c->S[0][x >> 24] + c->S[1][(x >> 16) & 0xFF]) ^ c->S[2][(x >> 8) & 0xFF]) +
           c->S[3][x & 0xFF];
}

// F or an equivalent of it; the rounds below take one as a template argument.
using RoundF = uint32_t (*)(const BlowfishContext*, uint32_t);

#if defined(__x86_64__) && defined(__GNUC__) && !defined(ZQV_NO_BEXTR)
#define ZQV_HAVE_BEXTR 1
// The widened-table encryption loop in assembly (wide.cpp), for any x86-64.
#define ZQV_HAVE_WIDE_ASM 1
// Bits Shift..Shift+7 of x, zero-extended, in one BMI1 BEXTR instead of a
// shift and a zero extension. Written as assembly so that the code builds for
// any x86-64; run it only where the processor reports BMI1.
template <unsigned Shift> ZQV_INLINE uint64_t bextr8(uint32_t x) {
    uint64_t r;
    __asm__("bextr %2, %q1, %0" : "=r"(r) : "r"(x), "r"(uint64_t{0x800u | Shift}));
    return r;
}

// F with every S-box index one instruction away from x, which takes a cycle
// off each round's latency.
ZQV_INLINE uint32_t F_bextr(const BlowfishContext* c, uint32_t x) {
    return ((c->S[0][x >> 24] + c->S[1][bextr8<16>(x)]) ^ c->S[2][bextr8<8>(x)]) +
           c->S[3][x & 0xFF];
}
#endif

// One round with the P-array folded into the half that F's output lands in:
// b = b ^ P[i] ^ Fn(a), Fn being F or an equivalent. The xor with P[i] does not
// wait for Fn, so each round's latency is Fn's alone. The callers alternate
// the roles of the halves instead of swapping them.
#define ZQV_ROUND(Fn, c, a, b, i) ((b) = ((b) ^ (c)->P[i]) ^ Fn((c), (a)))

// The 16 rounds of encryption between the whitening steps: l enters already
// xored with P[0]; the block leaves as (r ^ P[17], l).
template <RoundF Fn = F>
ZQV_INLINE void encrypt_rounds(const BlowfishContext* c, uint32_t& l, uint32_t& r) {
    ZQV_ROUND(Fn, c, l, r, 1);
    ZQV_ROUND(Fn, c, r, l, 2);
    ZQV_ROUND(Fn, c, l, r, 3);
    ZQV_ROUND(Fn, c, r, l, 4);
    ZQV_ROUND(Fn, c, l, r, 5);
    ZQV_ROUND(Fn, c, r, l, 6);
    ZQV_ROUND(Fn, c, l, r, 7);
    ZQV_ROUND(Fn, c, r, l, 8);
    ZQV_ROUND(Fn, c, l, r, 9);
    ZQV_ROUND(Fn, c, r, l, 10);
    ZQV_ROUND(Fn, c, l, r, 11);
    ZQV_ROUND(Fn, c, r, l, 12);
    ZQV_ROUND(Fn, c, l, r, 13);
    ZQV_ROUND(Fn, c, r, l, 14);
    ZQV_ROUND(Fn, c, l, r, 15);
    ZQV_ROUND(Fn, c, r, l, 16);
}

// 16 rounds forward on register values, the final swap and the P[0], P[17]
// whitening included.
ZQV_INLINE void encrypt_words(const BlowfishContext* c, uint32_t& L, uint32_t& R) {
    uint32_t l = L ^ c->P[0], r = R;
    encrypt_rounds(c, l, r);
    L = r ^ c->P[17];
    R = l;
}

ZQV_INLINE void decrypt_words(const BlowfishContext* c, uint32_t& L, uint32_t& R) {
    uint32_t l = L ^ c->P[17], r = R;
    ZQV_ROUND(F, c, l, r, 16);
    ZQV_ROUND(F, c, r, l, 15);
    ZQV_ROUND(F, c, l, r, 14);
    ZQV_ROUND(F, c, r, l, 13);
    ZQV_ROUND(F, c, l, r, 12);
    ZQV_ROUND(F, c, r, l, 11);
    ZQV_ROUND(F, c, l, r, 10);
    ZQV_ROUND(F, c, r, l, 9);
    ZQV_ROUND(F, c, l, r, 8);
    ZQV_ROUND(F, c, r, l, 7);
    ZQV_ROUND(F, c, l, r, 6);
    ZQV_ROUND(F, c, r, l, 5);
    ZQV_ROUND(F, c, l, r, 4);
    ZQV_ROUND(F, c, r, l, 3);
    ZQV_ROUND(F, c, l, r, 2);
    ZQV_ROUND(F, c, r, l, 1);
    L = r ^ c->P[0];
    R = l;
}

// --- Several independent blocks at once ----------------------------------------
// Lane j holds one block as l[j], r[j]. All lanes go through each round
// together, so the S-box loads of one lane overlap the work of the others.
// The lanes are expanded as parameter packs, so they become straight-line
// code on registers whatever the optimiser's unrolling limits.

template <std::size_t N> using Lanes = std::make_index_sequence<N>;

template <RoundF Fn, std::size_t N, std::size_t... J>
ZQV_INLINE void round_lanes(const BlowfishContext* c, uint32_t (&a)[N], uint32_t (&b)[N], int i,
                            std::index_sequence<J...>) {
    const uint32_t p = c->P[i];
    ((b[J] = (b[J] ^ p) ^ Fn(c, a[J])), ...);
}

// The final swap with the whitening word w.
template <std::size_t N, std::size_t... J>
ZQV_INLINE void swap_lanes(uint32_t (&l)[N], uint32_t (&r)[N], uint32_t w,
                           std::index_sequence<J...>) {
    uint32_t t;
    ((t = l[J], l[J] = r[J] ^ w, r[J] = t), ...);
}

template <std::size_t N, std::size_t... J>
ZQV_INLINE void xor_lanes(uint32_t (&a)[N], uint32_t w, std::index_sequence<J...>) {
    ((a[J] ^= w), ...);
}

template <RoundF Fn, std::size_t N>
ZQV_INLINE void encrypt_lanes(const BlowfishContext* c, uint32_t (&l)[N], uint32_t (&r)[N]) {
    xor_lanes(l, c->P[0], Lanes<N>{});
    for (int i = 1; i <= 16; i += 2) {
        round_lanes<Fn>(c, l, r, i, Lanes<N>{});
        round_lanes<Fn>(c, r, l, i + 1, Lanes<N>{});
    }
    swap_lanes(l, r, c->P[17], Lanes<N>{});
}

template <RoundF Fn, std::size_t N>
ZQV_INLINE void decrypt_lanes(const BlowfishContext* c, uint32_t (&l)[N], uint32_t (&r)[N]) {
    xor_lanes(l, c->P[17], Lanes<N>{});
    for (int i = 16; i >= 2; i -= 2) {
        round_lanes<Fn>(c, l, r, i, Lanes<N>{});
        round_lanes<Fn>(c, r, l, i - 1, Lanes<N>{});
    }
    swap_lanes(l, r, c->P[0], Lanes<N>{});
}

} // namespace zqv_detail
