// FileCopy calls at once in several threads of one process: under a
// file-size limit with SIGXFSZ at its default, each call gets its own result
// and the process lives; several calls writing one output name, and exactly
// one of them wins. On the unnamed-file path and on the hidden-file path
// (the seam makes unnamed files unavailable).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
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
    static const BlowfishContext c = scratch::key("threads at once");
    return c;
}

struct Path {
    const char* label;
    bool hidden;
};
const Path kPaths[] = {{"unnamed", false}, {"hidden", true}};

void take(const Path& p) {
    of::reset();
    if (p.hidden) of::fail(of::kTmpfile, EOPNOTSUPP);
}

// Bits of a child's report, one per failed check.
std::string failed_checks(int bits, const std::vector<std::string>& labels) {
    std::string s;
    for (size_t i = 0; i < labels.size(); ++i)
        if (bits & (1 << i)) s += labels[i] + " ";
    return s;
}

class Threads : public testing::TestWithParam<std::tuple<Path, int>> {
  protected:
    const Path& path() const { return std::get<0>(GetParam()); }
    int decrypt() const { return std::get<1>(GetParam()); }
    // FileCopy's options form, decrypting on several threads of its own.
    int copy(const std::string& in, const std::string& out) const {
        zqv_options options = ZQV_OPTIONS_INIT;
        options.threads = 4;
        return zqv_FileCopyOptions(decrypt(), &ctx(), in.c_str(), out.c_str(), &options);
    }
};

std::string threads_name(const testing::TestParamInfo<std::tuple<Path, int>>& i) {
    return std::string(std::get<0>(i.param).label) + (std::get<1>(i.param) ? "_decrypt" : "_encrypt");
}

INSTANTIATE_TEST_SUITE_P(Paths, Threads, testing::Combine(testing::ValuesIn(kPaths), testing::Values(0, 1)),
                         threads_name);

// Six calls, started 1 ms apart, under a 1 MiB file-size limit: the three
// whose output would pass it fail with a write error for EFBIG, the others
// succeed; no name of a failed call and no hidden name is left, SIGXFSZ is
// still at its default, and none is pending.
TEST_P(Threads, FileSizeLimitFailsOnlyTheCallsThatPassIt) {
    constexpr int kCalls = 6;
    constexpr rlim_t kLimit = 1 << 20;
    of::reset();
    scratch::Dir dir;
    std::vector<Bytes> plain;
    for (int i = 0; i < kCalls; ++i) {
        plain.push_back(scratch::pattern(i % 2 == 0 ? (3 << 20) + 5 : (200 << 10) + 3, 10 + i));
        const Bytes input = decrypt() ? scratch::encrypted(ctx(), plain.back()) : plain.back();
        scratch::write_file(dir.path("in" + std::to_string(i)), input);
    }
    const scratch::Outcome o = scratch::in_child([&] {
        ::signal(SIGXFSZ, SIG_DFL);
        sigset_t xfsz;
        sigemptyset(&xfsz);
        sigaddset(&xfsz, SIGXFSZ);
        ::sigprocmask(SIG_UNBLOCK, &xfsz, nullptr);
        const rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        take(path());
        std::atomic<int> bits{0};
        std::vector<std::thread> runs;
        for (int i = 0; i < kCalls; ++i) {
            runs.emplace_back([&, i] {
                const int rc = copy(dir.path("in" + std::to_string(i)), dir.path("out" + std::to_string(i)));
                const int err = errno;
                if (i % 2 == 0 && (rc != ZQV_EWRITE || err != EFBIG)) bits |= 1 << i;
                if (i % 2 == 1 && rc != ZQV_OK) bits |= 1 << i;
                sigset_t pending;
                if (::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ)) bits |= 1 << kCalls;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (std::thread& t : runs) t.join();
        struct sigaction now {};
        ::sigaction(SIGXFSZ, nullptr, &now);
        if (now.sa_handler != SIG_DFL) bits |= 1 << (kCalls + 1);
        return bits.load();
    });
    ASSERT_TRUE(o.reported) << "the process ended: status " << o.status;
    EXPECT_EQ(o.rc, 0) << failed_checks(o.rc, {"call 0", "call 1", "call 2", "call 3", "call 4", "call 5",
                                               "SIGXFSZ pending", "SIGXFSZ not at its default"});
    Names expected;
    for (int i = 0; i < kCalls; ++i) {
        expected.push_back("in" + std::to_string(i));
        if (i % 2 == 1) expected.push_back("out" + std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(probe::entries(dir.root()), expected);
    of::reset();
    for (int i = 1; i < kCalls; i += 2) {
        const Bytes out = scratch::read_file(dir.path("out" + std::to_string(i)));
        if (decrypt()) {
            EXPECT_TRUE(out == plain[static_cast<size_t>(i)]) << i;
        } else {
            scratch::write_file(dir.path("check"), out);
            EXPECT_EQ(FileCopy(1, &ctx(), dir.path("check").c_str(), dir.path("plain").c_str()), 0);
            EXPECT_TRUE(scratch::read_file(dir.path("plain")) == plain[static_cast<size_t>(i)]) << i;
            ::unlink(dir.path("check").c_str());
            ::unlink(dir.path("plain").c_str());
        }
    }
}

// Six calls writing one output name, started together: exactly one wins and
// the name holds its whole output; the others fail as an output that cannot
// be created (EEXIST), and nothing else is left.
TEST_P(Threads, OneOfSeveralCallsForOneNameWins) {
    constexpr int kCalls = 6;
    of::reset();
    scratch::Dir dir;
    std::vector<Bytes> plain;
    for (int i = 0; i < kCalls; ++i) {
        plain.push_back(scratch::pattern((300 << 10) + static_cast<size_t>(i), 20 + i));
        const Bytes input = decrypt() ? scratch::encrypted(ctx(), plain.back()) : plain.back();
        scratch::write_file(dir.path("in" + std::to_string(i)), input);
    }
    take(path());
    const std::string out = dir.path("out");
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    int rc[kCalls], err[kCalls];
    std::vector<std::thread> runs;
    for (int i = 0; i < kCalls; ++i) {
        runs.emplace_back([&, i] {
            ++ready;
            while (!go) std::this_thread::yield();
            rc[i] = copy(dir.path("in" + std::to_string(i)), out);
            err[i] = errno;
        });
    }
    while (ready < kCalls) std::this_thread::yield();
    go = true;
    for (std::thread& t : runs) t.join();
    of::reset();

    int winner = -1;
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        if (rc[i] == ZQV_OK) {
            EXPECT_EQ(winner, -1) << "two calls won";
            winner = i;
        } else {
            EXPECT_EQ(rc[i], ZQV_EOPENOUT);
            EXPECT_EQ(err[i], EEXIST);
        }
    }
    ASSERT_GE(winner, 0);
    Names expected{"out"};
    for (int i = 0; i < kCalls; ++i) expected.push_back("in" + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(probe::entries(dir.root()), expected);
    Bytes got = scratch::read_file(out);
    if (!decrypt()) {
        EXPECT_EQ(FileCopy(1, &ctx(), out.c_str(), dir.path("plain").c_str()), 0);
        got = scratch::read_file(dir.path("plain"));
    }
    EXPECT_TRUE(got == plain[static_cast<size_t>(winner)]);
}

} // namespace

namespace {

// Threads of this process, by /proc/self/task.
int task_count() { return static_cast<int>(probe::entries("/proc/self/task/").size()); }

// The threads that `body` adds while it runs, at most, sampled from another
// thread. The count before it is taken with the watcher running, so that
// threads that start with the first thread (a sanitizer's) are in it.
template <class F> int threads_added_during(F&& body) {
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread watcher([&] {
        while (!done.load()) {
            most.store(std::max(most.load(), task_count()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int before = task_count();
    most.store(before);
    body();
    done.store(true);
    watcher.join();
    return most.load() - before;
}

// Threads start only where the caller allows them: FileCopy runs a large
// encryption and decryption on the calling thread alone, and the options
// form with a thread count starts them.
TEST(ThreadsAsked, OnlyTheOptionsFormStartsThreads) {
    of::reset();
    scratch::Dir dir;
    const Bytes plain = scratch::pattern(24 << 20, 6);
    const std::string in = dir.path("in"), zqv = dir.path("in.zqv");
    scratch::write_file(in, plain);
    ASSERT_EQ(FileCopy(0, &ctx(), in.c_str(), zqv.c_str()), ZQV_OK);
    int n = 0;
    for (const unsigned threads : {0u, 4u}) {
        for (const int decrypt : {0, 1}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << (decrypt ? "decrypt" : "encrypt"));
            const std::string out = dir.path("out" + std::to_string(n++));
            zqv_options o = ZQV_OPTIONS_INIT;
            o.threads = threads;
            const int added = threads_added_during([&] {
                EXPECT_EQ(zqv_FileCopyOptions(decrypt, &ctx(), decrypt ? zqv.c_str() : in.c_str(),
                                           out.c_str(), &o),
                          ZQV_OK);
            });
            if (threads == 0) {
                EXPECT_EQ(added, 0);
            } else {
                EXPECT_GT(added, 0);
            }
        }
    }
}

// The writing thread's last write fails at the very end of a run (a full
// disk on the last batch or chunk): a write error, errno its reason, and
// nothing at the name, not a success with a short file. The fault hits the
// write that reaches the output's last byte, however the run splits it.
TEST_P(Threads, LastWriteOfTheWriterThreadFailingIsAWriteError) {
    scratch::Dir dir;
    const Bytes plain = scratch::pattern((3 << 19) + 5); // large enough for batches
    const Bytes sealed = scratch::encrypted(ctx(), plain);
    scratch::write_file(dir.path("in"), decrypt() ? sealed : plain);
    // An encryption's output is as long as the sealed file of the same plaintext.
    const long long size = static_cast<long long>(decrypt() ? plain.size() : sealed.size());
    take(path());
    of::fail_write_reaching(size, ENOSPC);
    EXPECT_EQ(copy(dir.path("in"), dir.path("out")), ZQV_EWRITE);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_GE(of::calls(of::kWrite), 2); // not the run's only write
    EXPECT_EQ(probe::entries(dir.root()), Names{"in"});
    of::reset();
}

} // namespace
