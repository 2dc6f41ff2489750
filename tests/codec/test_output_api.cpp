// The public named output (zqv_output_*): nothing new at the name until a
// successful commit; a replacing output leaves the old file whole until then;
// a failed write, a failed commit or a discard leaves nothing behind. On the
// unnamed-file path and on the hidden-name path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "output_faults.h"
#include "output_probe.h"
#include "scratch.h"
#include "zqv.h"

namespace {

namespace of = output_faults;
using scratch::Bytes;
using Names = std::vector<std::string>;

// One way for the output to be staged. The label goes into the test's name. SetUp compares
// tmpfile_err only with zero: 0 leaves the unnamed-file open alone, any other value makes it fail
// with EOPNOTSUPP, so the run takes the hidden-name path.
struct Path {
    const char* label;
    int tmpfile_err;
};
const Path kPaths[] = {{"unnamed", 0}, {"hidden", EOPNOTSUPP}};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Parameters: the output's path, and whether an old file stands at the name
// (opened with ZQV_OUTPUT_REPLACE) or not (opened without).
class OutputApi : public testing::TestWithParam<std::tuple<Path, bool>> {
  protected:
    // Faults are cleared before any is set, because they live outside the fixture and one left
    // over would add to this test's own.
    void SetUp() override {
        of::reset();
        if (std::get<0>(GetParam()).tmpfile_err != 0) of::fail(of::kTmpfile, EOPNOTSUPP);
        if (replacing()) {
            scratch::write_file(name_, bytes("the old file"));
            // chmod sets the bits exactly, where a mode given at creation would go through the
            // umask; the commit test later expects 0640 on the replacing file.
            ASSERT_EQ(chmod(name_.c_str(), 0640), 0);
        }
    }
    void TearDown() override { of::reset(); }
    bool replacing() const { return std::get<1>(GetParam()); }
    int flags() const { return replacing() ? ZQV_OUTPUT_REPLACE : 0; }
    // The name holds what stood there before the run: the old file or
    // nothing; once the run has ended, nothing else is left in the directory
    // (during it, the hidden-name path has its hidden file).
    void expect_as_before(bool ended = true) const {
        if (replacing()) {
            EXPECT_EQ(text(scratch::read_file(name_)), "the old file");
        } else {
            EXPECT_FALSE(scratch::exists(name_));
        }
        if (ended) {
            EXPECT_EQ(probe::entries(dir_.root()), replacing() ? Names{"out"} : Names{});
        }
    }
    // EXPECT and not ASSERT, since a gtest ASSERT can't be used in a function that returns a
    // value. After a failed open the caller gets whatever o holds, null if open left it alone.
    zqv_output* open_it() {
        zqv_output* o = nullptr;
        EXPECT_EQ(zqv_output_open(&o, name_.c_str(), flags()), ZQV_OK);
        return o;
    }

    // Must stay declared before name_, whose initialiser calls dir_.path(); members are
    // initialised in the order of their declaration.
    scratch::Dir dir_;
    std::string name_ = dir_.path("out");
};

TEST_P(OutputApi, TheNameChangesOnlyAtCommit) {
    zqv_output* o = open_it();
    ASSERT_NE(o, nullptr);
    const Bytes data = scratch::pattern(3 << 20);
    ASSERT_EQ(zqv_output_write(o, data.data(), data.size()), ZQV_OK);
    ASSERT_EQ(zqv_output_write(o, "tail", 4), ZQV_OK);
    // Not ended yet: the hidden file may be in the directory now, so only the name itself is
    // checked, not the list of entries.
    expect_as_before(false);
    // Starts as "x" so that the empty string expected after the commit shows that the commit wrote
    // to the buffer.
    char leftover[64] = "x";
    ASSERT_EQ(zqv_output_commit(o, leftover, sizeof leftover), ZQV_OK);
    EXPECT_STREQ(leftover, "");
    Bytes want = data;
    want.insert(want.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(scratch::read_file(name_), want);
    EXPECT_EQ(probe::entries(dir_.root()), Names{"out"});
    struct stat st {};
    ASSERT_EQ(stat(name_.c_str(), &st), 0);
    if (replacing()) {
        EXPECT_EQ(st.st_mode & 0777, 0640u); // the old file's bits
    }
}

TEST_P(OutputApi, ADiscardLeavesTheNameAsItWas) {
    zqv_output* o = open_it();
    ASSERT_EQ(zqv_output_write(o, "data", 4), ZQV_OK);
    zqv_output_discard(o);
    expect_as_before();
    // A null output is accepted; the call has no result to check, so the test only needs it to
    // return.
    zqv_output_discard(nullptr);
}

TEST_P(OutputApi, AFailedWriteFailsEveryLaterCallAndTheCommit) {
    zqv_output* o = open_it();
    // The 1 lets one write through: "first" succeeds and "second" gets ENOSPC.
    of::fail(of::kWrite, ENOSPC, 1);
    ASSERT_EQ(zqv_output_write(o, "first", 5), ZQV_OK);
    errno = 0;
    EXPECT_EQ(zqv_output_write(o, "second", 6), ZQV_EWRITE);
    EXPECT_EQ(errno, ENOSPC);
    // With the faults gone, "third" and the commit can fail only from the error that the output
    // itself remembers.
    of::reset();
    EXPECT_EQ(zqv_output_write(o, "third", 5), ZQV_EWRITE);
    // Cleared again so that the ENOSPC checked below must have been set by the commit, from the
    // remembered error, and not left from the earlier write.
    errno = 0;
    EXPECT_EQ(zqv_output_commit(o, nullptr, 0), ZQV_EWRITE);
    EXPECT_EQ(errno, ENOSPC);
    expect_as_before();
}

TEST_P(OutputApi, AFailingSyncAtCommitLeavesTheNameAsItWas) {
    zqv_output* o = open_it();
    ASSERT_EQ(zqv_output_write(o, "data", 4), ZQV_OK);
    // Set after the write has succeeded, so the commit is the first call to fail. No discard
    // follows: the failed commit itself has to remove what was staged.
    of::fail(of::kDatasync, EIO);
    errno = 0;
    EXPECT_EQ(zqv_output_commit(o, nullptr, 0), ZQV_EWRITE);
    EXPECT_EQ(errno, EIO);
    expect_as_before();
}

// Two paths times new or replacing give four runs of each TEST_P.
INSTANTIATE_TEST_SUITE_P(All, OutputApi, testing::Combine(testing::ValuesIn(kPaths), testing::Bool()),
                         [](const auto& param_info) {
                             // Gives names such as "hidden_replace". gtest accepts only letters,
                             // digits and underscores here, and each name must be unique.
                             return std::string(std::get<0>(param_info.param).label) +
                                    (std::get<1>(param_info.param) ? "_replace" : "_new");
                         });

// For cases that need their own file, directory, link or FIFO at the name, or their own set of
// faults, and so don't fit the parameters above.
class OutputApiCases : public testing::Test {
  protected:
    void SetUp() override { of::reset(); }
    void TearDown() override { of::reset(); }
    scratch::Dir dir_;
    std::string name_ = dir_.path("out");
};

TEST_F(OutputApiCases, WithoutReplaceAnExistingNameIsRefusedAtOpen) {
    scratch::write_file(name_, bytes("keep"));
    // A non-null value that is never dereferenced: the null check below then proves that a refused
    // open clears the caller's pointer.
    zqv_output* o = reinterpret_cast<zqv_output*>(1);
    errno = 0;
    EXPECT_EQ(zqv_output_open(&o, name_.c_str(), 0), ZQV_EOPENOUT);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(text(scratch::read_file(name_)), "keep");
}

TEST_F(OutputApiCases, OpenRefusals) {
    // A directory at the name gives two different refusals: EISDIR when replacing, EEXIST when
    // not.
    ASSERT_EQ(mkdir(name_.c_str(), 0755), 0);
    zqv_output* o = nullptr;
    const struct {
        const char* name;
        int flags;
        int rc;
        int err;
    } cases[] = {
        {name_.c_str(), ZQV_OUTPUT_REPLACE, ZQV_EOPENOUT, EISDIR},
        {name_.c_str(), 0, ZQV_EOPENOUT, EEXIST},
        {"/nonexistent-dir/x", ZQV_OUTPUT_REPLACE, ZQV_EOPENOUT, ENOENT},
        {name_.c_str(), 2, ZQV_EINVAL, 0},
        {nullptr, 0, ZQV_EINVAL, 0},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(zqv_output_open(&o, c.name, c.flags), c.rc) << (c.name ? c.name : "null");
        // An err of 0 means that errno isn't checked. The row with the null name has 0, so c.name
        // can be streamed here without the guard used above.
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << c.name;
        }
        EXPECT_EQ(o, nullptr);
    }
    EXPECT_EQ(zqv_output_open(nullptr, name_.c_str(), 0), ZQV_EINVAL);
    EXPECT_EQ(zqv_output_commit(nullptr, nullptr, 0), ZQV_EINVAL);
    EXPECT_EQ(zqv_output_write(nullptr, "", 0), ZQV_EINVAL);
}

TEST_F(OutputApiCases, AFailingRenameOverTheOldFileKeepsItAndLeavesNoStagedName) {
    scratch::write_file(name_, bytes("old"));
    zqv_output* o = nullptr;
    ASSERT_EQ(zqv_output_open(&o, name_.c_str(), ZQV_OUTPUT_REPLACE), ZQV_OK);
    ASSERT_EQ(zqv_output_write(o, "new", 3), ZQV_OK);
    // Set only after open and write, so it strikes at the commit. The result is then ZQV_EOPENOUT,
    // unlike the ZQV_EWRITE of a failed sync.
    of::fail(of::kRename, EIO);
    errno = 0;
    EXPECT_EQ(zqv_output_commit(o, nullptr, 0), ZQV_EOPENOUT);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(text(scratch::read_file(name_)), "old");
    EXPECT_EQ(probe::entries(dir_.root()), Names{"out"});
}

// Without an exclusive rename the hidden file gets its name by a link, and
// when the hidden name cannot be removed then, the output is whole all the
// same: it still replaces the old file, and the result says which name is
// left.
TEST_F(OutputApiCases, AHiddenNameThatStaysStillReplacesTheOldFile) {
    scratch::write_file(name_, bytes("old"));
    of::fail(of::kTmpfile, EOPNOTSUPP);
    of::fail(of::kRename, EINVAL);
    of::fail(of::kUnlink, EIO);
    // Runs when the unlink is reached, after the exclusive rename has been refused and the link
    // made. It lifts the rename fault, so the later rename over the old file can succeed.
    of::before(of::kUnlink, [] { of::fail(of::kRename, 0); });
    zqv_output* o = nullptr;
    ASSERT_EQ(zqv_output_open(&o, name_.c_str(), ZQV_OUTPUT_REPLACE), ZQV_OK);
    ASSERT_EQ(zqv_output_write(o, "new", 3), ZQV_OK);
    char leftover[512] = "";
    errno = 0;
    // An error result although the new data is in place: here ZQV_EWRITE doesn't mean that the old
    // file is still there, and a non-empty leftover tells the two apart.
    EXPECT_EQ(zqv_output_commit(o, leftover, sizeof leftover), ZQV_EWRITE);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(text(scratch::read_file(name_)), "new");
    const Names left = probe::entries(dir_.root());
    // "out" and the hidden name; the next check relies on the hidden one being listed first.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(std::string(leftover), dir_.path(left[0]));
    EXPECT_EQ(text(scratch::read_file(leftover)), "new");
}

TEST_F(OutputApiCases, ReplacingThroughASymbolicLinkReplacesItsTarget) {
    const std::string target = dir_.path("target");
    scratch::write_file(target, bytes("old"));
    // The link's text is relative, so it resolves within the scratch directory.
    ASSERT_EQ(symlink("target", name_.c_str()), 0);
    zqv_output* o = nullptr;
    ASSERT_EQ(zqv_output_open(&o, name_.c_str(), ZQV_OUTPUT_REPLACE), ZQV_OK);
    ASSERT_EQ(zqv_output_write(o, "new", 3), ZQV_OK);
    ASSERT_EQ(zqv_output_commit(o, nullptr, 0), ZQV_OK);
    struct stat st {};
    // lstat, because stat would follow the link and report on the target.
    ASSERT_EQ(lstat(name_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(text(scratch::read_file(target)), "new");
    EXPECT_EQ(probe::entries(dir_.root()), (Names{"out", "target"}));
}

TEST_F(OutputApiCases, AFifoIsWrittenInPlaceNotReplaced) {
    ASSERT_EQ(mkfifo(name_.c_str(), 0600), 0);
    // The read end is opened first and without blocking: with no reader, opening a FIFO for
    // writing would wait or fail. Held open, it also keeps the bytes in the pipe after the commit,
    // and seven bytes fit without anyone reading meanwhile.
    const int reader = open(name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    zqv_output* o = nullptr;
    ASSERT_EQ(zqv_output_open(&o, name_.c_str(), ZQV_OUTPUT_REPLACE), ZQV_OK);
    ASSERT_EQ(zqv_output_write(o, "through", 7), ZQV_OK);
    ASSERT_EQ(zqv_output_commit(o, nullptr, 0), ZQV_OK);
    // Zeroed and longer than the seven bytes expected, so the text is terminated for the string
    // comparison.
    char got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 7);
    EXPECT_STREQ(got, "through");
    close(reader);
    struct stat st {};
    ASSERT_EQ(lstat(name_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

} // namespace
