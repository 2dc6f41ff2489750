// The CPUs a process may use: its affinity mask, capped by the cgroup CPU
// quota. A container limited to one CPU on a 16-CPU host sees all 16 in its
// mask; threads beyond its quota only wait for their turn.
#include "cpus.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "zqv.h"

namespace {

constexpr uint64_t kNoCap = UINT64_MAX;

// One line of a file at a time, through a buffer of getline's.
struct Lines {
    FILE* f = nullptr;
    char* line = nullptr;
    size_t cap = 0;
    explicit Lines(const char* path) : f(std::fopen(path, "re")) {}
    ~Lines() {
        std::free(line);
        if (f != nullptr) std::fclose(f);
    }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    // The next line without its newline, or null at the end.
    char* next() {
        if (f == nullptr) return nullptr;
        const ssize_t n = getline(&line, &cap, f);
        if (n < 0) return nullptr;
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        return line;
    }
};

bool join(char (&dst)[PATH_MAX], const char* a, const char* b, const char* c = "") {
    const int n = std::snprintf(dst, sizeof dst, "%s%s%s", a, b, c);
    return n >= 0 && static_cast<size_t>(n) < sizeof dst;
}

// The first line of a small file; false when it cannot be read.
bool first_line(const char* path, char (&dst)[128]) {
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
uint64_t v2_cap(const char* dir) {
    char path[PATH_MAX], text[128];
    if (!join(path, dir, "/cpu.max") || !first_line(path, text)) return kNoCap;
    char* space = std::strchr(text, ' ');
    if (space == nullptr) return kNoCap;
    *space = '\0';
    int64_t quota = 0, period = 0;
    if (!number(space + 1, period) || std::strcmp(text, "max") == 0 || !number(text, quota)) return kNoCap;
    return whole_cpus(quota, period);
}

// cgroup v1's cpu.cfs_quota_us (-1: no quota) over cpu.cfs_period_us.
uint64_t v1_cap(const char* dir) {
    char path[PATH_MAX], text[128];
    int64_t quota = 0, period = 0;
    if (!join(path, dir, "/cpu.cfs_quota_us") || !first_line(path, text) || !number(text, quota))
        return kNoCap;
    if (!join(path, dir, "/cpu.cfs_period_us") || !first_line(path, text) || !number(text, period))
        return kNoCap;
    return whole_cpus(quota, period);
}

// The smallest cap of `dir` and of every directory above it up to and with
// `top`, the mount point of the hierarchy. `dir` is changed.
uint64_t walk_up(char* dir, size_t top_len, uint64_t (*cap)(const char*)) {
    uint64_t best = kNoCap;
    for (;;) {
        const uint64_t c = cap(dir);
        if (c < best) best = c;
        if (std::strlen(dir) <= top_len) break;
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

struct Mount {
    char root[PATH_MAX] = {};  // the directory of the hierarchy seen at the mount point
    char point[PATH_MAX] = {}; // where it is mounted
};

// The mount of a cgroup hierarchy from /proc/self/mountinfo: the cgroup2
// file system (v2), or a cgroup file system with the cpu controller (v1).
// Fields: id parent major:minor root point options [tags...] - type source
// super-options.
enum class Found { kYes, kNo, kNoTable };
Found find_mount(const char* root, bool v2, Mount& m) {
    char path[PATH_MAX];
    if (!join(path, root, "/proc/self/mountinfo")) return Found::kNoTable;
    Lines file(path);
    if (file.f == nullptr) return Found::kNoTable;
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
        const bool fits = v2 ? std::strcmp(type, "cgroup2") == 0
                             : std::strcmp(type, "cgroup") == 0 && supers != nullptr && has_word(supers, "cpu");
        if (!fits) continue;
        unescape(fields[3]);
        unescape(fields[4]);
        if (std::strlen(fields[3]) >= sizeof m.root || std::strlen(fields[4]) >= sizeof m.point) continue;
        std::strcpy(m.root, fields[3]);
        std::strcpy(m.point, fields[4]);
        return Found::kYes;
    }
    return Found::kNo;
}

// The cap of one hierarchy: the process's cgroup `group` (a path within the
// hierarchy), found below the hierarchy's mount, and the cgroups above it.
uint64_t hierarchy_cap(const char* root, bool v2, const char* group) {
    Mount m;
    const Found found = find_mount(root, v2, m);
    if (found == Found::kNo) return kNoCap;
    if (found == Found::kNoTable) {
        // No mount table to read: the usual places.
        char probe[PATH_MAX];
        const char* const places[] = {v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu,cpuacct",
                                      v2 ? nullptr : "/sys/fs/cgroup/cpu"};
        for (const char* p : places) {
            if (p == nullptr || !join(probe, root, p) || access(probe, F_OK) != 0) continue;
            std::strcpy(m.root, "/");
            std::strcpy(m.point, p);
            break;
        }
        if (m.point[0] == '\0') return kNoCap;
    }
    // The group as seen below the mount: a mount of a part of the hierarchy
    // (a container's) shows the group's path less that part.
    const size_t root_len = std::strcmp(m.root, "/") == 0 ? 0 : std::strlen(m.root);
    const char* rel = group;
    if (root_len > 0) {
        if (std::strncmp(group, m.root, root_len) == 0 && (group[root_len] == '/' || group[root_len] == '\0'))
            rel = group + root_len;
        else
            rel = ""; // outside what the mount shows: its top is all there is
    }
    if (std::strcmp(rel, "/") == 0) rel = "";
    char top[PATH_MAX], dir[PATH_MAX];
    if (!join(top, root, m.point) || !join(dir, root, m.point, rel)) return kNoCap;
    // "/a/b/" and "/a/b" are one directory.
    for (size_t n = std::strlen(dir); n > std::strlen(top) && dir[n - 1] == '/'; --n) dir[n - 1] = '\0';
    return walk_up(dir, std::strlen(top), v2 ? v2_cap : v1_cap);
}

unsigned affinity_cpus() {
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        const int err = errno;
        CPU_FREE(set);
        if (rc == 0) return static_cast<unsigned>(count);
        if (err != EINVAL) break; // EINVAL: a mask wider than the set
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

} // namespace

unsigned zqv_cpus_capped(const char* root, unsigned affinity) {
    uint64_t cap = kNoCap;
    char path[PATH_MAX];
    if (join(path, root, "/proc/self/cgroup")) {
        // "0::/path" for v2; "4:cpu,cpuacct:/path" for the v1 cpu controller.
        Lines file(path);
        while (const char* l = file.next()) {
            const char* c1 = std::strchr(l, ':');
            const char* c2 = c1 == nullptr ? nullptr : std::strchr(c1 + 1, ':');
            if (c2 == nullptr || c2[1] != '/') continue;
            char controllers[256];
            const size_t n = static_cast<size_t>(c2 - c1 - 1);
            if (n >= sizeof controllers) continue;
            std::memcpy(controllers, c1 + 1, n);
            controllers[n] = '\0';
            const bool v2 = n == 0 && c1 - l == 1 && l[0] == '0';
            if (!v2 && !has_word(controllers, "cpu")) continue;
            const uint64_t c = hierarchy_cap(root, v2, c2 + 1);
            if (c < cap) cap = c;
        }
    }
    uint64_t cpus = affinity;
    if (cap < cpus) cpus = cap;
    return cpus < 1 ? 1 : static_cast<unsigned>(cpus);
}

unsigned zqv_cpus_available(void) { return zqv_cpus_capped("", affinity_cpus()); }
