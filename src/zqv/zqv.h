/* zqv: the Blowfish cipher module and the ".zqv" encrypted file codec.
 *
 * A C11 and C++17 header. Free functions over plain structures and
 * caller-owned buffers. Blocks are 8 bytes: bytes 0-3 are the left half,
 * bytes 4-7 the right half, each read and written as a big-endian 32-bit
 * word whatever the host's byte order.
 *
 * Side effects a caller must know:
 * - Random32, and so the encrypting functions and FileCopy, which draw from
 *   it, end the process with exit(1) after two lines on standard error when
 *   /dev/urandom cannot be read.
 * - FileCopy, encrypting or decrypting a large input to an output whose
 *   writes take time, writes from a thread of its own for the rest of the
 *   call; that thread blocks every signal but SIGPIPE and SIGXFSZ and is
 *   joined before the call returns. Decrypting a large input (768 KiB or
 *   more, or a stream past 2 MiB), it also starts worker threads, at most
 *   one per CPU the process may run on, which block every signal and end
 *   before the call returns.
 * - FileCopy closes the standard streams it is given as "-" (stdin as `in`,
 *   stdout as `out`) before it returns.
 * - FileCopy writes a named output into an unnamed file in the output's
 *   directory and gives it its name only once it is whole and synced, so a
 *   failed or killed run leaves nothing behind; it never replaces an existing
 *   name. Where no unnamed file can be made (or /proc is missing), a hidden
 *   temporary file in that directory is renamed at the end; for that case
 *   only, SIGINT, SIGQUIT, SIGTERM and SIGHUP still at their default
 *   disposition are handled for the call by removing that temporary file and
 *   ending by the same signal. A caller's own handlers and ignores are never
 *   replaced. It ignores SIGXFSZ for the call, if that is at its default, so
 *   a file-size limit becomes a write error.
 *
 * Link with -lzqv (pkg-config zqv, or CMake's zqv::zqv / zqv::zqv_static).
 */
#ifndef ZQV_H
#define ZQV_H

#ifdef __cplusplus
/* The same declarations, also in namespace std, for C++ callers. */
#include <cstdint>
#include <cstdio>
#else
#include <stdint.h>
#include <stdio.h>
#endif

#include "zqv_version.h"

/* Marks the library's public names; everything else in it is hidden. */
#if defined(__GNUC__)
#define ZQV_API __attribute__((visibility("default")))
#else
#define ZQV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Key schedule: the P-array and the four S-boxes. Plain data, caller-owned. */
typedef struct BlowfishContext BlowfishContext;
struct BlowfishContext {
    uint32_t P[18];
    uint32_t S[4][256];
};

/* Initial P-array (18 words) then S-boxes 0..3 (256 words each): the
 * hexadecimal digits of pi's fractional part. */
ZQV_API extern const uint32_t bfinit[18 + 1024];

/* --- Block cipher ------------------------------------------------------- */

/* Builds the key schedule of `key` (keylen bytes, cycled over 72 bytes; a
 * length of 1 or less uses the first byte only, which must be readable). */
ZQV_API void Blowfish_Init(BlowfishContext* ctx, const unsigned char* key, int32_t keylen);
/* Encrypt / decrypt one block in place; `left` and `right` each address the
 * 4 bytes of one half, read and written big-endian. */
ZQV_API void Blowfish_Encrypt(const BlowfishContext* ctx, uint32_t* left, uint32_t* right);
ZQV_API void Blowfish_Decrypt(const BlowfishContext* ctx, uint32_t* left, uint32_t* right);

/* --- Buffer modes ------------------------------------------------------- */
/* The encrypting functions complete the last block with random fill and
 * return the length rounded up to a multiple of 8; the buffer must be
 * writable up to that bound. The decrypting functions return the length
 * rounded down to a multiple of 4. Every function returns 0 for a null ctx.
 * The chaining value is the 8 bytes of *chainl then *chainr in memory order. */

ZQV_API uint32_t BlowfishEncryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len);
ZQV_API uint32_t BlowfishDecryptBuffer(const BlowfishContext* ctx, unsigned char* buf, uint32_t len);
ZQV_API uint32_t BlowfishCBCEncryptBuffer(const BlowfishContext* ctx, unsigned char* buf,
                                          uint32_t len, uint32_t* chainl, uint32_t* chainr);
ZQV_API uint32_t BlowfishCBCDecryptBuffer(const BlowfishContext* ctx, unsigned char* buf,
                                          uint32_t len, uint32_t* chainl, uint32_t* chainr);

/* One word from /dev/urandom; its bytes in memory are the device's bytes in
 * read order. Ends the process with status 1 if the device fails. */
ZQV_API uint32_t Random32(void);

/* --- Key text, disposal, self-test -------------------------------------- */

/* Strips blanks, control bytes and bytes 0x80..0xFF in place; 0 when the
 * remaining length is 8..56, else 0xFFFF. */
ZQV_API uint16_t BlowfishCheckKey(char* text);
/* Wipes a context allocated with malloc and frees it; null is ignored. */
ZQV_API void BlowfishDeleteKey(BlowfishContext* ctx);
/* Two known-answer vectors: 0 when both hold, else 0x8000. */
ZQV_API uint16_t BlowfishSelftest(void);

/* --- File codec --------------------------------------------------------- */

/* Transcoder result codes. */
enum {
    ZQV_OK = 0,
    ZQV_ENOCTX = -1,
    ZQV_ENOMEM = -2,
    ZQV_EOPENIN = -3,
    ZQV_EOPENOUT = -4,
    ZQV_EREAD = -6,
    ZQV_EPARTIAL = -7,
    ZQV_EWRITE = -8
};

/* Chunk and work-buffer sizes of the transcoder, in bytes. */
#define ZQV_CHUNK 64480u
#define ZQV_WORKBUF 64512u

/* Streams `in` into `out` ("-": standard input / output), encrypting into the
 * .zqv format (decrypt == 0) or decrypting from it. Returns a result code;
 * after a failure errno still holds the system's reason for it. A named
 * output gets its name only when it is whole and on storage, never replacing
 * a file; after a failure nothing of it is left. */
ZQV_API int FileCopy(int decrypt, const BlowfishContext* ctx, const char* in, const char* out);

/* The size that the system records for the file behind `f`, however far it
 * has been read; 0 for null, for standard input (descriptor 0) whatever is
 * behind it, and when its status cannot be read. Pipes and devices record 0. */
ZQV_API uint64_t fsize(FILE* f);

/* --- Progress (plain C) ------------------------------------------------------
 * A caller-owned record of how far a transcoder run has come, for a program
 * that shows progress from another thread while the call works.
 *
 *   done   input bytes read so far;
 *   total  the input's size in bytes when it is known before the first read
 *          (a regular file), 0 when it is not (a pipe, a FIFO, a terminal).
 *          A decryption stops reading once the plaintext is complete, so done
 *          may end a few bytes short of total; an input that grows while it is
 *          read may take done past it.
 *
 * zqv_FileCopyProgress stores total once, after both files are open, and done
 * once per chunk read, so a nonzero done means the output is open. Each store
 * is a relaxed atomic store of the whole 64-bit field: another thread may read
 * a field at any time with an atomic load (__atomic_load_n(&p->done,
 * __ATOMIC_RELAXED) in C, std::atomic_ref in C++) and sees a value that was
 * stored, never a torn one. The fields are loaded one at a time; nothing ties
 * a done to the total read beside it. The call writes nothing else, calls
 * nothing of the caller's, and leaves the record alone once it has returned;
 * a call that fails before the first read may leave it untouched. The caller
 * sets both fields to 0 before the call and keeps the record alive until the
 * call returns. */
typedef struct zqv_progress {
    uint64_t done;
    uint64_t total;
} zqv_progress;

/* FileCopy, storing its progress in *progress; with a null progress it is
 * FileCopy itself. Same arguments, result codes and clean-up. */
ZQV_API int zqv_FileCopyProgress(int decrypt, const BlowfishContext* ctx, const char* in,
                                 const char* out, zqv_progress* progress);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(BlowfishContext) == 4 * (18 + 1024), "BlowfishContext is plain words");
#endif

#endif /* ZQV_H */
