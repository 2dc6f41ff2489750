// One-shot decryption in memory against the streaming coder: byte for byte
// for lengths at every block and fill edge, on one thread and forced onto
// several (so that the shares split anywhere), and its refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <vector>

#include "batches.h"
#include "cipher/wide.h"
#include "policy.h"
#include "scratch.h"
#include "zqv.h"

namespace {

using scratch::Bytes;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("one shot, many lengths");
    return c;
}

// A .zqv file of n plaintext bytes, through the coder with fixed random bytes.
Bytes encrypt(const Bytes& plain) {
    zqv_coder c;
    const unsigned char iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    EXPECT_EQ(zqv_encrypt_init(&c, &ctx(), iv), ZQV_OK);
    Bytes out(ZQV_CODER_ROOM(plain.size()) + ZQV_CODER_ROOM(0));
    size_t n = 0, tail = 0;
    zqv_coder_update(&c, plain.data(), plain.size(), out.data(), &n);
    const Bytes random = scratch::pattern(16, 77);
    zqv_coder_final(&c, random.data(), random.size(), out.data() + n, &tail);
    out.resize(n + tail);
    return out;
}

// What the streaming coder makes of any bytes as a file of their size.
Bytes by_coder(const Bytes& file) {
    zqv_coder c;
    EXPECT_EQ(zqv_decrypt_init(&c, &ctx(), file.size()), ZQV_OK);
    Bytes out(ZQV_CODER_ROOM(file.size()) + ZQV_CODER_ROOM(0));
    size_t n = 0, tail = 0;
    zqv_coder_update(&c, file.data(), file.size(), out.data(), &n);
    EXPECT_EQ(zqv_coder_final(&c, nullptr, 0, out.data() + n, &tail), ZQV_OK);
    out.resize(n + tail);
    return out;
}

// The seam set for one scope: `threads` decrypt whatever the input's size.
struct Forced {
    explicit Forced(uint32_t threads) {
        const ZqvBatchTuning t{threads, 0, 0, threads > 1 ? 1u : UINT32_MAX};
        zqv_batch_tune(&t);
    }
    ~Forced() { zqv_batch_tune(nullptr); }
};

constexpr unsigned char kGuard = 0xC3;

// Decrypts into a buffer of exactly the plaintext's room plus a guard.
Bytes one_shot(const Bytes& file, unsigned threads) {
    const size_t plain = static_cast<size_t>(zqv_plain_size(file.size()));
    Bytes out(plain + 16, kGuard);
    size_t len = plain;
    EXPECT_EQ(zqv_decrypt_buffer(&ctx(), file.data(), file.size(), out.data(), &len, threads), ZQV_OK);
    EXPECT_EQ(len, plain);
    for (size_t i = plain; i < out.size(); ++i)
        EXPECT_EQ(out[i], kGuard) << "byte " << i << " past the plaintext was written";
    out.resize(plain);
    return out;
}

struct Case {
    uint32_t threads;
    unsigned asked;
};

class OneShot : public testing::TestWithParam<Case> {};

// Honest files of every length up to a few hundred blocks and around larger
// edges, and odd sizes that no writer makes (cut or extended files).
TEST_P(OneShot, MatchesTheCoder) {
    const Forced forced(GetParam().threads);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (size_t n : {1023u, 1024u, 1025u, 4095u, 4096u, 4097u, ZQV_CHUNK - 1, ZQV_CHUNK, ZQV_CHUNK + 1,
                     3 * ZQV_CHUNK + 5})
        lengths.push_back(n);
    for (size_t n : lengths) {
        const Bytes file = encrypt(scratch::pattern(n, static_cast<uint32_t>(n)));
        ASSERT_EQ(one_shot(file, GetParam().asked), scratch::pattern(n, static_cast<uint32_t>(n))) << n;
    }
    for (size_t s = 0; s <= 40; ++s) {
        const Bytes raw = scratch::pattern(s + 1000, static_cast<uint32_t>(s));
        const Bytes file(raw.begin(), raw.begin() + static_cast<long>(s + (s % 3 == 0 ? 1000 : 0)));
        ASSERT_EQ(one_shot(file, GetParam().asked), by_coder(file)) << file.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, OneShot,
                         testing::Values(Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{7, 7},
                                         Case{ZQV_BATCH_MAX_THREADS, ZQV_THREADS_AVAILABLE}),
                         [](const testing::TestParamInfo<Case>& i) {
                             return "threads_" + std::to_string(i.param.threads);
                         });

// A large input with the product's own choice of threads, with each lane
// count (the input goes whole through the lanes, unlike the coder's pieces).
TEST(OneShotLarge, AllCpusMatchOne) {
    const Bytes plain = scratch::pattern((6 << 20) + 3, 5);
    const Bytes file = encrypt(plain);
    for (int lanes : {8, 10, 12}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        ASSERT_TRUE(zqv_lanes_force(lanes));
        EXPECT_EQ(one_shot(file, ZQV_THREADS_AVAILABLE), plain);
        EXPECT_EQ(one_shot(file, 1), plain);
        const Bytes odd(file.begin(), file.begin() + 8 + 8 * 12 * 5 + 7 * 8 + 3);
        EXPECT_EQ(one_shot(odd, 1), by_coder(odd));
    }
    zqv_lanes_force(0);
}

TEST(OneShotRefusals, SayWhyAndWriteNothing) {
    const Bytes file = encrypt(scratch::pattern(100, 1));
    const size_t plain = 100;
    Bytes out(plain, kGuard);
    size_t len = plain - 1;
    // Too little room: the length it needs, nothing written.
    EXPECT_EQ(zqv_decrypt_buffer(&ctx(), file.data(), file.size(), out.data(), &len, 1), ZQV_EINVAL);
    EXPECT_EQ(len, plain);
    EXPECT_EQ(out, Bytes(plain, kGuard));
    len = 0;
    EXPECT_EQ(zqv_decrypt_buffer(&ctx(), file.data(), file.size(), nullptr, &len, 1), ZQV_EINVAL);
    EXPECT_EQ(len, plain);

    len = plain;
    EXPECT_EQ(zqv_decrypt_buffer(nullptr, file.data(), file.size(), out.data(), &len, 1), ZQV_ENOCTX);
    EXPECT_EQ(zqv_decrypt_buffer(&ctx(), nullptr, file.size(), out.data(), &len, 1), ZQV_EINVAL);
    EXPECT_EQ(zqv_decrypt_buffer(&ctx(), file.data(), file.size(), out.data(), nullptr, 1), ZQV_EINVAL);

    // Overlapping buffers, in place or shifted.
    Bytes both = file;
    both.resize(file.size() + plain);
    len = plain;
    EXPECT_EQ(zqv_decrypt_buffer(&ctx(), both.data(), file.size(), both.data(), &len, 1), ZQV_EINVAL);
    len = plain;
    EXPECT_EQ(zqv_decrypt_buffer(&ctx(), both.data(), file.size(), both.data() + file.size() - 1, &len, 1),
              ZQV_EINVAL);
    // Right behind the input is apart.
    len = plain;
    EXPECT_EQ(zqv_decrypt_buffer(&ctx(), both.data(), file.size(), both.data() + file.size(), &len, 1), ZQV_OK);
    EXPECT_EQ(Bytes(both.begin() + static_cast<long>(file.size()), both.end()), scratch::pattern(100, 1));

    // Files below 16 bytes hold nothing: no output pointer needed.
    for (size_t s = 0; s < 16; ++s) {
        len = 0;
        EXPECT_EQ(zqv_decrypt_buffer(&ctx(), file.data(), s, nullptr, &len, 1), ZQV_OK) << s;
        EXPECT_EQ(len, 0u);
    }
    EXPECT_EQ(zqv_decrypt_buffer(&ctx(), nullptr, 0, nullptr, &len, 1), ZQV_OK);
}

TEST(PlainSize, FromTheFileSize) {
    const struct {
        uint64_t size, plain;
    } cases[] = {{0, 0}, {8, 0}, {15, 0}, {16, 8}, {17, 7}, {23, 1}, {24, 16}, {31, 9},
                 {UINT64_MAX, UINT64_MAX - 14 - 8}};
    for (const auto& c : cases) EXPECT_EQ(zqv_plain_size(c.size), c.plain) << c.size;
}

} // namespace

// --- The thread policy ---------------------------------------------------------------

namespace {

TEST(Policy, ThreadsForASize) {
    constexpr uint64_t K = 1024;
    const unsigned cpus = std::min(zqv_cpus_available(), ZQV_BATCH_MAX_THREADS);
    const struct {
        uint64_t size;
        unsigned asked, want;
    } cases[] = {{0, 15, 1},          {768 * K - 1, 15, 1}, {768 * K, 15, 6},     {1024 * K, 15, 8},
                 {2048 * K, 15, 15},  {K * K * K, 15, 15},  {K * K * K, 1, 1},    {K * K * K, 0, 1},
                 {K * K * K, 2, 2},   {K * K * K, 64, ZQV_BATCH_MAX_THREADS},
                 {K * K * K, ZQV_THREADS_AVAILABLE, cpus}};
    for (const auto& c : cases)
        EXPECT_EQ(zqv_decrypt_threads(c.size, c.asked), c.want) << c.size << " bytes, " << c.asked << " asked";
}

// A stream: no threads before 2 MiB, at most four, and at most twice those
// running at each batch; a regular file by offsets, a pipe through batches with a
// writer thread; encryption a writer alone, and only where threads are allowed.
TEST(Policy, StreamsReadersAndWriters) {
    constexpr uint64_t M = 1 << 20;
    ZqvThreadAsk s{true, 2 * M - 1, true, 15};
    EXPECT_EQ(zqv_thread_plan(s).decrypting, 0u);
    s.bytes = 2 * M;
    EXPECT_EQ(zqv_thread_plan(s).decrypting, 4u);  // a pipe delivers as fast as four decrypt
    s.asked = 2;
    EXPECT_EQ(zqv_thread_plan(s).decrypting, 2u);
    s.asked = 4;
    s.running = 1;
    s.bytes = 64 * M;
    EXPECT_EQ(zqv_thread_plan(s).decrypting, 2u);  // at most twice those running
    s.running = 2;
    EXPECT_EQ(zqv_thread_plan(s).decrypting, 4u);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    scratch::Dir dir;
    const int file = ::open(dir.path("f").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    ZqvThreadAsk f{true, 64 * M, false, 15, fds[1]};
    f.readable_at_offsets = true;
    ZqvThreadPlan p = zqv_thread_plan(f);
    EXPECT_TRUE(p.workers_read);
    EXPECT_FALSE(p.writer);  // the calling thread writes
    f.readable_at_offsets = false;
    p = zqv_thread_plan(f);
    EXPECT_FALSE(p.workers_read);
    EXPECT_TRUE(p.writer);  // into a pipe
    f.out_fd = -1;
    EXPECT_FALSE(zqv_thread_plan(f).writer);

    ZqvThreadAsk e{false, 0, true, 15, file};
    p = zqv_thread_plan(e);
    EXPECT_EQ(p.decrypting, 0u);
    EXPECT_TRUE(p.writer);
    e.asked = 1;
    EXPECT_FALSE(zqv_thread_plan(e).writer);
    ::close(file);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
