#include "output_faults.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>

#include "output_sys.h"

namespace output_faults {
namespace {

struct Fault {
    int err = 0;
    int after = 0;
    std::function<void()> hook;
    int hook_after = 0;
    int calls = 0;
};
Fault g_faults[kOps];
std::mutex g_lock;

// Counts the call, runs a due hook, and says whether the call fails.
bool failing(Op op) {
    std::function<void()> hook;
    bool fails = false;
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        Fault& f = g_faults[op];
        if (f.hook && f.calls >= f.hook_after) hook = std::move(f.hook), f.hook = nullptr;
        fails = f.err != 0 && f.calls >= f.after;
        ++f.calls;
    }
    if (hook) hook();
    if (fails) errno = g_faults[op].err;
    return fails;
}

} // namespace

void reset() {
    const std::lock_guard<std::mutex> lock(g_lock);
    for (Fault& f : g_faults) f = Fault{};
}

void fail(Op op, int err, int after) {
    const std::lock_guard<std::mutex> lock(g_lock);
    g_faults[op].err = err;
    g_faults[op].after = after;
}

void before(Op op, std::function<void()> hook, int after) {
    const std::lock_guard<std::mutex> lock(g_lock);
    g_faults[op].hook = std::move(hook);
    g_faults[op].hook_after = after;
}

int calls(Op op) {
    const std::lock_guard<std::mutex> lock(g_lock);
    return g_faults[op].calls;
}

} // namespace output_faults

using output_faults::failing;

int zqv_sys_tmpfile(int dirfd) {
    if (failing(output_faults::kTmpfile)) return -1;
    return openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

int zqv_sys_fdpath(int fd) {
    if (failing(output_faults::kFdpath)) return -1;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_PATH | O_CLOEXEC);
}

int zqv_sys_linkfd(int pathfd, int dirfd, const char* name) {
    if (failing(output_faults::kLinkfd)) return -1;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", pathfd);
    return linkat(AT_FDCWD, path, dirfd, name, AT_SYMLINK_FOLLOW);
}

int zqv_sys_linkat(int olddirfd, const char* oldname, int newdirfd, const char* newname) {
    if (failing(output_faults::kLinkat)) return -1;
    return linkat(olddirfd, oldname, newdirfd, newname, 0);
}

int zqv_sys_renameat2(int dirfd, const char* from, const char* to, unsigned flags) {
    if (failing(output_faults::kRename)) return -1;
    return renameat2(dirfd, from, dirfd, to, flags);
}

ssize_t zqv_sys_write(int fd, const void* buf, size_t len) {
    if (failing(output_faults::kWrite)) return -1;
    return write(fd, buf, len);
}

int zqv_sys_fdatasync(int fd) {
    if (failing(output_faults::kDatasync)) return -1;
    return fdatasync(fd);
}

int zqv_sys_fsync(int fd) {
    if (failing(output_faults::kFsync)) return -1;
    return fsync(fd);
}

// A close that fails has still released the descriptor, as on Linux.
int zqv_sys_close(int fd) {
    const bool fails = failing(output_faults::kClose);
    const int err = errno;
    const int rc = close(fd);
    if (!fails) return rc;
    errno = err;
    return -1;
}

int zqv_sys_fclose(FILE* f) { return std::fclose(f); }
