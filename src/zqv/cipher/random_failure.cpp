#include "random_failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void zqv_random_device_failed(int err) {
    std::fputs("WARNING: Cannor open /dev/urandom...\n", stderr);
    errno = err;
    std::perror("fopen(/dev/urandom)");
    // exit, not _exit: the handlers registered with atexit remove what the run
    // must not leave behind.
    std::exit(1);
}
