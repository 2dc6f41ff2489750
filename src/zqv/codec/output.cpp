#include "output.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output_sys.h"
#include "zqv.h"

namespace {

// --- Hidden temporary names, for the program's signal and exit handlers --------

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// A signal handler can find the temporary names only through static storage:
// a small table that runs in several threads share. Each slot's word holds
// its state and the pid of the process that took it, so that a child after
// fork tells its parent's entries (which it inherited, and which are not its
// own) from its own. A slot is taken and given back by compare-and-swap;
// zqv_remove_temporaries reads armed slots only.
enum : uint32_t { kFree = 0, kBusy = 1, kArmed = 2 };
struct Slot {
    std::atomic<uint32_t> word{kFree};
    int dirfd = -1;
    char name[sizeof zqv_out::tmp] = {};
    dev_t dev = 0;
    ino_t ino = 0;
};
constexpr int kSlots = 32;
Slot g_slots[kSlots];

// Pids fit in 30 bits (the kernel's limit is 2^22).
uint32_t own(uint32_t state) { return static_cast<uint32_t>(getpid()) << 2 | state; }
uint32_t owner(uint32_t word) { return word >> 2; }

// The pid of the process whose sweep has begun, or 0. Once it is this
// process's, no run of it registers a new hidden name: the process is
// ending, and a name made now could outlive it.
std::atomic<uint32_t> g_sweeping{0};

bool sweep_begun() { return g_sweeping.load() == static_cast<uint32_t>(getpid()); }

// Removes `name` in `dirfd` only while it is still the file dev/ino: a name
// that another program has put in its place stays. Async-signal-safe.
void unlink_own(int dirfd, const char* name, dev_t dev, ino_t ino) {
    struct stat st {};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino)
        unlinkat(dirfd, name, 0);
}

sigset_t guarded_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

// Blocks the signals that a program's handlers take in this thread for its
// lifetime, so that making or dropping a temporary name and arming or
// disarming it are one step for a handler that runs here. The mask is the
// thread's own; nothing of the process changes.
struct Blocked {
    sigset_t saved;
    Blocked() {
        const sigset_t set = guarded_set();
        pthread_sigmask(SIG_BLOCK, &set, &saved);
    }
    ~Blocked() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;
};

// Whether a signal handler may use the table: only through lock-free
// atomics, checked when the program runs (every Linux processor so far has
// them). Where not, no slot is taken, as when all are.
bool handler_safe() { return g_slots[0].word.is_lock_free() && g_sweeping.is_lock_free(); }

// Takes a slot, busy, before the hidden file is made: a sweep that finds it
// busy waits for it. A slot free, or left by another process (a child's
// copy of its parent's table), will do. Returns -1 when all are taken: the
// run then goes on without removal on signals, and only a hidden temporary
// file could be left.
int reserve() {
    if (!handler_safe()) return -1;
    const uint32_t mine = own(kBusy);
    for (int i = 0; i < kSlots; ++i) {
        std::atomic<uint32_t>& w = g_slots[i].word;
        uint32_t seen = w.load();
        if (seen != kFree && owner(seen) == owner(mine)) continue;
        if (w.compare_exchange_strong(seen, mine)) return i;
    }
    return -1;
}

void arm(int slot, const zqv_out* o) {
    if (slot < 0) return;
    Slot& s = g_slots[slot];
    s.dirfd = o->dirfd;
    std::memcpy(s.name, o->tmp, sizeof s.name - 1);
    s.dev = o->dev;
    s.ino = o->ino;
    s.word.store(own(kArmed));
}

void disarm(int slot) {
    if (slot < 0) return;
    Slot& s = g_slots[slot];
    s.word.store(own(kBusy));
    s.name[0] = '\0';
    s.word.store(kFree);
}

// A hidden name beside the output, distinct for every attempt of the process.
void temp_name(char (&dst)[sizeof zqv_out::tmp], const char* base) {
    static std::atomic<uint32_t> counter{0};
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t tag = (static_cast<uint64_t>(getpid()) << 32) ^
                         (static_cast<uint64_t>(ts.tv_nsec) << 8) ^
                         (counter.fetch_add(1) * uint64_t{0x9E3779B97F4A7C15});
    std::snprintf(dst, sizeof dst, ".%.200s.%016llx", base, static_cast<unsigned long long>(tag));
}

bool no_unnamed_files(int err) {
    // EISDIR: a kernel that does not know O_TMPFILE opens the directory.
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

void remember(zqv_out* o) {
    struct stat st {};
    if (fstat(o->fd, &st) == 0) {
        o->dev = st.st_dev;
        o->ino = st.st_ino;
    }
}

// The slot is taken before the sweep is asked about, and armed only once the
// file is made: a sweep that began before the slot was taken stops this run
// here, and one that began after it waits for the slot and removes the file.
int open_hidden(zqv_out* o) {
    const Blocked blocked;
    const int slot = reserve();
    if (sweep_begun()) {
        disarm(slot);
        return ECANCELED;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_name(o->tmp, o->base);
        o->fd = openat(o->dirfd, o->tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (o->fd >= 0 || errno != EEXIST) break;
    }
    if (o->fd < 0) {
        const int err = errno;
        o->tmp[0] = '\0';
        disarm(slot);
        return err;
    }
    remember(o);
    arm(slot, o);
    o->slot = slot;
    return 0;
}

// Drops the hidden name after the output got its own: 0 when the name is
// gone or no longer the run's file, else the errno value of the failure.
int drop_hidden(const zqv_out* o) {
    struct stat st {};
    if (fstatat(o->dirfd, o->tmp, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (st.st_dev != o->dev || st.st_ino != o->ino) return 0;
    return zqv_sys_unlinkat(o->dirfd, o->tmp) == 0 || errno == ENOENT ? 0 : errno;
}

// Gives the hidden file the output's name, never replacing one. Returns 0,
// or -1 with errno set. *stuck is the errno value of a failing removal of the
// hidden name after a link gave the output its name, else 0.
int rename_hidden(zqv_out* o, int* stuck) {
    *stuck = 0;
    if (zqv_sys_renameat2(o->dirfd, o->tmp, o->base, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    // No exclusive rename on this file system: a second name, then the
    // temporary one dropped.
    if (zqv_sys_linkat(o->dirfd, o->tmp, o->dirfd, o->base) == 0) {
        *stuck = drop_hidden(o);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return -1;
    // Nor hard links: a plain rename to a name found free just before, the
    // one step with a window in which a file put there meanwhile is replaced.
    struct stat st {};
    if (fstatat(o->dirfd, o->base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(o->dirfd, o->tmp, o->dirfd, o->base);
}

// The hidden name's path as the caller named the output: its directory part,
// then the hidden name.
void tell_leftover(const zqv_out* o, char* leftover, size_t size) {
    if (leftover == nullptr || size == 0) return;
    const int dir_len = static_cast<int>(o->base - o->name);
    std::snprintf(leftover, size, "%.*s%s", dir_len, o->name, o->tmp);
}

void close_dirs(zqv_out* o) {
    if (o->pathfd >= 0) close(o->pathfd);
    if (o->dirfd >= 0) close(o->dirfd);
    o->pathfd = o->dirfd = -1;
}

int fail(zqv_out* o, int* err, int code) {
    *err = errno;
    zqv_out_discard(o);
    return code;
}

} // namespace

int zqv_out_open(zqv_out* o, const char* name) {
    *o = zqv_out{};
    o->name = name;
    // Whatever stands at the name, a dangling symbolic link included, stays.
    if (*name == '\0') return ENOENT;
    struct stat st {};
    if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    const char* slash = std::strrchr(name, '/');
    o->base = slash != nullptr ? slash + 1 : name;
    if (*o->base == '\0') return EISDIR;

    char dir[PATH_MAX];
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else if (slash == name) {
        std::strcpy(dir, "/");
    } else if (static_cast<size_t>(slash - name) < sizeof dir) {
        std::memcpy(dir, name, static_cast<size_t>(slash - name));
        dir[slash - name] = '\0';
    } else {
        return ENAMETOOLONG;
    }
    o->dirfd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (o->dirfd < 0) return errno;

    o->fd = zqv_sys_tmpfile(o->dirfd);
    if (o->fd >= 0) {
        o->pathfd = zqv_sys_fdpath(o->fd);
        if (o->pathfd >= 0) {
            remember(o);
            return 0;
        }
        close(o->fd); // no /proc to name the file through
        o->fd = -1;
    } else if (!no_unnamed_files(errno)) {
        const int err = errno;
        close_dirs(o);
        return err;
    }
    if (const int err = open_hidden(o); err != 0) {
        close_dirs(o);
        return err;
    }
    return 0;
}

void zqv_out_wrote(zqv_out* o, size_t n) {
    constexpr off_t kStep = off_t{8} << 20;
    o->written += static_cast<off_t>(n);
    if (o->written - o->flushing < kStep) return;
    // Only a start: errors surface at the sync.
    sync_file_range(o->fd, o->flushing, o->written - o->flushing, SYNC_FILE_RANGE_WRITE);
    o->flushing = o->written;
}

int zqv_out_commit(zqv_out* o, int* err, char* leftover, size_t leftover_size) {
    if (leftover != nullptr && leftover_size > 0) leftover[0] = '\0';
    if (zqv_sys_fdatasync(o->fd) != 0) return fail(o, err, ZQV_EWRITE);
    const int fd = o->fd;
    o->fd = -1;
    // The descriptor is gone either way; an interrupted close after a
    // successful sync loses nothing.
    if (zqv_sys_close(fd) != 0 && errno != EINTR) return fail(o, err, ZQV_EWRITE);

    int stuck = 0;
    if (o->pathfd >= 0) {
        if (zqv_sys_linkfd(o->pathfd, o->dirfd, o->base) != 0) return fail(o, err, ZQV_EOPENOUT);
    } else {
        const Blocked blocked;
        if (rename_hidden(o, &stuck) != 0) return fail(o, err, ZQV_EOPENOUT);
        // A hidden name that stays is a second name of the whole output: the
        // output keeps its name, and the caller learns which name is left.
        if (stuck != 0) tell_leftover(o, leftover, leftover_size);
        o->tmp[0] = '\0';
        disarm(o->slot);
        o->slot = -1;
    }

    // The new name reaches storage with its directory. A directory that this
    // process may not read cannot be synced here.
    const int d = openat(o->dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        const int rc = zqv_sys_fsync(d);
        const int sync_err = errno;
        close(d);
        // With the hidden name left, the output's name stays: removing it
        // would leave the data under the hidden name alone.
        if (rc != 0 && stuck == 0) {
            unlink_own(o->dirfd, o->base, o->dev, o->ino);
            errno = sync_err;
            return fail(o, err, ZQV_EWRITE);
        }
    }
    close_dirs(o);
    if (stuck != 0) {
        *err = stuck;
        return ZQV_EWRITE;
    }
    return ZQV_OK;
}

void zqv_out_discard(zqv_out* o) {
    if (o->fd >= 0) close(o->fd);
    o->fd = -1;
    if (o->tmp[0] != '\0' || o->slot >= 0) {
        const Blocked blocked;
        if (o->tmp[0] != '\0') unlink_own(o->dirfd, o->tmp, o->dev, o->ino);
        o->tmp[0] = '\0';
        disarm(o->slot);
        o->slot = -1;
    }
    close_dirs(o);
}

void zqv_out_end_sweep() { g_sweeping.store(0); }

void zqv_remove_temporaries(void) {
    // Every armed name of this process belongs to a run that is ending with
    // it; a slot that is busy is being armed or given back, which takes
    // microseconds, unless the run that holds it is this very thread (a
    // handler for a signal that the run does not block): the wait is bounded.
    // A slot refilled while this reads it can only mix two such runs'
    // entries, and the file must match; the last byte of a name stays 0.
    if (!handler_safe()) return; // then nothing was armed
    const int saved_errno = errno;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    g_sweeping.store(pid);
    int budget = 20000; // polls of 50 us: 1 s in all
    for (Slot& s : g_slots) {
        uint32_t w = s.word.load();
        while (w == (pid << 2 | kBusy) && budget > 0) {
            const timespec pause{0, 50000};
            nanosleep(&pause, nullptr);
            --budget;
            w = s.word.load();
        }
        if (w == (pid << 2 | kArmed)) unlink_own(s.dirfd, s.name, s.dev, s.ino);
    }
    errno = saved_errno;
}
