// Arbitrary argument vectors (the input split at zero bytes) through the
// command-line parse and the run's decisions, in a scratch directory that
// holds a few inputs, an existing output and a dangling symbolic link. A
// refusal must be one of the program's messages with the right help flag;
// an accepted run must name an existing input and a free output with exactly
// one direction and an output name that follows the naming rules. Nothing
// may appear in or vanish from the directory.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "fuzz_support.h"

namespace {

struct Workdir {
    fuzz::Scratch scratch;
    Workdir() {
        static const uint8_t kData[] = "data\n";
        for (const char* name : {"foo", "foo.zqv", "a.zqv", "B.ZQV", "-.zqv", "-x", "abc", "-d"}) {
            fuzz::write_file(scratch.path(name), kData, sizeof kData - 1);
        }
        mkdir(scratch.path("dir").c_str(), 0700);
        if (symlink("missing", scratch.path("link").c_str()) != 0) fuzz::fail("symlink");
        // A derived output name that is taken by a dangling link.
        fuzz::write_file(scratch.path("notes"), kData, sizeof kData - 1);
        if (symlink("missing", scratch.path("notes.zqv").c_str()) != 0) fuzz::fail("symlink");
        home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (home < 0) fuzz::fail("open .");
    }
    // Each run happens inside the directory; libFuzzer's own relative paths
    // (corpus, artifacts) keep their meaning in between.
    void enter() const {
        if (chdir(scratch.dir().c_str()) != 0) fuzz::fail("chdir");
    }
    void leave() const {
        if (fchdir(home) != 0) fuzz::fail("fchdir");
    }
    int home = -1;
};

bool fold_equal(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (low(*a) != low(*b)) return false;
    }
    return *a == *b;
}

bool has_extension(const std::string& name) {
    return name.size() >= 4 && fold_equal(name.c_str() + name.size() - 4, ".zqv");
}

bool exists(const char* name) {
    struct stat st;
    return lstat(name, &st) == 0;
}

// True when `p` points into one of the argument texts (end included).
bool in_args(const std::vector<std::string>& args, const char* p) {
    for (const std::string& a : args) {
        if (p >= a.data() && p <= a.data() + a.size()) return true;
    }
    return false;
}

bool is_arg(const std::vector<std::string>& args, const char* p) {
    for (const std::string& a : args) {
        if (p == a.data()) return true;
    }
    return false;
}

// `msg` is head + one of `names` + tail.
bool framed(const std::string& msg, const char* head, const char* tail,
            const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        if (msg == head + n + tail) return true;
    }
    return false;
}

void check_refusal(const Refusal& r, const std::vector<std::string>& args, const RunSettings& s) {
    struct Fixed {
        const char* text;
        bool help;
    };
    static const Fixed kFixed[] = {
        {"Parameter Error: Password is missing after -p.\n", true},
        {"Parameter Error: no input file specified.\n", true},
        {"Please specify an output file.\n", true},
        {"WARNING: Do you really want to encrypt an already encrypted file?\n"
         "If so, please rename the input file and remove .zqv.\nExitting...\n",
         false},
        {"What do you want? Encrypt or decrypt? Please give me a hint.\n", true},
    };
    for (const Fixed& f : kFixed) {
        if (r.message == f.text) {
            fuzz::check(r.help == f.help, "help flag of a fixed refusal");
            return;
        }
    }
    if (framed(r.message, "Unknown option: ", "\n", args)) {
        fuzz::check(r.help, "help flag of the unknown-option refusal");
        return;
    }
    if (s.in != nullptr && framed(r.message, "Cannot open input file ", ".\nExitting...\n", {s.in})) {
        fuzz::check(!r.help, "help flag of the input refusal");
        if (FILE* f = std::fopen(s.in, "rb")) {
            std::fclose(f);
            fuzz::fail("input refused although it opens");
        }
        return;
    }
    if (s.out != nullptr && framed(r.message, "Output file ", " already exist.\nExitting...\n", {s.out})) {
        fuzz::check(!r.help && exists(s.out), "output refused although it does not exist");
        return;
    }
    fuzz::fail("unknown refusal message");
}

void check_run(const RunSettings& s, const std::string& outname, const char* given_out,
               const std::vector<std::string>& args) {
    fuzz::check(s.in != nullptr && s.out != nullptr, "a name is missing");
    fuzz::check((s.decrypt == 1) != (s.encrypt == 1) && (s.decrypt | s.encrypt) == 1,
                "not exactly one direction");
    fuzz::check(s.selftest == 0 || s.selftest == 1, "self-test flag");
    const std::string in = s.in, out = s.out;
    if (in != "-") {
        FILE* f = std::fopen(s.in, "rb");
        fuzz::check(f != nullptr, "accepted an input that does not open");
        std::fclose(f);
    }
    if (out != "-") fuzz::check(!exists(s.out), "accepted an existing output");
    fuzz::check(s.stdout_mode == (given_out != nullptr && std::strcmp(given_out, "-") == 0),
                "standard-output mode");
    if (given_out != nullptr) {
        fuzz::check(s.out == given_out && is_arg(args, s.out), "output is not the named argument");
        if (out == "-" && has_extension(in)) fuzz::check(s.decrypt == 1, "'-' with .zqv input must decrypt");
    } else {
        fuzz::check(s.out == outname.c_str() && in != "-" && out != "-", "derived output name");
        if (has_extension(in)) {
            fuzz::check(s.decrypt == 1 && out == in.substr(0, in.size() - 4), "name without .zqv");
        } else if (s.decrypt) {
            fuzz::check(out == in + ".out", "name with .out");
        } else {
            fuzz::check(out == in + ".zqv", "name with .zqv");
        }
    }
    if (s.password != nullptr) fuzz::check(in_args(args, s.password), "password outside the arguments");
    for (const std::span<char> t : s.secrets) {
        fuzz::check(in_args(args, t.data()) && in_args(args, t.data() + t.size()) &&
                        t.data()[t.size()] == '\0',
                    "secret span outside the arguments");
    }
}

// Names into the device and process trees are left alone: opening some
// devices has side effects or blocks.
bool harmless(const std::string& arg) {
    for (const char* tree : {"/dev", "/proc", "/sys", "/run"}) {
        if (arg.find(tree) != std::string::npos) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Workdir workdir;

    std::vector<std::string> args;
    args.emplace_back("quillseal");
    if (size > 0) {
        const char* p = reinterpret_cast<const char*>(data);
        const char* end = p + size;
        for (;;) {
            const char* z = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
            args.emplace_back(p, z != nullptr ? z : end);
            if (z == nullptr || args.size() > 64) break;
            p = z + 1;
        }
    }
    for (const std::string& a : args) {
        if (!harmless(a)) return 0;
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    workdir.enter();
    struct stat before, after;
    if (stat(".", &before) != 0) fuzz::fail("stat");

    RunSettings s;
    std::string outname;
    Refusal r = ParseArgs(static_cast<int>(args.size()), argv.data(), s);
    const char* given_out = s.out;
    if (!r.refused) r = SettleRun(s, outname);
    if (r.refused) {
        check_refusal(r, args, s);
    } else {
        check_run(s, outname, given_out, args);
    }

    if (stat(".", &after) != 0) fuzz::fail("stat");
    fuzz::check(before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
                    before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_nlink == after.st_nlink,
                "the directory changed");
    workdir.leave();
    return 0;
}
