// When threads pay, in one place: the CPUs are counted only once an input is
// large enough for them (reading the cgroup's quota takes some tens of
// microseconds), and the count grows with the input.
#include "policy.h"

#include <algorithm>
#include <atomic>
#include <sys/stat.h>

#include "batches.h"

namespace {

// The test seam (batches.h); 0 means the product's choice.
std::atomic<uint32_t> g_threads{0}, g_unit{0}, g_units{0}, g_from{0};

constexpr uint64_t kPerThread = 128 << 10; // input that pays for starting one more thread
constexpr uint64_t kFrom = 768 << 10;      // below this, one thread is as fast
// A stream read on one thread overlaps with the program that writes it, and
// its end is not known: batches pay only once it is well under way.
constexpr uint64_t kStreamFrom = 2 << 20;
// A pipe delivers about as fast as three or four threads decrypt, so more
// only wait: 256 MiB from `cat` took 0.25 s and 0.5 s of CPU with 4, 0.32 s
// and 0.8 s with 15 (0.26 s and 1.4 s with 15 threads that polled 2000 times).
constexpr uint32_t kStreamThreads = 4;

// Writes into a file (pages to allocate) or a pipe (a reader that may lag)
// take as long as reading and decrypting; to a device such as /dev/null a
// hand-over to another thread costs more than the write.
bool slow_writes(int fd) {
    struct stat st {};
#if defined(__EMSCRIPTEN__)
    (void)st;
    (void)fd;
    return false;
#endif
    return fd >= 0 && fstat(fd, &st) == 0 &&
           (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// The threads a call may use: the caller's count, unless the seam forces one.
uint32_t max_threads(unsigned asked, uint32_t forced) {
#if defined(__EMSCRIPTEN__)
    // The page counts its workers itself and says how many.
    if (forced == 0 && asked == ZQV_THREADS_AVAILABLE) asked = 1;
#else
    if (forced == 0 && asked == ZQV_THREADS_AVAILABLE) asked = zqv_cpus_available();
#endif
    return std::clamp<uint32_t>(forced != 0 ? forced : asked, 1, ZQV_BATCH_MAX_THREADS);
}

} // namespace

void zqv_batch_tune(const ZqvBatchTuning* t) {
    const ZqvBatchTuning none{};
    if (t == nullptr) t = &none;
    g_threads.store(t->threads, std::memory_order_relaxed);
    g_unit.store(t->unit, std::memory_order_relaxed);
    g_units.store(t->units, std::memory_order_relaxed);
    g_from.store(t->from, std::memory_order_relaxed);
}

ZqvBatchTuning zqv_batch_tuning() {
    return ZqvBatchTuning{g_threads.load(std::memory_order_relaxed), g_unit.load(std::memory_order_relaxed),
                          g_units.load(std::memory_order_relaxed), g_from.load(std::memory_order_relaxed)};
}

unsigned zqv_decrypt_threads(uint64_t size, unsigned threads) {
    const ZqvThreadAsk ask{true, size, false, threads};
    const uint32_t n = zqv_thread_plan(ask).decrypting;
    return n < 1 ? 1 : n;
}

ZqvThreadPlan zqv_thread_plan(const ZqvThreadAsk& a) {
    const ZqvBatchTuning seam = zqv_batch_tuning();
    ZqvThreadPlan plan{};
    if (!a.decrypt) {
        // Encryption is one chain: its only other thread is a writer.
        plan.writer = a.asked > 1 && slow_writes(a.out_fd);
        return plan;
    }
    if (a.running == 0) {
        // The first ask: whether threads pay at all, and at most how many.
        const uint64_t from = seam.from != 0 ? seam.from : a.stream ? kStreamFrom : kFrom;
        if (a.bytes < from) return plan;
        uint32_t most = max_threads(a.asked, seam.threads);
        if (a.stream && seam.threads == 0) most = std::min(most, kStreamThreads);
        plan.decrypting = seam.from != 0 || a.stream
                              ? most
                              : static_cast<uint32_t>(std::clamp<uint64_t>(a.bytes / kPerThread, 1, most));
    } else if (seam.threads != 0) {
        plan.decrypting = std::min(seam.threads, a.asked);
    } else {
        // At each batch: as many as the input is worth, within the first answer.
        plan.decrypting = static_cast<uint32_t>(std::clamp<uint64_t>(a.bytes / kPerThread, 1, a.asked));
        // A stream may end with the batch at hand: its threads at most double
        // from one batch to the next, so that a short one starts few.
        if (a.stream) plan.decrypting = std::min(plan.decrypting, 2 * a.running);
    }
    // Workers that read their own units leave the calling thread free to
    // write; otherwise it reads, and a thread of its own writes where writes
    // are slow.
    plan.workers_read = plan.decrypting > 1 && a.readable_at_offsets;
    plan.writer = plan.decrypting > 1 && !plan.workers_read && slow_writes(a.out_fd);
    return plan;
}
