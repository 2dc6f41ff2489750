// The .zqv layout as the transcoder writes and reads it through named files:
// sizes, round trips at chunk boundaries, and the lengths that damaged or
// foreign files decode to.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

#include "scratch.h"
#include "zqv.h"

namespace {

using scratch::Bytes;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("correct horse battery");
    return c;
}

// Encrypts or decrypts `data` through files in a scratch directory.
Bytes run(int decrypt, const BlowfishContext& key, const Bytes& data, int* rc = nullptr) {
    scratch::Dir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    scratch::write_file(in, data);
    const int r = FileCopy(decrypt, &key, in.c_str(), out.c_str());
    if (rc != nullptr) *rc = r;
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(scratch::exists(out));
    return scratch::exists(out) ? scratch::read_file(out) : Bytes{};
}

Bytes encrypt(const Bytes& plain) {
    return run(0, ctx(), plain);
}
Bytes decrypt(const Bytes& file) {
    return run(1, ctx(), file);
}

uint64_t coded_length(uint64_t size) {
    return size < 16 ? 0 : size - 2 * (size % 8) - 8;
}

struct SizeCase {
    size_t plain;
    size_t file;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.plain << " -> " << c.file;
}

class EncryptedSize : public testing::TestWithParam<SizeCase> {};

TEST_P(EncryptedSize, FileSizeCodesLengthAndReadsBack) {
    const SizeCase c = GetParam();
    const Bytes plain = scratch::pattern(c.plain, static_cast<uint32_t>(c.plain));
    const Bytes file = encrypt(plain);
    ASSERT_EQ(file.size(), c.file);
    EXPECT_EQ(coded_length(file.size()), c.plain);
    EXPECT_EQ(decrypt(file), plain);
}

constexpr size_t kChunk = ZQV_CHUNK;

INSTANTIATE_TEST_SUITE_P(
    ShortAndChunkEdges, EncryptedSize,
    testing::Values(SizeCase{0, 8}, SizeCase{1, 23}, SizeCase{7, 17}, SizeCase{8, 16},
                    SizeCase{9, 31}, SizeCase{15, 25}, SizeCase{16, 24}, SizeCase{13, 27},
                    SizeCase{kChunk - 15, kChunk + 7}, SizeCase{kChunk - 8, kChunk},
                    SizeCase{kChunk - 1, kChunk + 9}, SizeCase{kChunk, kChunk + 8},
                    SizeCase{kChunk + 1, kChunk + 23}, SizeCase{2 * kChunk, 2 * kChunk + 8},
                    SizeCase{2 * kChunk + 5, 2 * kChunk + 19},
                    SizeCase{3 * kChunk - 3, 3 * kChunk + 11}),
    [](const testing::TestParamInfo<SizeCase>& i) {
        return scratch::case_name("n", i.param.plain);
    });

TEST(Decrypt, FilesBelowSixteenBytesHoldNothing) {
    for (size_t size = 0; size < 16; ++size) {
        SCOPED_TRACE(size);
        // Whatever the bytes are, the name is created and left empty.
        EXPECT_TRUE(decrypt(scratch::pattern(size, 7)).empty());
    }
}

TEST(Decrypt, SixteenByteFileGivesEightBytes) {
    EXPECT_EQ(decrypt(scratch::pattern(16, 3)).size(), 8u);
}

TEST(Encrypt, FreshInitialisationVectorEveryTime) {
    const Bytes plain = scratch::pattern(100);
    const Bytes a = encrypt(plain), b = encrypt(plain);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 8, b.begin()));
    EXPECT_FALSE(std::equal(a.begin() + 8, a.begin() + 16, b.begin() + 8));
    EXPECT_EQ(decrypt(a), plain);
    EXPECT_EQ(decrypt(b), plain);
}

TEST(Decrypt, WrongPasswordGivesCodedLengthAndSucceeds) {
    const BlowfishContext other = scratch::key("incorrect horse battery");
    for (size_t n : {size_t{13}, kChunk + 1}) {
        SCOPED_TRACE(n);
        const Bytes plain = scratch::pattern(n);
        int rc = -99;
        const Bytes got = run(1, other, encrypt(plain), &rc);
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(got.size(), n);
        EXPECT_NE(got, plain);
    }
}

// A file cut by no more than its fill count gives the plaintext and the first
// fill bytes; one cut deeper gives a correct prefix of the plaintext.
TEST(Decrypt, TruncatedFileGivesLengthItsSizeCodes) {
    const Bytes plain = scratch::pattern(13);
    const Bytes file = encrypt(plain);
    ASSERT_EQ(file.size(), 27u);

    const Bytes cut3 = decrypt(Bytes(file.begin(), file.end() - 3));
    ASSERT_EQ(cut3.size(), 16u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), cut3.begin()));

    const Bytes cut4 = decrypt(Bytes(file.begin(), file.end() - 4));
    EXPECT_EQ(cut4, Bytes(plain.begin(), plain.begin() + 1));
}

TEST(Decrypt, FileCutInsideBodyGivesCorrectPrefix) {
    const Bytes plain = scratch::pattern(kChunk + 300);
    const Bytes file = encrypt(plain);
    for (size_t size :
         {size_t{16}, size_t{21}, size_t{200}, kChunk, kChunk + 8, kChunk + 13, kChunk + 101}) {
        SCOPED_TRACE(size);
        const Bytes got = decrypt(Bytes(file.begin(), file.begin() + static_cast<long>(size)));
        ASSERT_EQ(got.size(), coded_length(size));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
    }
}

TEST(Decrypt, ExtendedFileGivesLengthItsNewSizeCodes) {
    const Bytes plain = scratch::pattern(16);
    Bytes file = encrypt(plain);
    ASSERT_EQ(file.size(), 24u);

    // 3 bytes more: a 13-byte plaintext, the first 13 bytes of the real one.
    file.insert(file.end(), {1, 2, 3});
    EXPECT_EQ(decrypt(file), Bytes(plain.begin(), plain.begin() + 13));

    // A whole block more: the plaintext and 8 bytes of garbage behind it.
    file.resize(24);
    file.insert(file.end(), 8, 0xA5);
    const Bytes got = decrypt(file);
    ASSERT_EQ(got.size(), 24u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), got.begin()));
}

// A size beyond 32 bits must code its own length: a sparse file of
// 4 GiB + 8 bytes holds 4 GiB of plaintext, where 32-bit arithmetic would see
// an 8-byte file and write nothing. The output is capped well before that, so
// the run ends in a write error instead of writing gigabytes.
TEST(Decrypt, SizeBeyondThirtyTwoBitsIsNotTruncated) {
    scratch::Dir dir;
    const std::string in = dir.path("big.zqv"), out = dir.path("big");
    {
        const int fd = ::open(in.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        static_assert(sizeof(off_t) == 8, "built with 64-bit file offsets");
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>((uint64_t{1} << 32) + 8)), 0);
        ::close(fd);
    }
    const auto o = scratch::in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        return FileCopy(1, &ctx(), in.c_str(), out.c_str());
    });
    ASSERT_TRUE(o.reported);
    EXPECT_EQ(o.rc, ZQV_EWRITE);
    EXPECT_EQ(o.err, EFBIG);
    EXPECT_FALSE(scratch::exists(out));
}

} // namespace
