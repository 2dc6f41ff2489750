// Result texts, and progress records read for callers without atomics.
#include "zqv.h"

const char* zqv_strerror(int code) {
    switch (code) {
    case ZQV_OK: return "success";
    case ZQV_ENOCTX: return "no key schedule";
    case ZQV_ENOMEM: return "cannot allocate the work buffer";
    case ZQV_EOPENIN: return "cannot open the input";
    case ZQV_EOPENOUT: return "cannot create the output";
    case ZQV_EREAD: return "read error on the input";
    case ZQV_EPARTIAL: return "unexpected short read";
    case ZQV_EWRITE: return "write error on the output";
    case ZQV_EINVAL: return "invalid argument";
    case ZQV_ERANDOM: return "the random source failed";
    case ZQV_ECANCELED: return "cancelled";
    default: return "unknown result code";
    }
}

void zqv_progress_read(const zqv_progress* p, uint64_t* done, uint64_t* total) {
    // Each load is atomic by itself, but the two are no common snapshot: the run may advance
    // between them. A null record reads as 0.
    if (done != nullptr) *done = p != nullptr ? __atomic_load_n(&p->done, __ATOMIC_RELAXED) : 0;
    if (total != nullptr) *total = p != nullptr ? __atomic_load_n(&p->total, __ATOMIC_RELAXED) : 0;
}
