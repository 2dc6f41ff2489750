/* zqv: the Blowfish cipher module and the ".zqv" encrypted file codec.
 *
 * A C11 and C++17 header. Free functions over plain structures and
 * caller-owned buffers. Blocks are 8 bytes: bytes 0-3 are the left half,
 * bytes 4-7 the right half, each read and written as a big-endian 32-bit
 * word whatever the host's byte order.
 *
 * Side effects a caller must know:
 * - Random32, and so the encrypting buffer functions and FileCopy, which draw
 *   from it, end the process with exit(1) after two lines on standard error
 *   when /dev/urandom cannot be read. The in-memory coder takes its random
 *   bytes from the caller, and zqv_random_bytes returns a failure.
 * - FileCopy closes the standard streams it is given as "-" (stdin as `in`,
 *   stdout as `out`) before it returns.
 * - No call installs a signal handler, changes a disposition, registers an
 *   exit handler or sets a global that another call sees. Threads start only
 *   in zqv_FileCopyOptions with threads > 1: workers for a large decryption, and
 *   into a file or a pipe a thread that writes; and in zqv_decrypt_buffer with
 *   threads > 1 for a large input. They block signals (the writing one all
 *   but SIGPIPE) and end before the call returns.
 * - FileCopy writes a named output into an unnamed file in the output's
 *   directory and gives it its name only once it is whole and synced, so a
 *   failed or killed run leaves nothing behind; it never replaces an existing
 *   name. Where no unnamed file can be made (or /proc is missing), a hidden
 *   temporary file there is renamed at the end; a process killed meanwhile
 *   leaves it unless its handlers call zqv_remove_temporaries. SIGXFSZ is
 *   blocked in the writing thread, so a file-size limit is a write error.
 *
 * Link with -lzqv (pkg-config zqv, or CMake's zqv::zqv / zqv::zqv_static).
 */
#ifndef ZQV_H
#define ZQV_H

#ifdef __cplusplus
/* The same declarations, also in namespace std, for C++ callers. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#else
#include <stddef.h>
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

/* Aligns a 64-bit field for its width on every architecture (i386 aligns
 * uint64_t to 4 bytes in a structure), so that an atomic access to it is one
 * access that never straddles a cache line. */
#ifdef __cplusplus
#define ZQV_ALIGN8 alignas(8)
#else
#define ZQV_ALIGN8 _Alignas(8)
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
 * a done to the total read beside it. Both fields are 8-byte aligned on every
 * architecture (ZQV_ALIGN8). The call writes nothing else, calls
 * nothing of the caller's, and leaves the record alone once it has returned;
 * a call that fails before the first read may leave it untouched. The caller
 * sets both fields to 0 before the call and keeps the record alive until the
 * call returns. */
typedef struct zqv_progress {
    ZQV_ALIGN8 uint64_t done;
    ZQV_ALIGN8 uint64_t total;
} zqv_progress;

/* FileCopy, storing its progress in *progress; with a null progress it is
 * FileCopy itself. Same arguments, result codes and clean-up. */
ZQV_API int zqv_FileCopyProgress(int decrypt, const BlowfishContext* ctx, const char* in,
                                 const char* out, zqv_progress* progress);

/* --- Result texts, progress for foreign callers, random bytes, CPUs ------- */

/* Further result codes, of the coder and of the helpers below. */
enum {
    ZQV_EINVAL = -9,  /* a null pointer, too little room, a call out of order */
    ZQV_ERANDOM = -10 /* the system's random source failed */
};
/* Since 0.3.0: the caller's cancel flag stopped a file run (zqv_options). */
enum { ZQV_ECANCELED = -11 };

/* A short English text for a result code ("write error", ...); never null. */
ZQV_API const char* zqv_strerror(int code);

/* Loads both fields of a progress record that a run in another thread is
 * storing, each with an atomic load: for callers (ctypes, say) that cannot
 * make atomic loads themselves. Either pointer may be null. */
ZQV_API void zqv_progress_read(const zqv_progress* progress, uint64_t* done, uint64_t* total);

/* Fills buf with len bytes from the system's random source (getrandom).
 * Returns ZQV_OK, or ZQV_ERANDOM with errno set; it never ends the process. */
ZQV_API int zqv_random_bytes(void* buf, size_t len);

/* The CPUs this process may use: its affinity mask, capped by the cgroup CPU
 * quota (cgroup v2 cpu.max, v1 cpu.cfs_quota_us) rounded up; at least 1. */
ZQV_API unsigned zqv_cpus_available(void);

/* --- The key rule --------------------------------------------------------- */

/* What zqv_key_from_password says of the key text. */
enum {
    ZQV_KEY_GOOD = 0,   /* 8 to 56 bytes */
    ZQV_KEY_LENGTH = 1, /* 1 to 7, or more than 56 bytes: a key, with a warning */
    ZQV_KEY_EMPTY = 2   /* nothing left: the program refuses it for encryption */
};

/* Builds *ctx from a password as the program does: the first len bytes of
 * password (up to a zero byte, if one comes first), stripped of blanks,
 * control bytes and bytes 0x80..0xFF as BlowfishCheckKey strips, then given
 * to Blowfish_Init. The password is not changed and no copy of it is kept.
 * Returns ZQV_KEY_GOOD, ZQV_KEY_LENGTH or ZQV_KEY_EMPTY, with *ctx built in
 * every case (an empty key text keys it with a zero byte), or ZQV_ENOCTX for
 * a null ctx and ZQV_EINVAL for a null password with len > 0. */
ZQV_API int zqv_key_from_password(BlowfishContext* ctx, const char* password, size_t len);

/* --- The in-memory coder ---------------------------------------------------
 * The .zqv format over buffers: no I/O, no threads, no signals, no heap, and
 * it never ends the process. One zqv_coder is one run in one direction:
 * init, any number of updates, then final. The caller owns the structure
 * (ZQV_CODER_WORDS 64-bit words, so it may live on the stack or in another
 * structure; zqv_coder_size() gives its size to foreign callers) and keeps
 * the key context alive and unchanged until final.
 *
 * Encryption writes the head block, the CBC body, the random fill of the last
 * block and the trailer. The caller hands in every random byte: the 8 bytes
 * of the initialisation vector at init, and at final the zqv_coder_final_random
 * bytes that the fill and the trailer take (the fill's random words, then the
 * trailer's two, 4 bytes a word). So the coder stays deterministic for a
 * given input and random bytes, and a failing random source is the caller's
 * result to report.
 *
 * Decryption with a known size (the whole input's, in bytes) gives plaintext
 * as soon as its blocks arrive, ignores what lies past the coded plaintext's
 * last block, and reports at final an input that ended before the plaintext
 * was complete as ZQV_EPARTIAL. With ZQV_SIZE_UNKNOWN it holds back the last
 * 22 to 29 bytes until final tells the length. Inputs below 16 bytes hold the
 * empty plaintext. The format has no integrity check: a wrong password gives
 * garbage of the right length and no error.
 *
 * Room: an update's output needs ZQV_CODER_ROOM(in_len) bytes, final's
 * ZQV_CODER_ROOM(0). out may be in itself (in place), if that buffer has the
 * room; otherwise the two must not overlap. */

#define ZQV_SIZE_UNKNOWN UINT64_MAX
#define ZQV_CODER_SLACK 32u
#define ZQV_CODER_ROOM(n) ((n) + ZQV_CODER_SLACK)
#define ZQV_CODER_WORDS 2048

typedef struct zqv_coder {
    uint64_t zqv_private[ZQV_CODER_WORDS]; /* no part of it is for the caller */
} zqv_coder;

ZQV_API size_t zqv_coder_size(void);

/* Starts an encryption under ctx with the initialisation vector iv (8 random
 * bytes: the vector in the clear). ZQV_OK, ZQV_ENOCTX or ZQV_EINVAL. Either
 * init, when it refuses, wipes the coder: a run it held is over, and every
 * later call fails until an init succeeds. */
ZQV_API int zqv_encrypt_init(zqv_coder* c, const BlowfishContext* ctx, const unsigned char* iv);
/* Starts a decryption under ctx of an input of `size` bytes, or of
 * ZQV_SIZE_UNKNOWN bytes. ZQV_OK, ZQV_ENOCTX or ZQV_EINVAL. */
ZQV_API int zqv_decrypt_init(zqv_coder* c, const BlowfishContext* ctx, uint64_t size);

/* Takes all in_len bytes of in and writes *out_len bytes to out. ZQV_OK, or
 * ZQV_EINVAL (null pointers, a run not started or already ended). */
ZQV_API int zqv_coder_update(zqv_coder* c, const unsigned char* in, size_t in_len,
                             unsigned char* out, size_t* out_len);

/* Random bytes that final needs: 0, 12 or 16 for an encryption, 0 for a
 * decryption. Known once the last update has returned. */
ZQV_API size_t zqv_coder_final_random(const zqv_coder* c);

/* Ends the run, writing its last *out_len bytes: for an encryption the head
 * block if no update wrote it, the last block and the trailer, taking the
 * first zqv_coder_final_random bytes of random (random_len bytes at least
 * that many); for a decryption what was held back. ZQV_OK, ZQV_EPARTIAL (a
 * known-size input cut short; what was given stays given) or ZQV_EINVAL.
 * The structure is wiped, so the key material it held is gone. */
ZQV_API int zqv_coder_final(zqv_coder* c, const unsigned char* random, size_t random_len,
                            unsigned char* out, size_t* out_len);

/* Wipes a coder without ending its run (an abandoned run). */
ZQV_API void zqv_coder_wipe(zqv_coder* c);

/* --- One-shot decryption in memory -----------------------------------------
 * A whole .zqv file in memory, decrypted straight into the caller's output:
 * no copy of the input, no heap. A key is just a BlowfishContext: a caller
 * that keeps one pays the key schedule once for any number of calls. */

/* The plaintext length that a file of `size` bytes codes: 0 below 16 bytes,
 * else size - 2 * (size % 8) - 8. */
ZQV_API uint64_t zqv_plain_size(uint64_t size);

/* Decrypts the in_len bytes at in, a whole .zqv file, into out. On entry
 * *out_len is the room at out, which must hold zqv_plain_size(in_len) bytes;
 * on return it is that length (also when the room was too small, so that a
 * caller can learn it with a room of 0). Exactly that many bytes of out are
 * written, nothing past them; out must not overlap in. Threads as in
 * zqv_options: 0 or 1 the calling thread alone, n at most n,
 * ZQV_THREADS_AVAILABLE as many as zqv_cpus_available() gives; more than one
 * runs only for a large input, and they end before the call returns.
 * ZQV_OK, ZQV_ENOCTX, or ZQV_EINVAL (a null pointer, too little room,
 * overlapping buffers). As the format has no check, a wrong key gives
 * garbage of the right length and ZQV_OK. */
ZQV_API int zqv_decrypt_buffer(const BlowfishContext* ctx, const unsigned char* in, size_t in_len,
                               unsigned char* out, size_t* out_len, unsigned threads);

/* The library's thread policy, for callers that run their own workers (the
 * page) or want to know: the threads that a decryption of `size` bytes is
 * worth given `threads` as above (ZQV_THREADS_AVAILABLE: the CPUs, counted
 * only for a large input). 1 below the size where threads pay. */
ZQV_API unsigned zqv_decrypt_threads(uint64_t size, unsigned threads);

/* --- The file driver's options ---------------------------------------------- */

/* How zqv_FileCopyOptions runs. The structure grows at its end from one
 * release to the next: the caller sets size to the sizeof it was built with
 * (ZQV_OPTIONS_INIT does), and the library reads no field past it, counting
 * those as zero. All fields zero: as FileCopy. */
#define ZQV_THREADS_AVAILABLE (~0u)
typedef struct zqv_options {
    /* sizeof(zqv_options) as the caller's header knows it. Smaller than the
     * first growable layout (0.3.0): ZQV_EINVAL. Larger than the library
     * knows: accepted when every byte past what it knows is zero, else
     * ZQV_EINVAL (a newer field that this library would ignore). */
    size_t size;
    /* Threads that decrypt, the calling thread among them; 0 or 1: the calling
     * thread alone, which is how FileCopy runs; ZQV_THREADS_AVAILABLE: as many
     * as zqv_cpus_available() gives, counted only when a decryption is large
     * enough for threads (the program's choice). These are at most: the
     * library takes as many as the input is worth (zqv_decrypt_threads), and
     * at most 4 for a stream of unknown length, which arrives no faster.
     * Above 1, a thread of its own also writes into a file or a pipe, for
     * either direction, unless the workers read a regular file at their
     * offsets, where the calling thread writes. */
    unsigned threads;
    /* Progress record, as for zqv_FileCopyProgress; or null. */
    zqv_progress* progress;
    /* Where the library writes, zero-terminated, the name of a hidden
     * temporary file that it had to leave behind (the run then fails); or
     * null. Empty otherwise. */
    char* leftover;
    size_t leftover_size;
    /* Nonzero: an encryption takes its random bytes from zqv_random_bytes,
     * and a failing source ends the run with ZQV_ERANDOM (nothing left at the
     * name) instead of ending the process as Random32 does. For callers such
     * as an interpreter that must not exit. */
    int system_random;
    /* Null, or a flag that another thread (or a signal handler) sets nonzero
     * to stop the run; it is read with an atomic load once per chunk read
     * and once per batch. A stopped run returns ZQV_ECANCELED with errno
     * ECANCELED, and leaves nothing at a named output; what it wrote to
     * standard output stays written. The caller keeps the flag alive until
     * the call returns. */
    const int* cancel;
    /* Null, or room for the first bytes that the run writes to its output,
     * head_size of them at most, copied as they are written: for a
     * decryption, the plaintext's first bytes for zqv_looks_random, also from
     * an output that cannot be read again (a pipe, a terminal). head_len must
     * then not be null (else ZQV_EINVAL): when the call returns, *head_len
     * holds how many bytes were copied, on success and on failure alike. */
    unsigned char* head;
    size_t head_size;
    size_t* head_len;
} zqv_options;
#define ZQV_OPTIONS_INIT {sizeof(zqv_options), 0, NULL, NULL, 0, 0, NULL, NULL, 0, NULL}

/* FileCopy under options (null: all zero). Same result codes and clean-up,
 * and ZQV_EINVAL for a size it cannot take (nothing is opened then). */
ZQV_API int zqv_FileCopyOptions(int decrypt, const BlowfishContext* ctx, const char* in,
                                const char* out, const zqv_options* options);

/* sizeof(zqv_options) as this library knows it, for callers (ctypes, wasm)
 * that build the structure without this header. */
ZQV_API size_t zqv_options_size(void);
/* ZQV_CODER_ROOM(in_len) for such callers; SIZE_MAX where it would wrap. */
ZQV_API size_t zqv_coder_room(size_t in_len);

/* The options of 0.2.0, without size or cancel: the layout that
 * zqv_FileCopyWith takes, kept for programs built against 0.2.0. New code
 * uses zqv_options and zqv_FileCopyOptions. */
typedef struct zqv_options_0_2 {
    unsigned threads;
    zqv_progress* progress;
    char* leftover;
    size_t leftover_size;
    int system_random;
} zqv_options_0_2;

/* zqv_FileCopyOptions with the 0.2.0 options (null: all zero). */
ZQV_API int zqv_FileCopyWith(int decrypt, const BlowfishContext* ctx, const char* in,
                             const char* out, const zqv_options_0_2* options);

/* Removes the hidden temporary files of the runs in progress in this process
 * (only where a file system has no unnamed files); a child after fork
 * removes none of its parent's. Async-signal-safe: for a program's own
 * handlers of SIGINT, SIGTERM, SIGHUP and SIGQUIT, and for its exit handler,
 * since the library installs none. It is for a process that is ending: from
 * its first call on, a run of this process that would need a hidden name
 * fails with ZQV_EOPENOUT (errno ECANCELED) instead of making one, and a run
 * whose hidden file it removed fails at its end; nothing is left behind. */
ZQV_API void zqv_remove_temporaries(void);

/* --- Named output for callers that write the bytes themselves ------------
 * The whole-or-nothing output that FileCopy writes into, for a binding that
 * codes in memory and writes the result (Python's quillseal.open). The data
 * goes to an unnamed file in the name's directory (or a hidden temporary name
 * there, as for FileCopy) and gets the name only at a successful commit,
 * synced; a discard, a failed write or a failed commit leaves nothing new at
 * the name. With ZQV_OUTPUT_REPLACE an existing regular file at the name
 * stays untouched until the commit replaces it in one rename (the new file
 * takes its permission bits; a symbolic link to a file is followed, its
 * target replaced; a device or a FIFO there is written in place). Without it
 * an existing name is refused at open and never replaced. One zqv_output is
 * for one thread at a time. */
#define ZQV_OUTPUT_REPLACE 1
typedef struct zqv_output zqv_output;

/* Prepares the output for `name` (copied). ZQV_OK with *out set; ZQV_EOPENOUT
 * with errno set (EEXIST without ZQV_OUTPUT_REPLACE, EISDIR, EACCES for a
 * file that may not be written, ...); ZQV_ENOMEM; ZQV_EINVAL for null
 * pointers or unknown flags. */
ZQV_API int zqv_output_open(zqv_output** out, const char* name, int flags);
/* Writes all len bytes. ZQV_OK, or ZQV_EWRITE with errno set, after which
 * every later write and the commit fail; ZQV_EINVAL for a null pointer. */
ZQV_API int zqv_output_write(zqv_output* o, const void* data, size_t len);
/* Syncs the data and gives it the name; frees o whatever the result. ZQV_OK,
 * ZQV_EWRITE or ZQV_EOPENOUT with errno set (nothing new is left at the name,
 * except when only the directory's sync after a replacing rename fails:
 * ZQV_EWRITE with the new file in place), ZQV_EINVAL for a null o.
 * `leftover` as in zqv_options (or null). */
ZQV_API int zqv_output_commit(zqv_output* o, char* leftover, size_t leftover_size);
/* Drops the data, leaving nothing at the name, and frees o; null is ignored. */
ZQV_API void zqv_output_discard(zqv_output* o);

/* --- The wrong-password hint ---------------------------------------------------
 * The format cannot tell a wrong password: its output is then uniform random
 * bytes. zqv_looks_random says whether data looks like that: 1 when no text,
 * known file header or skewed byte statistics shows in its first 4096 bytes,
 * 0 otherwise and always when len < 16 (too short to tell) or data is null.
 * Random bytes give 1 with probability at least 1 - 2^-12 at every length.
 * A hint for a message, never a check: real data that is random-looking
 * (compressed without a known header, encrypted) gives 1 too. Pure: no I/O,
 * no state, safe from any thread. */
ZQV_API int zqv_looks_random(const void* data, size_t len);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(BlowfishContext) == 4 * (18 + 1024), "BlowfishContext is plain words");
#endif

#endif /* ZQV_H */
