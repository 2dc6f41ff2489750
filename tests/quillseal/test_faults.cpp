// The whole program under faults: a signal mid-run (also on the hidden-file
// path), a full disk, a failing random device, a full standard output, a
// failing close of standard output, a hidden name that cannot be removed, a
// dangling symbolic link as the output, an output that appears after the
// existence check, a directory as the input, non-blocking standard streams,
// and end of input during the password dialogue. Each must give its exit
// status, leave the input as it was and leave no partial output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "output_probe.h"
#include "scratch.h"
#include "zqv.h"

#ifndef QUILLSEAL_BIN
#error "QUILLSEAL_BIN must name the built quillseal program"
#endif
#ifndef QUILLSEAL_SEAM_BIN
#error "QUILLSEAL_SEAM_BIN must name the program built with the fault seams"
#endif

namespace {

using scratch::Bytes;
namespace fs = std::filesystem;
constexpr size_t kChunk = ZQV_CHUNK;
const char* const kPw = "fault-suite-pw";

// Writes to a program that has stopped reading must fail, not end the test.
const bool kNoSigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Every entry of `dir`, sorted; "name -> target" for symbolic links.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (e.is_symlink()) n += " -> " + fs::read_symlink(e.path()).string();
        names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

struct Options {
    std::vector<std::string> args;
    const char* program = QUILLSEAL_BIN;
    bool stdin_pipe = false;            // else standard input is /dev/null
    const char* stdout_path = nullptr;  // else a log file
    int stdout_fd = -1;                 // standard output, instead of stdout_path
    rlim_t file_limit = RLIM_INFINITY;  // RLIMIT_FSIZE
    bool ignore_xfsz = true;            // with the limit: SIGXFSZ ignored, else as a shell's ulimit -f
    const char* random_fault = nullptr; // ZQV_FAULT_RANDOM for the seam build
    const char* output_fault = nullptr; // ZQV_FAULT_OUTPUT for the seam build
    bool selftest_fault = false;        // ZQV_FAULT_SELFTEST for the seam build
    std::vector<int> ignored{};         // signals the program starts with ignored
    bool stdin_nonblocking = false;     // the program's end of the stdin pipe has O_NONBLOCK
};

// The program running in `work`, with its standard output and error logged
// outside that directory.
class Program {
public:
    Program(const scratch::Dir& work, const Options& o)
        : out_(logs_.path("stdout")), err_(logs_.path("stderr")) {
        int in[2] = {-1, -1};
        if (o.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> args = o.args;
        std::vector<char*> argv{const_cast<char*>(o.program)};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_ = scratch::fork_clean();
        if (pid_ == 0) {
            if (::chdir(work.root().c_str()) != 0) ::_exit(127);
            scratch::become(o.stdin_pipe ? in[0] : ::open("/dev/null", O_RDONLY), 0);
            scratch::become(o.stdout_fd >= 0 ? ::dup(o.stdout_fd)
                                             : ::open(o.stdout_path != nullptr ? o.stdout_path : out_.c_str(),
                                                      O_WRONLY | O_CREAT | O_TRUNC, 0600),
                            1);
            scratch::become(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            // A test runner may start us with some of these ignored or blocked.
            sigset_t all;
            sigfillset(&all);
            ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
            for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGUSR1, SIGALRM}) ::signal(s, SIG_DFL);
            const rlimit no_core{0, 0}; // SIGQUIT would leave a core file behind
            ::setrlimit(RLIMIT_CORE, &no_core);
            if (o.file_limit != RLIM_INFINITY) {
                if (o.ignore_xfsz) ::signal(SIGXFSZ, SIG_IGN);
                const rlimit lim{o.file_limit, o.file_limit};
                ::setrlimit(RLIMIT_FSIZE, &lim);
            }
            for (int sig : o.ignored) ::signal(sig, SIG_IGN);
            if (o.stdin_nonblocking) ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
            if (o.random_fault != nullptr) ::setenv("ZQV_FAULT_RANDOM", o.random_fault, 1);
            if (o.output_fault != nullptr) ::setenv("ZQV_FAULT_OUTPUT", o.output_fault, 1);
            if (o.selftest_fault) ::setenv("ZQV_FAULT_SELFTEST", "1", 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (o.stdin_pipe) {
            ::close(in[0]);
            stdin_ = in[1];
        }
    }
    ~Program() {
        close_stdin();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            scratch::wait_status(pid_);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return stdin_; }
    void send(const std::string& s) {
        if (stdin_ >= 0) (void)!::write(stdin_, s.data(), s.size());
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // True once standard error holds `s`; false if the program ends or 30 s pass first.
    bool await_stderr(const std::string& s) {
        for (int i = 0; i < 30000; ++i) {
            if (err().find(s) != std::string::npos) return true;
            if (exited()) return err().find(s) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // True while the program runs; polls without waiting.
    bool exited() {
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
    }
    // The raw wait status.
    int wait() {
        close_stdin();
        if (!reaped_) status_ = scratch::wait_status(pid_);
        reaped_ = true;
        return status_;
    }
    std::string out() const { return log(out_); }
    std::string err() const { return log(err_); }

private:
    static std::string log(const std::string& p) {
        return scratch::exists(p) ? text(scratch::read_file(p)) : std::string();
    }
    scratch::Dir logs_;
    std::string out_, err_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// Exit status, or -1000 - signal for a program ended by a signal.
int code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -1000 - WTERMSIG(status);
    return -2000;
}

// An encrypted image of `plain` under kPw, made by the program itself.
Bytes encrypted(const Bytes& plain) {
    scratch::Dir dir;
    scratch::write_file(dir.path("p"), plain);
    Program p(dir, {.args = {"-e", "-p", kPw, "p", "p.zqv"}});
    EXPECT_EQ(code(p.wait()), 0) << p.err();
    return scratch::read_file(dir.path("p.zqv"));
}

const char* direction(int decrypt) { return decrypt ? "-d" : "-e"; }

std::string direction_name(const testing::TestParamInfo<int>& i) {
    return i.param ? "decrypt" : "encrypt";
}

// --- A signal mid-run -------------------------------------------------------------

// The input is a FIFO that this test holds open for writing: the run handles
// one chunk and then waits for more, with its output half written. Nothing
// stands at the name afterwards, and nothing is left in the directory.

// A FIFO with the first chunk and a bit of `input` in it, open for reading
// and writing so that opening it never blocks.
int half_fed_fifo(const scratch::Dir& work, const Bytes& input) {
    EXPECT_EQ(::mkfifo(work.path("in").c_str(), 0600), 0);
    const int fifo = ::open(work.path("in").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fifo, 0);
    EXPECT_EQ(::write(fifo, input.data(), kChunk + 100), static_cast<ssize_t>(kChunk + 100));
    return fifo;
}

// Waits until the program's unnamed or hidden output holds 60000 bytes.
bool await_half_written(Program& p, const scratch::Dir& work) {
    const auto written = [&] { return probe::open_output_size(p.pid(), work.root(), "in"); };
    for (int i = 0; i < 30000 && !p.exited() && written() < int64_t{60000}; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !p.exited() && written() >= int64_t{60000};
}

// On a file system without unnamed files the run writes into a hidden name
// beside the output: the program's own handlers remove it and end the process
// by the signal. A signal that the program's parent ignored (nohup) stays
// ignored, and the run goes on to its end.
constexpr const char* kNoUnnamedFiles = "tmpfile:EOPNOTSUPP";

// Signal, decrypt, and whether the output goes to a hidden name.
class SignalMidRun : public testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(SignalMidRun, RemovesOutputAndEndsBySignal) {
    const auto [sig, decrypt, hidden] = GetParam();
    const Bytes plain = scratch::pattern(3 * kChunk);
    const Bytes input = decrypt ? encrypted(plain) : plain;
    scratch::Dir work;
    const int fifo = half_fed_fifo(work, input);
    Options options{.args = {direction(decrypt), "-p", kPw, "in", "out"}};
    if (hidden) {
        options.program = QUILLSEAL_SEAM_BIN;
        options.output_fault = kNoUnnamedFiles;
    }
    Program p(work, options);
    ASSERT_TRUE(await_half_written(p, work)) << p.err();
    // The output has no name yet; on the hidden path only its hidden one.
    const std::vector<std::string> during = listing(work.root());
    if (hidden) {
        ASSERT_EQ(during.size(), 2u);
        EXPECT_EQ(during[0].rfind(".out.", 0), 0u) << during[0];
    } else {
        EXPECT_EQ(during, std::vector<std::string>{"in"});
    }
    ::kill(p.pid(), sig);
    const int status = p.wait();
    ::close(fifo);

    EXPECT_EQ(code(status), -1000 - sig) << p.err();
    EXPECT_EQ(listing(work.root()), std::vector<std::string>{"in"});
}

std::string signal_case_name(const testing::TestParamInfo<std::tuple<int, int, bool>>& i) {
    return std::string(sigabbrev_np(std::get<0>(i.param))) + (std::get<1>(i.param) ? "_decrypt" : "_encrypt");
}

// Whether the signal is one a terminal sends, one that nothing can catch
// (SIGKILL; the OOM killer) or one that no one handles (SIGUSR1, SIGALRM).
INSTANTIATE_TEST_SUITE_P(
    Signals, SignalMidRun,
    testing::Combine(testing::Values(SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGKILL, SIGUSR1, SIGALRM),
                     testing::Values(0, 1), testing::Values(false)),
    signal_case_name);
// On the hidden path, the signals that the program handles.
INSTANTIATE_TEST_SUITE_P(
    Hidden, SignalMidRun,
    testing::Combine(testing::Values(SIGINT, SIGQUIT, SIGTERM, SIGHUP), testing::Values(0, 1),
                     testing::Values(true)),
    signal_case_name);

TEST(HiddenSignalMidRun, SignalIgnoredByTheParentStaysIgnored) {
    const Bytes plain = scratch::pattern(3 * kChunk);
    scratch::Dir work;
    const int fifo = half_fed_fifo(work, plain);
    Program p(work, {.args = {"-e", "-p", kPw, "in", "out.zqv"},
                     .program = QUILLSEAL_SEAM_BIN,
                     .output_fault = kNoUnnamedFiles,
                     .ignored = {SIGHUP, SIGTERM}});
    ASSERT_TRUE(await_half_written(p, work)) << p.err();
    ::kill(p.pid(), SIGHUP);
    ::kill(p.pid(), SIGTERM);
    scratch::write_all(fifo, plain.data() + kChunk + 100, plain.size() - kChunk - 100);
    ::close(fifo); // the program holds its own read end; the FIFO ends with our write end
    const int status = p.wait();

    EXPECT_EQ(code(status), 0) << p.err();
    EXPECT_EQ(listing(work.root()), (std::vector<std::string>{"in", "out.zqv"}));
    scratch::Dir check;
    scratch::write_file(check.path("c.zqv"), scratch::read_file(work.path("out.zqv")));
    Program d(check, {.args = {"-d", "-p", kPw, "c.zqv", "-"}});
    EXPECT_EQ(code(d.wait()), 0) << d.err();
    EXPECT_EQ(d.out(), text(plain));
}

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
    Program p(work, {.args = {"-d", "-p", kPw, "in.zqv", "-"}, .stdout_fd = pipefd[1]});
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
    EXPECT_EQ(listing(work.root()), std::vector<std::string>{"in.zqv"});
}

// --- Write failures, directory input --------------------------------------------------

class Direction : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        plain_ = scratch::pattern(3 * kChunk + 11);
        input_ = decrypt() ? encrypted(plain_) : plain_;
        scratch::write_file(work_.path("in"), input_);
    }
    int decrypt() const { return GetParam(); }

    scratch::Dir work_;
    Bytes plain_, input_;
};

INSTANTIATE_TEST_SUITE_P(Both, Direction, testing::Values(0, 1), direction_name);

// The file size limit passes the first chunk and fails a later write, as a
// disk that fills up mid-run; also where the limit's signal is not ignored,
// as after a shell's ulimit -f, whose default action would end the process.
TEST_P(Direction, FullDiskRemovesOutput) {
    for (const bool ignore_xfsz : {true, false}) {
        SCOPED_TRACE(ignore_xfsz ? "SIGXFSZ ignored" : "SIGXFSZ default");
        Program p(work_, {.args = {direction(decrypt()), "-p", kPw, "in", "out"},
                          .file_limit = 100000,
                          .ignore_xfsz = ignore_xfsz});
        EXPECT_EQ(code(p.wait()), 256 + ZQV_EWRITE);
        EXPECT_NE(p.err().find("Error: cannot write out: File too large"), std::string::npos) << p.err();
        EXPECT_EQ(listing(work_.root()), std::vector<std::string>{"in"});
        EXPECT_EQ(scratch::read_file(work_.path("in")), input_);
    }
}

// A FIFO as input whose writer has written everything and gone before the
// run opens it: checking the input must not pair with the writer, or its
// data would be lost or the run would wait forever.
TEST_P(Direction, FifoInputWrittenBeforeTheRunIsRead) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        scratch::Dir work;
        const std::string fifo = work.path("in");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const Bytes small(input_.begin(), input_.begin() + (decrypt() ? 31 : 9));
        const pid_t writer = scratch::feed_fifo(fifo, small.data(), small.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Program p(work, {.args = {direction(decrypt()), "-p", kPw, "in", "out"}});
        EXPECT_EQ(code(p.wait()), 0) << p.err();
        EXPECT_EQ(scratch::wait_status(writer), 0);
        // 9 plaintext bytes encrypt to 8 + 16 + 7; a 31-byte file holds 9 bytes.
        EXPECT_EQ(scratch::file_size(work.path("out")), decrypt() ? 9 : 31);
    }
}

TEST_P(Direction, FullStandardOutput) {
    Program p(work_, {.args = {direction(decrypt()), "-p", kPw, "in", "-"}, .stdout_path = "/dev/full"});
    EXPECT_EQ(code(p.wait()), 256 + ZQV_EWRITE);
    EXPECT_NE(p.err().find("No space left on device"), std::string::npos) << p.err();
    EXPECT_EQ(listing(work_.root()), std::vector<std::string>{"in"});
    EXPECT_EQ(scratch::read_file(work_.path("in")), input_);
}

// A close of standard output that fails (where NFS, CIFS and FUSE report
// their write errors) fails the run, although every write succeeded.
TEST_P(Direction, FailingCloseOfStandardOutputIsWriteError) {
    Program p(work_, {.args = {direction(decrypt()), "-p", kPw, "in", "-"},
                      .program = QUILLSEAL_SEAM_BIN,
                      .output_fault = "fclose:EIO"});
    EXPECT_EQ(code(p.wait()), 256 + ZQV_EWRITE);
    EXPECT_EQ(p.err(), "Error: cannot write standard output: Input/output error\n");
    if (decrypt()) {
        EXPECT_EQ(p.out(), text(plain_));
    }
    EXPECT_EQ(listing(work_.root()), std::vector<std::string>{"in"});
}

// Without an exclusive rename the output gets its name as a second link of
// the hidden file; a hidden name that then cannot be removed is a failure
// that names it, and the output stays whole at its name.
TEST_P(Direction, HiddenNameThatCannotBeRemovedIsNamed) {
    ASSERT_EQ(::mkdir(work_.path("sub").c_str(), 0700), 0);
    Program p(work_, {.args = {direction(decrypt()), "-p", kPw, "in", "sub/out"},
                      .program = QUILLSEAL_SEAM_BIN,
                      .output_fault = "tmpfile:EOPNOTSUPP,rename:EINVAL,unlink:EIO"});
    EXPECT_EQ(code(p.wait()), 256 + ZQV_EWRITE);
    const std::vector<std::string> sub = listing(work_.path("sub"));
    ASSERT_EQ(sub.size(), 2u);
    // ".out." and 16 hexadecimal digits
    EXPECT_TRUE(sub[0].size() == 21 && sub[0].rfind(".out.", 0) == 0 &&
                sub[0].find_first_not_of("0123456789abcdef", 5) == std::string::npos)
        << sub[0];
    EXPECT_EQ(sub[1], "out");
    EXPECT_EQ(p.err(), "Error: cannot remove sub/" + sub[0] + ", a second name of sub/out: Input/output error\n");
    EXPECT_EQ(p.out(), std::string(decrypt() ? "decrypt:" : "encrypt:") +
                           "\n  IN:  in\n  OUT: sub/out\n"
                           "Warning: This program do not do any integrity checking of the data!\n");
    const Bytes out = scratch::read_file(work_.path("sub/out"));
    EXPECT_EQ(scratch::read_file(work_.path("sub/" + sub[0])), out);
    if (decrypt()) {
        EXPECT_EQ(out, plain_);
    } else {
        scratch::Dir check;
        scratch::write_file(check.path("c.zqv"), out);
        Program d(check, {.args = {"-d", "-p", kPw, "c.zqv", "-"}});
        EXPECT_EQ(code(d.wait()), 0) << d.err();
        EXPECT_EQ(d.out(), text(plain_));
    }
}

TEST_P(Direction, DirectoryAsInputRemovesOutput) {
    ASSERT_EQ(::mkdir(work_.path("d").c_str(), 0700), 0);
    Program p(work_, {.args = {direction(decrypt()), "-p", kPw, "d", "out"}});
    EXPECT_EQ(code(p.wait()), 256 + ZQV_EREAD);
    EXPECT_NE(p.err().find("Is a directory"), std::string::npos) << p.err();
    EXPECT_EQ(listing(work_.root()), (std::vector<std::string>{"d", "in"}));
    EXPECT_TRUE(fs::is_empty(work_.path("d")));
}

// The password dialogue runs after the existence check: a file created at the
// output name while the program waits for the password is left as it is.
TEST_P(Direction, OutputCreatedAfterTheCheckIsKept) {
    Program p(work_, {.args = {direction(decrypt()), "in", "out"}, .stdin_pipe = true});
    ASSERT_TRUE(p.await_stderr("Please enter the password")) << p.err();
    ASSERT_FALSE(p.exited()) << p.err();
    const Bytes late = {'l', 'a', 't', 'e', '\n'};
    scratch::write_file(work_.path("out"), late);
    p.send(std::string(kPw) + "\n" + kPw + "\n");
    EXPECT_EQ(code(p.wait()), 256 + ZQV_EOPENOUT);
    EXPECT_NE(p.err().find("out"), std::string::npos) << p.err();
    EXPECT_EQ(scratch::read_file(work_.path("out")), late);
    EXPECT_EQ(listing(work_.root()), (std::vector<std::string>{"in", "out"}));
    EXPECT_EQ(scratch::read_file(work_.path("in")), input_);
}

TEST_P(Direction, LinkCreatedAfterTheCheckIsKept) {
    Program p(work_, {.args = {direction(decrypt()), "in", "out"}, .stdin_pipe = true});
    ASSERT_TRUE(p.await_stderr("Please enter the password")) << p.err();
    ASSERT_FALSE(p.exited()) << p.err();
    ASSERT_EQ(::symlink("missing", work_.path("out").c_str()), 0);
    p.send(std::string(kPw) + "\n" + kPw + "\n");
    EXPECT_EQ(code(p.wait()), 256 + ZQV_EOPENOUT);
    EXPECT_EQ(listing(work_.root()), (std::vector<std::string>{"in", "out -> missing"}));
}

// --- Non-blocking standard streams ---------------------------------------------------
// A parent (node, a python subprocess) may leave O_NONBLOCK on a pipe that it
// hands over: a full pipe to standard output, or an empty one on standard
// input, is then a wait, not a failure.

constexpr size_t kSlowStep = 64 << 10;
constexpr auto kSlowPause = std::chrono::milliseconds(20);

const Bytes& big_plain() {
    static const Bytes b = scratch::pattern((4 << 20) + 13, 5);
    return b;
}

// The program writes several MiB into a non-blocking pipe that is read 64 KiB
// at a time, every 20 ms.
TEST_P(Direction, NonBlockingStandardOutputWithSlowReader) {
    const Bytes input = decrypt() ? encrypted(big_plain()) : big_plain();
    scratch::write_file(work_.path("big"), input);
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(pipefd[1], F_SETFL, ::fcntl(pipefd[1], F_GETFL) | O_NONBLOCK), 0);
    Program p(work_, {.args = {direction(decrypt()), "-p", kPw, "big", "-"}, .stdout_fd = pipefd[1]});
    ::close(pipefd[1]);
    Bytes got;
    std::vector<unsigned char> buf(kSlowStep);
    for (;;) {
        std::this_thread::sleep_for(kSlowPause);
        const ssize_t r = ::read(pipefd[0], buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + r);
    }
    ::close(pipefd[0]);
    EXPECT_EQ(code(p.wait()), 0) << p.err();
    EXPECT_EQ(p.err(), "");
    if (decrypt()) {
        EXPECT_TRUE(got == big_plain()) << got.size() << " bytes of " << big_plain().size();
    } else {
        scratch::write_file(work_.path("got.zqv"), got);
        Program d(work_, {.args = {"-d", "-p", kPw, "got.zqv", "-"}});
        EXPECT_EQ(code(d.wait()), 0) << d.err();
        EXPECT_TRUE(d.out() == text(big_plain()));
    }
}

// The program reads several MiB from a non-blocking pipe that is written
// 64 KiB at a time, every 20 ms.
TEST_P(Direction, NonBlockingStandardInputWithSlowWriter) {
    const Bytes input = decrypt() ? encrypted(big_plain()) : big_plain();
    Program p(work_, {.args = {direction(decrypt()), "-p", kPw, "-", "out"},
                      .stdin_pipe = true,
                      .stdin_nonblocking = true});
    for (size_t at = 0; at < input.size() && !p.exited(); at += kSlowStep) {
        std::this_thread::sleep_for(kSlowPause);
        const size_t n = std::min(kSlowStep, input.size() - at);
        if (::write(p.stdin_fd(), input.data() + at, n) != static_cast<ssize_t>(n)) break;
    }
    EXPECT_EQ(code(p.wait()), 0) << p.err();
    const Bytes out = scratch::read_file(work_.path("out"));
    if (decrypt()) {
        EXPECT_TRUE(out == big_plain()) << out.size() << " bytes of " << big_plain().size();
    } else {
        Program d(work_, {.args = {"-d", "-p", kPw, "out", "-"}});
        EXPECT_EQ(code(d.wait()), 0) << d.err();
        EXPECT_TRUE(d.out() == text(big_plain()));
    }
}

// --- The random device --------------------------------------------------------------

struct RandomCase {
    const char* name;
    const char* fault;  // which draw fails, and how
    size_t plain;
    const char* reason;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class RandomDevice : public testing::TestWithParam<RandomCase> {};

// Draws 0 and 1 are the initialisation vector, before anything is written;
// for an input one byte over a chunk, draws 2 and 3 are the fill and 4 and 5
// the trailer, after the first chunk has been written. Also on the
// hidden-file path, whose hidden file the program's exit handler removes.
TEST_P(RandomDevice, EndsWithStatusOneAndNoOutput) {
    const RandomCase c = GetParam();
    for (const char* output_fault : {static_cast<const char*>(nullptr), kNoUnnamedFiles}) {
        SCOPED_TRACE(output_fault != nullptr ? "hidden file" : "unnamed file");
        scratch::Dir work;
        const Bytes plain = scratch::pattern(c.plain);
        scratch::write_file(work.path("in"), plain);
        Program p(work, {.args = {"-p", kPw, "in"},
                         .program = QUILLSEAL_SEAM_BIN,
                         .random_fault = c.fault,
                         .output_fault = output_fault});
        EXPECT_EQ(code(p.wait()), 1);
        EXPECT_NE(p.err().find(std::string("WARNING: Cannor open /dev/urandom...\nfopen(/dev/urandom): ") +
                               c.reason + "\n"),
                  std::string::npos)
            << p.err();
        EXPECT_EQ(listing(work.root()), std::vector<std::string>{"in"});
        EXPECT_EQ(scratch::read_file(work.path("in")), plain);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Draws, RandomDevice,
    testing::Values(RandomCase{"missing_at_first_draw", "missing:0", 100, "No such file or directory"},
                    RandomCase{"short_at_first_draw", "short:0", 100, "Input/output error"},
                    RandomCase{"missing_at_iv_whole_blocks", "missing:1", 64, "No such file or directory"},
                    RandomCase{"missing_at_fill", "missing:2", kChunk + 1, "No such file or directory"},
                    RandomCase{"short_at_trailer", "short:4", kChunk + 1, "Input/output error"}),
    [](const testing::TestParamInfo<RandomCase>& i) { return std::string(i.param.name); });

TEST(RandomSeam, WorksWithoutAFault) {
    scratch::Dir work;
    const Bytes plain = scratch::pattern(kChunk + 1);
    scratch::write_file(work.path("in"), plain);
    Program enc(work, {.args = {"-p", kPw, "in"}, .program = QUILLSEAL_SEAM_BIN});
    ASSERT_EQ(code(enc.wait()), 0) << enc.err();
    Program dec(work, {.args = {"-p", kPw, "in.zqv", "-"}});
    ASSERT_EQ(code(dec.wait()), 0) << dec.err();
    EXPECT_EQ(dec.out(), text(plain));
}

// The real random device failing, as the program meets it: the test's child
// gets a mount namespace of its own in which /dev/urandom is missing (an
// empty /dev) or delivers nothing (an empty file bound over it), and runs the
// program there. Skipped where no mount namespace can be made.
struct DeviceCase {
    const char* name;
    bool missing;
    const char* reason;
};

class RealRandomDevice : public testing::TestWithParam<DeviceCase> {};

TEST_P(RealRandomDevice, EndsWithStatusOneAndNoOutput) {
    const DeviceCase c = GetParam();
    scratch::Dir work, logs;
    const Bytes plain = scratch::pattern(100);
    scratch::write_file(work.path("in"), plain);
    scratch::write_file(logs.path("empty"), Bytes{});
    const std::string err = logs.path("stderr"), empty = logs.path("empty");
    const pid_t pid = scratch::fork_clean();
    if (pid == 0) {
        scratch::become(::open("/dev/null", O_RDWR), 0);
        scratch::become(::open("/dev/null", O_RDWR), 1);
        scratch::become(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(125);
        const int rc = c.missing ? ::mount("none", "/dev", "tmpfs", 0, nullptr)
                                 : ::mount(empty.c_str(), "/dev/urandom", nullptr, MS_BIND, nullptr);
        if (rc != 0 || ::chdir(work.root().c_str()) != 0) ::_exit(125);
        ::execl(QUILLSEAL_BIN, QUILLSEAL_BIN, "-p", kPw, "in", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int status = scratch::wait_status(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) GTEST_SKIP() << "no mount namespace for the test";
    EXPECT_EQ(code(status), 1);
    EXPECT_EQ(text(scratch::read_file(err)),
              std::string("WARNING: Cannor open /dev/urandom...\nfopen(/dev/urandom): ") + c.reason + "\n");
    EXPECT_EQ(listing(work.root()), std::vector<std::string>{"in"});
    EXPECT_EQ(scratch::read_file(work.path("in")), plain);
}

INSTANTIATE_TEST_SUITE_P(Device, RealRandomDevice,
                         testing::Values(DeviceCase{"missing", true, "No such file or directory"},
                                         DeviceCase{"empty", false, "Input/output error"}),
                         [](const testing::TestParamInfo<DeviceCase>& i) { return std::string(i.param.name); });

// A failing self-test is reported on standard output, and the run goes on.
TEST(Selftest, FailureIsReportedAndTheRunGoesOn) {
    scratch::Dir work;
    const Bytes plain = scratch::pattern(100);
    scratch::write_file(work.path("in"), plain);
    for (const bool fault : {false, true}) {
        SCOPED_TRACE(fault ? "failing" : "passing");
        Program p(work, {.args = {"-s", "-p", kPw, "in"}, .program = QUILLSEAL_SEAM_BIN, .selftest_fault = fault});
        EXPECT_EQ(code(p.wait()), 0) << p.err();
        EXPECT_EQ(p.out(), std::string(fault ? "Selftest: failed.\n" : "Selftest: succeed.\n") +
                               "encrypt:\n  IN:  in\n  OUT: in.zqv\n"
                               "Warning: This program do not do any integrity checking of the data!\n");
        EXPECT_EQ(p.err(), "");
        ASSERT_EQ(::unlink(work.path("in.zqv").c_str()), 0);
    }
}

// --- A dangling symbolic link as the output -------------------------------------------

struct LinkCase {
    const char* name;
    std::vector<std::string> args;
    const char* link;  // points at "missing"
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class DanglingLink : public testing::TestWithParam<LinkCase> {};

TEST_P(DanglingLink, IsRefusedAndLeftAlone) {
    const LinkCase c = GetParam();
    scratch::Dir work;
    const Bytes plain = scratch::pattern(1000);
    scratch::write_file(work.path("foo"), plain);
    const Bytes image = encrypted(plain);
    scratch::write_file(work.path("a.zqv"), image);
    ASSERT_EQ(::symlink("missing", work.path(c.link).c_str()), 0);
    const std::vector<std::string> before = listing(work.root());

    std::vector<std::string> args = {"-p", kPw};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program p(work, {.args = args});
    EXPECT_EQ(code(p.wait()), 1);
    EXPECT_EQ(p.err(), std::string("Output file ") + c.link + " already exist.\nExitting...\n");
    EXPECT_EQ(listing(work.root()), before);
    EXPECT_EQ(scratch::read_file(work.path("foo")), plain);
    EXPECT_EQ(scratch::read_file(work.path("a.zqv")), image);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, DanglingLink,
    testing::Values(LinkCase{"named_encrypt", {"-e", "foo", "link"}, "link"},
                    LinkCase{"named_decrypt", {"-d", "a.zqv", "link"}, "link"},
                    LinkCase{"derived_encrypt", {"foo"}, "foo.zqv"},
                    LinkCase{"derived_decrypt", {"a.zqv"}, "a"}),
    [](const testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

// --- End of input during the password dialogue -----------------------------------------

struct EofCase {
    const char* name;
    std::vector<std::string> args;
    std::string input;
};

void PrintTo(const EofCase& c, std::ostream* os) { *os << c.name; }

class PasswordEof : public testing::TestWithParam<EofCase> {};

TEST_P(PasswordEof, IsRefusedAndCreatesNothing) {
    const EofCase c = GetParam();
    scratch::Dir work;
    const Bytes plain = scratch::pattern(1000);
    scratch::write_file(work.path("foo"), plain);

    Program p(work, {.args = c.args, .stdin_pipe = true});
    p.send(c.input);
    EXPECT_EQ(code(p.wait()), 1);
    const std::string refusal = "Error: No password was entered.\nExitting...\n";
    const std::string err = p.err();
    EXPECT_TRUE(err.size() >= refusal.size() && err.compare(err.size() - refusal.size(), refusal.size(), refusal) == 0)
        << err;
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(listing(work.root()), std::vector<std::string>{"foo"});
    EXPECT_EQ(scratch::read_file(work.path("foo")), plain);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogue, PasswordEof,
    testing::Values(EofCase{"nothing", {"foo"}, ""},
                    EofCase{"first_line_only", {"foo"}, std::string(kPw) + "\n"},
                    EofCase{"unfinished_first_line", {"foo"}, kPw},
                    EofCase{"data_from_standard_input", {"-e", "-", "out.zqv"}, ""},
                    EofCase{"decrypt_standard_input_one_line", {"-d", "-", "out"}, "pw\n"}),
    [](const testing::TestParamInfo<EofCase>& i) { return std::string(i.param.name); });

} // namespace
