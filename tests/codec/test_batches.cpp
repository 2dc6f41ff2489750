// Decryption in batches on several threads: the batch module on its own, and
// the transcoder with it against the single-threaded path and a block-by-block
// decryption, byte for byte, for honest, cut and extended files, by name and
// from a pipe, with 1, 2, 3 and the most threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "batches.h"
#include "output_probe.h"
#include "scratch.h"
#include "zqv.h"

namespace {

using scratch::Bytes;
constexpr uint32_t kChunk = ZQV_CHUNK;
constexpr uint32_t kMost = ZQV_BATCH_MAX_THREADS;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("batches on every core");
    return c;
}

// The seam set for one scope; the product's choice again afterwards.
struct Tuned {
    explicit Tuned(const ZqvBatchTuning& t) { zqv_batch_tune(&t); }
    ~Tuned() { zqv_batch_tune(nullptr); }
    Tuned(const Tuned&) = delete;
    Tuned& operator=(const Tuned&) = delete;
};

// Never in batches: the single-threaded path.
constexpr ZqvBatchTuning kSingle{0, 0, 0, UINT32_MAX};

void decrypt_block(unsigned char* b) { scratch::decrypt_block(ctx(), b); }

// CBC decryption of whole blocks from `chain`, one block at a time.
Bytes blockwise(const unsigned char* c, size_t len, const unsigned char* chain) {
    Bytes out(c, c + len);
    for (size_t off = 0; off < len; off += 8) {
        decrypt_block(&out[off]);
        const unsigned char* prev = off == 0 ? chain : c + off - 8;
        for (int i = 0; i < 8; ++i) out[off + i] ^= prev[i];
    }
    return out;
}

// What a file of these bytes decodes to: the length its size codes, from a
// block-by-block decryption chained to the decrypted head block.
Bytes reference(const Bytes& file) {
    const size_t s = file.size();
    if (s < 16) return {};
    const size_t plain = s - 2 * (s % 8) - 8;
    unsigned char iv[8];
    std::memcpy(iv, file.data(), 8);
    decrypt_block(iv);
    Bytes out = blockwise(file.data() + 8, (plain + 7) & ~size_t{7}, iv);
    out.resize(plain);
    return out;
}

// --- The module ------------------------------------------------------------------

struct ModuleCase {
    uint32_t threads, unit, units;
};

void PrintTo(const ModuleCase& c, std::ostream* os) {
    *os << c.threads << " threads, " << c.unit << "-byte units, " << c.units << " a batch";
}

class Module : public testing::TestWithParam<ModuleCase> {};

// Batches of every length from empty to full, in turn from every buffer,
// each submitted before the one before it is collected, as the transcoder
// does: one CBC stream, whatever the unit boundaries.
TEST_P(Module, BatchesFormOneChain) {
    const ModuleCase c = GetParam();
    const Tuned tuned({c.threads, c.unit, c.units, 1});
    ZqvBatches* b = zqv_batches_open(&ctx(), false, c.threads, ZQV_BATCH_BUFFERS);
    ASSERT_NE(b, nullptr);
    const uint32_t batch = zqv_batches_size(b);
    ASSERT_EQ(batch, c.unit * c.units);

    std::vector<uint32_t> lens;
    for (uint32_t len = 0; len <= batch; len += 8)
        lens.push_back(len);
    for (uint32_t k = 0; k < 8; ++k)
        lens.push_back(batch - std::min(batch - 8, 8 * (k % 3))); // full and near-full
    size_t total = 0;
    for (uint32_t len : lens)
        total += len;
    const Bytes cipher = scratch::pattern(total, 3);
    const unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    Bytes got;
    struct Held {
        uint32_t seq = 0;
        unsigned char* p = nullptr;
        uint32_t len = 0;
    } held;
    size_t off = 0;
    for (size_t i = 0; i < lens.size(); ++i) {
        unsigned char* p = zqv_batches_area(b, static_cast<int>(i % ZQV_BATCH_BUFFERS)) + ZQV_BATCH_CARRY;
        std::memcpy(p, cipher.data() + off, lens[i]);
        off += lens[i];
        // Each batch chains to the last ciphertext block before it.
        const unsigned char* chain = off == lens[i] ? iv : cipher.data() + off - lens[i] - 8;
        const uint32_t seq = zqv_batches_submit(b, p, lens[i], chain, uint64_t{1} << 40);
        if (held.seq != 0) {
            zqv_batches_wait(b, held.seq);
            got.insert(got.end(), held.p, held.p + held.len);
        }
        held = {seq, p, lens[i]};
    }
    zqv_batches_wait(b, held.seq);
    got.insert(got.end(), held.p, held.p + held.len);
    zqv_batches_close(b);

    EXPECT_EQ(got, blockwise(cipher.data(), cipher.size(), iv));
}

INSTANTIATE_TEST_SUITE_P(Shapes, Module,
                         testing::Values(ModuleCase{1, 64, 3}, ModuleCase{2, 8, 1},
                                         ModuleCase{2, 64, 5}, ModuleCase{3, 24, 7},
                                         ModuleCase{kMost, 8, ZQV_BATCH_MAX_UNITS},
                                         ModuleCase{kMost, 1024, 16}));

// --- The transcoder in batches ---------------------------------------------------

// A small unit and batch, so that every edge comes often: unit 64, batch 192.
struct Shape {
    uint32_t threads, unit, units;
};

void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.threads << " threads, " << s.unit << "-byte units, " << s.units << " a batch";
}

Bytes decrypt_named(const Bytes& file, int* rc = nullptr) {
    scratch::Dir dir;
    const std::string in = dir.path("in.zqv"), out = dir.path("out");
    scratch::write_file(in, file);
    const int r = FileCopy(1, &ctx(), in.c_str(), out.c_str());
    if (rc != nullptr) *rc = r;
    return scratch::exists(out) ? scratch::read_file(out) : Bytes{};
}

// The file through a pipe, named /dev/fd/N, so that its size is unknown.
Bytes decrypt_piped(const Bytes& file, int* rc = nullptr) {
    scratch::Dir dir;
    const std::string out = dir.path("out");
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t feeder = scratch::feed(fds, file);
    const std::string name = "/dev/fd/" + std::to_string(fds[0]);
    const int r = FileCopy(1, &ctx(), name.c_str(), out.c_str());
    ::close(fds[0]);
    scratch::wait_status(feeder);
    if (rc != nullptr) *rc = r;
    return scratch::exists(out) ? scratch::read_file(out) : Bytes{};
}

Bytes encrypted(const Bytes& plain) { return scratch::encrypted(ctx(), plain); }

// File sizes around the unit, the batch and the chunk, and around a stream's
// first chunk plus whole batches (a stream goes on in batches after it).
std::vector<size_t> edge_sizes(uint32_t unit, uint32_t batch) {
    std::vector<size_t> s = {0, 7, 8, 15, 16, 17, 23, 24, 31, 40};
    for (size_t base : {size_t{unit} + 8, size_t{batch} + 8, size_t{2} * batch + 8, size_t{kChunk},
                        size_t{kChunk} + batch, size_t{kChunk} + 3 * batch + unit,
                        size_t{2} * kChunk + 5 * batch})
        for (size_t d : {0, 1, 7, 8, 9, 16, 22, 23, 24, 30, 31})
            if (base + d >= 8) {
                s.push_back(base + d - 8);
                s.push_back(base + d);
            }
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

class Batched : public testing::TestWithParam<Shape> {};

// Every prefix of an honest file is a file cut short; each must decode as the
// single-threaded path and the block-by-block reference decode it.
TEST_P(Batched, CutFilesDecodeAsSingleThreadedAndBlockwise) {
    const Shape s = GetParam();
    const std::vector<size_t> sizes = edge_sizes(s.unit, s.unit * s.units);
    const Bytes file = encrypted(scratch::pattern(sizes.back() + 64, 21));
    for (size_t n : sizes) {
        SCOPED_TRACE(testing::Message() << n << "-byte file");
        const Bytes cut(file.begin(), file.begin() + static_cast<long>(n));
        const Bytes want = reference(cut);
        Bytes single;
        {
            const Tuned t(kSingle);
            single = decrypt_named(cut);
        }
        EXPECT_EQ(single, want);
        const Tuned t({s.threads, s.unit, s.units, 1});
        int rc = -99;
        EXPECT_EQ(decrypt_named(cut, &rc), want);
        EXPECT_EQ(rc, 0);
        rc = -99;
        EXPECT_EQ(decrypt_piped(cut, &rc), want);
        EXPECT_EQ(rc, 0);
    }
}

// Honest files give back their plaintext; bytes appended to one change the
// length that its size codes, in batches as on one thread.
TEST_P(Batched, HonestAndExtendedFiles) {
    const Shape s = GetParam();
    const uint32_t batch = s.unit * s.units;
    for (size_t n : {size_t{1}, size_t{batch} - 1, size_t{batch}, size_t{kChunk} - 15,
                     size_t{kChunk} + 3 * batch + 1, size_t{3} * kChunk + 11}) {
        SCOPED_TRACE(testing::Message() << n << "-byte plaintext");
        const Bytes plain = scratch::pattern(n, static_cast<uint32_t>(n));
        const Bytes file = encrypted(plain);
        Bytes longer = file;
        longer.insert(longer.end(), 13, 0x5A);
        const Tuned t({s.threads, s.unit, s.units, 1});
        EXPECT_EQ(decrypt_named(file), plain);
        EXPECT_EQ(decrypt_piped(file), plain);
        EXPECT_EQ(decrypt_named(longer), reference(longer));
        EXPECT_EQ(decrypt_piped(longer), reference(longer));
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, Batched,
                         testing::Values(Shape{1, 64, 3}, Shape{2, 64, 3}, Shape{3, 64, 3},
                                         Shape{kMost, 64, 3}, Shape{3, 8, 1},
                                         Shape{kMost, 104, 40}),
                         [](const testing::TestParamInfo<Shape>& i) {
                             std::string name = scratch::case_name("t", i.param.threads);
                             name += scratch::case_name("_u", i.param.unit);
                             name += scratch::case_name("x", i.param.units);
                             return name;
                         });

// The product's own unit and batch sizes, with the thread count forced: a
// few megabytes, honest and cut inside the last batch.
TEST(BatchedDefaults, LargeFilesMatchSingleThreaded) {
    const Bytes plain = scratch::pattern((3 << 20) + 5, 31);
    const Bytes file = encrypted(plain);
    const Bytes cut(file.begin(), file.end() - 1001);
    const Bytes want_cut = reference(cut);
    for (uint32_t threads : {1u, 2u, 3u, kMost}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const Tuned t({threads, 0, 0, threads == 1 ? 1u : 0u});
        EXPECT_EQ(decrypt_named(file), plain);
        EXPECT_EQ(decrypt_piped(file), plain);
        EXPECT_EQ(decrypt_named(cut), want_cut);
        EXPECT_EQ(decrypt_piped(cut), want_cut);
    }
}

// --- Faults inside a batch --------------------------------------------------------
// Small batches with three threads, so that each fault falls in the middle of
// a run that is in batches, with the workers busy.
constexpr ZqvBatchTuning kFaultShape{3, 4096, 4, 1}; // 16 KiB batches
constexpr uint32_t kFaultBatch = 4096 * 4;

class BatchFault : public testing::Test {
  protected:
    const Bytes plain_ = scratch::pattern(kChunk + 40 * kFaultBatch + 3, 41);
    const Bytes file_ = encrypted(plain_);
    scratch::Dir dir_;
    const std::string in_ = dir_.path("in.zqv"), out_ = dir_.path("out");
};

// A stream that fails after a few batches: a socket whose peer closes while
// data it was sent is still unread, which resets the connection.
TEST_F(BatchFault, ReadErrorStopsTheRunAndRemovesTheOutput) {
    const size_t sent = kChunk + 5 * kFaultBatch + kFaultBatch / 2;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const pid_t feeder = scratch::fork_clean();
    if (feeder == 0) {
        ::close(sv[0]);
        try {
            scratch::write_all(sv[1], file_.data(), sent);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0); // closes with the unread byte below: a reset
    }
    ASSERT_EQ(::write(sv[0], "x", 1), 1);
    ::close(sv[1]);
    const scratch::Outcome o = scratch::in_child([&] {
        const Tuned t(kFaultShape);
        scratch::become(sv[0], 0);
        return FileCopy(1, &ctx(), "-", out_.c_str());
    });
    ::close(sv[0]);
    scratch::wait_status(feeder);
    ASSERT_TRUE(o.reported);
    EXPECT_EQ(o.rc, ZQV_EREAD);
    EXPECT_EQ(o.err, ECONNRESET);
    EXPECT_TRUE(probe::entries(dir_.root()).empty());
}

// The file-size limit falls inside a batch: by name (size known) and from a
// pipe, the run ends with a write error and no output.
TEST_F(BatchFault, WriteErrorStopsTheRunAndRemovesTheOutput) {
    scratch::write_file(in_, file_);
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "from a pipe" : "by name");
        int fds[2] = {-1, -1};
        pid_t feeder = -1;
        if (piped) {
            ASSERT_EQ(::pipe(fds), 0);
            feeder = scratch::feed(fds, file_);
        }
        const scratch::Outcome o = scratch::in_child([&] {
            const Tuned t(kFaultShape);
            ::signal(SIGXFSZ, SIG_IGN);
            const rlim_t limit = kChunk + 7 * kFaultBatch + 1000;
            const rlimit lim{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            const std::string name = piped ? "/dev/fd/" + std::to_string(fds[0]) : in_;
            return FileCopy(1, &ctx(), name.c_str(), out_.c_str());
        });
        if (piped) {
            ::close(fds[0]);
            scratch::wait_status(feeder);
        }
        ASSERT_TRUE(o.reported);
        EXPECT_EQ(o.rc, ZQV_EWRITE);
        EXPECT_EQ(o.err, EFBIG);
        EXPECT_EQ(probe::entries(dir_.root()), std::vector<std::string>{"in.zqv"});
    }
}

// A full device as standard output: the write error ends the run; nothing
// is removed, and the input stays.
TEST_F(BatchFault, FullStandardOutputIsWriteError) {
    scratch::write_file(in_, file_);
    const scratch::Outcome o = scratch::in_child([&] {
        const Tuned t(kFaultShape);
        scratch::become(::open("/dev/full", O_WRONLY), 1);
        return FileCopy(1, &ctx(), in_.c_str(), "-");
    });
    ASSERT_TRUE(o.reported);
    EXPECT_EQ(o.rc, ZQV_EWRITE);
    EXPECT_EQ(o.err, ENOSPC);
    EXPECT_EQ(scratch::read_file(in_), file_);
}

// A signal in the middle of a run in batches ends it with that signal and
// leaves no output. The input is a FIFO that the test feeds part of.
TEST_F(BatchFault, SignalEndsTheRunAndLeavesNoOutput) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const std::string fifo = dir_.path("fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const pid_t pid = scratch::fork_clean();
        if (pid == 0) {
            sigset_t set;
            sigemptyset(&set);
            for (int s : {SIGINT, SIGTERM}) {
                ::signal(s, SIG_DFL);
                sigaddset(&set, s);
            }
            ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
            const Tuned t(kFaultShape);
            ::_exit(100 - FileCopy(1, &ctx(), fifo.c_str(), out_.c_str()));
        }
        void (*old_pipe)(int) = ::signal(SIGPIPE, SIG_IGN);
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const size_t part = kChunk + 20 * kFaultBatch;
        scratch::write_all(fd, file_.data(), part);
        // Wait (bounded) until batches have been written; the output has no
        // name until it is whole.
        const int64_t written = kChunk + 10 * kFaultBatch;
        const auto size = [&, pid = pid] { return probe::open_output_size(pid, dir_.root(), "fifo"); };
        int status = 0;
        bool exited = false;
        for (int i = 0; i < 30000 && size() < written; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            ::usleep(1000);
        }
        ASSERT_FALSE(exited) << "status " << status;
        EXPECT_GE(size(), written);
        ::kill(pid, sig);
        status = scratch::wait_status(pid);
        ::close(fd);
        ::signal(SIGPIPE, old_pipe);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(probe::entries(dir_.root()), std::vector<std::string>{"fifo"});
        ::unlink(fifo.c_str());
    }
}

} // namespace
