// The CPUs a process may use: its affinity mask, capped by the cgroup CPU
// quota. A container limited to one CPU on a 16-CPU host sees all 16 in its
// mask; threads beyond its quota only wait for their turn.
//
// The program asks once per run, so this is part of every run's start: it
// allocates nothing and keeps its buffers small, since each fresh page that
// a new process touches costs a fault.
#include "cpus.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "zqv.h"

namespace {

constexpr uint64_t kNoCap = UINT64_MAX;
// Longer paths and lines are passed over: cgroup paths and the mount lines
// of cgroup file systems are far shorter.
constexpr size_t kPath = 1024;
using Path = char[kPath];

// One line of a file at a time, through a buffer of its own.
class Lines {
  public:
    explicit Lines(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~Lines() {
        if (fd_ >= 0) close(fd_);
    }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    bool is_open() const { return fd_ >= 0; }

    // The next line without its newline, or null at the end. A line too long
    // for the buffer is skipped whole.
    char* next() {
        for (;;) {
            if (char* nl = static_cast<char*>(std::memchr(buf_ + start_, '\n', end_ - start_))) {
                *nl = '\0';
                char* line = buf_ + start_;
                start_ = static_cast<size_t>(nl + 1 - buf_);
                if (!skipping_) return line;
                skipping_ = false;
                continue;
            }
            if (fd_ < 0 || eof_) {
                if (start_ == end_ || skipping_) return nullptr;
                buf_[end_] = '\0';
                char* line = buf_ + start_;
                start_ = end_;
                return line;
            }
            std::memmove(buf_, buf_ + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            if (end_ == sizeof buf_ - 1) {
                skipping_ = true;
                end_ = 0;
            }
            const ssize_t n = read(fd_, buf_ + end_, sizeof buf_ - 1 - end_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                eof_ = true;
            else
                end_ += static_cast<size_t>(n);
        }
    }

  private:
    int fd_;
    char buf_[kPath];
    size_t start_ = 0, end_ = 0;
    bool eof_ = false, skipping_ = false;
};

bool join(Path& dst, const char* a, const char* b, const char* c = "") {
    const int n = std::snprintf(dst, sizeof dst, "%s%s%s", a, b, c);
    return n >= 0 && static_cast<size_t>(n) < sizeof dst;
}

// `name` put after the first `len` bytes of `dir`, if it fits.
bool append(Path& dir, size_t len, const char* name) {
    if (len + std::strlen(name) >= sizeof dir) return false;
    std::strcpy(dir + len, name);
    return true;
}

// The first line of a small file; false when it cannot be read.
bool first_line(const char* path, char (&dst)[64]) {
    Lines file(path);
    const char* l = file.next();
    if (l == nullptr || std::strlen(l) >= sizeof dst) return false;
    std::strcpy(dst, l);
    return true;
}

// A decimal number filling the whole text but for blanks at its end.
bool number(const char* s, int64_t& v) {
    if (*s == '\0' || *s == ' ') return false;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(s, &end, 10);
    if (errno != 0 || end == s) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return false;
    v = n;
    return true;
}

// quota / period rounded up, for a positive quota and period.
uint64_t whole_cpus(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return kNoCap;
    const auto q = static_cast<uint64_t>(quota), p = static_cast<uint64_t>(period);
    return q / p + (q % p != 0 ? 1 : 0);
}

// cgroup v2's cpu.max: "max 100000" (no quota) or "150000 100000".
uint64_t v2_cap(Path& dir, size_t len) {
    char text[64];
    const bool read = append(dir, len, "/cpu.max") && first_line(dir, text);
    dir[len] = '\0';
    if (!read) return kNoCap;
    char* space = std::strchr(text, ' ');
    if (space == nullptr) return kNoCap;
    *space = '\0';
    int64_t quota = 0, period = 0;
    if (!number(space + 1, period) || std::strcmp(text, "max") == 0 || !number(text, quota)) return kNoCap;
    return whole_cpus(quota, period);
}

// cgroup v1's cpu.cfs_quota_us (-1: no quota) over cpu.cfs_period_us.
uint64_t v1_cap(Path& dir, size_t len) {
    char text[64];
    int64_t quota = 0, period = 0;
    bool read = append(dir, len, "/cpu.cfs_quota_us") && first_line(dir, text) && number(text, quota);
    dir[len] = '\0';
    // -1, no quota, needs no period.
    read = read && quota > 0 && append(dir, len, "/cpu.cfs_period_us") && first_line(dir, text) &&
           number(text, period);
    dir[len] = '\0';
    return read ? whole_cpus(quota, period) : kNoCap;
}

// The smallest cap of `dir` and of every directory above it up to and with
// the first `top_len` bytes, the mount point of the hierarchy. `dir` is
// changed.
uint64_t walk_up(Path& dir, size_t top_len, uint64_t (*cap)(Path&, size_t)) {
    uint64_t best = kNoCap;
    for (;;) {
        const size_t len = std::strlen(dir);
        const uint64_t c = cap(dir, len);
        if (c < best) best = c;
        if (len <= top_len) break;
        char* slash = std::strrchr(dir + top_len, '/');
        if (slash == nullptr) break;
        *slash = '\0';
    }
    return best;
}

// A comma-separated list holds `word`.
bool has_word(const char* list, const char* word) {
    const size_t n = std::strlen(word);
    for (const char* p = list; p != nullptr; p = std::strchr(p, ',')) {
        if (*p == ',') ++p;
        if (std::strncmp(p, word, n) == 0 && (p[n] == ',' || p[n] == '\0')) return true;
    }
    return false;
}

// mountinfo writes a blank as \040 and a backslash as \134.
void unescape(char* s) {
    char* out = s;
    for (const char* p = s; *p != '\0'; ++p) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
            p[3] <= '7') {
            *out++ = static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
}

// One cgroup hierarchy that may hold a quota: the v1 cpu controller's or v2's.
struct Hierarchy {
    bool v2 = false;
    bool member = false;  // /proc/self/cgroup names the process's group in it
    Path group;           // that group, a path within the hierarchy
    bool mounted = false; // its mount is known
    Path mount_root;      // the directory of the hierarchy seen at the mount point
    Path point;           // where it is mounted
};

// Fills in the mounts of the hierarchies from /proc/self/mountinfo, read
// once: the cgroup2 file system (v2), or a cgroup file system with the cpu
// controller (v1). Fields: id parent major:minor root point options
// [tags...] - type source super-options. False when there is no table.
bool find_mounts(const char* root, Hierarchy* hs, int count) {
    Path path;
    if (!join(path, root, "/proc/self/mountinfo")) return false;
    Lines file(path);
    if (!file.is_open()) return false;
    while (char* l = file.next()) {
        char* fields[6] = {};
        char* save = nullptr;
        int n = 0;
        for (char* t = strtok_r(l, " ", &save); t != nullptr; t = strtok_r(nullptr, " ", &save)) {
            fields[n++] = t;
            if (n == 6) break;
        }
        if (n < 6) continue;
        const char* type = nullptr;
        const char* supers = nullptr;
        for (char* t = strtok_r(nullptr, " ", &save); t != nullptr; t = strtok_r(nullptr, " ", &save)) {
            if (std::strcmp(t, "-") != 0) continue;
            type = strtok_r(nullptr, " ", &save);
            if (strtok_r(nullptr, " ", &save) != nullptr) supers = strtok_r(nullptr, " ", &save);
            break;
        }
        if (type == nullptr) continue;
        const bool v2 = std::strcmp(type, "cgroup2") == 0;
        const bool v1 = std::strcmp(type, "cgroup") == 0 && supers != nullptr && has_word(supers, "cpu");
        if (!v1 && !v2) continue;
        unescape(fields[3]);
        unescape(fields[4]);
        for (int i = 0; i < count; ++i) {
            Hierarchy& h = hs[i];
            if (!h.member || h.mounted || h.v2 != v2) continue;
            std::strcpy(h.mount_root, fields[3]); // shorter than the line
            std::strcpy(h.point, fields[4]);
            h.mounted = true;
        }
    }
    return true;
}

// The hierarchy at its usual place, taken without the mount table (the
// dearest of the files to read) when a cgroup file system is mounted there
// and holds the process's group. A group that is not there may be seen
// through a mount of a part of the hierarchy: the table tells.
bool usual_mount(const char* root, Hierarchy& h) {
    const char* const v2_places[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
    const char* const v1_places[] = {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"};
    for (const char* p : h.v2 ? v2_places : v1_places) {
        Path dir;
        struct statfs fs {};
        if (!join(dir, root, p) || statfs(dir, &fs) != 0) continue;
        if (fs.f_type != (h.v2 ? CGROUP2_SUPER_MAGIC : CGROUP_SUPER_MAGIC)) continue;
        // A v1 hierarchy of another controller is no use.
        if (!h.v2 && (!join(dir, root, p, "/cpu.cfs_period_us") || access(dir, F_OK) != 0)) continue;
        if (!join(dir, root, p, h.group) || access(dir, F_OK) != 0) return false;
        std::strcpy(h.mount_root, "/");
        std::strcpy(h.point, p);
        h.mounted = true;
        return true;
    }
    return false;
}

// Without a mount table: the usual places.
void guess_mount(const char* root, Hierarchy& h) {
    const char* const places[] = {h.v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu,cpuacct",
                                  h.v2 ? nullptr : "/sys/fs/cgroup/cpu"};
    for (const char* p : places) {
        Path probe;
        if (p == nullptr || !join(probe, root, p) || access(probe, F_OK) != 0) continue;
        std::strcpy(h.mount_root, "/");
        std::strcpy(h.point, p);
        h.mounted = true;
        return;
    }
}

// The cap of one hierarchy: the process's group, found below the
// hierarchy's mount, and the groups above it.
uint64_t hierarchy_cap(const char* root, const Hierarchy& h) {
    if (!h.member || !h.mounted) return kNoCap;
    // The group as seen below the mount: a mount of a part of the hierarchy
    // (a container's) shows the group's path less that part.
    const size_t root_len = std::strcmp(h.mount_root, "/") == 0 ? 0 : std::strlen(h.mount_root);
    const char* rel = h.group;
    if (root_len > 0) {
        if (std::strncmp(h.group, h.mount_root, root_len) == 0 &&
            (h.group[root_len] == '/' || h.group[root_len] == '\0'))
            rel = h.group + root_len;
        else
            rel = ""; // outside what the mount shows: its top is all there is
    }
    if (std::strcmp(rel, "/") == 0) rel = "";
    Path dir;
    if (!join(dir, root, h.point)) return kNoCap;
    const size_t top_len = std::strlen(dir);
    if (!join(dir, root, h.point, rel)) return kNoCap;
    // "/a/b/" and "/a/b" are one directory.
    for (size_t n = std::strlen(dir); n > top_len && dir[n - 1] == '/'; --n) dir[n - 1] = '\0';
    return walk_up(dir, top_len, h.v2 ? v2_cap : v1_cap);
}

unsigned affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    // More CPUs than a cpu_set_t holds.
    for (int n = 2 * CPU_SETSIZE; n <= (1 << 20); n *= 2) {
        cpu_set_t* big = CPU_ALLOC(n);
        if (big == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, big);
        const int rc = sched_getaffinity(0, size, big);
        const int count = rc == 0 ? CPU_COUNT_S(size, big) : 0;
        const int err = errno;
        CPU_FREE(big);
        if (rc == 0) return static_cast<unsigned>(count);
        if (err != EINVAL) break; // EINVAL: a mask wider than the set
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

} // namespace

unsigned zqv_cpus_capped(const char* root, unsigned affinity, bool usual_places_first) {
    Hierarchy hs[2];
    hs[1].v2 = true;
    Path path;
    if (join(path, root, "/proc/self/cgroup")) {
        // "0::/path" for v2; "4:cpu,cpuacct:/path" for the v1 cpu controller.
        Lines file(path);
        while (const char* l = file.next()) {
            const char* c1 = std::strchr(l, ':');
            const char* c2 = c1 == nullptr ? nullptr : std::strchr(c1 + 1, ':');
            if (c2 == nullptr || c2[1] != '/') continue;
            const bool v2 = c1 == l + 1 && l[0] == '0' && c2 == c1 + 1;
            if (!v2) {
                char controllers[256];
                const size_t n = static_cast<size_t>(c2 - c1 - 1);
                if (n >= sizeof controllers) continue;
                std::memcpy(controllers, c1 + 1, n);
                controllers[n] = '\0';
                if (!has_word(controllers, "cpu")) continue;
            }
            Hierarchy& h = hs[v2 ? 1 : 0];
            if (h.member) continue;
            std::strcpy(h.group, c2 + 1); // shorter than the line
            h.member = true;
        }
    }
    // A controller is bound to one hierarchy: with cpu on v1, v2 has no
    // cpu.max to read.
    if (hs[0].member) hs[1].member = false;
    bool need_table = false;
    for (Hierarchy& h : hs)
        if (h.member && !(usual_places_first && usual_mount(root, h))) need_table = true;
    if (need_table && !find_mounts(root, hs, 2))
        for (Hierarchy& h : hs)
            if (h.member && !h.mounted) guess_mount(root, h);
    uint64_t cap = kNoCap;
    for (const Hierarchy& h : hs) {
        const uint64_t c = hierarchy_cap(root, h);
        if (c < cap) cap = c;
    }
    uint64_t cpus = affinity;
    if (cap < cpus) cpus = cap;
    return cpus < 1 ? 1 : static_cast<unsigned>(cpus);
}

unsigned zqv_cpus_available(void) { return zqv_cpus_capped("", affinity_cpus(), true); }
