// Internal to the codec: the named output of one transcoder run.
//
// The output is written into a file without a name in the output's directory
// and gets its name only once the last write succeeded and the data is on
// storage; a name is never replaced. So after any ending of the process the
// name holds the whole output or nothing, and nothing else is left behind.
// Where the file system has no unnamed files, or /proc is missing, a hidden
// temporary name in the same directory stands in and is renamed at the end.
// The library installs no signal handler and no exit handler for it: the
// hidden names of the runs in progress stay in a table that a program's own
// handlers empty with zqv_remove_temporaries (async-signal-safe), each
// process only its own entries (a child after fork inherits the table). Once
// that sweep has begun the process is taken to be ending: no run of it makes
// a hidden name any more (zqv_out_open fails with ECANCELED). A process
// ended otherwise during such a run leaves its hidden file.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct zqv_out {
    int fd = -1;              // the data, open for writing
    int dirfd = -1;           // the output's directory
    int pathfd = -1;          // the unnamed file, to give it its name
    int slot = -1;            // the armed temporary name; -1 when none
    const char* name = "";    // the output's name as given
    const char* base = "";    // the name within the directory
    char tmp[256] = {};       // the hidden temporary name; empty when none
    dev_t dev = 0;            // the data file, to know it at its name
    ino_t ino = 0;
    off_t written = 0;        // bytes written so far
    off_t flushing = 0;       // bytes whose writeback has been started
};

// Prepares the output for `name`, which must stay valid until the output is
// committed or discarded. Returns 0, or the errno value of the failure: EEXIST
// when something stands at the name already. Nothing appears at the name.
int zqv_out_open(zqv_out* o, const char* name);

// Counts `n` more bytes written, and starts writing them back to storage in
// the background every few MiB, so that the sync at the end has little left.
void zqv_out_wrote(zqv_out* o, size_t n);

// After the last write: puts the data on storage, closes it and gives it its
// name. Returns ZQV_OK; ZQV_EWRITE when a sync or the close fails; or
// ZQV_EOPENOUT when the name cannot be made (EEXIST: it appeared during the
// run, and the file there is left alone). On failure *err holds the errno
// value and nothing of the run is left, with one exception: on a file system
// without an exclusive rename the output gets its name as a second link of
// the hidden file, and when that hidden name cannot be removed afterwards the
// output stays whole at its name and the result is ZQV_EWRITE with the
// unlink's errno. `leftover` (leftover_size bytes; may be null) then receives
// the hidden name's path, the output name's directory part followed by the
// hidden name ("dir/.name.0123456789abcdef"), zero-terminated and cut to
// fit; it is empty in every other case.
int zqv_out_commit(zqv_out* o, int* err, char* leftover, size_t leftover_size);

// After a failure: drops the data; nothing of the run is left.
void zqv_out_discard(zqv_out* o);

// For tests that sweep in their own process and go on: runs may make hidden
// names again.
void zqv_out_end_sweep();
