// The transcoder with a scripted random source: which draws end up where in
// the file, and a random device that fails in the middle of a run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "output_probe.h"
#include "scratch.h"
#include "scripted_random.h"
#include "zqv.h"

namespace {

using scratch::Bytes;
using scripted_random::word;
constexpr size_t kChunk = ZQV_CHUNK;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("scripted words");
    return c;
}

void decrypt_block(unsigned char* b) { scratch::decrypt_block(ctx(), b); }

struct LayoutCase {
    size_t plain;
    uint32_t draws;   // initialisation vector, fill, trailer
    size_t fill;      // fill count F
    Bytes fill_bytes; // what the fill words put behind the plaintext
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.plain << " bytes";
}

class Layout : public testing::TestWithParam<LayoutCase> {};

// Head block: the first two words encrypted as one block. Body: CBC from those
// words in the clear. Trailer: the first F bytes of the last two words.
TEST_P(Layout, DrawsLandWhereTheFormatPutsThem) {
    const LayoutCase c = GetParam();
    const Bytes iv = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    const Bytes plain = scratch::pattern(c.plain);
    scratch::Dir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    scratch::write_file(in, plain);

    scripted_random::reset();
    scripted_random::queue({word(0x10, 0x11, 0x12, 0x13), word(0x14, 0x15, 0x16, 0x17)});
    if (c.draws >= 5) scripted_random::queue({word(0xF1, 0xF1, 0xF1, 0xF1)});
    if (c.draws == 6) scripted_random::queue({word(0xF2, 0xF2, 0xF2, 0xF2)});
    if (c.draws >= 5)
        scripted_random::queue({word(0x71, 0x72, 0x73, 0x74), word(0x75, 0x76, 0x77, 0x78)});
    ASSERT_EQ(FileCopy(0, &ctx(), in.c_str(), out.c_str()), 0);
    EXPECT_EQ(scripted_random::draws(), c.draws);
    Bytes file = scratch::read_file(out);
    const size_t body = c.plain + c.fill;
    ASSERT_EQ(file.size(), 8 + body + c.fill);

    Bytes head(file.begin(), file.begin() + 8);
    decrypt_block(head.data());
    EXPECT_EQ(head, iv);

    // Chained to the vector in the clear, never to the head block.
    Bytes prev = iv;
    Bytes got;
    for (size_t off = 8; off < 8 + body; off += 8) {
        Bytes blk(file.begin() + static_cast<long>(off), file.begin() + static_cast<long>(off) + 8);
        const Bytes cipher = blk;
        decrypt_block(blk.data());
        for (int i = 0; i < 8; ++i)
            blk[i] ^= prev[i];
        got.insert(got.end(), blk.begin(), blk.end());
        prev = cipher;
    }
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(c.plain)), plain);
    EXPECT_EQ(Bytes(got.begin() + static_cast<long>(c.plain), got.end()), c.fill_bytes);

    const Bytes trailer_words = {0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78};
    EXPECT_EQ(Bytes(file.begin() + static_cast<long>(8 + body), file.end()),
              Bytes(trailer_words.begin(), trailer_words.begin() + static_cast<long>(c.fill)));
}

INSTANTIATE_TEST_SUITE_P(
    FillCounts, Layout,
    testing::Values(LayoutCase{0, 2, 0, {}}, LayoutCase{16, 2, 0, {}},
                    LayoutCase{13, 5, 3, {0xF1, 0xF1, 0xF1}},
                    LayoutCase{9, 6, 7, {0xF1, 0xF1, 0xF1, 0xF2, 0xF2, 0xF2, 0xF2}},
                    LayoutCase{kChunk + 1, 6, 7, {0xF1, 0xF1, 0xF1, 0xF2, 0xF2, 0xF2, 0xF2}}),
    [](const testing::TestParamInfo<LayoutCase>& i) {
        return scratch::case_name("n", i.param.plain);
    });

const char kReports[] =
    "WARNING: Cannor open /dev/urandom...\nfopen(/dev/urandom): No such file or directory\n";

int g_ack = -1;

extern "C" void start_failing(int) {
    scripted_random::fail(ENOENT);
    const char c = 1;
    (void)!::write(g_ack, &c, 1);
}

// The device fails at the first draw: the output was already created, and
// goes again.
TEST(RandomDevice, FailingAtFirstDrawLeavesNoOutput) {
    scratch::Dir dir;
    const std::string in = dir.path("in"), out = dir.path("out"), err = dir.path("err");
    scratch::write_file(in, scratch::pattern(100));
    const pid_t pid = scratch::fork_clean();
    if (pid == 0) {
        scratch::become(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        scripted_random::reset();
        scripted_random::fail(ENOENT);
        ::_exit(100 - FileCopy(0, &ctx(), in.c_str(), out.c_str()));
    }
    const int status = scratch::wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_FALSE(scratch::exists(out));
    const Bytes report = scratch::read_file(err);
    EXPECT_EQ(std::string(report.begin(), report.end()), kReports);
}

// The device fails at the fill draw of the last chunk, after a whole chunk
// has been written. The input is a FIFO so that the test can switch the
// device off between the two chunks.
TEST(RandomDevice, FailingMidRunRemovesWrittenOutput) {
    const Bytes plain = scratch::pattern(kChunk + 1);
    scratch::Dir dir;
    const std::string fifo = dir.path("in"), out = dir.path("out"), err = dir.path("err");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int ack[2];
    ASSERT_EQ(::pipe(ack), 0);

    const pid_t pid = scratch::fork_clean();
    if (pid == 0) {
        ::close(ack[0]);
        g_ack = ack[1];
        struct sigaction sa {};
        sa.sa_handler = start_failing;
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR1, &sa, nullptr);
        scratch::become(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        scripted_random::reset();
        ::_exit(100 - FileCopy(0, &ctx(), fifo.c_str(), out.c_str()));
    }
    ::close(ack[1]);
    void (*old_pipe)(int) = ::signal(SIGPIPE, SIG_IGN);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, plain.data(), kChunk), static_cast<ssize_t>(kChunk));
    // The output has no name until it is whole: watch the open file.
    const auto written = [&] { return probe::open_output_size(pid, dir.root(), "in"); };
    for (int i = 0; i < 30000 && written() < static_cast<int64_t>(kChunk + 8); ++i)
        ::usleep(1000);
    ASSERT_EQ(written(), static_cast<int64_t>(kChunk + 8));
    ::kill(pid, SIGUSR1);
    char c = 0;
    ASSERT_EQ(::read(ack[0], &c, 1), 1);
    ::close(ack[0]);
    EXPECT_EQ(::write(fd, plain.data() + kChunk, 1), 1);
    ::close(fd);
    const int status = scratch::wait_status(pid);
    ::signal(SIGPIPE, old_pipe);

    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_FALSE(scratch::exists(out));
    EXPECT_EQ(probe::entries(dir.root()), (std::vector<std::string>{"err", "in"}));
    const Bytes report = scratch::read_file(err);
    EXPECT_EQ(std::string(report.begin(), report.end()), kReports);
}

} // namespace
