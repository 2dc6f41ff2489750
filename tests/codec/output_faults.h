// The system calls that place a named output, failing on request: a test
// build links output_faults.cpp in place of the codec's output_sys.cpp.
#pragma once

#include <functional>

namespace output_faults {

enum Op { kTmpfile, kFdpath, kLinkfd, kLinkat, kRename, kWrite, kDatasync, kFsync, kClose, kOps };

// Every call succeeds again, no hooks, counts back to 0.
void reset();
// From the call after `after` successful ones on, `op` fails with `err`.
void fail(Op op, int err, int after = 0);
// `hook` runs once, right before the next call of `op` after `after` calls.
void before(Op op, std::function<void()> hook, int after = 0);
// Calls of `op` so far.
int calls(Op op);

} // namespace output_faults
