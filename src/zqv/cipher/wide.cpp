// CBC encryption over widened S-box tables.
//
// A half h is carried as the 64-bit H = h << 32 | (h & 0xFFFFFF) + c << 24,
// with c from 0 to 3. The widened F sums and xors the widened entries in
// 64 bits: in the low word every entry is below 2^24, so bits 0..23 follow
// F's own low bits, at most two carry bits (c = 0..2) rise above them, and no
// carry reaches the high word, which therefore holds F exactly. Xoring F into
// the other half xors the carry bits too, which keeps c within 0..3. So:
// - bits 24..31 index S0: H >> 56;
// - bits 16..23 index S1: (low word) >> 16 = c << 8 | bits 16..23, an index
//   below 1024 into four copies of S1;
// - bits 8..15 and 0..7 index S2 and S3 from the low word as usual.
// The index that feeds the first addition is one instruction away from the
// half, like the other first index, which takes a cycle off the round where
// a shift and a zero extension, or a two-cycle BEXTR, would be needed.
#include <cstddef>
#include <cstring>

#include "rounds.h"
#include "wide.h"

using zqv_detail::load_be;
using zqv_detail::store_be;

namespace {

constexpr uint64_t widen(uint32_t x) {
    return uint64_t{x} << 32 | (x & 0xFFFFFFu);
}

ZQV_INLINE uint64_t wide_f(const ZqvWideTables* w, uint64_t x) {
    return ((w->S0[x >> 56] + w->S1[static_cast<uint32_t>(x) >> 16]) ^ w->S2[(x >> 8) & 0xFF]) +
           w->S3[x & 0xFF];
}

#define ZQV_WIDE_ROUND(w, a, b, i) ((b) = ((b) ^ (w)->P[i]) ^ wide_f((w), (a)))

} // namespace

void zqv_wide_build(ZqvWideTables* w, const BlowfishContext* ctx) {
    for (int i = 0; i < 256; ++i) {
        w->S0[i] = widen(ctx->S[0][i]);
        w->S2[i] = widen(ctx->S[2][i]);
        w->S3[i] = widen(ctx->S[3][i]);
        w->S1[i] = widen(ctx->S[1][i]);
    }
    for (int k = 1; k < 4; ++k)
        std::memcpy(w->S1 + 256 * k, w->S1, 256 * sizeof w->S1[0]);
    for (int i = 0; i < 18; ++i)
        w->P[i] = widen(ctx->P[i]);
}

// The loop of cbc_encrypt_blocks (modes.cpp) over widened halves: x and y
// carry the last block's halves before the P[17] whitening, widened.
void zqv_wide_cbc_blocks(const ZqvWideTables* w, unsigned char* buf, uint32_t total,
                         uint32_t* chainl, uint32_t* chainr) {
    const uint32_t p17 = static_cast<uint32_t>(w->P[17] >> 32);
    const uint32_t in_white = static_cast<uint32_t>(w->P[0] >> 32) ^ p17;
    uint64_t x = widen(load_be(chainl) ^ p17), y = widen(load_be(chainr));
    for (uint32_t off = 0; off < total; off += 8) {
        uint64_t l = widen(load_be(buf + off) ^ in_white) ^ x;
        uint64_t r = widen(load_be(buf + off + 4)) ^ y;
        for (int i = 1; i <= 16; i += 2) {
            ZQV_WIDE_ROUND(w, l, r, i);
            ZQV_WIDE_ROUND(w, r, l, i + 1);
        }
        x = r;
        y = l;
        store_be(buf + off, static_cast<uint32_t>(x >> 32) ^ p17);
        store_be(buf + off + 4, static_cast<uint32_t>(y >> 32));
    }
    store_be(chainl, static_cast<uint32_t>(x >> 32) ^ p17);
    store_be(chainr, static_cast<uint32_t>(y >> 32));
}

#if ZQV_HAVE_WIDE_ASM

// The same loop in assembly: compiled, the shift of the S1 index becomes a
// shift and a zero extension again. Table offsets within ZqvWideTables.
#define ZQV_W_S1 "2048"
#define ZQV_W_S2 "10240"
#define ZQV_W_S3 "12288"
#define ZQV_W_P "14336"
static_assert(offsetof(ZqvWideTables, S1) == 2048 && offsetof(ZqvWideTables, S2) == 10240 &&
                  offsetof(ZqvWideTables, S3) == 12288 && offsetof(ZqvWideTables, P) == 14336,
              "the assembly's table offsets");

// b ^= P[i] ^ F(a) on widened halves. The S0 and S1 indices take one
// instruction each (the moves are renames), S2's and S3's too: they enter F
// one and two operations later, so only the first two are on the chain.
#define ZQV_W_ROUND(a, b, i)                                                                       \
    "movq %[" a "], %[t0]\n\t"                                                                     \
    "shrq $56, %[t0]\n\t"                                                                          \
    "movl %k[" a "], %k[t1]\n\t"                                                                   \
    "shrl $16, %k[t1]\n\t"                                                                         \
    "movzbl %h[" a "], %k[t2]\n\t"                                                                 \
    "movzbl %b[" a "], %k[t3]\n\t"                                                                 \
    "movq " ZQV_W_S1 "(%[w],%[t1],8), %[t1]\n\t"                                                   \
    "addq (%[w],%[t0],8), %[t1]\n\t"                                                               \
    "xorq " ZQV_W_S2 "(%[w],%[t2],8), %[t1]\n\t"                                                   \
    "addq " ZQV_W_S3 "(%[w],%[t3],8), %[t1]\n\t"                                                   \
    "xorq " ZQV_W_P "+8*" #i "(%[w]), %[" b "]\n\t"                                                \
    "xorq %[t1], %[" b "]\n\t"

// 16 rounds on the block whose left half is in register a, right half in b.
#define ZQV_W_ROUNDS(a, b)                                                                         \
    ZQV_W_ROUND(a, b, 1) ZQV_W_ROUND(b, a, 2) ZQV_W_ROUND(a, b, 3) ZQV_W_ROUND(b, a, 4)            \
    ZQV_W_ROUND(a, b, 5) ZQV_W_ROUND(b, a, 6) ZQV_W_ROUND(a, b, 7) ZQV_W_ROUND(b, a, 8)            \
    ZQV_W_ROUND(a, b, 9) ZQV_W_ROUND(b, a, 10) ZQV_W_ROUND(a, b, 11) ZQV_W_ROUND(b, a, 12)         \
    ZQV_W_ROUND(a, b, 13) ZQV_W_ROUND(b, a, 14) ZQV_W_ROUND(a, b, 15) ZQV_W_ROUND(b, a, 16)

// Widens the 32-bit value in register v in place, with t as scratch.
#define ZQV_W_WIDEN(v, t)                                                                          \
    "movl %k[" v "], %k[" t "]\n\t"                                                                \
    "andl $0xFFFFFF, %k[" t "]\n\t"                                                                \
    "shlq $32, %[" v "]\n\t"                                                                       \
    "orq %[" t "], %[" v "]\n\t"

// One block at offset off of p. On entry register x holds the last block's
// left half before its whitening and y its right half, widened; the block's
// halves are formed in those registers, and after the rounds its left half
// (unwhitened) is in y and its right half in x. So the next block runs with
// the registers' roles exchanged, and no moves are needed between blocks.
#define ZQV_W_BLOCK(x, y, off)                                                                     \
    "movl " off "(%[p]), %k[t0]\n\t"                                                               \
    "movl " off "+4(%[p]), %k[t1]\n\t"                                                             \
    "bswapl %k[t0]\n\t"                                                                            \
    "bswapl %k[t1]\n\t"                                                                            \
    "xorl %k[white], %k[t0]\n\t"                                                                   \
    ZQV_W_WIDEN("t0", "t2") ZQV_W_WIDEN("t1", "t3")                                                \
    "xorq %[t0], %[" x "]\n\t"                                                                     \
    "xorq %[t1], %[" y "]\n\t"                                                                     \
    ZQV_W_ROUNDS(x, y)                                                                             \
    "movq %[" y "], %[t0]\n\t"                                                                     \
    "movq %[" x "], %[t1]\n\t"                                                                     \
    "shrq $32, %[t0]\n\t"                                                                          \
    "shrq $32, %[t1]\n\t"                                                                          \
    "xorl %k[p17], %k[t0]\n\t"                                                                     \
    "bswapl %k[t0]\n\t"                                                                            \
    "bswapl %k[t1]\n\t"                                                                            \
    "movl %k[t0], " off "(%[p])\n\t"                                                               \
    "movl %k[t1], " off "+4(%[p])\n\t"

void zqv_wide_cbc_blocks_asm(const ZqvWideTables* w, unsigned char* buf, uint32_t total,
                             uint32_t* chainl, uint32_t* chainr) {
    if (total == 0) return;
    const uint32_t p17 = static_cast<uint32_t>(w->P[17] >> 32);
    const uint32_t in_white = static_cast<uint32_t>(w->P[0] >> 32) ^ p17;
    uint64_t x = widen(load_be(chainl) ^ p17), y = widen(load_be(chainr));
    unsigned char* p = buf;
    unsigned char* const pairs_end = buf + (total & ~15u);
    const uint64_t odd = total & 8;
    uint64_t t0, t1, t3;
    // S2's index comes from bits 8..15 as a high-byte register (%ah and the
    // like), so the halves live in a, b, c or d and its scratch register must
    // need no REX prefix: rsi.
    uint64_t t2;
    __asm__ volatile(
        "cmpq %[end], %[p]\n\t"
        "jae 2f\n\t"
        ".p2align 5\n\t"
        "1:\n\t"
        ZQV_W_BLOCK("x", "y", "0")
        ZQV_W_BLOCK("y", "x", "8")
        "addq $16, %[p]\n\t"
        "cmpq %[end], %[p]\n\t"
        "jb 1b\n\t"
        "2:\n\t"
        "testq %[odd], %[odd]\n\t"
        "jz 3f\n\t"
        ZQV_W_BLOCK("x", "y", "0")
        "3:\n\t"
        : [p] "+r"(p), [x] "+Q"(x), [y] "+Q"(y), [t0] "=&r"(t0), [t1] "=&r"(t1),
          [t2] "=&S"(t2), [t3] "=&r"(t3)
        : [w] "r"(w), [end] "r"(pairs_end), [odd] "r"(odd), [white] "r"(in_white),
          [p17] "r"(p17)
        : "cc", "memory");
    // The last ciphertext block is the chaining value.
    std::memcpy(chainl, buf + total - 8, 4);
    std::memcpy(chainr, buf + total - 4, 4);
}

#endif
