// The named output: it appears at its name whole and synced, or not at all.
// The system calls that place it fail on request (output_faults.cpp), on the
// unnamed-file path and on the hidden-temporary-name path that stands in
// where unnamed files or /proc are missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "batches.h"
#include "output.h"
#include "output_faults.h"
#include "output_probe.h"
#include "scratch.h"
#include "zqv.h"

namespace {

using scratch::Bytes;
namespace of = output_faults;
using Names = std::vector<std::string>;
constexpr size_t kChunk = ZQV_CHUNK;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("whole or nothing");
    return c;
}

// How the output is placed: an unnamed file, or a hidden temporary name
// because the file system has no unnamed files (EOPNOTSUPP), the kernel does
// not know them (EISDIR), or /proc is missing.
struct Path {
    const char* label;
    int tmpfile_err;
    int fdpath_err;
    bool hidden() const { return tmpfile_err != 0 || fdpath_err != 0; }
};
const Path kUnnamed{"unnamed", 0, 0};
const Path kPaths[] = {kUnnamed, {"no_tmpfile", EOPNOTSUPP, 0}, {"old_kernel", EISDIR, 0},
                       {"no_proc", 0, ENOENT}};
const Path kHidden[] = {{"no_tmpfile", EOPNOTSUPP, 0}, {"no_proc", 0, ENOENT}};

void take(const Path& p) {
    of::reset();
    if (p.tmpfile_err != 0) of::fail(of::kTmpfile, p.tmpfile_err);
    if (p.fdpath_err != 0) of::fail(of::kFdpath, p.fdpath_err);
}

Bytes encrypted(const Bytes& plain) { return scratch::encrypted(ctx(), plain); }

Bytes decrypted(const std::string& file) {
    scratch::Dir dir;
    const std::string out = dir.path("plain");
    EXPECT_EQ(FileCopy(1, &ctx(), file.c_str(), out.c_str()), 0);
    return scratch::read_file(out);
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A scratch directory with a three-chunk input, for one path and direction.
class Output : public testing::TestWithParam<std::tuple<Path, int>> {
  protected:
    void SetUp() override {
        of::reset();
        plain_ = scratch::pattern(3 * kChunk + 11);
        input_ = decrypt() ? encrypted(plain_) : plain_;
        scratch::write_file(in_, input_);
        take(path());
    }
    void TearDown() override { of::reset(); }
    const Path& path() const { return std::get<0>(GetParam()); }
    int decrypt() const { return std::get<1>(GetParam()); }
    int run() { return FileCopy(decrypt(), &ctx(), in_.c_str(), out_.c_str()); }
    // The output holds the plaintext, or decrypts to it.
    void expect_whole() {
        if (decrypt()) {
            EXPECT_EQ(scratch::read_file(out_), plain_);
        } else {
            of::reset();
            EXPECT_EQ(decrypted(out_), plain_);
        }
    }
    Names listing() const { return probe::entries(dir_.root()); }

    scratch::Dir dir_;
    Bytes plain_, input_;
    const std::string in_ = dir_.path("in");
    const std::string out_ = dir_.path("out");
};

std::string output_name(const testing::TestParamInfo<std::tuple<Path, int>>& i) {
    return std::string(std::get<0>(i.param).label) + (std::get<1>(i.param) ? "_decrypt" : "_encrypt");
}

INSTANTIATE_TEST_SUITE_P(Paths, Output,
                         testing::Combine(testing::ValuesIn(kPaths), testing::Values(0, 1)),
                         output_name);

// Before the name is made the data is synced and closed, and no name of the
// output stands anywhere (on the unnamed path, no name at all); afterwards
// the directory is synced too.
TEST_P(Output, NamedOnlyWhenWholeAndSynced) {
    const mode_t old_mask = ::umask(027);
    Names before_naming;
    int synced = -1, closed = -1;
    of::before(path().hidden() ? of::kRename : of::kLinkfd, [&] {
        before_naming = listing();
        synced = of::calls(of::kDatasync);
        closed = of::calls(of::kClose);
    });
    EXPECT_EQ(run(), 0);
    ::umask(old_mask);

    EXPECT_EQ(synced, 1);
    EXPECT_EQ(closed, 1);
    if (path().hidden()) {
        ASSERT_EQ(before_naming.size(), 2u);
        EXPECT_EQ(before_naming[0].rfind(".out.", 0), 0u) << before_naming[0];
        EXPECT_EQ(before_naming[1], "in");
    } else {
        EXPECT_EQ(before_naming, Names{"in"});
    }
    EXPECT_EQ(of::calls(of::kFsync), 1);
    EXPECT_EQ(listing(), (Names{"in", "out"}));
    struct stat st {};
    ASSERT_EQ(::stat(out_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u); // 0666 less the umask
    expect_whole();
}

// An output of many MiB, whose writeback starts while the run goes on: whole
// at its name, both ways.
TEST(Large, WrittenBackOnTheWayAndWhole) {
    of::reset();
    const Bytes plain = scratch::pattern(20 << 20, 3);
    scratch::Dir dir;
    const std::string in = dir.path("in"), mid = dir.path("in.zqv"), out = dir.path("out");
    scratch::write_file(in, plain);
    ASSERT_EQ(FileCopy(0, &ctx(), in.c_str(), mid.c_str()), 0);
    ASSERT_EQ(FileCopy(1, &ctx(), mid.c_str(), out.c_str()), 0);
    EXPECT_EQ(scratch::read_file(out), plain);
    EXPECT_EQ(of::calls(of::kDatasync), 2);
}

// A deferred write error (NFS, FUSE, thin provisioning) that only the sync or
// the close reports, or a failing write: a write error, and nothing is left.
TEST_P(Output, FailingSyncCloseOrWriteLeavesNothing) {
    struct Case {
        const char* label;
        of::Op op;
        int err;
        int after;
    };
    const Case cases[] = {
        {"fdatasync", of::kDatasync, EIO, 0},   {"close", of::kClose, EIO, 0},
        {"close_quota", of::kClose, EDQUOT, 0}, {"directory_sync", of::kFsync, EIO, 0},
        {"first_write", of::kWrite, ENOSPC, 0}, {"later_write", of::kWrite, EIO, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        take(path());
        of::fail(c.op, c.err, c.after);
        const int fds = scratch::open_fds();
        EXPECT_EQ(run(), ZQV_EWRITE);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(scratch::open_fds(), fds);
        EXPECT_EQ(listing(), Names{"in"});
    }
    EXPECT_EQ(scratch::read_file(in_), input_);
}

// Another program puts a file or a symbolic link at the name during the run:
// it stays as it is, and the run fails as an output that cannot be created.
TEST_P(Output, NameTakenDuringRunIsLeftAlone) {
    const std::string other = dir_.path("other");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "symbolic link" : "file");
        take(path());
        of::before(path().hidden() ? of::kRename : of::kLinkfd, [&] {
            if (link) {
                ASSERT_EQ(::symlink("other", out_.c_str()), 0);
            } else {
                scratch::write_file(out_, Bytes{'m', 'i', 'n', 'e'});
            }
        });
        const int fds = scratch::open_fds();
        EXPECT_EQ(run(), ZQV_EOPENOUT);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(scratch::open_fds(), fds);
        EXPECT_EQ(listing(), (Names{"in", "out"}));
        if (link) {
            char buf[64] = {};
            EXPECT_GT(::readlink(out_.c_str(), buf, sizeof buf - 1), 0);
            EXPECT_EQ(std::string(buf), "other");
            EXPECT_FALSE(scratch::exists(other));
        } else {
            EXPECT_EQ(text(scratch::read_file(out_)), "mine");
        }
        ::unlink(out_.c_str());
    }
}

// The input shrinks or grows after its size was taken, read on the calling
// thread and by workers that read their own units at offsets (small units
// and ring, so that the cut falls among units read and not yet read).
class Shrinking : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        const ZqvBatchTuning t = GetParam() ? ZqvBatchTuning{4, 4096, 8, 1} : ZqvBatchTuning{0, 0, 0, UINT32_MAX};
        zqv_batch_tune(&t);
    }
    void TearDown() override {
        zqv_batch_tune(nullptr);
        of::reset();
    }
    static int decrypt(const std::string& in, const std::string& out) {
        zqv_options o = ZQV_OPTIONS_INIT;
        o.threads = ZQV_THREADS_AVAILABLE;
        return zqv_FileCopyOptions(1, &ctx(), in.c_str(), out.c_str(), &o);
    }
};

// The decryption meets the input's end before the plaintext that the size
// coded: a short read, not a shorter plaintext, and no output.
TEST_P(Shrinking, InputCutDuringDecryptionIsShortRead) {
    const Bytes plain = scratch::pattern(3 * kChunk + 11);
    const Bytes file = encrypted(plain);
    for (const off_t cut : {off_t{kChunk + 500}, off_t{kChunk}, off_t{100}, off_t{0}}) {
        SCOPED_TRACE(cut);
        scratch::Dir dir;
        const std::string in = dir.path("in"), out = dir.path("out");
        scratch::write_file(in, file);
        of::reset();
        of::before(of::kWrite, [&] { ASSERT_EQ(::truncate(in.c_str(), cut), 0); });
        EXPECT_EQ(decrypt(in, out), ZQV_EPARTIAL);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(probe::entries(dir.root()), Names{"in"});
    }
}

// An input that grows is read up to the size taken.
TEST_P(Shrinking, InputThatGrowsIsReadToTheSizeTaken) {
    const Bytes plain = scratch::pattern(3 * kChunk + 11);
    const Bytes file = encrypted(plain);
    scratch::Dir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    scratch::write_file(in, file);
    of::reset();
    of::before(of::kWrite, [&] {
        const int fd = ::open(in.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const Bytes more = scratch::pattern(kChunk + 3, 7);
        scratch::write_all(fd, more.data(), more.size());
        ::close(fd);
    });
    EXPECT_EQ(decrypt(in, out), 0);
    of::reset();
    EXPECT_EQ(scratch::read_file(out), plain);
}

INSTANTIATE_TEST_SUITE_P(Readers, Shrinking, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("workers_at_offsets") : std::string("one_thread");
                         });

// --- The hidden temporary name ------------------------------------------------------

// A file system without an exclusive rename: a second name, then the
// temporary one dropped; without hard links either: a rename to a free name.
TEST(Hidden, NamedWithoutExclusiveRename) {
    const Bytes plain = scratch::pattern(kChunk + 5);
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links");
        scratch::Dir dir;
        const std::string in = dir.path("in"), out = dir.path("out");
        scratch::write_file(in, plain);
        take(kHidden[0]);
        of::fail(of::kRename, EINVAL);
        if (!links) of::fail(of::kLinkat, EPERM);
        EXPECT_EQ(FileCopy(0, &ctx(), in.c_str(), out.c_str()), 0);
        EXPECT_EQ(of::calls(of::kLinkat), 1);
        EXPECT_EQ(probe::entries(dir.root()), (Names{"in", "out"}));
        of::reset();
        EXPECT_EQ(decrypted(out), plain);

        // A name that appears meanwhile stays.
        ::unlink(out.c_str());
        take(kHidden[0]);
        of::fail(of::kRename, EINVAL);
        if (!links) of::fail(of::kLinkat, EPERM);
        of::before(of::kRename, [&] { scratch::write_file(out, Bytes{'x'}); });
        EXPECT_EQ(FileCopy(0, &ctx(), in.c_str(), out.c_str()), ZQV_EOPENOUT);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(probe::entries(dir.root()), (Names{"in", "out"}));
        EXPECT_EQ(text(scratch::read_file(out)), "x");
    }
    of::reset();
}

// Another program renames its own file over the run's temporary name; the
// run then fails, and the file that now stands there is not the run's own.
TEST(Hidden, ReplacedTemporaryNameIsLeftAlone) {
    scratch::Dir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    scratch::write_file(in, scratch::pattern(kChunk + 5));
    take(kHidden[0]);
    of::fail(of::kDatasync, EIO);
    std::string hidden;
    of::before(of::kDatasync, [&] {
        for (const std::string& n : probe::entries(dir.root()))
            if (n.rfind(".out.", 0) == 0) hidden = n;
        ASSERT_FALSE(hidden.empty());
        scratch::write_file(dir.path("theirs"), Bytes{'t'});
        ASSERT_EQ(::rename(dir.path("theirs").c_str(), dir.path(hidden).c_str()), 0);
    });
    EXPECT_EQ(FileCopy(0, &ctx(), in.c_str(), out.c_str()), ZQV_EWRITE);
    of::reset();
    EXPECT_EQ(probe::entries(dir.root()), (Names{hidden, "in"}));
    EXPECT_EQ(text(scratch::read_file(dir.path(hidden))), "t");
}

// The working directory changed for one scope.
struct InDir {
    explicit InDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDir() { std::filesystem::current_path(saved_); }
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;
    std::filesystem::path saved_;
};

// A hidden name ".out." and 16 hexadecimal digits.
bool hidden_name(const std::string& s) {
    if (s.size() != 5 + 16 || s.rfind(".out.", 0) != 0) return false;
    return s.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
}

// Without an exclusive rename the output gets its name as a second link; when
// the hidden name then cannot be removed, the output stays whole at its name
// and the commit fails with the unlink's reason and the hidden name's path as
// the output was named: its directory part, then the hidden name.
TEST(Hidden, HiddenNameLeftAfterTheLinkIsAFailureThatNamesIt) {
    scratch::Dir dir;
    ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0700), 0);
    const InDir here(dir.root());
    const Bytes data = scratch::pattern(5000);
    struct Case {
        std::string name, dir_part;
        int err;
    };
    const Case cases[] = {{"out", "", EIO}, {"sub/out", "sub/", EROFS}, {dir.path("sub/out"), dir.path("sub/"), EPERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        take(kHidden[0]);
        of::fail(of::kRename, EINVAL);
        of::fail(of::kUnlink, c.err);
        const int fds = scratch::open_fds();
        zqv_out o;
        ASSERT_EQ(zqv_out_open(&o, c.name.c_str()), 0);
        scratch::write_all(o.fd, data.data(), data.size());
        zqv_out_wrote(&o, data.size());
        int err = 0;
        char leftover[PATH_MAX] = "x";
        EXPECT_EQ(zqv_out_commit(&o, &err, leftover, sizeof leftover), ZQV_EWRITE);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(scratch::open_fds(), fds);
        const std::string left = leftover;
        ASSERT_EQ(left.rfind(c.dir_part, 0), 0u) << left;
        EXPECT_TRUE(hidden_name(left.substr(c.dir_part.size()))) << left;
        EXPECT_EQ(scratch::read_file(c.name), data);
        struct stat named {}, hidden {};
        ASSERT_EQ(::stat(c.name.c_str(), &named), 0);
        ASSERT_EQ(::stat(left.c_str(), &hidden), 0);
        EXPECT_EQ(named.st_ino, hidden.st_ino);
        EXPECT_EQ(named.st_nlink, 2u);
        // The run is over: the removal for signals no longer knows the name.
        zqv_remove_temporaries();
        zqv_out_end_sweep();
        EXPECT_TRUE(scratch::exists(left));
        ::unlink(left.c_str());
        ::unlink(c.name.c_str());
    }

    // A buffer too small for the path: cut, and zero-terminated.
    take(kHidden[0]);
    of::fail(of::kRename, EINVAL);
    of::fail(of::kUnlink, EIO);
    zqv_out o;
    ASSERT_EQ(zqv_out_open(&o, "sub/out"), 0);
    int err = 0;
    char small[9];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(zqv_out_commit(&o, &err, small, sizeof small), ZQV_EWRITE);
    EXPECT_EQ(std::string(small), "sub/.out");

    for (const std::string& n : probe::entries("sub")) ::unlink(("sub/" + n).c_str());

    // The hidden name removed, by the run or by another program just before
    // it: success, and the buffer empty.
    for (const bool by_other : {false, true}) {
        SCOPED_TRACE(by_other ? "removed by another program" : "removed by the run");
        take(kHidden[0]);
        of::fail(of::kRename, EINVAL);
        ASSERT_EQ(zqv_out_open(&o, "sub/out"), 0);
        if (by_other) of::before(of::kUnlink, [&] { ASSERT_EQ(::unlink((std::string("sub/") + o.tmp).c_str()), 0); });
        char buf[64] = "x";
        EXPECT_EQ(zqv_out_commit(&o, &err, buf, sizeof buf), ZQV_OK);
        EXPECT_EQ(std::string(buf), "");
        EXPECT_EQ(probe::entries("sub"), Names{"out"});
        ::unlink("sub/out");
    }
    of::reset();
}

// The same through FileCopy's options form, which passes the hidden name's
// path on, and through FileCopy, which has nowhere to put it.
TEST(Hidden, FileCopyOptionsHiddenNameLeftFailsAndNamesIt) {
    const Bytes plain = scratch::pattern(kChunk + 5);
    for (const bool with_buffer : {true, false}) {
        SCOPED_TRACE(with_buffer ? "zqv_FileCopyOptions" : "FileCopy");
        scratch::Dir dir;
        const std::string in = dir.path("in"), out = dir.path("out");
        scratch::write_file(in, plain);
        take(kHidden[0]);
        of::fail(of::kRename, EINVAL);
        of::fail(of::kUnlink, EIO);
        char leftover[PATH_MAX] = "x";
        zqv_options options = ZQV_OPTIONS_INIT;
        options.leftover = leftover;
        options.leftover_size = sizeof leftover;
        const int rc = with_buffer ? zqv_FileCopyOptions(0, &ctx(), in.c_str(), out.c_str(), &options)
                                   : FileCopy(0, &ctx(), in.c_str(), out.c_str());
        EXPECT_EQ(rc, ZQV_EWRITE);
        EXPECT_EQ(errno, EIO);
        of::reset();
        const Names left = probe::entries(dir.root());
        ASSERT_EQ(left.size(), 3u);
        EXPECT_TRUE(hidden_name(left[0])) << left[0];
        if (with_buffer) {
            EXPECT_EQ(std::string(leftover), dir.path(left[0]));
        }
        EXPECT_EQ(scratch::read_file(dir.path(left[0])), scratch::read_file(out));
        EXPECT_EQ(decrypted(out), plain);
    }
}

// A close of standard output that fails, after every write succeeded, is a
// write error with the close's reason; the data went out all the same.
TEST(StandardOutput, FailingCloseIsWriteError) {
    const Bytes plain = scratch::pattern(2 * kChunk + 3);
    for (const int decrypt : {0, 1}) {
        SCOPED_TRACE(decrypt ? "decrypt" : "encrypt");
        scratch::Dir dir;
        const std::string in = dir.path("in"), sink = dir.path("sink");
        scratch::write_file(in, decrypt ? encrypted(plain) : plain);
        const scratch::Outcome o = scratch::in_child([&] {
            scratch::become(::open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            of::reset();
            of::fail(of::kFclose, EIO);
            return FileCopy(decrypt, &ctx(), in.c_str(), "-");
        });
        ASSERT_TRUE(o.reported);
        EXPECT_EQ(o.rc, ZQV_EWRITE);
        EXPECT_EQ(o.err, EIO);
        EXPECT_EQ(decrypt ? scratch::read_file(sink) : decrypted(sink), plain);
    }
    of::reset();
}

// An output whose directory is missing, or is no directory, fails before
// anything of the input is read.
TEST(Start, OutputDirectoryThatCannotTakeItFailsBeforeReading) {
    of::reset();
    scratch::Dir dir;
    scratch::write_file(dir.path("file"), Bytes{'f'});
    const std::pair<std::string, int> cases[] = {{dir.path("nodir/out"), ENOENT},
                                                 {dir.path("file/out"), ENOTDIR}};
    for (const auto& c : cases) {
        const std::string& name = c.first;
        const int err = c.second;
        SCOPED_TRACE(name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const Bytes data = scratch::pattern(1000);
        scratch::write_all(fds[1], data.data(), data.size());
        const scratch::Outcome o = scratch::in_child([&] {
            scratch::become(fds[0], 0);
            return FileCopy(0, &ctx(), "-", name.c_str());
        });
        ASSERT_TRUE(o.reported);
        EXPECT_EQ(o.rc, ZQV_EOPENOUT);
        EXPECT_EQ(o.err, err);
        int left = 0;
        ASSERT_EQ(::ioctl(fds[1], FIONREAD, &left), 0);
        EXPECT_EQ(left, 1000);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    EXPECT_EQ(probe::entries(dir.root()), Names{"file"});
}

// Bits of a child's report: which checks failed.
std::string failed_checks(int bits, const std::vector<const char*>& labels) {
    std::string s;
    for (size_t i = 0; i < labels.size(); ++i)
        if (bits & (1 << i)) s += std::string(labels[i]) + " ";
    return s;
}

void (*handler_of(int sig))(int) {
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

std::atomic<int> g_caught{0};
extern "C" void count_signal(int) { ++g_caught; }

// No run changes a disposition, on any path: a calling program's own handlers
// and ignores stay in place all through a run and receive their signals, and
// signals left at their default stay there.
TEST(Signals, NoDispositionChanges) {
    for (const Path& p : kPaths) {
        SCOPED_TRACE(p.label);
        scratch::Dir dir;
        const std::string in = dir.path("in"), out = dir.path("out");
        scratch::write_file(in, scratch::pattern(2 * kChunk + 1));
        const scratch::Outcome o = scratch::in_child([&] {
            struct sigaction sa {};
            sa.sa_handler = count_signal;
            sa.sa_flags = SA_RESTART;
            ::sigaction(SIGINT, &sa, nullptr);
            ::signal(SIGTERM, SIG_IGN);
            ::signal(SIGHUP, SIG_DFL);
            ::signal(SIGQUIT, SIG_DFL);
            ::signal(SIGXFSZ, SIG_DFL);
            take(p);
            int bits = 0;
            of::before(of::kDatasync, [&] {
                if (handler_of(SIGINT) != count_signal) bits |= 1;
                if (handler_of(SIGTERM) != SIG_IGN) bits |= 2;
                if (handler_of(SIGHUP) != SIG_DFL || handler_of(SIGQUIT) != SIG_DFL) bits |= 4;
                if (handler_of(SIGXFSZ) != SIG_DFL) bits |= 4;
                ::raise(SIGINT);
                ::raise(SIGTERM);
            });
            if (FileCopy(0, &ctx(), in.c_str(), out.c_str()) != 0) bits |= 8;
            if (g_caught != 1) bits |= 16;
            if (handler_of(SIGINT) != count_signal || handler_of(SIGTERM) != SIG_IGN) bits |= 32;
            if (handler_of(SIGHUP) != SIG_DFL || handler_of(SIGQUIT) != SIG_DFL) bits |= 64;
            if (handler_of(SIGXFSZ) != SIG_DFL) bits |= 128;
            return bits;
        });
        ASSERT_TRUE(o.reported);
        EXPECT_EQ(o.rc, 0) << failed_checks(o.rc, {"INT during", "TERM during", "HUP/QUIT/XFSZ during",
                                                   "run", "INT caught", "INT/TERM after",
                                                   "HUP/QUIT after", "XFSZ after"});
        EXPECT_EQ(probe::entries(dir.root()), (Names{"in", "out"}));
    }
}

// Two runs on the hidden path in two threads, both waiting before their sync:
// one call of zqv_remove_temporaries, as from a program's signal handler,
// removes both hidden files and nothing else; the runs then fail without a
// name, and zqv_remove_temporaries afterwards finds nothing of theirs.
TEST(Temporaries, RemovedForEveryRunInProgress) {
    scratch::Dir dir;
    const Bytes plain = scratch::pattern(kChunk + 9);
    scratch::write_file(dir.path("a"), plain);
    scratch::write_file(dir.path("b"), plain);
    take(kHidden[0]);
    std::atomic<int> waiting{0};
    std::atomic<bool> go{false};
    const auto wait_here = [&] {
        ++waiting;
        for (int i = 0; i < 30000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The second sync's hook is set from within the first, before the second run
    // starts.
    of::before(of::kDatasync, [&] {
        of::before(of::kDatasync, wait_here);
        wait_here();
    });
    const auto await_waiting = [&](int n) {
        for (int i = 0; i < 30000 && waiting < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(waiting, n);
    };
    int ra = -100, rb = -100;
    std::thread a([&] { ra = FileCopy(0, &ctx(), dir.path("a").c_str(), dir.path("a.zqv").c_str()); });
    await_waiting(1);
    std::thread b([&] { rb = FileCopy(0, &ctx(), dir.path("b").c_str(), dir.path("b.zqv").c_str()); });
    await_waiting(2);
    EXPECT_EQ(probe::entries(dir.root()).size(), 4u); // a, b and two hidden files
    scratch::write_file(dir.path(".a.zqv.0123456789abcdef"), Bytes{'d'});
    zqv_remove_temporaries();
    EXPECT_EQ(probe::entries(dir.root()), (Names{".a.zqv.0123456789abcdef", "a", "b"}));
    zqv_out_end_sweep();
    go = true;
    a.join();
    b.join();
    of::reset();
    EXPECT_EQ(ra, ZQV_EOPENOUT);
    EXPECT_EQ(rb, ZQV_EOPENOUT);
    zqv_remove_temporaries();
    zqv_out_end_sweep();
    EXPECT_EQ(probe::entries(dir.root()), (Names{".a.zqv.0123456789abcdef", "a", "b"}));
}

// The library registers no exit handler: a process that exits during a run
// on the hidden path (as a failing random device makes it) leaves the hidden
// file unless the program registered zqv_remove_temporaries with atexit.
TEST(Temporaries, RemovedAtExitOnlyByTheProgramsHandler) {
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "registered" : "not registered");
        scratch::Dir dir;
        const std::string in = dir.path("in"), out = dir.path("out");
        scratch::write_file(in, scratch::pattern(3 * kChunk));
        const scratch::Outcome o = scratch::in_child([&] {
            if (registered) std::atexit(zqv_remove_temporaries);
            take(kHidden[0]);
            of::before(of::kWrite, [] { std::exit(3); }, 1);
            return FileCopy(0, &ctx(), in.c_str(), out.c_str());
        });
        EXPECT_FALSE(o.reported);
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 3) << o.status;
        const Names left = probe::entries(dir.root());
        if (registered) {
            EXPECT_EQ(left, Names{"in"});
        } else {
            ASSERT_EQ(left.size(), 2u);
            EXPECT_EQ(left[0].rfind(".out.", 0), 0u) << left[0];
        }
    }
}

// A program's handler, as quillseal installs it: the temporaries removed,
// then the default action.
extern "C" void remove_and_die(int sig) {
    zqv_remove_temporaries();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A signal mid-run on the hidden path, taken by a program's handler that
// calls zqv_remove_temporaries, removes the run's own temporary file and
// nothing else: not a hidden file of the same pattern, not a file that
// another program put at the output name meanwhile. The input is a FIFO, so
// the run waits after its first chunk.
class HiddenSignal : public testing::TestWithParam<int> {};

TEST_P(HiddenSignal, RemovesOnlyItsOwnTemporaryFile) {
    const int sig = GetParam();
    scratch::Dir dir;
    const std::string fifo = dir.path("in"), out = dir.path("out"),
                      decoy = dir.path(".out.0123456789abcdef");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    scratch::write_file(decoy, Bytes{'d'});
    const Bytes input = scratch::pattern(3 * kChunk);

    const pid_t pid = scratch::fork_clean();
    if (pid == 0) {
        sigset_t set;
        sigemptyset(&set);
        struct sigaction sa {};
        sa.sa_handler = remove_and_die;
        for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
            ::sigaction(s, &sa, nullptr);
            sigaddset(&set, s);
        }
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        take(kHidden[0]);
        ::_exit(100 - FileCopy(0, &ctx(), fifo.c_str(), out.c_str()));
    }
    void (*old_pipe)(int) = ::signal(SIGPIPE, SIG_IGN);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, input.data(), kChunk + 100), static_cast<ssize_t>(kChunk + 100));
    const auto written = [&] { return probe::open_output_size(pid, dir.root(), "in"); };
    for (int i = 0; i < 30000 && written() < static_cast<int64_t>(kChunk); ++i) ::usleep(1000);
    EXPECT_GE(written(), static_cast<int64_t>(kChunk));
    EXPECT_EQ(probe::entries(dir.root()).size(), 3u); // decoy, in, the run's own
    scratch::write_file(out, Bytes{'o', 't', 'h', 'e', 'r'});
    ::kill(pid, sig);
    const int status = scratch::wait_status(pid);
    ::close(fd);
    ::signal(SIGPIPE, old_pipe);

    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(probe::entries(dir.root()), (Names{".out.0123456789abcdef", "in", "out"}));
    EXPECT_EQ(text(scratch::read_file(out)), "other");
    EXPECT_EQ(text(scratch::read_file(decoy)), "d");
}

INSTANTIATE_TEST_SUITE_P(Signals, HiddenSignal, testing::Values(SIGINT, SIGQUIT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& i) {
                             return std::string(sigabbrev_np(i.param));
                         });

} // namespace
