// The in-memory coder: the .zqv layout over caller-owned buffers. Head
// block, CBC body, random fill and trailer on the way in; the plaintext
// length from the size (known, or told by the end of a stream) on the way
// out. No I/O, no threads, no heap; the caller hands in the random bytes.
#include <cstdint>
#include <cstring>
#include <new>
#include <string.h>

#include "cipher/wide.h"
#include "coder.h"
#include "zqv.h"

namespace {

constexpr uint32_t kMagic = 0x7a71761cu;
constexpr uint64_t kMinFile = 16;  // smaller files hold the empty plaintext
// A file of S bytes holds at least S - 22 plaintext bytes (S - 8 - 2 * 7), so
// a stream may give out plaintext up to 22 bytes behind what it has taken.
constexpr uint64_t kStreamHold = 22;
// The buffer functions take 32-bit lengths: larger spans go in pieces.
constexpr size_t kPiece = size_t{1} << 30;

struct State {
    uint32_t magic;
    bool decrypt;
    bool sized;
    bool head;        // encryption: head block not yet given; decryption: taken
    bool done;        // sized decryption: the whole plaintext given
    uint32_t held;    // bytes in hold
    const BlowfishContext* ctx;
    uint64_t plain;   // sized decryption: the plaintext length
    uint64_t end;     // sized decryption: input bytes up to the plaintext's last block
    uint64_t got;     // decryption: input bytes taken (a sized one's up to end)
    uint64_t given;   // decryption: plaintext bytes given
    unsigned char chain[8];
    unsigned char head_block[8];
    // Encryption: the last block's first bytes. Decryption: the head block's
    // first bytes, or body bytes not yet given (a stream's hold-back).
    unsigned char hold[40];
    ZqvWideTables wide;  // encryption only
};
static_assert(sizeof(State) <= sizeof(zqv_coder), "the coder's state fits its public size");
static_assert(alignof(State) <= alignof(zqv_coder));

State* state(zqv_coder* c) { return std::launder(reinterpret_cast<State*>(c)); }
const State* state(const zqv_coder* c) { return std::launder(reinterpret_cast<const State*>(c)); }

// A started run, or null.
State* running(zqv_coder* c) {
    if (c == nullptr) return nullptr;
    State* s = state(c);
    return s->magic == kMagic ? s : nullptr;
}

uint64_t plain_length(uint64_t size) { return size - 2 * (size % 8) - 8; }

// Lays out[0, lead) = prefix and the input right behind it; input already
// in place is not moved.
void place(unsigned char* out, const unsigned char* prefix, size_t lead, const unsigned char* in,
           size_t len) {
    if (in != out + lead && len != 0) std::memmove(out + lead, in, len);
    if (lead != 0) std::memcpy(out, prefix, lead);
}

void encrypt_blocks(State& s, unsigned char* p, size_t len) {
    uint32_t cl, cr;
    std::memcpy(&cl, s.chain, 4);
    std::memcpy(&cr, s.chain + 4, 4);
    for (size_t off = 0; off < len; off += kPiece) {
        const auto n = static_cast<uint32_t>(len - off < kPiece ? len - off : kPiece);
        zqv_wide_cbc_encrypt_buffer(s.ctx, &s.wide, p + off, n, &cl, &cr);
    }
    std::memcpy(s.chain, &cl, 4);
    std::memcpy(s.chain + 4, &cr, 4);
}

// Completes the t bytes (1 to 7) of a last block with random fill as the
// buffer functions do, from the words at `random` in the order drawn: the
// group holding the end keeps its data bytes and takes the rest from a word's
// same positions; a left half that ends there takes a whole word as its right
// half. Returns the words used.
size_t fill_block(unsigned char* block, uint32_t t, const unsigned char* random) {
    size_t words = 0;
    uint32_t n = t / 4;
    const uint32_t r = t % 4;
    if (r != 0) {
        std::memcpy(block + 4 * n + r, random + r, 4 - r);
        words = 1;
        ++n;
    }
    if (n % 2 == 1) {
        std::memcpy(block + 4 * n, random + 4 * words, 4);
        ++words;
    }
    return words;
}

size_t final_random(const State& s) {
    if (s.decrypt || s.held == 0) return 0;
    return s.held < 4 ? 16 : 12;  // two fill words or one, then two for the trailer
}

int encrypt_update(State& s, const unsigned char* in, size_t len, unsigned char* out, size_t* out_len) {
    const size_t hp = s.head ? 8 : 0;
    place(out + hp, s.hold, s.held, in, len);
    if (hp != 0) std::memcpy(out, s.head_block, 8);
    s.head = false;
    const size_t avail = s.held + len, whole = avail & ~size_t{7};
    encrypt_blocks(s, out + hp, whole);
    s.held = static_cast<uint32_t>(avail - whole);
    std::memcpy(s.hold, out + hp + whole, s.held);
    *out_len = hp + whole;
    return ZQV_OK;
}

int encrypt_final(State& s, const unsigned char* random, unsigned char* out, size_t* out_len) {
    size_t n = 0;
    if (s.head) {
        std::memcpy(out, s.head_block, 8);
        n = 8;
    }
    if (s.held != 0) {
        // As many trailer bytes as fill bytes code the plaintext length.
        unsigned char* block = out + n;
        std::memcpy(block, s.hold, s.held);
        const size_t words = fill_block(block, s.held, random);
        encrypt_blocks(s, block, 8);
        const uint32_t fill = 8 - s.held;
        std::memcpy(block + 8, random + 4 * words, fill);
        n += 8 + fill;
    }
    *out_len = n;
    return ZQV_OK;
}

int decrypt_update(State& s, const unsigned char* in, size_t len, unsigned char* out, size_t* out_len,
                   size_t* span, unsigned char* chain) {
    *out_len = 0;
    *span = 0;
    std::memcpy(chain, s.chain, 8);
    // A known size tells where the plaintext ends; what follows is not read.
    size_t take = len;
    if (s.sized && s.end == 0) {
        s.got += len;  // the empty plaintext: nothing is decoded
        return ZQV_OK;
    }
    if (s.sized) {
        const uint64_t left = s.done ? 0 : s.end - s.got;
        if (take > left) take = static_cast<size_t>(left);
    }
    s.got += take;
    const size_t lead = s.held;
    place(out, s.hold, lead, in, take);
    size_t avail = lead + take;
    s.held = 0;
    if (!s.head) {
        if (avail < 8) {
            std::memcpy(s.hold, out, avail);
            s.held = static_cast<uint32_t>(avail);
            return ZQV_OK;
        }
        // The head block decrypts, on its own, into the first chaining value.
        BlowfishDecryptBuffer(s.ctx, out, 8);
        std::memcpy(s.chain, out, 8);
        std::memcpy(chain, s.chain, 8);
        s.head = true;
        avail -= 8;
        std::memmove(out, out + 8, avail);
    }
    const size_t whole = avail & ~size_t{7};
    size_t give = 0, dlen = 0;
    if (s.sized) {
        give = static_cast<size_t>(whole < s.plain - s.given ? whole : s.plain - s.given);
        dlen = (give + 7) & ~size_t{7};
        s.done = s.given + give == s.plain;
    } else {
        // Only what the stream's end cannot take back goes out now.
        const uint64_t target = s.got > kStreamHold ? (s.got - kStreamHold) & ~uint64_t{7} : 0;
        const uint64_t allowed = target > s.given ? target - s.given : 0;
        give = dlen = static_cast<size_t>(whole < allowed ? whole : allowed);
    }
    if (dlen != 0) std::memcpy(s.chain, out + dlen - 8, 8);
    if (!s.done) {
        s.held = static_cast<uint32_t>(avail - dlen);
        std::memcpy(s.hold, out + dlen, s.held);
    }
    s.given += give;
    *out_len = give;
    *span = dlen;
    return ZQV_OK;
}

int decrypt_final(State& s, unsigned char* out, size_t* out_len) {
    *out_len = 0;
    if (s.sized) return s.end == 0 || s.done ? ZQV_OK : ZQV_EPARTIAL;
    if (s.got < kMinFile) return ZQV_OK;
    // The stream's length tells how much of what was held back is plaintext;
    // the fill and the trailer that follow it are dropped.
    const uint64_t rest = plain_length(s.got) - s.given;
    const size_t dlen = static_cast<size_t>((rest + 7) & ~uint64_t{7});
    std::memcpy(out, s.hold, s.held);
    zqv_cbc_decrypt_span(s.ctx, out, dlen, s.chain);
    s.given += rest;
    *out_len = static_cast<size_t>(rest);
    return ZQV_OK;
}

// A refused start ends the run that the coder held, if any: a caller that
// misses the result must not go on under the old key.
State* start(zqv_coder* c, const BlowfishContext* ctx, bool decrypt, int& rc) {
    rc = c == nullptr ? int{ZQV_EINVAL} : ctx == nullptr ? int{ZQV_ENOCTX} : int{ZQV_OK};
    if (rc != ZQV_OK) {
        zqv_coder_wipe(c);
        return nullptr;
    }
    State* s = new (c) State;
    std::memset(s, 0, sizeof *s);
    s->magic = kMagic;
    s->decrypt = decrypt;
    s->ctx = ctx;
    return s;
}

} // namespace

void zqv_cbc_decrypt_span(const BlowfishContext* ctx, unsigned char* p, size_t len,
                          unsigned char* chain) {
    uint32_t cl, cr;
    std::memcpy(&cl, chain, 4);
    std::memcpy(&cr, chain + 4, 4);
    for (size_t off = 0; off < len; off += kPiece) {
        const auto n = static_cast<uint32_t>(len - off < kPiece ? len - off : kPiece);
        BlowfishCBCDecryptBuffer(ctx, p + off, n, &cl, &cr);
    }
    std::memcpy(chain, &cl, 4);
    std::memcpy(chain + 4, &cr, 4);
}

size_t zqv_coder_size(void) { return sizeof(zqv_coder); }

size_t zqv_coder_room(size_t in_len) {
    return in_len <= SIZE_MAX - ZQV_CODER_SLACK ? ZQV_CODER_ROOM(in_len) : SIZE_MAX;
}

int zqv_encrypt_init(zqv_coder* c, const BlowfishContext* ctx, const unsigned char* iv) {
    if (c != nullptr && ctx != nullptr && iv == nullptr) {
        zqv_coder_wipe(c);
        return ZQV_EINVAL;
    }
    int rc;
    State* s = start(c, ctx, false, rc);
    if (s == nullptr) return rc;
    // The vector in the clear starts the chain; its encryption is the head block.
    std::memcpy(s->chain, iv, 8);
    std::memcpy(s->head_block, iv, 8);
    BlowfishEncryptBuffer(ctx, s->head_block, 8);
    s->head = true;
    zqv_wide_build(&s->wide, ctx);
    return ZQV_OK;
}

int zqv_decrypt_init(zqv_coder* c, const BlowfishContext* ctx, uint64_t size) {
    int rc;
    State* s = start(c, ctx, true, rc);
    if (s == nullptr) return rc;
    s->sized = size != ZQV_SIZE_UNKNOWN;
    if (s->sized && size >= kMinFile) {
        s->plain = plain_length(size);
        s->end = 8 + ((s->plain + 7) & ~uint64_t{7});
    }
    return ZQV_OK;
}

size_t zqv_coder_lead(const zqv_coder* c) {
    const State* s = state(c);
    return s->held + (!s->decrypt && s->head ? 8 : 0);
}

size_t zqv_coder_wants(const zqv_coder* c) {
    const State* s = state(c);
    if (!s->decrypt || !s->sized) return SIZE_MAX;
    if (s->end == 0) return s->got == 0 ? SIZE_MAX : 0;
    if (s->done) return 0;
    // On a 32-bit system more may be left than a size_t counts: no cap then.
    const uint64_t left = s->end - s->got;
    return left < SIZE_MAX ? static_cast<size_t>(left) : SIZE_MAX;
}

int zqv_coder_update_deferred(zqv_coder* c, const unsigned char* in, size_t in_len,
                              unsigned char* out, size_t* out_len, size_t* span,
                              unsigned char* chain) {
    State* s = running(c);
    if (s == nullptr || !s->decrypt || out == nullptr || out_len == nullptr || span == nullptr ||
        chain == nullptr || (in == nullptr && in_len != 0))
        return ZQV_EINVAL;
    return decrypt_update(*s, in, in_len, out, out_len, span, chain);
}

int zqv_coder_update(zqv_coder* c, const unsigned char* in, size_t in_len, unsigned char* out,
                     size_t* out_len) {
    State* s = running(c);
    if (s == nullptr || out == nullptr || out_len == nullptr || (in == nullptr && in_len != 0))
        return ZQV_EINVAL;
    if (!s->decrypt) return encrypt_update(*s, in, in_len, out, out_len);
    size_t span = 0;
    unsigned char chain[8];
    const int rc = decrypt_update(*s, in, in_len, out, out_len, &span, chain);
    zqv_cbc_decrypt_span(s->ctx, out, span, chain);
    explicit_bzero(chain, sizeof chain);
    return rc;
}

size_t zqv_coder_final_random(const zqv_coder* c) {
    if (c == nullptr) return 0;
    const State* s = state(c);
    return s->magic == kMagic ? final_random(*s) : 0;
}

int zqv_coder_final(zqv_coder* c, const unsigned char* random, size_t random_len,
                    unsigned char* out, size_t* out_len) {
    State* s = running(c);
    if (s == nullptr || out == nullptr || out_len == nullptr) return ZQV_EINVAL;
    const size_t need = final_random(*s);
    if (need > random_len || (need != 0 && random == nullptr)) return ZQV_EINVAL;
    const int rc = s->decrypt ? decrypt_final(*s, out, out_len) : encrypt_final(*s, random, out, out_len);
    zqv_coder_wipe(c);
    return rc;
}

void zqv_coder_wipe(zqv_coder* c) {
    if (c != nullptr) explicit_bzero(c, sizeof *c);
}
