#include "batches.h"
#include "scrub.h"
#include "waitword.h"
#include "workers.h"
#include "policy.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <linux/futex.h>
#include <new>
#include <string.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Bytes a thread takes at a time. Three batches of two units a thread (one
// read, one decrypted, one written by a writer thread) stay well within the
// memory budget with 15 threads: 720 KiB. Smaller units cost speed.
constexpr uint32_t kUnit = 8 << 10;
constexpr uint32_t kBatch = 2 * 15 * kUnit;
constexpr uint32_t kMaxUnit = 1 << 20;

// Batches in flight at once: the one being decrypted and the next. (Three,
// one for each buffer, measured no faster on a loaded machine.)
constexpr uint32_t kSlots = 2;

// Busy polls before a thread sleeps: a few microseconds. Batches serve a
// pipe or standard input, whose reads come at the writer's pace; 2000 polls
// (45 us) kept each worker spinning about half its time, and made a loaded
// machine's piped decryption 1.6 to 2.2 times slower than 200.
constexpr int kSpins = 200;

// The test seam; 0 means the product's choice.

} // namespace

namespace {

constexpr size_t round64(size_t n) { return (n + 63) & ~size_t{63}; }

} // namespace

// One batch in flight. The plain fields are written by the submitting thread
// before it publishes the ticket, and read by a worker only while it holds a
// unit of the batch, which keeps the slot from being reused.
struct alignas(64) ZqvBatchSlot {
    // Batch number (high 32 bits), unit count (16 bits), next unit (16 bits).
    std::atomic<uint64_t> ticket{0};
    // Low 16 bits of the batch number, then the units decrypted: a thread
    // that waits for a batch sees the word change when the slot is reused.
    alignas(64) ZqvWaitWord done;
    unsigned char* data = nullptr;
    uint32_t len = 0;                            // bytes, whole blocks
    unsigned char chain[ZQV_BATCH_MAX_UNITS][8]; // ciphertext block before each unit
};

struct ZqvBatches {
    size_t size = 0; // of the mapping that holds it and the buffers
    const BlowfishContext* ctx = nullptr;
    uint32_t unit = 0, batch = 0; // batch: bytes per batch, a whole number of units
    uint32_t max_threads = 1;     // for this call, the caller included
    bool stream = false;          // input of unknown length: threads are added gradually
    unsigned char* area[ZQV_BATCH_BUFFERS] = {nullptr, nullptr};
    std::atomic<uint32_t> seq{0}; // batches submitted so far; the first is number 1
    uint32_t workers = 0; // threads started
    pthread_t tid[ZQV_BATCH_MAX_THREADS] = {};
    ZqvBatchSlot slot[kSlots];
    alignas(64) ZqvWaitWord published; // number of the newest batch
    std::atomic<uint32_t> stop{0};
};

namespace {

void decrypt_unit(const ZqvBatches& b, ZqvBatchSlot& sl, uint32_t u) {
    const uint32_t off = u * b.unit;
    uint32_t cl, cr;
    std::memcpy(&cl, sl.chain[u], 4);
    std::memcpy(&cr, sl.chain[u] + 4, 4);
    BlowfishCBCDecryptBuffer(b.ctx, sl.data + off, std::min(b.unit, sl.len - off), &cl, &cr);
}

// Takes and decrypts units of batch `seq` until none is left.
void take_units(ZqvBatches& b, uint32_t seq) {
    ZqvBatchSlot& sl = b.slot[seq % kSlots];
    uint64_t v = sl.ticket.load(std::memory_order_acquire);
    for (;;) {
        if (static_cast<uint32_t>(v >> 32) != seq) return; // done, and the slot reused
        const uint32_t n = (v >> 16) & 0xFFFF, u = v & 0xFFFF;
        if (u >= n) return;
        if (!sl.ticket.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
            continue;
        decrypt_unit(b, sl, u);
        if (((sl.done.value.fetch_add(1) + 1) & 0xFFFF) == n) zqv_wake_all(sl.done);
        ++v;
    }
}

void* worker(void* arg) {
    ZqvBatches& b = *static_cast<ZqvBatches*>(arg);
    uint32_t seq = 1;
    for (;;) {
        uint32_t p = b.published.value.load(std::memory_order_acquire);
        while (p < seq && b.stop.load(std::memory_order_acquire) == 0) p = zqv_wait_change(b.published, p, kSpins);
        if (b.stop.load(std::memory_order_acquire) != 0) {
            zqv_scrub_stack();
            return nullptr;
        }
        // A slot is reused only once its batch is done: everything before
        // the newest kSlots is finished.
        if (p >= kSlots) seq = std::max(seq, p - (kSlots - 1));
        take_units(b, seq);
        ++seq;
    }
}

uint32_t threads_for(const ZqvBatches& b, uint64_t bytes) {
    ZqvThreadAsk ask{true, bytes, b.stream, b.max_threads};
    ask.running = b.workers + 1;
    return zqv_thread_plan(ask).decrypting;
}

// Starts workers until `want` threads decrypt, the caller included.
void grow(ZqvBatches& b, uint32_t want) {
    if (b.workers + 1 >= want) return;
    b.workers += zqv_start_workers(&b.tid[b.workers], want - 1 - b.workers, worker, &b);
    if (b.workers + 1 < want) b.max_threads = b.workers + 1; // do without the rest
}

} // namespace

ZqvBatches* zqv_batches_open(const BlowfishContext* ctx, bool stream, unsigned asked, int buffers) {
    const uint32_t threads = std::clamp<uint32_t>(asked, 1, ZQV_BATCH_MAX_THREADS);
    const ZqvBatchTuning seam = zqv_batch_tuning();
    uint32_t units = seam.units;
    if (units == 0) units = std::max<uint32_t>(2 * threads, 4);
    units = std::min(units, ZQV_BATCH_MAX_UNITS);
    // With fewer threads the units grow, so that a batch stays about as
    // large as with the most: fewer batches, and fewer hand-offs, for the
    // same memory.
    uint32_t unit = std::min(seam.unit, kMaxUnit) & ~7u;
    if (unit == 0) unit = std::max(kUnit, kBatch / units & ~7u);

    // One mapping for the state and the buffers, with all its pages from the
    // start: a run's memory does not depend on how long its input is, and no
    // page is first touched on the way.
    const size_t head = round64(sizeof(ZqvBatches));
    const size_t each = round64(ZQV_BATCH_CARRY + size_t{unit} * units + ZQV_BATCH_TAIL);
    buffers = std::clamp(buffers, 1, ZQV_BATCH_BUFFERS);
    const size_t size = head + static_cast<size_t>(buffers) * each;
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                     -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    madvise(mem, size, MADV_DONTDUMP); // plaintext: no part of a core dump
    ZqvBatches* b = new (mem) ZqvBatches;
    b->size = size;
    b->ctx = ctx;
    b->stream = stream;
    b->unit = unit;
    b->batch = unit * units;
    b->max_threads = threads;
    for (int i = 0; i < buffers; ++i)
        b->area[i] = static_cast<unsigned char*>(mem) + head + static_cast<size_t>(i) * each;
    return b;
}

uint32_t zqv_batches_size(const ZqvBatches* b) { return b->batch; }

unsigned char* zqv_batches_area(ZqvBatches* b, int i) { return b->area[i]; }

uint32_t zqv_batches_submit(ZqvBatches* b, unsigned char* p, uint32_t len, const unsigned char* chain,
                            uint64_t bytes) {
    const uint32_t seq = b->seq.load(std::memory_order_relaxed) + 1;
    b->seq.store(seq, std::memory_order_relaxed);
    if (seq > kSlots) zqv_batches_wait(b, seq - kSlots); // the slot's last batch
    ZqvBatchSlot& sl = b->slot[seq % kSlots];
    const uint32_t n = (len + b->unit - 1) / b->unit;
    std::memcpy(sl.chain[0], chain, 8);
    for (uint32_t u = 1; u < n; ++u)
        std::memcpy(sl.chain[u], p + u * b->unit - 8, 8);
    sl.data = p;
    sl.len = len;
    sl.done.value.store(seq << 16, std::memory_order_relaxed);
    sl.ticket.store(uint64_t{seq} << 32 | uint64_t{n} << 16, std::memory_order_release);
    zqv_store_and_wake(b->published, seq);
    grow(*b, threads_for(*b, bytes));
    return seq;
}

void zqv_batches_wait(ZqvBatches* b, uint32_t seq) {
    if (seq == 0 || seq > b->seq.load(std::memory_order_relaxed)) return;
    take_units(*b, seq);
    ZqvBatchSlot& sl = b->slot[seq % kSlots];
    const uint64_t v = sl.ticket.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(v >> 32) != seq) return; // slot reused: long done
    const uint32_t n = (v >> 16) & 0xFFFF, tag = seq & 0xFFFF;
    for (uint32_t d = sl.done.value.load(std::memory_order_acquire); d >> 16 == tag && (d & 0xFFFF) < n;)
        d = zqv_wait_change(sl.done, d, kSpins);
}

void zqv_batches_close(ZqvBatches* b) {
    if (b == nullptr) return;
    const uint32_t last = b->seq.load(std::memory_order_relaxed);
    for (uint32_t k = last > kSlots ? last - kSlots + 1 : 1; k <= last; ++k) zqv_batches_wait(b, k);
    b->stop.store(1, std::memory_order_release);
    zqv_store_and_wake(b->published, last + 1);
    for (uint32_t i = 0; i < b->workers; ++i)
        pthread_join(b->tid[i], nullptr);
    // The buffers held plaintext.
    const size_t size = b->size;
    unsigned char* const end = reinterpret_cast<unsigned char*>(b) + size;
    if (b->area[0] != nullptr) explicit_bzero(b->area[0], static_cast<size_t>(end - b->area[0]));
    b->~ZqvBatches();
    munmap(b, size);
}
