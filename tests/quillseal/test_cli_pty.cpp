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
const char kShellPrompt[] = "qs$ ";

// The program on the slave side of a pseudo-terminal, as the session leader
// with the terminal as its controlling terminal. The test keeps the slave
// open too, so that it can read the terminal's settings at any time.
class Terminal {
public:
    Terminal(const fs::path& dir, std::vector<std::string> args) : Terminal(dir, QUILLSEAL_BIN, std::move(args)) {}

    // Any program, e.g. a shell that runs quillseal.
    Terminal(const fs::path& dir, std::string program, std::vector<std::string> args) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        std::vector<char*> argv;
        argv.push_back(program.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        echo_at_start_ = echo(); // before the program can change it
        canonical_at_start_ = canonical();
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            const int s = dup(slave_);
            if (login_tty(s) != 0 || chdir(dir.c_str()) != 0) _exit(127);
            close(slave_);
            // A shell with a plain prompt, no history file and no start-up files.
            setenv("PS1", kShellPrompt, 1);
            setenv("TERM", "dumb", 1);
            setenv("HISTFILE", "/dev/null", 1);
            setenv("INPUTRC", "/dev/null", 1);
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

    bool echo() const { return (lflag() & ECHO) != 0; }
    bool canonical() const { return (lflag() & ICANON) != 0; }

    void type(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

    // Reads the terminal until `text` has appeared (at `from` or later in
    // what the terminal showed); false after a timeout.
    bool wait_for(const std::string& text, size_t from = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (screen_.find(text, from) == std::string::npos) {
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
    bool canonical_at_start() const { return canonical_at_start_; }
    const std::string& screen() const { return screen_; }

    // How much the terminal has shown so far, for wait_for.
    size_t mark() const { return screen_.size(); }

private:
    tcflag_t lflag() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t.c_lflag;
    }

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
    bool canonical_at_start_ = false;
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

// Ctrl-Z at a prompt, then `fg` in a job-control shell: the shell turns echo
// on while the job is stopped; continued, the program turns it off again and
// shows the prompt again, so the rest of the password is not shown.
class TerminalSuspend : public ::testing::TestWithParam<bool> {};

TEST_P(TerminalSuspend, AndResumeAtThePrompt) {
    const bool at_second = GetParam();
    TempDir dir;
    write_file(dir.path / "notes", kData);
    Terminal t(dir.path, "/bin/bash", {"--norc", "--noprofile", "-i"});
    ASSERT_TRUE(t.wait_for(kShellPrompt)) << t.screen();
    t.type(std::string(QUILLSEAL_BIN) + " notes\n");
    ASSERT_TRUE(t.wait_for(kPrompt1)) << t.screen();
    EXPECT_FALSE(t.echo());
    if (at_second) {
        t.type("Sw0rdf1sh!\n");
        ASSERT_TRUE(t.wait_for(kPrompt2)) << t.screen();
    }
    t.type("Sw0r");
    size_t at = t.mark();
    t.type("\x1a"); // Ctrl-Z: stops the job; the terminal drops the half-typed line
    ASSERT_TRUE(t.wait_for("Stopped", at)) << t.screen();
    ASSERT_TRUE(t.wait_for(kShellPrompt, at)) << t.screen();
    at = t.mark();
    t.type("fg\n");
    ASSERT_TRUE(t.wait_for(at_second ? kPrompt2 : kPrompt1, at)) << t.screen();
    EXPECT_FALSE(t.echo());
    t.type("Sw0rdf1sh!\n");
    if (!at_second) {
        ASSERT_TRUE(t.wait_for(kPrompt2, at)) << t.screen();
        EXPECT_FALSE(t.echo());
        t.type("Sw0rdf1sh!\n");
    }
    ASSERT_TRUE(t.wait_for("Warning: This program do not do any integrity checking", at)) << t.screen();
    ASSERT_TRUE(t.wait_for(kShellPrompt, at)) << t.screen();
    t.type("exit\n");
    const int ws = t.finish();
    EXPECT_TRUE(WIFEXITED(ws)) << t.screen();
    EXPECT_TRUE(t.echo());
    EXPECT_EQ(t.screen().find("Sw0r"), std::string::npos) << t.screen();
    EXPECT_EQ(zqv_decode(read_file(dir.path / "notes.zqv"), "Sw0rdf1sh!"), kData);
}

INSTANTIATE_TEST_SUITE_P(Prompt, TerminalSuspend, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "second" : "first"; });

// A typed line longer than the read is refused, and its rest is dropped: the
// shell that reads the terminal next must not take it as a command.
TEST(Terminal, LineTooLongReachesNoShell) {
    TempDir dir;
    write_file(dir.path / "notes", kData);
    Terminal t(dir.path, "/bin/bash", {"--norc", "--noprofile", "-i"});
    ASSERT_TRUE(t.wait_for(kShellPrompt)) << t.screen();
    t.type(std::string(QUILLSEAL_BIN) + " notes\n");
    ASSERT_TRUE(t.wait_for(kPrompt1)) << t.screen();
    const size_t at = t.mark();
    t.type(std::string(600, 'k') + "\n");
    ASSERT_TRUE(t.wait_for("Error: The password is too long (at most 509 characters).\r\nExitting...\r\n", at))
        << t.screen();
    ASSERT_TRUE(t.wait_for(kShellPrompt, at)) << t.screen();
    t.type("echo status=$?\n");
    ASSERT_TRUE(t.wait_for("status=1", at)) << t.screen();
    t.type("exit\n");
    t.finish();
    EXPECT_EQ(t.screen().find("kkk"), std::string::npos) << t.screen();
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"notes"});
}

// Decrypting onto a pager in the same pipeline. The stand-in pager behaves
// like one: it saves the terminal's modes as it starts, switches echo and
// line input off, shows its input, waits for a key and puts the saved modes
// back. The password must not be shown, the pager's modes must stay as it
// set them while it runs, and afterwards the terminal is as it was.
TEST(Terminal, DecryptOntoAPager) {
    TempDir dir;
    write_file(dir.path / "notes.zqv", zqv_encode(kData, "Sw0rdf1sh!"));
    const std::string pager = "t=$(stty -g </dev/tty); stty -icanon -echo </dev/tty; printf '[pager]'; cat; "
                              "printf '(END)'; "
                              "dd bs=1 count=1 </dev/tty >/dev/null 2>&1; stty \"$t\" </dev/tty";
    Terminal t(dir.path, "/bin/sh", {"-c", std::string(QUILLSEAL_BIN) + " notes.zqv - | { " + pager + "; }"});
    ASSERT_TRUE(t.echo_at_start() && t.canonical_at_start());
    // A person types only after both have started.
    ASSERT_TRUE(t.wait_for(kPrompt1)) << t.screen();
    ASSERT_TRUE(t.wait_for("[pager]")) << t.screen();
    EXPECT_FALSE(t.echo());
    EXPECT_TRUE(t.canonical()); // the password is read as a line, erase key and all
    t.type("Sw0rdf1sh!\n");
    ASSERT_TRUE(t.wait_for(kPrompt2)) << t.screen();
    t.type("Sw0rdf1sh!\n");
    ASSERT_TRUE(t.wait_for("(END)")) << t.screen();
    // quillseal has ended (the pager saw the end of its input); the pager's own modes are untouched.
    EXPECT_FALSE(t.echo());
    EXPECT_FALSE(t.canonical());
    t.type("q");
    const int ws = t.finish();
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << t.screen();
    EXPECT_TRUE(t.echo());
    EXPECT_TRUE(t.canonical());
    EXPECT_NE(t.screen().find("for your eyes only"), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("Sw0r"), std::string::npos) << t.screen();
}

// --- The wrong-password hint -------------------------------------------------------

const char kHint[] =
    "Warning: The output looks like random data, so the password may be wrong: keep the .zqv file.";
const std::string kLetter = "Dear Ann, the keys are under the mat. See you on Sunday.\n";

// A .zqv image made with fixed random bytes, so that a wrong password's
// garbage is the same on every run (and, for these texts, random-looking).
std::string fixed_zqv(const std::string& plain, const std::string& password) {
    const BlowfishContext ctx = keyed(password);
    zqv_coder c;
    const unsigned char iv[8] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93};
    const unsigned char fill[16] = {0x27, 0x18, 0x28, 0x18, 0x28, 0x45, 0x90, 0x45,
                                    0x23, 0x53, 0x60, 0x28, 0x74, 0x71, 0x35, 0x26};
    std::string out(ZQV_CODER_ROOM(plain.size()) + ZQV_CODER_ROOM(0), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    size_t n = 0, m = 0;
    if (zqv_encrypt_init(&c, &ctx, iv) != ZQV_OK ||
        zqv_coder_update(&c, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), o, &n) !=
            ZQV_OK ||
        zqv_coder_final(&c, fill, sizeof fill, o + n, &m) != ZQV_OK)
        throw std::runtime_error("cannot encrypt");
    out.resize(n + m);
    return out;
}

struct HintCase {
    const char* label;
    std::string command;  // run by /bin/sh on the terminal, in a folder with notes.zqv and plain
    bool hint;
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.label; }

class TerminalHint : public ::testing::TestWithParam<HintCase> {};

// Into a file or onto standard output, a decryption whose output looks random
// adds the hint on standard error when that is the terminal; the status
// stays 0 and the output is written as ever.
TEST_P(TerminalHint, OnlyForRandomLookingDecryptionsAtTheTerminal) {
    const HintCase& c = GetParam();
    TempDir dir;
    write_file(dir.path / "notes.zqv", fixed_zqv(kLetter, "Sw0rdf1sh!"));
    // Too short to tell, and just long enough.
    write_file(dir.path / "p15.zqv", fixed_zqv(kLetter.substr(0, 15), "Sw0rdf1sh!"));
    write_file(dir.path / "p16.zqv", fixed_zqv(kLetter.substr(0, 16), "Sw0rdf1sh!"));
    // Random bytes to encrypt: an encryption never hints.
    write_file(dir.path / "plain", std::string(fixed_zqv(kLetter, "other").substr(0, 40)));
    Terminal t(dir.path, "/bin/sh", {"-c", c.command + "; echo \"[status $?]\""});
    ASSERT_TRUE(t.wait_for("[status ")) << t.screen();
    t.finish();
    EXPECT_NE(t.screen().find("[status 0]"), std::string::npos) << t.screen();
    const size_t at = t.screen().find(kHint);
    EXPECT_EQ(at != std::string::npos, c.hint) << t.screen();
    if (c.hint) {
        // One line of its own, the last the program writes.
        EXPECT_EQ(t.screen().substr(at + sizeof kHint - 1, 2), "\r\n") << t.screen();
        EXPECT_EQ(t.screen().find(kHint, at + 1), std::string::npos) << t.screen();
    }
    if (c.command.find(" 2>err") != std::string::npos) {
        EXPECT_EQ(read_file(dir.path / "err"), "");
    }
}

const std::string kBin = QUILLSEAL_BIN;
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalHint,
    ::testing::Values(
        HintCase{"wrong_into_file", kBin + " -p wrong-pass notes.zqv", true},
        HintCase{"good_into_file", kBin + " -p Sw0rdf1sh! notes.zqv", false},
        HintCase{"wrong_onto_pipe", kBin + " -p wrong-pass notes.zqv - | od -An -tx1", true},
        HintCase{"good_onto_pipe", kBin + " -p Sw0rdf1sh! notes.zqv - | cat", false},
        HintCase{"wrong_onto_terminal", kBin + " -p wrong-pass notes.zqv -", true},
        HintCase{"wrong_from_stdin", kBin + " -d -p wrong-pass - out <notes.zqv", true},
        HintCase{"stderr_into_file", kBin + " -p wrong-pass notes.zqv 2>err", false},
        HintCase{"wrong_15_bytes", kBin + " -p wrong-pass p15.zqv", false},
        HintCase{"wrong_16_bytes", kBin + " -p wrong-pass p16.zqv", true},
        HintCase{"encrypt_random_bytes", kBin + " -e -p wrong-pass plain", false}),
    [](const ::testing::TestParamInfo<HintCase>& i) { return std::string(i.param.label); });

// Without a terminal on standard error, a wrong password's run shows exactly
// what a good one's does: the same status and the same bytes on both
// streams, into a file and onto standard output alike.
TEST(NoTerminalHint, WrongPasswordLooksLikeAGoodRun) {
    for (const bool onto_stdout : {false, true}) {
        SCOPED_TRACE(onto_stdout ? "onto standard output" : "into a file");
        Result runs[2];
        for (int wrong = 0; wrong < 2; ++wrong) {
            TempDir dir;
            write_file(dir.path / "notes.zqv", fixed_zqv(kLetter, "Sw0rdf1sh!"));
            std::vector<std::string> args{"-p", wrong ? "wrong-pass" : "Sw0rdf1sh!", "notes.zqv"};
            if (onto_stdout) args.push_back("-");
            runs[wrong] = run(dir.path, args, "");
            EXPECT_EQ(runs[wrong].status, 0);
            if (onto_stdout) {
                EXPECT_EQ(runs[wrong].out.size(), kLetter.size());
                EXPECT_EQ(runs[wrong].out == kLetter, wrong == 0);
            } else {
                EXPECT_EQ(read_file(dir.path / "notes").size(), kLetter.size());
            }
        }
        EXPECT_EQ(runs[1].err, runs[0].err);
        EXPECT_EQ(runs[1].err, "");
        if (!onto_stdout) {
            EXPECT_EQ(runs[1].out, runs[0].out);
        }
    }
}

} // namespace
