// Blowfish key schedule and single-block encryption and decryption.
#include <cstring>

#include "rounds.h"

using zqv_detail::load_be;
using zqv_detail::store_be;

void Blowfish_Init(BlowfishContext* ctx, const unsigned char* key, int32_t keylen) {
    std::memcpy(ctx->S, bfinit + 18, sizeof ctx->S);

    // The key is cycled over the 72 bytes the P-array takes; a length of 1
    // or less keeps the position at 0.
    int32_t pos = 0;
    for (int i = 0; i < 18; ++i) {
        uint32_t w = 0;
        for (int k = 0; k < 4; ++k) {
            w = (w << 8) | key[pos];
            if (++pos >= keylen) pos = 0;
        }
        ctx->P[i] = bfinit[i] ^ w;
    }

    uint32_t L = 0, R = 0;
    for (int i = 0; i < 18; i += 2) {
        zqv_detail::encrypt_words(ctx, L, R);
        ctx->P[i] = L;
        ctx->P[i + 1] = R;
    }
    for (auto& box : ctx->S) {
        for (int i = 0; i < 256; i += 2) {
            zqv_detail::encrypt_words(ctx, L, R);
            box[i] = L;
            box[i + 1] = R;
        }
    }
}

void Blowfish_Encrypt(const BlowfishContext* ctx, uint32_t* left, uint32_t* right) {
    uint32_t L = load_be(left), R = load_be(right);
    zqv_detail::encrypt_words(ctx, L, R);
    store_be(left, L);
    store_be(right, R);
}

void Blowfish_Decrypt(const BlowfishContext* ctx, uint32_t* left, uint32_t* right) {
    uint32_t L = load_be(left), R = load_be(right);
    zqv_detail::decrypt_words(ctx, L, R);
    store_be(left, L);
    store_be(right, R);
}
