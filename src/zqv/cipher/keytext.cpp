// Key text check and disposal of a heap key schedule.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string.h>

#include "zqv.h"

uint16_t BlowfishCheckKey(char* text) {
    // Keep bytes whose signed value is above 32: visible ASCII and 0x7F.
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in) {
        if (static_cast<signed char>(*in) > 32) *out++ = *in;
    }
    *out = '\0';
    const size_t n = static_cast<size_t>(out - text);
    return (n >= 8 && n <= 56) ? 0 : 0xFFFF;
}

void BlowfishDeleteKey(BlowfishContext* ctx) {
    if (ctx == nullptr) return;
    // explicit_bzero is a write the compiler may not drop before the free.
    explicit_bzero(ctx, sizeof *ctx);
    std::free(ctx);
}

int zqv_key_from_password(BlowfishContext* ctx, const char* password, size_t len) {
    if (ctx == nullptr) return ZQV_ENOCTX;
    if (password == nullptr && len != 0) return ZQV_EINVAL;
    // The schedule reads at most the first 72 key bytes, cycled over the key's
    // length, so the kept bytes beyond them need only be counted.
    unsigned char key[72] = {};
    size_t n = 0;
    for (size_t i = 0; i < len && password[i] != '\0'; ++i) {
        if (static_cast<signed char>(password[i]) <= 32) continue;
        if (n < sizeof key) key[n] = static_cast<unsigned char>(password[i]);
        ++n;
    }
    Blowfish_Init(ctx, key, static_cast<int32_t>(n < INT32_MAX ? n : INT32_MAX));
    explicit_bzero(key, sizeof key);
    if (n == 0) return ZQV_KEY_EMPTY;
    return n >= 8 && n <= 56 ? ZQV_KEY_GOOD : ZQV_KEY_LENGTH;
}
