// The program's output from outside: a run that is killed leaves nothing at
// the output name and nothing in its directory; an input that shrinks while
// it is decrypted ends the run as a short read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "output_probe.h"
#include "scratch.h"
#include "zqv.h"

namespace {

using scratch::Bytes;
using Names = std::vector<std::string>;
constexpr size_t kChunk = ZQV_CHUNK;
constexpr const char* kPw = "output-faults-pw";

// The program in `work` with `args`; standard input /dev/null, standard
// output to `out_fd` (else a log), standard error to a log outside `work`.
class Program {
  public:
    Program(const scratch::Dir& work, std::vector<std::string> args, int out_fd = -1)
        : err_(logs_.path("stderr")) {
        std::vector<char*> argv{const_cast<char*>(QUILLSEAL_BIN)};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = logs_.path("stdout");
        pid_ = scratch::fork_clean();
        if (pid_ == 0) {
            if (::chdir(work.root().c_str()) != 0) ::_exit(127);
            scratch::become(::open("/dev/null", O_RDONLY), 0);
            scratch::become(out_fd >= 0 ? ::dup(out_fd)
                                        : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                            1);
            scratch::become(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            sigset_t all;
            sigfillset(&all);
            ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
            for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGALRM}) ::signal(s, SIG_DFL);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            scratch::wait_status(pid_);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    bool exited() {
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
    }
    int wait() {
        if (!reaped_) status_ = scratch::wait_status(pid_);
        reaped_ = true;
        return status_;
    }
    std::string err() const {
        if (!scratch::exists(err_)) return "";
        const Bytes b = scratch::read_file(err_);
        return std::string(b.begin(), b.end());
    }

  private:
    scratch::Dir logs_;
    std::string err_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// The .zqv image of `plain` under kPw, made by the program.
Bytes encrypted(const Bytes& plain) {
    scratch::Dir dir;
    scratch::write_file(dir.path("p"), plain);
    Program p(dir, {"-e", "-p", kPw, "p", "p.zqv"});
    EXPECT_EQ(p.wait(), 0) << p.err();
    return scratch::read_file(dir.path("p.zqv"));
}

// A run that nothing can stop cleanly (SIGKILL; the OOM killer) or that no
// one catches (SIGUSR1, SIGALRM) while its output is half written: nothing
// stands at the name, and nothing is left in the directory. The input is a
// FIFO that holds one chunk and a little, so the run waits for more.
class Killed : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(Killed, MidRunLeavesNothing) {
    const auto [sig, decrypt] = GetParam();
    const Bytes plain = scratch::pattern(3 * kChunk);
    const Bytes input = decrypt ? encrypted(plain) : plain;
    scratch::Dir work;
    ASSERT_EQ(::mkfifo(work.path("in").c_str(), 0600), 0);
    const int fifo = ::open(work.path("in").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(::write(fifo, input.data(), kChunk + 100), static_cast<ssize_t>(kChunk + 100));

    Program p(work, {decrypt ? "-d" : "-e", "-p", kPw, "in", "out"});
    const auto written = [&] { return probe::open_output_size(p.pid(), work.root(), "in"); };
    for (int i = 0; i < 30000 && !p.exited() && written() < int64_t{60000}; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(p.exited()) << p.err();
    ASSERT_GE(written(), int64_t{60000});
    EXPECT_EQ(probe::entries(work.root()), Names{"in"}); // the output has no name yet
    ::kill(p.pid(), sig);
    const int status = p.wait();
    ::close(fifo);

    ASSERT_TRUE(WIFSIGNALED(status)) << status << " " << p.err();
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(probe::entries(work.root()), Names{"in"});
}

INSTANTIATE_TEST_SUITE_P(Signals, Killed,
                         testing::Combine(testing::Values(SIGKILL, SIGUSR1, SIGALRM),
                                          testing::Values(0, 1)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& i) {
                             return std::string(sigabbrev_np(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) ? "_decrypt" : "_encrypt");
                         });

// Another program cuts the input while it is decrypted: a short read, exit
// status 249 and the one error line. Standard output is a pipe that the test
// drains only after the cut, so the run waits in its second write, before
// it reads the part of the file that the cut removes.
TEST(Shrinking, InputCutMidRunIsShortRead) {
    const Bytes plain = scratch::pattern(5 * kChunk);
    scratch::Dir work;
    scratch::write_file(work.path("in.zqv"), encrypted(plain));
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    Program p(work, {"-d", "-p", kPw, "in.zqv", "-"}, pipefd[1]);
    ::close(pipefd[1]);

    int queued = 0;
    for (int i = 0; i < 30000 && !p.exited() && queued < static_cast<int>(kChunk - 8); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::ioctl(pipefd[0], FIONREAD, &queued);
    }
    ASSERT_GE(queued, static_cast<int>(kChunk - 8)) << p.err();
    ASSERT_EQ(::truncate(work.path("in.zqv").c_str(), 2 * kChunk + 100), 0);
    const Bytes got = scratch::drain(pipefd[0]);
    const int status = p.wait();

    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 256 + ZQV_EPARTIAL);
    EXPECT_EQ(p.err(), "Error: cannot read in.zqv: unexpected short read\n");
    // What went to standard output before the cut is the plaintext's start.
    EXPECT_LT(got.size(), plain.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
    EXPECT_EQ(probe::entries(work.root()), Names{"in.zqv"});
}

} // namespace
