// The password dialogue and the terminal modes around it.
#include "dialogue.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <termios.h>
#include <unistd.h>

namespace {

// --- Terminal modes -------------------------------------------------------------
// The dialogue needs echo off (ECHO, and ECHONL, which would still echo the
// newline) and line input (ICANON, so that the erase and kill keys work). It
// changes only the bits that are not so already, on the terminal's modes of
// the moment, and later gives back only those: whatever another program on
// the same terminal set in between, a pager above all, is kept.
constexpr tcflag_t kClear = ECHO | ECHONL;
constexpr tcflag_t kSet = ICANON;

// A signal handler can reach the state only through static storage. The main
// flow changes it with the dialogue's signals blocked.
volatile sig_atomic_t g_active = 0; // the dialogue is running on a terminal
volatile sig_atomic_t g_taken = 0;  // its modes are in force
tcflag_t g_cleared = 0;             // bits that taking the modes cleared
tcflag_t g_set = 0;                 // bits that it set
const char* volatile g_prompt = nullptr;

bool foreground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

// Both async-signal-safe.
void take_modes() {
    struct termios t {};
    if (tcgetattr(STDIN_FILENO, &t) != 0) return;
    const tcflag_t clear = t.c_lflag & kClear;
    const tcflag_t set = ~t.c_lflag & kSet;
    t.c_lflag = (t.c_lflag & ~clear) | set;
    if ((clear | set) != 0 && tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return;
    g_cleared |= clear;
    g_set |= set;
    g_taken = 1;
}

void give_back_modes() {
    struct termios t {};
    if (g_taken && tcgetattr(STDIN_FILENO, &t) == 0 && (g_cleared | g_set) != 0) {
        t.c_lflag = (t.c_lflag | g_cleared) & ~g_set;
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    g_cleared = 0;
    g_set = 0;
    g_taken = 0;
}

// A pager started in the same pipeline (`quillseal notes.zqv - | pager`)
// saves the terminal's modes as it starts and puts them back when it quits:
// echo switched off before it saved them would stay off after it. Pagers
// change the modes within a few milliseconds of starting, so when standard
// output is not the terminal, wait until the modes have stayed the same for
// kStillMs, kMaxMs at most.
constexpr long kStillMs = 50;
constexpr long kMaxMs = 200;
constexpr long kPollMs = 2;

long elapsed_ms(const timespec& since) {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

void wait_for_still_modes() {
    timespec start {}, changed {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    changed = start;
    struct termios last {}, now {};
    if (tcgetattr(STDIN_FILENO, &last) != 0) return;
    while (elapsed_ms(changed) < kStillMs && elapsed_ms(start) < kMaxMs) {
        const timespec pause{0, kPollMs * 1000000};
        nanosleep(&pause, nullptr);
        now = {};
        if (tcgetattr(STDIN_FILENO, &now) != 0) return;
        if (std::memcmp(&now, &last, sizeof now) != 0) {
            last = now;
            clock_gettime(CLOCK_MONOTONIC, &changed);
        }
    }
}

// --- Signals during the dialogue -------------------------------------------------
// Ctrl-C, Ctrl-\ and the signals that end a session or a job give the modes
// back and end the process by the signal. Ctrl-Z gives them back before the
// process stops; when it is continued in the foreground they are taken again
// (the shell has turned echo on meanwhile) and the prompt is shown again.

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};
constexpr int kNumSignals = sizeof kSignals / sizeof kSignals[0];
struct sigaction g_old_actions[kNumSignals];
bool g_replaced[kNumSignals];
struct sigaction g_stop_action;

sigset_t dialogue_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

extern "C" void give_back_and_die(int sig) {
    give_back_modes();
    // The handler was reset to the default; the signal is delivered once this
    // handler returns and ends the process with the signal's usual status.
    raise(sig);
}

extern "C" void give_back_and_stop(int sig) {
    const int saved_errno = errno;
    if (foreground()) give_back_modes();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig); // the process stops here until it is continued
    sigprocmask(SIG_BLOCK, &only, nullptr);
    sigaction(sig, &g_stop_action, nullptr);
    errno = saved_errno;
}

extern "C" void take_again(int) {
    const int saved_errno = errno;
    // In the background a change of modes would stop the process again; the
    // read stops it anyway, and `fg` continues it once more.
    if (g_active && foreground()) {
        take_modes();
        if (const char* p = g_prompt) (void)!write(STDERR_FILENO, p, std::strlen(p));
    }
    errno = saved_errno;
}

// Installs the handlers and takes the terminal's modes; true if standard input
// is a terminal.
bool begin_on_terminal() {
    if (!isatty(STDIN_FILENO)) return false;
    if (!isatty(STDOUT_FILENO)) wait_for_still_modes();

    const sigset_t set = dialogue_signals();
    sigset_t saved;
    sigprocmask(SIG_BLOCK, &set, &saved);
    struct sigaction die {}, cont {};
    die.sa_handler = give_back_and_die;
    die.sa_flags = SA_RESETHAND;
    die.sa_mask = set;
    g_stop_action = {};
    g_stop_action.sa_handler = give_back_and_stop;
    g_stop_action.sa_flags = SA_RESTART; // the read goes on after `fg`
    g_stop_action.sa_mask = set;
    cont.sa_handler = take_again;
    cont.sa_flags = SA_RESTART;
    cont.sa_mask = set;
    for (int i = 0; i < kNumSignals; ++i) {
        const int s = kSignals[i];
        g_replaced[i] = false;
        if (sigaction(s, nullptr, &g_old_actions[i]) != 0) continue;
        // A signal the caller chose to ignore stays ignored.
        if (g_old_actions[i].sa_handler == SIG_IGN) continue;
        const struct sigaction* sa = s == SIGTSTP ? &g_stop_action : s == SIGCONT ? &cont : &die;
        g_replaced[i] = sigaction(s, sa, nullptr) == 0;
    }
    g_active = 1;
    take_modes();
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return true;
}

void end_on_terminal() {
    const sigset_t set = dialogue_signals();
    sigset_t saved;
    sigprocmask(SIG_BLOCK, &set, &saved);
    g_active = 0;
    g_prompt = nullptr;
    give_back_modes();
    for (int i = 0; i < kNumSignals; ++i) {
        if (g_replaced[i]) sigaction(kSignals[i], &g_old_actions[i], nullptr);
        g_replaced[i] = false;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

// --- Password dialogue ------------------------------------------------------------

// Read limit of one line: 510 bytes and the terminating zero.
constexpr int kLimit = 511;

enum class Line { read, end_of_input, too_long };

Line read_line(char (&buf)[512]) {
    // fgets writes the terminating zero at buf[kLimit - 1] only when it stopped
    // at the limit; a zero byte inside the line cannot mislead the test.
    buf[kLimit - 1] = 1;
    if (std::fgets(buf, kLimit, stdin) == nullptr) return Line::end_of_input;
    if (buf[kLimit - 1] != '\0' || buf[kLimit - 2] == '\n' || std::feof(stdin)) return Line::read;
    // 510 bytes and no newline yet: the line fits only if the input ends here.
    return std::getc(stdin) == EOF ? Line::read : Line::too_long;
}

void ask(const char* prompt) {
    g_prompt = prompt;
    std::fputs(prompt, stderr);
}

const char kTooLong[] = "Error: The password is too long (at most 509 characters).\nExitting...\n";

} // namespace

Refusal dialogue(char (&first)[512], char (&confirm)[512]) {
    // Unbuffered, so that no copy of the typed lines stays behind in stdio's
    // buffer; the data behind them stays in the system for the transcoder.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    const bool tty = begin_on_terminal();
    Line got[2] = {Line::end_of_input, Line::end_of_input};
    ask("Please enter the password (it is not shown): ");
    got[0] = read_line(first);
    std::fputc('\n', stderr);
    if (got[0] != Line::too_long) {
        // End of input is sticky: after it the second read returns at once.
        ask("Please enter the password again (confirmation): ");
        got[1] = read_line(confirm);
        std::fputc('\n', stderr);
    }
    const bool too_long = got[0] == Line::too_long || got[1] == Line::too_long;
    // The rest of a line too long for the read must not reach the shell that
    // reads the terminal next.
    if (tty && too_long) tcflush(STDIN_FILENO, TCIFLUSH);
    if (tty) end_on_terminal();
    if (too_long) return {true, false, kTooLong};
    if (got[0] != Line::read || got[1] != Line::read) {
        return {true, false, "Error: No password was entered.\nExitting...\n"};
    }
    if (std::strcmp(first, confirm) != 0) return {true, false, "Error: Passwords do not match.\nExitting...\n"};
    return {};
}
