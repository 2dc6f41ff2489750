// The encryption ring's writer thread.
#include "ring.h"

#include <signal.h>

#include <cerrno>

#include "output_sys.h"

int64_t zqv_ring_slow_write_us = 20;

namespace {

// One unit, resumed after a short write or an interrupting signal handler
// that returns, as the transcoder writes. Returns 0 or the errno of the failure.
int write_unit(ZqvRing* r, const unsigned char* p, size_t len) {
    while (len > 0) {
        const ssize_t w = zqv_sys_write(r->fd, p, len);
        if (w < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so EIO stands in; trying again could loop forever.
        if (w <= 0) return w < 0 ? errno : EIO;
        p += w;
        len -= static_cast<size_t>(w);
        if (r->named != nullptr) zqv_out_wrote(r->named, static_cast<size_t>(w));
    }
    return 0;
}

void* writer_thread(void* arg) {
    auto* r = static_cast<ZqvRing*>(arg);
    pthread_mutex_lock(&r->lock);
    for (;;) {
        while (r->written == r->submitted && !r->stop)
            pthread_cond_wait(&r->work, &r->lock);
        // A stop still drains the ring: with 5 units submitted and 3 written, units 3 and 4 go out
        // before the loop ends.
        if (r->written == r->submitted || r->err != 0) break;
        const int slot = static_cast<int>(r->written % ZqvRing::kSlots);
        const unsigned char* p = r->unit[slot];
        const size_t n = r->len[slot];
        const uint32_t batch = r->batch[slot];
        // Unlocked for the slow part, so that the caller can submit meanwhile. The slot's values
        // are copied, and written moves only after the write, so until then the unit counts as
        // unwritten and its buffer as in use.
        pthread_mutex_unlock(&r->lock);
        if (batch != 0) zqv_batches_wait(r->batches, batch);
        const int err = write_unit(r, p, n);
        pthread_mutex_lock(&r->lock);
        if (err != 0) {
            r->err = err;
        } else {
            ++r->written;
        }
        // A failure is broadcast as well, or a waiter for a unit that will never be written would
        // sleep on.
        pthread_cond_broadcast(&r->progress);
        if (err != 0) break;
    }
    pthread_mutex_unlock(&r->lock);
    return nullptr;
}

} // namespace

bool zqv_ring_start(ZqvRing* r, int fd, zqv_out* named, ZqvBatches* batches) {
    r->fd = fd;
    r->named = named;
    r->batches = batches;
    r->submitted = r->written = 0;
    r->err = 0;
    r->stop = false;
    if (pthread_mutex_init(&r->lock, nullptr) != 0) return false;
    if (pthread_cond_init(&r->work, nullptr) != 0) {
        pthread_mutex_destroy(&r->lock);
        return false;
    }
    if (pthread_cond_init(&r->progress, nullptr) != 0) {
        pthread_cond_destroy(&r->work);
        pthread_mutex_destroy(&r->lock);
        return false;
    }
    // The thread inherits the mask in force when it is created.
    sigset_t mask, saved;
    sigfillset(&mask);
    sigdelset(&mask, SIGPIPE);
    sigdelset(&mask, SIGXFSZ);
    pthread_sigmask(SIG_SETMASK, &mask, &saved);
    const int rc = pthread_create(&r->thread, nullptr, writer_thread, r);
    // Restored before rc is looked at, so that the caller gets its own mask back on failure too.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) {
        pthread_cond_destroy(&r->progress);
        pthread_cond_destroy(&r->work);
        pthread_mutex_destroy(&r->lock);
        return false;
    }
    return true;
}

bool zqv_ring_submit(ZqvRing* r, const unsigned char* unit, size_t len, uint32_t batch) {
    pthread_mutex_lock(&r->lock);
    const bool ok = r->err == 0;
    if (ok) {
        const uint64_t n = r->submitted;
        // Only the pointer is kept, so the bytes must stay unchanged until written. Room is not
        // checked here: unit 4 takes slot 0 again, so unit 0 must be written by then.
        r->unit[n % ZqvRing::kSlots] = unit;
        r->len[n % ZqvRing::kSlots] = len;
        r->batch[n % ZqvRing::kSlots] = batch;
        r->submitted = n + 1;
        pthread_cond_signal(&r->work);
    }
    pthread_mutex_unlock(&r->lock);
    return ok;
}

bool zqv_ring_wait(ZqvRing* r, uint64_t n) {
    pthread_mutex_lock(&r->lock);
    // A count above n means unit n is out: unit 2 needs written to reach 3. After a failure the
    // result is false even for a unit written before it.
    while (r->written <= n && r->err == 0)
        pthread_cond_wait(&r->progress, &r->lock);
    const bool ok = r->err == 0;
    pthread_mutex_unlock(&r->lock);
    return ok;
}

int zqv_ring_stop(ZqvRing* r) {
    pthread_mutex_lock(&r->lock);
    r->stop = true;
    pthread_cond_signal(&r->work);
    pthread_mutex_unlock(&r->lock);
    pthread_join(r->thread, nullptr);
    // Read without the lock: the thread that sets err has ended with the join.
    const int err = r->err;
    pthread_cond_destroy(&r->progress);
    pthread_cond_destroy(&r->work);
    pthread_mutex_destroy(&r->lock);
    return err;
}
