// A reader that quits early, as a pager does: the program ends by SIGPIPE
// (status 141 in a shell) and says nothing, since the reader chose to stop.
// Where the parent ignores SIGPIPE the program inherits that, and the write's
// EPIPE is a write error like any other.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillseal_run.h"

using namespace qsrun;

namespace {

const char* const kPw = "password1";

struct Quit {
    const char* name;
    std::vector<std::string> args;
    const char* input;  // file sent through a pipe on standard input, or null
    size_t read_first;  // bytes the reader takes before it quits
    bool ignored;       // SIGPIPE ignored by the parent
    int status;         // exit status, or -1 for the end by SIGPIPE
    std::string err;
};

void PrintTo(const Quit& q, std::ostream* os) { *os << q.name; }

const std::string kBroken = "Error: cannot write standard output: Broken pipe\n";

// 8 MiB: decryption by name reads at offsets, with the calling thread
// writing into the pipe (from standard input: in batches, with the writing
// thread), and the output outlasts any pipe's buffer.
const Quit kQuits[] = {
    {"DecryptByName", {"-d", "-p", kPw, "big.zqv", "-"}, nullptr, 4096, false, -1, ""},
    {"DecryptByNameNothingRead", {"-d", "-p", kPw, "big.zqv", "-"}, nullptr, 0, false, -1, ""},
    {"DecryptStream", {"-d", "-p", kPw, "-", "-"}, "big.zqv", 4096, false, -1, ""},
    {"EncryptByName", {"-e", "-p", kPw, "big", "-"}, nullptr, 100000, false, -1, ""},
    {"DecryptSigpipeIgnored", {"-d", "-p", kPw, "big.zqv", "-"}, nullptr, 4096, true, 248, kBroken},
    {"EncryptSigpipeIgnored", {"-e", "-p", kPw, "big", "-"}, nullptr, 4096, true, 248, kBroken},
};

class PagerQuits : public testing::TestWithParam<Quit> {
  protected:
    static void SetUpTestSuite() {
        std::mt19937 gen(141);
        std::string data(8 << 20, '\0');
        for (char& c : data) c = static_cast<char>(gen());
        dir_ = new TempDir;
        write_file(dir_->path / "big", data);
        const Result r = run(dir_->path, {"-e", "-p", kPw, "big", "big.zqv"}, "");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
TempDir* PagerQuits::dir_ = nullptr;

TEST_P(PagerQuits, EndsAsTheReaderChose) {
    const Quit& q = GetParam();
    signal(SIGPIPE, SIG_IGN); // this process feeds a pipe that may close early
    int pin[2], pout[2], perr[2];
    ASSERT_EQ(pipe(pin), 0);
    ASSERT_EQ(pipe(pout), 0);
    ASSERT_EQ(pipe(perr), 0);
    std::vector<std::string> copies = q.args;
    std::vector<char*> argv{const_cast<char*>(QUILLSEAL_BIN)};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, q.ignored ? SIG_IGN : SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir_->path.c_str()) != 0) _exit(127);
        if (q.input != nullptr) {
            dup2(pin[0], 0);
        } else {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    std::thread feed([&] {
        if (q.input != nullptr) {
            const std::string file = read_file(dir_->path / q.input);
            size_t sent = 0;
            while (sent < file.size()) {
                const ssize_t w = write(pin[1], file.data() + sent, file.size() - sent);
                if (w <= 0) break; // the program has gone
                sent += static_cast<size_t>(w);
            }
        }
        close(pin[1]);
    });
    std::string out;
    char buf[4096];
    while (out.size() < q.read_first) {
        const ssize_t got = read(pout[0], buf, std::min(sizeof buf, q.read_first - out.size()));
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    close(pout[0]); // the pager quits
    std::string err;
    for (ssize_t got; (got = read(perr[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(got));
    close(perr[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    feed.join();

    EXPECT_EQ(out.size(), q.read_first);
    if (q.status < 0) {
        EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGPIPE) << "wait status " << ws;
    } else {
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == q.status) << "wait status " << ws;
    }
    EXPECT_EQ(err, q.err);
    // Standard-output mode writes no file, so nothing is left behind either way.
    EXPECT_EQ(listing(dir_->path), (std::vector<std::string>{"big", "big.zqv"}));
}

INSTANTIATE_TEST_SUITE_P(Pipes, PagerQuits, testing::ValuesIn(kQuits),
                         [](const testing::TestParamInfo<Quit>& i) { return i.param.name; });

} // namespace
