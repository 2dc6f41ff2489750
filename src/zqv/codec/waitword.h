// Internal to the codec: a 32-bit word that threads sleep on (futex) until it
// changes, after a few busy polls. Who changes it wakes the sleepers, if any:
// the counter saves a system call per change otherwise.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

struct ZqvWaitWord {
    std::atomic<uint32_t> value{0};
    std::atomic<uint32_t> sleepers{0};
};
// The futex waits on the word itself.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

inline void zqv_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

inline void zqv_wake_all(ZqvWaitWord& w) {
    if (w.sleepers.load() != 0)
        syscall(SYS_futex, &w.value, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline void zqv_store_and_wake(ZqvWaitWord& w, uint32_t v) {
    w.value.store(v);
    zqv_wake_all(w);
}

// A futex wait for at most `timeout` (or without one). A 32-bit system
// whose timespec has a 64-bit tv_sec (_TIME_BITS=64) needs the call that
// takes that layout; where its kernel lacks the call, the wait has no
// timeout, which only makes it last until the word changes.
inline long zqv_futex_wait(std::atomic<uint32_t>& word, uint32_t old, const timespec* timeout) {
#if defined(SYS_futex_time64) && !defined(__LP64__)
    if (timeout != nullptr && sizeof(timeout->tv_sec) == 8) {
        const long rc = syscall(SYS_futex_time64, &word, FUTEX_WAIT_PRIVATE, old, timeout, nullptr, 0);
        if (rc == 0 || errno != ENOSYS) return rc;
        timeout = nullptr;
    }
#endif
    return syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, old, timeout, nullptr, 0);
}

// Polls `spins` times, then sleeps, until the word no longer holds `old`, or
// for at most `timeout` of sleep when one is given; returns its value.
inline uint32_t zqv_wait_change(ZqvWaitWord& w, uint32_t old, int spins, const timespec* timeout = nullptr) {
    uint32_t v = w.value.load(std::memory_order_acquire);
    for (int i = 0; v == old && i < spins; ++i) {
        zqv_cpu_relax();
        v = w.value.load(std::memory_order_acquire);
    }
    while (v == old) {
        w.sleepers.fetch_add(1);
        long rc = 0;
        if (w.value.load() == old)
            rc = zqv_futex_wait(w.value, old, timeout);
        const bool timed_out = rc != 0 && errno == ETIMEDOUT;
        w.sleepers.fetch_sub(1);
        v = w.value.load(std::memory_order_acquire);
        if (timed_out) break;
    }
    return v;
}
