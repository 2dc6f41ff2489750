// The transcoder's failures: result codes, errno left for the front end's
// report, streams closed, and no output left behind that this run created,
// whether it fails by itself or is ended by a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "output_probe.h"
#include "scratch.h"
#include "zqv.h"

namespace {

using scratch::Bytes;
constexpr size_t kChunk = ZQV_CHUNK;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("faults and signals");
    return c;
}

Bytes encrypted(const Bytes& plain) { return scratch::encrypted(ctx(), plain); }

// A scratch directory holding a three-chunk input for either direction.
class Fault : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        plain_ = scratch::pattern(3 * kChunk + 11);
        scratch::write_file(in_, decrypt() ? encrypted(plain_) : plain_);
    }
    int decrypt() const { return GetParam(); }

    scratch::Dir dir_;
    Bytes plain_;
    const std::string in_ = dir_.path("in");
    const std::string out_ = dir_.path("out");
};

INSTANTIATE_TEST_SUITE_P(Direction, Fault, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& i) {
                             return i.param ? "decrypt" : "encrypt";
                         });

TEST_P(Fault, NullContextOpensNothing) {
    const int fds = scratch::open_fds();
    EXPECT_EQ(FileCopy(decrypt(), nullptr, in_.c_str(), out_.c_str()), ZQV_ENOCTX);
    EXPECT_FALSE(scratch::exists(out_));
    EXPECT_EQ(scratch::open_fds(), fds);
}

TEST_P(Fault, MissingInputCreatesNoOutput) {
    const int fds = scratch::open_fds();
    const std::string missing = dir_.path("missing");
    EXPECT_EQ(FileCopy(decrypt(), &ctx(), missing.c_str(), out_.c_str()), ZQV_EOPENIN);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(scratch::exists(out_));
    EXPECT_EQ(scratch::open_fds(), fds);
}

// Whatever is in the way of the output name stays exactly as it was: a file
// that appeared after the front end's check, a dangling symbolic link, a
// directory, or a name in a directory that does not exist.
TEST_P(Fault, OutputThatCannotBeCreatedLeavesEverythingAlone) {
    const Bytes content = {'o', 'l', 'd'};
    const std::string file = dir_.path("late"), link = dir_.path("link"),
                      target = dir_.path("target"), subdir = dir_.path("sub"),
                      nodir = dir_.path("nodir/out");
    scratch::write_file(file, content);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkdir(subdir.c_str(), 0755), 0);

    const std::pair<std::string, int> cases[] = {
        {file, EEXIST}, {link, EEXIST}, {subdir, EEXIST}, {nodir, ENOENT}};
    for (const auto& [name, err] : cases) {
        SCOPED_TRACE(name);
        const int fds = scratch::open_fds();
        EXPECT_EQ(FileCopy(decrypt(), &ctx(), in_.c_str(), name.c_str()), ZQV_EOPENOUT);
        EXPECT_EQ(errno, err);
        EXPECT_EQ(scratch::open_fds(), fds); // the input was closed
    }
    EXPECT_EQ(scratch::read_file(file), content);
    char buf[256] = {};
    ASSERT_GT(::readlink(link.c_str(), buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), target);
    EXPECT_FALSE(scratch::exists(target));
    EXPECT_FALSE(scratch::exists(dir_.path("nodir")));
}

TEST_P(Fault, DirectoryAsInputIsReadErrorAndOutputRemoved) {
    const int fds = scratch::open_fds();
    EXPECT_EQ(FileCopy(decrypt(), &ctx(), dir_.root().c_str(), out_.c_str()), ZQV_EREAD);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(scratch::exists(out_));
    EXPECT_EQ(scratch::open_fds(), fds);

    // The same behind "-".
    const scratch::Outcome o = scratch::in_child([&] {
        scratch::become(::open(dir_.root().c_str(), O_RDONLY | O_DIRECTORY), 0);
        return FileCopy(decrypt(), &ctx(), "-", out_.c_str());
    });
    ASSERT_TRUE(o.reported);
    EXPECT_EQ(o.rc, ZQV_EREAD);
    EXPECT_EQ(o.err, EISDIR);
    EXPECT_FALSE(scratch::exists(out_));
}

// The file size limit lets the first chunk through and fails a later write.
TEST_P(Fault, WriteErrorRemovesOutput) {
    const scratch::Outcome o = scratch::in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        return FileCopy(decrypt(), &ctx(), in_.c_str(), out_.c_str());
    });
    ASSERT_TRUE(o.reported);
    EXPECT_EQ(o.rc, ZQV_EWRITE);
    EXPECT_EQ(o.err, EFBIG);
    EXPECT_FALSE(scratch::exists(out_));
}

// A full device behind "-": nothing is removed, least of all a file named "-".
TEST_P(Fault, WriteErrorOnStandardOutputRemovesNothing) {
    const Bytes dash = {'d', 'a', 's', 'h'};
    scratch::write_file(dir_.path("-"), dash);
    const scratch::Outcome o = scratch::in_child([&] {
        if (::chdir(dir_.root().c_str()) != 0) return -100;
        scratch::become(::open("/dev/full", O_WRONLY), 1);
        return FileCopy(decrypt(), &ctx(), "in", "-");
    });
    ASSERT_TRUE(o.reported);
    EXPECT_EQ(o.rc, ZQV_EWRITE);
    EXPECT_EQ(o.err, ENOSPC);
    EXPECT_EQ(scratch::read_file(dir_.path("-")), dash);
    EXPECT_TRUE(scratch::exists(in_));
}

// A run ended by a signal while its output is open leaves no output and ends
// with that signal, also a signal that nothing can catch (SIGKILL) or that
// nothing here catches (SIGUSR1): nothing is left in the directory. The input
// is a FIFO, so the run stops after one chunk.
class SignalMidRun : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(SignalMidRun, LeavesNoOutputAndDiesBySignal) {
    const auto [sig, decrypt] = GetParam();
    const Bytes plain = scratch::pattern(3 * kChunk);
    const Bytes input = decrypt ? encrypted(plain) : plain;
    scratch::Dir dir;
    const std::string fifo = dir.path("in"), out = dir.path("out");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const pid_t pid = scratch::fork_clean();
    if (pid == 0) {
        // A runner may start us with some of these ignored; the test needs
        // their usual dispositions.
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) {
            ::signal(s, SIG_DFL);
            sigaddset(&set, s);
        }
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::_exit(100 - FileCopy(decrypt, &ctx(), fifo.c_str(), out.c_str()));
    }
    void (*old_pipe)(int) = ::signal(SIGPIPE, SIG_IGN);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // One chunk and a little: fits the FIFO, and the run waits for more.
    ASSERT_EQ(::write(fd, input.data(), kChunk + 100), static_cast<ssize_t>(kChunk + 100));

    // Wait (bounded) until the first chunk's output is written; the output
    // has no name until it is whole.
    const auto written = [&, pid = pid] { return probe::open_output_size(pid, dir.root(), "in"); };
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 30000 && written() < static_cast<int64_t>(kChunk - 100); ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        ::usleep(1000);
    }
    ASSERT_FALSE(exited) << "status " << status;
    EXPECT_GE(written(), static_cast<int64_t>(kChunk - 100));
    ::kill(pid, sig);
    status = scratch::wait_status(pid);
    ::close(fd);
    ::signal(SIGPIPE, old_pipe);

    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(scratch::exists(out));
    EXPECT_EQ(probe::entries(dir.root()), std::vector<std::string>{"in"});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalMidRun,
                         testing::Combine(testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL, SIGUSR1),
                                          testing::Values(0, 1)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& i) {
                             return std::string(sigabbrev_np(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) ? "_decrypt" : "_encrypt");
                         });

} // namespace
