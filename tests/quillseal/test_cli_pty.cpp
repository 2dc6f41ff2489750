// The password dialogue as a person at a terminal meets it: the program runs
// on a pseudo-terminal, the test types at it and watches the terminal's echo.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <utmp.h>

#include "quillseal_run.h"

using namespace qsrun;

namespace {

const char kPrompt1[] = "Please enter the password (it is not shown): ";
const char kPrompt2[] = "Please enter the password again (confirmation): ";

// The program on the slave side of a pseudo-terminal, as the session leader
// with the terminal as its controlling terminal. The test keeps the slave
// open too, so that it can read the terminal's settings at any time.
class Terminal {
public:
    Terminal(const fs::path& dir, std::vector<std::string> args) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        std::vector<char*> argv;
        std::string bin = QUILLSEAL_BIN;
        argv.push_back(bin.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        echo_at_start_ = echo(); // before the program can change it
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            const int s = dup(slave_);
            if (login_tty(s) != 0 || chdir(dir.c_str()) != 0) _exit(127);
            close(slave_);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        close(slave_);
    }

    bool echo() const {
        termios t{};
        tcgetattr(slave_, &t);
        return (t.c_lflag & ECHO) != 0;
    }

    void type(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

    // Reads the terminal until `text` has appeared; false after a timeout.
    bool wait_for(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (screen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            drain(100);
        }
        return true;
    }

    // Waits for the program to end; returns its wait status.
    int finish() {
        int ws = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid_, &ws, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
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

    pid_t pid() const { return pid_; }
    bool echo_at_start() const { return echo_at_start_; }
    const std::string& screen() const { return screen_; }

private:
    void drain(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, timeout_ms) > 0) {
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return;
            screen_.append(buf, static_cast<size_t>(n));
            timeout_ms = 0;
        }
    }

    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    bool done_ = false;
    bool echo_at_start_ = false;
    std::string screen_;
};

const std::string kData = "for your eyes only\n";

TEST(Terminal, PasswordTypedTwiceWithEchoOff) {
    TempDir dir;
    write_file(dir.path / "notes", kData);
    Terminal t(dir.path, {"notes"});
    ASSERT_TRUE(t.echo_at_start());
    ASSERT_TRUE(t.wait_for(kPrompt1)) << t.screen();
    EXPECT_FALSE(t.echo());
    t.type("Sw0rdf1sh!\n");
    ASSERT_TRUE(t.wait_for(kPrompt2)) << t.screen();
    EXPECT_FALSE(t.echo());
    t.type("Sw0rdf1sh!\n");
    const int ws = t.finish();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << t.screen();
    EXPECT_TRUE(t.echo());
    EXPECT_EQ(t.screen().find("Sw0rdf1sh"), std::string::npos) << t.screen();
    EXPECT_NE(t.screen().find("encrypt:\r\n  IN:  notes\r\n  OUT: notes.zqv\r\n"), std::string::npos)
        << t.screen();
    EXPECT_EQ(zqv_decode(read_file(dir.path / "notes.zqv"), "Sw0rdf1sh!"), kData);
}

TEST(Terminal, MismatchIsRefusedWithEchoBackOn) {
    TempDir dir;
    write_file(dir.path / "notes", kData);
    Terminal t(dir.path, {"notes"});
    ASSERT_TRUE(t.wait_for(kPrompt1)) << t.screen();
    t.type("first-secret\n");
    ASSERT_TRUE(t.wait_for(kPrompt2)) << t.screen();
    t.type("other-secret\n");
    const int ws = t.finish();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << t.screen();
    EXPECT_TRUE(t.echo());
    EXPECT_NE(t.screen().find("Error: Passwords do not match.\r\nExitting...\r\n"), std::string::npos)
        << t.screen();
    EXPECT_EQ(t.screen().find("secret"), std::string::npos) << t.screen();
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"notes"});
}

TEST(Terminal, EndOfInputAtThePrompt) {
    TempDir dir;
    write_file(dir.path / "notes", kData);
    Terminal t(dir.path, {"notes"});
    ASSERT_TRUE(t.wait_for(kPrompt1)) << t.screen();
    t.type("\x04"); // Ctrl-D on an empty line
    const int ws = t.finish();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << t.screen();
    EXPECT_TRUE(t.echo());
    EXPECT_NE(t.screen().find("Error: No password was entered.\r\nExitting...\r\n"), std::string::npos)
        << t.screen();
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"notes"});
}

// An interrupt, a termination request or a hang-up at a prompt: echo is
// restored, the program ends by that signal, and no output exists.
struct Interrupt {
    const char* label;
    int sig;
    bool second_prompt;
};

void PrintTo(const Interrupt& c, std::ostream* os) { *os << c.label; }

class TerminalSignal : public ::testing::TestWithParam<Interrupt> {};

TEST_P(TerminalSignal, LeavesEchoOnAndNoOutput) {
    const Interrupt& c = GetParam();
    const rlimit no_core{0, 0}; // SIGQUIT would leave a core file in the directory
    setrlimit(RLIMIT_CORE, &no_core);
    TempDir dir;
    write_file(dir.path / "notes", kData);
    Terminal t(dir.path, {"notes"});
    ASSERT_TRUE(t.wait_for(kPrompt1)) << t.screen();
    if (c.second_prompt) {
        t.type("half-typed1\n");
        ASSERT_TRUE(t.wait_for(kPrompt2)) << t.screen();
    }
    t.type("half-typed");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(t.echo());
    if (c.sig == SIGINT) {
        t.type("\x03"); // Ctrl-C, through the terminal's line discipline
    } else if (c.sig == SIGQUIT) {
        t.type("\x1c"); // Ctrl-\, likewise
    } else {
        kill(t.pid(), c.sig);
    }
    const int ws = t.finish();
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == c.sig) << t.screen();
    EXPECT_TRUE(t.echo());
    EXPECT_EQ(t.screen().find("half-typed"), std::string::npos) << t.screen();
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"notes"});
}

INSTANTIATE_TEST_SUITE_P(AtPrompt, TerminalSignal,
                         ::testing::Values(Interrupt{"ctrl_c", SIGINT, false}, Interrupt{"ctrl_c_second", SIGINT, true},
                                           Interrupt{"ctrl_backslash", SIGQUIT, false},
                                           Interrupt{"sigterm", SIGTERM, false},
                                           Interrupt{"sighup_second", SIGHUP, true}),
                         [](const ::testing::TestParamInfo<Interrupt>& i) { return std::string(i.param.label); });

} // namespace
