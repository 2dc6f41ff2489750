// The benchmarks' input: bytes from a fixed xorshift sequence, the same in
// every run, with no pattern that the cipher's speed could depend on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zqv.h"

inline std::vector<unsigned char> bench_data(size_t n) {
    std::vector<unsigned char> v(n);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

// The key schedule of the password the bench scripts use too.
inline const BlowfishContext& bench_context() {
    static const BlowfishContext ctx = [] {
        static const unsigned char key[] = "quillseal-bench!";
        BlowfishContext c;
        Blowfish_Init(&c, key, 16);
        return c;
    }();
    return ctx;
}
