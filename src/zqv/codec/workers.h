// Internal to the codec: how the decryption threads start. They block every
// signal, so that signals stay with the caller's thread, and run on a small
// stack, which keeps the resident set small.
#pragma once

#include <csignal>
#include <cstddef>
#include <pthread.h>

// The sanitizers need more stack than the code itself: the default for them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kZqvWorkerStack = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kZqvWorkerStack = 0;
#else
inline constexpr size_t kZqvWorkerStack = 64 << 10;
#endif
#else
inline constexpr size_t kZqvWorkerStack = 64 << 10;
#endif

// Starts up to `want` threads running fn(arg), their ids into tid[0..];
// returns how many started (fewer when the system refuses more).
inline unsigned zqv_start_workers(pthread_t* tid, unsigned want, void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    if (want == 0 || pthread_attr_init(&attr) != 0) return 0;
    if (kZqvWorkerStack != 0) pthread_attr_setstacksize(&attr, kZqvWorkerStack);
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    unsigned n = 0;
    while (n < want && pthread_create(&tid[n], &attr, fn, arg) == 0) ++n;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    return n;
}
