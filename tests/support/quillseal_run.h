// Running the built quillseal program from a test: a fresh working directory,
// the program with given arguments and standard input, and an independent
// reader and writer of the .zqv layout to check and prepare files with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "zqv.h"

#ifndef QUILLSEAL_BIN
#error "QUILLSEAL_BIN must name the built quillseal program"
#endif

namespace qsrun {

namespace fs = std::filesystem;

// A temporary directory, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quillseal-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Every entry under `dir`, relative, sorted; directories end in '/'.
inline std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string n = fs::relative(e.path(), dir).string();
        if (e.is_directory() && !e.is_symlink()) n += '/';
        names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Result {
    int status = -1; // exit status, or -1 when a signal ended the program
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs the program in `dir` with `args`, feeding `input` on standard input
// and collecting both output streams. With `out_path` set, standard output
// goes to that file instead (e.g. /dev/full).
inline Result run(const fs::path& dir, const std::vector<std::string>& args, const std::string& input,
                  const char* out_path = nullptr) {
    int pin[2], pout[2], perr[2];
    if (pipe(pin) != 0 || pipe(pout) != 0 || pipe(perr) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    std::string bin = QUILLSEAL_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(pin[0], 0);
        if (out_path != nullptr) {
            const int fd = open(out_path, O_WRONLY);
            if (fd < 0) _exit(127);
            dup2(fd, 1);
        } else {
            dup2(pout[1], 1);
        }
        dup2(perr[1], 2);
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    signal(SIGPIPE, SIG_IGN); // the program may end before it has read all its input

    Result r;
    size_t sent = 0;
    int win = pin[1];
    if (input.empty()) {
        close(win);
        win = -1;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[3];
        nfds_t n = 0;
        if (out_open) fds[n++] = {pout[0], POLLIN, 0};
        if (err_open) fds[n++] = {perr[0], POLLIN, 0};
        if (win >= 0) fds[n++] = {win, POLLOUT, 0};
        if (poll(fds, n, 30000) <= 0) {
            kill(pid, SIGKILL); // hung: fail rather than wait for ever
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == win) {
                const ssize_t w = write(win, input.data() + sent, std::min<size_t>(input.size() - sent, 65536));
                if (w > 0) sent += static_cast<size_t>(w);
                if (w < 0 || sent == input.size()) {
                    close(win);
                    win = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                (fds[i].fd == pout[0] ? out_open : err_open) = false;
            } else {
                (fds[i].fd == pout[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
            }
        }
    }
    if (win >= 0) close(win);
    close(pout[0]);
    close(perr[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
    return r;
}

// The key schedule of a password whose text needs no stripping.
inline BlowfishContext keyed(const std::string& key) {
    BlowfishContext ctx;
    Blowfish_Init(&ctx, reinterpret_cast<const unsigned char*>(key.c_str()), static_cast<int32_t>(key.size()));
    return ctx;
}

// Reads a .zqv image: the plaintext length follows from the size, the head
// block decrypts to the initialisation vector that starts the CBC chain.
inline std::string zqv_decode(const std::string& file, const std::string& key) {
    const size_t size = file.size();
    if (size < 16) return {};
    const size_t fill = size % 8, n = size - 2 * fill - 8, body = n + fill;
    const BlowfishContext ctx = keyed(key);
    std::vector<unsigned char> buf(file.begin(), file.begin() + static_cast<long>(8 + body));
    BlowfishDecryptBuffer(&ctx, buf.data(), 8);
    uint32_t cl, cr;
    std::memcpy(&cl, buf.data(), 4);
    std::memcpy(&cr, buf.data() + 4, 4);
    BlowfishCBCDecryptBuffer(&ctx, buf.data() + 8, static_cast<uint32_t>(body), &cl, &cr);
    return {reinterpret_cast<const char*>(buf.data()) + 8, n};
}

// Writes a .zqv image of `plain`: head block, CBC body with random fill, and
// as many random trailer bytes as fill bytes.
inline std::string zqv_encode(const std::string& plain, const std::string& key) {
    const BlowfishContext ctx = keyed(key);
    const size_t n = plain.size(), body = (n + 7) / 8 * 8, fill = body - n;
    std::vector<unsigned char> buf(8 + body + 8);
    uint32_t cl = Random32(), cr = Random32();
    std::memcpy(buf.data(), &cl, 4);
    std::memcpy(buf.data() + 4, &cr, 4);
    BlowfishEncryptBuffer(&ctx, buf.data(), 8);
    std::memcpy(buf.data() + 8, plain.data(), n);
    BlowfishCBCEncryptBuffer(&ctx, buf.data() + 8, static_cast<uint32_t>(n), &cl, &cr);
    for (size_t i = 0; i < fill; ++i) buf[8 + body + i] = static_cast<unsigned char>(Random32());
    return {reinterpret_cast<const char*>(buf.data()), 8 + body + fill};
}

// The size of the .zqv image of an n-byte plaintext.
inline size_t zqv_size(size_t n) { return n == 0 ? 8 : 8 + 2 * ((n + 7) / 8 * 8) - n; }

} // namespace qsrun
