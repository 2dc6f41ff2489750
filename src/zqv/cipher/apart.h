// Internal to the library: CBC decryption from one buffer into another, for
// a caller that holds the whole ciphertext and wants the plaintext elsewhere
// without copying it first.
#pragma once

#include <cstdint>

#include "wide.h"
#include "zqv.h"

// Decrypts the len / 8 whole blocks at `in` into `out` in CBC mode from the
// chaining value (*chainl, *chainr: its 8 bytes in memory order), which is
// left holding the last ciphertext block. The two must not overlap.
ZQV_INTERNAL void zqv_cbc_decrypt_apart(const BlowfishContext* ctx, const unsigned char* in,
                                        unsigned char* out, uint32_t len, uint32_t* chainl,
                                        uint32_t* chainr);
