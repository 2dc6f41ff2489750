// The system calls that place a named output, and the close of standard
// output, failing on request: a test build links output_faults.cpp in place
// of the codec's output_sys.cpp. A program built so takes its faults from
// the environment: ZQV_FAULT_OUTPUT="op:ERR[:after],..." with op one of
// tmpfile, fdpath, linkfd, linkat, rename, unlink, write, fdatasync, fsync,
// close, fclose and ERR an errno name (EIO, EOPNOTSUPP, EINVAL, ...), read
// before the first call.
#pragma once

#include <functional>

namespace output_faults {

enum Op {
    kTmpfile, kFdpath, kLinkfd, kLinkat, kRename, kUnlink, kWrite, kDatasync, kFsync, kClose, kFclose,
    kOps
};

// Every call succeeds again, no hooks, counts back to 0.
void reset();
// From the call after `after` successful ones on, `op` fails with `err`.
void fail(Op op, int err, int after = 0);
// `hook` runs once, right before the next call of `op` after `after` calls.
void before(Op op, std::function<void()> hook, int after = 0);
// Calls of `op` so far.
int calls(Op op);
// A write that would reach byte `end` of its file fails with `err`: the last
// write of a run of known length, however the run splits its writes.
void fail_write_reaching(long long end, int err);

} // namespace output_faults
