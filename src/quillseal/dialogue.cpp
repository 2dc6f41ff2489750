// The password dialogue and the terminal's echo around it.
#include "dialogue.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

// --- Terminal echo ------------------------------------------------------------
// A signal handler can reach the saved settings only through static storage.

// Ctrl-C, Ctrl-\ and the signals that end a session or a job.
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int kNumSignals = sizeof kSignals / sizeof kSignals[0];
struct termios g_tty_saved;
volatile sig_atomic_t g_echo_off = 0;
struct sigaction g_old_actions[kNumSignals];
bool g_replaced[kNumSignals];

extern "C" void restore_tty_and_die(int sig) {
    if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_tty_saved);
    // The handler was reset to the default; the signal is delivered once this
    // handler returns and ends the process with the signal's usual status.
    raise(sig);
}

// Switches echo off when standard input is a terminal; true if it did.
bool echo_off() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_tty_saved) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = restore_tty_and_die;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    for (int i = 0; i < kNumSignals; ++i) {
        g_replaced[i] = false;
        if (sigaction(kSignals[i], nullptr, &g_old_actions[i]) != 0) continue;
        // A signal the caller chose to ignore stays ignored.
        if (g_old_actions[i].sa_handler == SIG_IGN) continue;
        g_replaced[i] = sigaction(kSignals[i], &sa, nullptr) == 0;
    }
    struct termios quiet = g_tty_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    g_echo_off = 1;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &quiet);
    return true;
}

void echo_on() {
    tcsetattr(STDIN_FILENO, TCSADRAIN, &g_tty_saved);
    g_echo_off = 0;
    for (int i = 0; i < kNumSignals; ++i) {
        if (g_replaced[i]) sigaction(kSignals[i], &g_old_actions[i], nullptr);
        g_replaced[i] = false;
    }
}

// --- Password dialogue ------------------------------------------------------------

} // namespace

Refusal dialogue(char (&first)[512], char (&confirm)[512]) {
    // Unbuffered, so that no copy of the typed lines stays behind in stdio's
    // buffer; the data behind them stays in the system for the transcoder.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    const bool tty = echo_off();
    std::fputs("Please enter the password (it is not shown): ", stderr);
    const bool got1 = std::fgets(first, 511, stdin) != nullptr;
    std::fputc('\n', stderr);
    // End of input is sticky: after it the second read returns at once.
    std::fputs("Please enter the password again (confirmation): ", stderr);
    const bool got2 = std::fgets(confirm, 511, stdin) != nullptr;
    std::fputc('\n', stderr);
    if (tty) echo_on();
    if (!got1 || !got2) return {true, false, "Error: No password was entered.\nExitting...\n"};
    if (std::strcmp(first, confirm) != 0) return {true, false, "Error: Passwords do not match.\nExitting...\n"};
    return {};
}
