/* A C11 program using the installed library: the self-test, a published
 * known-answer block, and a FileCopy round trip in a scratch directory. */
#define _POSIX_C_SOURCE 200809L
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zqv.h>

static int failures = 0;

static void check(int ok, const char* what) {
    printf("%s: %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) ++failures;
}

/* One block through Blowfish_Encrypt and Blowfish_Decrypt; the halves are the
 * block's bytes in order, read big-endian by the library. */
static int known_answer(const unsigned char key[8], const unsigned char plain[8],
                        const unsigned char cipher[8]) {
    BlowfishContext ctx;
    uint32_t half[2];
    unsigned char block[8];
    Blowfish_Init(&ctx, key, 8);
    memcpy(half, plain, 8);
    Blowfish_Encrypt(&ctx, &half[0], &half[1]);
    memcpy(block, half, 8);
    if (memcmp(block, cipher, 8) != 0) return 0;
    Blowfish_Decrypt(&ctx, &half[0], &half[1]);
    memcpy(block, half, 8);
    return memcmp(block, plain, 8) == 0;
}

static int write_file(const char* name, const unsigned char* data, size_t len) {
    FILE* f = fopen(name, "wb");
    if (f == NULL) return 0;
    const int ok = fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

static long file_size(const char* name) {
    FILE* f = fopen(name, "rb");
    if (f == NULL) return -1;
    const long n = (long)fsize(f);
    fclose(f);
    return n;
}

/* Encrypts and decrypts `len` bytes that cross a chunk boundary and compares
 * the result; also refuses to overwrite an existing output. */
static int round_trip(const char* dir) {
    enum { LEN = ZQV_CHUNK + 13 };
    static unsigned char data[LEN], back[LEN + 1];
    char plain[512], sealed[512], opened[512];
    for (size_t i = 0; i < LEN; ++i) data[i] = (unsigned char)(i * 7 + 3);
    snprintf(plain, sizeof plain, "%s/plain", dir);
    snprintf(sealed, sizeof sealed, "%s/plain.zqv", dir);
    snprintf(opened, sizeof opened, "%s/opened", dir);
    if (!write_file(plain, data, LEN)) return 0;

    BlowfishContext* ctx = malloc(sizeof *ctx);
    if (ctx == NULL) return 0;
    char password[] = "a C consumer's pass";
    if (BlowfishCheckKey(password) != 0) return 0;
    Blowfish_Init(ctx, (const unsigned char*)password, (int32_t)strlen(password));

    int ok = FileCopy(0, ctx, plain, sealed) == ZQV_OK;
    /* Head block, the plaintext completed to whole blocks, as many trailer
     * bytes as fill bytes. */
    const long fill = (8 - LEN % 8) % 8;
    ok = ok && file_size(sealed) == 8 + LEN + 2 * fill;
    ok = ok && FileCopy(1, ctx, sealed, opened) == ZQV_OK;
    ok = ok && FileCopy(1, ctx, sealed, opened) == ZQV_EOPENOUT;
    BlowfishDeleteKey(ctx);

    FILE* f = fopen(opened, "rb");
    size_t got = 0;
    if (f != NULL) {
        got = fread(back, 1, sizeof back, f);
        fclose(f);
    }
    ok = ok && got == LEN && memcmp(back, data, LEN) == 0;
    unlink(plain);
    unlink(sealed);
    unlink(opened);
    return ok;
}

int main(void) {
    printf("zqv %s\n", ZQV_VERSION_STRING);
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", ZQV_VERSION_MAJOR, ZQV_VERSION_MINOR,
             ZQV_VERSION_PATCH);
    check(strcmp(version, ZQV_VERSION_STRING) == 0, "version macros");

    check(BlowfishSelftest() == 0, "BlowfishSelftest");

    /* Published Blowfish vectors (ECB, 8-byte keys). */
    static const unsigned char key0[8] = {0};
    static const unsigned char plain0[8] = {0};
    static const unsigned char cipher0[8] = {0x4E, 0xF9, 0x97, 0x45, 0x61, 0x98, 0xDD, 0x78};
    static const unsigned char key1[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const unsigned char cipher1[8] = {0x51, 0x86, 0x6F, 0xD5, 0xB8, 0x5E, 0xCB, 0x8A};
    check(known_answer(key0, plain0, cipher0), "known answer, zero key");
    check(known_answer(key1, key1, cipher1), "known answer, all-ones key");

    char dir[] = "/tmp/zqv-consumer-c.XXXXXX";
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    check(round_trip(dir), "FileCopy round trip");
    rmdir(dir);

    check(FileCopy(0, NULL, "-", "-") == ZQV_ENOCTX, "FileCopy without a key");
    /* Each 64-bit field whole in one aligned word, for atomic loads, on
     * 32-bit systems too. */
    check(_Alignof(zqv_progress) == 8 && sizeof(zqv_progress) == 16 &&
              offsetof(zqv_progress, total) == 8,
          "zqv_progress aligned for its fields");
    return failures == 0 ? 0 : 1;
}
