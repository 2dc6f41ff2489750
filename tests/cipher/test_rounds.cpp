// Every round variant of the buffer functions (plain, BEXTR, widened tables
// in C++ and in assembly), forced one at a time: against the published
// vectors, against the block functions over random keys and blocks, and over
// key schedules made to drive the widened tables' carries to their largest.
// Then the choice that the first large call makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rounds.h"
#include "scripted_random.h"
#include "testdata.h"
#include "wide.h"
#include "zqv.h"

namespace {

using testdata::Bytes;
using testdata::hex;

struct Variant {
    int use;
    int rounds;
    const char* name;
};

const Variant kVariants[] = {
    {ZQV_USE_LANES, ZQV_ROUNDS_PLAIN, "LanesPlain"},
    {ZQV_USE_LANES, ZQV_ROUNDS_BEXTR, "LanesBextr"},
    {ZQV_USE_CHAIN, ZQV_ROUNDS_PLAIN, "ChainPlain"},
    {ZQV_USE_CHAIN, ZQV_ROUNDS_BEXTR, "ChainBextr"},
    {ZQV_USE_WIDE, ZQV_ROUNDS_PLAIN, "WidePlain"},
    {ZQV_USE_WIDE, ZQV_ROUNDS_BEXTR, "WideBextr"},
    {ZQV_USE_WIDE, ZQV_ROUNDS_WIDE, "WideCpp"},
    {ZQV_USE_WIDE, ZQV_ROUNDS_WIDE_ASM, "WideAsm"},
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// The test name of a variant: where this build or processor cannot run it,
// the reason follows, so that a skipped test says why.
std::string variant_name(const testing::TestParamInfo<Variant>& i) {
    std::string name = i.param.name;
    if (zqv_rounds_usable(i.param.use, i.param.rounds)) return name;
    if (i.param.rounds == ZQV_ROUNDS_WIDE_ASM) return name + "_skipped_no_assembly_in_this_build";
#if ZQV_HAVE_BEXTR
    if (i.param.rounds == ZQV_ROUNDS_BEXTR) return name + "_skipped_processor_has_no_BMI1";
#else
    if (i.param.rounds == ZQV_ROUNDS_BEXTR) return name + "_skipped_no_BEXTR_in_this_build";
#endif
    return name + "_skipped_not_usable_here";
}

struct Chain {
    uint32_t l = 0, r = 0;
};

// The reference: CBC encryption block by block with the block functions.
void cbc_reference(const BlowfishContext* ctx, unsigned char* p, size_t len, Chain& c) {
    for (size_t off = 0; off < len; off += 8) {
        uint32_t h[2];
        std::memcpy(h, p + off, 8);
        h[0] ^= c.l;
        h[1] ^= c.r;
        Blowfish_Encrypt(ctx, &h[0], &h[1]);
        std::memcpy(p + off, h, 8);
        c.l = h[0];
        c.r = h[1];
    }
}

// CBC encryption of buf by the buffer function that the use names; returns
// its result.
uint32_t cbc_encrypt(int use, const BlowfishContext* ctx, Bytes& buf, uint32_t len, Chain& c) {
    if (use == ZQV_USE_WIDE) {
        static ZqvWideTables wide;
        zqv_wide_build(&wide, ctx);
        return zqv_wide_cbc_encrypt_buffer(ctx, &wide, buf.data(), len, &c.l, &c.r);
    }
    return BlowfishCBCEncryptBuffer(ctx, buf.data(), len, &c.l, &c.r);
}

class Rounds : public testing::TestWithParam<Variant> {
  protected:
    void SetUp() override {
        scripted_random::reset();
        saved_ = zqv_rounds_chosen(GetParam().use);
        if (!zqv_rounds_force(GetParam().use, GetParam().rounds))
            GTEST_SKIP() << "not usable with this build and processor";
    }
    void TearDown() override { zqv_rounds_force(GetParam().use, saved_); }

    // One vector as 17 copies of its block, so that the lanes run a full
    // group and a single block; CBC from a zero chain encrypts the first
    // block as ECB does.
    void check_vector(const Bytes& key, const Bytes& plain, const Bytes& cipher) {
        BlowfishContext ctx;
        Blowfish_Init(&ctx, key.data(), static_cast<int32_t>(key.size()));
        Bytes pt, ct;
        for (int i = 0; i < 17; ++i) {
            pt.insert(pt.end(), plain.begin(), plain.end());
            ct.insert(ct.end(), cipher.begin(), cipher.end());
        }
        const auto len = static_cast<uint32_t>(pt.size());
        Chain c;
        if (GetParam().use == ZQV_USE_LANES) {
            Bytes buf = pt;
            BlowfishEncryptBuffer(&ctx, buf.data(), len);
            ASSERT_EQ(buf, ct);
            BlowfishDecryptBuffer(&ctx, buf.data(), len);
            ASSERT_EQ(buf, pt);
            buf = ct;
            BlowfishCBCDecryptBuffer(&ctx, buf.data(), len, &c.l, &c.r);
            ASSERT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
        } else {
            Bytes buf = plain;
            ASSERT_EQ(cbc_encrypt(GetParam().use, &ctx, buf, 8, c), 8u);
            ASSERT_EQ(buf, cipher);
        }
    }

    // The variant against the block functions from a random chain, for
    // one block, odd and even counts (the assembly takes blocks in pairs),
    // and past a group of lanes.
    void check_against_blocks(const BlowfishContext* ctx, std::mt19937& rng) {
        for (uint32_t blocks : {1u, 2u, 3u, 8u, 9u, 63u, 64u, 257u}) {
            SCOPED_TRACE(std::to_string(blocks) + " blocks");
            Bytes data(8 * blocks);
            for (auto& b : data) b = static_cast<unsigned char>(rng());
            const Chain start{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
            Bytes want = data;
            Chain wc = start, c = start;
            cbc_reference(ctx, want.data(), want.size(), wc);
            Bytes buf;
            if (GetParam().use == ZQV_USE_LANES) {
                buf = want;
                ASSERT_EQ(BlowfishCBCDecryptBuffer(ctx, buf.data(), 8 * blocks, &c.l, &c.r),
                          8 * blocks);
                ASSERT_EQ(buf, data);
            } else {
                buf = data;
                ASSERT_EQ(cbc_encrypt(GetParam().use, ctx, buf, 8 * blocks, c), 8 * blocks);
                ASSERT_EQ(buf, want);
            }
            ASSERT_EQ(c.l, wc.l);
            ASSERT_EQ(c.r, wc.r);
        }
    }

    int saved_ = ZQV_ROUNDS_UNSET;
};

TEST_P(Rounds, PublishedEcbVectors) {
    for (const auto& line : testdata::lines("blowfish-ecb.txt")) {
        SCOPED_TRACE(line);
        const auto f = testdata::split(line, ' ');
        ASSERT_EQ(f.size(), 3u);
        ASSERT_NO_FATAL_FAILURE(check_vector(hex(f[0]), hex(f[1]), hex(f[2])));
    }
}

TEST_P(Rounds, PublishedVariableKeyVectors) {
    const Bytes key = hex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
    for (const auto& line : testdata::lines("blowfish-varkey.txt")) {
        SCOPED_TRACE(line);
        const auto f = testdata::split(line, ' ');
        ASSERT_EQ(f.size(), 2u);
        const Bytes k(key.begin(), key.begin() + std::stoi(f[0]));
        ASSERT_NO_FATAL_FAILURE(check_vector(k, hex("FEDCBA9876543210"), hex(f[1])));
    }
}

TEST_P(Rounds, RandomKeysMatchTheBlockFunctions) {
    std::mt19937 rng(0x5EEDu + static_cast<unsigned>(GetParam().rounds));
    for (int n = 0; n < 24; ++n) {
        Bytes key(1 + rng() % 72);
        for (auto& b : key) b = static_cast<unsigned char>(rng());
        SCOPED_TRACE("key " + std::to_string(n));
        BlowfishContext ctx;
        Blowfish_Init(&ctx, key.data(), static_cast<int32_t>(key.size()));
        ASSERT_NO_FATAL_FAILURE(check_against_blocks(&ctx, rng));
    }
}

// Schedules whose S-box words all have their low 24 bits set give the widened
// tables' low words the largest sums, so the carry bits above them take every
// value they can and the S1 index reaches the last of the four copies.
TEST_P(Rounds, LargestCarriesMatchTheBlockFunctions) {
    std::mt19937 rng(0xCA221u);
    for (uint32_t low : {0xFFFFFFu, 0xFFFFFEu, 0xF0FFFFu, 0x800000u}) {
        SCOPED_TRACE("low bits " + std::to_string(low));
        BlowfishContext ctx;
        for (auto& p : ctx.P) p = static_cast<uint32_t>(rng());
        for (auto& box : ctx.S)
            for (auto& s : box) s = (static_cast<uint32_t>(rng()) & 0xFF000000u) | low;
        ASSERT_NO_FATAL_FAILURE(check_against_blocks(&ctx, rng));
    }
}

// The variants that encrypt a chain, the only ones with a fill.
class ChainRounds : public Rounds {};

// The random fill of a last part block comes first, as in the plain function.
TEST_P(ChainRounds, FillThenEncryptAsThePlainFunction) {
    const unsigned char k[] = "fill and rounds";
    BlowfishContext ctx;
    Blowfish_Init(&ctx, k, sizeof k - 1);
    for (uint32_t len : {1u, 5u, 8u * 40 + 3, 8u * 41 + 4}) {
        SCOPED_TRACE("length " + std::to_string(len));
        Bytes data(len + 8);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
        Bytes buf = data;
        Chain c;
        scripted_random::reset();
        scripted_random::queue({0x11223344u, 0x55667788u});
        ASSERT_EQ(cbc_encrypt(GetParam().use, &ctx, buf, len, c), (len + 7) & ~7u);
        scripted_random::reset();
        scripted_random::queue({0x11223344u, 0x55667788u});
        Bytes ref = data;
        Chain rc;
        const int saved = zqv_rounds_chosen(ZQV_USE_CHAIN);
        ASSERT_TRUE(zqv_rounds_force(ZQV_USE_CHAIN, ZQV_ROUNDS_PLAIN));
        BlowfishCBCEncryptBuffer(&ctx, ref.data(), len, &rc.l, &rc.r);
        zqv_rounds_force(ZQV_USE_CHAIN, saved);
        ASSERT_EQ(buf, ref);
        ASSERT_EQ(c.l, rc.l);
        ASSERT_EQ(c.r, rc.r);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, Rounds, testing::ValuesIn(kVariants), variant_name);
std::vector<Variant> chain_variants() {
    std::vector<Variant> v;
    for (const Variant& x : kVariants)
        if (x.use != ZQV_USE_LANES) v.push_back(x);
    return v;
}
INSTANTIATE_TEST_SUITE_P(Variants, ChainRounds, testing::ValuesIn(chain_variants()), variant_name);

// --- The choice -----------------------------------------------------------------

class RoundChoice : public testing::Test {
  protected:
    void SetUp() override {
        scripted_random::reset();
        for (int u = 0; u < ZQV_USES; ++u) saved_[u] = zqv_rounds_chosen(u);
        const unsigned char k[] = "the choice of rounds";
        Blowfish_Init(&ctx_, k, sizeof k - 1);
        zqv_wide_build(&wide_, &ctx_);
    }
    void TearDown() override {
        for (int u = 0; u < ZQV_USES; ++u) zqv_rounds_force(u, saved_[u]);
    }

    // Encrypts a chunk-sized buffer with the use's function and checks it.
    void encrypt_and_check(int use, uint32_t len) {
        Bytes data(len);
        for (uint32_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 31 + i / 251);
        Bytes buf = data, want = data;
        Chain c{1, 2}, wc = c;
        cbc_reference(&ctx_, want.data(), len, wc);
        if (use == ZQV_USE_WIDE)
            zqv_wide_cbc_encrypt_buffer(&ctx_, &wide_, buf.data(), len, &c.l, &c.r);
        else
            BlowfishCBCEncryptBuffer(&ctx_, buf.data(), len, &c.l, &c.r);
        ASSERT_EQ(buf, want);
        ASSERT_EQ(c.l, wc.l);
        ASSERT_EQ(c.r, wc.r);
    }

    BlowfishContext ctx_{};
    ZqvWideTables wide_{};
    int saved_[ZQV_USES] = {};
};

// Any call, small or large, runs the processor's rounds, and every run of
// the same processor the same ones.
TEST_F(RoundChoice, TheProcessorFixesTheRounds) {
    for (int use : {ZQV_USE_CHAIN, ZQV_USE_WIDE}) {
        SCOPED_TRACE("use " + std::to_string(use));
        ASSERT_TRUE(zqv_rounds_force(use, ZQV_ROUNDS_UNSET));
        ASSERT_NO_FATAL_FAILURE(encrypt_and_check(use, 64));
        const int chosen = zqv_rounds_chosen(use);
        EXPECT_EQ(chosen, zqv_rounds_for_processor(use));
        EXPECT_TRUE(zqv_rounds_usable(use, chosen)) << chosen;
        ASSERT_NO_FATAL_FAILURE(encrypt_and_check(use, ZQV_CHUNK));
        EXPECT_EQ(zqv_rounds_chosen(use), chosen);
    }
    // BEXTR everywhere or nowhere; elsewhere the widened rounds encrypt.
    const bool bextr = zqv_rounds_for_processor(ZQV_USE_LANES) == ZQV_ROUNDS_BEXTR;
    EXPECT_EQ(zqv_rounds_for_processor(ZQV_USE_CHAIN) == ZQV_ROUNDS_BEXTR, bextr);
    if (!bextr) {
        EXPECT_EQ(zqv_rounds_for_processor(ZQV_USE_LANES), ZQV_ROUNDS_PLAIN);
        EXPECT_NE(zqv_rounds_for_processor(ZQV_USE_WIDE), ZQV_ROUNDS_PLAIN);
    }

    ASSERT_TRUE(zqv_rounds_force(ZQV_USE_LANES, ZQV_ROUNDS_UNSET));
    Bytes data(ZQV_CHUNK), want;
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i ^ (i >> 9));
    want = data;
    Chain wc{3, 4};
    cbc_reference(&ctx_, data.data(), data.size(), wc);
    Chain c{3, 4};
    BlowfishCBCDecryptBuffer(&ctx_, data.data(), ZQV_CHUNK, &c.l, &c.r);
    EXPECT_EQ(data, want);
    EXPECT_EQ(c.l, wc.l);
    EXPECT_EQ(c.r, wc.r);
    EXPECT_EQ(zqv_rounds_chosen(ZQV_USE_LANES), zqv_rounds_for_processor(ZQV_USE_LANES));
}

TEST_F(RoundChoice, UnusableRoundsAreRefused) {
    EXPECT_FALSE(zqv_rounds_force(ZQV_USE_LANES, ZQV_ROUNDS_WIDE));
    EXPECT_FALSE(zqv_rounds_force(ZQV_USE_CHAIN, ZQV_ROUNDS_WIDE_ASM));
    EXPECT_FALSE(zqv_rounds_force(ZQV_USES, ZQV_ROUNDS_PLAIN));
    EXPECT_FALSE(zqv_rounds_force(ZQV_USE_WIDE, 99));
    EXPECT_TRUE(zqv_rounds_usable(ZQV_USE_WIDE, ZQV_ROUNDS_WIDE));
    EXPECT_TRUE(zqv_rounds_usable(ZQV_USE_LANES, ZQV_ROUNDS_PLAIN));
}

// Threads that all make their first large call at once: one of them chooses,
// the others run meanwhile, and every output is right.
TEST_F(RoundChoice, ThreadsRacingToChooseAllGetTheRightBytes) {
    for (int u = 0; u < ZQV_USES; ++u) ASSERT_TRUE(zqv_rounds_force(u, ZQV_ROUNDS_UNSET));
    std::vector<std::thread> threads;
    std::vector<int> ok(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const int use = t % 2 == 0 ? ZQV_USE_WIDE : ZQV_USE_CHAIN;
            Bytes data(ZQV_CHUNK);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i + t);
            Bytes buf = data, want = data;
            Chain c{static_cast<uint32_t>(t), 7}, wc = c;
            cbc_reference(&ctx_, want.data(), want.size(), wc);
            if (use == ZQV_USE_WIDE)
                zqv_wide_cbc_encrypt_buffer(&ctx_, &wide_, buf.data(), ZQV_CHUNK, &c.l, &c.r);
            else
                BlowfishCBCEncryptBuffer(&ctx_, buf.data(), ZQV_CHUNK, &c.l, &c.r);
            ok[t] = buf == want && c.l == wc.l && c.r == wc.r;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 6; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
    EXPECT_NE(zqv_rounds_chosen(ZQV_USE_WIDE), ZQV_ROUNDS_UNSET);
    EXPECT_NE(zqv_rounds_chosen(ZQV_USE_CHAIN), ZQV_ROUNDS_UNSET);
}

} // namespace
