// The file driver's options: the structure's size as the caller knows it
// (older, newer and too small), the 0.2.0 layout of zqv_FileCopyWith, and
// the cancel flag, before and during a run, in both directions, on one
// thread and on several, on the unnamed-file and the hidden-file path.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "output_faults.h"
#include "output_probe.h"
#include "scratch.h"
#include "zqv.h"

namespace {

using scratch::Bytes;
namespace of = output_faults;
using Names = std::vector<std::string>;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("options that grow");
    return c;
}

// The layouts that callers were built against, field by field: a change
// here breaks every program built with the older header.
TEST(Layout, OptionsFieldsStayWhereCallersPutThem) {
    EXPECT_EQ(offsetof(zqv_options, size), 0u);
    EXPECT_EQ(offsetof(zqv_options, threads), sizeof(size_t));
    EXPECT_EQ(offsetof(zqv_options, progress), 2 * sizeof(void*));
    EXPECT_EQ(offsetof(zqv_options, leftover), 3 * sizeof(void*));
    EXPECT_EQ(offsetof(zqv_options, leftover_size), 4 * sizeof(void*));
    EXPECT_EQ(offsetof(zqv_options, system_random), 5 * sizeof(void*));
    EXPECT_EQ(offsetof(zqv_options, cancel), 6 * sizeof(void*));
    EXPECT_EQ(offsetof(zqv_options, head), 7 * sizeof(void*));
    EXPECT_EQ(offsetof(zqv_options, head_size), 8 * sizeof(void*));
    EXPECT_EQ(offsetof(zqv_options, head_len), 9 * sizeof(void*));
    EXPECT_EQ(sizeof(zqv_options), 10 * sizeof(void*));
    EXPECT_EQ(zqv_options_size(), sizeof(zqv_options));
    const zqv_options init = ZQV_OPTIONS_INIT;
    EXPECT_EQ(init.size, sizeof(zqv_options));

    // 0.2.0's structure, which zqv_FileCopyWith still takes.
    EXPECT_EQ(offsetof(zqv_options_0_2, threads), 0u);
    EXPECT_EQ(offsetof(zqv_options_0_2, progress), sizeof(void*));
    EXPECT_EQ(offsetof(zqv_options_0_2, leftover), 2 * sizeof(void*));
    EXPECT_EQ(offsetof(zqv_options_0_2, leftover_size), 3 * sizeof(void*));
    EXPECT_EQ(offsetof(zqv_options_0_2, system_random), 4 * sizeof(void*));
    EXPECT_EQ(sizeof(zqv_options_0_2), 5 * sizeof(void*));
}

TEST(Layout, RoomAndCancelText) {
    EXPECT_EQ(zqv_coder_room(0), size_t{ZQV_CODER_SLACK});
    EXPECT_EQ(zqv_coder_room(1000), ZQV_CODER_ROOM(size_t{1000}));
    EXPECT_EQ(zqv_coder_room(SIZE_MAX - ZQV_CODER_SLACK), SIZE_MAX);
    EXPECT_EQ(zqv_coder_room(SIZE_MAX - ZQV_CODER_SLACK + 1), SIZE_MAX); // no wrap to a small room
    EXPECT_EQ(zqv_coder_room(SIZE_MAX), SIZE_MAX);
    EXPECT_EQ(ZQV_ECANCELED, -11);
    EXPECT_STREQ(zqv_strerror(ZQV_ECANCELED), "cancelled");
}

class Sizes : public testing::Test {
  protected:
    void SetUp() override {
        of::reset();
        plain_ = scratch::pattern(3 * ZQV_CHUNK + 5);
        scratch::write_file(in_, plain_);
    }
    Names listing() const { return probe::entries(dir_.root()); }
    scratch::Dir dir_;
    Bytes plain_;
    const std::string in_ = dir_.path("in"), out_ = dir_.path("out");
};

// A program built against 0.2.0 passes the old structure to
// zqv_FileCopyWith: every field is still honoured.
TEST_F(Sizes, OldLayoutCallerKeepsEveryField) {
    zqv_progress progress{0, 0};
    char leftover[64];
    std::strcpy(leftover, "stale");
    const zqv_options_0_2 old{4, &progress, leftover, sizeof leftover, 1};
    ASSERT_EQ(zqv_FileCopyWith(0, &ctx(), in_.c_str(), out_.c_str(), &old), ZQV_OK);
    EXPECT_EQ(progress.total, plain_.size());
    EXPECT_EQ(progress.done, plain_.size());
    EXPECT_STREQ(leftover, "");
    const std::string back = dir_.path("back");
    ASSERT_EQ(zqv_FileCopyWith(1, &ctx(), out_.c_str(), back.c_str(), nullptr), ZQV_OK);
    EXPECT_EQ(scratch::read_file(back), plain_);
}

// A caller built against a later header whose structure has grown: fields
// this library does not know are accepted while they are zero (the later
// release's default), and refused otherwise, as they would be ignored.
TEST_F(Sizes, NewerCallerTakenWhileItsNewFieldsAreZero) {
    struct Later {
        zqv_options known;
        uint64_t added[2];
    };
    for (const uint64_t added : {uint64_t{0}, uint64_t{1} << 40, uint64_t{1}}) {
        SCOPED_TRACE(added);
        // Zeroed whole: on 32-bit ARM the padding before `added` would be
        // whatever the stack held.
        Later later;
        std::memset(&later, 0, sizeof later);
        later.known = ZQV_OPTIONS_INIT;
        later.added[1] = added;
        later.known.size = sizeof later;
        zqv_progress progress{0, 0};
        later.known.progress = &progress;
        const int rc = zqv_FileCopyOptions(0, &ctx(), in_.c_str(), out_.c_str(), &later.known);
        if (added == 0) {
            EXPECT_EQ(rc, ZQV_OK);
            EXPECT_EQ(progress.done, plain_.size());
            ASSERT_EQ(::unlink(out_.c_str()), 0);
        } else {
            EXPECT_EQ(rc, ZQV_EINVAL);
            EXPECT_EQ(progress.done, 0u);
        }
        EXPECT_EQ(listing(), Names{"in"});
    }
}

// A size below the first growable layout's: refused before anything is
// opened or written, the leftover buffer included.
TEST_F(Sizes, TooSmallIsRefusedUntouched) {
    const size_t sizes[] = {0, 1, offsetof(zqv_options, cancel), sizeof(zqv_options) - 1,
                            sizeof(zqv_options_0_2)};
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        zqv_options o = ZQV_OPTIONS_INIT;
        o.size = size;
        char leftover[16];
        std::strcpy(leftover, "kept");
        o.leftover = leftover;
        o.leftover_size = sizeof leftover;
        const int fds = scratch::open_fds();
        EXPECT_EQ(zqv_FileCopyOptions(0, &ctx(), in_.c_str(), out_.c_str(), &o), ZQV_EINVAL);
        EXPECT_STREQ(leftover, "kept");
        EXPECT_EQ(scratch::open_fds(), fds);
        EXPECT_EQ(listing(), Names{"in"});
    }
}

// --- Cancellation ------------------------------------------------------------

struct Mode {
    const char* label;
    bool hidden;      // no unnamed files: a hidden temporary name
    unsigned threads; // above 1: a writer thread, and batches for decryption
};
const Mode kModes[] = {{"unnamed_1", false, 1}, {"hidden_1", true, 1},
                       {"unnamed_4", false, 4}, {"hidden_4", true, 4}};

// 1.5 MiB: large enough for batches when decrypting on several threads.
class Cancel : public testing::TestWithParam<std::tuple<Mode, int>> {
  protected:
    void SetUp() override {
        plain_ = scratch::pattern(24 * ZQV_CHUNK + 3);
        scratch::write_file(in_, decrypt() ? scratch::encrypted(ctx(), plain_) : plain_);
        of::reset();
        if (mode().hidden) of::fail(of::kTmpfile, EOPNOTSUPP);
    }
    void TearDown() override { of::reset(); }
    const Mode& mode() const { return std::get<0>(GetParam()); }
    int decrypt() const { return std::get<1>(GetParam()); }
    int run() {
        zqv_options o = ZQV_OPTIONS_INIT;
        o.threads = mode().threads;
        o.progress = &progress_;
        o.cancel = &flag_;
        return zqv_FileCopyOptions(decrypt(), &ctx(), in_.c_str(), out_.c_str(), &o);
    }
    Names listing() const { return probe::entries(dir_.root()); }

    scratch::Dir dir_;
    Bytes plain_;
    zqv_progress progress_{0, 0};
    int flag_ = 0;
    const std::string in_ = dir_.path("in"), out_ = dir_.path("out");
};

std::string cancel_name(const testing::TestParamInfo<std::tuple<Mode, int>>& i) {
    return std::string(std::get<0>(i.param).label) + (std::get<1>(i.param) ? "_decrypt" : "_encrypt");
}

INSTANTIATE_TEST_SUITE_P(Modes, Cancel, testing::Combine(testing::ValuesIn(kModes), testing::Values(0, 1)),
                         cancel_name);

TEST_P(Cancel, SetBeforeTheRunReadsNothingAndLeavesNothing) {
    flag_ = 1;
    const int fds = scratch::open_fds();
    EXPECT_EQ(run(), ZQV_ECANCELED);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(progress_.done, 0u);
    EXPECT_EQ(of::calls(of::kWrite), 0);
    EXPECT_EQ(scratch::open_fds(), fds);
    EXPECT_EQ(listing(), Names{"in"});
}

// Set from another thread's view (the writer thread's, with threads) while
// the output is being written: the run stops within a few chunks or batches
// and drops what it wrote; the flag cleared, the same call runs to the end.
TEST_P(Cancel, SetDuringTheRunStopsItAndLeavesNothing) {
    of::before(of::kWrite, [this] { __atomic_store_n(&flag_, 1, __ATOMIC_RELEASE); }, 2);
    const int fds = scratch::open_fds();
    EXPECT_EQ(run(), ZQV_ECANCELED);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_GE(of::calls(of::kWrite), 2);
    EXPECT_LT(progress_.done, progress_.total); // stopped before the end of the input
    EXPECT_EQ(scratch::open_fds(), fds);
    EXPECT_EQ(listing(), Names{"in"});

    flag_ = 0;
    progress_ = {0, 0};
    ASSERT_EQ(run(), ZQV_OK);
    if (decrypt()) {
        EXPECT_EQ(scratch::read_file(out_), plain_);
    }
    EXPECT_EQ(listing(), (Names{"in", "out"}));
}

} // namespace
