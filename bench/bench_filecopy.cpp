// The transcoder end to end in process: a 16 MiB file on tmpfs encrypted and
// decrypted into a fresh file, with and without a progress record, and the
// progress store per chunk on its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_data.h"
#include "zqv.h"

namespace {

constexpr size_t kSize = 16u << 20;
// Scratch names on tmpfs (falling back to /tmp), made once per process.
struct Files {
    std::string plain, zqv, out;
    Files() {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        const std::string base = std::string(dir) + "/qs-bench-" + std::to_string(getpid());
        plain = base + ".plain";
        zqv = base + ".zqv";
        out = base + ".out";
        const std::vector<unsigned char> data = bench_data(kSize);
        FILE* f = std::fopen(plain.c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        FileCopy(0, &bench_context(), plain.c_str(), zqv.c_str());
    }
    ~Files() {
        unlink(plain.c_str());
        unlink(zqv.c_str());
        unlink(out.c_str());
    }
};

const Files& files() {
    static const Files f;
    return f;
}

template <bool kProgress>
void BM_FileCopy(benchmark::State& state) {
    const Files& f = files();
    const int decrypt = static_cast<int>(state.range(0));
    const char* in = decrypt ? f.zqv.c_str() : f.plain.c_str();
    for (auto _ : state) {
        unlink(f.out.c_str());
        int rc = 0;
        if constexpr (kProgress) {
            zqv_progress p{0, 0};
            rc = zqv_FileCopyProgress(decrypt, &bench_context(), in, f.out.c_str(), &p);
            benchmark::DoNotOptimize(p);
        } else {
            rc = FileCopy(decrypt, &bench_context(), in, f.out.c_str());
        }
        if (rc != ZQV_OK) state.SkipWithError("the transcoder failed");
    }
    unlink(f.out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["chunks"] = static_cast<double>((kSize + ZQV_CHUNK - 1) / ZQV_CHUNK);
}

// The transcoder's own work per chunk for progress, alone: the running count
// and the relaxed store into the caller's record, as the chunk loop does them.
void BM_ProgressStore(benchmark::State& state) {
    zqv_progress record{0, 0};
    zqv_progress* volatile where = &record; // as opaque as the caller's pointer
    uint64_t consumed = 0;
    for (auto _ : state) {
        consumed += ZQV_CHUNK;
        zqv_progress* p = where;
        if (p != nullptr) __atomic_store_n(&p->done, consumed, __ATOMIC_RELAXED);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(record);
}

// A 1 KiB encryption into a fresh file, on tmpfs and on the disk's file
// system (/var/tmp), where the sync at the end weighs most: what the wipes
// and the cancel check below are set against.
void BM_SmallFileCopy(benchmark::State& state) {
    const char* dir = state.range(0) != 0 ? "/var/tmp" : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    const std::string base = std::string(dir) + "/qs-bench-small-" + std::to_string(getpid());
    const std::string in = base + ".plain", out = base + ".zqv";
    const std::vector<unsigned char> data = bench_data(1024);
    FILE* f = std::fopen(in.c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) state.SkipWithError("no input");
    if (f != nullptr) std::fclose(f);
    for (auto _ : state) {
        unlink(out.c_str());
        if (FileCopy(0, &bench_context(), in.c_str(), out.c_str()) != ZQV_OK) state.SkipWithError("the transcoder failed");
    }
    unlink(out.c_str());
    unlink(in.c_str());
}

// The wipe that FileCopy adds before it frees its work area, alone: of a
// 1 KiB run (the first buffer as far as it was written: 1024 bytes and the
// room around them), of a run of a chunk or more (the whole first buffer),
// and with the writer thread's two more buffers.
void BM_WorkWipe(benchmark::State& state) {
    static std::vector<unsigned char> area(3 * (32 + ZQV_CHUNK + 64), 1);
    const auto n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        explicit_bzero(area.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The marks that leave the work area out of a core dump and put it back, as
// FileCopy sets them around each call: two madvise calls on its pages.
void BM_DumpMarks(benchmark::State& state) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = (sizeof(zqv_coder) + 3 * (32 + ZQV_CHUNK + 64) + page - 1) / page * page;
    void* block = std::aligned_alloc(page, size);
    std::memset(block, 1, size);
    for (auto _ : state) {
        madvise(block, size, MADV_DONTDUMP);
        madvise(block, size, MADV_DODUMP);
    }
    std::free(block);
}

// The cancel check, once per chunk or batch: an atomic load through the
// caller's pointer.
void BM_CancelCheck(benchmark::State& state) {
    int flag = 0;
    const int* volatile where = &flag;
    int stops = 0;
    for (auto _ : state) {
        const int* p = where;
        stops += p != nullptr && __atomic_load_n(p, __ATOMIC_ACQUIRE) != 0;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(stops);
}

} // namespace

BENCHMARK(BM_SmallFileCopy)->ArgName("disk")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkWipe)->ArgName("bytes")->Arg(32 + 1024 + 64)->Arg(32 + ZQV_CHUNK + 64)
    ->Arg(3 * (32 + ZQV_CHUNK + 64));
BENCHMARK(BM_DumpMarks);
BENCHMARK(BM_CancelCheck);
BENCHMARK(BM_ProgressStore);
BENCHMARK_TEMPLATE(BM_FileCopy, false)->Name("BM_FileCopy")->ArgName("decrypt")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FileCopy, true)->Name("BM_FileCopyProgress")->ArgName("decrypt")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
