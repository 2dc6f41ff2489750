// The encryption ring: its writer thread on its own, then the transcoder with
// the writer forced on against the transcoder writing in line, byte for byte
// around the chunk edges, and its failures with the writer at work.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "output_probe.h"
#include "ring.h"
#include "scratch.h"
#include "scripted_random.h"
#include "zqv.h"

namespace {

using scratch::Bytes;
constexpr size_t kChunk = ZQV_CHUNK;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("the ring and its writer");
    return c;
}

// Sets when the transcoder starts the writer, for one test.
class WriterThreshold {
  public:
    explicit WriterThreshold(int64_t us) : saved_(zqv_ring_slow_write_us) {
        zqv_ring_slow_write_us = us;
    }
    ~WriterThreshold() { zqv_ring_slow_write_us = saved_; }
    WriterThreshold(const WriterThreshold&) = delete;
    WriterThreshold& operator=(const WriterThreshold&) = delete;

  private:
    int64_t saved_;
};

constexpr int64_t kAlways = 0;
constexpr int64_t kNever = INT64_MAX;

TEST(RingWriter, WritesEveryUnitInOrder) {
    scratch::Dir dir;
    const std::string name = dir.path("out");
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Units of different lengths, each from its own buffer; at most kSlots
    // are outstanding at once.
    std::vector<Bytes> units;
    Bytes want;
    for (size_t i = 0; i < 23; ++i) {
        units.push_back(scratch::pattern(1 + i * 977 % 5000, static_cast<uint32_t>(i)));
        want.insert(want.end(), units.back().begin(), units.back().end());
    }
    ZqvRing ring;
    ASSERT_TRUE(zqv_ring_start(&ring, fd, nullptr));
    for (size_t i = 0; i < units.size(); ++i) {
        if (i >= ZqvRing::kSlots) {
            ASSERT_TRUE(zqv_ring_wait(&ring, i - ZqvRing::kSlots));
        }
        ASSERT_TRUE(zqv_ring_submit(&ring, units[i].data(), units[i].size()));
    }
    EXPECT_EQ(zqv_ring_stop(&ring), 0);
    ::close(fd);
    EXPECT_EQ(scratch::read_file(name), want);
}

TEST(RingWriter, FailedWriteIsReportedAndStopsTheWriting) {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    const Bytes unit = scratch::pattern(4096);
    ZqvRing ring;
    ASSERT_TRUE(zqv_ring_start(&ring, fd, nullptr));
    ASSERT_TRUE(zqv_ring_submit(&ring, unit.data(), unit.size()));
    EXPECT_FALSE(zqv_ring_wait(&ring, 0));
    EXPECT_FALSE(zqv_ring_submit(&ring, unit.data(), unit.size()));
    EXPECT_EQ(zqv_ring_stop(&ring), ENOSPC);
    ::close(fd);
}

// The transcoder's encryption with the writer against writing in line, from
// the same random words: identical files, which decrypt to the input.
class RingCopy : public testing::TestWithParam<size_t> {};

Bytes encrypt_file(const Bytes& plain, int64_t threshold) {
    const WriterThreshold t(threshold);
    scratch::Dir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    scratch::write_file(in, plain);
    scripted_random::reset();
    EXPECT_EQ(FileCopy(0, &ctx(), in.c_str(), out.c_str()), ZQV_OK);
    return scratch::read_file(out);
}

TEST_P(RingCopy, SameBytesAsWritingInLine) {
    const Bytes plain = scratch::pattern(GetParam(), static_cast<uint32_t>(GetParam()));
    const Bytes threaded = encrypt_file(plain, kAlways);
    EXPECT_EQ(threaded, encrypt_file(plain, kNever));

    scratch::Dir dir;
    const std::string in = dir.path("in.zqv"), out = dir.path("out");
    scratch::write_file(in, threaded);
    ASSERT_EQ(FileCopy(1, &ctx(), in.c_str(), out.c_str()), ZQV_OK);
    EXPECT_EQ(scratch::read_file(out), plain);
}

INSTANTIATE_TEST_SUITE_P(ChunkEdges, RingCopy,
                         testing::Values(0, 1, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk,
                                         2 * kChunk + 7, 3 * kChunk - 1, 3 * kChunk,
                                         3 * kChunk + 1, 4 * kChunk + 4, 6 * kChunk,
                                         7 * kChunk + 13));

// The file size limit fails a write that the writer makes: the result and
// errno of a write error, and no output left.
TEST(RingFaults, WriteErrorInTheWriterRemovesOutput) {
    scratch::Dir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    scratch::write_file(in, scratch::pattern(8 * kChunk + 3));
    const scratch::Outcome o = scratch::in_child([&] {
        zqv_ring_slow_write_us = kAlways;
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{5 * kChunk, 5 * kChunk};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        return FileCopy(0, &ctx(), in.c_str(), out.c_str());
    });
    ASSERT_TRUE(o.reported);
    EXPECT_EQ(o.rc, ZQV_EWRITE);
    EXPECT_EQ(o.err, EFBIG);
    EXPECT_FALSE(scratch::exists(out));
}

// A signal while the writer is at work: no output, and the process ends by
// the signal. The input is a FIFO that stops after a few chunks, so the run
// waits with the writer started.
TEST(RingFaults, SignalWithTheWriterAtWorkLeavesNoOutput) {
    const Bytes plain = scratch::pattern(8 * kChunk);
    scratch::Dir dir;
    const std::string fifo = dir.path("in"), out = dir.path("out");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = scratch::fork_clean();
    if (pid == 0) {
        zqv_ring_slow_write_us = kAlways;
        ::signal(SIGTERM, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::_exit(100 - FileCopy(0, &ctx(), fifo.c_str(), out.c_str()));
    }
    void (*old_pipe)(int) = ::signal(SIGPIPE, SIG_IGN);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const size_t sent = 4 * kChunk + 100;
    ASSERT_NO_THROW(scratch::write_all(fd, plain.data(), sent));
    // The writer has the first four chunks out once the output holds them;
    // the output has no name until it is whole.
    const auto want = static_cast<int64_t>(4 * kChunk + 8);
    const auto written = [&, pid = pid] { return probe::open_output_size(pid, dir.root(), "in"); };
    for (int i = 0; i < 30000 && written() < want; ++i)
        ::usleep(1000);
    EXPECT_EQ(written(), want);
    ::kill(pid, SIGTERM);
    const int status = scratch::wait_status(pid);
    ::close(fd);
    ::signal(SIGPIPE, old_pipe);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(scratch::exists(out));
    EXPECT_EQ(probe::entries(dir.root()), std::vector<std::string>{"in"});
}

} // namespace
