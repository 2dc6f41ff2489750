// The buffer functions against the block functions, block by block, for
// lengths that end anywhere within and after a group of blocks that go through
// the rounds together: results, chaining values, and nothing touched beyond
// the room.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "scripted_random.h"
#include "wide.h"
#include "zqv.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr size_t kGuard = 16;
constexpr unsigned char kGuardByte = 0xA5;

Bytes pattern(size_t n, uint32_t seed) {
    Bytes v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 23);
    }
    return v;
}

// Room for len bytes (rounded up to whole blocks), then a guard.
Bytes with_room(const Bytes& data, uint32_t len) {
    Bytes buf = data;
    buf.resize((len + 7) / 8 * 8 + kGuard, kGuardByte);
    return buf;
}

void check_guard(const Bytes& buf, uint32_t len) {
    for (size_t i = (len + 7) / 8 * 8; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], kGuardByte) << "byte " << i << " beyond the room was written";
}

struct Chain {
    uint32_t l, r;
};

Chain start_chain() {
    const unsigned char iv[8] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
    Chain c;
    std::memcpy(&c.l, iv, 4);
    std::memcpy(&c.r, iv + 4, 4);
    return c;
}

// The halves of the block at p, as the block functions take them.
void block_op(const BlowfishContext* ctx, unsigned char* p, bool encrypt) {
    uint32_t h[2];
    std::memcpy(h, p, 8);
    if (encrypt)
        Blowfish_Encrypt(ctx, &h[0], &h[1]);
    else
        Blowfish_Decrypt(ctx, &h[0], &h[1]);
    std::memcpy(p, h, 8);
}

void xor_chain(unsigned char* p, const Chain& c) {
    unsigned char k[8];
    std::memcpy(k, &c.l, 4);
    std::memcpy(k + 4, &c.r, 4);
    for (int i = 0; i < 8; ++i)
        p[i] ^= k[i];
}

Chain chain_of(const unsigned char* p) {
    Chain c;
    std::memcpy(&c.l, p, 4);
    std::memcpy(&c.r, p + 4, 4);
    return c;
}

// Blocks that the decrypting functions process: those whose first group lies
// within len.
uint32_t decrypted_blocks(uint32_t len) {
    return (len / 4 + 1) / 2;
}

// Every length up to three groups of eight blocks and a few beyond, then the
// transcoder's chunk and lengths around it.
std::vector<uint32_t> lengths() {
    std::vector<uint32_t> v;
    for (uint32_t len = 0; len <= 8 * 12 * 3 + 24; ++len)
        v.push_back(len);
    for (uint32_t len : {ZQV_CHUNK - 9, ZQV_CHUNK - 4, ZQV_CHUNK - 1, ZQV_CHUNK, ZQV_CHUNK + 5})
        v.push_back(len);
    return v;
}

// Each lane count the processor may choose, forced, and the processor's own.
class BufferLanes : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(zqv_lanes_force(GetParam()));
        const unsigned char key[] = "lanes and groups of blocks";
        Blowfish_Init(&ctx, key, sizeof key - 1);
        scripted_random::reset();
    }
    void TearDown() override { zqv_lanes_force(0); }

    void cbc_decrypt(uint32_t len);
    void ecb_decrypt(uint32_t len);
    void encrypt(uint32_t len);

    BlowfishContext ctx{};
};

void BufferLanes::cbc_decrypt(uint32_t len) {
    const Bytes data = pattern((len + 7) / 8 * 8, len);
    Bytes buf = with_room(data, len), want = buf;
    Chain c = start_chain(), wc = c;
    for (uint32_t k = 0; k < decrypted_blocks(len); ++k) {
        unsigned char* p = want.data() + 8 * k;
        const Chain saved = chain_of(p);
        block_op(&ctx, p, false);
        xor_chain(p, wc);
        wc = saved;
    }
    ASSERT_EQ(BlowfishCBCDecryptBuffer(&ctx, buf.data(), len, &c.l, &c.r), len & ~3u);
    ASSERT_EQ(buf, want);
    ASSERT_EQ(c.l, wc.l);
    ASSERT_EQ(c.r, wc.r);
    ASSERT_NO_FATAL_FAILURE(check_guard(buf, len));
}

void BufferLanes::ecb_decrypt(uint32_t len) {
    Bytes buf = with_room(pattern((len + 7) / 8 * 8, len + 1), len), want = buf;
    for (uint32_t k = 0; k < decrypted_blocks(len); ++k)
        block_op(&ctx, want.data() + 8 * k, false);
    ASSERT_EQ(BlowfishDecryptBuffer(&ctx, buf.data(), len), len & ~3u);
    ASSERT_EQ(buf, want);
    ASSERT_NO_FATAL_FAILURE(check_guard(buf, len));
}

// Whole blocks only, so that no fill is drawn and the blocks are the data.
void BufferLanes::encrypt(uint32_t len) {
    const Bytes data = pattern(len, len + 2);

    Bytes ecb = with_room(data, len), want = ecb;
    for (uint32_t off = 0; off < len; off += 8)
        block_op(&ctx, want.data() + off, true);
    ASSERT_EQ(BlowfishEncryptBuffer(&ctx, ecb.data(), len), len);
    ASSERT_EQ(ecb, want);
    ASSERT_NO_FATAL_FAILURE(check_guard(ecb, len));

    Bytes cbc = with_room(data, len);
    want = cbc;
    Chain c = start_chain(), wc = c;
    for (uint32_t off = 0; off < len; off += 8) {
        xor_chain(want.data() + off, wc);
        block_op(&ctx, want.data() + off, true);
        wc = chain_of(want.data() + off);
    }
    ASSERT_EQ(BlowfishCBCEncryptBuffer(&ctx, cbc.data(), len, &c.l, &c.r), len);
    ASSERT_EQ(cbc, want);
    ASSERT_EQ(c.l, wc.l);
    ASSERT_EQ(c.r, wc.r);
    ASSERT_NO_FATAL_FAILURE(check_guard(cbc, len));
    ASSERT_EQ(scripted_random::draws(), 0u);
}

TEST_P(BufferLanes, CbcDecryptMatchesBlockByBlock) {
    for (uint32_t len : lengths()) {
        SCOPED_TRACE("length " + std::to_string(len));
        ASSERT_NO_FATAL_FAILURE(cbc_decrypt(len));
    }
}

TEST_P(BufferLanes, EcbDecryptMatchesBlockByBlock) {
    for (uint32_t len : lengths()) {
        SCOPED_TRACE("length " + std::to_string(len));
        ASSERT_NO_FATAL_FAILURE(ecb_decrypt(len));
    }
}

TEST_P(BufferLanes, EncryptionMatchesBlockByBlock) {
    for (uint32_t len : lengths()) {
        if (len % 8 != 0) continue;
        SCOPED_TRACE("length " + std::to_string(len));
        ASSERT_NO_FATAL_FAILURE(encrypt(len));
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, BufferLanes, ::testing::Values(0, 8, 10, 12),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return i.param == 0 ? std::string("processor") : std::to_string(i.param);
                         });

// Only the counts the code has are accepted.
TEST(LaneChoice, OnlyCountsTheCodeHas) {
    for (int bad : {-1, 1, 7, 9, 16}) EXPECT_FALSE(zqv_lanes_force(bad)) << bad;
    const int chosen = zqv_lanes_for_processor();
    EXPECT_TRUE(chosen == 8 || chosen == 10) << chosen;
    EXPECT_TRUE(zqv_lanes_force(12));
    EXPECT_EQ(zqv_lanes_chosen(), 12);
    EXPECT_TRUE(zqv_lanes_force(0));
    EXPECT_EQ(zqv_lanes_chosen(), chosen);
}

// One stream decrypted in chunks of different sizes gives what one call gives.
TEST(BufferLanesChunks, CbcDecryptAcrossCallsEqualsOneCall) {
    BlowfishContext ctx{};
    const unsigned char key[] = "chunked";
    Blowfish_Init(&ctx, key, sizeof key - 1);
    const Bytes data = pattern(8 * 200, 7);
    Bytes whole = data, pieces = data;
    Chain a = start_chain(), b = a;
    BlowfishCBCDecryptBuffer(&ctx, whole.data(), static_cast<uint32_t>(whole.size()), &a.l, &a.r);
    uint32_t off = 0;
    for (uint32_t blocks : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u}) {
        BlowfishCBCDecryptBuffer(&ctx, pieces.data() + off, 8 * blocks, &b.l, &b.r);
        off += 8 * blocks;
    }
    ASSERT_EQ(off, pieces.size());
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(b.l, a.l);
    EXPECT_EQ(b.r, a.r);
}

} // namespace
