// The transcoder on inputs and outputs other than plain named files: pipes and
// FIFOs (sizes the system does not record), standard input redirected from a
// file, "-" for the standard streams, and how far the decryption reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>

#include "scratch.h"
#include "zqv.h"

namespace {

using scratch::Bytes;
constexpr size_t kChunk = ZQV_CHUNK;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("pipes and fifos");
    return c;
}

Bytes by_name(int decrypt, const Bytes& data) {
    scratch::Dir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    scratch::write_file(in, data);
    EXPECT_EQ(FileCopy(decrypt, &ctx(), in.c_str(), out.c_str()), 0);
    return scratch::read_file(out);
}

struct Piped {
    int rc = -99;
    Bytes out;
};

// One run in a child with a pipe as standard input ("-") and/or a pipe as
// standard output ("-"); the other side is a named file. The child also checks
// that the transcoder closed the standard streams it used (rc 1000 + rc if not).
Piped via_pipes(int decrypt, const Bytes& input, bool pipe_in, bool pipe_out) {
    scratch::Dir dir;
    const std::string in_name = dir.path("in"), out_name = dir.path("out");
    int in_fd = -1, feeder = -1;
    if (pipe_in) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        feeder = scratch::feed(fds, input);
        in_fd = fds[0];
    } else {
        scratch::write_file(in_name, input);
    }
    int out_fds[2] = {-1, -1};
    if (pipe_out && ::pipe(out_fds) != 0) throw std::runtime_error("pipe");

    const scratch::Child child = scratch::start([&] {
        if (pipe_out) {
            ::close(out_fds[0]);
            scratch::become(out_fds[1], 1);
        }
        if (pipe_in) scratch::become(in_fd, 0);
        const int rc = FileCopy(decrypt, &ctx(), pipe_in ? "-" : in_name.c_str(),
                                pipe_out ? "-" : out_name.c_str());
        if ((pipe_in && ::fcntl(0, F_GETFD) != -1) || (pipe_out && ::fcntl(1, F_GETFD) != -1))
            return 1000 + rc;
        return rc;
    });
    if (pipe_in) ::close(in_fd);
    Piped result;
    if (pipe_out) {
        ::close(out_fds[1]);
        result.out = scratch::drain(out_fds[0]);
    }
    const scratch::Outcome o = scratch::finish(child);
    if (feeder > 0) scratch::wait_status(feeder);
    EXPECT_TRUE(o.reported);
    result.rc = o.rc;
    if (!pipe_out && scratch::exists(out_name)) result.out = scratch::read_file(out_name);
    return result;
}

class PipeRoundTrip : public testing::TestWithParam<size_t> {};

TEST_P(PipeRoundTrip, BothDirectionsMatchNamedFiles) {
    const Bytes plain = scratch::pattern(GetParam(), 11);
    const Bytes file = by_name(0, plain);
    for (const auto& [pin, pout] : {std::pair{true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(testing::Message() << "stdin pipe " << pin << ", stdout pipe " << pout);
        const Piped dec = via_pipes(1, file, pin, pout);
        EXPECT_EQ(dec.rc, 0);
        EXPECT_EQ(dec.out, plain);

        const Piped enc = via_pipes(0, plain, pin, pout);
        EXPECT_EQ(enc.rc, 0);
        EXPECT_EQ(enc.out.size(), file.size());
        EXPECT_EQ(by_name(1, enc.out), plain);
    }
}

INSTANTIATE_TEST_SUITE_P(ChunkEdges, PipeRoundTrip,
                         testing::Values(0, 1, 8, 13, 16, kChunk - 15, kChunk - 1, kChunk,
                                         kChunk + 1, 2 * kChunk, 2 * kChunk + 3),
                         [](const testing::TestParamInfo<size_t>& i) {
                             return scratch::case_name("n", i.param);
                         });

// A stream's size is known only at its end; every size, honest or not, must
// decode exactly as the same bytes do from a named file.
TEST(PipeDecrypt, AnySizeDecodesAsFromNamedFile) {
    const Bytes file = by_name(0, scratch::pattern(2 * kChunk + 100, 5));
    std::vector<size_t> sizes;
    for (size_t s = 0; s <= 40; ++s)
        sizes.push_back(s);
    for (size_t base : {kChunk, 2 * kChunk})
        for (size_t s = base - 9; s <= base + 31; s += 5)
            sizes.push_back(s);
    sizes.push_back(file.size());
    for (size_t s : sizes) {
        SCOPED_TRACE(s);
        const Bytes cut(file.begin(), file.begin() + static_cast<long>(s));
        const Piped p = via_pipes(1, cut, true, false);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.out, by_name(1, cut));
    }
    // Bytes appended beyond the real end count as well.
    Bytes longer = file;
    longer.insert(longer.end(), 13, 0x5A);
    EXPECT_EQ(via_pipes(1, longer, true, false).out, by_name(1, longer));
}

// Forks a child that writes `data` into the FIFO in pieces of `piece` bytes,
// pausing `pause_us` before opening it (so that the reader's open waits) and
// after each piece, then exits.
pid_t fifo_writer(const std::string& fifo, const Bytes& data, size_t piece, useconds_t pause_us) {
    const pid_t pid = scratch::fork_clean();
    if (pid == 0) {
        if (pause_us != 0) ::usleep(20 * pause_us);
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) ::_exit(1);
        for (size_t off = 0; off < data.size(); off += piece) {
            scratch::write_all(fd, data.data() + off, std::min(piece, data.size() - off));
            if (pause_us != 0) ::usleep(pause_us);
        }
        ::_exit(0);
    }
    return pid;
}

TEST(FifoDecrypt, NamedFifoIsReadToItsEnd) {
    const Bytes plain = scratch::pattern(kChunk + 77, 9);
    const Bytes file = by_name(0, plain);
    scratch::Dir dir;
    const std::string fifo = dir.path("in.zqv"), out = dir.path("out");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t writer = fifo_writer(fifo, file, file.size(), 0);
    EXPECT_EQ(FileCopy(1, &ctx(), fifo.c_str(), out.c_str()), 0);
    scratch::wait_status(writer);
    EXPECT_EQ(scratch::read_file(out), plain);
}

extern "C" void ignore_alarm(int) {}

// A program using the library may have a signal handler that returns and was
// installed without SA_RESTART; its signals interrupt the open of a FIFO and
// the reads and writes of a slow pipe, which must not count as failures.
TEST(FifoDecrypt, InterruptedReadsAndWritesAreResumed) {
    const Bytes plain = scratch::pattern(3 * kChunk + 5, 10);
    for (const int decrypt : {0, 1}) {
        SCOPED_TRACE(decrypt ? "decrypt" : "encrypt");
        const Bytes input = decrypt ? by_name(0, plain) : plain;
        scratch::Dir dir;
        const std::string fifo = dir.path("in"), out = dir.path("out");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const pid_t writer = fifo_writer(fifo, input, 4096, 500);
        const scratch::Outcome o = scratch::in_child([&] {
            struct sigaction sa {};
            sa.sa_handler = ignore_alarm; // no SA_RESTART
            ::sigaction(SIGALRM, &sa, nullptr);
            const itimerval every{{0, 200}, {0, 200}};
            ::setitimer(ITIMER_REAL, &every, nullptr);
            const int rc = FileCopy(decrypt, &ctx(), fifo.c_str(), out.c_str());
            const itimerval off{};
            ::setitimer(ITIMER_REAL, &off, nullptr);
            return rc;
        });
        if (o.rc != 0) ::kill(writer, SIGKILL); // it may still wait for a reader
        scratch::wait_status(writer);
        ASSERT_TRUE(o.reported);
        EXPECT_EQ(o.rc, 0);
        if (decrypt) {
            EXPECT_EQ(scratch::read_file(out), plain);
        } else {
            EXPECT_EQ(scratch::file_size(out), static_cast<int64_t>(plain.size() + 8 + 3 + 3));
        }
    }
}

// Standard input redirected from a file after the front end has read the
// password line from it: the rest of the file is the input.
TEST(StdinFile, RestAfterPasswordLineIsTheInput) {
    const Bytes plain = scratch::pattern(kChunk + 5, 4);
    scratch::Dir dir;
    const std::string in = dir.path("in"), out = dir.path("out"), back = dir.path("back");
    for (int decrypt : {0, 1}) {
        SCOPED_TRACE(decrypt);
        Bytes data = decrypt ? by_name(0, plain) : plain;
        const std::string line = "secret password\n";
        data.insert(data.begin(), line.begin(), line.end());
        scratch::write_file(in, data);
        const scratch::Outcome o = scratch::in_child([&] {
            scratch::become(::open(in.c_str(), O_RDONLY), 0);
            char buf[64];
            if (std::fgets(buf, sizeof buf, stdin) == nullptr) return -100;
            return FileCopy(decrypt, &ctx(), "-", out.c_str());
        });
        ASSERT_TRUE(o.reported);
        EXPECT_EQ(o.rc, 0);
        const Bytes got = scratch::read_file(out);
        EXPECT_EQ(decrypt ? got : by_name(1, got), plain);
        ::unlink(out.c_str());
    }
}

// Fill count 7: the plaintext (64480 - 15 bytes) is complete within the first
// chunk, so the 7 trailer bytes are never read. Standard input is made
// unbuffered, so the file offset shows exactly what was read.
TEST(SizedDecrypt, PlaintextCompleteInFirstChunkReadsOneChunk) {
    const Bytes plain = scratch::pattern(kChunk - 15, 8);
    const Bytes file = by_name(0, plain);
    ASSERT_EQ(file.size(), kChunk + 7);
    scratch::Dir dir;
    const std::string in = dir.path("in.zqv"), out = dir.path("out");
    scratch::write_file(in, file);
    const scratch::Outcome o = scratch::in_child([&] {
        const int fd = ::open(in.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        std::setvbuf(stdin, nullptr, _IONBF, 0);
        const int rc = FileCopy(1, &ctx(), "-", out.c_str());
        return rc != 0 ? rc : static_cast<int>(::lseek(fd, 0, SEEK_CUR));
    });
    ASSERT_TRUE(o.reported);
    EXPECT_EQ(o.rc, static_cast<int>(kChunk));
    EXPECT_EQ(scratch::read_file(out), plain);
}

// Files whose recorded size is larger than what a read delivers (sysfs
// attributes record 4096 bytes) end before the plaintext that their size
// codes: a short read, and no output.
TEST(SizedDecrypt, RecordedSizeBeyondContentsIsShortRead) {
    const char* const candidates[] = {"/sys/devices/system/cpu/online",
                                      "/sys/kernel/mm/transparent_hugepage/defrag",
                                      "/sys/kernel/mm/transparent_hugepage/enabled"};
    int tried = 0;
    for (const char* name : candidates) {
        struct stat st {};
        if (::stat(name, &st) != 0 || st.st_size < 16) continue;
        Bytes content;
        try {
            content = scratch::read_file(name);
        } catch (const std::exception&) {
            continue;
        }
        if (content.size() >= static_cast<size_t>(st.st_size) || content.size() >= kChunk) continue;
        SCOPED_TRACE(name);
        ++tried;
        scratch::Dir dir;
        const std::string out = dir.path("out");
        EXPECT_EQ(FileCopy(1, &ctx(), name, out.c_str()), ZQV_EPARTIAL);
        EXPECT_EQ(errno, EIO);
        EXPECT_FALSE(scratch::exists(out));
    }
    if (tried == 0) GTEST_SKIP() << "no sysfs attribute to read";
}

// Only the exact name "-" means a standard stream: other names that begin with
// "-" are files, and a file named "-" is never touched.
TEST(DashNames, OnlyExactDashMeansStandardStream) {
    const Bytes plain = scratch::pattern(300, 2);
    const Bytes dash_content = {'k', 'e', 'e', 'p'};
    scratch::Dir dir;
    scratch::write_file(dir.path("-in"), plain);
    scratch::write_file(dir.path("-"), dash_content);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const scratch::Child child = scratch::start([&] {
        ::close(fds[0]);
        scratch::become(fds[1], 1);
        if (::chdir(dir.root().c_str()) != 0) return -100;
        const int rc = FileCopy(0, &ctx(), "-in", "-out");
        if (rc != 0) return rc;
        return FileCopy(1, &ctx(), "-out", "-");
    });
    ::close(fds[1]);
    const Bytes got = scratch::drain(fds[0]);
    const scratch::Outcome o = scratch::finish(child);
    ASSERT_TRUE(o.reported);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(got, plain);
    EXPECT_EQ(scratch::file_size(dir.path("-out")), 316);
    EXPECT_EQ(scratch::read_file(dir.path("-")), dash_content);
}

// The size that the system records for the open file, however far it has
// been read; pipes and devices record 0.
TEST(Fsize, IsTheRecordedSize) {
    EXPECT_EQ(fsize(nullptr), 0u);

    scratch::Dir dir;
    const std::string name = dir.path("f");
    scratch::write_file(name, scratch::pattern(1000));
    FILE* f = std::fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fsize(f), 1000u);
    unsigned char tmp[10];
    ASSERT_EQ(std::fread(tmp, 1, sizeof tmp, f), sizeof tmp);
    EXPECT_EQ(fsize(f), 1000u);
    std::fclose(f);

    // A directory: its recorded size, whatever the file system makes it.
    struct stat st {};
    ASSERT_EQ(::stat(dir.root().c_str(), &st), 0);
    f = std::fopen(dir.root().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fsize(f), static_cast<uint64_t>(st.st_size));
    std::fclose(f);

    // Sizes beyond 32 bits, from a sparse file.
    const std::string big = dir.path("big");
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        static_assert(sizeof(off_t) == 8, "built with 64-bit file offsets");
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>((uint64_t{5} << 30) + 3)), 0);
        ::close(fd);
    }
    f = std::fopen(big.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fsize(f), (uint64_t{5} << 30) + 3);
    std::fclose(f);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    f = ::fdopen(fds[0], "rb");
    EXPECT_EQ(fsize(f), 0u);
    std::fclose(f);
    ::close(fds[1]);

    f = std::fopen("/dev/zero", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fsize(f), 0u);
    std::fclose(f);

    // Standard input counts as size 0, even when a regular file is behind it.
    const int saved = ::dup(STDIN_FILENO);
    const int fd = ::open(name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
    ::close(fd);
    EXPECT_EQ(fsize(stdin), 0u);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

} // namespace
