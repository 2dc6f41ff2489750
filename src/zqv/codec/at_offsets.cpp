// Decryption of a large regular file with the reading spread over the
// threads. The body is cut into units; each thread takes the next unit's
// ticket, reads the unit at its offset together with the ciphertext block in
// front of it (its chaining value) in one preadv, and decrypts it in place in
// a ring of unit slots. The calling thread writes the units in order, and
// takes tickets itself while the next one to write is not ready. A thread
// waits only for room in the ring or for that next unit, on a futex after a
// few polls. The size, taken once, tells where the plaintext ends, so no
// coder is needed: the head block gives the vector.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "batches.h"
#include "transfer.h"
#include "scrub.h"
#include "waitword.h"
#include "workers.h"

namespace zqv_codec {

namespace {

// 16 KiB units in 2 slots a thread took 5 % less CPU time than 8 KiB in 4 (half
// the reads), in the same 480 KiB for 15 threads.
constexpr uint32_t kUnit = 16 << 10;
constexpr uint32_t kWriteBytes = 64 << 10;  // a write: 4 units
constexpr uint32_t kSlotsPerThread = 2;  // ring slack, so that no thread waits for a slow one
// Polls before a sleep: about a microsecond. Work is handed on unit by
// unit, so a wait that polls long only burns the CPU that others could use.
constexpr int kSpins = 64;

struct alignas(64) Slot {
    std::atomic<uint64_t> ready{0};  // ticket + 1 of the unit it holds, decrypted
    int fault = 0;                   // errno of its read (EIO: the input ended), before ready
};

struct Ring {
    const BlowfishContext* ctx = nullptr;
    int fd = -1;
    uint64_t body = 0;   // ciphertext bytes to decrypt, from offset 8
    uint64_t units = 0;  // tickets in all
    uint32_t unit = 0, count = 0;  // bytes per unit, slots in the ring
    uint32_t group = 1;            // units a write takes (less at the ring's end)
    unsigned char iv[8] = {};
    unsigned char* area = nullptr;  // count * unit bytes
    Slot* slot = nullptr;
    alignas(64) std::atomic<uint64_t> next{0};  // the next ticket
    alignas(64) std::atomic<uint64_t> written{0};
    ZqvWaitWord room;  // changes when `written` does, and at a stop
    alignas(64) std::atomic<uint64_t> wanted{UINT64_MAX};  // the unit the writer waits for
    ZqvWaitWord done;   // changes when that unit is ready
    std::atomic<bool> stop{false};
};

// Reads and decrypts unit t into its slot.
void do_unit(Ring& r, uint64_t t) {
    Slot& s = r.slot[t % r.count];
    unsigned char* p = r.area + (t % r.count) * r.unit;
    const uint64_t off = t * r.unit;
    const auto len = static_cast<uint32_t>(std::min<uint64_t>(r.unit, r.body - off));
    unsigned char chain[8];
    iovec v[2] = {{chain, 8}, {p, len}};
    iovec* iv = v;
    int n_iov = 2;
    auto pos = static_cast<off_t>(off);  // 8 bytes in front of body offset `off`
    if (t == 0) {
        std::memcpy(chain, r.iv, 8);
        iv = v + 1;
        n_iov = 1;
        pos = 8;
    }
    int fault = 0;
    while (n_iov > 0) {
        const ssize_t n = preadv(r.fd, iv, n_iov, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fault = n < 0 ? errno : EIO;
            break;
        }
        pos += n;
        for (auto left = static_cast<size_t>(n); left != 0;) {
            const size_t step = std::min(left, iv->iov_len);
            iv->iov_base = static_cast<unsigned char*>(iv->iov_base) + step;
            iv->iov_len -= step;
            left -= step;
            if (iv->iov_len == 0) {
                ++iv;
                --n_iov;
            }
        }
    }
    if (fault == 0) {
        uint32_t cl, cr;
        std::memcpy(&cl, chain, 4);
        std::memcpy(&cr, chain + 4, 4);
        BlowfishCBCDecryptBuffer(r.ctx, p, len, &cl, &cr);
    }
    explicit_bzero(chain, sizeof chain);
    s.fault = fault;
    s.ready.store(t + 1);
    if (r.wanted.load() == t) {
        r.done.value.fetch_add(1);
        zqv_wake_all(r.done);
    }
}

void wake_one(ZqvWaitWord& w) {
    if (w.sleepers.load() != 0) syscall(SYS_futex, &w.value, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Takes the next ticket if its slot is free now; false otherwise. A thread
// that takes one while more slots are free wakes one sleeper, which does the
// same: the wakes pass along, and stay off the writing thread.
bool try_unit(Ring& r) {
    uint64_t t = r.next.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t free_to = r.written.load(std::memory_order_acquire) + r.count;
        if (t >= r.units || t >= free_to) return false;
        if (r.next.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
            if (t + 1 < free_to && t + 1 < r.units) wake_one(r.room);
            do_unit(r, t);
            return true;
        }
    }
}

// A worker takes a ticket only when its slot is free: one that slept holding
// a ticket would be late with it once woken, and the ring would fill behind
// it again, lap after lap.
void* worker(void* arg) {
    Ring& r = *static_cast<Ring*>(arg);
    for (;;) {
        // The word first, then the stop: a stop that comes after this load
        // also changes the word, so the wait below cannot miss it.
        const uint32_t seen = r.room.value.load(std::memory_order_acquire);
        if (r.stop.load(std::memory_order_acquire) || r.next.load(std::memory_order_relaxed) >= r.units)
            break;
        if (!try_unit(r)) zqv_wait_change(r.room, seen, kSpins);
    }
    zqv_scrub_stack();
    return nullptr;
}

// The workers, which block every signal; fewer when threads cannot start.
struct Workers {
    pthread_t tid[ZQV_BATCH_MAX_THREADS] = {};
    uint32_t n = 0;
    void start(Ring& r, uint32_t want) {
        if (want > n) n += zqv_start_workers(&tid[n], want - n, worker, &r);
    }
    void join(Ring& r) {
        r.stop.store(true, std::memory_order_release);
        r.room.value.fetch_add(1);
        zqv_wake_all(r.room);
        for (uint32_t i = 0; i < n; ++i) pthread_join(tid[i], nullptr);
        n = 0;
    }
};

// The ring's memory, with all its pages from the start (a run's memory does
// not depend on its input's length), wiped before it goes: it held plaintext.
struct Memory {
    void* p = MAP_FAILED;
    size_t size = 0;
    ~Memory() {
        if (p == MAP_FAILED) return;
        explicit_bzero(p, size);
        munmap(p, size);
    }
};

// The 8 bytes at offset 0, read whole.
int read_head(Run& run, int fd, unsigned char* head) {
    size_t got = 0;
    while (got < 8) {
        const ssize_t n = pread(fd, head + got, 8 - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            run.err = n < 0 ? errno : EIO;
            return n < 0 ? ZQV_EREAD : ZQV_EPARTIAL;
        }
        got += static_cast<size_t>(n);
    }
    return ZQV_OK;
}

} // namespace

int decrypt_at_offsets(Run& run, uint64_t size, uint32_t threads) {
    const ZqvBatchTuning seam = zqv_batch_tuning();
    threads = std::clamp<uint32_t>(threads, 1, ZQV_BATCH_MAX_THREADS);
    Ring r;
    r.ctx = run.ctx;
    r.fd = fileno(run.in);
    const uint64_t plain = size - 2 * (size % 8) - 8;
    r.body = (plain + 7) & ~uint64_t{7};
    r.unit = seam.unit >= 8 ? seam.unit & ~7u : kUnit;
    r.count = seam.units != 0 ? seam.units : kSlotsPerThread * threads;
    r.units = (r.body + r.unit - 1) / r.unit;
    r.group = std::max<uint32_t>(1, kWriteBytes / r.unit);

    Memory mem;
    mem.size = size_t{r.count} * (r.unit + sizeof(Slot));
    mem.p = mmap(nullptr, mem.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mem.p == MAP_FAILED) return kNoThreads;
    madvise(mem.p, mem.size, MADV_DONTDUMP);  // plaintext: no part of a core dump
    r.slot = new (mem.p) Slot[r.count];
    r.area = static_cast<unsigned char*>(mem.p) + size_t{r.count} * sizeof(Slot);

    if (const int rc = read_head(run, r.fd, r.iv); rc != ZQV_OK) return rc;
    BlowfishDecryptBuffer(run.ctx, r.iv, 8);
    run.consumed = 8;

    Workers workers;
    workers.start(r, threads - 1);
    int rc = ZQV_OK;
    for (uint64_t w = 0; w < r.units && rc == ZQV_OK;) {
        // Once per write, which takes at most the ring.
        if (cancelled(run)) {
            run.err = ECANCELED;
            rc = ZQV_ECANCELED;
            break;
        }
        // The next write: the units up to the next group boundary (or the
        // ring's end, or the input's), once all are ready. Fixed boundaries
        // make a run's writes the same whatever the timing (a test fails
        // its last one).
        uint64_t end = w;
        const uint64_t limit =
            std::min({r.units, w + (r.count - w % r.count), (w / r.group + 1) * r.group});
        int fault = 0;
        for (;;) {
            while (end < limit && r.slot[end % r.count].ready.load(std::memory_order_acquire) == end + 1) {
                if ((fault = r.slot[end % r.count].fault) != 0) break;
                ++end;
            }
            if (end == limit || fault != 0) break;
            // Not all there yet: help, or wait for the first missing unit.
            r.wanted.store(end);
            const uint32_t seen = r.done.value.load();
            if (r.slot[end % r.count].ready.load() == end + 1) continue;
            if (!try_unit(r)) zqv_wait_change(r.done, seen, kSpins);
        }
        if (end > w) {
            const uint64_t from = w * r.unit;
            const uint64_t to = std::min(end * r.unit, plain);
            rc = write_out(run, r.area + (w % r.count) * r.unit, static_cast<size_t>(to - from));
            run.consumed = 8 + std::min(end * r.unit, r.body);
            if (run.progress != nullptr)
                __atomic_store_n(&run.progress->done, run.consumed, __ATOMIC_RELAXED);
            r.written.store(end, std::memory_order_release);
            // Sleepers are woken only once half the ring is free, then one,
            // which wakes the next (try_unit). A wake costs the waker more
            // than a write of a group into a slow file, so a writer that
            // woke a worker per write ran at 0.7 of its write rate there;
            // units not taken by then it takes itself.
            r.room.value.fetch_add(1);
            if (end + r.count - r.next.load(std::memory_order_relaxed) >= std::max(r.count / 2, 1u))
                wake_one(r.room);
            w = end;
        }
        if (fault != 0 && rc == ZQV_OK) {
            // A cut input ends before the plaintext its size coded.
            run.err = fault;
            rc = fault == EIO ? ZQV_EPARTIAL : ZQV_EREAD;
        }
    }
    workers.join(r);
    explicit_bzero(r.iv, sizeof r.iv);
    zqv_scrub_stack();
    return rc;
}

} // namespace zqv_codec
