// zqv_looks_random: the first bytes of real files are not called random, the
// output of a wrong password is, and inputs below 16 bytes never are.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zqv.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Reproducible pseudo-random bytes (mt19937 is the same everywhere).
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(gen() >> 24);
    return b;
}

// The start of a real file: a header, then a body that may itself look
// random (compressed data), up to `len` bytes.
Bytes header_then_random(const std::string& header, size_t len, uint32_t seed = 7) {
    Bytes b = bytes(header);
    const Bytes tail = random_bytes(len > b.size() ? len - b.size() : 0, seed);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

Bytes utf16le(const std::string& ascii) {
    Bytes b;
    for (const char c : ascii) {
        b.push_back(static_cast<unsigned char>(c));
        b.push_back(0);
    }
    return b;
}

// A database of the handheld's kind: the name, NUL-padded to 32 bytes, the
// attributes, version and dates, then type and creator, then the record list.
Bytes handheld_database(const std::string& name, const std::string& type_creator) {
    Bytes b(32, 0);
    std::memcpy(b.data(), name.data(), name.size());
    const Bytes fields = random_bytes(28, 3);  // dates and ids of any value
    b.insert(b.end(), fields.begin(), fields.end());
    b.insert(b.end(), type_creator.begin(), type_creator.end());
    const Bytes rest = random_bytes(10, 4);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

struct Fixture {
    const char* name;
    Bytes data;
};

void PrintTo(const Fixture& f, std::ostream* os) {
    *os << f.name << " (" << f.data.size() << " bytes)";
}

std::vector<Fixture> real_files() {
    return {
        {"ASCII text, 16 bytes", bytes("hello world 123\n")},
        {"hex digits, 16 bytes", bytes("0123456789abcdef")},
        {"UTF-8 text", bytes("Grüße aus Köln, ça va?\n")},
        {"UTF-8 Cyrillic", bytes("Привет, мир!\n")},
        {"UTF-8 Japanese", bytes("日本語のテキスト")},
        {"UTF-16LE with BOM", [] {
             Bytes b{0xff, 0xfe};
             const Bytes t = utf16le("Hello, world");
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }()},
        {"UTF-16LE without BOM", utf16le("plain text")},
        {"PNG", header_then_random(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), 64)},
        {"JPEG", header_then_random("\xff\xd8\xff\xe0", 64)},
        {"PDF", bytes("%PDF-1.5\n%\xe2\xe3\xcf\xd3\n1 0 obj\n")},
        {"gzip", header_then_random(std::string("\x1f\x8b\x08\x00\0\0\0\0\x02\x03", 10), 40)},
        {"gzip, 16 bytes", header_then_random(std::string("\x1f\x8b\x08\x08", 4), 16)},
        {"zip", header_then_random("PK\x03\x04", 30)},
        {"ELF", header_then_random(std::string("\x7f" "ELF\x02\x01\x01\0", 8), 64)},
        {"handheld database", handheld_database("Memo DB", "DATAmemo")},
        {"handheld database, 31-byte name",
         handheld_database("An address book of 31 letters.", "DATAaddr")},
        {"zeros", Bytes(16, 0)},
    };
}

class RealFile : public testing::TestWithParam<Fixture> {};

TEST_P(RealFile, IsNotCalledRandom) {
    const Bytes& b = GetParam().data;
    EXPECT_EQ(zqv_looks_random(b.data(), b.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealFile, testing::ValuesIn(real_files()));

class RandomOutput : public testing::TestWithParam<size_t> {};

TEST_P(RandomOutput, IsCalledRandom) {
    const size_t n = GetParam();
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        const Bytes b = random_bytes(n, seed);
        EXPECT_EQ(zqv_looks_random(b.data(), b.size()), 1) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, RandomOutput,
                         testing::Values(16, 17, 23, 64, 100, 1000, 4095, 4096, 4097, 100000));

TEST(LooksRandom, FifteenBytesAreTooShortSixteenAreEnough) {
    const Bytes b = random_bytes(16, 11);
    EXPECT_EQ(zqv_looks_random(b.data(), 15), 0);
    EXPECT_EQ(zqv_looks_random(b.data(), 16), 1);
    EXPECT_EQ(zqv_looks_random(b.data(), 0), 0);
    EXPECT_EQ(zqv_looks_random(nullptr, 100), 0);
}

TEST(LooksRandom, LooksOnlyAtTheFirst4096Bytes) {
    Bytes b = random_bytes(4096, 5);
    b.resize(8192, 0);  // text or zeros past the first 4096 bytes change nothing
    EXPECT_EQ(zqv_looks_random(b.data(), b.size()), 1);
    Bytes text(4096, 'a');
    const Bytes tail = random_bytes(4096, 6);
    text.insert(text.end(), tail.begin(), tail.end());
    EXPECT_EQ(zqv_looks_random(text.data(), text.size()), 0);
}

} // namespace
