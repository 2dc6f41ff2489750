// zqv_options' head: the first bytes a run writes, copied as they go out, into
// a named file and onto standard output, in line and from the writer thread
// with batches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "scratch.h"
#include "zqv.h"

namespace {

using scratch::Bytes;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("head of the output");
    return c;
}

struct Case {
    const char* label;
    size_t plain;      // plaintext bytes
    size_t room;       // head_size
    unsigned threads;  // above 1 and a large input: batches and a writer thread
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

const Case kCases[] = {
    {"empty", 0, 4096, 1},
    {"shorter_than_room", 100, 4096, 1},
    {"room_exact", 4096, 4096, 1},
    {"longer_than_room", 70000, 4096, 1},
    {"one_byte_room", 5000, 1, 1},
    {"batches_and_writer", 24 * ZQV_CHUNK + 3, 4096, 4},
    {"batches_room_past_first_write", 24 * ZQV_CHUNK + 3, 3 * ZQV_CHUNK, 4},
};

class Head : public testing::TestWithParam<std::tuple<Case, bool>> {
  protected:
    const Case& c() const { return std::get<0>(GetParam()); }
    bool to_stdout() const { return std::get<1>(GetParam()); }
};

// Decrypting, the head is the plaintext's first bytes; encrypting, the .zqv
// file's. Every byte of the run still reaches the output.
TEST_P(Head, HoldsTheFirstBytesWritten) {
    const Bytes plain = scratch::pattern(c().plain, 9);
    for (const int decrypt : {1, 0}) {
        SCOPED_TRACE(decrypt ? "decrypt" : "encrypt");
        scratch::Dir dir;
        const std::string in = dir.path("in"), out = dir.path("out");
        scratch::write_file(in, decrypt ? scratch::encrypted(ctx(), plain) : plain);
        Bytes head(c().room + 16, 0xa5);
        size_t head_len = 12345;
        zqv_options o = ZQV_OPTIONS_INIT;
        o.threads = c().threads;
        o.head = head.data();
        o.head_size = c().room;
        o.head_len = &head_len;
        Bytes written;
        if (to_stdout()) {
            // FileCopy closes standard output: the run goes in a child, which
            // checks its head against what the parent reads from the pipe.
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const scratch::Child child = scratch::start([&] {
                close(fds[0]);
                scratch::become(fds[1], STDOUT_FILENO);
                const int rc = zqv_FileCopyOptions(decrypt, &ctx(), in.c_str(), "-", &o);
                if (rc != ZQV_OK) return rc;
                // The head goes back to the parent through a file.
                scratch::write_file(dir.path("head"),
                                    Bytes(head.begin(), head.begin() + static_cast<long>(head_len)));
                return static_cast<int>(ZQV_OK);
            });
            close(fds[1]);
            written = scratch::drain(fds[0]);
            const scratch::Outcome r = scratch::finish(child);
            ASSERT_TRUE(r.reported);
            ASSERT_EQ(r.rc, 0);
            head = scratch::read_file(dir.path("head"));
            head_len = head.size();
        } else {
            ASSERT_EQ(zqv_FileCopyOptions(decrypt, &ctx(), in.c_str(), out.c_str(), &o), ZQV_OK);
            written = scratch::read_file(out);
            // Nothing past the room is touched.
            EXPECT_EQ(Bytes(head.begin() + static_cast<long>(c().room), head.end()), Bytes(16, 0xa5));
        }
        if (decrypt) {
            ASSERT_EQ(written, plain);
        }
        const size_t want = std::min(c().room, written.size());
        ASSERT_EQ(head_len, want);
        EXPECT_TRUE(std::equal(written.begin(), written.begin() + static_cast<long>(want), head.begin()));
    }
}

std::string case_label(const testing::TestParamInfo<std::tuple<Case, bool>>& p) {
    return std::string(std::get<0>(p.param).label) + (std::get<1>(p.param) ? "_stdout" : "_file");
}

INSTANTIATE_TEST_SUITE_P(Cases, Head, testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
                         case_label);

// A head without a count to report is refused before anything is opened; a
// failing run still says how many bytes went out (none here).
TEST(HeadErrors, NeedsItsCountAndReportsItOnFailure) {
    scratch::Dir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    scratch::write_file(in, scratch::encrypted(ctx(), scratch::pattern(1000)));
    unsigned char head[64];
    zqv_options o = ZQV_OPTIONS_INIT;
    o.head = head;
    o.head_size = sizeof head;
    EXPECT_EQ(zqv_FileCopyOptions(1, &ctx(), in.c_str(), out.c_str(), &o), ZQV_EINVAL);
    EXPECT_FALSE(scratch::exists(out));

    size_t head_len = 99;
    o.head_len = &head_len;
    EXPECT_EQ(zqv_FileCopyOptions(1, &ctx(), dir.path("missing").c_str(), out.c_str(), &o),
              ZQV_EOPENIN);
    EXPECT_EQ(head_len, 0u);

    // A count alone is allowed, and stays 0.
    o.head = nullptr;
    head_len = 99;
    EXPECT_EQ(zqv_FileCopyOptions(1, &ctx(), in.c_str(), out.c_str(), &o), ZQV_OK);
    EXPECT_EQ(head_len, 0u);
}

} // namespace
