// No decrypted data left in the memory of the threads a decryption ran on.
// The lane rounds spill decrypted halves onto the stack, and a finished
// thread's stack stays mapped for the next thread. Each case decrypts random
// blocks on several threads, the calling one among them a thread of the
// test's own; once all have ended, every private writable mapping of the
// process (thread stacks, the heap, what buffers were freed into) is read
// through /proc/self/mem and searched for two neighbouring words of the
// decrypted data. Only the main thread's stack is left out: the test's own
// frames there make and check the plaintext.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string.h>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "batches.h"
#include "cipher/wide.h"
#include "emulation.h"
#include "scratch.h"
#include "zqv.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZQV_SANITIZED 1
#endif
#endif

namespace {

using scratch::Bytes;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("no halves left behind");
    return c;
}

constexpr size_t kPlain = 192 << 10;  // whole blocks: the file has no fill
constexpr size_t kBlocks = kPlain / 8;

// Block i of a case's plaintext.
uint64_t block(uint64_t seed, size_t i) {
    uint64_t z = seed * 0x9E3779B97F4A7C15u + (i + 1) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// The words to look for are kept only through this bijection, so that the
// table does not hold them itself.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    return x ^ (x >> 16);
}

uint32_t swap32(uint32_t x) { return __builtin_bswap32(x); }

// Every 32-bit half of the plaintext blocks and of what the rounds give
// before the chain is XORed in (the halves that the lanes spill), in both
// byte orders: tag = block * 8 + form * 2 + half, form 0 and 1 the
// plaintext, 2 and 3 the rounds' output, odd forms byte-swapped.
class Secrets {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr int kSlotBits = 20, kFilterBits = 24;

    Secrets() : slot_(size_t{1} << kSlotBits), filter_((size_t{1} << kFilterBits) / 64) {}

    void add(uint32_t word, uint32_t tag) {
        if (dull(word)) return;
        const uint32_t key = mix(word);
        filter_[key >> (32 - kFilterBits) >> 6] |= uint64_t{1} << (key >> (32 - kFilterBits) & 63);
        for (size_t i = key >> (32 - kSlotBits);; i = (i + 1) & (slot_.size() - 1)) {
            if (slot_[i].tag == kNone) {
                slot_[i] = Entry{key, tag};
                return;
            }
            if (slot_[i].key == key) return;  // the same word twice: the first tag
        }
    }

    uint32_t tag(uint32_t word) const {
        const uint32_t key = mix(word);
        const uint32_t f = key >> (32 - kFilterBits);
        if ((filter_[f >> 6] >> (f & 63) & 1) == 0) return kNone;
        for (size_t i = key >> (32 - kSlotBits);; i = (i + 1) & (slot_.size() - 1)) {
            if (slot_[i].tag == kNone || slot_[i].key == key) return slot_[i].tag;
        }
    }

    // Two words side by side in one of the layouts a block's halves take:
    // a block's two halves, or one half of nearby blocks (lanes).
    static bool neighbours(uint32_t a, uint32_t b) {
        if (a == kNone || b == kNone || (a & 6) != (b & 6)) return false;
        const uint32_t ba = a >> 3, bb = b >> 3;
        if (ba == bb) return (a & 1) != (b & 1);
        const uint32_t d = ba > bb ? ba - bb : bb - ba;
        return (a & 1) == (b & 1) && d <= 16;
    }

  private:
    struct Entry {
        uint32_t key = 0, tag = kNone;
    };
    // Words with fewer than three distinct bytes are common in memory.
    static bool dull(uint32_t w) {
        const unsigned char b0 = w & 0xFF, b1 = w >> 8 & 0xFF, b2 = w >> 16 & 0xFF, b3 = w >> 24;
        int distinct = 1 + (b1 != b0) + (b2 != b0 && b2 != b1) + (b3 != b0 && b3 != b1 && b3 != b2);
        return distinct < 3;
    }
    std::vector<Entry> slot_;
    std::vector<uint64_t> filter_;
};

// A buffer of its own mapping, wiped and unmapped at the end of its scope.
struct Mapped {
    explicit Mapped(size_t n) : size(n) {
        void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        p = m == MAP_FAILED ? nullptr : static_cast<unsigned char*>(m);
    }
    ~Mapped() {
        if (p == nullptr) return;
        explicit_bzero(p, size);
        munmap(p, size);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    unsigned char* p;
    size_t size;
};

struct Found {
    size_t count = 0;
    std::string first;  // where the first lay, and in which mapping
};

// Private writable mappings but the main thread's stack and `own`, searched
// through /proc/self/mem at every byte offset.
Found search(const Secrets& s, const Mapped& own) {
    Found found;
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> lines;
    for (std::string line; std::getline(maps, line);) lines.push_back(line);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        found.first = "cannot open /proc/self/mem";
        found.count = SIZE_MAX;
        return found;
    }
    const auto own_from = reinterpret_cast<uintptr_t>(own.p), own_to = own_from + own.size;
    constexpr size_t kPage = 4096;
    const size_t room = own.size - kPage;  // bytes a read takes at most
    for (const std::string& line : lines) {
        uintptr_t from = 0, to = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %7s", &from, &to, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
        if (line.find("[stack]") != std::string::npos) continue;
        for (uintptr_t at = from; at < to;) {
            if (at >= own_from && at < own_to) {
                at = own_to;
                continue;
            }
            uintptr_t end = std::min<uintptr_t>(to, at + room);
            if (at < own_from && end > own_from) end = own_from;
            const ssize_t n = ::pread64(mem, own.p, end - at, static_cast<off64_t>(at));
            if (n <= 0) {
                at = (at & ~uintptr_t{kPage - 1}) + kPage;  // an unreadable page
                continue;
            }
            const auto got = static_cast<size_t>(n);
            for (size_t page = 0; page < got; page += kPage) {
                const size_t len = std::min(kPage + 7, got - page);
                const unsigned char* p = own.p + page;
                bool zero = true;
                for (size_t i = 0; i < len && zero; ++i) zero = p[i] == 0;
                if (zero) continue;
                for (size_t i = 0; i + 8 <= len; ++i) {
                    uint32_t a, b;
                    std::memcpy(&a, p + i, 4);
                    const uint32_t ta = s.tag(a);
                    if (ta == Secrets::kNone) continue;
                    std::memcpy(&b, p + i + 4, 4);
                    if (!Secrets::neighbours(ta, s.tag(b))) continue;
                    if (found.count++ == 0) {
                        char where[64];
                        std::snprintf(where, sizeof where, "0x%" PRIxPTR " in ", at + page + i);
                        found.first = where + line;
                    }
                }
            }
            // The next read takes the last 7 bytes again: a pair across the
            // edge is seen, and none twice.
            at += got > 7 && at + got < end ? got - 7 : got;
        }
    }
    ::close(mem);
    return found;
}

enum class Path { kFile, kPipe, kMemory };

// A pipe's run on two threads: its worker, the calling thread and the
// writer thread all take units (with more workers the writer seldom gets one).
struct Case {
    const char* name;
    Path path;
    uint32_t threads;  // the calling one among them
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name << ", " << c.threads << " threads"; }

class Scrub : public testing::TestWithParam<std::tuple<Case, int>> {
  protected:
    void SetUp() override {
#ifdef ZQV_SANITIZED
        GTEST_SKIP() << "the sanitizer keeps frames and shadow memory of its own";
#endif
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("vgpreload") != std::string::npos) GTEST_SKIP() << "under valgrind";
        if (const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC); fd >= 0)
            ::close(fd);
        else
            GTEST_SKIP() << "cannot open /proc/self/mem: " << std::strerror(errno);
        seed_ = 1000 + 16 * static_cast<uint64_t>(path()) + static_cast<uint64_t>(std::get<1>(GetParam()));
        // Threads for any size, and small units, many to a batch or ring:
        // every thread takes some, up to the last.
        const ZqvBatchTuning forced{threads(), 1024, 64, 1};
        zqv_batch_tune(&forced);
        ASSERT_TRUE(zqv_lanes_force(std::get<1>(GetParam())));
    }
    void TearDown() override {
        zqv_batch_tune(nullptr);
        zqv_lanes_force(0);
    }
    Path path() const { return std::get<0>(GetParam()).path; }
    uint32_t threads() const { return std::get<0>(GetParam()).threads; }

    // The .zqv file of the case's plaintext, whose blocks go into secrets_.
    // The plaintext exists only in a mapping of its own, wiped at the end.
    void make_file() {
        {
            Mapped plain(kPlain);
            ASSERT_NE(plain.p, nullptr);
            for (size_t i = 0; i < kBlocks; ++i) {
                const uint64_t b = block(seed_, i);
                std::memcpy(plain.p + 8 * i, &b, 8);
            }
            const int fd = ::open(dir_.path("plain").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            scratch::write_all(fd, plain.p, kPlain);
            ::close(fd);
        }
        ASSERT_EQ(FileCopy(0, &ctx(), dir_.path("plain").c_str(), zqv_.c_str()), ZQV_OK);
        ::unlink(dir_.path("plain").c_str());
        file_ = scratch::read_file(zqv_);
        ASSERT_EQ(file_.size(), kPlain + 8);
        unsigned char iv[8];
        std::memcpy(iv, file_.data(), 8);
        BlowfishDecryptBuffer(&ctx(), iv, 8);
        for (size_t i = 0; i < kBlocks; ++i) {
            const unsigned char* chain = i == 0 ? iv : file_.data() + 8 * i;
            unsigned char p[8], x[8];
            const uint64_t b = block(seed_, i);
            std::memcpy(p, &b, 8);
            for (int k = 0; k < 8; ++k) x[k] = static_cast<unsigned char>(p[k] ^ chain[k]);
            uint32_t w[4];
            std::memcpy(w, p, 8);
            std::memcpy(w + 2, x, 8);
            const auto t = static_cast<uint32_t>(8 * i);
            for (uint32_t f = 0; f < 2; ++f)
                for (uint32_t h = 0; h < 2; ++h) {
                    secrets_.add(w[2 * f + h], t + 4 * f + h);
                    secrets_.add(swap32(w[2 * f + h]), t + 4 * f + 2 + h);
                }
            explicit_bzero(p, sizeof p);
            explicit_bzero(x, sizeof x);
            explicit_bzero(w, sizeof w);
        }
    }

    // Whether n bytes at p are the case's plaintext.
    bool plaintext(const unsigned char* p, size_t n) const {
        if (n != kPlain) return false;
        for (size_t i = 0; i < kBlocks; ++i) {
            const uint64_t b = block(seed_, i);
            if (std::memcmp(p + 8 * i, &b, 8) != 0) return false;
        }
        return true;
    }
    // Whether the named output holds it, looked at through a shared mapping,
    // which the search leaves alone.
    bool plaintext_file(const std::string& path) const {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return false;
        void* m = mmap(nullptr, kPlain, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (m == MAP_FAILED) return false;
        const bool ok = scratch::file_size(path) == static_cast<int64_t>(kPlain) &&
                        plaintext(static_cast<const unsigned char*>(m), kPlain);
        munmap(m, kPlain);
        return ok;
    }

    // The case's decryption, called from a thread of its own.
    void decrypt() {
        const std::string out = dir_.path("out");
        int rc = -1;
        switch (path()) {
        case Path::kFile: {
            std::thread caller([&] {
                zqv_options o = ZQV_OPTIONS_INIT;
                o.threads = threads();
                rc = zqv_FileCopyOptions(1, &ctx(), zqv_.c_str(), out.c_str(), &o);
            });
            caller.join();
            ASSERT_EQ(rc, ZQV_OK);
            EXPECT_TRUE(plaintext_file(out));
            break;
        }
        case Path::kPipe: {
            // A child writes the file into a FIFO, which the run reads by name.
            const std::string fifo = dir_.path("fifo");
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            const pid_t feeder = scratch::feed_fifo(fifo, file_.data(), file_.size());
            std::thread caller([&] {
                zqv_options o = ZQV_OPTIONS_INIT;
                o.threads = threads();
                rc = zqv_FileCopyOptions(1, &ctx(), fifo.c_str(), out.c_str(), &o);
            });
            caller.join();
            if (rc != ZQV_OK) ::kill(feeder, SIGKILL);  // it may wait for a reader
            scratch::wait_status(feeder);
            ASSERT_EQ(rc, ZQV_OK);
            EXPECT_TRUE(plaintext_file(out));
            break;
        }
        case Path::kMemory: {
            Mapped plain(kPlain);
            ASSERT_NE(plain.p, nullptr);
            size_t len = kPlain;
            std::thread caller(
                [&] { rc = zqv_decrypt_buffer(&ctx(), file_.data(), file_.size(), plain.p, &len, threads()); });
            caller.join();
            ASSERT_EQ(rc, ZQV_OK);
            EXPECT_TRUE(plaintext(plain.p, len));
            break;
        }
        }
        ::unlink(out.c_str());
    }

    scratch::Dir dir_;
    const std::string zqv_ = dir_.path("in.zqv");
    uint64_t seed_ = 0;
    Bytes file_;
    Secrets secrets_;
};

// The search sees a block planted in the heap and nothing of the setup;
// after the decryption, nothing.
TEST_P(Scrub, ZQV_NATIVE_ONLY(NoDecryptedWordsStayInMemory, ProcSelfMemIsTheEmulators)) {
    ZQV_SKIP_UNDER_EMULATION("/proc/self/mem shows the emulator's memory");
    make_file();
    if (HasFatalFailure()) return;
    Mapped buffer(1 << 20);
    ASSERT_NE(buffer.p, nullptr);
    {
        std::vector<unsigned char> planted(16);
        const uint64_t b = block(seed_, kBlocks / 2);
        std::memcpy(planted.data() + 3, &b, 8);
        const Found f = search(secrets_, buffer);
        explicit_bzero(planted.data(), planted.size());
        ASSERT_EQ(f.count, 1u) << "the planted block, found " << f.count << " times; first " << f.first;
    }
    const Found before = search(secrets_, buffer);
    ASSERT_EQ(before.count, 0u) << "before the decryption, first " << before.first;
    decrypt();
    if (HasFatalFailure()) return;
    const Found after = search(secrets_, buffer);
    EXPECT_EQ(after.count, 0u) << "8-byte stretches of decrypted data, first " << after.first;
}

// Each path with each lane count that a processor may be given.
INSTANTIATE_TEST_SUITE_P(Paths, Scrub,
                         testing::Combine(testing::Values(Case{"file_read_at_offsets", Path::kFile, 6},
                                                          Case{"pipe_in_batches", Path::kPipe, 2},
                                                          Case{"buffer_in_memory", Path::kMemory, 6}),
                                          testing::Values(8, 10, 12)),
                         [](const testing::TestParamInfo<std::tuple<Case, int>>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" +
                                    std::to_string(std::get<1>(i.param)) + "_lanes";
                         });

}  // namespace
