// A running transcoder's output before it has a name: the file that the
// process holds open in a directory, found through /proc/PID/fd.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>

namespace probe {

// The size of the largest file that process `pid` holds open directly in
// directory `dir` (an unnamed file, or one of any name but `except`); -1 when
// it holds none.
inline int64_t open_output_size(pid_t pid, const std::string& where, const std::string& except = "") {
    char real[PATH_MAX];
    const std::string dir = ::realpath(where.c_str(), real) != nullptr ? real : where;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr) return -1;
    int64_t best = -1;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = fds + "/" + e->d_name;
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string t(target, static_cast<size_t>(n));
        if (t.compare(0, dir.size() + 1, dir + "/") != 0) continue;
        const std::string rest = t.substr(dir.size() + 1);
        if (rest.find('/') != std::string::npos || (!except.empty() && rest == except)) continue;
        struct stat st {};
        if (::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_size > best) best = st.st_size;
    }
    ::closedir(d);
    return best;
}

// The names in directory `dir`, hidden ones included, sorted.
inline std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace probe
