// Scratch directories, whole-file reads and writes, and child processes for
// the transcoder tests. FileCopy closes standard input and output, so every
// run that uses "-" happens in a forked child that reports back through a pipe.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zqv.h"

namespace scratch {

using Bytes = std::vector<unsigned char>;

// Descriptors 0 to 2 are open in every test binary (on /dev/null if the
// runner gave none), so that no pipe or file ever lands on them by accident.
inline const bool std_fds_open = [] {
    for (int fd = 0; fd < 3; ++fd)
        if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
    return true;
}();

// n bytes of a fixed pseudo-random pattern; distinct seeds give distinct data.
inline Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

// A parameterised test's name: prefix and number.
inline std::string case_name(const char* prefix, uint64_t n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

inline BlowfishContext key(std::string_view password) {
    BlowfishContext ctx;
    Blowfish_Init(&ctx, reinterpret_cast<const unsigned char*>(password.data()),
                  static_cast<int32_t>(password.size()));
    return ctx;
}

// A fresh directory, removed with everything in it at the end of its scope.
class Dir {
  public:
    Dir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zqv-test-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
    }
    ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    const std::string& root() const { return root_; }
    std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

  private:
    std::string root_;
};

inline void write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw std::runtime_error("write failed");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

inline void write_file(const std::string& path, const Bytes& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    write_all(fd, data.data(), data.size());
    ::close(fd);
}

// Reads fd to its end and closes it.
inline Bytes drain(int fd) {
    Bytes out;
    unsigned char tmp[65536];
    for (;;) {
        const ssize_t r = ::read(fd, tmp, sizeof tmp);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.insert(out.end(), tmp, tmp + r);
    }
    ::close(fd);
    return out;
}

inline Bytes read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    return drain(fd);
}

// Anything at the name, a dangling symbolic link included.
inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline int64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Open descriptors of this process.
inline int open_fds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (::readdir(d) != nullptr)
        ++n;
    ::closedir(d);
    return n - 3; // ".", ".." and the directory's own descriptor
}

inline pid_t fork_clean() {
    std::fflush(nullptr); // nothing buffered here may reach a child's output
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

// Forks a child that writes `data` into the pipe `fds` and exits. The parent's
// write end is closed, so the reader sees end of file once the child is done;
// the child drops its read end, so a reader that quits early ends it.
inline pid_t feed(const int (&fds)[2], const Bytes& data) {
    const pid_t pid = fork_clean();
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGPIPE, SIG_DFL);
        try {
            write_all(fds[1], data.data(), data.size());
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    return pid;
}

// Forks a child that opens the FIFO at `path` for writing (waiting there
// for a reader), writes n bytes into it and exits.
inline pid_t feed_fifo(const std::string& path, const unsigned char* p, size_t n) {
    const pid_t pid = fork_clean();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) ::_exit(1);
        write_all(fd, p, n);
        ::_exit(0);
    }
    return pid;
}

inline int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// What a child reported, and how it ended.
struct Outcome {
    bool reported = false; // the body returned and sent rc and err
    int rc = 0;            // the body's result
    int err = 0;           // errno right after the body
    int status = 0;        // waitpid status
};

// Starts body() in a forked child; finish() collects its report. Between the
// two the caller may feed or drain the child's pipes.
struct Child {
    pid_t pid = -1;
    int report = -1;
};

template <class F> Child start(F&& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork_clean();
    if (pid == 0) {
        ::close(fds[0]);
        const int rc = body();
        const int report[2] = {rc, errno};
        (void)!::write(fds[1], report, sizeof report);
        ::_exit(0);
    }
    ::close(fds[1]);
    return Child{pid, fds[0]};
}

inline Outcome finish(const Child& child) {
    Outcome o;
    int report[2] = {0, 0};
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof report)) {
        const ssize_t r = ::read(child.report, reinterpret_cast<char*>(report) + got,
                                 sizeof report - static_cast<size_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += r;
    }
    ::close(child.report);
    o.reported = got == static_cast<ssize_t>(sizeof report);
    o.rc = report[0];
    o.err = report[1];
    o.status = wait_status(child.pid);
    return o;
}

template <class F> Outcome in_child(F&& body) {
    return finish(start(static_cast<F&&>(body)));
}

// Makes fd the descriptor `target` (0 or 1) in a child.
inline void become(int fd, int target) {
    if (fd != target) {
        ::dup2(fd, target);
        ::close(fd);
    }
}

// `plain` encrypted by FileCopy under `ctx`, through a scratch directory of
// its own.
inline Bytes encrypted(const BlowfishContext& ctx, const Bytes& plain) {
    Dir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    write_file(in, plain);
    if (FileCopy(0, &ctx, in.c_str(), out.c_str()) != 0) throw std::runtime_error("cannot encrypt");
    return read_file(out);
}

// One block decrypted in place by the block function, bytes in file order.
inline void decrypt_block(const BlowfishContext& ctx, unsigned char* b) {
    uint32_t l, r;
    std::memcpy(&l, b, 4);
    std::memcpy(&r, b + 4, 4);
    Blowfish_Decrypt(&ctx, &l, &r);
    std::memcpy(b, &l, 4);
    std::memcpy(b + 4, &r, 4);
}

} // namespace scratch
