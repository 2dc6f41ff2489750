// zqv: the Blowfish cipher module and the ".zqv" file codec.
//
// Free functions over plain structures and caller-owned buffers. Blocks are
// 8 bytes: bytes 0-3 are the left half, bytes 4-7 the right half, each read
// and written as a big-endian 32-bit word whatever the host's byte order.
#pragma once

#include <cstdint>
#include <cstdio>

// Key schedule: the P-array and the four S-boxes. Plain data, caller-owned.
struct BlowfishContext {
    uint32_t P[18];
    uint32_t S[4][256];
};

// Initial P-array (18 words) then S-boxes 0..3 (256 words each): the
// hexadecimal digits of pi's fractional part.
extern const uint32_t bfinit[18 + 1024];

// --- Block cipher ---------------------------------------------------------

// Builds the key schedule of `key` (keylen bytes, cycled over 72 bytes; a
// length of 1 or less uses the first byte only, which must be readable).
void Blowfish_Init(BlowfishContext* ctx, const unsigned char* key, int32_t keylen);
// Encrypt / decrypt one block in place; `left` and `right` each address the
// 4 bytes of one half, read and written big-endian.
void Blowfish_Encrypt(const BlowfishContext* ctx, uint32_t* left, uint32_t* right);
void Blowfish_Decrypt(const BlowfishContext* ctx, uint32_t* left, uint32_t* right);

// --- Buffer modes ---------------------------------------------------------
// The encrypting functions complete the last block with random fill and
// return the length rounded up to a multiple of 8; the buffer must be
// writable up to that bound. The decrypting functions return the length
// rounded down to a multiple of 4. Every function returns 0 for a null ctx.
// The chaining value is the 8 bytes of *chainl then *chainr in memory order.

uint32_t BlowfishEncryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len);
uint32_t BlowfishDecryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len);
uint32_t BlowfishCBCEncryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len,
                                  uint32_t* chainl, uint32_t* chainr);
uint32_t BlowfishCBCDecryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len,
                                  uint32_t* chainl, uint32_t* chainr);

// One word from /dev/urandom; its bytes in memory are the device's bytes in
// read order. Ends the process with status 1 if the device fails.
uint32_t Random32();

// --- Key text, disposal, self-test ------------------------------------------

// Strips blanks, control bytes and bytes 0x80..0xFF in place; 0 when the
// remaining length is 8..56, else 0xFFFF.
uint16_t BlowfishCheckKey(char* text);
// Wipes a heap context and frees it; null is ignored.
void BlowfishDeleteKey(BlowfishContext* ctx);
// Two known-answer vectors: 0 when both hold, else 0x8000.
uint16_t BlowfishSelftest();

// --- File codec ---------------------------------------------------------------

// Transcoder result codes.
enum : int {
    ZQV_OK = 0,
    ZQV_ENOCTX = -1,
    ZQV_ENOMEM = -2,
    ZQV_EOPENIN = -3,
    ZQV_EOPENOUT = -4,
    ZQV_EREAD = -6,
    ZQV_EPARTIAL = -7,
    ZQV_EWRITE = -8,
};

// Chunk and work-buffer sizes of the transcoder.
inline constexpr uint32_t ZQV_CHUNK = 64480;
inline constexpr uint32_t ZQV_WORKBUF = 64512;

// Streams `in` into `out` ("-": standard input / output), encrypting into the
// .zqv format (decrypt == 0) or decrypting from it. Returns a result code;
// after a failure errno still holds the system's reason for it.
int FileCopy(int decrypt, const BlowfishContext* ctx, const char* in, const char* out);

// Bytes left to read in the regular file behind `f`; 0 for null, pipes,
// devices and anything whose size the system does not record.
uint64_t fsize(FILE* f);
