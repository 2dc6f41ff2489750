// The wrong-password hint: zqv_looks_random on 16 to 4096 bytes of random
// data (the slowest case: no model wins early) and of text, and a decryption
// into a tmpfs file with and without it (the head copied during the run, and
// the call on it afterwards), for the ratio of the two.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_data.h"
#include "zqv.h"

namespace {

void BM_LooksRandom_Random(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<unsigned char> data = bench_data(n);
    for (auto _ : state) benchmark::DoNotOptimize(zqv_looks_random(data.data(), n));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_LooksRandom_Random)->Arg(16)->Arg(64)->Arg(512)->Arg(4096);

void BM_LooksRandom_Text(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::string text;
    while (text.size() < n) text += "The quick brown fox jumps over the lazy dog, 0123456789.\n";
    text.resize(n);
    for (auto _ : state) benchmark::DoNotOptimize(zqv_looks_random(text.data(), n));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_LooksRandom_Text)->Arg(16)->Arg(4096);

// A .zqv file of `size` plaintext bytes on tmpfs (or /tmp), per size.
std::string zqv_file(size_t size) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const std::string base =
        std::string(dir) + "/qs-bench-hint-" + std::to_string(getpid()) + "-" + std::to_string(size);
    const std::vector<unsigned char> data = bench_data(size);
    FILE* f = std::fopen((base + ".plain").c_str(), "wb");
    if (f == nullptr) return {};
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    FileCopy(0, &bench_context(), (base + ".plain").c_str(), (base + ".zqv").c_str());
    unlink((base + ".plain").c_str());
    return base;
}

// Decryption with the hint (kHint: the head copied, then the call on it) or
// without.
template <bool kHint>
void BM_Decrypt(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string base = zqv_file(size);
    const std::string in = base + ".zqv", out = base + ".out";
    unsigned char head[4096];
    size_t head_len = 0;
    for (auto _ : state) {
        unlink(out.c_str());
        zqv_options o = ZQV_OPTIONS_INIT;
        o.threads = 1;  // the calling thread alone: the steadiest timing on a shared machine
        if constexpr (kHint) {
            o.head = head;
            o.head_size = sizeof head;
            o.head_len = &head_len;
        }
        if (zqv_FileCopyOptions(1, &bench_context(), in.c_str(), out.c_str(), &o) != ZQV_OK)
            state.SkipWithError("the transcoder failed");
        if constexpr (kHint) benchmark::DoNotOptimize(zqv_looks_random(head, head_len));
    }
    unlink(out.c_str());
    unlink(in.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Decrypt<false>)->Name("BM_Decrypt/plain")->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Decrypt<true>)->Name("BM_Decrypt/hint")->Arg(4096)->Arg(1 << 20)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
