// Internal to the codec: what the file driver needs of the coder beyond
// zqv.h, so that it can read straight into place and decrypt on several
// threads while the coder keeps the format's bookkeeping.
#pragma once

#include <cstddef>

#include "cipher/wide.h"
#include "zqv.h"

// Bytes that an update puts in front of its input in `out`: input placed at
// out + zqv_coder_lead(c) is coded without being moved.
ZQV_INTERNAL size_t zqv_coder_lead(const zqv_coder* c);

// Input bytes that the run still decodes: for a decryption of known size,
// up to the block that completes the plaintext (after the first update of
// an input below 16 bytes, none); SIZE_MAX otherwise.
ZQV_INTERNAL size_t zqv_coder_wants(const zqv_coder* c);

// A decryption's update that leaves the CBC decryption to the caller: on
// return out[0, *span) holds whole ciphertext blocks (the coder's chaining
// value already past them), to be decrypted in place in CBC mode from the
// 8 bytes at chain; the first *out_len bytes of them are then plaintext.
ZQV_INTERNAL int zqv_coder_update_deferred(zqv_coder* c, const unsigned char* in, size_t in_len,
                                           unsigned char* out, size_t* out_len, size_t* span,
                                           unsigned char* chain);

// CBC decryption of whole blocks in pieces the buffer functions take.
ZQV_INTERNAL void zqv_cbc_decrypt_span(const BlowfishContext* ctx, unsigned char* p, size_t len,
                                       unsigned char* chain);
