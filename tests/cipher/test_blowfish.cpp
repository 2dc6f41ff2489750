// Blowfish key schedule and block functions: published known answers, round
// trips and the equivalences of key cycling.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testdata.h"
#include "zqv.h"

using testdata::Bytes;
using testdata::hex;

namespace {

// Passes pointer and length through unchanged, so tests can try lengths of 0 or below; at least
// one byte at key must be readable even then. The caller owns the context.
std::unique_ptr<BlowfishContext> keyed(const unsigned char* key, int32_t len) {
    auto ctx = std::make_unique<BlowfishContext>();
    Blowfish_Init(ctx.get(), key, len);
    return ctx;
}

// The key must hold at least one byte: Blowfish_Init reads the first byte even for length 0, and
// an empty vector has none to give.
std::unique_ptr<BlowfishContext> keyed(const Bytes& key) {
    return keyed(key.data(), static_cast<int32_t>(key.size()));
}

// The cipher works in place on the local halves, so the caller's block stays unchanged and can be
// compared afterwards.
Bytes encrypt(const BlowfishContext* ctx, const Bytes& block) {
    auto h = testdata::to_halves(block.data());
    Blowfish_Encrypt(ctx, &h.left, &h.right);
    return testdata::from_halves(h);
}

Bytes decrypt(const BlowfishContext* ctx, const Bytes& block) {
    auto h = testdata::to_halves(block.data());
    Blowfish_Decrypt(ctx, &h.left, &h.right);
    return testdata::from_halves(h);
}

// A bytewise compare is sound because the context is plain 32-bit words without padding, 4 * (18 +
// 1024) = 4168 bytes. It also shows a difference in an S-box entry that encrypting one block might
// never touch.
bool same_schedule(const BlowfishContext& a, const BlowfishContext& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Vector {
    Bytes key, plain, cipher;
    std::string line;
};

// Decryption starts from the expected ciphertext, not from what encryption just returned, so each
// direction is judged on its own and two matching errors cannot cancel out.
void expect_both_ways(const Vector& v) {
    SCOPED_TRACE(v.line);
    const auto ctx = keyed(v.key);
    EXPECT_EQ(encrypt(ctx.get(), v.plain), v.cipher);
    EXPECT_EQ(decrypt(ctx.get(), v.cipher), v.plain);
}

// "other" lines: "<kind> key|plaintext|ciphertext".
std::vector<Vector> other_vectors(const std::string& kind) {
    std::vector<Vector> out;
    for (const auto& line : testdata::lines("blowfish-other.txt")) {
        if (line.rfind(kind + " ", 0) != 0) continue;
        // Fields are split at '|' because a text key may itself contain spaces; the substr first
        // drops the kind and the space after it.
        const auto f = testdata::split(line.substr(kind.size() + 1), '|');
        const std::string& k = f.at(0);
        Bytes key = kind == "text" ? Bytes(k.begin(), k.end()) : hex(k);
        out.push_back({key, hex(f.at(1)), hex(f.at(2)), line});
    }
    return out;
}

} // namespace

TEST(BlowfishKnownAnswer, EcbSetOf34) {
    const auto lines = testdata::lines("blowfish-ecb.txt");
    // The exact count keeps a short or empty data file from passing with fewer checks.
    ASSERT_EQ(lines.size(), 34u);
    for (const auto& line : lines) {
        const auto f = testdata::split(line, ' ');
        ASSERT_EQ(f.size(), 3u) << line;
        expect_both_ways({hex(f[0]), hex(f[1]), hex(f[2]), line});
    }
}

TEST(BlowfishKnownAnswer, VariableKeyLength) {
    const Bytes full = hex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
    const Bytes plain = hex("FEDCBA9876543210");
    const auto lines = testdata::lines("blowfish-varkey.txt");
    ASSERT_EQ(lines.size(), 24u);
    for (const auto& line : lines) {
        const auto f = testdata::split(line, ' ');
        ASSERT_EQ(f.size(), 2u) << line;
        const size_t n = std::stoul(f[0]);
        // Bounds n before it is used as an iterator offset into the 24 bytes of full. A line with
        // n = 3 tests the key F0 E1 D2.
        ASSERT_TRUE(n >= 1 && n <= full.size()) << line;
        expect_both_ways({Bytes(full.begin(), full.begin() + n), plain, hex(f[1]), line});
    }
}

TEST(BlowfishKnownAnswer, TextKeys) {
    const auto vs = other_vectors("text");
    ASSERT_EQ(vs.size(), 2u);
    EXPECT_EQ(vs[0].key.size(), 17u); // "Who is John Galt?", no terminating zero
    for (const auto& v : vs)
        expect_both_ways(v);
}

// Key bytes 0x92 and 0xEF must enter the schedule as unsigned values.
TEST(BlowfishKnownAnswer, RawKeyWithHighBytes) {
    const auto vs = other_vectors("raw");
    ASSERT_EQ(vs.size(), 1u);
    expect_both_ways(vs[0]);
}

// The halves are addressed separately and read big-endian: the result follows
// the bytes in memory, whatever lies around the two words.
TEST(BlowfishBlock, HalvesNeedNotBeAdjacent) {
    const auto ctx = keyed(hex("0123456789ABCDEF"));
    const Bytes plain = hex("1111111111111111");
    const Bytes cipher = hex("61F9C3802281B096");
    // The left half goes to index 3 and the right to index 1, so they are neither adjacent nor in
    // order. The words at 0, 2 and 4 are guards: code that took left as the start of 8 contiguous
    // bytes would change words[4].
    uint32_t words[5] = {0xAAAAAAAA, 0, 0xBBBBBBBB, 0, 0xCCCCCCCC};
    std::memcpy(&words[3], plain.data(), 4);
    std::memcpy(&words[1], plain.data() + 4, 4);
    Blowfish_Encrypt(ctx.get(), &words[3], &words[1]);
    Bytes got(8);
    std::memcpy(got.data(), &words[3], 4);
    std::memcpy(got.data() + 4, &words[1], 4);
    EXPECT_EQ(got, cipher);
    EXPECT_EQ(words[0], 0xAAAAAAAAu);
    EXPECT_EQ(words[2], 0xBBBBBBBBu);
    EXPECT_EQ(words[4], 0xCCCCCCCCu);
}

TEST(BlowfishBlock, RoundTripsForEveryKeyLength) {
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int32_t len = 1; len <= 72; ++len) {
        SCOPED_TRACE("key length " + std::to_string(len));
        Bytes key(static_cast<size_t>(len));
        for (auto& b : key)
            b = static_cast<unsigned char>(byte(rng));
        const auto ctx = keyed(key);
        for (int i = 0; i < 4; ++i) {
            Bytes block(8);
            for (auto& b : block)
                b = static_cast<unsigned char>(byte(rng));
            const Bytes c = encrypt(ctx.get(), block);
            // A block cipher may map some block to itself, so this holds by overwhelming odds, not
            // by rule; the fixed seed keeps the outcome repeatable.
            EXPECT_NE(c, block);
            EXPECT_EQ(decrypt(ctx.get(), c), block);
            // Decrypting a block that was never encrypted checks the inverse in the other order
            // too.
            EXPECT_EQ(encrypt(ctx.get(), decrypt(ctx.get(), block)), block);
        }
    }
}

TEST(BlowfishKeySchedule, OneByteEqualsThatByteRepeated) {
    for (unsigned char b : {0x00, 0x01, 0x5A, 0x7F, 0x80, 0xFF}) {
        const auto one = keyed(&b, 1);
        // The lengths include ones that do not divide 72, such as 5 (14 full cycles and 2 bytes
        // more), and ones past the 72 bytes that are used.
        for (int n : {2, 3, 5, 7, 8, 9, 16, 71, 72, 73, 144, 200}) {
            SCOPED_TRACE("byte " + std::to_string(b) + " x " + std::to_string(n));
            const Bytes rep(static_cast<size_t>(n), b);
            EXPECT_TRUE(same_schedule(*one, *keyed(rep)));
        }
    }
}

// Cycling makes both keys yield the same 72 bytes: with length 5, byte 7 is key[2] after wrapping,
// and twice[7] is key[2] as well. From length 36 on the doubled key no longer wraps.
TEST(BlowfishKeySchedule, KeyEqualsKeyWrittenTwice) {
    std::mt19937 rng(7);
    for (size_t len = 1; len <= 72; ++len) {
        SCOPED_TRACE(::testing::Message() << "key length " << len);
        Bytes key(len);
        for (auto& b : key)
            b = static_cast<unsigned char>(rng());
        Bytes twice = key;
        twice.insert(twice.end(), key.begin(), key.end());
        EXPECT_TRUE(same_schedule(*keyed(key), *keyed(twice)));
    }
}

// Bytes from the 73rd on are never read.
TEST(BlowfishKeySchedule, OnlyTheFirst72BytesCount) {
    std::mt19937 rng(72);
    Bytes base(72);
    for (auto& b : base)
        b = static_cast<unsigned char>(rng());
    const auto ref = keyed(base);
    for (size_t len : {73, 80, 144, 1000}) {
        Bytes longer = base;
        while (longer.size() < len)
            longer.push_back(static_cast<unsigned char>(rng()));
        SCOPED_TRACE("length " + std::to_string(len));
        EXPECT_TRUE(same_schedule(*ref, *keyed(longer)));
    }
    // These two agree in the first 72 bytes but differ in both length and tail.
    Bytes a = base, b = base;
    a.resize(100, 0x11);
    b.resize(150, 0xEE);
    EXPECT_TRUE(same_schedule(*keyed(a), *keyed(b)));
    // One more byte inside the 72 does count.
    Bytes c = base;
    // Index 71 is the last byte that counts, so a key loop that stopped one byte early would fail
    // here.
    c[71] ^= 0x01;
    EXPECT_FALSE(same_schedule(*ref, *keyed(c)));
}

// An empty text is keyed as its terminating zero: the all-zero key.
TEST(BlowfishKeySchedule, LengthOneOrLessUsesTheFirstByte) {
    const char empty[] = "";
    const auto* z = reinterpret_cast<const unsigned char*>(empty);
    const auto zero8 = keyed(Bytes(8, 0));
    const auto zero72 = keyed(Bytes(72, 0));
    // The length is signed: -1 must select the single-byte case, not turn into a huge unsigned
    // count.
    for (int32_t len : {0, 1, -1}) {
        SCOPED_TRACE("length " + std::to_string(len));
        const auto ctx = keyed(z, len);
        EXPECT_TRUE(same_schedule(*ctx, *zero8));
        EXPECT_TRUE(same_schedule(*ctx, *zero72));
    }
    // The second byte differs from the first, so reading past the first byte at length 0 would
    // change the schedule.
    const unsigned char ab[2] = {0x80, 0x41};
    EXPECT_TRUE(same_schedule(*keyed(ab, 0), *keyed(Bytes(72, 0x80))));
    // The checks above only compare schedules with one another; this ties the zero key to a fixed
    // ciphertext.
    EXPECT_EQ(encrypt(zero8.get(), Bytes(8, 0)), hex("4EF997456198DD78"));
}

TEST(BlowfishKeySchedule, RekeyingEqualsFreshStorage) {
    const Bytes a = hex("FFFFFFFFFFFFFFFF0011223344");
    const Bytes b = hex("0123456789ABCDEF");
    const auto fresh = keyed(b);

    // Reuses a context that already holds another key's schedule: Blowfish_Init must reset every
    // word, or remains of the 13-byte key would leak into the new one.
    auto ctx = keyed(a);
    Blowfish_Init(ctx.get(), b.data(), static_cast<int32_t>(b.size()));
    EXPECT_TRUE(same_schedule(*ctx, *fresh));

    // A nonzero fill plays the part of uninitialised storage, which keyed never shows because
    // make_unique zeroes the context.
    std::memset(ctx.get(), 0xA5, sizeof *ctx);
    Blowfish_Init(ctx.get(), b.data(), static_cast<int32_t>(b.size()));
    EXPECT_TRUE(same_schedule(*ctx, *fresh));
}
