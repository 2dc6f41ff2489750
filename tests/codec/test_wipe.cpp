// What FileCopy leaves in memory it lets go: no cleartext. The work area is
// looked at through the codec's seam right before it is unmapped, after a
// decryption whose plaintext is a repeated marker line; standard input's
// stream buffer is the caller's own here, looked at after the call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string.h>
#include <string>
#include <string_view>

#include "scratch.h"
#include "transfer.h"
#include "zqv.h"

namespace {

using scratch::Bytes;

const BlowfishContext& ctx() {
    static const BlowfishContext c = scratch::key("nothing left behind");
    return c;
}

constexpr std::string_view kMarker = "MARKER:cleartext-that-must-not-stay\n";

// A file of n bytes of marker lines, after `first_line`. The buffer is wiped
// before it is freed: the heap may hand it to FileCopy, whose wipe covers
// only what the call itself wrote.
void write_marked(const std::string& path, size_t n, std::string_view first_line = "") {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(kMarker[i % kMarker.size()]);
    std::memcpy(b.data(), first_line.data(), first_line.size());
    scratch::write_file(path, b);
    explicit_bzero(b.data(), b.size());
}

size_t markers_in(const unsigned char* p, size_t n) {
    size_t count = 0;
    const std::string_view all(reinterpret_cast<const char*>(p), n);
    for (size_t at = all.find(kMarker); at != std::string_view::npos; at = all.find(kMarker, at + 1)) ++count;
    return count;
}

// What the seam saw of the last area, and of how large one.
size_t g_seen = 0, g_area = 0;
void look(const unsigned char* area, size_t size) {
    g_seen = markers_in(area, size);
    g_area = size;
}

// Both directions, of a short input, of several chunks, and with threads
// (the writer thread's buffers): the area holds no marker when it goes. A
// decryption's plaintext not wiped would leave thousands.
TEST(Wipe, WorkAreaHoldsNoCleartextWhenUnmapped) {
    scratch::Dir dir;
    struct Case {
        size_t size;
        unsigned threads;
    };
    for (const Case c : {Case{1024, 0}, Case{2 * ZQV_CHUNK + 77, 0}, Case{5 * ZQV_CHUNK + 1, 4}}) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.threads << " threads");
        for (const int decrypt : {0, 1}) {
            const std::string plain = dir.path("plain"), zqv = dir.path("in.zqv"), out = dir.path("out");
            write_marked(plain, c.size);
            ASSERT_EQ(FileCopy(0, &ctx(), plain.c_str(), zqv.c_str()), ZQV_OK);
            zqv_codec::zqv_work_seam(look);
            g_seen = g_area = 0;
            zqv_options o = ZQV_OPTIONS_INIT;
            o.threads = c.threads;
            const int rc = zqv_FileCopyOptions(decrypt, &ctx(), decrypt ? zqv.c_str() : plain.c_str(),
                                               out.c_str(), &o);
            zqv_codec::zqv_work_seam(nullptr);
            ASSERT_EQ(rc, ZQV_OK);
            EXPECT_GT(g_area, sizeof(zqv_coder) + ZQV_CHUNK);
            EXPECT_EQ(g_seen, 0u) << (decrypt ? "decrypt" : "encrypt");
            for (const std::string& f : {plain, zqv, out}) ::unlink(f.c_str());
        }
    }
}

// Standard input's stream buffer holds the data behind a line read through
// it first (as a program reads a password line): it is wiped before the
// close lets it go. The child gives standard input a buffer of its own, so
// that it can look at the very bytes afterwards.
TEST(Wipe, StandardInputBufferHoldsNoCleartext) {
    scratch::Dir dir;
    const std::string plain = dir.path("plain"), out = dir.path("out.zqv");
    write_marked(plain, 3000, "a line first\n");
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
