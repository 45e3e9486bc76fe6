// UTF-8 decoding with the rules texts are measured and quoted by: an invalid or
// truncated sequence is one byte that decodes to U+FFFD with width 1, so every byte
// of any input belongs to exactly one character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
    char32_t rune;
    std::size_t width;  // bytes consumed; 0 only for empty input
};

// Decodes the character starting at s[0]. Overlong forms, surrogates and values
// above U+10FFFF are invalid (U+FFFD, width 1).
DecodedRune decodeRune(std::string_view s);

// The number of characters in s, counting each invalid byte as one.
std::size_t runeCount(std::string_view s);

// True when s is entirely valid UTF-8.
bool validUtf8(std::string_view s);

// Appends the UTF-8 form of r (U+FFFD for surrogates and out-of-range values).
void appendRune(std::string& out, char32_t r);

}  // namespace korvane::base
