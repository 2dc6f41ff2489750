// Decryption of a large regular file with the reading spread over the
// threads. The body is cut into units; each thread takes the next unit's
// ticket, reads the unit at its offset together with the ciphertext block in
// front of it (its chaining value) in one preadv, and decrypts it in place in
// a ring of unit slots. The units are written in order: into a regular
// file by whichever thread completes a group of them (one at a time, by a
// token), so that the serial write runs on a thread that is running, not on
// one that a loaded scheduler keeps waiting; into anything else (a pipe, a
// terminal, a device) by the calling thread alone, which takes tickets itself
// while the next unit to write is not ready, so that signals such as SIGPIPE
// reach it as they would a program of one thread. A thread waits only for
// room in the ring or for the unit it writes next, on a futex after a few
// polls. The size, taken once, tells where the plaintext ends, so no
// coder is needed: the head block gives the vector.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
// A unit still not done this long after its ticket was taken (16 µs of
// work) has a thread that the scheduler set aside: a writer that waits for
// it reads and decrypts it again itself (roaming runs). Sleeps then last at
// most this long, so that a thread looks again.
constexpr long kLateNs = 500'000;

struct alignas(64) Slot {
    std::atomic<uint64_t> ready{0};  // ticket + 1 of the unit it holds, decrypted
    // errno of its read (EIO: the input ended), stored before `ready`; atomic
    // because a roaming thread may look at a slot as it is taken again
    std::atomic<int> fault{0};
    std::atomic<uint32_t> busy{0};     // a thread reads or decrypts into the slot
    std::atomic<int64_t> since{0};     // when, stored before `taken`
    std::atomic<uint64_t> taken{0};    // ticket + 1 of that thread's unit
    std::atomic<uint64_t> redone{0};   // ticket + 1 of a unit a writer did again
};

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

ZqvUnitSeam unit_seam = nullptr;

struct Ring {
    Run* run = nullptr;
    const BlowfishContext* ctx = nullptr;
    int fd = -1;
    uint64_t body = 0;   // ciphertext bytes to decrypt, from offset 8
    uint64_t units = 0;  // tickets in all
    uint32_t unit = 0, count = 0;  // bytes per unit, slots in the ring
    uint32_t group = 1;            // units a write takes (less at the ring's end)
    uint64_t plain = 0;            // plaintext bytes, which the last write ends at
    unsigned char iv[8] = {};
    unsigned char* area = nullptr;  // count * unit bytes
    Slot* slot = nullptr;
    alignas(64) std::atomic<uint64_t> next{0};  // the next ticket
    alignas(64) std::atomic<uint64_t> written{0};
    ZqvWaitWord room;  // changes when `written` does, and at a stop
    alignas(64) std::atomic<uint64_t> wanted{UINT64_MAX};  // the unit the writer waits for
    ZqvWaitWord done;   // changes when that unit is ready, and at the end
    std::atomic<bool> stop{false};
    bool roam = false;  // any thread writes a ready group (a regular file)
    alignas(64) std::atomic<bool> writing{false};  // the token to write
    std::atomic<int> result{ZQV_OK};  // a roaming run's first failure
    // A late unit done again by a writer: its ticket + 1 (0: none) and its
    // plaintext. Written by the token's holder only; one at a time.
    std::atomic<uint64_t> stolen{0};
    std::atomic<uint32_t> watchers{0};  // workers started, to pick the watchers
    unsigned char* spare = nullptr;  // unit bytes
};

// Reads and decrypts unit t into p; returns the read's errno, or 0.
int read_unit(Ring& r, uint64_t t, unsigned char* p) {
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
    return fault;
}

// Reads and decrypts unit t into its slot.
void do_unit(Ring& r, uint64_t t) {
    Slot& s = r.slot[t % r.count];
    if (r.roam) {  // only roaming writers do late units again
        s.busy.store(1);
        s.since.store(now_ns());
        s.taken.store(t + 1);
    }
    if (unit_seam != nullptr) unit_seam(t, false);
    s.fault.store(read_unit(r, t, r.area + (t % r.count) * r.unit), std::memory_order_relaxed);
    s.ready.store(t + 1);
    if (r.roam) s.busy.store(0);
    if (r.wanted.load() == t) {
        r.done.value.fetch_add(1);
        zqv_wake_all(r.done);
    }
    // Done again by a writer: a thread may wait for the slot.
    if (s.redone.load() == t + 1) {
        r.room.value.fetch_add(1);
        zqv_wake_all(r.room);
    }
}

void wake_one(ZqvWaitWord& w) {
    if (w.sleepers.load() != 0) syscall(SYS_futex, &w.value, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The end of the write that starts at unit w: the next group boundary, the
// ring's end or the input's. Fixed boundaries make a run's writes the same
// whatever the timing (a test fails its last one).
uint64_t group_end(const Ring& r, uint64_t w) {
    return std::min({r.units, w + (r.count - w % r.count), (w / r.group + 1) * r.group});
}

// How far from unit w the units are ready, up to `limit`; a unit whose read
// failed ends the stretch, with its errno in `fault`.
uint64_t ready_to(const Ring& r, uint64_t w, uint64_t limit, int& fault) {
    fault = 0;
    const uint64_t stolen = r.stolen.load();
    for (; w < limit; ++w) {
        if (stolen == w + 1) continue;
        if (r.slot[w % r.count].ready.load() != w + 1) break;
        if ((fault = r.slot[w % r.count].fault.load(std::memory_order_relaxed)) != 0) break;
    }
    return w;
}

// Whether unit u's thread took its ticket over kLateNs ago and is not done.
bool late(const Ring& r, uint64_t u) {
    const Slot& s = r.slot[u % r.count];
    if (u >= r.next.load() || s.taken.load() != u + 1) return false;
    return s.ready.load() != u + 1 && now_ns() - s.since.load() >= kLateNs;
}

// Whether the group at unit w can be written: all of it ready, or a unit
// in it whose read failed.
bool group_ready(const Ring& r, uint64_t w) {
    int fault = 0;
    const uint64_t limit = group_end(r, w);
    return ready_to(r, w, limit, fault) == limit || fault != 0;
}

// With the token: reads and decrypts late unit u into the spare buffer;
// false if the read fails (then its own thread tells).
bool steal(Ring& r, uint64_t u) {
    if (unit_seam != nullptr) unit_seam(u, true);
    if (read_unit(r, u, r.spare) != 0) return false;
    r.slot[u % r.count].redone.store(u + 1);
    r.stolen.store(u + 1);
    return true;
}

// Slots free for tickets.
uint64_t free_slots(const Ring& r) {
    return r.written.load() + r.count - r.next.load(std::memory_order_relaxed);
}

// Wakes one sleeper, which wakes the next (try_unit), once `least` slots
// are free.
void wake_for_room(Ring& r, uint32_t least) {
    if (free_slots(r) >= least) wake_one(r.room);
}

// Writes the plaintext bytes [from, to) of the ring's slots, from the spare
// buffer for a stolen unit.
int write_range(Ring& r, uint64_t from, uint64_t to) {
    const uint64_t stolen = r.stolen.load();
    const uint64_t s_from = stolen == 0 ? to : std::clamp((stolen - 1) * r.unit, from, to);
    const uint64_t s_to = stolen == 0 ? to : std::clamp(stolen * r.unit, from, to);
    const auto in_ring = [&](uint64_t a) { return r.area + ((a / r.unit) % r.count) * r.unit + a % r.unit; };
    int rc = ZQV_OK;
    if (s_from > from) rc = write_out(*r.run, in_ring(from), static_cast<size_t>(s_from - from));
    if (rc == ZQV_OK && s_to > s_from) {
        rc = write_out(*r.run, r.spare + (s_from - (stolen - 1) * r.unit), static_cast<size_t>(s_to - s_from));
        r.stolen.store(0);
    }
    if (rc == ZQV_OK && to > s_to) rc = write_out(*r.run, in_ring(s_to), static_cast<size_t>(to - s_to));
    return rc;
}

// Writes units [w, end) and frees their slots.
int write_units(Ring& r, uint64_t w, uint64_t end) {
    Run& run = *r.run;
    const int rc = write_range(r, w * r.unit, std::min(end * r.unit, r.plain));
    run.consumed = 8 + std::min(end * r.unit, r.body);
    if (run.progress != nullptr) __atomic_store_n(&run.progress->done, run.consumed, __ATOMIC_RELAXED);
    r.written.store(end, std::memory_order_release);
    r.room.value.fetch_add(1);
    return rc;
}

// A read that failed: a cut input ends before the plaintext its size coded.
int read_fault(Run& run, int fault) {
    run.err = fault;
    return fault == EIO ? ZQV_EPARTIAL : ZQV_EREAD;
}

// Ends a roaming run: every unit written, or its first failure.
void end_run(Ring& r, int rc) {
    int ok = ZQV_OK;
    if (rc != ZQV_OK) r.result.compare_exchange_strong(ok, rc);
    r.stop.store(true);
    r.room.value.fetch_add(1);
    zqv_wake_all(r.room);
    r.done.value.fetch_add(1);
    zqv_wake_all(r.done);
}

// With the token: writes the group at `written` once all of it is ready;
// false when it is not.
bool write_group(Ring& r) {
    if (r.stop.load()) return false;
    const uint64_t w = r.written.load(std::memory_order_relaxed);
    int fault = 0;
    const uint64_t limit = group_end(r, w);
    uint64_t end = ready_to(r, w, limit, fault);
    if (end < limit && fault == 0) {
        // Held up by a late unit: done again here, into the spare buffer; if
        // that holds one already, the units up to it are written first, so
        // that the spare is free for the next.
        if (!late(r, end)) return false;
        if (const uint64_t held = r.stolen.load(); held != 0) {
            end = held;
        } else {
            if (!steal(r, end)) return false;
            end = ready_to(r, w, limit, fault);
            if (end < limit && fault == 0) return false;
        }
    }
    // Once per write, which takes at most the ring.
    if (cancelled(*r.run)) {
        r.run->err = ECANCELED;
        end_run(r, ZQV_ECANCELED);
        return true;
    }
    int rc = end > w ? write_units(r, w, end) : ZQV_OK;
    if (fault != 0 && rc == ZQV_OK) rc = read_fault(*r.run, fault);
    if (rc != ZQV_OK || end == r.units) end_run(r, rc);
    return true;
}

// Writes every group that is ready. A thread that finds the token taken
// leaves its group to the holder, who looks again once it lets go (the
// token's and the slots' atomics are sequentially consistent, so one of the
// two sees the other). Once it has let go, so that the wake stays off the
// serial part, the writer wakes every sleeper when half the ring is free:
// woken one by one, each waking the next, a loaded host's wake latency added
// up hop by hop while the writes ran dry (256 MiB into one tmpfs file beside
// 22 busy loops: 0.35-0.38 s, against 0.21-0.22 s woken at once).
void write_ready(Ring& r) {
    for (;;) {
        if (r.writing.exchange(true)) return;
        const bool wrote = write_group(r);
        r.writing.store(false);
        if (r.stop.load()) return;
        if (wrote) {
            if (free_slots(r) >= std::max(r.count / 2, 1u)) zqv_wake_all(r.room);
            continue;
        }
        if (!group_ready(r, r.written.load())) return;
    }
}

// Takes the next ticket if its slot is free now; false otherwise. A thread
// that takes one while more slots are free wakes one sleeper, which does the
// same: the wakes pass along, and stay off the writing thread.
bool try_unit(Ring& r) {
    uint64_t t = r.next.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t free_to = r.written.load(std::memory_order_acquire) + r.count;
        if (t >= r.units || t >= free_to) return false;
        // A late thread whose unit was done again may still write into it.
        if (r.slot[t % r.count].busy.load() != 0) return false;
        if (r.next.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
            if (t + 1 < free_to && t + 1 < r.units) wake_one(r.room);
            do_unit(r, t);
            if (r.roam) write_ready(r);
            return true;
        }
    }
}

// Waits for room in the ring. In a roaming run a watcher (the calling thread
// and the first two workers: a wake every 0.5 ms on every thread took 14 %
// more CPU time) sleeps for at most kLateNs, then looks for a group held up
// by a late unit.
void wait_room(Ring& r, uint32_t seen, bool watch) {
    if (!r.roam || !watch) {
        zqv_wait_change(r.room, seen, kSpins);
        return;
    }
    constexpr timespec late{0, kLateNs};
    if (zqv_wait_change(r.room, seen, kSpins, &late) == seen) write_ready(r);
}

// The end of a roaming run, once no ticket is left: the wait until its
// units are written (a watcher doing late ones again).
void wait_end(Ring& r, bool watch) {
    constexpr timespec late{0, kLateNs};
    for (;;) {
        const uint32_t seen = r.done.value.load();
        if (r.stop.load()) break;
        if (zqv_wait_change(r.done, seen, kSpins, watch ? &late : nullptr) == seen) write_ready(r);
    }
}

// A worker takes a ticket only when its slot is free: one that slept holding
// a ticket would be late with it once woken, and the ring would fill behind
// it again, lap after lap.
void* worker(void* arg) {
    Ring& r = *static_cast<Ring*>(arg);
    const bool watch = r.watchers.fetch_add(1) < 2;
    for (;;) {
        // The word first, then the stop: a stop that comes after this load
        // also changes the word, so the wait below cannot miss it.
        const uint32_t seen = r.room.value.load(std::memory_order_acquire);
        if (r.stop.load(std::memory_order_acquire)) break;
        if (r.next.load(std::memory_order_relaxed) >= r.units) {
            if (r.roam) wait_end(r, watch);
            break;
        }
        if (!try_unit(r)) wait_room(r, seen, watch);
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

void zqv_unit_seam(ZqvUnitSeam seam) { unit_seam = seam; }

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
    mem.size = size_t{r.count} * (r.unit + sizeof(Slot)) + r.unit;
    mem.p = mmap(nullptr, mem.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mem.p == MAP_FAILED) return kNoThreads;
    madvise(mem.p, mem.size, MADV_DONTDUMP);  // plaintext: no part of a core dump
    r.slot = new (mem.p) Slot[r.count];
    r.area = static_cast<unsigned char*>(mem.p) + size_t{r.count} * sizeof(Slot);
    r.spare = r.area + size_t{r.count} * r.unit;

    if (const int rc = read_head(run, r.fd, r.iv); rc != ZQV_OK) return rc;
    BlowfishDecryptBuffer(run.ctx, r.iv, 8);
    run.consumed = 8;

    r.run = &run;
    r.plain = plain;
    struct stat st {};
    r.roam = r.units != 0 && fstat(run.out, &st) == 0 && S_ISREG(st.st_mode);

    Workers workers;
    workers.start(r, threads - 1);
    int rc = ZQV_OK;
    if (r.roam) {
        // A thread among the others, until no ticket is left; then the wait
        // for the units still in flight, which their threads write (or a
        // waiting thread, if they are late).
        for (;;) {
            const uint32_t seen = r.room.value.load(std::memory_order_acquire);
            if (r.stop.load() || r.next.load(std::memory_order_relaxed) >= r.units) break;
            if (!try_unit(r)) wait_room(r, seen, true);
        }
        wait_end(r, true);
        workers.join(r);
        rc = r.result.load();
    }
    for (uint64_t w = 0; !r.roam && w < r.units && rc == ZQV_OK;) {
        // Once per write, which takes at most the ring.
        if (cancelled(run)) {
            run.err = ECANCELED;
            rc = ZQV_ECANCELED;
            break;
        }
        // The next write, once all its units are ready.
        const uint64_t limit = group_end(r, w);
        int fault = 0;
        uint64_t end = w;
        for (;;) {
            end = ready_to(r, end, limit, fault);
            if (end == limit || fault != 0) break;
            // Not all there yet: help, or wait for the first missing unit.
            r.wanted.store(end);
            const uint32_t seen = r.done.value.load();
            if (r.slot[end % r.count].ready.load() == end + 1) continue;
            if (!try_unit(r)) zqv_wait_change(r.done, seen, kSpins);
        }
        if (end > w) {
            rc = write_units(r, w, end);
            w = end;
            // Only once half the ring is free: a wake costs the waker more
            // than a write of a group into a slow file, and a writer that
            // woke a worker per write ran at 0.7 of its write rate there.
            wake_for_room(r, std::max(r.count / 2, 1u));
        }
        if (fault != 0 && rc == ZQV_OK) rc = read_fault(run, fault);
    }
    workers.join(r);
    explicit_bzero(r.iv, sizeof r.iv);
    return rc;  // transfer wipes the calling thread's stack
}

} // namespace zqv_codec
