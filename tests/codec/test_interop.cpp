// The .zqv layout against an independent Blowfish, the openssl command: its
// bf-ecb and bf-cbc with the password's 16 bytes as the raw key must read what
// the transcoder writes, and write what it reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "scratch.h"
#include "zqv.h"

namespace {

using scratch::Bytes;

constexpr char kPassword[] = "Sixteen-byte-key"; // 16 bytes, kept whole by the key check

std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

bool have_openssl() {
    static const bool found = std::system("command -v openssl >/dev/null 2>&1") == 0;
    return found;
}

// Runs `openssl enc <mode> -K <key> [-iv <iv>] -nopad` on a file.
Bytes openssl(const scratch::Dir& dir, const std::string& mode, const Bytes& iv, const Bytes& in) {
    const std::string src = dir.path("ossl-in"), dst = dir.path("ossl-out");
    scratch::write_file(src, in);
    const std::string key(kPassword, sizeof kPassword - 1);
    std::string cmd = "openssl enc " + mode + " -provider legacy -provider default -K " +
                      hex(Bytes(key.begin(), key.end())) + " -nopad";
    if (!iv.empty()) cmd += " -iv " + hex(iv);
    cmd += " -in '" + src + "' -out '" + dst + "' 2>'" + dir.path("ossl-err") + "'";
    const int rc = std::system(cmd.c_str());
    if (rc != 0) {
        const Bytes err = scratch::read_file(dir.path("ossl-err"));
        ADD_FAILURE() << cmd << "\n" << std::string(err.begin(), err.end());
        return {};
    }
    return scratch::read_file(dst);
}

const BlowfishContext& ctx() {
    static const BlowfishContext c = [] {
        char text[] = "Sixteen-byte-key";
        EXPECT_EQ(BlowfishCheckKey(text), 0);
        return scratch::key(text);
    }();
    return c;
}

class Interop : public testing::TestWithParam<size_t> {};

TEST_P(Interop, OpensslReadsHeadBlockAndBody) {
    if (!have_openssl()) GTEST_SKIP() << "openssl not installed";
    const size_t n = GetParam();
    const Bytes plain = scratch::pattern(n, 21);
    scratch::Dir dir;
    const std::string in = dir.path("plain"), out = dir.path("plain.zqv");
    scratch::write_file(in, plain);
    ASSERT_EQ(FileCopy(0, &ctx(), in.c_str(), out.c_str()), 0);
    const Bytes file = scratch::read_file(out);
    const size_t body = (n + 7) / 8 * 8;
    ASSERT_EQ(file.size(), 8 + body + (body - n));

    const Bytes iv = openssl(dir, "-d -bf-ecb", {}, Bytes(file.begin(), file.begin() + 8));
    ASSERT_EQ(iv.size(), 8u);
    const Bytes got = openssl(dir, "-d -bf-cbc", iv,
                              Bytes(file.begin() + 8, file.begin() + 8 + static_cast<long>(body)));
    ASSERT_EQ(got.size(), body);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(n)), plain);
}

TEST_P(Interop, TranscoderReadsWhatOpensslWrites) {
    if (!have_openssl()) GTEST_SKIP() << "openssl not installed";
    const size_t n = GetParam() / 8 * 8; // whole blocks: no fill, no trailer
    const Bytes plain = scratch::pattern(n, 22);
    const Bytes iv = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    scratch::Dir dir;
    Bytes file = openssl(dir, "-e -bf-ecb", {}, iv);
    const Bytes body = openssl(dir, "-e -bf-cbc", iv, plain);
    file.insert(file.end(), body.begin(), body.end());
    ASSERT_EQ(file.size(), 8 + n);

    const std::string in = dir.path("x.zqv"), out = dir.path("x");
    scratch::write_file(in, file);
    ASSERT_EQ(FileCopy(1, &ctx(), in.c_str(), out.c_str()), 0);
    EXPECT_EQ(scratch::read_file(out), plain);
}

// One block, a short tail, and a run over several chunks.
INSTANTIATE_TEST_SUITE_P(Lengths, Interop, testing::Values(64, 101, 2 * ZQV_CHUNK + 13),
                         [](const testing::TestParamInfo<size_t>& i) {
                             // A skipped test says why in its name.
                             return scratch::case_name("n", i.param) +
                                    (have_openssl() ? "" : "_skipped_openssl_not_found");
                         });

} // namespace
