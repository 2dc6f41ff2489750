// The progress line and the thread that draws it.
//
// The transcoder stores its progress with atomic stores; a thread of the
// front end reads them five times a second and draws. A signal that ends the
// run while the line is shown erases it first: once the line is first drawn,
// the thread puts a handler in front of whatever disposition it finds (the
// program's clean-up of a hidden output, installed before the run, or a
// parent's choice). The handler erases the line, restores that disposition and
// raises the signal again, so the clean-up or the default action follows as
// if the handler had never been there.
#include "progress.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// --- Formatting -----------------------------------------------------------------

// A byte count in binary units with three significant digits: "512 B",
// "1.50 KiB", "15.2 MiB", "210 GiB". Shown values stay below 1000.
std::string bytes(double v) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    unsigned u = 0;
    while (v >= 999.5 && u + 1 < std::size(kUnits)) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0) {
        std::snprintf(buf, sizeof buf, "%.0f B", v);
    } else {
        const char* fmt = v < 9.995 ? "%.2f %s" : v < 99.95 ? "%.1f %s" : "%.0f %s";
        std::snprintf(buf, sizeof buf, fmt, v, kUnits[u]);
    }
    return buf;
}

// "0:07", "12:34", "1:02:03"; empty beyond 99 hours.
std::string clock_text(double seconds) {
    const auto s = static_cast<unsigned long>(std::ceil(seconds));
    if (s >= 100ul * 3600) return {};
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lu:%02lu", s / 60, s % 60);
    return buf;
}

} // namespace

std::string ProgressLine(uint64_t done, uint64_t total, double rate, unsigned columns) {
    // The fields, most important first; each is kept only when it and all
    // before it fit.
    std::string fields[4];
    if (total != 0) {
        const double pct = done >= total ? 100 : std::floor(100.0 * static_cast<double>(done) /
                                                            static_cast<double>(total));
        char buf[8];
        std::snprintf(buf, sizeof buf, "%3u%%", static_cast<unsigned>(pct));
        fields[0] = buf;
        fields[1] = "  " + bytes(static_cast<double>(done)) + " of " + bytes(static_cast<double>(total));
        if (rate >= 0) fields[2] = "  " + bytes(rate) + "/s";
        if (rate > 0 && done < total) {
            const std::string left = clock_text(static_cast<double>(total - done) / rate);
            if (!left.empty()) fields[3] = "  " + left + " left";
        }
    } else {
        fields[0] = bytes(static_cast<double>(done));
        if (rate >= 0) fields[1] = "  " + bytes(rate) + "/s";
    }
    std::string line;
    for (const std::string& f : fields) {
        if (line.size() + f.size() >= columns) break;
        line += f;
    }
    return line;
}

namespace {

// --- Drawing --------------------------------------------------------------------

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int kNumSignals = sizeof kSignals / sizeof kSignals[0];
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kQuiet = std::chrono::seconds(1);
constexpr char kErase[] = "\r\x1b[K";

// Who may write to the terminal. The thread draws only from kIdle, through
// kDrawing; the signal handler and ProgressStop end it with kGone, and a
// draw that finds kGone when it is done acknowledges with kAcked.
enum State : int { kIdle, kDrawing, kGone, kAcked };
std::atomic<int> g_state{kIdle};
std::atomic<bool> g_shown{false}; // a line is on the screen

const zqv_progress* g_prog = nullptr;
std::thread* g_thread = nullptr;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;

// What each signal's disposition was when the handler went in front of it:
// g_prev for the handler to pass the signal on to, g_restore for
// ProgressStop to put back.
struct sigaction g_prev[kNumSignals];
struct sigaction g_restore[kNumSignals];
bool g_handled[kNumSignals];

void write_all(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Only the terminal's foreground job draws or erases: a run sent to the
// background leaves the screen, and the line the shell is editing, alone.
bool in_foreground() { return tcgetpgrp(STDERR_FILENO) == getpgrp(); }

// Takes the terminal from the drawing thread: waits (a tenth of a second at
// most) for a draw under way to finish, then erases the line.
void take_over() {
    if (g_state.exchange(kGone) == kDrawing) {
        const timespec ms{0, 1000000};
        for (int i = 0; i < 100 && g_state.load() != kAcked; ++i) nanosleep(&ms, nullptr);
    }
    if (g_shown.exchange(false) && in_foreground()) write_all(kErase, sizeof kErase - 1);
}

extern "C" void erase_and_reraise(int sig) {
    const int saved_errno = errno;
    take_over();
    for (int i = 0; i < kNumSignals; ++i) {
        if (kSignals[i] != sig) continue;
        // The signal is blocked while this runs; raised again, it reaches the
        // restored disposition as soon as the handler returns.
        sigaction(sig, &g_prev[i], nullptr);
        raise(sig);
    }
    errno = saved_errno;
}

// Puts the handler in front of each signal's disposition, apart from those
// that are ignored. The handler takes the terminal through g_state and
// g_shown, which only lock-free atomics make safe there: where they are not
// (checked when the program runs), a signal leaves the line on the screen.
void install_handlers() {
    if (!g_state.is_lock_free() || !g_shown.is_lock_free()) return;
    struct sigaction sa {};
    sa.sa_handler = erase_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    for (int i = 0; i < kNumSignals; ++i) {
        // g_prev is complete before the handler can run; g_restore has the
        // disposition actually replaced.
        if (sigaction(kSignals[i], nullptr, &g_prev[i]) != 0 || g_prev[i].sa_handler == SIG_IGN) continue;
        g_handled[i] = sigaction(kSignals[i], &sa, &g_restore[i]) == 0;
    }
}

// Puts back each disposition that the handler still stands in front of.
void remove_handlers() {
    for (int i = 0; i < kNumSignals; ++i) {
        if (!g_handled[i]) continue;
        g_handled[i] = false;
        struct sigaction cur {};
        if (sigaction(kSignals[i], nullptr, &cur) == 0 && cur.sa_handler == erase_and_reraise)
            sigaction(kSignals[i], &g_restore[i], nullptr);
    }
}

unsigned columns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

void draw(const std::string& line) {
    const std::string text = "\r" + line + "\x1b[K";
    int idle = kIdle;
    if (!g_state.compare_exchange_strong(idle, kDrawing)) return;
    g_shown = true;
    write_all(text.data(), text.size());
    int drawing = kDrawing;
    if (!g_state.compare_exchange_strong(drawing, kIdle)) g_state = kAcked;
}

// What the thread keeps from tick to tick.
struct Ticker {
    using clock = std::chrono::steady_clock;
    static constexpr int kSamples = 16; // the rate is taken over the last three seconds
    clock::time_point start = clock::now();
    clock::time_point when[kSamples];
    uint64_t seen[kSamples] = {};
    int count = 0;
    bool armed = false;

    void tick() {
        const clock::time_point now = clock::now();
        const uint64_t done = __atomic_load_n(&g_prog->done, __ATOMIC_RELAXED);
        const uint64_t total = __atomic_load_n(&g_prog->total, __ATOMIC_RELAXED);
        when[count % kSamples] = now;
        seen[count % kSamples] = done;
        ++count;
        // A nonzero count means the transcoder has read a chunk: its output
        // is open.
        if (now - start < kQuiet || done == 0) return;
        if (!armed) {
            install_handlers();
            armed = true;
        }
        const int oldest = count >= kSamples ? count % kSamples : 0;
        const double secs = std::chrono::duration<double>(now - when[oldest]).count();
        const double rate = secs > 0 ? static_cast<double>(done - seen[oldest]) / secs : -1;
        if (in_foreground()) draw(ProgressLine(done, total, rate, columns()));
    }
};

void run_thread() {
    Ticker t;
    std::unique_lock lock(g_mu);
    while (!g_cv.wait_for(lock, kTick, [] { return g_stop; })) {
        lock.unlock();
        t.tick();
        lock.lock();
    }
}

} // namespace

void ProgressStart(const zqv_progress* p) {
    if (g_thread != nullptr || !isatty(STDERR_FILENO)) return;
    g_prog = p;
    g_state = kIdle;
    g_stop = false;
    // The thread never takes the signals: they go to the main thread, where
    // the transcoder blocks them around making and dropping a hidden name.
    sigset_t block, saved;
    sigemptyset(&block);
    for (int s : kSignals) sigaddset(&block, s);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    try {
        g_thread = new std::thread(run_thread);
    } catch (...) {
        g_thread = nullptr; // no progress line; the run goes on without it
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    // A process that exits from inside the transcoder stops the thread too.
    static const bool at_exit = std::atexit(ProgressStop) == 0;
    (void)at_exit;
}

void ProgressStop() {
    if (g_thread == nullptr) return;
    {
        const std::lock_guard lock(g_mu);
        g_stop = true;
    }
    g_cv.notify_one();
    g_thread->join();
    delete g_thread;
    g_thread = nullptr;
    remove_handlers();
    take_over();
}
