// A scripted stand-in for Random32, for test binaries that link zqv_core in
// place of the zqv library (target zqv_scripted_random).
//
// Random32() hands out the queued words in order and counts every call.
// When the queue is empty it goes on with a fixed pseudo-random sequence
// that restarts on reset(), so code that draws unscripted words still runs
// deterministically. In failing mode every call behaves like a random device
// that cannot be opened: it calls RandomDeviceFailed(err), which writes the
// two reports to standard error, removes an armed output and exits with 1.
//
// The state is global to the process; call reset() at the start of a test.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace scripted_random {

// Empties the queue, zeroes the count, restarts the fallback sequence and
// leaves failing mode.
void reset();

// Appends words to the queue.
void queue(std::initializer_list<uint32_t> words);

// The word whose bytes in memory, in order, are b0 b1 b2 b3: what Random32
// returns for a device that delivers these four bytes.
uint32_t word(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3);

// Number of Random32 calls since the last reset().
uint32_t draws();

// Words still queued.
uint32_t queued();

// From now on every Random32 call fails with `err` as the system's reason
// (default ENOENT, as for a missing device).
void fail(int err = 0);

} // namespace scripted_random
