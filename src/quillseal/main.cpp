// quillseal: encrypts and decrypts single files in the .zqv format.
//
// The run: parse the command line, the self-test line, settle the names and
// the direction, refuse an input that is also standard output, the password
// (typed twice with echo off unless given with -p; an encryption refuses one
// that strips to nothing), the key schedule, the clean-up handlers, then one
// transcoder call on every CPU the process may use, whose result is the exit
// status.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "cleanup.h"
#include "cli.h"
#include "dialogue.h"
#include "guard.h"
#include "progress.h"
#include "zqv.h"

extern const char tovan_ver_info[];
const char tovan_ver_info[] = "quillseal - zqv en- and decryption utility v0.01";

// The derived output name, when the command line names none.
static std::string outname;
// The key schedule, the password texts and standard input's buffer, in
// pages of their own that core dumps leave out and that are locked against
// swap (GuardPages). 4096 is the smallest page; where pages are larger, the
// few other statics that share them are left out of a dump as well.
struct alignas(4096) Secrets {
    char p0[512];
    char confirm[512];
    BlowfishContext ctx;
    char input[BUFSIZ];
};
static Secrets secrets;
// The first line of the password dialogue; afterwards the password.
static char (&p0)[512] = secrets.p0;

int phelp() {
    std::puts("\n\n.zqv (used by Tarnix palm OS file mgr) en- and decryption utility.\n");
    std::puts("Usage: quillseal [-e] [-d] [-s] [-overwrite] [-p <password>] <infile> [outfile]");
    std::puts("          -e: encrypt infile");
    std::puts("          -d: decrypt infile");
    std::puts("          -s: conduct selftest (of the encryption code).");
    std::puts("          -p: specify the password. (You will be ask to enter it if this option\n"
              "              is missing.)");
    std::puts("          You can use \"-\" for stdin/stdout instead of infile/outfile.\n");
    std::puts("          quillseal foo.zqv         - Decrypt file foo.zqv to foo.");
    std::puts("          quillseal foo             - Encrypt file foo to foo.zqv.");
    return 0;
}

namespace {

// --- Key context ----------------------------------------------------------------

// The run's key context, so that an exit from inside the transcoder (a failing
// random device) still wipes it.
BlowfishContext* volatile g_ctx = nullptr;

void wipe_ctx() {
    BlowfishContext* ctx = g_ctx;
    g_ctx = nullptr;
    if (ctx != nullptr) explicit_bzero(ctx, sizeof *ctx);
}

// --- Messages ------------------------------------------------------------------

int refuse(const Refusal& r) {
    std::fputs(r.message.c_str(), stderr);
    if (r.help) phelp();
    return 1;
}

std::string shown(const char* name, const char* stdname) {
    if (std::strcmp(name, "-") == 0) return stdname;
    if (*name == '\0') return "\"\"";
    return name;
}

// One line on standard error for a failing transcoder; err is its errno, and
// leftover the hidden second name of the output that could not be removed.
void report(int code, int err, const char* leftover, const RunSettings& s) {
    const std::string in = shown(s.in, "standard input");
    const std::string out = shown(s.out, "standard output");
    const char* why = err != 0 ? std::strerror(err) : "unknown reason";
    if (code == ZQV_EWRITE && *leftover != '\0') {
        std::fprintf(stderr, "Error: cannot remove %s, a second name of %s: %s\n", leftover, out.c_str(), why);
        return;
    }
    switch (code) {
    case ZQV_ENOCTX: std::fputs("Error: internal error: no key schedule\n", stderr); break;
    case ZQV_ENOMEM: std::fprintf(stderr, "Error: cannot allocate the work buffer: %s\n", why); break;
    case ZQV_EOPENIN: std::fprintf(stderr, "Error: cannot open %s: %s\n", in.c_str(), why); break;
    case ZQV_EOPENOUT: std::fprintf(stderr, "Error: cannot create %s: %s\n", out.c_str(), why); break;
    case ZQV_EREAD: std::fprintf(stderr, "Error: cannot read %s: %s\n", in.c_str(), why); break;
    case ZQV_EPARTIAL:
        std::fprintf(stderr, "Error: cannot read %s: unexpected short read\n", in.c_str());
        break;
    case ZQV_EWRITE: std::fprintf(stderr, "Error: cannot write %s: %s\n", out.c_str(), why); break;
    default: std::fprintf(stderr, "Error: the transcoder failed with code %d\n", code); break;
    }
}

} // namespace

int main(int argc, char** argv) {
    GuardPages(&secrets, sizeof secrets);
    // Standard input's reads land in the guarded pages: cleartext to encrypt,
    // or a password line when it is read through the stream.
    std::setvbuf(stdin, secrets.input, _IOFBF, sizeof secrets.input);
    RunSettings s;
    Refusal r = ParseArgs(argc, argv, s);
    if (r.refused) return refuse(r);

    if (s.selftest && !s.stdout_mode) {
        const uint16_t st = BlowfishSelftest();
        std::printf("Selftest: %s\n", st == 0 ? "succeed." : "failed.");
    }

    r = SettleRun(s, outname);
    if (!r.refused) r = CheckInputIsNotOutput(s);
    if (r.refused) return refuse(r);

    char (&confirm)[512] = secrets.confirm;
    // The password texts are wiped once the key schedule is built, or when
    // the run is refused after they were read.
    auto wipe_texts = [&] {
        explicit_bzero(p0, sizeof p0);
        explicit_bzero(confirm, sizeof confirm);
        for (std::span<char> text : s.secrets) explicit_bzero(text.data(), text.size());
    };
    if (s.password == nullptr) {
        r = dialogue(p0, confirm);
        if (r.refused) {
            wipe_texts();
            return refuse(r);
        }
        s.password = p0;
    }

    // The key rule: blanks, control characters and non-ASCII bytes go, the
    // rest keys the schedule.
    BlowfishContext& ctx = secrets.ctx;
    g_ctx = &ctx;
    std::atexit(wipe_ctx);
    const int key = zqv_key_from_password(&ctx, s.password, std::strlen(s.password));
    if (key == ZQV_KEY_EMPTY && !s.decrypt) {
        // Anyone could open a file encrypted under the empty key. Decrypting
        // still takes it, for files made that way.
        wipe_ctx();
        wipe_texts();
        return refuse({true, false,
                       "Error: Nothing is left of the password once blanks, control characters and "
                       "non-ASCII characters are removed.\nExitting...\n"});
    }
    if (key != ZQV_KEY_GOOD) std::fputs("Warning: Invalid password lenght\n", stderr);
    // The key schedule is all that is needed from here on; the process list
    // no longer shows a password given on the command line.
    wipe_texts();

    if (!s.stdout_mode) {
        std::puts(s.decrypt ? "decrypt:" : "encrypt:");
        std::printf("  IN:  %s\n", s.in);
        std::printf("  OUT: %s\n", s.out);
        // Not flushed: into a pipe the lines go when the program ends, so a
        // reader that has stopped reading cannot end the run by SIGPIPE.
    }
    // Progress is for a person at the terminal, and only in file mode: in
    // standard-output mode the terminal belongs to whatever reads the data.
    zqv_progress progress{0, 0};
    char leftover[PATH_MAX + 256];
    leftover[0] = '\0';
    zqv_options options = ZQV_OPTIONS_INIT;
    // Every CPU the process may use, counted by the library only once a
    // decryption is large enough for threads: the count reads the cgroup's
    // files, which would lengthen a short run.
    options.threads = ZQV_THREADS_AVAILABLE;
    options.progress = &progress;
    options.leftover = leftover;
    options.leftover_size = sizeof leftover;
    // The wrong-password hint, for a person at the terminal as the progress
    // line is: the decryption's first bytes, copied as they are written, so
    // that an output read by a pager is not read again.
    unsigned char head[4096];
    size_t head_len = 0;
    const bool hint = s.decrypt && isatty(STDERR_FILENO) == 1;
    if (hint) {
        options.head = head;
        options.head_size = sizeof head;
        options.head_len = &head_len;
    }
    CleanUpOnEarlyEnd();
    if (!s.stdout_mode) ProgressStart(&progress);
    const int code = zqv_FileCopyOptions(s.decrypt, &ctx, s.in, s.out, &options);
    const int err = errno;
    ProgressStop();
    if (code != 0) report(code, err, leftover, s);
    if (!s.stdout_mode) std::puts("Warning: This program do not do any integrity checking of the data!");
    if (hint && code == ZQV_OK && zqv_looks_random(head, head_len) == 1) {
        std::fputs("Warning: The output looks like random data, so the password may be wrong: "
                   "keep the .zqv file.\n",
                   stderr);
    }
    explicit_bzero(head, sizeof head);

    wipe_ctx();
    return code;
}
