// What a core dump of the running program would hold: the program is held
// mid-run (its input a FIFO), and its memory is read through /proc/PID/mem
// mapping by mapping, as the kernel's dumper walks them. The key schedule
// (the P-array and a piece of an S-box, as the library builds them from the
// password) and the cleartext's marker line may lie only in mappings marked
// "dd" (left out of a dump), and the key schedule's pages are locked against
// swap where the limit on locked memory allows it. Taking a real core would
// need a change to the system's core_pattern; this needs none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emulation.h"
#include "output_probe.h"
#include "scratch.h"
#include "zqv.h"

#ifndef QUILLSEAL_BIN
#error "QUILLSEAL_BIN must name the built quillseal program"
#endif

namespace {

// The sanitizers' runtimes make mlock a no-op (their shadow memory would be
// locked with it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using scratch::Bytes;
const char* const kPw = "core-dump-password";
constexpr std::string_view kMarker = "CORE-MARKER:cleartext-line-of-the-run\n";

struct Mapping {
    uintptr_t start = 0, end = 0;
    bool readable = false;
    std::string flags; // VmFlags, space-separated
    std::string name;
    bool has(const char* flag) const { return (" " + flags + " ").find(std::string(" ") + flag + " ") != std::string::npos; }
};

std::vector<Mapping> mappings(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<Mapping> all;
    std::string line;
    while (std::getline(smaps, line)) {
        if (line.rfind("VmFlags:", 0) == 0) {
            if (!all.empty()) all.back().flags = line.substr(9);
            continue;
        }
        const size_t dash = line.find('-'), space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
        const std::string range = line.substr(0, space);
        if (range.find_first_not_of("0123456789abcdef-") != std::string::npos) continue;
        Mapping m;
        m.start = std::stoull(range.substr(0, dash), nullptr, 16);
        m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        m.readable = line[space + 1] == 'r';
        std::istringstream rest(line.substr(space + 1));
        std::string perms, offset, dev, inode;
        rest >> perms >> offset >> dev >> inode;
        std::getline(rest, m.name);
        all.push_back(m);
    }
    return all;
}

struct Hit {
    uintptr_t at;
    const Mapping* in;
};

// Every place in the process's readable memory where `needle` lies, read in
// pieces that overlap by the needle's length. Mappings of 1 GiB or more are
// the sanitizers' shadow memory, not the program's.
std::vector<Hit> find_in(pid_t pid, const std::vector<Mapping>& maps, std::string_view needle) {
    std::vector<Hit> hits;
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (mem < 0) return hits;
    constexpr size_t kPiece = 4 << 20;
    std::vector<char> buf(kPiece + needle.size());
    for (const Mapping& m : maps) {
        if (!m.readable || m.end - m.start >= (uintptr_t{1} << 30) || m.name.find("[vvar") != std::string::npos ||
            m.name.find("[vsyscall]") != std::string::npos)
            continue;
        for (uintptr_t from = m.start; from < m.end; from += kPiece) {
            const size_t want = std::min<uintptr_t>(kPiece + needle.size() - 1, m.end - from);
            const ssize_t got = ::pread(mem, buf.data(), want, static_cast<off_t>(from));
            if (got <= 0) break;
            const std::string_view all(buf.data(), static_cast<size_t>(got));
            for (size_t at = all.find(needle); at != std::string_view::npos && at < kPiece; at = all.find(needle, at + 1))
                hits.push_back({from + at, &m});
        }
    }
    ::close(mem);
    return hits;
}

Bytes marked(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(kMarker[i % kMarker.size()]);
    return b;
}

class Core : public testing::TestWithParam<int> {};

TEST_P(Core, ZQV_NATIVE_ONLY(KeyScheduleAndCleartextOnlyInPagesLeftOutOfADump, QemuUserDropsMadvise)) {
    ZQV_SKIP_UNDER_EMULATION("qemu-user does not pass madvise(MADV_DONTDUMP) on, and the pages are the emulator's");
    const int decrypt = GetParam();
    BlowfishContext key;
    ASSERT_EQ(zqv_key_from_password(&key, kPw, std::strlen(kPw)), ZQV_KEY_GOOD);
    const Bytes plain = marked(3 * ZQV_CHUNK);
    const Bytes input = decrypt ? scratch::encrypted(key, plain) : plain;

    scratch::Dir dir;
    const std::string fifo = dir.path("in");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int feed = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(::write(feed, input.data(), ZQV_CHUNK + 100), static_cast<ssize_t>(ZQV_CHUNK + 100));

    const pid_t pid = scratch::fork_clean();
    if (pid == 0) {
        if (::chdir(dir.root().c_str()) != 0) ::_exit(127);
        scratch::become(::open("/dev/null", O_RDWR), 0);
        scratch::become(::open("/dev/null", O_RDWR), 1);
        ::execl(QUILLSEAL_BIN, QUILLSEAL_BIN, decrypt ? "-d" : "-e", "-p", kPw, "in", "out",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The first chunk is written; the run waits for the next.
    const auto written = [&] { return probe::open_output_size(pid, dir.root(), "in"); };
    for (int i = 0; i < 30000 && written() < int64_t{60000}; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(written(), int64_t{60000});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const std::vector<Mapping> maps = mappings(pid);
    ASSERT_FALSE(maps.empty());
    struct Needle {
        const char* label;
        std::string bytes;
        bool required; // must be found at all, or the scan proves nothing
    };
    std::vector<Needle> needles = {
        {"P-array", std::string(reinterpret_cast<const char*>(key.P), sizeof key.P), true},
        {"S-box piece", std::string(reinterpret_cast<const char*>(key.S[2] + 100), 64), true},
        {"cleartext", std::string(kMarker), decrypt != 0},
    };
    rlimit lock{};
    ::getrlimit(RLIMIT_MEMLOCK, &lock);
    const bool can_lock = !kSanitized && (::geteuid() == 0 || lock.rlim_cur >= (1u << 20));
    for (const Needle& n : needles) {
        SCOPED_TRACE(n.label);
        const std::vector<Hit> hits = find_in(pid, maps, n.bytes);
        if (n.required) {
            EXPECT_FALSE(hits.empty());
        }
        for (const Hit& h : hits) {
            EXPECT_TRUE(h.in->has("dd")) << std::hex << h.at << " in " << h.in->start << "-" << h.in->end
                                         << h.in->name << " [" << h.in->flags << "]";
            if (can_lock && n.label != std::string("cleartext")) {
                EXPECT_TRUE(h.in->has("lo")) << std::hex << h.at << " [" << h.in->flags << "]";
            }
        }
    }

    ::kill(pid, SIGKILL);
    scratch::wait_status(pid);
    ::close(feed);
}

INSTANTIATE_TEST_SUITE_P(Both, Core, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& i) { return i.param ? "decrypt" : "encrypt"; });

} // namespace
