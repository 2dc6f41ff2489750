// Internal to the library: CBC encryption with widened S-box tables, which the
// codec builds once per call from a key schedule, and the choice of the round
// code that the buffer functions run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zqv.h"

#if defined(__GNUC__)
#define ZQV_INTERNAL __attribute__((visibility("hidden")))
#else
#define ZQV_INTERNAL
#endif

// Every word w of the key schedule widened to the 64-bit x << 32 | (x & 0xFFFFFF).
// A half kept in that form holds its value in the high word and its low 24
// bits, plus at most two carry bits above them, in the low word. The index of
// bits 16..23 is then one 32-bit shift of the low word: the carries make it
// at most 1023, and S1 is stored four times over to match.
struct ZqvWideTables {
    uint64_t S0[256];
    uint64_t S1[4 * 256];
    uint64_t S2[256];
    uint64_t S3[256];
    uint64_t P[18];
};

// Writes the widened tables of ctx into *w (about 14 KiB; a microsecond or two).
ZQV_INTERNAL void zqv_wide_build(ZqvWideTables* w, const BlowfishContext* ctx);

// BlowfishCBCEncryptBuffer with the same result, fill and chaining, run with
// the fastest encryption rounds for this processor among the widened ones
// (w, built from ctx) and those on ctx itself.
ZQV_INTERNAL uint32_t zqv_wide_cbc_encrypt_buffer(const BlowfishContext* ctx,
                                                  const ZqvWideTables* w, unsigned char* buf,
                                                  uint32_t len, uint32_t* chainl,
                                                  uint32_t* chainr);

// The CBC encryption of whole blocks (total a nonzero multiple of 8) over
// widened tables: portable code, and x86-64 assembly where the build has it.
ZQV_INTERNAL void zqv_wide_cbc_blocks(const ZqvWideTables* w, unsigned char* buf, uint32_t total,
                                      uint32_t* chainl, uint32_t* chainr);
ZQV_INTERNAL void zqv_wide_cbc_blocks_asm(const ZqvWideTables* w, unsigned char* buf,
                                          uint32_t total, uint32_t* chainl, uint32_t* chainr);

// --- Round choice -------------------------------------------------------------
// The round code of each use is fixed by the processor's vendor and features,
// the same in every run; tests and benchmarks may force another.

enum : int {
    ZQV_ROUNDS_UNSET = 0,
    ZQV_ROUNDS_PLAIN = 1,     // shifts and zero extensions, any processor
    ZQV_ROUNDS_BEXTR = 2,     // BMI1 BEXTR for the middle indices (x86-64)
    ZQV_ROUNDS_WIDE = 3,      // widened tables, portable code
    ZQV_ROUNDS_WIDE_ASM = 4,  // widened tables, x86-64 assembly
};

enum : int {
    ZQV_USE_LANES = 0,  // independent blocks: ECB both ways, CBC decryption
    ZQV_USE_CHAIN = 1,  // BlowfishCBCEncryptBuffer
    ZQV_USE_WIDE = 2,   // zqv_wide_cbc_encrypt_buffer
    ZQV_USES = 3,
};

// Rounds chosen for a use, ZQV_ROUNDS_UNSET before its first call.
ZQV_INTERNAL int zqv_rounds_chosen(int use);
// The rounds that this processor runs for a use.
ZQV_INTERNAL int zqv_rounds_for_processor(int use);
// Whether this build and processor can run `rounds` for `use`.
ZQV_INTERNAL bool zqv_rounds_usable(int use, int rounds);
// Fixes the rounds of a use (tests, benchmarks); ZQV_ROUNDS_UNSET gives it
// back to the processor's choice at its next call. Returns false, changing nothing, for rounds
// that are not usable.
ZQV_INTERNAL bool zqv_rounds_force(int use, int rounds);

// --- Lane choice --------------------------------------------------------------
// Independent blocks (ZQV_USE_LANES) go through the rounds 8, 10 or 12 at a
// time, by the processor; the bytes are the same.
ZQV_INTERNAL int zqv_lanes_chosen(void);
ZQV_INTERNAL int zqv_lanes_for_processor(void);
// Fixes the count (8, 10 or 12; 0 gives it back to the processor). False,
// changing nothing, for any other count.
ZQV_INTERNAL bool zqv_lanes_force(int lanes);
