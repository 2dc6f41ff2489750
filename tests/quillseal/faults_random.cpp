// Random32 for the fault suite's build of the program: a random device that
// works until one draw fails. ZQV_FAULT_RANDOM="missing:N" makes draw N
// (counting from 0) fail as a device that cannot be opened, "short:N" as one
// that delivers fewer than four bytes; unset, every draw works.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "random_failure.h"
#include "zqv.h"

namespace {

struct Plan {
    long fail_at = -1;
    int err = 0;
};

Plan plan() {
    Plan p;
    const char* v = std::getenv("ZQV_FAULT_RANDOM");
    if (v == nullptr) return p;
    const char* colon = std::strchr(v, ':');
    if (colon == nullptr) return p;
    p.err = std::strncmp(v, "missing", static_cast<size_t>(colon - v)) == 0 ? ENOENT : EIO;
    p.fail_at = std::strtol(colon + 1, nullptr, 10);
    return p;
}

} // namespace

uint32_t Random32() {
    static const Plan p = plan();
    static long draws = 0;
    static uint32_t x = 0x9E3779B9u;
    if (draws++ == p.fail_at) zqv_random_device_failed(p.err);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}
