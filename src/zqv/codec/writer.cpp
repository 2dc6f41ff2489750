/*
 * Writes output bytes to a descriptor, in line through zqv_write_all or from one thread that takes
 * queued writes from a ring of slots in order. Pushing raises submitted and finishing a write
 * raises written, both under the lock, so their difference is what is still queued. A failed write
 * sets err, which ends the thread and makes later pushes and waits return false. A successful
 * start needs one stop, which joins the thread.
 */
#include "writer.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "output_sys.h"
#include "scrub.h"

void zqv_wait_ready(int fd, short events) {
    pollfd pf{fd, events, 0};
    while (poll(&pf, 1, -1) < 0 && errno == EINTR) {
    }
}

void zqv_head_take(ZqvHead* head, const unsigned char* p, size_t len) {
    if (head == nullptr || head->at == nullptr || head->got >= head->size) return;
    // With room for 16 bytes and 10 already copied, a write of 8 gives 6, and later calls return
    // at once.
    const size_t n = len < head->size - head->got ? len : head->size - head->got;
    std::memcpy(head->at + head->got, p, n);
    head->got += n;
}

int zqv_write_all(int fd, zqv_out* named, const unsigned char* p, size_t len) {
    while (len > 0) {
        const ssize_t n = zqv_sys_write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            zqv_wait_ready(fd, POLLOUT);
            continue;
        }
        // A write that takes nothing sets no errno, so EIO stands in for it and the loop cannot
        // spin.
        if (n <= 0) return n < 0 ? errno : EIO;
        p += n;
        len -= static_cast<size_t>(n);
        if (named != nullptr) zqv_out_wrote(named, static_cast<size_t>(n));
    }
    return 0;
}

namespace {

void* writer_thread(void* arg) {
    auto* w = static_cast<ZqvWriter*>(arg);
    pthread_mutex_lock(&w->lock);
    for (;;) {
        while (w->written == w->submitted && !w->stop)
            pthread_cond_wait(&w->work, &w->lock);
        // A stop alone does not end the loop: what was queued before it is written first.
        if (w->written == w->submitted) break;
        // The counts only grow; with three slots, write 4 lies in slot 1.
        const int slot = static_cast<int>(w->written % ZqvWriter::kSlots);
        const unsigned char* p = w->at[slot];
        const size_t n = w->len[slot];
        const uint32_t batch = w->batch[slot];
        pthread_mutex_unlock(&w->lock);
        zqv_batches_wait(w->batches, batch);
        zqv_head_take(w->head, p, n);
        const int err = zqv_write_all(w->fd, w->named, p, n);
        pthread_mutex_lock(&w->lock);
        // Counted only now, as the slot and the bytes at p stay in use until the write is done.
        if (err != 0) w->err = err;
        else ++w->written;
        pthread_cond_broadcast(&w->progress);
        if (err != 0) break;
    }
    pthread_mutex_unlock(&w->lock);
    // Waiting for a batch, it may have decrypted units of it.
    zqv_scrub_stack();
    return nullptr;
}

} // namespace

bool zqv_writer_start(ZqvWriter* w, int fd, zqv_out* named, ZqvBatches* batches) {
    w->fd = fd;
    w->named = named;
    w->batches = batches;
    w->submitted = w->written = 0;
    w->err = 0;
    w->stop = false;
    pthread_mutex_init(&w->lock, nullptr);
    pthread_cond_init(&w->work, nullptr);
    pthread_cond_init(&w->progress, nullptr);
    // The thread takes the mask in force when it is created.
    sigset_t mask, saved;
    sigfillset(&mask);
    sigdelset(&mask, SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &mask, &saved);
    const bool ok = pthread_create(&w->thread, nullptr, writer_thread, w) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!ok) {
        pthread_cond_destroy(&w->progress);
        pthread_cond_destroy(&w->work);
        pthread_mutex_destroy(&w->lock);
    }
    return ok;
}

bool zqv_writer_push(ZqvWriter* w, const unsigned char* p, size_t len, uint32_t batch) {
    pthread_mutex_lock(&w->lock);
    const bool ok = w->err == 0;
    if (ok) {
        const int slot = static_cast<int>(w->submitted % ZqvWriter::kSlots);
        w->at[slot] = p;
        w->len[slot] = len;
        w->batch[slot] = batch;
        ++w->submitted;
        pthread_cond_signal(&w->work);
    }
    pthread_mutex_unlock(&w->lock);
    return ok;
}

bool zqv_writer_wait(ZqvWriter* w, uint64_t n) {
    pthread_mutex_lock(&w->lock);
    // written is a count, so write 2 is done once it reaches 3; err ends a wait for writes that
    // will not happen.
    while (w->written <= n && w->err == 0)
        pthread_cond_wait(&w->progress, &w->lock);
    const bool ok = w->err == 0;
    pthread_mutex_unlock(&w->lock);
    return ok;
}

int zqv_writer_stop(ZqvWriter* w) {
    pthread_mutex_lock(&w->lock);
    // Set under the lock, so that it cannot fall between the thread's test and its sleep, where
    // the signal would be lost.
    w->stop = true;
    pthread_cond_signal(&w->work);
    pthread_mutex_unlock(&w->lock);
    pthread_join(w->thread, nullptr);
    pthread_cond_destroy(&w->progress);
    pthread_cond_destroy(&w->work);
    pthread_mutex_destroy(&w->lock);
    // The thread has been joined, so err can be read without the lock.
    return w->err;
}
