// Small text helpers shared by the configuration readers.
#pragma once

#include <string>
#include <string_view>

namespace korvane::config {

// Surrounding ASCII white space removed.
inline std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    std::size_t b = s.find_first_not_of(kSpace);
    if (b == s.npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace korvane::config
