// The quillseal program from the outside: a table of command lines, each run
// in a fresh directory, with exact exit status, standard output, standard
// error and the files left behind; then whole runs through pipes.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulation.h"
#include "output_probe.h"
#include "quillseal_run.h"

using namespace qsrun;

namespace {

// Goes to standard output while the reason for the refusal goes to standard error, so a row that
// expects help sets both columns. The comparison is byte for byte: a change of wording in the
// program needs the same change here.
const std::string kHelp =
    "\n\n.zqv (used by Tarnix palm OS file mgr) en- and decryption utility.\n\n"
    "Usage: quillseal [-e] [-d] [-s] [-overwrite] [-p <password>] <infile> [outfile]\n"
    "          -e: encrypt infile\n"
    "          -d: decrypt infile\n"
    "          -s: conduct selftest (of the encryption code).\n"
    "          -p: specify the password. (You will be ask to enter it if this option\n"
    "              is missing.)\n"
    "          You can use \"-\" for stdin/stdout instead of infile/outfile.\n\n"
    "          quillseal foo.zqv         - Decrypt file foo.zqv to foo.\n"
    "          quillseal foo             - Encrypt file foo to foo.zqv.\n";

// Part of the progress text on standard output, for encryption as well as decryption. Rows that
// write their data to standard output expect it on neither stream, since there it would mix with
// the data.
const std::string kWarn = "Warning: This program do not do any integrity checking of the data!\n";
// Both prompts are expected even when input ends at the first line: end_of_input_at_first_line
// gives the program no bytes at all and still sees the two lines before kNoPw.
const std::string kPrompts = "Please enter the password (it is not shown): \n"
                             "Please enter the password again (confirmation): \n";
// A warning, not a refusal: the rows with it on standard error end with status 0. It is expected
// for keys of 0, 1, 2, 5 and 509 characters and not for keys of 8 or 9.
const std::string kLength = "Warning: Invalid password lenght\n";
const std::string kHint = "What do you want? Encrypt or decrypt? Please give me a hint.\n";
const std::string kSelftest = "Selftest: succeed.\n";
const std::string kNoPw = "Error: No password was entered.\nExitting...\n";
const std::string kMismatch = "Error: Passwords do not match.\nExitting...\n";
// Applies to -e on a .zqv input without a named output, also when -d is given as well. With an
// output named, as in named_output_encrypt, the same kind of input is encrypted.
const std::string kReencrypt = "WARNING: Do you really want to encrypt an already encrypted file?\n"
                               "If so, please rename the input file and remove .zqv.\nExitting...\n";
const std::string kNeedOut = "Please specify an output file.\n";
// The first line of kPrompts alone, for a first password line that is too long: the run then ends
// before it asks for the confirmation.
const std::string kPrompt1 = "Please enter the password (it is not shown): \n";
const std::string kTooLong = "Error: The password is too long (at most 509 characters).\nExitting...\n";
// Judged on the key after stripping, not on the password as given: three blanks and an accented
// letter are as empty as "". Only encryption is refused for it; the decrypting rows accept an
// empty key.
const std::string kEmptyKey = "Error: Nothing is left of the password once blanks, control characters and "
                              "non-ASCII characters are removed.\nExitting...\n";

// Nine printable characters without a blank: stripping leaves it as it is and it draws no length
// warning, so rows that use it can expect an empty standard error and decode with the same text.
const char* const kPw = "password1";
// 509 characters is the longest password accepted. With its newline it fills the 510 bytes one
// read takes; one character more gives kTooLong.
const std::string kLongKeyText(509, 'k');
// File::key is a plain pointer, so the text needs an owner that outlives the rows. This points
// into kLongKeyText, which must therefore be defined first and stay unchanged.
const char* const kLongKey = kLongKeyText.c_str();
// 29 bytes, not a multiple of Blowfish's 8-byte block, so the rows that encrypt or decrypt it also
// cover a partial last block.
const std::string kData = "some plain text\nin two lines\n";

std::string exists(const std::string& name) { return "Output file " + name + " already exist.\nExitting...\n"; }
std::string cannot_open(const std::string& name) { return "Cannot open input file " + name + ".\nExitting...\n"; }
// Names appear as they were given on the command line, not resolved: lines("encrypt", "-", "out")
// has "-" on its IN line.
std::string lines(const char* dir, const std::string& in, const std::string& out) {
    return std::string(dir) + ":\n  IN:  " + in + "\n  OUT: " + out + "\n";
}
// The whole standard output of a successful encryption into a file. A row with -s puts kSelftest
// in front of it, because the self-test reports before the transcoder starts.
std::string enc(const std::string& in, const std::string& out) { return lines("encrypt", in, out) + kWarn; }
std::string dec(const std::string& in, const std::string& out) { return lines("decrypt", in, out) + kWarn; }

// A file in the working directory. With `key` set, `data` is the plaintext of
// a .zqv image under that key (written as such before the run, compared as
// such after it). A name ending in '/' is a directory.
struct File {
    // Relative to the run's directory. The final '/' of a directory is also how listing() has to
    // report it, since names are compared as text.
    std::string name;
    std::string data;
    // Null and "" differ: null means plain bytes, "" means an image under the empty key. Code that
    // uses this must test the pointer, not the text.
    const char* key = nullptr;
};

// The rows fill this by position, so a field put in the middle shifts the values of all of them.
// New fields belong at the end with a default; a row that needs only the last one passes nullptr
// for those before it, as disk_full_on_stdout does.
struct Row {
    const char* label;
    std::vector<std::string> args;
    std::vector<File> before;
    // With "" the program meets the end of input at its first read. Typed passwords and data share
    // this one stream, the password lines first.
    std::string in;
    // The rows use 0 for success, 1 for a refusal before any transcoding, and 252, 250 and 248
    // when the transcoder cannot create its output, read its input or write its output.
    int status;
    std::string out;
    std::string err;
    // Because the list is complete, an output left behind by a failed run fails the test:
    // input_is_a_directory expects d/ alone, without a d.zqv. The order does not matter, as the
    // test sorts the names.
    std::vector<File> after; // every entry of the directory afterwards
    const char* out_key = nullptr; // standard output is a .zqv image of `out`
    // The output is then not captured, so `out` stays empty in such a row.
    const char* out_path = nullptr; // standard output goes to this file
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the object's
// raw bytes. It has to stay in the namespace of Row for that.
void PrintTo(const Row& r, std::ostream* os) { *os << r.label; }

// A name longer than the 1024 bytes of the original derived-name buffer,
// made of directory levels that the system accepts.
std::string long_dir() {
    // Eleven levels of 100 letters and a slash, 'a' to 'k', make 11 * 101 = 1111 bytes. Each level
    // stays under the usual limit of 255 bytes for one name, and the whole under the 4096 of a
    // path.
    std::string d;
    for (int i = 0; i < 11; ++i) d += std::string(100, static_cast<char>('a' + i)) + "/";
    return d;
}

// Together the rows fix the order of the program's checks: parse, self-test, input file, name
// rules, existing output, direction, password dialogue, empty key, transcoder. Rows with two
// faults at once show which is reported: in output_check_before_direction both the direction is
// missing and "b" exists, and only the latter is named. A check moved in the program changes the
// expected text of such rows.
std::vector<Row> rows() {
    // A row read through: plain_name_encrypts runs `-p password1 foo` with foo holding kData. It
    // expects status 0, the progress lines for foo and foo.zqv, nothing on standard error, and
    // afterwards foo unchanged beside a foo.zqv that decodes to kData under password1.
    return {
        // --- refusals of the parse
        {"no_arguments", {}, {}, "", 1, kHelp, "Parameter Error: no input file specified.\n", {}},
        {"p_without_password", {"-p"}, {}, "", 1, kHelp, "Parameter Error: Password is missing after -p.\n", {}},
        {"P_upper_without_password", {"foo", "-P"}, {{"foo", "x"}}, "", 1, kHelp,
         "Parameter Error: Password is missing after -p.\n", {{"foo", "x"}}},
        {"third_name", {"a", "b", "c"}, {}, "", 1, kHelp, "Unknown option: c\n", {}},
        {"parse_stops_at_first_refusal", {"a", "b", "-zz", "-p"}, {}, "", 1, kHelp, "Unknown option: -zz\n", {}},
        {"unknown_dash_word_is_input", {"-x"}, {}, "", 1, "", cannot_open("-x"), {}},
        {"empty_argument_is_input", {"-p", kPw, ""}, {}, "", 1, "", cannot_open(""), {}},
        {"missing_input", {"-p", kPw, "nofile"}, {}, "", 1, "", cannot_open("nofile"), {}},
        {"input_check_before_name_rules", {"-e", "no.zqv"}, {}, "", 1, "", cannot_open("no.zqv"), {}},
        {"stdin_needs_output", {"-"}, {}, "data", 1, kHelp, kNeedOut, {}},
        {"stdin_needs_output_even_with_d", {"-d", "-", "-p", kPw}, {}, "data", 1, kHelp, kNeedOut, {}},
        {"dash_zqv_needs_output", {"-p", kPw, "-.zqv"}, {{"-.zqv", kData, kPw}}, "", 1, kHelp, kNeedOut,
         {{"-.zqv", kData, kPw}}},
        {"dash_ZQV_needs_output", {"-p", kPw, "-.ZQV"}, {{"-.ZQV", kData, kPw}}, "", 1, kHelp, kNeedOut,
         {{"-.ZQV", kData, kPw}}},
        {"encrypt_encrypted", {"-e", "a.zqv"}, {{"a.zqv", "z"}}, "", 1, "", kReencrypt, {{"a.zqv", "z"}}},
        {"encrypt_encrypted_upper", {"-E", "A.ZqV"}, {{"A.ZqV", "z"}}, "", 1, "", kReencrypt, {{"A.ZqV", "z"}}},
        {"encrypt_encrypted_with_d", {"-d", "-e", "a.zqv"}, {{"a.zqv", "z"}}, "", 1, "", kReencrypt,
         {{"a.zqv", "z"}}},
        {"named_output_needs_direction", {"a", "b"}, {{"a", "x"}}, "", 1, kHelp, kHint, {{"a", "x"}}},
        {"output_check_before_direction", {"a", "b"}, {{"a", "x"}, {"b", "y"}}, "", 1, "", exists("b"),
         {{"a", "x"}, {"b", "y"}}},
        {"never_onto_itself", {"-e", "foo", "foo"}, {{"foo", "x"}}, "", 1, "", exists("foo"), {{"foo", "x"}}},
        {"both_directions_checks_out_first", {"-e", "-d", "foo"}, {{"foo", "x"}, {"foo.out", "o"}}, "", 1, "",
         exists("foo.out"), {{"foo", "x"}, {"foo.out", "o"}}},
        {"both_directions", {"-e", "-d", "foo"}, {{"foo", "x"}}, "", 1, kHelp, kHint, {{"foo", "x"}}},
        {"derived_output_exists", {"foo"}, {{"foo", "x"}, {"foo.zqv", "z"}}, "", 1, "", exists("foo.zqv"),
         {{"foo", "x"}, {"foo.zqv", "z"}}},
        {"overwrite_changes_nothing", {"-overwrite", "foo"}, {{"foo", "x"}, {"foo.zqv", "z"}}, "", 1, "",
         exists("foo.zqv"), {{"foo", "x"}, {"foo.zqv", "z"}}},
        {"OVERWRITE_upper", {"-OverWrite", "-p", kPw, "foo", "out"}, {{"foo", "x"}, {"out", "z"}}, "", 1, "",
         exists("out"), {{"foo", "x"}, {"out", "z"}}},
        {"existing_directory_is_an_output", {"-e", "foo", "d"}, {{"foo", "x"}, {"d/", ""}}, "", 1, "", exists("d"),
         {{"d/", ""}, {"foo", "x"}}},
        {"stdout_with_zqv_forces_decrypt", {"-e", "a.zqv", "-"}, {{"a.zqv", "z"}}, "", 1, kHelp, kHint,
         {{"a.zqv", "z"}}},
        {"stdout_needs_direction", {"a", "-"}, {{"a", "x"}}, "", 1, kHelp, kHint, {{"a", "x"}}},
        {"stdout_both_directions", {"-d", "-e", "a", "-"}, {{"a", "x"}}, "", 1, kHelp, kHint, {{"a", "x"}}},

        // --- refusals of the password dialogue
        {"end_of_input_at_first_line", {"foo"}, {{"foo", "x"}}, "", 1, "", kPrompts + kNoPw, {{"foo", "x"}}},
        {"end_of_input_at_second_line", {"foo"}, {{"foo", "x"}}, "abcdefgh\n", 1, "",
         kPrompts + kNoPw, {{"foo", "x"}}},
        {"second_line_without_newline", {"foo"}, {{"foo", "x"}}, "abcdefgh\nabcdefgh", 1, "",
         kPrompts + kMismatch, {{"foo", "x"}}},
        {"mismatch", {"foo"}, {{"foo", "x"}}, "abcdefgh\nabcdefgi\n", 1, "", kPrompts + kMismatch, {{"foo", "x"}}},
        {"mismatch_in_blanks_only", {"foo"}, {{"foo", "x"}}, "abcd efgh\nabcdefgh\n", 1, "",
         kPrompts + kMismatch, {{"foo", "x"}}},
        {"mismatch_in_trailing_blanks", {"foo"}, {{"foo", "x"}}, "abcdefgh \nabcdefgh  \n", 1, "",
         kPrompts + kMismatch, {{"foo", "x"}}},
        // A read takes at most 510 bytes, newline included: a longer line is
        // refused, and none of it becomes the confirmation or data.
        {"read_limit_511", {"foo"}, {{"foo", "x"}}, std::string(510, 'k') + "\n", 1, "",
         kPrompt1 + kTooLong, {{"foo", "x"}}},
        {"line_far_too_long", {"foo"}, {{"foo", "x"}}, std::string(2000, 'k') + "\n" + std::string(2000, 'k') + "\n",
         1, "", kPrompt1 + kTooLong, {{"foo", "x"}}},
        {"second_line_too_long", {"foo"}, {{"foo", "x"}}, "abcdefgh\n" + std::string(511, 'k') + "\n", 1, "",
         kPrompts + kTooLong, {{"foo", "x"}}},
        {"too_long_with_data_behind", {"-e", "-", "out.zqv"}, {}, std::string(600, 'k') + "\n" + kData, 1, "",
         kPrompt1 + kTooLong, {}},
        {"too_long_to_stdout", {"-d", "-", "-"}, {}, std::string(600, 'k') + "\n" + kData, 1, "",
         kPrompt1 + kTooLong, {}},
        {"longest_line_that_fits", {"foo"}, {{"foo", kData}}, std::string(509, 'k') + "\n" + std::string(509, 'k') + "\n",
         0, enc("foo", "foo.zqv"), kPrompts + kLength, {{"foo", kData}, {"foo.zqv", kData, kLongKey}}},
        {"limit_reached_at_end_of_input", {"foo"}, {{"foo", "x"}}, std::string(510, 'k'), 1, "", kPrompts + kNoPw,
         {{"foo", "x"}}},

        // --- self-test placement
        {"selftest_alone", {"-s"}, {}, "", 1, kSelftest + kHelp, "Parameter Error: no input file specified.\n", {}},
        {"selftest_before_input_check", {"-S", "nofile"}, {}, "", 1, kSelftest, cannot_open("nofile"), {}},
        {"selftest_after_parse_refusal", {"-s", "-p"}, {}, "", 1, kHelp,
         "Parameter Error: Password is missing after -p.\n", {}},
        {"selftest_silent_in_stdout_mode", {"-s", "a", "-"}, {{"a", "x"}}, "", 1, kHelp, kHint, {{"a", "x"}}},
        {"selftest_then_encrypt", {"-s", "-p", kPw, "foo"}, {{"foo", kData}}, "", 0,
         kSelftest + enc("foo", "foo.zqv"), "", {{"foo", kData}, {"foo.zqv", kData, kPw}}},
        {"selftest_last", {"-p", kPw, "foo", "-s"}, {{"foo", kData}}, "", 0, kSelftest + enc("foo", "foo.zqv"), "",
         {{"foo", kData}, {"foo.zqv", kData, kPw}}},
        {"selftest_skipped_decrypt_to_stdout", {"-s", "a.zqv", "-", "-p", kPw}, {{"a.zqv", kData, kPw}}, "", 0,
         kData, "", {{"a.zqv", kData, kPw}}},

        // --- the direction table
        {"plain_name_encrypts", {"-p", kPw, "foo"}, {{"foo", kData}}, "", 0, enc("foo", "foo.zqv"), "",
         {{"foo", kData}, {"foo.zqv", kData, kPw}}},
        {"e_encrypts", {"-e", "-p", kPw, "foo"}, {{"foo", kData}}, "", 0, enc("foo", "foo.zqv"), "",
         {{"foo", kData}, {"foo.zqv", kData, kPw}}},
        {"zqv_decrypts", {"-p", kPw, "a.zqv"}, {{"a.zqv", kData, kPw}}, "", 0, dec("a.zqv", "a"), "",
         {{"a", kData}, {"a.zqv", kData, kPw}}},
        {"upper_ZQV_decrypts", {"-p", kPw, "FOO.ZQV"}, {{"FOO.ZQV", kData, kPw}}, "", 0, dec("FOO.ZQV", "FOO"), "",
         {{"FOO", kData}, {"FOO.ZQV", kData, kPw}}},
        {"d_with_zqv_decrypts", {"-d", "-p", kPw, "a.Zqv"}, {{"a.Zqv", kData, kPw}}, "", 0, dec("a.Zqv", "a"), "",
         {{"a", kData}, {"a.Zqv", kData, kPw}}},
        {"d_plain_name_gives_out", {"-d", "-p", kPw, "foo"}, {{"foo", kData, kPw}}, "", 0, dec("foo", "foo.out"), "",
         {{"foo", kData, kPw}, {"foo.out", kData}}},
        {"D_upper", {"-D", "-P", kPw, "FOO"}, {{"FOO", kData, kPw}}, "", 0, dec("FOO", "FOO.out"), "",
         {{"FOO", kData, kPw}, {"FOO.out", kData}}},
        {"named_output_encrypt", {"-e", "-p", kPw, "a.zqv", "b"}, {{"a.zqv", kData}}, "", 0, enc("a.zqv", "b"), "",
         {{"a.zqv", kData}, {"b", kData, kPw}}},
        {"named_output_decrypt", {"-d", "-p", kPw, "a", "b.zqv"}, {{"a", kData, kPw}}, "", 0, dec("a", "b.zqv"), "",
         {{"a", kData, kPw}, {"b.zqv", kData}}},
        {"decrypt_to_stdout", {"-p", kPw, "a.zqv", "-"}, {{"a.zqv", kData, kPw}}, "", 0, kData, "",
         {{"a.zqv", kData, kPw}}},
        {"d_decrypt_to_stdout", {"-d", "-p", kPw, "a", "-"}, {{"a", kData, kPw}}, "", 0, kData, "",
         {{"a", kData, kPw}}},
        {"encrypt_to_stdout", {"-e", "-p", kPw, "a", "-"}, {{"a", kData}}, "", 0, kData, "", {{"a", kData}}, kPw},
        {"three_letter_name_encrypts", {"-p", kPw, "abc"}, {{"abc", kData}}, "", 0, enc("abc", "abc.zqv"), "",
         {{"abc", kData}, {"abc.zqv", kData, kPw}}},
        {"name_zqv_without_dot_encrypts", {"-p", kPw, "zqv"}, {{"zqv", kData}}, "", 0, enc("zqv", "zqv.zqv"), "",
         {{"zqv", kData}, {"zqv.zqv", kData, kPw}}},
        {"directory_part_kept", {"-p", kPw, "d/x.zqv"}, {{"d/x.zqv", kData, kPw}}, "", 0, dec("d/x.zqv", "d/x"), "",
         {{"d/", ""}, {"d/x", kData}, {"d/x.zqv", kData, kPw}}},
        {"dash_zqv_in_directory_is_a_file", {"-p", kPw, "d/-.zqv"}, {{"d/-.zqv", kData, kPw}}, "", 0,
         dec("d/-.zqv", "d/-"), "", {{"d/", ""}, {"d/-", kData}, {"d/-.zqv", kData, kPw}}},
        {"stdin_to_named_file", {"-e", "-p", kPw, "-", "out"}, {}, kData, 0, enc("-", "out"), "",
         {{"out", kData, kPw}}},

        // --- the password
        {"p_takes_option_looking_argument", {"-p", "-d", "foo"}, {{"foo", kData}}, "", 0, enc("foo", "foo.zqv"),
         kLength, {{"foo", kData}, {"foo.zqv", kData, "-d"}}},
        {"attached_password", {"-pSecret123", "foo"}, {{"foo", kData}}, "", 0, enc("foo", "foo.zqv"), "",
         {{"foo", kData}, {"foo.zqv", kData, "Secret123"}}},
        {"attached_option_text_upper_P", {"-P-d", "foo"}, {{"foo", kData}}, "", 0, enc("foo", "foo.zqv"), kLength,
         {{"foo", kData}, {"foo.zqv", kData, "-d"}}},
        {"any_word_beginning_with_p", {"-password1", "foo"}, {{"foo", kData}}, "", 0, enc("foo", "foo.zqv"), "",
         {{"foo", kData}, {"foo.zqv", kData, "assword1"}}},
        {"later_password_wins", {"-p", "first1234", "foo", "-psecond123"}, {{"foo", kData}}, "", 0,
         enc("foo", "foo.zqv"), "", {{"foo", kData}, {"foo.zqv", kData, "second123"}}},
        // An encryption under the empty key text is refused; decrypting takes it.
        {"empty_password", {"-p", "", "foo"}, {{"foo", kData}}, "", 1, "", kEmptyKey, {{"foo", kData}}},
        {"password_of_non_ascii_letters", {"-p", "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c \xd1\x81\xd0\xb5\xd0\xba"
                                                 "\xd1\x80\xd0\xb5\xd1\x82\xd0\xbd\xd1\x8b\xd0\xb9", "foo"},
         {{"foo", kData}}, "", 1, "", kEmptyKey, {{"foo", kData}}},
        {"password_of_control_bytes", {"-e", "-p", "\t\x01\x1f ", "a", "-"}, {{"a", kData}}, "", 1, "", kEmptyKey,
         {{"a", kData}}},
        {"empty_key_decrypts", {"-p", "\xc3\xa9 \xc3\xa8", "a.zqv"}, {{"a.zqv", kData, ""}}, "", 0,
         dec("a.zqv", "a"), kLength, {{"a", kData}, {"a.zqv", kData, ""}}},
        {"empty_key_decrypts_to_stdout", {"-p", "", "a.zqv", "-"}, {{"a.zqv", kData, ""}}, "", 0, kData, kLength,
         {{"a.zqv", kData, ""}}},
        {"one_byte_key_warns", {"-p", " x ", "foo"}, {{"foo", kData}}, "", 0, enc("foo", "foo.zqv"), kLength,
         {{"foo", kData}, {"foo.zqv", kData, "x"}}},
        {"password_stripped", {"-p", "ab cd\tefgh", "foo"}, {{"foo", kData}}, "", 0, enc("foo", "foo.zqv"), "",
         {{"foo", kData}, {"foo.zqv", kData, "abcdefgh"}}},
        {"short_password", {"-p", "short", "foo"}, {{"foo", kData}}, "", 0, enc("foo", "foo.zqv"), kLength,
         {{"foo", kData}, {"foo.zqv", kData, "short"}}},
        {"typed_password", {"foo"}, {{"foo", kData}}, "typed pw 1\ntyped pw 1\n", 0, enc("foo", "foo.zqv"),
         kPrompts, {{"foo", kData}, {"foo.zqv", kData, "typedpw1"}}},
        {"typed_blanks_only", {"foo"}, {{"foo", kData}}, " \t \n \t \n", 1, "", kPrompts + kEmptyKey,
         {{"foo", kData}}},
        {"typed_blanks_then_data", {"-e", "-", "out.zqv"}, {}, " \n \n" + kData, 1, "", kPrompts + kEmptyKey, {}},
        {"typed_password_decrypt_to_stdout", {"a.zqv", "-"}, {{"a.zqv", kData, "abcdefgh"}}, "abcdefgh\nabcdefgh\n",
         0, kData, kPrompts, {{"a.zqv", kData, "abcdefgh"}}},

        // --- a failing transcoder: status, one line on standard error
        {"dot_zqv_alone", {"-p", kPw, ".zqv"}, {{".zqv", kData, kPw}}, "", 252, dec(".zqv", ""),
         "Error: cannot create \"\": No such file or directory\n", {{".zqv", kData, kPw}}},
        {"output_directory_missing", {"-e", "-p", kPw, "foo", "no/out"}, {{"foo", kData}}, "", 252,
         enc("foo", "no/out"), "Error: cannot create no/out: No such file or directory\n", {{"foo", kData}}},
        {"input_is_a_directory", {"-p", kPw, "d"}, {{"d/", ""}}, "", 250, enc("d", "d.zqv"),
         "Error: cannot read d: Is a directory\n", {{"d/", ""}}},
        {"disk_full_on_stdout", {"-e", "-p", kPw, "foo", "-"}, {{"foo", kData}}, "", 248, "",
         "Error: cannot write standard output: No space left on device\n", {{"foo", kData}}, nullptr, "/dev/full"},
    };
}

class Command : public ::testing::TestWithParam<Row> {};

// Builds the directory from `before`, runs the program once and checks the way it ended, both
// streams and the directory. The checks are EXPECT, so one failing row reports all its differences
// together.
TEST_P(Command, Runs) {
    const Row& row = GetParam();
    TempDir dir;
    for (const File& f : row.before) {
        // Needed for a directory that is to be there as such, for example as the input or an
        // existing output. A row may also name d/x.zqv without listing d/, which relies on
        // write_file to make the parent.
        if (f.name.ends_with('/')) {
            fs::create_directories(dir.path / f.name);
        } else {
            // The pointer is tested, so a key of "" still produces an encoded image.
            write_file(dir.path / f.name, f.key ? zqv_encode(f.data, f.key) : f.data);
        }
    }
    const Result r = run(dir.path, row.args, row.in, row.out_path);
    // A run ended by a signal has no exit status of its own; checking the signal separately tells
    // a crash from a wrong status.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, row.status);
    // An image is judged by its size and by what it decodes to. The size check catches surplus
    // bytes behind the image even where decoding would not show them.
    if (row.out_key != nullptr) {
        EXPECT_EQ(r.out.size(), zqv_size(row.out.size()));
        EXPECT_EQ(zqv_decode(r.out, row.out_key), row.out);
    } else {
        EXPECT_EQ(r.out, row.out);
    }
    // Compared whole, so an additional line from the program or its runtime fails the row as well.
    EXPECT_EQ(r.err, row.err);

    std::vector<std::string> want;
    for (const File& f : row.after) want.push_back(f.name);
    // Plain byte order, which listing() must also use: "foo" comes before "foo.zqv", and "d/"
    // before "d/x".
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(dir.path), want);
    for (const File& f : row.after) {
        // A directory has no content to compare; its presence was settled by the listing above.
        if (f.name.ends_with('/')) continue;
        // Inputs are listed in `after` too, so this also proves that the program left them
        // unchanged.
        const std::string got = read_file(dir.path / f.name);
        if (f.key != nullptr) {
            EXPECT_EQ(got.size(), zqv_size(f.data.size())) << f.name;
            EXPECT_EQ(zqv_decode(got, f.key), f.data) << f.name;
        } else {
            EXPECT_EQ(got, f.data) << f.name;
        }
    }
}

// The label becomes the last part of the test's name, so it must be unique in the table and
// consist of letters, digits and underscores. ValuesIn copies the rows, so the temporary vector
// may go away.
INSTANTIATE_TEST_SUITE_P(Table, Command, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.label); });

// A derived name longer than 1024 bytes works, neither cut nor overflowing.
TEST(Names, LongDerivedName) {
    TempDir dir;
    // 1111 bytes of directories and one letter give 1112; the derived name with .zqv has 1116.
    const std::string in = long_dir() + "f";
    // Stops the test if long_dir() is ever shortened so far that the name would no longer pass the
    // 1024 bytes this test is about.
    ASSERT_GT(in.size(), 1024u);
    write_file(dir.path / in, kData);
    Result r = run(dir.path, {"-p", kPw, in}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, enc(in, in + ".zqv"));
    EXPECT_EQ(zqv_decode(read_file(dir.path / (in + ".zqv")), kPw), kData);

    // Decryption derives this very name as its output and refuses one that exists, so the
    // plaintext has to go before the way back.
    fs::remove(dir.path / in);
    r = run(dir.path, {"-p", kPw, in + ".zqv"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dec(in + ".zqv", in));
    EXPECT_EQ(read_file(dir.path / in), kData);
}

// --- The input is also standard output -------------------------------------------

// How the test sets up the program's standard input and output on the file.
enum class Hookup {
    // Each write lands at the end of the file. A program that reads the same file would find its
    // own output as further input and never reach the end.
    append,        // > > file
    // Opened without truncation and at offset 0, so output would overwrite the input from its
    // start.
    read_write,    // 1<> file
    // Reading and writing share one file offset here, unlike in_and_append, where two separate
    // opens each keep their own.
    both,          // <> file >&0 (one open file for both)
    in_and_append, // < file > > file
    out_closed,    // >&- (standard input /dev/null)
    in_closed,     // <&- > > file
};

// Filled by position like Row; `also` is last because most cases leave it out.
struct SameFileCase {
    const char* label;
    // The input must be the argument before the last: the test looks there to tell whether it is
    // "-".
    std::vector<std::string> args;
    const char* file;
    // The image is made under kPw, the key given by the cases that decrypt.
    bool encrypted; // the file is a .zqv image
    Hookup hookup;
    const char* also = nullptr; // a hard link to the file, used as standard output
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.label; }

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

// The program with its standard input and output opened on files as a shell
// redirection would; a limit on file size ends a run that would grow the
// file without end.
Result run_hooked(const fs::path& dir, const std::vector<std::string>& args, const fs::path& file, Hookup h,
                  const fs::path& out_file) {
    // Only standard error comes back through a pipe. Standard output is one of the files under
    // test, so the callers read that file and the returned `out` stays unfilled.
    int perr[2];
    if (pipe(perr) != 0) throw std::runtime_error("pipe failed");
    // execv wants writable char pointers, so the arguments are copied. argv points into these
    // strings, which must not be resized or destroyed before the exec; all this is built before
    // the fork, leaving the child little to do.
    std::vector<std::string> copies = args;
    std::vector<char*> argv{const_cast<char*>(QUILLSEAL_BIN)};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit ends the child without running the test program's exit handlers or flushing its
        // copied buffers. 127 matches none of the statuses expected by the callers, so a failed
        // setup shows as a failed test. The files are opened after this change of directory, so
        // their paths have to be absolute.
        if (chdir(dir.c_str()) != 0) _exit(127);
        // 1 MiB, far above the few dozen bytes the cases hold. A run that feeds on its own output
        // hits it soon instead of filling the disk.
        const rlimit limit{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        // An ignored signal stays ignored across exec. With the default restored, exceeding the
        // limit kills the program, and the caller sees that as a signal other than 0.
        signal(SIGXFSZ, SIG_DFL);
        // Standard input is /dev/null unless the switch replaces it, so a program that asks for a
        // password gets the end of input at once and does not wait. The -1 makes a failed or
        // forgotten open visible to the check below.
        int in = open("/dev/null", O_RDONLY), out = -1;
        switch (h) {
        // No O_TRUNC, which would empty the input before the program starts, and no O_CREAT, so
        // the caller must have created out_file.
        case Hookup::append: out = open(out_file.c_str(), O_WRONLY | O_APPEND); break;
        case Hookup::read_write: out = open(out_file.c_str(), O_RDWR); break;
        case Hookup::both: in = out = open(file.c_str(), O_RDWR); break;
        case Hookup::in_and_append:
            in = open(file.c_str(), O_RDONLY);
            out = open(out_file.c_str(), O_WRONLY | O_APPEND);
            break;
        // A placeholder that passes the check for failed opens; descriptor 1 is closed again just
        // before the exec.
        case Hookup::out_closed: out = in; break;
        case Hookup::in_closed: out = open(out_file.c_str(), O_WRONLY | O_APPEND); break;
        }
        if (in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(perr[1], 2);
        // Must follow the dup2 calls, which would otherwise open the descriptor again.
        if (h == Hookup::out_closed) close(1);
        if (h == Hookup::in_closed) close(0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent holds a write end, the pipe never reports its end, and the loop below would
    // wait for its full timeout after the program has finished.
    close(perr[1]);
    Result r;
    // The 30 seconds apply to each wait for more output, not to the whole run. The loop ends at
    // end of file, on a read error or when the program stays silent that long.
    pollfd p{perr[0], POLLIN, 0};
    char buf[4096];
    ssize_t got = 0;
    while (poll(&p, 1, 30000) > 0 && (got = read(perr[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(got));
    close(perr[0]);
    // The child has not been waited for yet, so its pid cannot have been given to another process.
    kill(pid, SIGKILL); // a no-op unless it hung
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
    return r;
}

// Refused before a byte is written or a password asked, the file unchanged.
TEST_P(SameFile, IsRefused) {
    const SameFileCase& c = GetParam();
    TempDir dir;
    // Kept to compare with at the end: for the encrypted cases that is the image, not kData.
    const std::string data = c.encrypted ? zqv_encode(kData, kPw) : kData;
    const fs::path file = dir.path / c.file;
    write_file(file, data);
    fs::path out = file;
    if (c.also != nullptr) {
        out = dir.path / c.also;
        // A second name for the same file. Comparing names would miss it; the refusal has to rest
        // on the identity of the file.
        fs::create_hard_link(file, out);
    }
    const Result r = run_hooked(dir.path, c.args, file, c.hookup, out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    // For `-e -p password1 - -` the argument before the last is "-", so the input is standard
    // input; for `-e a -` it is the file name.
    const bool from_stdin = c.args.size() >= 2 && c.args[c.args.size() - 2] == "-";
    // Standard input has no name on the command line, so the message is expected to give the
    // file's resolved path, with symbolic links followed. A file given by name is reported as it
    // was typed.
    const std::string name = from_stdin ? fs::canonical(file).string() : std::string(c.file);
    EXPECT_EQ(r.err, "Error: cannot write standard output: it is the input file " + name + "\n");
    // Compared as a bool so that a failure prints the file's size and not its bytes, which may be
    // binary or have grown to the limit.
    EXPECT_TRUE(read_file(file) == data) << "the file now holds " << read_file(file).size() << " bytes";
}

// The cases vary direction, the way it is chosen (option or extension), the source of the input
// and the kind of open. before_the_prompt works through the exact comparison of standard error: a
// prompt printed first would make it fail.
INSTANTIATE_TEST_SUITE_P(
    Forms, SameFile,
    ::testing::Values(SameFileCase{"encrypt_appending", {"-e", "-p", kPw, "a", "-"}, "a", false, Hookup::append},
                      SameFileCase{"encrypt_read_write", {"-e", "-p", kPw, "a", "-"}, "a", false, Hookup::read_write},
                      SameFileCase{"encrypt_stdin_is_stdout", {"-e", "-p", kPw, "-", "-"}, "a", false, Hookup::both},
                      SameFileCase{"decrypt_appending", {"-d", "-p", kPw, "z.zqv", "-"}, "z.zqv", true, Hookup::append},
                      SameFileCase{"decrypt_by_extension", {"-p", kPw, "z.zqv", "-"}, "z.zqv", true, Hookup::append},
                      SameFileCase{"decrypt_stdin_appending", {"-d", "-p", kPw, "-", "-"}, "z.zqv", true,
                                   Hookup::in_and_append},
                      SameFileCase{"hard_link_as_stdout", {"-d", "-p", kPw, "z.zqv", "-"}, "z.zqv", true,
                                   Hookup::read_write, "link"},
                      // Without -p: refused before the password is asked for.
                      SameFileCase{"before_the_prompt", {"-e", "a", "-"}, "a", false, Hookup::append}),
    [](const ::testing::TestParamInfo<SameFileCase>& i) { return std::string(i.param.label); });

// A standard input or output that cannot be looked at might be the input
// file: refused with the reason, the file unchanged.
struct UncheckedCase {
    const char* label;
    std::vector<std::string> args;
    Hookup hookup;
    // The complete standard error. Its end is the system's text for EBADF, the error for using a
    // closed descriptor.
    const char* err;
};

void PrintTo(const UncheckedCase& c, std::ostream* os) { *os << c.label; }

class SameFileUnchecked : public ::testing::TestWithParam<UncheckedCase> {};

TEST_P(SameFileUnchecked, IsRefusedWithTheReason) {
    const UncheckedCase& c = GetParam();
    TempDir dir;
    write_file(dir.path / "a", kData);
    // The same file serves as input and output. With out_closed neither path is opened by the
    // helper; with in_closed it is opened for appending, so a program that went on regardless
    // could change it.
    const Result r = run_hooked(dir.path, c.args, dir.path / "a", c.hookup, dir.path / "a");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir.path / "a"), kData);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SameFileUnchecked,
    ::testing::Values(
        UncheckedCase{"stdout_closed", {"-e", "-p", kPw, "a", "-"}, Hookup::out_closed,
                      "Error: cannot check whether standard output is the input file a: Bad file descriptor\n"},
        UncheckedCase{"stdin_closed", {"-e", "-p", kPw, "-", "-"}, Hookup::in_closed,
                      "Error: cannot check whether standard output is standard input: Bad file descriptor\n"}),
    [](const ::testing::TestParamInfo<UncheckedCase>& i) { return std::string(i.param.label); });

// Another regular file as standard output is fine.
TEST(SameFileNot, OtherRegularFileAsStdout) {
    TempDir dir;
    write_file(dir.path / "z.zqv", zqv_encode(kData, kPw));
    // The helper appends without creating, so the file has to exist. It starts empty, which lets
    // the final comparison with kData hold exactly.
    write_file(dir.path / "out", "");
    const Result r = run_hooked(dir.path, {"-p", kPw, "z.zqv", "-"}, dir.path / "z.zqv", Hookup::append, dir.path / "out");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.path / "out"), kData);
}

// --- Whole runs through pipes ---------------------------------------------------

std::string random_bytes(size_t n, unsigned seed) {
    // The standard fixes the sequence of mt19937 for a given seed, so a failure can be repeated.
    // The low byte of each number is kept, which gives binary data with zero bytes and newlines
    // among it.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// More than two chunks of the transcoder, ending in a partial block.
const size_t kBig = 2 * 64480 + 1234;

TEST(Pipes, DecryptOntoPipeGivesOnlyTheData) {
    TempDir dir;
    // kBig is 130194 bytes, which leaves 2 over a multiple of 8.
    const std::string data = random_bytes(kBig, 1);
    write_file(dir.path / "big", data);
    Result r = run(dir.path, {"-p", kPw, "big"}, "");
    // An assertion, because the runs that follow need the big.zqv made here.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "big.zqv").size(), zqv_size(kBig));

    // Here -p stands behind both names: options are accepted in any position.
    r = run(dir.path, {"big.zqv", "-", "-p", kPw}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == data) << "standard output holds " << r.out.size() << " bytes";
    // Decrypting to standard output must not leave a file beside the two that were there.
    EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"big", "big.zqv"}));

    // With the password typed: the prompts go to standard error only.
    r = run(dir.path, {"big.zqv", "-"}, std::string(kPw) + "\n" + kPw + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kPrompts);
    EXPECT_TRUE(r.out == data) << "standard output holds " << r.out.size() << " bytes";
}

TEST(Pipes, PasswordLinesThenDataFromStandardInput) {
    TempDir dir;
    const std::string data = random_bytes(kBig, 2);
    // One pipe carries both password lines and then the binary data. The program may take nothing
    // beyond the second newline for the password; a byte read ahead and dropped would show in the
    // decoded file.
    Result r = run(dir.path, {"-e", "-", "out.zqv"}, std::string(kPw) + "\n" + kPw + "\n" + data);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kPrompts);
    // The output is a named file, so the progress lines may use standard output although the input
    // comes from a pipe.
    EXPECT_EQ(r.out, enc("-", "out.zqv"));
    const std::string file = read_file(dir.path / "out.zqv");
    EXPECT_EQ(file.size(), zqv_size(kBig));
    EXPECT_TRUE(zqv_decode(file, kPw) == data);

    // And back through the program, from a pipe to a pipe.
    r = run(dir.path, {"-d", "-p", kPw, "-", "-"}, file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == data) << "standard output holds " << r.out.size() << " bytes";
}

TEST(Pipes, EmptyDataAfterPasswordLines) {
    TempDir dir;
    const Result r = run(dir.path, {"-e", "-", "out.zqv"}, std::string(kPw) + "\n" + kPw + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Empty input is valid and still gives a file of 8 bytes, not an empty one.
    EXPECT_EQ(read_file(dir.path / "out.zqv").size(), 8u);
}

// A reader that takes the first progress line and stops reading, as
// `quillseal big | head -1` does, does not end the run by SIGPIPE: the lines
// reach a pipe when the program ends, after the transcoder.
TEST(Pipes, ReaderThatStopsAfterTheFirstLine) {
    TempDir dir;
    // 8 MiB.
    const std::string data = random_bytes(8 << 20, 3); // long enough to outlast the reader
    write_file(dir.path / "big", data);
    int pout[2];
    ASSERT_EQ(pipe(pout), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // An ignored SIGPIPE would be inherited through the exec and hide the very failure this
        // test looks for.
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.path.c_str()) != 0) _exit(127);
        dup2(pout[1], 1);
        // If the program kept this read end open, the pipe would still have a reader and no write
        // could raise SIGPIPE.
        close(pout[0]);
        close(pout[1]);
        execl(QUILLSEAL_BIN, QUILLSEAL_BIN, "-p", kPw, "big", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Otherwise the loop below would hang if the program ended without printing a newline, since
    // the parent itself would keep the pipe open.
    close(pout[1]);
    std::string got;
    // Reading one byte at a time stops exactly at the first newline, with nothing taken from the
    // following lines.
    char c = 0;
    while (read(pout[0], &c, 1) == 1 && c != '\n') got += c;
    // From here the pipe has no reader, so a later write by the program would raise SIGPIPE.
    close(pout[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_EQ(got, "encrypt:");
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "wait status " << ws;
    EXPECT_TRUE(zqv_decode(read_file(dir.path / "big.zqv"), kPw) == data);
}

// Once the key schedule is built the password is gone from the process's
// command line, as other users see it; checked while the program waits for
// its input.
TEST(Pipes, ZQV_NATIVE_ONLY(CommandLinePasswordIsWiped, ProcCmdlineShowsTheEmulatorsArgv)) {
    ZQV_SKIP_UNDER_EMULATION("/proc/PID/cmdline shows the emulator's own argv, not the program's");
    TempDir dir;
    // The parent keeps the write end open without writing, which holds the program at its first
    // read while its command line is examined.
    int pin[2];
    ASSERT_EQ(pipe(pin), 0);
    const std::string secret = "Xyzzy-Secret-42";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(127);
        dup2(pin[0], 0);
        close(pin[0]);
        // A write end left open in the program would keep its own standard input from ever ending.
        close(pin[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(QUILLSEAL_BIN, QUILLSEAL_BIN, "-e", "-p", secret.c_str(), "-", "out.zqv", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pin[0]);
    const std::string proc = "/proc/" + std::to_string(pid) + "/cmdline";
    bool wiped = false;
    bool seen_file = false;
    // At most 500 rounds of 10 ms, about 5 seconds, so a program that never wipes the password
    // fails the test and does not hang it.
    for (int i = 0; i < 500 && !wiped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The output is open only after the key schedule is built.
        seen_file = seen_file || probe::open_output_size(pid, dir.path.string()) >= 0;
        // Before the output has been seen open the password may still be there rightly, so the
        // command line is not judged yet. Once seen, the flag stays set.
        if (!seen_file) continue;
        const std::string cmd = read_file(proc);
        // Looking for "-p" as well guards against an empty read, for example from a process that
        // has already ended: it would lack the password too and pass for wiped.
        wiped = cmd.find("Xyzzy") == std::string::npos && cmd.find("-p") != std::string::npos;
    }
    // Gives the program the end of its input, so it finishes with empty data. It must come before
    // waitpid, or both processes would wait for each other.
    close(pin[1]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    // Tells a run whose output never appeared from one in which the password was still visible.
    EXPECT_TRUE(seen_file);
    EXPECT_TRUE(wiped);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

} // namespace
