#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int kNumSignals = sizeof kSignals / sizeof kSignals[0];

// The one piece of changing global state: a signal handler can only find the
// output through static storage.
const char* volatile g_armed = nullptr;
struct sigaction g_saved[kNumSignals];
bool g_installed[kNumSignals];

void on_signal(int sig) {
    const char* name = g_armed;
    if (name != nullptr) unlink(name);
    // End with the signal's usual status.
    signal(sig, SIG_DFL);
    raise(sig);
}

// A process that ends through exit (a failing random device) while a run is
// under way leaves no partial output.
void remove_armed_at_exit() {
    const char* name = g_armed;
    g_armed = nullptr;
    if (name != nullptr) unlink(name);
}

sigset_t guarded_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

} // namespace

void OutGuardBlock(sigset_t* saved) {
    const sigset_t set = guarded_set();
    sigprocmask(SIG_BLOCK, &set, saved);
}

void OutGuardUnblock(const sigset_t* saved) { sigprocmask(SIG_SETMASK, saved, nullptr); }

void OutGuardArm(const char* name) {
    // A plain flag, not a guarded local static: the library needs no C++ runtime.
    static bool at_exit = false;
    if (!at_exit) at_exit = std::atexit(remove_armed_at_exit) == 0;
    g_armed = name;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_mask = guarded_set();
    for (int i = 0; i < kNumSignals; ++i) {
        g_installed[i] = false;
        struct sigaction old {};
        if (sigaction(kSignals[i], nullptr, &old) != 0) continue;
        // A signal the caller chose to ignore stays ignored.
        if (old.sa_handler == SIG_IGN) continue;
        if (sigaction(kSignals[i], &sa, &g_saved[i]) == 0) g_installed[i] = true;
    }
}

void OutGuardDisarm() {
    for (int i = 0; i < kNumSignals; ++i) {
        if (g_installed[i]) sigaction(kSignals[i], &g_saved[i], nullptr);
        g_installed[i] = false;
    }
    g_armed = nullptr;
}
