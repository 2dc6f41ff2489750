// The real random source: one open and close of the device per word, and the
// reports and exit status when the device cannot be opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sys/resource.h>

#include "emulation.h"
#include "zqv.h"

namespace {

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST(Random32, LeavesNoStreamOpen) {
    const size_t before = open_descriptors();
    std::set<uint32_t> seen;
    for (int i = 0; i < 32; ++i)
        seen.insert(Random32());
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_GT(seen.size(), 1u);
}

rlimit g_saved_limit;

void restore_limit() {
    setrlimit(RLIMIT_NOFILE, &g_saved_limit);
}

// With no descriptor left to the process, opening the device fails with
// EMFILE. The limit comes back at exit so that the exit handlers of the
// memory checkers still can open files.
void exhaust_descriptors() {
    getrlimit(RLIMIT_NOFILE, &g_saved_limit);
    std::atexit(restore_limit);
    rlimit none = g_saved_limit;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &none);
}

TEST(Random32DeathTest, DeviceThatCannotBeOpenedEndsTheProcess) {
    // Under emulation the child cannot start the test program again: it forks.
    GTEST_FLAG_SET(death_test_style, kUnderEmulation ? "fast" : "threadsafe");
    EXPECT_EXIT(
        {
            exhaust_descriptors();
            Random32();
        },
        ::testing::ExitedWithCode(1),
        "^WARNING: Cannor open /dev/urandom\\.\\.\\.\nfopen\\(/dev/urandom\\): Too many open "
        "files\n$");
}

} // namespace
