// Whole-buffer ECB and CBC modes, in place, with random fill of the last block.
#include <cstring>

#include "bf_core.h"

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

} // namespace

uint32_t BlowfishEncryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len) {
    if (ctx == nullptr) return 0;
    const uint32_t total = random_fill(buf, len);
    for (uint32_t off = 0; off < total; off += 8) {
        uint32_t L = load_be(buf + off), R = load_be(buf + off + 4);
        zqv_detail::encrypt_words(ctx, L, R);
        store_be(buf + off, L);
        store_be(buf + off + 4, R);
    }
    return total;
}

uint32_t BlowfishDecryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len) {
    if (ctx == nullptr) return 0;
    const uint32_t groups = len / 4;
    // A last block with at least its left half inside len is decrypted whole.
    for (uint32_t g = 0; g < groups; g += 2) {
        unsigned char* b = buf + 4 * g;
        uint32_t L = load_be(b), R = load_be(b + 4);
        zqv_detail::decrypt_words(ctx, L, R);
        store_be(b, L);
        store_be(b + 4, R);
    }
    return 4 * groups;
}

uint32_t BlowfishCBCEncryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len,
                                  uint32_t* chainl, uint32_t* chainr) {
    if (ctx == nullptr) return 0;
    const uint32_t total = random_fill(buf, len);
    if (total == 0) return 0;
    // XOR with the chain is byte-wise, so it may be done on the big-endian
    // values; the chain stays in registers for the whole buffer.
    uint32_t cl = load_be(chainl), cr = load_be(chainr);
    for (uint32_t off = 0; off < total; off += 8) {
        cl ^= load_be(buf + off);
        cr ^= load_be(buf + off + 4);
        zqv_detail::encrypt_words(ctx, cl, cr);
        store_be(buf + off, cl);
        store_be(buf + off + 4, cr);
    }
    store_be(chainl, cl);
    store_be(chainr, cr);
    return total;
}

uint32_t BlowfishCBCDecryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len,
                                  uint32_t* chainl, uint32_t* chainr) {
    if (ctx == nullptr) return 0;
    const uint32_t groups = len / 4;
    if (groups == 0) return 0;
    uint32_t cl = load_be(chainl), cr = load_be(chainr);
    for (uint32_t g = 0; g < groups; g += 2) {
        unsigned char* b = buf + 4 * g;
        const uint32_t yl = load_be(b), yr = load_be(b + 4);
        uint32_t L = yl, R = yr;
        zqv_detail::decrypt_words(ctx, L, R);
        store_be(b, L ^ cl);
        store_be(b + 4, R ^ cr);
        cl = yl;
        cr = yr;
    }
    store_be(chainl, cl);
    store_be(chainr, cr);
    return 4 * groups;
}
