// Random32 from a script: see scripted_random.h.
#include "scripted_random.h"

#include <cerrno>
#include <cstring>
#include <deque>

#include "random_failure.h"
#include "zqv.h"

namespace {

std::deque<uint32_t> g_queue;
uint32_t g_draws = 0;
uint64_t g_fallback = 0;
bool g_failing = false;
int g_err = 0;

// splitmix64: a fixed, well-spread sequence for unscripted draws.
uint32_t next_fallback() {
    // The state moves on before it is mixed, so a start at zero still gives a nonzero first input.
    uint64_t z = (g_fallback += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

} // namespace

namespace scripted_random {

void reset() {
    g_queue.clear();
    g_draws = 0;
    g_fallback = 0;
    g_failing = false;
    g_err = 0;
}

void queue(std::initializer_list<uint32_t> words) {
    // Added behind words still waiting: queue({1, 2}) and then queue({3}) are drawn as 1, 2, 3.
    g_queue.insert(g_queue.end(), words);
}

uint32_t word(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3) {
    const unsigned char b[4] = {b0, b1, b2, b3};
    uint32_t w;
    // Copying keeps the byte order in memory, so the number depends on the host: word(1, 2, 3, 4)
    // is 0x04030201 on a little-endian machine.
    std::memcpy(&w, b, 4);
    return w;
}

uint32_t draws() {
    return g_draws;
}

uint32_t queued() {
    return static_cast<uint32_t>(g_queue.size());
}

void fail(int err) {
    g_failing = true;
    g_err = err != 0 ? err : ENOENT;
}

} // namespace scripted_random

uint32_t Random32() {
    ++g_draws;
    // Checked before the queue, so failing mode wins over words still queued; the draw is already
    // counted.
    if (g_failing) zqv_random_device_failed(g_err);
    if (g_queue.empty()) return next_fallback();
    const uint32_t w = g_queue.front();
    g_queue.pop_front();
    return w;
}
