// Helpers shared by the fuzz targets: a private scratch directory, whole-file
// reads and writes, a pipe fed by a writer thread, and a check that aborts.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zqv.h"

namespace fuzz {

// A failed check is a finding: libFuzzer reports the abort with the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}
// A transcoder result that must be success; errno still holds the reason.
inline void check_ok(int rc, const char* what) {
    if (rc == ZQV_OK) return;
    std::fprintf(stderr, "result %d, %s\n", rc, std::strerror(errno));
    fail(what);
}

// A directory of its own under /dev/shm (or $TMPDIR, /tmp), emptied and
// removed when the process ends normally.
class Scratch {
public:
    Scratch() {
        // A reader that goes away must not end the fuzzer by SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/zqvfuzz.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) fail("mkdtemp");
        dir_ = buf.data();
    }
    ~Scratch() {
        if (DIR* d = opendir(dir_.c_str())) {
            while (const dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                const std::string p = path(e->d_name);
                if (unlink(p.c_str()) != 0) rmdir(p.c_str());
            }
            closedir(d);
        }
        rmdir(dir_.c_str());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const char* name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

inline void write_file(const std::string& name, const uint8_t* data, size_t size) {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("open for writing");
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) fail("write");
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// The whole file; false when it does not exist.
inline bool read_file(const std::string& name, std::vector<uint8_t>& out) {
    out.clear();
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) fail("read");
        out.insert(out.end(), buf, buf + n);
    }
    close(fd);
    return true;
}

// Runs FileCopy with `data` arriving through a pipe, named /dev/fd/N, so that
// the transcoder sees an input of unknown size. Every descriptor is closed
// before it returns.
//
// libFuzzer's timeout timer raises SIGALRM through a handler without
// SA_RESTART, and a blocking read that it interrupts fails with EINTR; the
// signal stays blocked in both threads during the run.
inline int copy_from_pipe(int decrypt, const BlowfishContext* ctx, const uint8_t* data, size_t size,
                          const std::string& out) {
    sigset_t alarm, saved;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &saved);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    std::thread writer([fd = fds[1], data, size] {
        for (size_t done = 0; done < size;) {
            const ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) break;  // the reader has gone: EPIPE
            done += static_cast<size_t>(n);
        }
        close(fd);
    });
    const std::string name = "/dev/fd/" + std::to_string(fds[0]);
    const int rc = FileCopy(decrypt, ctx, name.c_str(), out.c_str());
    const int err = errno;
    close(fds[0]);
    writer.join();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = err;
    return rc;
}

inline BlowfishContext make_context(const char* key) {
    BlowfishContext ctx;
    Blowfish_Init(&ctx, reinterpret_cast<const unsigned char*>(key),
                  static_cast<int32_t>(std::strlen(key)));
    return ctx;
}

} // namespace fuzz
