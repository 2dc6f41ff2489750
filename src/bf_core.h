// Internal to the cipher module: the rounds on register values and the
// big-endian half loads, shared by the block functions and the buffer modes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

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

// One round on (a, b) with P[i]: a ^= P[i]; b ^= F(a). The callers alternate
// the roles of the halves instead of swapping them.
#define ZQV_ROUND(c, a, b, i)                                                                  \
    do {                                                                                       \
        (a) ^= (c)->P[i];                                                                      \
        (b) ^= ::zqv_detail::F((c), (a));                                                      \
    } while (0)

// 16 rounds forward on register values, the final swap and the P[16], P[17]
// whitening included.
ZQV_INLINE void encrypt_words(const BlowfishContext* c, uint32_t& L, uint32_t& R) {
    uint32_t l = L, r = R;
    ZQV_ROUND(c, l, r, 0);
    ZQV_ROUND(c, r, l, 1);
    ZQV_ROUND(c, l, r, 2);
    ZQV_ROUND(c, r, l, 3);
    ZQV_ROUND(c, l, r, 4);
    ZQV_ROUND(c, r, l, 5);
    ZQV_ROUND(c, l, r, 6);
    ZQV_ROUND(c, r, l, 7);
    ZQV_ROUND(c, l, r, 8);
    ZQV_ROUND(c, r, l, 9);
    ZQV_ROUND(c, l, r, 10);
    ZQV_ROUND(c, r, l, 11);
    ZQV_ROUND(c, l, r, 12);
    ZQV_ROUND(c, r, l, 13);
    ZQV_ROUND(c, l, r, 14);
    ZQV_ROUND(c, r, l, 15);
    L = r ^ c->P[17];
    R = l ^ c->P[16];
}

ZQV_INLINE void decrypt_words(const BlowfishContext* c, uint32_t& L, uint32_t& R) {
    uint32_t l = L, r = R;
    ZQV_ROUND(c, l, r, 17);
    ZQV_ROUND(c, r, l, 16);
    ZQV_ROUND(c, l, r, 15);
    ZQV_ROUND(c, r, l, 14);
    ZQV_ROUND(c, l, r, 13);
    ZQV_ROUND(c, r, l, 12);
    ZQV_ROUND(c, l, r, 11);
    ZQV_ROUND(c, r, l, 10);
    ZQV_ROUND(c, l, r, 9);
    ZQV_ROUND(c, r, l, 8);
    ZQV_ROUND(c, l, r, 7);
    ZQV_ROUND(c, r, l, 6);
    ZQV_ROUND(c, l, r, 5);
    ZQV_ROUND(c, r, l, 4);
    ZQV_ROUND(c, l, r, 3);
    ZQV_ROUND(c, r, l, 2);
    L = r ^ c->P[0];
    R = l ^ c->P[1];
}

} // namespace zqv_detail
