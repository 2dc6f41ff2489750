// The clean-up of a run's hidden temporary output when the process ends early.
// The library installs no handler of its own: a run on a file system without
// unnamed files writes into a hidden name beside the output, which the
// program removes when a signal or an exit ends it mid-run.
#pragma once

// For SIGINT, SIGQUIT, SIGTERM and SIGHUP whose disposition is the default
// (a parent's ignore, or a handler, stays): a handler that removes the hidden
// temporary files of the run, restores the default and raises the signal
// again, so that the process still ends by it. Also registers that removal
// with atexit, for a process that exits from inside the library (a failing
// random device). Call once, before the transcoder runs.
void CleanUpOnEarlyEnd();
