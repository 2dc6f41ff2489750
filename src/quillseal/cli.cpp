#include "cli.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ASCII-only case folding: the result must not depend on the locale.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (fold(*a) != fold(*b)) return false;
    }
    return *a == *b;
}

bool starts_nocase(const char* s, const char* prefix) {
    for (; *prefix != '\0'; ++s, ++prefix) {
        if (fold(*s) != fold(*prefix)) return false; // also stops at the end of s
    }
    return true;
}

Refusal refuse(std::string message, bool help) { return Refusal{true, help, std::move(message)}; }

bool exists(const char* name) {
    // lstat, so that a dangling symbolic link counts too: creating the
    // output exclusively would fail on it.
    struct stat st;
    return lstat(name, &st) == 0;
}

// Whether the input can be opened for reading. A FIFO is checked for
// permission only: opening it would pair with its writer, and closing it
// again could cost the writer its data before the transcoder opens it.
bool readable(const char* name) {
    struct stat st;
    if (stat(name, &st) == 0 && S_ISFIFO(st.st_mode)) return access(name, R_OK) == 0;
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

} // namespace

bool EndsInExtension(const char* name) {
    const size_t n = std::strlen(name);
    return n >= 4 && equal_nocase(name + n - 4, kExtension);
}

Refusal ParseArgs(int argc, char** argv, RunSettings& s) {
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (equal_nocase(arg, "-d")) {
            s.decrypt = 1;
        } else if (equal_nocase(arg, "-e")) {
            s.encrypt = 1;
        } else if (equal_nocase(arg, "-s")) {
            s.selftest = 1;
        } else if (starts_nocase(arg, "-p")) {
            char* pw = arg + 2;
            if (*pw == '\0') {
                if (i + 1 >= argc) return refuse("Parameter Error: Password is missing after -p.\n", true);
                pw = argv[++i]; // taken whatever it spells
            }
            s.password = pw;
            s.secrets.emplace_back(pw, std::strlen(pw));
        } else if (equal_nocase(arg, "-overwrite")) {
            // Accepted; it changes nothing.
        } else if (s.in == nullptr) {
            s.in = arg;
        } else if (s.out == nullptr) {
            s.out = arg;
        } else {
            return refuse(std::string("Unknown option: ") + arg + "\n", true);
        }
    }
    s.stdout_mode = s.out != nullptr && std::strcmp(s.out, "-") == 0;
    return {};
}

Refusal SettleRun(RunSettings& s, std::string& outname) {
    if (s.in == nullptr) return refuse("Parameter Error: no input file specified.\n", true);

    if (std::strcmp(s.in, "-") != 0 && !readable(s.in)) {
        return refuse(std::string("Cannot open input file ") + s.in + ".\nExitting...\n", false);
    }

    if (s.out == nullptr) {
        if (std::strcmp(s.in, "-") == 0) return refuse("Please specify an output file.\n", true);
        if (EndsInExtension(s.in)) {
            if (s.encrypt) {
                return refuse("WARNING: Do you really want to encrypt an already encrypted file?\n"
                              "If so, please rename the input file and remove .zqv.\nExitting...\n",
                              false);
            }
            outname.assign(s.in, std::strlen(s.in) - 4);
            // "-.zqv" would decrypt onto standard output, between the progress lines.
            if (outname == "-") return refuse("Please specify an output file.\n", true);
            s.decrypt = 1;
        } else if (s.decrypt) {
            outname = std::string(s.in) + kDecryptSuffix;
        } else {
            outname = std::string(s.in) + kExtension;
            s.encrypt = 1;
        }
        s.out = outname.c_str();
    }

    if (std::strcmp(s.out, "-") != 0 && exists(s.out)) {
        return refuse(std::string("Output file ") + s.out + " already exist.\nExitting...\n", false);
    }

    if (std::strcmp(s.out, "-") == 0 && EndsInExtension(s.in)) s.decrypt = 1;

    if (s.decrypt == s.encrypt) {
        return refuse("What do you want? Encrypt or decrypt? Please give me a hint.\n", true);
    }
    return {};
}

Refusal CheckInputIsNotOutput(const RunSettings& s) {
    if (!s.stdout_mode) return {};
    const bool from_stdin = std::strcmp(s.in, "-") == 0;
    // Either file that cannot be looked at might be the other: refused.
    const auto unchecked = [&](int err) {
        const std::string input = from_stdin ? "standard input" : std::string("the input file ") + s.in;
        return refuse("Error: cannot check whether standard output is " + input + ": " +
                          std::strerror(err) + "\n",
                      false);
    };
    struct stat in {}, out {};
    if (fstat(STDOUT_FILENO, &out) != 0) return unchecked(errno);
    if (!S_ISREG(out.st_mode)) return {};
    if ((from_stdin ? fstat(STDIN_FILENO, &in) : stat(s.in, &in)) != 0) return unchecked(errno);
    if (!S_ISREG(in.st_mode)) return {};
    if (in.st_dev != out.st_dev || in.st_ino != out.st_ino) return {};
    std::string name = s.in;
    if (from_stdin) {
        // Standard input has no name of its own; the system knows the file's.
        char path[PATH_MAX];
        const ssize_t n = readlink("/proc/self/fd/0", path, sizeof path);
        name = n > 0 && static_cast<size_t>(n) < sizeof path ? std::string(path, static_cast<size_t>(n))
                                                            : std::string("standard input");
    }
    return refuse("Error: cannot write standard output: it is the input file " + name + "\n", false);
}
