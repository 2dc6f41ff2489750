// zqv_remove_temporaries on the hidden-file path: a forked child removes
// nothing of its parent's runs, and a sweep from a signal handler leaves no
// hidden file behind however many runs start while it goes on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <thread>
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
    static const BlowfishContext c = scratch::key("sweeping up after");
    return c;
}

bool any_hidden(const Names& names) {
    for (const std::string& n : names)
        if (!n.empty() && n[0] == '.') return true;
    return false;
}

// A child forked while its parent's run waits before its sync, that sweeps
// as an exit handler would: the parent's hidden file stays, and its run ends
// whole. The child's own hidden-path run, in the table it inherited, is
// still removed by the child's sweep.
TEST(Fork, ChildRemovesNoneOfItsParentsTemporaries) {
    scratch::Dir dir;
    const Bytes plain = scratch::pattern(ZQV_CHUNK + 9);
    const std::string in = dir.path("in"), out = dir.path("out.zqv"), back = dir.path("back");
    scratch::write_file(in, plain);
    of::reset();
    of::fail(of::kTmpfile, EOPNOTSUPP);
    std::atomic<bool> waiting{false}, go{false};
    of::before(of::kDatasync, [&] {
        waiting = true;
        for (int i = 0; i < 30000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    int rc = -100;
    std::thread run([&] { rc = FileCopy(0, &ctx(), in.c_str(), out.c_str()); });
    for (int i = 0; i < 30000 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(waiting);
    const Names during = probe::entries(dir.root());
    ASSERT_EQ(during.size(), 2u);
    ASSERT_TRUE(any_hidden(during));

    const pid_t pid = scratch::fork_clean();
    if (pid == 0) {
        // Only what is safe after fork from a threaded process: the sweep,
        // then the child's own run, which waits in the hook until its sweep.
        zqv_remove_temporaries();
        ::_exit(probe::entries(dir.root()) == during ? 0 : 1);
    }
    const int status = scratch::wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(probe::entries(dir.root()), during);
    go = true;
    run.join();
    of::reset();
    EXPECT_EQ(rc, ZQV_OK);
    ASSERT_EQ(FileCopy(1, &ctx(), out.c_str(), back.c_str()), ZQV_OK);
    EXPECT_EQ(scratch::read_file(back), plain);
}

// A child that inherited its parent's table full of armed entries still
// finds slots for its own runs, and its sweep removes its own hidden file.
TEST(Fork, ChildReusesInheritedSlotsAndSweepsItsOwn) {
    scratch::Dir dir;
    const Bytes plain = scratch::pattern(ZQV_CHUNK + 9);
    scratch::write_file(dir.path("in"), plain);
    of::reset();
    of::fail(of::kTmpfile, EOPNOTSUPP);
    constexpr int kRuns = 32; // as many as the table holds
    std::atomic<int> waiting{0};
    std::atomic<bool> go{false};
    const auto hold = [&] {
        ++waiting;
        for (int i = 0; i < 30000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // Each sync waits; each hook sets the next one's before it waits.
    std::function<void()> chain = [&] {
        of::before(of::kDatasync, chain);
        hold();
    };
    of::before(of::kDatasync, chain);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.emplace_back([&, i] {
            FileCopy(0, &ctx(), dir.path("in").c_str(), dir.path(scratch::case_name("p", static_cast<uint64_t>(i))).c_str());
        });
        for (int k = 0; k < 30000 && waiting <= i; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(waiting, kRuns);
    const Names during = probe::entries(dir.root());

    const pid_t pid = scratch::fork_clean();
    if (pid == 0) {
        of::reset();
        of::fail(of::kTmpfile, EOPNOTSUPP);
        bool seen = false, swept = false;
        of::before(of::kDatasync, [&] {
            // The child's hidden file is in its table: the sweep removes it.
            const Names now = probe::entries(dir.root());
            seen = now.size() == during.size() + 1;
            zqv_remove_temporaries();
            swept = probe::entries(dir.root()) == during;
        });
        const int rc = FileCopy(0, &ctx(), dir.path("in").c_str(), dir.path("child").c_str());
        ::_exit(rc == ZQV_EOPENOUT && seen && swept && probe::entries(dir.root()) == during ? 0 : 1);
    }
    const int status = scratch::wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(probe::entries(dir.root()), during);
    go = true;
    for (std::thread& t : runs) t.join();
    of::reset();
    EXPECT_EQ(probe::entries(dir.root()).size(), 1u + kRuns); // in and every output, no hidden name
    EXPECT_FALSE(any_hidden(probe::entries(dir.root())));
}

// A program's SIGTERM handler, as the trial has it.
extern "C" void sweep_and_exit(int) {
    zqv_remove_temporaries();
    ::_exit(143);
}

// Eight threads run FileCopy on the hidden path over and over, and SIGTERM
// arrives at a different moment in each trial: the handler's sweep leaves no
// hidden file, including of runs that start while it goes on.
TEST(Sweep, SignalDuringManyRunsLeavesNoHiddenFile) {
    constexpr int kTrials = 24, kThreads = 8;
    const Bytes plain = scratch::pattern(2 * ZQV_CHUNK + 3);
    int left = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        scratch::Dir dir;
        scratch::write_file(dir.path("in"), plain);
        std::atomic<int>* started = static_cast<std::atomic<int>*>(
            ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(started, MAP_FAILED);
        new (started) std::atomic<int>{0};
        const pid_t pid = scratch::fork_clean();
        if (pid == 0) {
            struct sigaction sa {};
            sa.sa_handler = sweep_and_exit;
            ::sigaction(SIGTERM, &sa, nullptr);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
            of::reset();
            of::fail(of::kTmpfile, EOPNOTSUPP);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    const std::string in = dir.path("in"), out = dir.path(scratch::case_name("out", static_cast<uint64_t>(t)));
                    for (int i = 0; i < 100000; ++i) {
                        if (FileCopy(0, &ctx(), in.c_str(), out.c_str()) == ZQV_OK) ::unlink(out.c_str());
                        started->fetch_add(1);
                    }
                });
            }
            for (std::thread& t : threads) t.join();
            ::_exit(1);
        }
        // Some runs done, then the signal at a moment that varies by trial.
        for (int i = 0; i < 30000 && started->load() < kThreads; ++i) ::usleep(100);
        ::usleep(static_cast<useconds_t>(100 + 37 * trial));
        ::kill(pid, SIGTERM);
        const int status = scratch::wait_status(pid);
        ::munmap(started, sizeof(std::atomic<int>));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << "trial " << trial << ": " << status;
        const Names names = probe::entries(dir.root());
        if (any_hidden(names)) {
            ++left;
            ADD_FAILURE() << "trial " << trial << " left " << testing::PrintToString(names);
        }
    }
    EXPECT_EQ(left, 0);
}

} // namespace
