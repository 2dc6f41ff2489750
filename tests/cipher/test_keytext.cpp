// Key text check, key disposal and the self-test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "zqv.h"

namespace {

// The name is both the printed parameter and the suffix of the test's name, so it must be unique
// in the table and hold only letters, digits or underscores.
struct KeyCase {
    const char* name;
    std::string before;
    std::string after;
    uint16_t result;
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

// The remainder keeps the bytes within 0x21 to 0x7E, so none of them is stripped and n is also the
// length that gets judged.
std::string visible(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>(0x21 + i % 94));
    return s;
}

// Both ends are included. The int counter can pass 0xFF, which an unsigned char could not, so the
// loop ends.
std::string byte_range(int from, int to) {
    std::string s;
    for (int b = from; b <= to; ++b)
        s.push_back(static_cast<char>(b));
    return s;
}

// Bytes 0x21 to 0x7F stay, and 8 to 56 of them must be left for a result of 0. The count is taken
// after stripping: "abcdefg\n" has 8 bytes but only 7 count, so it gives 0xFFFF. A refused text is
// stripped all the same.
const KeyCase kKeys[] = {
    {"Empty", "", "", 0xFFFF},
    {"OnlyBlanksTabsLineFeed", " \t \n\t  ", "", 0xFFFF},
    {"SevenVisible", "abcdefg", "abcdefg", 0xFFFF},
    {"EightVisible", "abcdefgh", "abcdefgh", 0},
    {"EightAndLineFeed", "abcdefgh\n", "abcdefgh", 0},
    {"SevenAndLineFeed", "abcdefg\n", "abcdefg", 0xFFFF},
    {"TwoWordsOneBlank", "pass word", "password", 0},
    {"BlanksAround", "  ab cd  ef\tgh \r\n", "abcdefgh", 0},
    {"FiftySixVisible", visible(56), visible(56), 0},
    {"FiftySevenVisible", visible(57), visible(57), 0xFFFF},
    {"SixLettersTwoAccents", "caf\xC3\xA9s\xC3\xBCre", "cafsre", 0xFFFF},
    {"EightLettersOneAccent",
     "abcd\xC3\xA9"
     "efgh",
     "abcdefgh", 0},
    {"ThreeAndFourByteLetters",
     "ab\xE2\x82\xAC"
     "cdef\xF0\x9F\x98\x80gh",
     "abcdefgh", 0},
    {"EightDeletes", std::string(8, '\x7F'), std::string(8, '\x7F'), 0},
    {"SevenAndDelete", "abcdefg\x7F", "abcdefg\x7F", 0},
    {"SeveralHundred", visible(500), visible(500), 0xFFFF},
    {"EveryByteAscending", byte_range(0x01, 0xFF), byte_range(0x21, 0x7F), 0xFFFF},
    {"ControlBytesRemoved", byte_range(0x01, 0x20) + "abcdefgh", "abcdefgh", 0},
    {"HighBytesRemoved", byte_range(0x80, 0xFF) + "abcdefgh", "abcdefgh", 0},
};

class CheckKey : public ::testing::TestWithParam<KeyCase> {};

// The text is stripped in place; nothing behind its terminating zero changes.
TEST_P(CheckKey, StripsAndJudges) {
    const KeyCase& c = GetParam();
    std::vector<char> buf(c.before.begin(), c.before.end());
    buf.push_back('\0');
    const std::vector<char> tail = {'\x5A', '\x00', '\xA5'};
    buf.insert(buf.end(), tail.begin(), tail.end());
    // Index of the first tail byte, from the length before stripping. "abcdefgh\n" has its zero at
    // 9 and the tail at 10, even though the stripped text ends at 8.
    const size_t end = c.before.size() + 1;

    EXPECT_EQ(BlowfishCheckKey(buf.data()), c.result);
    EXPECT_EQ(std::string(buf.data()), c.after);
    EXPECT_EQ(std::vector<char>(buf.begin() + static_cast<std::ptrdiff_t>(end), buf.end()), tail);
}

INSTANTIATE_TEST_SUITE_P(Texts, CheckKey, ::testing::ValuesIn(kKeys),
                         [](const auto& p) { return std::string(p.param.name); });

// Passwords that differ only in stripped bytes give the same key schedule.
TEST(CheckKeyThenInit, StrippedBytesDoNotCount) {
    char a[] = "Tr0ub4dor &3\n";
    char b[] = "\tTr0ub4dor\xC2\xA0&3\r\n";
    EXPECT_EQ(BlowfishCheckKey(a), 0);
    EXPECT_EQ(BlowfishCheckKey(b), 0);
    ASSERT_STREQ(a, b);
    BlowfishContext ca, cb;
    // The lengths must be read after the check, which shortened both arrays in place to the 11
    // bytes "Tr0ub4dor&3".
    Blowfish_Init(&ca, reinterpret_cast<const unsigned char*>(a), static_cast<int32_t>(strlen(a)));
    Blowfish_Init(&cb, reinterpret_cast<const unsigned char*>(b), static_cast<int32_t>(strlen(b)));
    // Both contexts start uninitialised and are compared whole, so this relies on Blowfish_Init
    // writing all their bytes.
    EXPECT_EQ(std::memcmp(&ca, &cb, sizeof ca), 0);
}

TEST(DeleteKey, NullIsIgnored) {
    BlowfishDeleteKey(nullptr);
}

// Releases a keyed heap context (the memory checkers see the free).
TEST(DeleteKey, ReleasesHeapContext) {
    // Ownership passes to BlowfishDeleteKey below; the test has no free of its own.
    auto* ctx = static_cast<BlowfishContext*>(std::malloc(sizeof(BlowfishContext)));
    ASSERT_NE(ctx, nullptr);
    const unsigned char key[] = "some key";
    Blowfish_Init(ctx, key, 8);
    BlowfishDeleteKey(ctx);
}

TEST(Selftest, PassesOnEveryCall) {
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(BlowfishSelftest(), 0) << "call " << i;
}

} // namespace
