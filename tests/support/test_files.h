// Files as the tests read them back: whole, as bytes on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::testsupport {

// The whole file as it is on disk; empty when it cannot be read, so that the test fails on what
// it expected to find.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    const std::string text = readFile(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A recording of a receiver's stream: the file's bytes after its leading '#' comment lines, which
// say where the recording comes from.
inline std::vector<std::uint8_t> readCapture(const std::filesystem::path& path) {
    const std::string all = readFile(path);
    std::size_t at = 0;
    while (at < all.size() && all[at] == '#') {
        const std::size_t lf = all.find('\n', at);
        at = lf == std::string::npos ? all.size() : lf + 1;
    }
    return std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
}

}  // namespace korvane::testsupport
