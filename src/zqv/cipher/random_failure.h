// Internal to the cipher module: how a failing random device ends the process.
#pragma once

// Writes the random device's two reports with `err` as the reason and ends the
// process with status 1. Kept apart from Random32 so that a test build's own
// random source reports a failure the same way.
[[noreturn]] void zqv_random_device_failed(int err);
