// The known-answer self-test of the block cipher.
#include <cstdlib>
#include <cstring>

#include "zqv.h"

namespace {

// Encrypts and decrypts one block in place; true when both directions match.
bool check_vector(const BlowfishContext* ctx, unsigned char* block, const unsigned char* plain,
                  const unsigned char* cipher) {
    auto* l = reinterpret_cast<uint32_t*>(block);
    auto* r = reinterpret_cast<uint32_t*>(block + 4);
    Blowfish_Encrypt(ctx, l, r);
    const bool enc_ok = std::memcmp(block, cipher, 8) == 0;
    Blowfish_Decrypt(ctx, l, r);
    const bool dec_ok = std::memcmp(block, plain, 8) == 0;
    return enc_ok && dec_ok;
}

} // namespace

uint16_t BlowfishSelftest() {
    auto* ctx = static_cast<BlowfishContext*>(std::malloc(sizeof(BlowfishContext)));
    if (ctx == nullptr) return 0x8000;

    // Set up afresh on every call, so that the test works on copies.
    const unsigned char key1[8] = {0x1C, 0x58, 0x7F, 0x1C, 0x13, 0x92, 0x4F, 0xEF};
    const unsigned char plain1[8] = {0x30, 0x55, 0x32, 0x28, 0x6D, 0x6F, 0x29, 0x5A};
    const unsigned char cipher1[8] = {0x55, 0xCB, 0x37, 0x74, 0xD1, 0x3E, 0xF2, 0x01};
    const unsigned char plain2[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    const unsigned char cipher2[8] = {0xCC, 0x91, 0x73, 0x2B, 0x80, 0x22, 0xF6, 0x84};
    static const char key2[] = "Who is John Galt?";
    alignas(4) unsigned char block[8];

    Blowfish_Init(ctx, key1, 8);
    std::memcpy(block, plain1, 8);
    bool ok = check_vector(ctx, block, plain1, cipher1);

    Blowfish_Init(ctx, reinterpret_cast<const unsigned char*>(key2), 17);
    std::memcpy(block, plain2, 8);
    ok = check_vector(ctx, block, plain2, cipher2) && ok;

    BlowfishDeleteKey(ctx);
    return ok ? 0 : 0x8000;
}
