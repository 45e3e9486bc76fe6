// ASCII text helpers that every layer needs; Unicode-aware cases live with their callers.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::base {

inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// `s` without surrounding ASCII white space.
inline std::string_view trimSpace(std::string_view s) {
    std::size_t b = s.find_first_not_of(kASCIISpace);
    if (b == s.npos) return {};
    return s.substr(b, s.find_last_not_of(kASCIISpace) - b + 1);
}

// The words of `s`: the runs between ASCII white space, none empty.
inline std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t i = s.find_first_not_of(kASCIISpace); i != s.npos;
         i = s.find_first_not_of(kASCIISpace, i)) {
        const std::size_t end = std::min(s.find_first_of(kASCIISpace, i), s.size());
        out.push_back(s.substr(i, end - i));
        i = end;
    }
    return out;
}

inline char toLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char toUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string toLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toLowerASCII(c);
    return out;
}

inline std::string toUpperASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toUpperASCII(c);
    return out;
}

// Equal ignoring ASCII letter case.
inline bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toLowerASCII(a[i]) != toLowerASCII(b[i])) return false;
    }
    return true;
}

inline bool hasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace korvane::base
