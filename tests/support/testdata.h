// Reading the known-answer files in tests/data and turning hex into bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef ZQV_TEST_DATA_DIR
#error "ZQV_TEST_DATA_DIR must name the directory of the test data files"
#endif

namespace testdata {

using Bytes = std::vector<unsigned char>;

inline Bytes hex(std::string_view s) {
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        throw std::invalid_argument("bad hex digit");
    };
    if (s.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    Bytes out;
    for (size_t i = 0; i < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(s[i]) << 4 | nibble(s[i + 1])));
    return out;
}

// The lines of a data file, without comment lines ('#') and empty lines.
inline std::vector<std::string> lines(const char* file) {
    const std::string path = std::string(ZQV_TEST_DATA_DIR) + "/" + file;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line);
    }
    return out;
}

// Splits at every occurrence of `sep`.
inline std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + 1)
        out.emplace_back(s.substr(start, pos - start));
    out.emplace_back(s.substr(start));
    return out;
}

// A block of 8 bytes handed to the block functions as two separate halves,
// each holding its 4 bytes in memory order.
struct Halves {
    uint32_t left;
    uint32_t right;
};

inline Halves to_halves(const unsigned char* b) {
    Halves h{};
    std::memcpy(&h.left, b, 4);
    std::memcpy(&h.right, b + 4, 4);
    return h;
}

inline Bytes from_halves(const Halves& h) {
    Bytes out(8);
    std::memcpy(out.data(), &h.left, 4);
    std::memcpy(out.data() + 4, &h.right, 4);
    return out;
}

} // namespace testdata
