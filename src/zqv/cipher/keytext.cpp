// Key text check and disposal of a heap key schedule.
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
