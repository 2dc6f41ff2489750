// In-process speed of the cipher module, with OpenSSL's Blowfish from
// libcrypto run over the same key and data as a yardstick where it is built in.
// After the usual table, a summary gives each pair's throughput ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench_data.h"
#include "cipher/wide.h"
#include "zqv.h"

#if QUILLSEAL_BENCH_OPENSSL
// Has to stand before the include: OpenSSL 3 marks the BF_* functions deprecated, and the header
// reads this macro to leave the warnings out.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/blowfish.h>
#endif

namespace {

// Listed as single characters, so there is no terminating NUL and sizeof kKey is exactly the 16
// bytes that both key schedules receive.
constexpr unsigned char kKey[16] = {'q', 'u', 'i', 'l', 'l', 's', 'e', 'a',
                                    'l', '-', 'b', 'e', 'n', 'c', 'h', '!'};
constexpr unsigned char kIv[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The transcoder's chunk: a multiple of 8, so the encrypting functions draw
// no random fill and the timings are the cipher's alone.
constexpr uint32_t kLen = ZQV_CHUNK;

// Each call returns a fresh copy of the same bytes. The benchmarks overwrite their buffer in
// place, so they can't share one, and same_results() counts on the contents being equal.
std::vector<unsigned char> test_data() { return bench_data(kLen); }

// Built on the first call and shared from then on. Benchmarks that take the reference before their
// loop keep the key schedule out of the timing.
const BlowfishContext& context() {
    static const BlowfishContext ctx = [] {
        BlowfishContext c;
        Blowfish_Init(&c, kKey, sizeof kKey);
        return c;
    }();
    return ctx;
}

// Copies the IV bytes in memory order, without a byte swap: on a little-endian machine l becomes
// 0x67452301 and r 0xEFCDAB89. This lets same_results() compare the chain words with OpenSSL's
// byte IV by memcmp.
void set_chain(uint32_t& l, uint32_t& r) {
    std::memcpy(&l, kIv, 4);
    std::memcpy(&r, kIv + 4, 4);
}

// --- quillseal ---------------------------------------------------------------

void BM_Blowfish_Init(benchmark::State& state) {
    BlowfishContext ctx;
    for (auto _ : state) {
        Blowfish_Init(&ctx, kKey, sizeof kKey);
        benchmark::DoNotOptimize(ctx);
    }
    // Only items are set, no bytes, so RatioReporter falls back to items_per_second and gives this
    // benchmark in cycles per call.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Blowfish_Init);

// One block encrypted over and over in place: each call waits for the last.
void BM_Blowfish_Encrypt(benchmark::State& state) {
    const BlowfishContext& ctx = context();
    uint32_t half[2];
    std::memcpy(half, kIv, 8);
    for (auto _ : state) {
        Blowfish_Encrypt(&ctx, &half[0], &half[1]);
        benchmark::DoNotOptimize(half);
    }
    state.SetItemsProcessed(state.iterations());
    // With both rates set, RatioReporter takes the bytes. The OpenSSL counterpart must set them
    // too, or the ratio would divide bytes by calls.
    state.SetBytesProcessed(state.iterations() * 8);
}
BENCHMARK(BM_Blowfish_Encrypt);

void BM_Blowfish_Decrypt(benchmark::State& state) {
    const BlowfishContext& ctx = context();
    uint32_t half[2];
    std::memcpy(half, kIv, 8);
    for (auto _ : state) {
        Blowfish_Decrypt(&ctx, &half[0], &half[1]);
        benchmark::DoNotOptimize(half);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 8);
}
BENCHMARK(BM_Blowfish_Decrypt);

// The function under test is a template argument, so the loop calls it directly. The chain words
// and the buffer carry over from one iteration to the next: each pass works on the previous pass's
// output. The body must not read state.range(0), because the rounds and lanes benchmarks run it
// with arguments of their own meaning.
template <uint32_t (*Fn)(const BlowfishContext*, unsigned char*, uint32_t, uint32_t*, uint32_t*)>
void BM_cbc(benchmark::State& state) {
    const BlowfishContext& ctx = context();
    std::vector<unsigned char> buf = test_data();
    uint32_t cl, cr;
    set_chain(cl, cr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fn(&ctx, buf.data(), kLen, &cl, &cr));
        // Makes the compiler treat the buffer as read here, so the in-place writes count as used.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kLen);
}
// The explicit name replaces the one generated from the template, and the summary's table looks it
// up literally. The argument only labels the row; the length comes from kLen.
BENCHMARK_TEMPLATE(BM_cbc, BlowfishCBCEncryptBuffer)
    ->Name("BM_BlowfishCBCEncryptBuffer")
    ->Arg(kLen);
BENCHMARK_TEMPLATE(BM_cbc, BlowfishCBCDecryptBuffer)
    ->Name("BM_BlowfishCBCDecryptBuffer")
    ->Arg(kLen);

template <uint32_t (*Fn)(const BlowfishContext*, unsigned char*, uint32_t)>
void BM_ecb(benchmark::State& state) {
    const BlowfishContext& ctx = context();
    std::vector<unsigned char> buf = test_data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fn(&ctx, buf.data(), kLen));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kLen);
}
BENCHMARK_TEMPLATE(BM_ecb, BlowfishEncryptBuffer)->Name("BM_BlowfishEncryptBuffer")->Arg(kLen);
BENCHMARK_TEMPLATE(BM_ecb, BlowfishDecryptBuffer)->Name("BM_BlowfishDecryptBuffer")->Arg(kLen);

// The codec's encryption: widened tables built once per key, then the CBC
// loop with the rounds chosen for them.
const ZqvWideTables& wide_tables() {
    // context() is called inside, so the key schedule is built first if nothing has asked for it
    // yet.
    static const ZqvWideTables w = [] {
        ZqvWideTables t;
        zqv_wide_build(&t, &context());
        return t;
    }();
    return w;
}

void BM_zqv_wide_build(benchmark::State& state) {
    // Separate from the tables that wide_tables() shares, so rebuilding here doesn't touch what
    // the encryption benchmarks read.
    static ZqvWideTables w;
    for (auto _ : state) {
        zqv_wide_build(&w, &context());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_zqv_wide_build);

void BM_zqv_wide_cbc_encrypt(benchmark::State& state) {
    std::vector<unsigned char> buf = test_data();
    uint32_t cl, cr;
    set_chain(cl, cr);
    for (auto _ : state) {
        // After the first call the two accessors cost no more than a check that their static is
        // built, once per chunk.
        benchmark::DoNotOptimize(
            zqv_wide_cbc_encrypt_buffer(&context(), &wide_tables(), buf.data(), kLen, &cl, &cr));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kLen);
}
BENCHMARK(BM_zqv_wide_cbc_encrypt)->Arg(kLen);

// Each round variant on its own, the process's choice restored afterwards
// (the other benchmarks run with the choice that their first call made).
// The argument is the ZQV_ROUNDS_ value.
void forced(benchmark::State& state, int use, void (*body)(benchmark::State&)) {
    const int rounds = static_cast<int>(state.range(0));
    // Has to be read before the force below, which replaces it.
    const int saved = zqv_rounds_chosen(use);
    // A refused variant returns without restoring anything, so this relies on a refusal leaving
    // the current choice in place.
    if (!zqv_rounds_force(use, rounds)) {
        state.SkipWithError("rounds not usable on this processor");
        // After SkipWithError this loop runs zero times. The run is reported as an error, and
        // RatioReporter leaves it out of the summary.
        for (auto _ : state) {
        }
        return;
    }
    body(state);
    zqv_rounds_force(use, saved);
}

void BM_Rounds_CBCEncrypt(benchmark::State& state) {
    forced(state, ZQV_USE_WIDE, BM_zqv_wide_cbc_encrypt);
}
// The argument name is part of the key that Finalize() looks up, such as
// "BM_Rounds_CBCEncrypt/rounds:1". Renaming either one drops the rows from the summary without a
// message.
BENCHMARK(BM_Rounds_CBCEncrypt)
    ->ArgName("rounds")
    ->Arg(ZQV_ROUNDS_PLAIN)
    ->Arg(ZQV_ROUNDS_BEXTR)
    ->Arg(ZQV_ROUNDS_WIDE)
    ->Arg(ZQV_ROUNDS_WIDE_ASM);

void BM_Rounds_CBCDecrypt(benchmark::State& state) {
    forced(state, ZQV_USE_LANES, BM_cbc<BlowfishCBCDecryptBuffer>);
}
// Only two variants are registered for decryption, so Finalize() finds no rate for values 3 and 4
// and skips those rows.
BENCHMARK(BM_Rounds_CBCDecrypt)->ArgName("rounds")->Arg(ZQV_ROUNDS_PLAIN)->Arg(ZQV_ROUNDS_BEXTR);

// Each lane count for the independent blocks (CBC decryption, ECB), with the
// processor's rounds; the processor's own count restored afterwards. Run
// with --benchmark_repetitions and interleaving (--benchmark_enable_random_interleaving)
// on a shared machine.
void BM_Lanes_CBCDecrypt(benchmark::State& state) {
    const int saved = zqv_lanes_chosen();
    zqv_lanes_force(static_cast<int>(state.range(0)));
    BM_cbc<BlowfishCBCDecryptBuffer>(state);
    // If the saved count was the processor's own, 0 is passed instead of the number; a different
    // count, forced earlier, is put back as it was.
    zqv_lanes_force(saved == zqv_lanes_for_processor() ? 0 : saved);
}
// These rows appear in the usual table only; the summary has no entry for them.
BENCHMARK(BM_Lanes_CBCDecrypt)->ArgName("lanes")->Arg(8)->Arg(10)->Arg(12);

// --- OpenSSL yardstick -------------------------------------------------------

#if QUILLSEAL_BENCH_OPENSSL

const BF_KEY& bf_key() {
    static const BF_KEY key = [] {
        BF_KEY k;
        BF_set_key(&k, sizeof kKey, kKey);
        return k;
    }();
    return key;
}

void BM_OpenSSL_BF_set_key(benchmark::State& state) {
    BF_KEY key;
    for (auto _ : state) {
        BF_set_key(&key, sizeof kKey, kKey);
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSL_BF_set_key);

void BM_OpenSSL_BF_encrypt(benchmark::State& state) {
    const BF_KEY& key = bf_key();
    // BF_encrypt takes two host-order words, not bytes. These are kIv's bytes read big-endian.
    BF_LONG data[2] = {0x01234567u, 0x89ABCDEFu};
    for (auto _ : state) {
        BF_encrypt(data, &key);
        benchmark::DoNotOptimize(data);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 8);
}
BENCHMARK(BM_OpenSSL_BF_encrypt);

void BM_OpenSSL_BF_decrypt(benchmark::State& state) {
    const BF_KEY& key = bf_key();
    BF_LONG data[2] = {0x01234567u, 0x89ABCDEFu};
    for (auto _ : state) {
        BF_decrypt(data, &key);
        benchmark::DoNotOptimize(data);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 8);
}
BENCHMARK(BM_OpenSSL_BF_decrypt);

// One OpenSSL function serves both directions, picked by enc. It updates iv on return, so the
// chain runs on across iterations as cl and cr do in BM_cbc.
void BM_OpenSSL_BF_cbc(benchmark::State& state, int enc) {
    const BF_KEY& key = bf_key();
    std::vector<unsigned char> buf = test_data();
    unsigned char iv[8];
    std::memcpy(iv, kIv, 8);
    for (auto _ : state) {
        BF_cbc_encrypt(buf.data(), buf.data(), kLen, &key, iv, enc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kLen);
}
BENCHMARK_CAPTURE(BM_OpenSSL_BF_cbc, encrypt, BF_ENCRYPT)
    ->Name("BM_OpenSSL_BF_cbc_encrypt")
    ->Arg(kLen);
BENCHMARK_CAPTURE(BM_OpenSSL_BF_cbc, decrypt, BF_DECRYPT)
    ->Name("BM_OpenSSL_BF_cbc_decrypt")
    ->Arg(kLen);

void BM_OpenSSL_BF_ecb(benchmark::State& state, int enc) {
    const BF_KEY& key = bf_key();
    std::vector<unsigned char> buf = test_data();
    for (auto _ : state) {
        // BF_ecb_encrypt handles a single 8-byte block, so the yardstick needs a call per block.
        // As kLen is a multiple of 8, the last call starts at kLen - 8 and ends with the buffer.
        for (uint32_t off = 0; off < kLen; off += 8)
            BF_ecb_encrypt(buf.data() + off, buf.data() + off, &key, enc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kLen);
}
BENCHMARK_CAPTURE(BM_OpenSSL_BF_ecb, encrypt, BF_ENCRYPT)
    ->Name("BM_OpenSSL_BF_ecb_encrypt")
    ->Arg(kLen);
BENCHMARK_CAPTURE(BM_OpenSSL_BF_ecb, decrypt, BF_DECRYPT)
    ->Name("BM_OpenSSL_BF_ecb_decrypt")
    ->Arg(kLen);

// Both implementations must agree on key, data and chaining before their
// speeds mean anything.
bool same_results() {
    // Kept unchanged throughout as the reference for both the encryptions and the decryptions.
    const std::vector<unsigned char> plain = test_data();
    std::vector<unsigned char> ours = plain, theirs(kLen);
    uint32_t cl, cr;
    set_chain(cl, cr);
    unsigned char iv[8];
    std::memcpy(iv, kIv, 8);
    BlowfishCBCEncryptBuffer(&context(), ours.data(), kLen, &cl, &cr);
    BF_cbc_encrypt(plain.data(), theirs.data(), kLen, &bf_key(), iv, BF_ENCRYPT);
    // Besides the ciphertext, the chaining state left behind must match, since the benchmarks
    // carry it from one pass to the next.
    if (ours != theirs || std::memcmp(&cl, iv, 4) != 0 || std::memcmp(&cr, iv + 4, 4) != 0)
        return false;
    // The first encryption overwrote both the buffer and the chain words, so both are reset before
    // the widened version is held against the same OpenSSL ciphertext.
    ours = plain;
    set_chain(cl, cr);
    zqv_wide_cbc_encrypt_buffer(&context(), &wide_tables(), ours.data(), kLen, &cl, &cr);
    if (ours != theirs) return false;
    // Here ours and theirs hold the same ciphertext. Both IVs have moved on to the last block and
    // are rewound, or the first decrypted block would come out wrong.
    set_chain(cl, cr);
    std::memcpy(iv, kIv, 8);
    BlowfishCBCDecryptBuffer(&context(), ours.data(), kLen, &cl, &cr);
    BF_cbc_encrypt(theirs.data(), theirs.data(), kLen, &bf_key(), iv, BF_DECRYPT);
    if (ours != plain || theirs != plain) return false;
    std::memcpy(ours.data(), plain.data(), 8);
    // A single block is enough for ECB, where no block depends on another.
    BlowfishEncryptBuffer(&context(), ours.data(), 8);
    BF_ecb_encrypt(plain.data(), theirs.data(), &bf_key(), BF_ENCRYPT);
    return std::memcmp(ours.data(), theirs.data(), 8) == 0;
}

#endif

#if defined(__x86_64__) && defined(__GNUC__)
// A chain of dependent 64-bit multiplications, 3 cycles each on current
// x86-64 cores: its rate times 3 is the core clock, which turns the other
// rates into cycles (no hardware counters needed). A chain of adds would not
// do: some cores fold dependent adds of constants at rename and run several
// of them a cycle.
void BM_Clock(benchmark::State& state) {
    uint64_t x = 3;
    for (auto _ : state) {
        // The "+r" operand makes each group of four multiplications read the result of the group
        // before, so they can't overlap, and volatile keeps the compiler from dropping them.
        for (int i = 0; i < 1000; ++i)
            __asm__ __volatile__("imul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0"
                                 : "+r"(x));
    }
    // 1000 rounds of 4 multiplications at 3 cycles are 12000 cycles an iteration. At 4
    // microseconds an iteration, items_per_second is 3e9, a clock of 3 GHz.
    state.SetItemsProcessed(state.iterations() * 4000 * 3);  // cycles
}
BENCHMARK(BM_Clock);
#endif

// Console output as usual, then each quillseal figure against its yardstick,
// in cycles where the clock was measured.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions, the median stands for the benchmark.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Mean, standard deviation and the other aggregates would otherwise overwrite the
            // rate.
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            // The name without its arguments, so the table in Finalize() needn't spell out the
            // chunk length.
            const std::string& name = run.run_name.function_name;
            if (seen_median_.count(name) != 0 && !median) continue;
            if (median) seen_median_[name] = true;
            Rate r;
            if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
                r = {it->second.value, "byte"};
            } else if (auto jt = run.counters.find("items_per_second"); jt != run.counters.end()) {
                r = {jt->second.value, "call"};
            } else {
                continue;
            }
            // All arguments of a benchmark share this bare key and the last one reported stays.
            // The pairs in Finalize() therefore name only benchmarks with at most one argument;
            // the others are looked up by the longer key below.
            rate_[name] = r;
            if (!run.run_name.args.empty()) rate_[name + "/" + run.run_name.args] = r;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        struct Pair {
            const char* what;
            const char* ours;
            const char* theirs;
            // Smallest acceptable ratio; 0 means none is set and no verdict is printed.
            double target;
        };
        // The names must match the registered ones exactly. The 64480 in the labels is fixed text
        // and doesn't follow ZQV_CHUNK.
        static const Pair pairs[] = {
            {"key schedule", "BM_Blowfish_Init", "BM_OpenSSL_BF_set_key", 0},
            {"one block, encrypt", "BM_Blowfish_Encrypt", "BM_OpenSSL_BF_encrypt", 0},
            {"one block, decrypt", "BM_Blowfish_Decrypt", "BM_OpenSSL_BF_decrypt", 0},
            {"CBC encrypt 64480 B", "BM_BlowfishCBCEncryptBuffer", "BM_OpenSSL_BF_cbc_encrypt",
             0},
            {"CBC encrypt, codec", "BM_zqv_wide_cbc_encrypt", "BM_OpenSSL_BF_cbc_encrypt", 1.11},
            {"CBC decrypt 64480 B", "BM_BlowfishCBCDecryptBuffer", "BM_OpenSSL_BF_cbc_decrypt",
             3.0},
            {"ECB encrypt 64480 B", "BM_BlowfishEncryptBuffer", "BM_OpenSSL_BF_ecb_encrypt", 0},
            {"ECB decrypt 64480 B", "BM_BlowfishDecryptBuffer", "BM_OpenSSL_BF_ecb_decrypt", 0},
        };
        const auto clock = rate_.find("BM_Clock");
        // Stays 0 if BM_Clock was not built or was filtered out, which turns off the cycle figures
        // below.
        const double hz = clock != rate_.end() ? clock->second.per_second : 0;
        std::ostream& out = GetOutputStream();
        bool header = false;
        for (const Pair& p : pairs) {
            const auto a = rate_.find(p.ours), b = rate_.find(p.theirs);
            // Either side can be absent, through a filter or a build without OpenSSL; the second
            // rate is also the divisor below.
            if (a == rate_.end() || b == rate_.end() || b->second.per_second <= 0) continue;
            if (!header) {
                out << "\nquillseal / OpenSSL (throughput ratio, higher is better)";
                if (hz > 0) {
                    char clk[80];
                    std::snprintf(clk, sizeof clk, "; clock %.2f GHz", hz / 1e9);
                    out << clk;
                }
                out << "\n";
                header = true;
            }
            char line[200];
            const double ratio = a->second.per_second / b->second.per_second;
            int n = std::snprintf(line, sizeof line, "  %-22s %6.2fx", p.what, ratio);
            // Clock over rate gives cycles per unit: 3e9 cycles/s over 200e6 bytes/s is 15
            // cycles/byte.
            if (hz > 0)
                n += std::snprintf(line + n, sizeof line - n, "   %9.1f vs %9.1f cycles/%s",
                                   hz / a->second.per_second, hz / b->second.per_second,
                                   a->second.unit);
            // The unrounded ratio is judged, so 1.108 against a target of 1.11 prints as 1.11x and
            // still says NOT met.
            if (p.target > 0)
                std::snprintf(line + n, sizeof line - n, "   target >= %.2fx: %s", p.target,
                              ratio >= p.target ? "met" : "NOT met");
            out << line << "\n";
        }
        // The round variants, each against the same yardstick.
        static const char* const kRounds[] = {"not yet chosen", "plain", "BEXTR", "wide, C++", "wide, asm"};
        for (const auto& [bench, theirs] :
             {std::pair{"BM_Rounds_CBCEncrypt", "BM_OpenSSL_BF_cbc_encrypt"},
              std::pair{"BM_Rounds_CBCDecrypt", "BM_OpenSSL_BF_cbc_decrypt"}}) {
            const auto b = rate_.find(theirs);
            if (b == rate_.end() || b->second.per_second <= 0) continue;
            // k is both the ZQV_ROUNDS_ value in the key and the index into kRounds. Slot 0 is no
            // variant, so the count starts at 1.
            for (int k = 1; k <= 4; ++k) {
                const auto a = rate_.find(std::string(bench) + "/rounds:" + std::to_string(k));
                if (a == rate_.end()) continue;
                char line[200];
                // Adding 10 skips "BM_Rounds_", leaving labels such as "CBCEncrypt, BEXTR".
                int n = std::snprintf(line, sizeof line, "  %-22s %6.2fx",
                                      (std::string(bench + 10) + ", " + kRounds[k]).c_str(),
                                      a->second.per_second / b->second.per_second);
                if (hz > 0)
                    std::snprintf(line + n, sizeof line - n, "   %9.1f cycles/byte",
                                  hz / a->second.per_second);
                out << line << "\n";
            }
        }
        // Printed even when no pair was. The chosen values index kRounds directly, so a new
        // variant needs an entry there.
        out << "  rounds chosen: lanes " << kRounds[zqv_rounds_chosen(ZQV_USE_LANES)] << ", chain "
            << kRounds[zqv_rounds_chosen(ZQV_USE_CHAIN)] << ", codec encryption "
            << kRounds[zqv_rounds_chosen(ZQV_USE_WIDE)] << "\n";
    }

  private:
    struct Rate {
        double per_second = 0;
        const char* unit = "";
    };
    std::map<std::string, Rate> rate_;
    // Names whose median has been stored; later single runs of the same name no longer replace it.
    std::map<std::string, bool> seen_median_;
};

} // namespace

int main(int argc, char** argv) {
    // By default every benchmark runs 10 times in random order with the
    // others, so that a slow spell of a shared machine hits quillseal and
    // OpenSSL alike, and the medians are compared. Flags given on the command
    // line come later and win.
    std::vector<char*> args{argv[0]};
    // Writable arrays, because the argument vector holds char* like argv.
    static char reps[] = "--benchmark_repetitions=10";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {reps, interleave, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    // Counted before the closing null pointer is added, as argc is. Initialize() then removes the
    // flags it knows and lowers n, so whatever remains is unrecognized.
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
#if QUILLSEAL_BENCH_OPENSSL
    // Runs before the benchmarks, and also builds the shared key schedules and widened tables
    // ahead of the timed loops.
    if (!same_results()) {
        std::fprintf(stderr, "quillseal and OpenSSL disagree on the same key and data\n");
        return 1;
    }
    benchmark::AddCustomContext("yardstick", "OpenSSL libcrypto BF_* (same key and data)");
#endif
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
