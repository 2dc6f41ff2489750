// Random bytes for library callers: the system's source, with its failure
// a result, never an exit (Random32 keeps its own device reads).
#include <cerrno>
#include <cstddef>
#include <unistd.h>

#include "zqv.h"

int zqv_random_bytes(void* buf, size_t len) {
    if (buf == nullptr && len != 0) return ZQV_EINVAL;
    auto* p = static_cast<unsigned char*>(buf);
    // getentropy gives at most 256 bytes a call, and blocks only until the
    // system's pool is first seeded.
    while (len > 0) {
        const size_t n = len < 256 ? len : 256;
        if (getentropy(p, n) != 0) {
            if (errno == EINTR) continue;
            return ZQV_ERANDOM;
        }
        p += n;
        len -= n;
    }
    return ZQV_OK;
}
