// zqv_looks_random: the first bytes of real files are not taken for random,
// a wrong password's output is, and inputs below 16 bytes never are.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "testdata.h"
#include "zqv.h"

namespace {

using testdata::Bytes;

struct Fixture {
    std::string name;
    Bytes data;
    bool whole_only;  // its first 16 bytes alone may look random
};

void PrintTo(const Fixture& f, std::ostream* os) {
    *os << f.name << " (" << f.data.size() << " bytes)";
}

// tests/data/looks_random.txt: "name: hex" lines.
std::vector<Fixture> real_files() {
    std::vector<Fixture> out;
    for (const std::string& line : testdata::lines("looks_random.txt")) {
        const size_t colon = line.find(": ");
        std::string name = line.substr(0, colon);
        const std::string mark = " (whole)";
        const bool whole = name.size() > mark.size() && name.ends_with(mark);
        if (whole) name.resize(name.size() - mark.size());
        out.push_back({name, testdata::hex(line.substr(colon + 2)), whole});
    }
    return out;
}

std::string fixture_name(const testing::TestParamInfo<Fixture>& info) {
    std::string s;
    for (const char c : info.param.name) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return s;
}

class RealFile : public testing::TestWithParam<Fixture> {};

// Whole, and cut to its first 16 bytes (a file that short starts the same way).
TEST_P(RealFile, IsNotTakenForRandom) {
    const Bytes& b = GetParam().data;
    EXPECT_EQ(zqv_looks_random(b.data(), b.size()), 0);
    if (!GetParam().whole_only) {
        EXPECT_EQ(zqv_looks_random(b.data(), 16), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealFile, testing::ValuesIn(real_files()), fixture_name);

BlowfishContext keyed(const std::string& password) {
    BlowfishContext ctx;
    zqv_key_from_password(&ctx, password.data(), password.size());
    return ctx;
}

// One coder run over all of `in`; `random` serves the IV and the fill.
Bytes code(bool decrypt, const BlowfishContext& ctx, const Bytes& in) {
    static const unsigned char random[16] = {0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15,
                                             0xf3, 0x9c, 0xc0, 0x60, 0x5c, 0xed, 0xc8, 0x34};
    zqv_coder c;
    if (decrypt) {
        EXPECT_EQ(zqv_decrypt_init(&c, &ctx, in.size()), ZQV_OK);
    } else {
        EXPECT_EQ(zqv_encrypt_init(&c, &ctx, random), ZQV_OK);
    }
    Bytes out(ZQV_CODER_ROOM(in.size()) + ZQV_CODER_ROOM(0));
    size_t n = 0, m = 0;
    EXPECT_EQ(zqv_coder_update(&c, in.data(), in.size(), out.data(), &n), ZQV_OK);
    EXPECT_EQ(zqv_coder_final(&c, random, sizeof random, out.data() + n, &m), ZQV_OK);
    out.resize(n + m);
    return out;
}

// A plaintext of n bytes, encrypted under one password and decrypted under
// another: what a person who mistyped the password gets.
Bytes wrong_password_output(const Bytes& plain, int attempt) {
    const Bytes file = code(false, keyed("the right password"), plain);
    const Bytes out = code(true, keyed("a wrong password " + std::to_string(attempt)), file);
    EXPECT_EQ(out.size(), plain.size());
    return out;
}

Bytes text(size_t n) {
    const std::string line = "Meet me at the station at nine; bring the blue folder.\n";
    Bytes b;
    while (b.size() < n) b.insert(b.end(), line.begin(), line.end());
    b.resize(n);
    return b;
}

class WrongPassword : public testing::TestWithParam<size_t> {};

TEST_P(WrongPassword, OutputIsTakenForRandom) {
    const size_t n = GetParam();
    const Bytes plain = text(n);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const Bytes out = wrong_password_output(plain, attempt);
        EXPECT_EQ(zqv_looks_random(out.data(), out.size()), 1) << "attempt " << attempt;
    }
    // The right password gives the text back, which is not random.
    const Bytes good = code(true, keyed("the right password"), code(false, keyed("the right password"), plain));
    ASSERT_EQ(good, plain);
    EXPECT_EQ(zqv_looks_random(good.data(), good.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WrongPassword,
                         testing::Values(16, 17, 23, 24, 63, 64, 100, 1023, 1024, 1025, 4095, 4096,
                                         4097, 100000));

// A plaintext that starts with eight zero bytes keeps them under any
// password (the first body block then equals the head block): the rest must
// still be taken for random.
TEST(LooksRandom, WrongPasswordKeepsALeadingZeroBlock) {
    for (const size_t n : {16, 24, 64, 4096}) {
        Bytes plain(8, 0);
        const Bytes rest = text(n - 8);
        plain.insert(plain.end(), rest.begin(), rest.end());
        for (int attempt = 0; attempt < 5; ++attempt) {
            const Bytes out = wrong_password_output(plain, attempt);
            ASSERT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(8, 0));
            EXPECT_EQ(zqv_looks_random(out.data(), out.size()), 1) << n << " bytes, attempt " << attempt;
        }
    }
}

TEST(LooksRandom, FifteenBytesAreTooShortSixteenAreEnough) {
    const Bytes out = wrong_password_output(text(16), 1);
    EXPECT_EQ(zqv_looks_random(out.data(), 15), 0);
    EXPECT_EQ(zqv_looks_random(out.data(), 16), 1);
    EXPECT_EQ(zqv_looks_random(out.data(), 0), 0);
    EXPECT_EQ(zqv_looks_random(nullptr, 100), 0);
}

TEST(LooksRandom, LooksOnlyAtTheFirst4096Bytes) {
    Bytes b = wrong_password_output(text(4096), 2);
    b.resize(8192, 0);  // zeros past the first 4096 bytes change nothing
    EXPECT_EQ(zqv_looks_random(b.data(), b.size()), 1);
    Bytes t = text(4096);
    const Bytes tail = wrong_password_output(text(4096), 3);
    t.insert(t.end(), tail.begin(), tail.end());
    EXPECT_EQ(zqv_looks_random(t.data(), t.size()), 0);
}

// Text far into the sample: a key ring's user id after 600 random-looking
// bytes, and a ramp of bytes, are structure too.
TEST(LooksRandom, StructurePastTheStart) {
    Bytes ring = wrong_password_output(text(600), 4);
    const std::string uid = "Archive Automatic Signing Key (12/bookworm) <ftpmaster@example.org>";
    ring.insert(ring.end(), uid.begin(), uid.end());
    EXPECT_EQ(zqv_looks_random(ring.data(), ring.size()), 0);
    Bytes ramp(64);  // steps of 7: no run of text in it
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<unsigned char>(0x80 + 7 * i);
    EXPECT_EQ(zqv_looks_random(ramp.data(), ramp.size()), 0);
}

} // namespace
