// Internal to the codec: the library's one thread policy. The file driver (at
// its start and at every batch), its parallel read and the one-shot buffer
// decryption all take their thread counts from zqv_thread_plan.
#pragma once

#include <cstdint>

#include "zqv.h"

struct ZqvThreadAsk {
    bool decrypt;          // the direction
    uint64_t bytes;        // the input's size, or for a stream what it has delivered so far
    bool stream;           // the input's length is not known in advance
    unsigned asked;        // the caller's count, or ZQV_THREADS_AVAILABLE
    int out_fd = -1;       // the output's descriptor; -1: memory
    uint32_t running = 0;  // threads decrypting already (0: the first ask); then
                           // `asked` is the first answer
    bool readable_at_offsets = false;  // a regular file of known size, read by offsets
};

struct ZqvThreadPlan {
    // Threads that decrypt, the calling thread among them: 0 while the input
    // is too small for threads (a stream asks again), 1 when one is all
    // there is (not asked again).
    uint32_t decrypting;
    // A thread of its own writes (into a file or a pipe, where threads are
    // allowed); for a decryption in batches, the calling thread reads.
    bool writer;
    // Workers read their own units of the input (pread), and the calling
    // thread writes.
    bool workers_read;
};

ZqvThreadPlan zqv_thread_plan(const ZqvThreadAsk& ask);
