// Test helper: "F1 D9 06 44" to bytes. Aborts the test binary on malformed input, which
// only a typo in a test table can produce.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace korvane::zod::testing {

inline std::vector<std::uint8_t> hexBytes(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n') continue;
        const int v = nibble(c);
        if (v < 0) std::abort();
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) std::abort();
    return out;
}

}  // namespace korvane::zod::testing
