// The progress line as drawn: byte counts in binary units, percent, rate and
// time left, the unknown-size form, and what is left out on a narrow terminal.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "progress.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;

struct Case {
    uint64_t done, total;
    double rate;
    unsigned columns;
    const char* line;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.done << " of " << c.total << " at " << c.rate << " in " << c.columns << " columns";
}

class Line : public ::testing::TestWithParam<Case> {};

TEST_P(Line, IsExactlyAsDrawn) {
    const Case& c = GetParam();
    const std::string line = ProgressLine(c.done, c.total, c.rate, c.columns);
    EXPECT_EQ(line, c.line);
    EXPECT_LT(line.size(), c.columns == 0 ? 1 : c.columns); // never reaches the last column
}

// Byte counts alone: the unknown size with no rate yet.
INSTANTIATE_TEST_SUITE_P(Units, Line, ::testing::Values(
    Case{0, 0, -1, 80, "0 B"},
    Case{999, 0, -1, 80, "999 B"},
    Case{1000, 0, -1, 80, "0.98 KiB"},
    Case{1023, 0, -1, 80, "1.00 KiB"},
    Case{1536, 0, -1, 80, "1.50 KiB"},
    Case{10235, 0, -1, 80, "10.0 KiB"},
    Case{100 * KiB, 0, -1, 80, "100 KiB"},
    Case{MiB - 1, 0, -1, 80, "1.00 MiB"},
    Case{5 * GiB + GiB / 2, 0, -1, 80, "5.50 GiB"},
    Case{3 * TiB, 0, -1, 80, "3.00 TiB"},
    Case{UINT64_MAX, 0, -1, 80, "16.0 EiB"}));

INSTANTIATE_TEST_SUITE_P(KnownSize, Line, ::testing::Values(
    Case{0, 1000, -1, 80, "  0%  0 B of 0.98 KiB"},
    Case{512, 2048, 256, 80, " 25%  512 B of 2.00 KiB  256 B/s  0:06 left"},
    Case{GiB + GiB / 2, 3 * GiB + 3 * GiB / 4, 210.0 * MiB, 80,
         " 40%  1.50 GiB of 3.75 GiB  210 MiB/s  0:11 left"},
    // Just under a whole percent rounds down; the time left rounds up.
    Case{999, 1000, 1000, 80, " 99%  999 B of 0.98 KiB  0.98 KiB/s  0:01 left"},
    Case{MiB, 10 * GiB, 1.0 * MiB, 80, "  0%  1.00 MiB of 10.0 GiB  1.00 MiB/s  2:50:39 left"},
    // More than 99 hours left: no time is shown.
    Case{0, GiB, 1, 80, "  0%  0 B of 1.00 GiB  1 B/s"},
    // Stalled: a rate of nothing, no time left.
    Case{KiB, 2 * KiB, 0, 80, " 50%  1.00 KiB of 2.00 KiB  0 B/s"},
    Case{64 * KiB, 64 * KiB, 1.0 * MiB, 80, "100%  64.0 KiB of 64.0 KiB  1.00 MiB/s"},
    // An input that grew while it was read.
    Case{3 * KiB, 2 * KiB, 1.0 * KiB, 80, "100%  3.00 KiB of 2.00 KiB  1.00 KiB/s"}));

INSTANTIATE_TEST_SUITE_P(UnknownSize, Line, ::testing::Values(
    Case{GiB + GiB / 2, 0, 210.0 * MiB, 80, "1.50 GiB  210 MiB/s"},
    Case{64 * KiB, 0, 0, 80, "64.0 KiB  0 B/s"}));

// The full line is 48 characters; each field goes as soon as it would reach
// the terminal's last column.
INSTANTIATE_TEST_SUITE_P(Narrow, Line, ::testing::Values(
    Case{GiB + GiB / 2, 3 * GiB + 3 * GiB / 4, 210.0 * MiB, 49,
         " 40%  1.50 GiB of 3.75 GiB  210 MiB/s  0:11 left"},
    Case{GiB + GiB / 2, 3 * GiB + 3 * GiB / 4, 210.0 * MiB, 48, " 40%  1.50 GiB of 3.75 GiB  210 MiB/s"},
    Case{GiB + GiB / 2, 3 * GiB + 3 * GiB / 4, 210.0 * MiB, 37, " 40%  1.50 GiB of 3.75 GiB"},
    Case{GiB + GiB / 2, 3 * GiB + 3 * GiB / 4, 210.0 * MiB, 26, " 40%"},
    Case{GiB + GiB / 2, 3 * GiB + 3 * GiB / 4, 210.0 * MiB, 4, ""},
    Case{GiB + GiB / 2, 0, 210.0 * MiB, 19, "1.50 GiB"},
    Case{GiB + GiB / 2, 0, 210.0 * MiB, 8, ""},
    Case{GiB, GiB, 1, 0, ""}));

} // namespace
