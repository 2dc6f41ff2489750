// One-shot decryption in memory (zqv_decrypt_buffer) against the streaming
// coder, 64 MiB on one core and on all, and 100-byte calls with the key
// schedule per call or kept. Run interleaved on a shared machine:
//   build-bench/bench/quillseal_bench_decrypt_buffer --benchmark_repetitions=7
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zqv.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t kBig = size_t{64} << 20;
constexpr size_t kPiece = size_t{1} << 20;
const unsigned char kPassword[] = "bench-decrypt-buffer";

const BlowfishContext& key() {
    static const BlowfishContext c = [] {
        BlowfishContext k;
        Blowfish_Init(&k, kPassword, sizeof kPassword - 1);
        return k;
    }();
    return c;
}

Bytes encrypted(size_t n) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    zqv_coder c;
    const unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    zqv_encrypt_init(&c, &key(), iv);
    Bytes out(ZQV_CODER_ROOM(n) + ZQV_CODER_ROOM(0));
    size_t len = 0, tail = 0;
    zqv_coder_update(&c, plain.data(), n, out.data(), &len);
    const unsigned char random[16] = {};
    zqv_coder_final(&c, random, sizeof random, out.data() + len, &tail);
    out.resize(len + tail);
    return out;
}

const Bytes& big() {
    static const Bytes b = encrypted(kBig);
    return b;
}

// The coder over 1 MiB pieces into one reused piece buffer.
void BM_CoderPieces(benchmark::State& state) {
    const Bytes& in = big();
    Bytes out(ZQV_CODER_ROOM(kPiece));
    for (auto _ : state) {
        zqv_coder c;
        zqv_decrypt_init(&c, &key(), in.size());
        for (size_t off = 0; off < in.size(); off += kPiece) {
            size_t n = 0;
            zqv_coder_update(&c, in.data() + off, std::min(kPiece, in.size() - off), out.data(), &n);
            benchmark::DoNotOptimize(out.data());
        }
        size_t n = 0;
        zqv_coder_final(&c, nullptr, 0, out.data(), &n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CoderPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

// The coder over the whole input in one update: a copy and a shift of all of it.
void BM_CoderWhole(benchmark::State& state) {
    const Bytes& in = big();
    Bytes out(ZQV_CODER_ROOM(in.size()));
    for (auto _ : state) {
        zqv_coder c;
        zqv_decrypt_init(&c, &key(), in.size());
        size_t n = 0;
        zqv_coder_update(&c, in.data(), in.size(), out.data(), &n);
        zqv_coder_final(&c, nullptr, 0, out.data() + n, &n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CoderWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

// The one-shot call into a reused output (arg 1: one thread; 0: all CPUs),
// and into a fresh one each time, as an interpreter's new bytes object is.
void BM_DecryptBuffer(benchmark::State& state) {
    const Bytes& in = big();
    const unsigned threads = state.range(0) == 0 ? ZQV_THREADS_AVAILABLE : static_cast<unsigned>(state.range(0));
    const bool fresh = state.range(1) != 0;
    Bytes reused(fresh ? 0 : in.size());
    for (auto _ : state) {
        unsigned char* out = fresh ? static_cast<unsigned char*>(std::malloc(in.size())) : reused.data();
        size_t n = in.size();
        zqv_decrypt_buffer(&key(), in.data(), in.size(), out, &n, threads);
        benchmark::DoNotOptimize(out);
        if (fresh) std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_DecryptBuffer)
    ->ArgNames({"threads", "fresh"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 100-byte files: the key schedule built for each call, or kept.
void BM_Small(benchmark::State& state) {
    static const Bytes in = encrypted(100);
    const bool keep = state.range(0) != 0;
    unsigned char out[128];
    for (auto _ : state) {
        BlowfishContext fresh;
        if (!keep) Blowfish_Init(&fresh, kPassword, sizeof kPassword - 1);
        size_t n = sizeof out;
        zqv_decrypt_buffer(keep ? &key() : &fresh, in.data(), in.size(), out, &n, 1);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Small)->ArgName("kept_key")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
