#pragma once
// The input of a fuzz target read byte by byte: 0 once it runs out, so that
// every input, however short, runs to its end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_input {

struct reader {
    const uint8_t* data;
    size_t size, at = 0;
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    std::string bytes(size_t n) {
        n = std::min(n, size - std::min(size, at));
        std::string s(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        return s;
    }
};

} // namespace fuzz_input
