#include "guard.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

void GuardPages(void* p, std::size_t n) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || n == 0) return;
    const auto size = static_cast<uintptr_t>(page);
    const uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(size - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n + size - 1) & ~(size - 1);
    void* first = reinterpret_cast<void*>(start);
    // Each is worth having alone: a limit on locked memory (RLIMIT_MEMLOCK)
    // refuses only the lock.
    madvise(first, end - start, MADV_DONTDUMP);
    mlock(first, end - start);
}
