// The progress line: while the transcoder works into a named file, one line on
// standard error, redrawn in place, for a person watching the terminal.
#pragma once

#include <cstdint>
#include <string>

#include "zqv.h"

// The line for `done` of `total` input bytes (total 0: unknown) at `rate`
// bytes a second (negative: not known yet), for a terminal `columns` wide.
// The result is shorter than `columns`, so it never wraps; fields are left
// out from the right until it fits. Known size:
//   " 42%  1.50 GiB of 3.57 GiB  210 MiB/s  0:11 left"
// Unknown size:
//   "1.50 GiB  210 MiB/s"
std::string ProgressLine(uint64_t done, uint64_t total, double rate, unsigned columns);

// Starts showing the progress of `p` when standard error is a terminal: a
// thread wakes five times a second, draws nothing during the first second or
// while no byte has been read, and then redraws the line. `p` must stay valid
// until ProgressStop. Does nothing when standard error is not a terminal.
void ProgressStart(const zqv_progress* p);

// Stops the thread and erases the line; once it returns nothing more is drawn
// and the screen is as if no line had ever been shown. Safe to call twice.
void ProgressStop();
