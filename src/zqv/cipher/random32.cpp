// The random word source. Kept in a file of its own so that a test binary can
// link a scripted source in its place.
#include <cerrno>
#include <cstdio>

#include "random_failure.h"
#include "zqv.h"

uint32_t Random32() {
    // The device is opened anew for every word; nothing stays open between calls.
    FILE* f = std::fopen("/dev/urandom", "r");
    if (f == nullptr) zqv_random_device_failed(errno);
    uint32_t w = 0;
    const size_t got = std::fread(&w, 4, 1, f);
    const int err = std::ferror(f) ? errno : EIO;
    std::fclose(f);
    // A short read is treated like a failed open: never hand out an unfilled word.
    if (got != 1) zqv_random_device_failed(err);
    return w;
}
