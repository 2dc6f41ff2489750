// The command line of quillseal: parsing, and the decisions taken before the
// password is asked for (input and output names, direction, refusals).
// Nothing here prints, runs the cipher or creates a file, so the functions can
// be called in process on any argument vector.
#pragma once

#include <span>
#include <string>
#include <vector>

// What the command line and the naming rules settle for one run.
struct RunSettings {
    int decrypt = 0;
    int encrypt = 0;
    int selftest = 0;
    const char* in = nullptr;  // an argument's text, or none
    const char* out = nullptr; // an argument's text, the derived name, or none
    char* password = nullptr;  // an argument's own (writable) text, or none
    bool stdout_mode = false;  // the command line names "-" as the output
    // Every password text given with "-p", whole, so that all of them can be
    // wiped, also those a later "-p" replaced.
    std::vector<std::span<char>> secrets;
};

// A refusal ends the run with status 1: `message` on standard error, then
// the help text on standard output when `help` is set.
struct Refusal {
    bool refused = false;
    bool help = false;
    std::string message;
};

// The extension of encrypted files, and the suffix of a decrypted file whose
// name lacks it.
inline constexpr char kExtension[] = ".zqv";
inline constexpr char kDecryptSuffix[] = ".out";

// True when `name` has at least four characters and ends in ".zqv",
// ignoring ASCII letter case.
bool EndsInExtension(const char* name);

// Reads argv[1..argc-1] into `s` (which must be fresh) and settles the
// standard-output mode. Stops at the first refusal.
Refusal ParseArgs(int argc, char** argv, RunSettings& s);

// The steps after the self-test: the input must be given and readable, the
// output name is derived into `outname` when none was given (s.out then points
// into it; `outname` must outlive that use), the output must not exist, and
// exactly one direction must result.
Refusal SettleRun(RunSettings& s, std::string& outname);

// In standard-output mode: refuses when the input (the named file, or what
// standard input reads) and standard output are one regular file, which the
// run would read while writing it. Looks at the process's own standard input
// and output, so it is kept apart from the decisions on the arguments above.
Refusal CheckInputIsNotOutput(const RunSettings& s);
