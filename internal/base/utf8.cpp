/*
 * Decodes and encodes UTF-8 one character at a time. Counting and validation both rest on the
 * decoder: they drop the width it reports from the front of the view until nothing is left, which
 * must end because a non-empty view gives a width of at least 1. Appending is the reverse and
 * never writes a form that decoding refuses. The functions share no state.
 */
#include "internal/base/utf8.h"

namespace korvane::base {

DecodedRune decodeRune(std::string_view s) {
    if (s.empty()) return {kRuneError, 0};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    // Gives the six payload bits of byte i, or -1 when the input ends before it or it is no
    // continuation byte, so cut and broken sequences fail alike.
    auto cont = [&](std::size_t i) -> int {
        if (i >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the last return.
    // C3 A9 gives (3 << 6) | 0x29 = U+00E9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        const int c1 = cont(1);
        if (c1 < 0) return {kRuneError, 1};
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const int c1 = cont(1);
        if (c1 < 0) return {kRuneError, 1};
        // Second-byte limits exclude overlong forms (E0) and surrogates (ED).
        if (b0 == 0xE0 && c1 < 0x20) return {kRuneError, 1};
        if (b0 == 0xED && c1 >= 0x20) return {kRuneError, 1};
        const int c2 = cont(2);
        if (c2 < 0) return {kRuneError, 1};
        return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const int c1 = cont(1);
        if (c1 < 0) return {kRuneError, 1};
        // F0 with c1 below 0x10 would encode less than U+10000, F4 with c1 from 0x10 on more than
        // U+10FFFF.
        if (b0 == 0xF0 && c1 < 0x10) return {kRuneError, 1};
        if (b0 == 0xF4 && c1 >= 0x10) return {kRuneError, 1};
        const int c2 = cont(2);
        if (c2 < 0) return {kRuneError, 1};
        const int c3 = cont(3);
        if (c3 < 0) return {kRuneError, 1};
        return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
    }
    return {kRuneError, 1};
}

std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty()) {
        s.remove_prefix(decodeRune(s).width);
        ++n;
    }
    return n;
}

bool validUtf8(std::string_view s) {
    while (!s.empty()) {
        const DecodedRune d = decodeRune(s);
        // A U+FFFD really present in the text has width 3, so the width must be tested too.
        if (d.rune == kRuneError && d.width == 1) return false;
        s.remove_prefix(d.width);
    }
    return true;
}

void appendRune(std::string& out, char32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

}  // namespace korvane::base
