// The progress line as a person at a terminal sees it: the program runs on a
// pseudo-terminal with work that the test slows down, so that the line shows
// whatever the machine's speed; the final screen must hold only the usual lines.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <pty.h>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <utmp.h>

#include "emulation.h"
#include "quillseal_run.h"

using namespace qsrun;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned short kColumns = 60;
const char kPassword[] = "password1";
const std::vector<std::string> kUsualLines = {
    "encrypt:", "  IN:  in", "  OUT: out.zqv",
    "Warning: This program do not do any integrity checking of the data!"};

// The program on a pseudo-terminal kColumns wide, as the session leader with
// the terminal as its controlling terminal; standard output and standard
// error may go elsewhere instead.
class Terminal {
public:
    // With `gated`, the child waits for open_gate() before it runs the
    // program, so that a tracer can attach first.
    Terminal(const fs::path& dir, std::vector<std::string> args, int out_fd = -1, int err_fd = -1,
             bool gated = false, const char* program = QUILLSEAL_BIN) {
        int gate[2] = {-1, -1};
        if (gated && pipe(gate) != 0) throw std::runtime_error("pipe");
        winsize ws{24, kColumns, 0, 0};
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
        std::vector<char*> argv;
        std::string bin = program;
        argv.push_back(bin.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        start_ = Clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            if (login_tty(slave_) != 0 || chdir(dir.c_str()) != 0) _exit(127);
            if (out_fd >= 0) dup2(out_fd, 1);
            if (err_fd >= 0) dup2(err_fd, 2);
            if (gated) {
                char go = 0;
                close(gate[1]);
                if (read(gate[0], &go, 1) != 1) _exit(127);
                close(gate[0]);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(slave_);
        if (gated) {
            close(gate[0]);
            gate_ = gate[1];
        }
    }
    void open_gate() {
        if (gate_ < 0) return;
        const char go = 1;
        if (write(gate_, &go, 1) != 1) ADD_FAILURE() << "the gate did not open";
        close(gate_);
        gate_ = -1;
    }
    ~Terminal() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        if (gate_ >= 0) close(gate_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void type(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

    // Reads the terminal until a progress line has been drawn; false after a timeout.
    bool wait_for_line() {
        const auto end = Clock::now() + 20s;
        while (screen_.find("\x1b[K") == std::string::npos) {
            if (Clock::now() > end) return false;
            drain(50);
        }
        return true;
    }

    // The program was waited for elsewhere (under ptrace): `ws` is its wait
    // status with bit 16 set, or 0 when it has not ended.
    void reaped(int ws) {
        if (ws == 0) return;
        status_ = ws & 0xffff;
        done_ = true;
    }

    // Waits for the program to end; returns its wait status.
    int finish() {
        if (done_) {
            drain(0);
            return status_;
        }
        int ws = 0;
        const auto end = Clock::now() + 60s;
        while (waitpid(pid_, &ws, WNOHANG) == 0) {
            if (Clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &ws, 0);
                break;
            }
            drain(20);
        }
        done_ = true;
        drain(0);
        return ws;
    }

    void drain(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, timeout_ms) > 0) {
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return;
            if (first_draw_ == Clock::time_point{} && std::string_view(buf, static_cast<size_t>(n)).find("\x1b[K") !=
                                                           std::string_view::npos)
                first_draw_ = Clock::now();
            screen_.append(buf, static_cast<size_t>(n));
            timeout_ms = 0;
        }
    }

    pid_t pid() const { return pid_; }
    const std::string& raw() const { return screen_; }
    // From the start of the program to the first drawn line seen.
    Clock::duration quiet_time() const { return first_draw_ - start_; }

private:
    int master_ = -1, slave_ = -1, gate_ = -1;
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = 0;
    std::string screen_;
    Clock::time_point start_, first_draw_;
};

// What the terminal shows in the end: the bytes played onto rows, with
// carriage return, newline and erase to the end of the row.
std::vector<std::string> final_screen(const std::string& raw) {
    std::vector<std::string> rows(1);
    size_t col = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            rows.emplace_back();
            col = 0;
        } else if (raw.compare(i, 3, "\x1b[K") == 0) {
            rows.back().resize(std::min(col, rows.back().size()));
            i += 2;
        } else {
            std::string& row = rows.back();
            if (row.size() <= col) row.resize(col + 1, ' ');
            row[col++] = c;
        }
    }
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

// Every line drawn: the text between a carriage return and the erase behind
// it (none: the line erased).
std::vector<std::string> drawn_lines(const std::string& raw) {
    std::vector<std::string> lines;
    static const std::regex draw("\r([^\r\n\x1b]*)\x1b\\[K");
    for (auto it = std::sregex_iterator(raw.begin(), raw.end(), draw); it != std::sregex_iterator(); ++it)
        if ((*it)[1].length() > 0) lines.push_back((*it)[1].str());
    return lines;
}

// Feeds a FIFO slowly from a thread: `chunks` pieces of 64 KiB, one every
// `pause`, then closes it; stops early when the reader has gone.
class SlowWriter {
public:
    SlowWriter(const fs::path& fifo, int chunks, Clock::duration pause) : fifo_(fifo) {
        if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        for (int i = 0; i < chunks * 65536; ++i) data_.push_back(static_cast<char>(i * 7 + i / 65536));
        thread_ = std::thread([this, fifo, pause] {
            const int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return;
            for (size_t off = 0; off < data_.size() && !stop_; off += 65536) {
                if (write(fd, data_.data() + off, 65536) != 65536) break;
                std::this_thread::sleep_for(pause);
            }
            close(fd);
        });
    }
    ~SlowWriter() {
        stop_ = true;
        // A writer still waiting for its reader (the program never opened the
        // FIFO) is let through, to find stop_ set.
        const int fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        thread_.join();
        if (fd >= 0) close(fd);
    }
    SlowWriter(const SlowWriter&) = delete;
    SlowWriter& operator=(const SlowWriter&) = delete;
    const std::string& data() const { return data_; }

private:
    fs::path fifo_;
    std::string data_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Progress : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); } // a writer whose reader died
    TempDir dir;
};

// A FIFO has no size: the line shows the bytes read and the rate, no percent.
TEST_F(Progress, UnknownSizeFromASlowFifo) {
    SlowWriter feed(dir.path / "in", 30, 100ms);
    const auto start = Clock::now();
    Terminal t(dir.path, {"-e", "-p", kPassword, "in", "out.zqv"});
    const int ws = t.finish();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << t.raw();
    const std::vector<std::string> lines = drawn_lines(t.raw());
    ASSERT_FALSE(lines.empty()) << t.raw();
    static const std::regex form(R"(\d+(\.\d+)? (B|KiB|MiB)  \d+(\.\d+)? (B|KiB|MiB)/s)");
    for (const std::string& l : lines) {
        EXPECT_TRUE(std::regex_match(l, form)) << l;
        EXPECT_LT(l.size(), kColumns);
    }
    // Nothing in the first second; at most about five lines a second after it.
    EXPECT_GE(t.quiet_time(), 900ms);
    EXPECT_LE(static_cast<double>(lines.size()), (seconds - 1) * 5 + 3) << t.raw();
    EXPECT_EQ(final_screen(t.raw()), kUsualLines) << t.raw();
    EXPECT_EQ(zqv_decode(read_file(dir.path / "out.zqv"), kPassword), feed.data());
}

// Holds the program's main thread back with ptrace, so that it reads its
// input at a pace the test sets, while its other threads (the one that draws)
// run freely. Only the main thread is traced; threads it starts are not.
class Pacer {
public:
    // The program waits behind the terminal's gate, which opens once the
    // tracer is attached (or has failed to attach).
    explicit Pacer(Terminal& t, std::filesystem::path input)
        : pid_(t.pid()), proc_("/proc/" + std::to_string(t.pid())), input_(std::move(input)) {
        attached_ = ptrace(PTRACE_SEIZE, pid_, nullptr,
                           reinterpret_cast<void*>(PTRACE_O_TRACEEXEC | PTRACE_O_TRACESYSGOOD)) == 0;
        if (!attached_) error_ = errno;
        t.open_gate();
    }
    bool attached() const { return attached_; }
    int error() const { return error_; }
    int stops() const { return stops_; }
    // Nonzero once the program has ended under the pacer: its wait status.
    int ended() const { return ended_; }

    // Lets the program read `total` bytes at `per_second`: it stops at every
    // system call, and goes on once the pace allows for what it has read, so
    // that it can never be more than one read ahead, however late this
    // thread runs.
    void run(long long total, long long per_second) {
        const auto start = Clock::now();
        if (!stop()) return;
        for (long long got = 0;;) {
            ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(long{pending_}));
            pending_ = 0;
            while (ended_ == 0 && !reap(0)) {
            }
            if (ended_ != 0) return;
            ++stops_;
            got = std::max(got, bytes_read());
            std::this_thread::sleep_until(start + std::chrono::microseconds(got * 1000000 / per_second));
            // The last stop is left for release(): the program must not reach
            // its end while traced (a leak checker at exit traces it itself).
            if (got >= total) {
                held_ = true;
                return;
            }
        }
    }

    // Stops tracing; the program runs on at its own speed.
    void release() {
        if (attached_ && (held_ || stop()))
            ptrace(PTRACE_DETACH, pid_, nullptr, reinterpret_cast<void*>(long{pending_}));
        attached_ = false;
        held_ = false;
    }

private:
    // The offset of the program's descriptor of the input: what it has read
    // of it (the process's read count would also count what a sanitizer's
    // runtime reads).
    long long bytes_read() const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(proc_ + "/fd", ec)) {
            if (std::filesystem::read_symlink(e.path(), ec) != input_) continue;
            std::ifstream f(proc_ + "/fdinfo/" + e.path().filename().string());
            std::string key;
            long long value = 0;
            while (f >> key >> value)
                if (key == "pos:") return value;
        }
        return 0;
    }

    // Stops the main thread; false when the program has ended instead.
    bool stop() {
        if (ended_ != 0) return false;
        ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr);
        while (ended_ == 0 && !reap(0)) {
        }
        return ended_ == 0;
    }

    // One wait for the main thread; true when it is in a stop now (any stop:
    // one asked for, a system call, the start of the new program, or a signal
    // for it, which is passed on when it goes on).
    bool reap(int flags) {
        int ws = 0;
        if (waitpid(pid_, &ws, flags | __WALL) != pid_) return false;
        if (WIFEXITED(ws) || WIFSIGNALED(ws)) {
            ended_ = ws | 1 << 16; // nonzero even for status 0
            return false;
        }
        const int event = ws >> 16;
        // A signal for the program is passed on; a system call's stop
        // (SIGTRAP | 0x80) and the tracer's own stops are not.
        if (event == 0 && WSTOPSIG(ws) != SIGTRAP && WSTOPSIG(ws) != (SIGTRAP | 0x80)) pending_ = WSTOPSIG(ws);
        return true;
    }

    pid_t pid_;
    std::string proc_;
    std::filesystem::path input_;
    bool attached_ = false;
    bool held_ = false; // stopped by run(), not yet let go
    int error_ = 0;
    int ended_ = 0;
    int pending_ = 0;
    int stops_ = 0;
};

// A regular file has a size, but is read at the machine's speed; the test
// holds the program's reading back to 1.5 MiB a second, so that a 4 MiB input
// takes some three seconds on any machine.
TEST_F(Progress, ZQV_NATIVE_ONLY(PercentOfARegularFileReadAtTheTestsPace, QemuUserHasNoPtrace)) {
    ZQV_SKIP_UNDER_EMULATION("qemu-user has no ptrace, by which the test paces the program's reads");
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 4096);
    write_file(dir.path / "in", data);
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker traces the program at its end, which it cannot do
    // while the test may still trace it: the program runs without it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
#endif
    Terminal t(dir.path, {"-e", "-p", kPassword, "in", "out.zqv"}, -1, -1, true);
#if defined(__SANITIZE_ADDRESS__)
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
#endif
    // The tracer is a thread: every ptrace request comes from the one that
    // attached, while this one reads the terminal.
    std::atomic<bool> finished{false};
    int attach_error = 0, ended = 0, stops = 0;
    std::thread pace([&] {
        Pacer pacer(t, std::filesystem::canonical(dir.path / "in"));
        if (!pacer.attached()) {
            attach_error = pacer.error();
        } else {
            pacer.run(static_cast<long long>(data.size()), 3 << 19);
            pacer.release();
            ended = pacer.ended();
            stops = pacer.stops();
        }
        finished = true;
    });
    while (!finished) t.drain(50);
    pace.join();
    if (attach_error != 0) GTEST_SKIP() << "ptrace is not permitted here: " << std::strerror(attach_error);
    t.reaped(ended);
    const int ws = t.finish();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << t.raw();
    const std::vector<std::string> lines = drawn_lines(t.raw());
    ASSERT_FALSE(lines.empty()) << "held back " << stops << " times\n" << t.raw();
    static const std::regex form(R"( *(\d+)%  \d+(\.\d+)? (KiB|MiB) of 4\.00 MiB(  .*/s(  \d+:\d\d left)?)?)");
    int previous = 0;
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, form)) << l;
        const int pct = std::stoi(m[1].str());
        EXPECT_GE(pct, previous) << l;
        EXPECT_LE(pct, 100) << l;
        previous = pct;
        EXPECT_LT(l.size(), kColumns);
    }
    EXPECT_EQ(final_screen(t.raw()), kUsualLines) << t.raw();
    EXPECT_EQ(zqv_decode(read_file(dir.path / "out.zqv"), kPassword), data);
}

// Standard error in a file: the file stays empty, and the terminal shows the
// usual lines only.
TEST_F(Progress, NothingWhenStandardErrorIsRedirected) {
    SlowWriter feed(dir.path / "in", 25, 100ms);
    const fs::path log = dir.path / "log";
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    Terminal t(dir.path, {"-e", "-p", kPassword, "in", "out.zqv"}, -1, fd);
    close(fd);
    const int ws = t.finish();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << t.raw();
    EXPECT_EQ(read_file(log), "");
    EXPECT_EQ(t.raw().find('\x1b'), std::string::npos) << t.raw();
    EXPECT_EQ(final_screen(t.raw()), kUsualLines) << t.raw();
}

// With "-" as the output the terminal belongs to whatever reads the data:
// nothing is drawn on standard error.
TEST_F(Progress, NothingInStandardOutputMode) {
    SlowWriter feed(dir.path / "in", 25, 100ms);
    const fs::path data = dir.path / "data";
    const int fd = open(data.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    Terminal t(dir.path, {"-e", "-p", kPassword, "in", "-"}, fd, -1);
    close(fd);
    const int ws = t.finish();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << t.raw();
    EXPECT_EQ(t.raw(), "");
    EXPECT_EQ(zqv_decode(read_file(data), kPassword), feed.data());
}

// A signal that ends the run while the line is shown erases it, and no
// partial output is left.
struct Ending {
    const char* label;
    int sig;
    bool hidden = false; // the output in a hidden temporary file
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.label; }

class ProgressSignal : public Progress, public ::testing::WithParamInterface<Ending> {};

// Also on a file system without unnamed files, where the line's handler
// passes the signal on to the program's removal of the hidden output.
TEST_P(ProgressSignal, ErasesTheLineAndLeavesNoOutput) {
    const Ending& c = GetParam();
    if (c.sig == SIGQUIT) ZQV_SKIP_UNDER_EMULATION("qemu prints its own core-dump line on SIGQUIT");
    const rlimit no_core{0, 0}; // SIGQUIT would leave a core file in the directory
    setrlimit(RLIMIT_CORE, &no_core);
    SlowWriter feed(dir.path / "in", 100, 100ms);
    if (c.hidden) setenv("ZQV_FAULT_OUTPUT", "tmpfile:EOPNOTSUPP", 1);
    Terminal t(dir.path, {"-e", "-p", kPassword, "in", "out.zqv"}, -1, -1, false,
               c.hidden ? QUILLSEAL_SEAM_BIN : QUILLSEAL_BIN);
    unsetenv("ZQV_FAULT_OUTPUT");
    ASSERT_TRUE(t.wait_for_line()) << t.raw();
    if (c.sig == SIGINT) {
        t.type("\x03"); // Ctrl-C, through the terminal's line discipline
    } else if (c.sig == SIGQUIT) {
        t.type("\x1c"); // Ctrl-\, likewise
    } else {
        kill(t.pid(), c.sig);
    }
    const int ws = t.finish();
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == c.sig) << t.raw();
    EXPECT_EQ(final_screen(t.raw()),
              std::vector<std::string>(kUsualLines.begin(), kUsualLines.begin() + 3)) << t.raw();
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"in"});
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgressSignal,
                         ::testing::Values(Ending{"CtrlC", SIGINT}, Ending{"CtrlBackslash", SIGQUIT},
                                           Ending{"Terminate", SIGTERM}, Ending{"HangUp", SIGHUP},
                                           Ending{"CtrlC_hidden", SIGINT, true},
                                           Ending{"Terminate_hidden", SIGTERM, true},
                                           Ending{"HangUp_hidden", SIGHUP, true}),
                         [](const auto& p) {
                             const bool qemu_line = kUnderEmulation && p.param.sig == SIGQUIT;
                             return std::string(p.param.label) +
                                    (qemu_line ? "_SkippedUnderEmulation_QemuPrintsItsCoreDumpLine" : "");
                         });

} // namespace
