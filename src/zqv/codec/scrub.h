// Internal to the codec: wiping the stack that the decryption's frames used.
// The lane rounds spill decrypted halves there, and a thread's stack outlives
// the thread (the C library keeps it for the next one).
#pragma once

#include <string.h>

// Zeroes 8 KiB of stack below the caller's frame, where the frames of the
// calls it made lay. Call it once those calls have returned.
__attribute__((noinline)) inline void zqv_scrub_stack() {
    unsigned char area[8192];
    explicit_bzero(area, sizeof area);
}
