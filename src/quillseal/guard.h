// Keeping the run's secrets out of core dumps and swap.
#pragma once

#include <cstddef>

// The pages that hold [p, p + n), which are the run's own (no other data
// shares them, or none that matters): left out of a core dump and locked in
// memory, where the system allows each. A failure leaves them as they were.
void GuardPages(void* p, std::size_t n);
