/*
 * Each zqv_sys_ function makes a real file call, or returns its failure value with a chosen errno.
 * It first asks failing, which counts the call, runs a due hook and decides the outcome from the
 * g_faults entry of that Op. Tests fill those entries through fail and before; a whole program
 * fills them through the environment, read once at the first counted call unless reset came
 * earlier. Writes pass a second check, by file offset, kept apart from the counted faults. All of
 * this state is global to the process, so it carries over from one test to the next until reset.
 */
#include "output_faults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "output_sys.h"

namespace output_faults {
namespace {

struct Fault {
    int err = 0;
    // Compared with calls, which runs from the last reset and not from when the fault was set:
    // with after = 2, the first two calls go through and the third and later ones fail.
    int after = 0;
    std::function<void()> hook;
    int hook_after = 0;
    int calls = 0;
};
Fault g_faults[kOps];
long long g_reach_end = 0; // fail_write_reaching's byte; 0: none
int g_reach_err = 0;
std::mutex g_lock;
bool g_environment_read = false; // under g_lock

// In the order of Op, since read_environment uses the index of a name as the Op.
constexpr const char* kOpNames[kOps] = {"tmpfile", "fdpath", "linkfd", "linkat", "rename", "unlink",
                                        "write",   "fdatasync", "fsync", "close", "fclose"};
struct ErrName {
    const char* name;
    int value;
};
constexpr ErrName kErrNames[] = {{"EIO", EIO},       {"EOPNOTSUPP", EOPNOTSUPP}, {"EISDIR", EISDIR},
                                 {"ENOENT", ENOENT}, {"EINVAL", EINVAL},         {"EPERM", EPERM},
                                 {"EROFS", EROFS},   {"EBUSY", EBUSY},           {"ENOSPC", ENOSPC},
                                 {"EDQUOT", EDQUOT}, {"EACCES", EACCES}};

// ZQV_FAULT_OUTPUT, for a program built with this file; an entry that names
// no known call or errno ends the program, so that a test cannot pass for a
// fault that never happened.
void read_environment() {
    const char* v = std::getenv("ZQV_FAULT_OUTPUT");
    if (v == nullptr) return;
    const std::string all = v;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        const std::string entry = all.substr(start, end - start);
        start = end + 1;
        const size_t c1 = entry.find(':');
        // For "write:ENOSPC:2", c1 is 5 and c2 is 12, so err is the 6 characters from 6 and the
        // count starts at 13. Without a second colon the length is huge and substr stops at the
        // end of the entry.
        const size_t c2 = c1 == std::string::npos ? c1 : entry.find(':', c1 + 1);
        const std::string op = entry.substr(0, c1);
        const std::string err = c1 == std::string::npos ? "" : entry.substr(c1 + 1, c2 - c1 - 1);
        int o = -1, e = 0;
        for (int i = 0; i < kOps; ++i)
            if (op == kOpNames[i]) o = i;
        for (const ErrName& n : kErrNames)
            if (err == n.name) e = n.value;
        if (o < 0 || e == 0) {
            // Written with plain write: zqv_sys_write would enter failing again and lock g_lock,
            // which this thread already holds.
            const std::string msg = "ZQV_FAULT_OUTPUT: cannot read \"" + entry + "\"\n";
            (void)!write(STDERR_FILENO, msg.data(), msg.size());
            _exit(125);
        }
        g_faults[o].err = e;
        g_faults[o].after = c2 == std::string::npos ? 0 : std::atoi(entry.c_str() + c2 + 1);
    }
}

// Counts the call, runs a due hook, and says whether the call fails.
bool failing(Op op) {
    // Moved out under the lock but run after its release, so that a hook can itself call fail,
    // before or calls, which take g_lock.
    std::function<void()> hook;
    bool fails = false;
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        if (!g_environment_read) {
            g_environment_read = true;
            read_environment();
        }
        Fault& f = g_faults[op];
        // Cleared explicitly, because a moved-from std::function may still hold a target and the
        // hook must run only once.
        if (f.hook && f.calls >= f.hook_after) hook = std::move(f.hook), f.hook = nullptr;
        fails = f.err != 0 && f.calls >= f.after;
        ++f.calls;
    }
    if (hook) hook();
    if (fails) errno = g_faults[op].err;
    return fails;
}

// Whether a write of len bytes at fd's offset reaches fail_write_reaching's
// byte, with errno set when it does.
bool reaches_end(int fd, size_t len) {
    long long end = 0;
    int err = 0;
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        end = g_reach_end;
        err = g_reach_err;
    }
    if (end == 0) return false;
    // A pipe has no offset: lseek gives -1 and the write goes ahead. With end 100 and the offset
    // at 96, 3 bytes pass and 4 fail, with none of them written.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || static_cast<long long>(at) + static_cast<long long>(len) < end) return false;
    errno = err;
    return true;
}

} // namespace

void reset() {
    const std::lock_guard<std::mutex> lock(g_lock);
    g_environment_read = true;
    for (Fault& f : g_faults) f = Fault{};
    g_reach_end = 0;
    g_reach_err = 0;
}

// Leaves the count and any waiting hook as they are; an err of 0 turns the fault off.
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

void fail_write_reaching(long long end, int err) {
    const std::lock_guard<std::mutex> lock(g_lock);
    g_reach_end = end;
    g_reach_err = err;
}

int calls(Op op) {
    const std::lock_guard<std::mutex> lock(g_lock);
    return g_faults[op].calls;
}

} // namespace output_faults

using output_faults::failing;

int zqv_sys_tmpfile(int dirfd) {
    if (failing(output_faults::kTmpfile)) return -1;
    // Without O_EXCL, so that the unnamed file can still be given a name by a link.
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
    // The /proc entry is a symbolic link; the flag makes linkat link the open file behind it.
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

int zqv_sys_unlinkat(int dirfd, const char* name) {
    if (failing(output_faults::kUnlink)) return -1;
    return unlinkat(dirfd, name, 0);
}

ssize_t zqv_sys_write(int fd, const void* buf, size_t len) {
    if (failing(output_faults::kWrite)) return -1;
    if (output_faults::reaches_end(fd, len)) return -1;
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
    // Saved because the real close below may overwrite the errno that failing set.
    const int err = errno;
    const int rc = close(fd);
    if (!fails) return rc;
    errno = err;
    return -1;
}

// A failing close of a stream has still closed it, as std::fclose does.
int zqv_sys_fclose(FILE* f) {
    const bool fails = failing(output_faults::kFclose);
    const int err = errno;
    const int rc = std::fclose(f);
    if (!fails) return rc;
    errno = err;
    return EOF;
}
