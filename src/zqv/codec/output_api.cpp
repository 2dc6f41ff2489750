// The named output as a public object, for bindings that code in memory and
// write the result themselves. A new name goes through zqv_out as FileCopy's
// output does. Replacing a name takes one more step: the output is committed
// under a hidden name beside the target, which one rename then puts in the
// target's place, so that the old file stands whole until that moment.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output.h"
#include "output_sys.h"
#include "zqv.h"

struct zqv_output {
    zqv_out out;
    char* name = nullptr;    // the caller's name, copied
    char* staged = nullptr;  // replacing: the hidden name the output is committed under
    int direct_fd = -1;      // replacing a device or a FIFO: written in place
    int err = 0;             // the errno value of a failed write; 0 while none failed
};

namespace {

void free_output(zqv_output* o) {
    std::free(o->name);
    std::free(o->staged);
    o->~zqv_output();
    std::free(o);
}

// Blocks the signals that a program's handlers take, in this thread only,
// across the commit and the rename that follows it.
struct Blocked {
    sigset_t saved;
    Blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &saved);
    }
    ~Blocked() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;
};

// "dir/.base.new-0123456789abcdef" for "dir/base": distinct for every attempt.
char* staged_name(const char* name) {
    static std::atomic<uint32_t> counter{0};
    const char* slash = std::strrchr(name, '/');
    const int dir_len = slash != nullptr ? static_cast<int>(slash - name + 1) : 0;
    const uint64_t tag = (static_cast<uint64_t>(getpid()) << 32) ^
                         (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&counter)) << 4) ^
                         (counter.fetch_add(1) * uint64_t{0x9E3779B97F4A7C15});
    const size_t size = static_cast<size_t>(dir_len) + 200 + 32;
    char* s = static_cast<char*>(std::malloc(size));
    if (s != nullptr)
        std::snprintf(s, size, "%.*s.%.200s.new-%016llx", dir_len, name, name + dir_len,
                      static_cast<unsigned long long>(tag));
    return s;
}

int fail_open(zqv_output* o, int err) {
    free_output(o);
    errno = err;
    return err == ENOMEM ? ZQV_ENOMEM : ZQV_EOPENOUT;
}

// Where a replacing output goes: the regular file that `name` names through
// any symbolic links (the target's mode in *mode), the name itself when it is
// free or a dangling link, or -1 with errno for a directory or a file that may
// not be written. *direct is set for a device, a FIFO or a socket.
int replace_target(zqv_output* o, mode_t* mode, bool* direct) {
    struct stat st {};
    *mode = 0;
    *direct = false;
    if (stat(o->name, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (faccessat(AT_FDCWD, o->name, W_OK, AT_EACCESS) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        *direct = true;
        return 0;
    }
    *mode = st.st_mode & 07777;
    struct stat link {};
    if (lstat(o->name, &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = realpath(o->name, nullptr);
        if (real == nullptr) return -1;
        std::free(o->name);
        o->name = real;
    }
    return 0;
}

} // namespace

int zqv_output_open(zqv_output** out, const char* name, int flags) {
    if (out == nullptr) return ZQV_EINVAL;
    *out = nullptr;
    if (name == nullptr || (flags & ~ZQV_OUTPUT_REPLACE) != 0) return ZQV_EINVAL;
    void* mem = std::malloc(sizeof(zqv_output));
    if (mem == nullptr) {
        errno = ENOMEM;
        return ZQV_ENOMEM;
    }
    zqv_output* o = new (mem) zqv_output;
    o->name = strdup(name);
    if (o->name == nullptr) return fail_open(o, ENOMEM);

    const char* at = o->name;
    mode_t mode = 0;
    if ((flags & ZQV_OUTPUT_REPLACE) != 0) {
        bool direct = false;
        if (replace_target(o, &mode, &direct) != 0) return fail_open(o, errno);
        if (direct) {
            o->direct_fd = open(o->name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (o->direct_fd < 0) return fail_open(o, errno);
            *out = o;
            return ZQV_OK;
        }
        o->staged = staged_name(o->name);
        if (o->staged == nullptr) return fail_open(o, ENOMEM);
        at = o->staged;
    }
    if (const int err = zqv_out_open(&o->out, at); err != 0) return fail_open(o, err);
    if (mode != 0) fchmod(o->out.fd, mode);
    *out = o;
    return ZQV_OK;
}

int zqv_output_write(zqv_output* o, const void* data, size_t len) {
    if (o == nullptr || (data == nullptr && len > 0)) return ZQV_EINVAL;
    if (o->err != 0) {
        errno = o->err;
        return ZQV_EWRITE;
    }
    const int fd = o->direct_fd >= 0 ? o->direct_fd : o->out.fd;
    const auto* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        const ssize_t n = zqv_sys_write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            o->err = n < 0 ? errno : EIO;
            errno = o->err;
            return ZQV_EWRITE;
        }
        if (o->direct_fd < 0) zqv_out_wrote(&o->out, static_cast<size_t>(n));
        p += n;
        len -= static_cast<size_t>(n);
    }
    return ZQV_OK;
}

int zqv_output_commit(zqv_output* o, char* leftover, size_t leftover_size) {
    if (leftover != nullptr && leftover_size > 0) leftover[0] = '\0';
    if (o == nullptr) return ZQV_EINVAL;
    if (o->err != 0) {
        const int err = o->err;
        zqv_output_discard(o);
        errno = err;
        return ZQV_EWRITE;
    }
    if (o->direct_fd >= 0) {
        const int rc = zqv_sys_close(o->direct_fd);
        const int err = errno;
        o->direct_fd = -1;
        free_output(o);
        errno = err;
        return rc != 0 && err != EINTR ? ZQV_EWRITE : ZQV_OK;
    }

    const Blocked blocked;
    int err = 0;
    // A leftover means the output is whole at the name it was committed
    // under, with a second, hidden name that could not be removed: it still
    // takes the target's place, and the result stays ZQV_EWRITE.
    char left[PATH_MAX + sizeof zqv_out::tmp] = "";
    int rc = zqv_out_commit(&o->out, &err, left, sizeof left);
    if (leftover != nullptr && leftover_size > 0)
        std::snprintf(leftover, leftover_size, "%s", left);
    const bool whole = rc == ZQV_OK || (rc == ZQV_EWRITE && left[0] != '\0');
    if (whole && o->staged != nullptr) {
        if (zqv_sys_renameat2(AT_FDCWD, o->staged, o->name, 0) != 0) {
            err = errno;
            unlink(o->staged);
            rc = ZQV_EOPENOUT;
        } else {
            // The new name reaches storage with its directory; the data is
            // already there.
            const char* slash = std::strrchr(o->name, '/');
            char dir[PATH_MAX] = ".";
            if (slash == o->name) std::strcpy(dir, "/");
            else if (slash != nullptr && static_cast<size_t>(slash - o->name) < sizeof dir)
                std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - o->name), o->name);
            const int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (d >= 0) {
                if (zqv_sys_fsync(d) != 0) {
                    err = errno;
                    rc = ZQV_EWRITE;
                }
                close(d);
            }
        }
    }
    free_output(o);
    errno = err;
    return rc;
}

void zqv_output_discard(zqv_output* o) {
    if (o == nullptr) return;
    const int saved = errno;
    if (o->direct_fd >= 0) close(o->direct_fd);
    else zqv_out_discard(&o->out);
    free_output(o);
    errno = saved;
}
