// Decryption by offset reads into a regular file when a unit's thread is set
// aside by the scheduler: a writer waiting for that unit reads and decrypts
// it again, and the output holds the same bytes. The seam holds the late
// thread until its unit was done again (or 10 s, so a run that never does it
// fails instead of hanging), with small units and ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batches.h"
#include "scratch.h"
#include "transfer.h"
#include "zqv.h"

namespace {

using scratch::Bytes;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("late units");
    return c;
}

constexpr uint32_t kUnit = 4096;

std::mutex seen_lock;
std::set<uint64_t> late;    // tickets whose own thread is held
std::set<uint64_t> redone;  // tickets a writer did again

void hold_late(uint64_t ticket, bool stolen) {
    {
        std::lock_guard<std::mutex> g(seen_lock);
        if (stolen) {
            redone.insert(ticket);
            return;
        }
        if (late.count(ticket) == 0) return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> g(seen_lock);
            if (redone.count(ticket) != 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Case {
    const char* name;
    std::vector<uint64_t> late;  // tickets held
    size_t plain;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// 25 units and a 5-byte last one: the first, one inside a write, the last
// (short), two in a row (one done again at a time), one in every write.
const Case kCases[] = {
    {"first", {0}, 25 * kUnit + 5},
    {"inside_a_write", {6}, 25 * kUnit + 5},
    {"last_short", {25}, 25 * kUnit + 5},
    {"two_in_a_row", {9, 10}, 25 * kUnit + 5},
    {"one_in_every_write", {1, 6, 11, 16, 21}, 25 * kUnit + 5},
};

class LateUnit : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        const ZqvBatchTuning t{4, kUnit, 8, 1};
        zqv_batch_tune(&t);
        zqv_codec::zqv_unit_seam(hold_late);
    }
    void TearDown() override {
        zqv_codec::zqv_unit_seam(nullptr);
        zqv_batch_tune(nullptr);
        std::lock_guard<std::mutex> g(seen_lock);
        late.clear();
        redone.clear();
    }
};

TEST_P(LateUnit, IsDoneAgainByAWriterWithTheSameBytes) {
    const Case& c = GetParam();
    const Bytes plain = scratch::pattern(c.plain, 3);
    scratch::Dir dir;
    const std::string in = dir.path("in.zqv"), out = dir.path("out");
    scratch::write_file(in, scratch::encrypted(ctx(), plain));
    {
        std::lock_guard<std::mutex> g(seen_lock);
        late.insert(c.late.begin(), c.late.end());
    }
    zqv_options o = ZQV_OPTIONS_INIT;
    o.threads = 4;
    ASSERT_EQ(zqv_FileCopyOptions(1, &ctx(), in.c_str(), out.c_str(), &o), ZQV_OK);
    EXPECT_EQ(scratch::read_file(out), plain);
    std::lock_guard<std::mutex> g(seen_lock);
    for (const uint64_t t : c.late) EXPECT_EQ(redone.count(t), 1u) << "ticket " << t;
}

INSTANTIATE_TEST_SUITE_P(Tickets, LateUnit, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
