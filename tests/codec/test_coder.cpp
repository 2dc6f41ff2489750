// The in-memory coder: its bytes against a file laid out block by block from
// the block cipher alone, fed whole, in pieces and in place; sized and stream
// decryption, cut and grown inputs; and the same bytes as the file driver
// for the same random words.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "emulation.h"
#include "scratch.h"
#include "scripted_random.h"
#include "zqv.h"

namespace {

using scratch::Bytes;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("in memory, with blanks");
    return c;
}

constexpr unsigned char kIv[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// Fill words, then trailer words, in the order drawn.
constexpr unsigned char kRandom[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xe0, 0xe1, 0xe2, 0xe3,
                                       0xd0, 0xd1, 0xd2, 0xd3, 0xc0, 0xc1, 0xc2, 0xc3};

void encrypt_block(unsigned char* b) {
    Blowfish_Encrypt(&ctx(), reinterpret_cast<uint32_t*>(b), reinterpret_cast<uint32_t*>(b + 4));
}

// The file for `plain`, built from the block cipher: head block, CBC body
// whose last block takes its fill from the random words by position, trailer.
Bytes reference(const Bytes& plain) {
    Bytes file(kIv, kIv + 8);
    alignas(4) unsigned char head[8];
    std::memcpy(head, kIv, 8);
    encrypt_block(head);
    std::memcpy(file.data(), head, 8);
    alignas(4) unsigned char chain[8];
    std::memcpy(chain, kIv, 8);
    const size_t t = plain.size() % 8;
    Bytes body = plain;
    size_t word = 0;
    if (t != 0) {
        body.resize(plain.size() - t + 8);
        unsigned char* last = body.data() + body.size() - 8;
        // Bytes t..7 of the last block; a group that holds data takes the rest
        // of its bytes from a word's same positions, a whole group a whole word.
        if (t % 4 != 0) {
            for (size_t i = t; i < (t / 4 + 1) * 4; ++i) last[i] = kRandom[i % 4];
            word = 1;
        }
        if (t < 4) {
            std::memcpy(last + 4, kRandom + 4 * word, 4);
            ++word;
        } else if (t == 4) {
            std::memcpy(last + 4, kRandom, 4);
            word = 1;
        }
    }
    for (size_t off = 0; off < body.size(); off += 8) {
        alignas(4) unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = body[off + i] ^ chain[i];
        encrypt_block(b);
        std::memcpy(chain, b, 8);
        file.insert(file.end(), b, b + 8);
    }
    if (t != 0) file.insert(file.end(), kRandom + 4 * word, kRandom + 4 * word + (8 - t));
    return file;
}

// Feeds `input` in pieces of `piece` bytes (0: whole), in place when asked.
Bytes code(zqv_coder& c, const Bytes& input, size_t piece, bool in_place, int* final_rc = nullptr) {
    Bytes out;
    if (piece == 0) piece = input.size() + 1;
    std::vector<unsigned char> buf;
    for (size_t off = 0; off < input.size(); off += piece) {
        const size_t n = std::min(piece, input.size() - off);
        buf.assign(ZQV_CODER_ROOM(n), 0xAA);
        size_t got = 0;
        if (in_place) {
            std::memcpy(buf.data(), input.data() + off, n);
            EXPECT_EQ(zqv_coder_update(&c, buf.data(), n, buf.data(), &got), ZQV_OK);
        } else {
            EXPECT_EQ(zqv_coder_update(&c, input.data() + off, n, buf.data(), &got), ZQV_OK);
        }
        EXPECT_LE(got, ZQV_CODER_ROOM(n));
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(got));
    }
    unsigned char last[ZQV_CODER_ROOM(0)];
    size_t got = 0;
    const size_t need = zqv_coder_final_random(&c);
    const int rc = zqv_coder_final(&c, kRandom, need, last, &got);
    if (final_rc != nullptr) {
        *final_rc = rc;
    } else {
        EXPECT_EQ(rc, ZQV_OK);
    }
    out.insert(out.end(), last, last + got);
    return out;
}

Bytes encrypt(const Bytes& plain, size_t piece = 0, bool in_place = false) {
    zqv_coder c;
    EXPECT_EQ(zqv_encrypt_init(&c, &ctx(), kIv), ZQV_OK);
    return code(c, plain, piece, in_place);
}

Bytes decrypt(const Bytes& file, uint64_t size, size_t piece = 0, bool in_place = false,
              int* final_rc = nullptr) {
    zqv_coder c;
    EXPECT_EQ(zqv_decrypt_init(&c, &ctx(), size), ZQV_OK);
    return code(c, file, piece, in_place, final_rc);
}

constexpr size_t K = ZQV_CHUNK;
const size_t kLengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, K - 1, K, K + 1, 3 * K + 5};

struct Feed {
    size_t piece;
    bool in_place;
};
const Feed kFeeds[] = {{0, false}, {0, true}, {1, false}, {7, false}, {13, true}, {8, false}, {65536, true}};

class CoderLength : public testing::TestWithParam<size_t> {};

TEST_P(CoderLength, EncryptsToTheReferenceFileHoweverFed) {
    const Bytes plain = scratch::pattern(GetParam(), static_cast<uint32_t>(GetParam()) + 3);
    const Bytes want = reference(plain);
    for (const Feed& f : kFeeds) {
        if (f.piece == 1 && plain.size() > 4096) continue;  // long enough in 7-byte pieces
        SCOPED_TRACE(testing::Message() << "piece " << f.piece << (f.in_place ? " in place" : ""));
        EXPECT_EQ(encrypt(plain, f.piece, f.in_place), want);
    }
}

TEST_P(CoderLength, DecryptsSizedAndAsAStreamHoweverFed) {
    const Bytes plain = scratch::pattern(GetParam(), static_cast<uint32_t>(GetParam()) + 5);
    const Bytes file = reference(plain);
    for (const Feed& f : kFeeds) {
        if (f.piece == 1 && plain.size() > 4096) continue;
        SCOPED_TRACE(testing::Message() << "piece " << f.piece << (f.in_place ? " in place" : ""));
        EXPECT_EQ(decrypt(file, file.size(), f.piece, f.in_place), plain);
        EXPECT_EQ(decrypt(file, ZQV_SIZE_UNKNOWN, f.piece, f.in_place), plain);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, CoderLength, testing::ValuesIn(kLengths));

TEST(Coder, FinalTakesTheRandomBytesTheLastBlockNeeds) {
    for (size_t n = 0; n < 24; ++n) {
        zqv_coder c;
        ASSERT_EQ(zqv_encrypt_init(&c, &ctx(), kIv), ZQV_OK);
        const Bytes plain = scratch::pattern(n);
        unsigned char out[ZQV_CODER_ROOM(24)];
        size_t got = 0;
        ASSERT_EQ(zqv_coder_update(&c, plain.data(), n, out, &got), ZQV_OK);
        const size_t t = n % 8;
        EXPECT_EQ(zqv_coder_final_random(&c), t == 0 ? 0u : t < 4 ? 16u : 12u) << n;
        // Fewer bytes than it needs are refused.
        if (t != 0) {
            EXPECT_EQ(zqv_coder_final(&c, kRandom, 11, out, &got), ZQV_EINVAL);
        }
        zqv_coder_wipe(&c);
    }
}

// Sizes that no writer makes and inputs that are cut or grown decode by the
// size alone, as a file of that size does.
TEST(Coder, SizedInputsCutOrGrown) {
    const Bytes plain = scratch::pattern(13);
    const Bytes file = reference(plain);  // 27 bytes
    struct Case {
        size_t keep;       // bytes of the file fed
        uint64_t size;     // the size given
        int rc;
        size_t plain_out;  // plaintext bytes given
    };
    const Case cases[] = {
        {27, 27, ZQV_OK, 13},
        {26, 27, ZQV_OK, 13},        // the trailer is never needed
        {23, 27, ZQV_EPARTIAL, 8},   // cut inside the body
        {7, 27, ZQV_EPARTIAL, 0},    // cut inside the head block
        {24, 24, ZQV_OK, 16},        // cut 3: the plaintext and its fill
        {23, 23, ZQV_OK, 1},         // cut 4: the first byte alone
        {15, 15, ZQV_OK, 0},         // below 16 bytes: empty
        {0, 9, ZQV_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keep << " of size " << c.size);
        const Bytes cut(file.begin(), file.begin() + static_cast<long>(c.keep));
        int rc = 0;
        const Bytes out = decrypt(cut, c.size, 5, false, &rc);
        EXPECT_EQ(rc, c.rc);
        ASSERT_EQ(out.size(), c.plain_out);
        // Whatever comes out of whole blocks is the plaintext's, then its fill.
        const size_t same = std::min(out.size(), plain.size());
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(same), plain.begin()));
    }
    // Bytes past the size are never decoded.
    Bytes grown = file;
    grown.insert(grown.end(), 100, 0x55);
    EXPECT_EQ(decrypt(grown, file.size(), 3), plain);
    // A stream decodes by the length it turns out to have.
    EXPECT_EQ(decrypt(grown, ZQV_SIZE_UNKNOWN).size(), grown.size() - 2 * (grown.size() % 8) - 8);
}

TEST(Coder, RefusesCallsOutOfOrder) {
    zqv_coder c;
    unsigned char buf[ZQV_CODER_ROOM(8)] = {};
    size_t got = 0;
    EXPECT_EQ(zqv_encrypt_init(&c, nullptr, kIv), ZQV_ENOCTX);
    EXPECT_EQ(zqv_decrypt_init(&c, nullptr, 0), ZQV_ENOCTX);
    EXPECT_EQ(zqv_encrypt_init(nullptr, &ctx(), kIv), ZQV_EINVAL);
    EXPECT_EQ(zqv_encrypt_init(&c, &ctx(), nullptr), ZQV_EINVAL);
    ASSERT_EQ(zqv_encrypt_init(&c, &ctx(), kIv), ZQV_OK);
    EXPECT_EQ(zqv_coder_update(&c, nullptr, 8, buf, &got), ZQV_EINVAL);
    ASSERT_EQ(zqv_coder_final(&c, kRandom, 16, buf, &got), ZQV_OK);
    // Final wipes the run: nothing more is taken.
    EXPECT_EQ(zqv_coder_update(&c, buf, 8, buf, &got), ZQV_EINVAL);
    EXPECT_EQ(zqv_coder_final(&c, kRandom, 16, buf, &got), ZQV_EINVAL);
    const zqv_coder zero{};
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
    EXPECT_EQ(zqv_coder_size(), sizeof(zqv_coder));
}

// A refused init in the middle of a run ends that run: the coder is wiped
// (no key material, no chaining value left) and every call fails until an
// init succeeds, so a caller that misses the result codes nothing under the
// old key.
TEST(Coder, RefusedInitEndsTheRunItHeld) {
    const BlowfishContext other = scratch::key("another key entirely");
    struct Refusal {
        const char* label;
        int (*init)(zqv_coder*, const BlowfishContext*);
        int rc;
    };
    const Refusal refusals[] = {
        {"encrypt_no_iv", [](zqv_coder* c, const BlowfishContext* k) { return zqv_encrypt_init(c, k, nullptr); },
         ZQV_EINVAL},
        {"encrypt_no_ctx", [](zqv_coder* c, const BlowfishContext*) { return zqv_encrypt_init(c, nullptr, kIv); },
         ZQV_ENOCTX},
        {"decrypt_no_ctx", [](zqv_coder* c, const BlowfishContext*) { return zqv_decrypt_init(c, nullptr, 100); },
         ZQV_ENOCTX},
    };
    const zqv_coder zero{};
    for (const bool decrypting : {false, true}) {
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(std::string(decrypting ? "decrypt_run_" : "encrypt_run_") + r.label);
            zqv_coder c;
            unsigned char in[64], out[ZQV_CODER_ROOM(64)];
            std::memset(in, 0x5a, sizeof in);
            size_t got = 0;
            ASSERT_EQ(decrypting ? zqv_decrypt_init(&c, &ctx(), ZQV_SIZE_UNKNOWN) : zqv_encrypt_init(&c, &ctx(), kIv),
                      ZQV_OK);
            ASSERT_EQ(zqv_coder_update(&c, in, sizeof in, out, &got), ZQV_OK);
            EXPECT_EQ(r.init(&c, &other), r.rc);
            EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
            got = 77;
            EXPECT_EQ(zqv_coder_update(&c, in, sizeof in, out, &got), ZQV_EINVAL);
            EXPECT_EQ(got, 77u);
            EXPECT_EQ(zqv_coder_final_random(&c), 0u);
            EXPECT_EQ(zqv_coder_final(&c, kRandom, 16, out, &got), ZQV_EINVAL);
            // A good init starts afresh.
            ASSERT_EQ(zqv_encrypt_init(&c, &ctx(), kIv), ZQV_OK);
            EXPECT_EQ(zqv_coder_update(&c, in, sizeof in, out, &got), ZQV_OK);
            EXPECT_EQ(got, 8 + sizeof in);
            zqv_coder_wipe(&c);
        }
    }
}

// The file driver runs on the coder: for the same random words (IV, fill,
// trailer, as Random32 hands them out) it writes the coder's bytes.
TEST(Coder, MatchesTheFileDriverForTheSameRandomWords) {
    auto word = [](const unsigned char* p) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    for (size_t n : {size_t{0}, size_t{5}, size_t{2}, K, K + 3, 2 * K + 12}) {
        SCOPED_TRACE(n);
        const Bytes plain = scratch::pattern(n, 9);
        scripted_random::reset();
        scripted_random::queue({word(kIv), word(kIv + 4), word(kRandom), word(kRandom + 4),
                                word(kRandom + 8), word(kRandom + 12)});
        scratch::Dir dir;
        const std::string in = dir.path("in"), out = dir.path("out");
        scratch::write_file(in, plain);
        ASSERT_EQ(FileCopy(0, &ctx(), in.c_str(), out.c_str()), ZQV_OK);
        const Bytes file = scratch::read_file(out);
        EXPECT_EQ(file, encrypt(plain));
        // Only the words that the file needs are drawn.
        const size_t t = n % 8;
        EXPECT_EQ(scripted_random::draws(), 2u + (t == 0 ? 0 : t < 4 ? 4 : 3));
    }
}

// With the system's random source the driver's files are as good, and fresh
// every time.
TEST(Coder, FileDriverWithTheSystemsRandomSource) {
    const Bytes plain = scratch::pattern(K + 5, 4);
    scratch::Dir dir;
    const std::string in = dir.path("in"), a = dir.path("a"), b = dir.path("b");
    scratch::write_file(in, plain);
    zqv_options o = ZQV_OPTIONS_INIT;
    o.system_random = 1;
    scripted_random::reset();
    ASSERT_EQ(zqv_FileCopyOptions(0, &ctx(), in.c_str(), a.c_str(), &o), ZQV_OK);
    ASSERT_EQ(zqv_FileCopyOptions(0, &ctx(), in.c_str(), b.c_str(), &o), ZQV_OK);
    EXPECT_EQ(scripted_random::draws(), 0u);
    const Bytes fa = scratch::read_file(a), fb = scratch::read_file(b);
    EXPECT_NE(fa, fb);
    EXPECT_EQ(decrypt(fa, fa.size()), plain);
    EXPECT_EQ(decrypt(fb, ZQV_SIZE_UNKNOWN), plain);
}

// Makes getrandom fail with EIO in this process from now on: a seccomp
// filter, so that the system's random source fails without a seam.
bool random_source_fails_from_now() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// With the system's source failing, an encryption ends with ZQV_ERANDOM and
// leaves nothing: also an input of whole blocks, where the initialisation
// vector is the only draw, and the empty input.
TEST(Coder, ZQV_NATIVE_ONLY(FileDriverWithTheSystemsRandomSourceFailing, QemuUserTakesNoSeccompFilter)) {
    ZQV_SKIP_UNDER_EMULATION("qemu-user does not let a program install a seccomp filter");
    for (const size_t n : {size_t{0}, size_t{64}, size_t{100}, 2 * size_t{K}}) {
        SCOPED_TRACE(n);
        scratch::Dir dir;
        const std::string in = dir.path("in"), out = dir.path("out");
        scratch::write_file(in, scratch::pattern(n, 5));
        const scratch::Outcome o = scratch::in_child([&] {
            if (!random_source_fails_from_now()) return 100;
            zqv_options opt = ZQV_OPTIONS_INIT;
            opt.system_random = 1;
            return zqv_FileCopyOptions(0, &ctx(), in.c_str(), out.c_str(), &opt);
        });
        ASSERT_TRUE(o.reported) << o.status;
        ASSERT_NE(o.rc, 100) << "no seccomp filter here";
        EXPECT_EQ(o.rc, ZQV_ERANDOM);
        EXPECT_EQ(o.err, EIO);
        EXPECT_FALSE(scratch::exists(out));
    }
}

TEST(KeyRule, StripsAsTheProgramDoesAndSaysWhatIsLeft) {
    struct Case {
        std::string password;
        const char* stripped;
        int rc;
    };
    const Case cases[] = {
        {"my pass phrase", "mypassphrase", ZQV_KEY_GOOD},
        {"  \t\n", "", ZQV_KEY_EMPTY},
        {"", "", ZQV_KEY_EMPTY},
        {"seven77", "seven77", ZQV_KEY_LENGTH},
        {"\xc3\xa9t\xc3\xa9 caf\xc3\xa9 12", "tcaf12", ZQV_KEY_LENGTH},
        {std::string(57, 'x'), nullptr, ZQV_KEY_LENGTH},
        {std::string("eight888\0ignored", 16), "eight888", ZQV_KEY_GOOD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        BlowfishContext got, want;
        EXPECT_EQ(zqv_key_from_password(&got, c.password.data(), c.password.size()), c.rc);
        std::string text = c.stripped != nullptr ? c.stripped : c.password;
        BlowfishCheckKey(text.data());
        Blowfish_Init(&want, reinterpret_cast<const unsigned char*>(text.c_str()),
                      static_cast<int32_t>(text.size()));
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
    }
    BlowfishContext c;
    EXPECT_EQ(zqv_key_from_password(nullptr, "x", 1), ZQV_ENOCTX);
    EXPECT_EQ(zqv_key_from_password(&c, nullptr, 3), ZQV_EINVAL);
}

TEST(Results, EveryCodeHasItsText) {
    EXPECT_STREQ(zqv_strerror(ZQV_EPARTIAL), "unexpected short read");
    EXPECT_STREQ(zqv_strerror(ZQV_EWRITE), "write error on the output");
    EXPECT_STREQ(zqv_strerror(-5), "unknown result code");
    zqv_progress p{7, 9};
    uint64_t done = 0, total = 0;
    zqv_progress_read(&p, &done, &total);
    EXPECT_EQ(done, 7u);
    EXPECT_EQ(total, 9u);
    unsigned char a[300] = {}, b[300] = {};
    ASSERT_EQ(zqv_random_bytes(a, sizeof a), ZQV_OK);
    ASSERT_EQ(zqv_random_bytes(b, sizeof b), ZQV_OK);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// Each field of a progress record lies in one aligned 8-byte word, so that
// std::atomic_ref may load it (i386 aligns a plain uint64_t member to 4).
TEST(Results, ProgressFieldsAreAlignedForAtomicLoads) {
    EXPECT_EQ(alignof(zqv_progress), 8u);
    EXPECT_EQ(sizeof(zqv_progress), 16u);
    EXPECT_EQ(offsetof(zqv_progress, total), 8u);
    EXPECT_GE(alignof(zqv_progress), std::atomic_ref<uint64_t>::required_alignment);
}

} // namespace
