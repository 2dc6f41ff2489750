// The initial table against pi's hexadecimal digits, recomputed here with the
// Bailey-Borwein-Plouffe series in fixed point, and against the landmarks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testdata.h"
#include "zqv.h"

namespace {

constexpr size_t kWords = 18 + 1024;

// Fixed-point number: limb 0 is the integer part, limb i (i >= 1) has the
// weight 2^(-32 i).
using Fixed = std::vector<uint32_t>;

// acc += c * 2^(-b) / d, truncated to the limbs of acc.
void add_term(Fixed& acc, Fixed& scratch, uint32_t c, size_t b, uint32_t d) {
    const size_t last = acc.size() - 1;
    const size_t q = b / 32, s = b % 32;
    const size_t first = q + (s != 0 ? 1 : 0);
    if (first > last) return;
    uint64_t r = s != 0 ? (uint64_t{1} << (32 - s)) : 1;
    for (size_t i = first; i <= last; ++i) {
        scratch[i] = static_cast<uint32_t>(r / d);
        r = (r % d) << 32;
    }
    uint64_t carry = 0;
    for (size_t i = last + 1; i-- > 0;) {
        const uint64_t t = uint64_t{acc[i]} + (i >= first ? uint64_t{c} * scratch[i] : 0) + carry;
        acc[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
        if (i < first && carry == 0) break;
    }
}

// pi = sum over k of 16^-k (4/(8k+1) - 2/(8k+4) - 1/(8k+5) - 1/(8k+6)).
// Two guard limbs absorb the truncation of the terms.
std::vector<uint32_t> pi_fraction_words(size_t count) {
    const size_t limbs = count + 2;
    Fixed pos(limbs + 1), neg(limbs + 1), scratch(limbs + 1);
    for (uint32_t k = 0; 4 * size_t{k} <= 32 * limbs; ++k) {
        const size_t b = 4 * size_t{k};
        add_term(pos, scratch, 4, b, 8 * k + 1);
        add_term(neg, scratch, 2, b, 8 * k + 4);
        add_term(neg, scratch, 1, b, 8 * k + 5);
        add_term(neg, scratch, 1, b, 8 * k + 6);
    }
    int64_t borrow = 0;
    for (size_t i = limbs + 1; i-- > 0;) {
        int64_t t = int64_t{pos[i]} - int64_t{neg[i]} - borrow;
        borrow = t < 0 ? 1 : 0;
        pos[i] = static_cast<uint32_t>(t + (borrow << 32));
    }
    EXPECT_EQ(pos[0], 3u);
    return {pos.begin() + 1, pos.begin() + 1 + static_cast<std::ptrdiff_t>(count)};
}

} // namespace

TEST(Bfinit, EveryWordIsPiFractionDigits) {
    const auto words = pi_fraction_words(kWords);
    ASSERT_EQ(words.size(), kWords);
    size_t wrong = 0;
    for (size_t k = 0; k < kWords; ++k) {
        if (bfinit[k] != words[k]) {
            ++wrong;
            ADD_FAILURE() << "word " << k << ": table " << std::hex << bfinit[k] << ", pi "
                          << words[k];
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(Bfinit, Landmarks) {
    size_t seen = 0;
    for (const auto& line : testdata::lines("blowfish-other.txt")) {
        if (line.rfind("pi ", 0) != 0) continue;
        const auto f = testdata::split(line, ' ');
        ASSERT_EQ(f.size(), 3u) << line;
        const size_t k = std::stoul(f[1]);
        ASSERT_LT(k, kWords) << line;
        EXPECT_EQ(bfinit[k], static_cast<uint32_t>(std::stoul(f[2], nullptr, 16))) << line;
        ++seen;
    }
    EXPECT_EQ(seen, 5u);
}
