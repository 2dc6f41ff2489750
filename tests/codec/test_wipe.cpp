// What FileCopy leaves in memory it frees: no cleartext. Where the allocator
// hands a freed block straight back (glibc with the mmap threshold raised),
// a block of the work area's size taken right after a decryption must hold
// none of the plaintext's marker; a control first shows that the allocator
// does hand it back, so the check is not vacuous. Allocators that keep freed
// blocks aside (the sanitizers' quarantine) skip, saying so. Standard
// input's stream buffer, wiped before its close, is looked at directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <string>
#include <string_view>

#include "scratch.h"
#include "zqv.h"

namespace {

using scratch::Bytes;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("nothing left behind");
    return c;
}

constexpr std::string_view kMarker = "MARKER:cleartext-that-must-not-stay\n";

// FileCopy's one allocation: the coder and three work buffers.
constexpr size_t kWorkArea = sizeof(zqv_coder) + 3 * (32 + ZQV_CHUNK + 64);

// Markers in memory that the test itself frees would be found in place of
// the library's: each buffer of them is wiped before it goes.
struct Marked {
    Bytes b;
    explicit Marked(size_t n) : b(n) {
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(kMarker[i % kMarker.size()]);
    }
    ~Marked() { explicit_bzero(b.data(), b.size()); }
    Marked(const Marked&) = delete;
    Marked& operator=(const Marked&) = delete;
};

// A file of n bytes of markers.
void write_marked(const std::string& path, size_t n) {
    const Marked m(n);
    scratch::write_file(path, m.b);
}

// Counts the markers in a block as the allocator handed it out: its bytes
// are whatever the block held before.
size_t markers_in(const unsigned char* p, size_t n) {
    __asm__ __volatile__("" : : "r"(p) : "memory");
    size_t count = 0;
    const std::string_view all(reinterpret_cast<const char*>(p), n);
    for (size_t at = all.find(kMarker); at != std::string_view::npos; at = all.find(kMarker, at + 1)) ++count;
    return count;
}

// Frees a block of n bytes filled with markers and takes one of the same
// size: true when the markers came back with it.
bool allocator_hands_blocks_back(size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n));
    {
        const Marked m(n);
        std::memcpy(p, m.b.data(), n);
    }
    __asm__ __volatile__("" : : "r"(p) : "memory"); // a store the compiler may not drop
    std::free(p);
    auto* q = static_cast<unsigned char*>(std::malloc(n));
    const bool back = markers_in(q, n) > n / kMarker.size() / 2;
    explicit_bzero(q, n);
    std::free(q);
    return back;
}

class Wipe : public testing::Test {
  protected:
    void SetUp() override {
        // Blocks this large then come from the heap and are handed back.
        mallopt(M_MMAP_THRESHOLD, 16 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
        if (!allocator_hands_blocks_back(kWorkArea))
            GTEST_SKIP() << "this allocator does not hand a freed block straight back";
    }
    scratch::Dir dir_;
};

// A decryption, once from a whole number of chunks and once from a short
// input: the freed work area holds no marker.
TEST_F(Wipe, FreedWorkAreaHoldsNoCleartext) {
    for (const size_t n : {size_t{1024}, 2 * size_t{ZQV_CHUNK} + 77}) {
        SCOPED_TRACE(n);
        const std::string plain = dir_.path("plain"), in = dir_.path("in.zqv"), out = dir_.path("out");
        write_marked(plain, n);
        ASSERT_EQ(FileCopy(0, &ctx(), plain.c_str(), in.c_str()), ZQV_OK);
        ASSERT_EQ(FileCopy(1, &ctx(), in.c_str(), out.c_str()), ZQV_OK);
        auto* p = static_cast<unsigned char*>(std::malloc(kWorkArea));
        const size_t found = markers_in(p, kWorkArea);
        std::free(p);
        EXPECT_EQ(found, 0u);
        for (const std::string& f : {plain, in, out}) ::unlink(f.c_str());
    }
}

// Standard input's stream buffer, which holds the data behind a line read
// through it first (as the program reads password lines), is wiped before
// the close lets it go. The child gives standard input a buffer of its own,
// so that it can look at the very bytes afterwards.
TEST(StreamBuffer, StandardInputBufferHoldsNoCleartext) {
    scratch::Dir dir;
    const std::string plain = dir.path("plain"), out = dir.path("out.zqv");
    {
        Marked m(3000);
        std::memcpy(m.b.data(), "a line first\n", 13);
        scratch::write_file(plain, m.b);
    }
    static char buffer[4096];
    const scratch::Outcome o = scratch::in_child([&] {
        const int fd = ::open(plain.c_str(), O_RDONLY);
        scratch::become(fd, 0);
        std::setvbuf(stdin, buffer, _IOFBF, sizeof buffer);
        char line[64];
        if (std::fgets(line, sizeof line, stdin) == nullptr) return 3;
        if (FileCopy(0, &ctx(), "-", out.c_str()) != ZQV_OK) return 2;
        return markers_in(reinterpret_cast<const unsigned char*>(buffer), sizeof buffer) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(o.reported);
    EXPECT_EQ(o.rc, 0);
}

} // namespace
