// Arbitrary bytes as an encrypted file, decrypted with a fixed key twice:
// from a regular file (size known up front) and from a pipe (size known only
// at the end). Both must succeed, give the length that the size codes, give
// the same bytes, and agree with a block-by-block CBC decryption. Both run in
// batches on several threads, with small units and batches whose shape
// follows from the input's size, so that inputs of any size reach them. The
// wrong-password hint judges the input and the plaintext.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "batches.h"
#include "fuzz_support.h"
#include "zqv.h"

namespace {

// The plaintext length that a file of `size` bytes codes; files below 16
// bytes hold the empty plaintext.
uint64_t coded_length(uint64_t size) { return size < 16 ? 0 : size - 2 * (size % 8) - 8; }

// CBC decryption from the single-block primitive alone.
std::vector<uint8_t> reference(const BlowfishContext& ctx, const uint8_t* data, size_t size) {
    const uint64_t plain = coded_length(size);
    std::vector<uint8_t> out;
    if (plain == 0) return out;
    auto decrypt_block = [&ctx](const uint8_t* in, uint8_t* res) {
        uint32_t half[2];
        std::memcpy(half, in, 8);
        Blowfish_Decrypt(&ctx, &half[0], &half[1]);
        std::memcpy(res, half, 8);
    };
    uint8_t chain[8];
    decrypt_block(data, chain);
    out.resize((plain + 7) & ~uint64_t{7});
    for (size_t off = 0; off < out.size(); off += 8) {
        const uint8_t* c = data + 8 + off;
        decrypt_block(c, &out[off]);
        for (int i = 0; i < 8; ++i) out[off + i] ^= chain[i];
        std::memcpy(chain, c, 8);
    }
    out.resize(plain);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Scratch scratch;
    static const BlowfishContext ctx = fuzz::make_context("fuzzing-key-0123");
    static const std::string in = scratch.path("in.zqv");
    static const std::string out = scratch.path("out");

    // 2 to 4 threads, units of 8 to 4096 bytes, 1 to 5 units a batch.
    const ZqvBatchTuning shape{static_cast<uint32_t>(2 + size % 3),
                               static_cast<uint32_t>(8u << (size / 3 % 10)),
                               static_cast<uint32_t>(1 + size / 5 % 5), 1};
    zqv_batch_tune(&shape);

    fuzz::write_file(in, data, size);
    std::vector<uint8_t> sized, streamed;
    fuzz::check_ok(FileCopy(1, &ctx, in.c_str(), out.c_str()), "decrypting a file failed");
    fuzz::check(fuzz::read_file(out, sized), "no output from the file");
    unlink(out.c_str());
    unlink(in.c_str());

    fuzz::check_ok(fuzz::copy_from_pipe(1, &ctx, data, size, out), "decrypting a pipe failed");
    fuzz::check(fuzz::read_file(out, streamed), "no output from the pipe");
    unlink(out.c_str());

    fuzz::check(sized.size() == coded_length(size), "file: length is not the coded length");
    fuzz::check(streamed == sized, "pipe and file give different plaintext");
    fuzz::check(sized == reference(ctx, data, size), "plaintext differs from block-wise CBC");

    // The wrong-password hint reads within any input and gives 0 or 1, the
    // same each time.
    const int hint = zqv_looks_random(data, size);
    fuzz::check((hint == 0 || hint == 1) && zqv_looks_random(data, size) == hint,
                "looks_random is not a yes or no, or not the same twice");
    fuzz::check(size >= 16 || hint == 0, "looks_random judged fewer than 16 bytes");
    fuzz::check(zqv_looks_random(sized.data(), sized.size()) <= 1, "looks_random on the plaintext");
    return 0;
}
