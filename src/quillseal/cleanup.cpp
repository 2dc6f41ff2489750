#include "cleanup.h"

#include <csignal>
#include <cstdlib>

#include "zqv.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

extern "C" void remove_and_reraise(int sig) {
    zqv_remove_temporaries();
    // The signal stays blocked until this handler returns; then the default
    // action ends the process with the signal's usual status.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

} // namespace

void CleanUpOnEarlyEnd() {
    struct sigaction sa {};
    sa.sa_handler = remove_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    for (int s : kSignals) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            sigaction(s, &sa, nullptr);
    }
    std::atexit(zqv_remove_temporaries);
}
