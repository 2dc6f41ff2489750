// ECB and CBC buffer functions, run against a scripted Random32: random-fill
// layout, result lengths, partial decryption, chaining, null context.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "emulation.h"
#include "scripted_random.h"
#include "testdata.h"
#include "zqv.h"

using testdata::Bytes;
using testdata::hex;

namespace {

// The longest result in the tests that use this room is 24 bytes, so at least 8 bytes stay behind
// it to show a write that goes too far.
constexpr size_t kRoom = 32;
// Differs from the data bytes that prepare() writes (0x10 to 0x24) and from the bytes of its
// scripted words.
constexpr unsigned char kUntouched = 0xEE;

// The chaining value as the two words the functions take, built from and
// read back as 8 bytes in memory order.
struct Chain {
    uint32_t l = 0, r = 0;
    // Reads the first 8 bytes of b, which must be there. Copying with memcpy keeps the byte order
    // in memory on any processor, so of() followed by bytes() gives the same 8 bytes back.
    static Chain of(const Bytes& b) {
        Chain c;
        std::memcpy(&c.l, b.data(), 4);
        std::memcpy(&c.r, b.data() + 4, 4);
        return c;
    }
    Bytes bytes() const {
        Bytes b(8);
        std::memcpy(b.data(), &l, 4);
        std::memcpy(b.data() + 4, &r, 4);
        return b;
    }
};

// The generator's sequence is fixed by the standard, so a seed gives the same bytes on every run
// and a failure can be repeated. Each byte is the low 8 bits of one draw.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

// Needs 8 readable bytes at p and leaves them alone. The result is a new block, so callers can go
// on reading ciphertext from their own copy.
Bytes block_op(const BlowfishContext* ctx, const unsigned char* p, bool enc) {
    auto h = testdata::to_halves(p);
    (enc ? Blowfish_Encrypt : Blowfish_Decrypt)(ctx, &h.left, &h.right);
    return testdata::from_halves(h);
}

// Takes a by value, so the caller's block keeps its bytes; both operands need at least 8.
Bytes xor8(Bytes a, const unsigned char* b) {
    for (size_t i = 0; i < 8; ++i)
        a[i] ^= b[i];
    return a;
}

class Buffers : public ::testing::Test {
  protected:
    // Each test starts with a fresh key schedule and a reset random source, so the draws a test
    // counts are its own.
    void SetUp() override {
        const Bytes key = hex("0123456789ABCDEFF0E1D2C3B4A59687");
        Blowfish_Init(&ctx, key.data(), static_cast<int32_t>(key.size()));
        scripted_random::reset();
    }
    // Some tests leave words queued or the source set to fail; the reset keeps that from reaching
    // tests in other fixtures.
    void TearDown() override { scripted_random::reset(); }

    // Reference ECB / CBC over whole blocks, built from the block functions.
    Bytes ecb(const Bytes& in, bool enc) const {
        Bytes out;
        // The input must be a multiple of 8 long, or the last step would read past its end. Empty
        // input gives empty output.
        for (size_t off = 0; off < in.size(); off += 8) {
            const Bytes b = block_op(&ctx, in.data() + off, enc);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }
    Bytes cbc_encrypt(const Bytes& in, Bytes chain) const {
        Bytes out;
        for (size_t off = 0; off < in.size(); off += 8) {
            // The encrypted block is both the output and the value mixed into the next plaintext
            // block, so one variable serves for both.
            chain = block_op(&ctx, xor8(chain, in.data() + off).data(), true);
            out.insert(out.end(), chain.begin(), chain.end());
        }
        return out;
    }

    BlowfishContext ctx{};
};

// Random fill. Layout letters: 'd' keeps the data byte, 'a' / 'b' take the
// byte at the same position within its group (position mod 4) of the first /
// second random word.
struct FillCase {
    uint32_t len;
    uint32_t result;
    // Words drawn: none when the last block is whole, one when only its second group of 4 lacks
    // bytes, two when the first group does too. Length 12 leaves 4 bytes in the last block and
    // draws one; length 9 leaves 1 byte and draws two.
    uint32_t words;
    const char* layout;
    // GoogleTest finds this by argument lookup and prints the length in place of the raw bytes of
    // the struct.
    friend void PrintTo(const FillCase& c, std::ostream* os) { *os << "length " << c.len; }
};

// In the row for 10, the last block holds two data bytes, then bytes 2 and 3 of the first word,
// then the whole second word. In the row for 13 the first group is full, so the first word drawn
// goes to the second group and gives its bytes 1 to 3.
constexpr FillCase kFill[] = {
    {0, 0, 0, ""},
    {1, 8, 2, "daaabbbb"},
    {2, 8, 2, "ddaabbbb"},
    {3, 8, 2, "dddabbbb"},
    {4, 8, 1, "ddddaaaa"},
    {5, 8, 1, "dddddaaa"},
    {6, 8, 1, "ddddddaa"},
    {7, 8, 1, "ddddddda"},
    {8, 8, 0, "dddddddd"},
    {9, 16, 2, "dddddddddaaabbbb"},
    {10, 16, 2, "ddddddddddaabbbb"},
    {11, 16, 2, "dddddddddddabbbb"},
    {12, 16, 1, "ddddddddddddaaaa"},
    {13, 16, 1, "dddddddddddddaaa"},
    {14, 16, 1, "ddddddddddddddaa"},
    {15, 16, 1, "ddddddddddddddda"},
    {16, 16, 0, "dddddddddddddddd"},
    {17, 24, 2,
     "dddddddddddddddd"
     "daaabbbb"},
    {21, 24, 1,
     "dddddddddddddddd"
     "dddddaaa"},
};

// Both tests run over the same table, so ECB and CBC are held to one fill layout and one number of
// draws.
class FillLayout : public Buffers, public ::testing::WithParamInterface<FillCase> {
  protected:
    // The buffer before the call, and the plaintext the layout calls for.
    void prepare(const FillCase& c, Bytes& buf, Bytes& plain) {
        // Each value tells its word and its place in it, so a fill byte from the wrong word or
        // position changes the plaintext and with it the expected ciphertext.
        const unsigned char a[4] = {0xA0, 0xA1, 0xA2, 0xA3};
        const unsigned char b[4] = {0xB0, 0xB1, 0xB2, 0xB3};
        // One word more than any row uses. A draw too many still gets a scripted word and then
        // shows in the count of draws.
        scripted_random::queue({scripted_random::word(a[0], a[1], a[2], a[3]),
                                scripted_random::word(b[0], b[1], b[2], b[3]),
                                scripted_random::word(0xC0, 0xC1, 0xC2, 0xC3)});
        buf.assign(kRoom, kUntouched);
        // The data must be in place before the layout is read below, since 'd' copies from buf.
        for (uint32_t i = 0; i < c.len; ++i)
            buf[i] = static_cast<unsigned char>(0x10 + i);
        plain.clear();
        const std::string layout = c.layout;
        // ASSERT_EQ can only stand in a function that returns void, which is why buf and plain
        // come back by reference.
        ASSERT_EQ(layout.size(), c.result);
        for (size_t i = 0; i < layout.size(); ++i)
            plain.push_back(layout[i] == 'd' ? buf[i] : layout[i] == 'a' ? a[i % 4] : b[i % 4]);
    }

    // Starts at the rounded result, not at the data length, because the fill up to the next
    // multiple of 8 is a proper write.
    void expect_rest_untouched(const Bytes& buf, uint32_t from) {
        for (size_t i = from; i < kRoom; ++i)
            EXPECT_EQ(buf[i], kUntouched) << "byte " << i;
    }
};

TEST_P(FillLayout, Ecb) {
    const FillCase& c = GetParam();
    Bytes buf, plain;
    prepare(c, buf, plain);
    EXPECT_EQ(BlowfishEncryptBuffer(&ctx, buf.data(), c.len), c.result);
    EXPECT_EQ(scripted_random::draws(), c.words);
    // The fill is checked through the ciphertext: the plaintext spelled out by the layout,
    // encrypted block by block, must give the same bytes.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.result), ecb(plain, true));
    expect_rest_untouched(buf, c.result);
}

TEST_P(FillLayout, Cbc) {
    const FillCase& c = GetParam();
    Bytes buf, plain;
    prepare(c, buf, plain);
    const Bytes iv = hex("FEDCBA9876543210");
    Chain chain = Chain::of(iv);
    EXPECT_EQ(BlowfishCBCEncryptBuffer(&ctx, buf.data(), c.len, &chain.l, &chain.r), c.result);
    EXPECT_EQ(scripted_random::draws(), c.words);
    const Bytes expect = cbc_encrypt(plain, iv);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.result), expect);
    // After a call the chain is the last ciphertext block. With length 0 there is none, so the
    // chain must still be the starting value, and expect.end() - 8 must not be formed on an empty
    // vector.
    EXPECT_EQ(chain.bytes(), c.result == 0 ? iv : Bytes(expect.end() - 8, expect.end()));
    expect_rest_untouched(buf, c.result);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FillLayout, ::testing::ValuesIn(kFill),
                         [](const auto& p) { return "len" + std::to_string(p.param.len); });

// Decryption: result rounded down to a multiple of 4; a last block with at
// least 4 bytes inside the length is decrypted whole.
struct DecryptCase {
    uint32_t len;
    // The length rounded down to a multiple of 4, which can be less than the bytes rewritten:
    // length 12 returns 12 but changes 16.
    uint32_t result;
    // Equals (len / 4 + 1) / 2 in whole numbers: length 11 gives (2 + 1) / 2 = 1, length 12 gives
    // (3 + 1) / 2 = 2.
    uint32_t blocks;
    friend void PrintTo(const DecryptCase& c, std::ostream* os) { *os << "length " << c.len; }
};

constexpr DecryptCase kDecrypt[] = {
    {0, 0, 0},   {1, 0, 0},   {2, 0, 0},   {3, 0, 0},   {4, 4, 1},   {5, 4, 1},
    {6, 4, 1},   {7, 4, 1},   {8, 8, 1},   {9, 8, 1},   {11, 8, 1},  {12, 12, 2},
    {13, 12, 2}, {15, 12, 2}, {16, 16, 2}, {17, 16, 2}, {20, 20, 3}, {24, 24, 3},
};

class PartialDecrypt : public Buffers, public ::testing::WithParamInterface<DecryptCase> {};

TEST_P(PartialDecrypt, Ecb) {
    const DecryptCase& c = GetParam();
    // The whole room is random, so a last block that is only half inside the length still has
    // known ciphertext in its other half.
    const Bytes before = random_bytes(kRoom, c.len);
    Bytes buf = before, expect = before;
    for (uint32_t k = 0; k < c.blocks; ++k) {
        const Bytes p = block_op(&ctx, before.data() + 8 * k, false);
        std::copy(p.begin(), p.end(), expect.begin() + 8 * k);
    }
    EXPECT_EQ(BlowfishDecryptBuffer(&ctx, buf.data(), c.len), c.result);
    // Compares the full room, which also shows that nothing after the last decrypted block has
    // changed.
    EXPECT_EQ(buf, expect);
    EXPECT_EQ(scripted_random::draws(), 0u);
}

TEST_P(PartialDecrypt, Cbc) {
    const DecryptCase& c = GetParam();
    const Bytes before = random_bytes(kRoom, c.len);
    const Bytes iv = hex("0011223344556677");
    Bytes buf = before, expect = before;
    for (uint32_t k = 0; k < c.blocks; ++k) {
        // The previous ciphertext block comes from the saved copy, because decryption in place has
        // already replaced it in the buffer.
        const unsigned char* prev = k == 0 ? iv.data() : before.data() + 8 * (k - 1);
        const Bytes p = xor8(block_op(&ctx, before.data() + 8 * k, false), prev);
        std::copy(p.begin(), p.end(), expect.begin() + 8 * k);
    }
    Chain chain = Chain::of(iv);
    EXPECT_EQ(BlowfishCBCDecryptBuffer(&ctx, buf.data(), c.len, &chain.l, &chain.r), c.result);
    EXPECT_EQ(buf, expect);
    const auto last = before.begin() + 8 * c.blocks;
    // The chain is the whole last ciphertext block even when the length covers half of it: for
    // length 12 it is bytes 8 to 15.
    EXPECT_EQ(chain.bytes(), c.blocks == 0 ? iv : Bytes(last - 8, last));
    EXPECT_EQ(scripted_random::draws(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, PartialDecrypt, ::testing::ValuesIn(kDecrypt),
                         [](const auto& p) { return "len" + std::to_string(p.param.len); });

TEST_F(Buffers, NullContextChangesNothing) {
    const Bytes pattern = random_bytes(kRoom, 99);
    const Bytes iv = hex("F0E1D2C3B4A59687");
    // Lengths 1, 3, 4, 7 and 12 would need fill with a real context, so the count of draws after
    // the loop also shows that the null check comes before any draw.
    for (uint32_t len : {0u, 1u, 3u, 4u, 7u, 8u, 12u, 16u, 24u}) {
        SCOPED_TRACE("length " + std::to_string(len));
        Bytes buf = pattern;
        Chain chain = Chain::of(iv);
        // The four calls share one buffer and chain without a refill, since none of them may
        // change either.
        EXPECT_EQ(BlowfishEncryptBuffer(nullptr, buf.data(), len), 0u);
        EXPECT_EQ(BlowfishDecryptBuffer(nullptr, buf.data(), len), 0u);
        EXPECT_EQ(BlowfishCBCEncryptBuffer(nullptr, buf.data(), len, &chain.l, &chain.r), 0u);
        EXPECT_EQ(BlowfishCBCDecryptBuffer(nullptr, buf.data(), len, &chain.l, &chain.r), 0u);
        EXPECT_EQ(buf, pattern);
        EXPECT_EQ(chain.bytes(), iv);
    }
    EXPECT_EQ(scripted_random::draws(), 0u);
}

TEST_F(Buffers, CbcKnownAnswer) {
    std::vector<std::string> f;
    // A later matching line replaces an earlier one. With no match f stays empty, and the size
    // check stops the test before any field is read.
    for (const auto& line : testdata::lines("blowfish-other.txt"))
        if (line.rfind("cbc ", 0) == 0) f = testdata::split(line.substr(4), '|');
    ASSERT_EQ(f.size(), 4u);
    const Bytes key = hex(f[0]), iv = hex(f[1]), plain = hex(f[2]), cipher = hex(f[3]);
    // The calls below pass 32 as a literal, so the data must have that length.
    ASSERT_EQ(plain.size(), 32u);
    const Bytes last(cipher.end() - 8, cipher.end());
    // Replaces the key schedule that SetUp made with that of the vector.
    Blowfish_Init(&ctx, key.data(), static_cast<int32_t>(key.size()));

    Bytes buf = plain;
    Chain chain = Chain::of(iv);
    EXPECT_EQ(BlowfishCBCEncryptBuffer(&ctx, buf.data(), 32, &chain.l, &chain.r), 32u);
    EXPECT_EQ(buf, cipher);
    EXPECT_EQ(chain.bytes(), last);

    // Decryption must start again from the IV; it also ends on the last ciphertext block, so both
    // directions leave the same chain.
    chain = Chain::of(iv);
    EXPECT_EQ(BlowfishCBCDecryptBuffer(&ctx, buf.data(), 32, &chain.l, &chain.r), 32u);
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(chain.bytes(), last);
    EXPECT_EQ(scripted_random::draws(), 0u);
}

// A stream split at multiples of 8 gives the bytes and final chain of one call.
TEST_F(Buffers, CbcInPiecesEqualsOneCall) {
    const Bytes iv = hex("1122334455667788");
    // 40 needs no fill, while 45 and 47 end with 5 and 7 bytes in the last block and draw one word
    // each.
    for (uint32_t total : {40u, 45u, 47u}) {
        // 48 bytes leave room for the fill of the longest total.
        const Bytes data = random_bytes(48, total);
        const uint32_t w1 = 0x01020304, w2 = 0x05060708;

        scripted_random::reset();
        scripted_random::queue({w1, w2});
        Bytes whole = data;
        Chain one = Chain::of(iv);
        const uint32_t n = BlowfishCBCEncryptBuffer(&ctx, whole.data(), total, &one.l, &one.r);

        // Includes the splits where one call is empty: the first at 0, and the second at 40 when
        // the total is 40. An empty call must pass the chain on as it was.
        for (uint32_t first = 0; first <= total; first += 8) {
            SCOPED_TRACE("total " + std::to_string(total) + ", first " + std::to_string(first));
            scripted_random::reset();
            // The same words are queued again for every split; with others the fill, and so the
            // last block and the chain, would differ from the single call.
            scripted_random::queue({w1, w2});
            Bytes pieces = data;
            Chain chain = Chain::of(iv);
            uint32_t got = BlowfishCBCEncryptBuffer(&ctx, pieces.data(), first, &chain.l, &chain.r);
            // Only this second call can end in a part block. For 45 split at 16, the calls return
            // 16 and 32, together the 48 of the single call.
            got += BlowfishCBCEncryptBuffer(&ctx, pieces.data() + first, total - first, &chain.l,
                                            &chain.r);
            EXPECT_EQ(got, n);
            EXPECT_EQ(pieces, whole);
            EXPECT_EQ(chain.bytes(), one.bytes());
        }

        // Decrypting in pieces at multiples of 8 equals one call, and both
        // give back the data from the chain the encryption started with.
        Bytes plain = whole;
        Chain dchain = Chain::of(iv);
        EXPECT_EQ(BlowfishCBCDecryptBuffer(&ctx, plain.data(), n, &dchain.l, &dchain.r), n);
        // Bytes from total up to n are fill and have no counterpart in the data.
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + total),
                  Bytes(data.begin(), data.begin() + total));
        EXPECT_EQ(dchain.bytes(), one.bytes());
        for (uint32_t first = 0; first <= n; first += 8) {
            Bytes pieces = whole;
            Chain chain = Chain::of(iv);
            BlowfishCBCDecryptBuffer(&ctx, pieces.data(), first, &chain.l, &chain.r);
            BlowfishCBCDecryptBuffer(&ctx, pieces.data() + first, n - first, &chain.l, &chain.r);
            EXPECT_EQ(pieces, plain) << "first " << first;
            EXPECT_EQ(chain.bytes(), dchain.bytes()) << "first " << first;
        }
    }
}

// CBC decryption restores the data and hands back the fill as it was drawn.
TEST_F(Buffers, CbcRoundTripKeepsFill) {
    const Bytes iv = hex("A5A5A5A55A5A5A5A");
    for (uint32_t len = 0; len <= 24; ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        scripted_random::reset();
        Bytes buf = random_bytes(kRoom, 1000 + len);
        // Copied before the encryption overwrites buf, as the start for the ECB replay and for the
        // last comparison.
        const Bytes data = buf;
        Chain enc = Chain::of(iv);
        const uint32_t n = BlowfishCBCEncryptBuffer(&ctx, buf.data(), len, &enc.l, &enc.r);

        // Replay the same words through the fill of a plain ECB call.
        scripted_random::reset();
        Bytes filled = data;
        const uint32_t m = BlowfishEncryptBuffer(&ctx, filled.data(), len);
        ASSERT_EQ(m, n);
        // ECB has no chain, so undoing it with the block functions gives the data with its fill,
        // found without the CBC code under test.
        filled = ecb(Bytes(filled.begin(), filled.begin() + m), false);

        Chain dec = Chain::of(iv);
        EXPECT_EQ(BlowfishCBCDecryptBuffer(&ctx, buf.data(), n, &dec.l, &dec.r), n);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), filled);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), Bytes(data.begin(), data.begin() + len));
        EXPECT_EQ(dec.bytes(), enc.bytes());
    }
}

// ECB over multiples of 8: no word drawn, and decryption undoes encryption.
// The source fails on any draw, so a single draw would end the test binary.
TEST_F(Buffers, MultiplesOfEightNeverDraw) {
    scripted_random::fail();
    // ZQV_CHUNK has to be a multiple of 8 for the results to equal the length, and an unsigned int
    // for the type of the list to be deduced.
    for (uint32_t len : {0u, 8u, 16u, 64u, ZQV_CHUNK}) {
        SCOPED_TRACE("length " + std::to_string(len));
        const Bytes data = random_bytes(len, len + 1);
        Bytes buf = data;
        EXPECT_EQ(BlowfishEncryptBuffer(&ctx, buf.data(), len), len);
        EXPECT_EQ(buf, ecb(data, true));
        // Besides the check itself, this brings buf back to the plaintext that the CBC part below
        // starts from.
        EXPECT_EQ(BlowfishDecryptBuffer(&ctx, buf.data(), len), len);
        EXPECT_EQ(buf, data);

        const Bytes iv = hex("0102030405060708");
        Chain enc = Chain::of(iv), dec = Chain::of(iv);
        EXPECT_EQ(BlowfishCBCEncryptBuffer(&ctx, buf.data(), len, &enc.l, &enc.r), len);
        EXPECT_EQ(buf, cbc_encrypt(data, iv));
        EXPECT_EQ(BlowfishCBCDecryptBuffer(&ctx, buf.data(), len, &dec.l, &dec.r), len);
        EXPECT_EQ(buf, data);
    }
}

using BuffersDeathTest = Buffers;

// Any other length needs a word; a failing device ends the process with the
// two reports and status 1.
TEST_F(BuffersDeathTest, FailingSourceEndsTheProcess) {
    // Under emulation the child cannot start the test program again: it forks.
    GTEST_FLAG_SET(death_test_style, kUnderEmulation ? "fast" : "threadsafe");
    // The anchors allow no other output on stderr, and the spelling has to match the message as
    // the program prints it.
    const char* reports =
        "^WARNING: Cannor open /dev/urandom\\.\\.\\.\nfopen\\(/dev/urandom\\): No such file or "
        "directory\n$";
    for (uint32_t len : {1u, 4u, 7u, 12u}) {
        SCOPED_TRACE("length " + std::to_string(len));
        // Length 12 is rounded up to 16, the largest result here.
        unsigned char buf[16] = {};
        uint32_t cl = 0, cr = 0;
        // The statement runs in a child process, so the failing source and the exit do not touch
        // the parent. If the call returned, the child would not exit with status 1 and the test
        // would fail.
        EXPECT_EXIT(
            {
                scripted_random::fail();
                BlowfishEncryptBuffer(&ctx, buf, len);
            },
            ::testing::ExitedWithCode(1), reports);
        EXPECT_EXIT(
            {
                scripted_random::fail();
                BlowfishCBCEncryptBuffer(&ctx, buf, len, &cl, &cr);
            },
            ::testing::ExitedWithCode(1), reports);
    }
}

} // namespace
