/* What the page's worker calls: one run at a time over one buffer of this
 * file, so the JavaScript side never allocates in the module's memory and the
 * key schedule, the coder and the data stay where they can be wiped. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zqv.h"

/* Input of one update, coded in place; File.stream() reads are up to 2 MiB. */
#define ZQV_WEB_BUFFER (2u << 20)

/* What zqv_looks_random looks at: the first bytes of a decryption's output. */
#define ZQV_WEB_HEAD 4096u

static BlowfishContext key;
static zqv_coder coder;
static unsigned char buffer[ZQV_CODER_ROOM(ZQV_WEB_BUFFER)];
static unsigned char head[ZQV_WEB_HEAD];
static size_t head_len;

/* The buffer functions' random fill (modes.cpp) links to Random32, whose
 * device reader is not built here; the coder takes its random bytes from the
 * caller, so this is never called and only completes the link. */
uint32_t Random32(void) {
    uint32_t w;
    if (zqv_random_bytes(&w, sizeof w) != ZQV_OK) abort();
    return w;
}

unsigned char* zqv_web_buffer(void) { return buffer; }
size_t zqv_web_buffer_size(void) { return ZQV_WEB_BUFFER; }
/* The room an update needs beyond its input, as zqv.h counts it. */
size_t zqv_web_slack(void) { return zqv_coder_room(0); }

/* The library's numbers that the worker compares results with, so that it
 * holds no copies of them. */
int zqv_web_code(int which) {
    switch (which) {
    case 0: return ZQV_EPARTIAL;
    case 1: return ZQV_ERANDOM;
    case 2: return ZQV_KEY_GOOD;
    case 3: return ZQV_KEY_EMPTY;
    default: return ZQV_EINVAL;
    }
}

/* Keeps the first bytes of the output for zqv_web_looks_random. */
static void keep_head(size_t len) {
    if (head_len >= ZQV_WEB_HEAD || len == 0) return;
    const size_t n = len < ZQV_WEB_HEAD - head_len ? len : ZQV_WEB_HEAD - head_len;
    memcpy(head + head_len, buffer, n);
    head_len += n;
}

/* --- Decryption over several workers ---------------------------------------
 * Each worker keys its own module (zqv_web_key) and decrypts slices of the
 * body: the buffer holds the slice's chaining value (the 8 ciphertext bytes
 * before it, or the initialisation vector for the first) and then the slice. */

/* Decrypts the len bytes (a multiple of 8) after the buffer's first 8 in
 * place, chained from those 8: len, or ZQV_EINVAL. */
long zqv_web_cbc_decrypt(size_t len) {
    if (len > ZQV_WEB_BUFFER - 8 || len % 8 != 0) return ZQV_EINVAL;
    uint32_t chain[2];
    memcpy(chain, buffer, sizeof chain);
    BlowfishCBCDecryptBuffer(&key, buffer + 8, (uint32_t)len, &chain[0], &chain[1]);
    explicit_bzero(chain, sizeof chain);
    return (long)len;
}

/* The head block in the buffer's first 8 bytes, decrypted in place: the
 * initialisation vector. */
void zqv_web_decrypt_head(void) { BlowfishDecryptBuffer(&key, buffer, 8); }

/* Adds the buffer's first len bytes to the output's head (for
 * zqv_web_looks_random), for output that the coder did not make; gives how
 * many more bytes the head takes (0: it is whole), so that the worker copies
 * no more than that and needs no copy of the head's size. */
size_t zqv_web_keep(size_t len) {
    if (len <= ZQV_WEB_BUFFER) keep_head(len);
    return ZQV_WEB_HEAD - head_len;
}

/* Wipes the buffer's first len bytes. */
void zqv_web_wipe(size_t len) {
    explicit_bzero(buffer, len < sizeof buffer ? len : sizeof buffer);
}

/* 1 when the run's output so far looks like the output of a wrong password. */
int zqv_web_looks_random(void) { return zqv_looks_random(head, head_len); }

int zqv_web_selftest(void) { return BlowfishSelftest() == 0; }

/* Builds the key from the first len bytes of the buffer (the password as
 * UTF-8), then wipes them. A ZQV_KEY_ result. */
int zqv_web_key(size_t len) {
    if (len > ZQV_WEB_BUFFER) return ZQV_EINVAL;
    const int r = zqv_key_from_password(&key, (const char*)buffer, len);
    explicit_bzero(buffer, len);
    return r;
}

/* Starts a run under the key: a decryption of an input of `size` bytes (a
 * double, which holds every file size exactly), or an encryption whose
 * initialisation vector comes from the system's random source. */
int zqv_web_start(int decrypt, double size) {
    explicit_bzero(head, sizeof head);
    head_len = 0;
    if (decrypt) return zqv_decrypt_init(&coder, &key, (uint64_t)size);
    unsigned char iv[8];
    int r = zqv_random_bytes(iv, sizeof iv);
    if (r == ZQV_OK) r = zqv_encrypt_init(&coder, &key, iv);
    explicit_bzero(iv, sizeof iv);
    return r;
}

/* Codes the first len bytes of the buffer in place: the output's length, or
 * a negative result code. */
long zqv_web_update(size_t len) {
    if (len > ZQV_WEB_BUFFER) return ZQV_EINVAL;
    size_t out = 0;
    const int r = zqv_coder_update(&coder, buffer, len, buffer, &out);
    if (r != ZQV_OK) return r;
    keep_head(out);
    return (long)out;
}

/* Ends the run into the buffer: the last bytes' length, or a negative result
 * code (ZQV_EPARTIAL for an input that ended before its size). */
long zqv_web_final(void) {
    unsigned char random[16];
    const size_t need = zqv_coder_final_random(&coder);
    if (need > sizeof random) return ZQV_EINVAL;
    if (zqv_random_bytes(random, need) != ZQV_OK) {
        zqv_coder_wipe(&coder);
        return ZQV_ERANDOM;
    }
    size_t out = 0;
    const int r = zqv_coder_final(&coder, random, need, buffer, &out);
    explicit_bzero(random, sizeof random);
    if (r != ZQV_OK) return r;
    keep_head(out);
    return (long)out;
}

/* Forgets the run: coder, key schedule, buffer and the output's head. */
void zqv_web_end(void) {
    zqv_coder_wipe(&coder);
    explicit_bzero(&key, sizeof key);
    explicit_bzero(buffer, sizeof buffer);
    explicit_bzero(head, sizeof head);
    head_len = 0;
}

/* Runs both directions over small pieces of the buffer, so that the
 * browser has compiled the hot code fully before the first file. The rounds
 * are fixed by the processor, not timed, so the warm-up chooses nothing. */
void zqv_web_warm(void) {
    static const unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    enum { piece = 8192, pieces = 64 };
    zqv_key_from_password(&key, "warming up", 10);
    for (int decrypt = 0; decrypt < 2; decrypt++) {
        if (decrypt) zqv_decrypt_init(&coder, &key, (uint64_t)piece * pieces + 8);
        else zqv_encrypt_init(&coder, &key, iv);
        for (int i = 0; i < pieces; i++) {
            size_t out = 0;
            zqv_coder_update(&coder, buffer, piece, buffer, &out);
        }
        zqv_coder_wipe(&coder);
    }
    zqv_web_end();
}

const char* zqv_web_strerror(int code) { return zqv_strerror(code); }
