// Text forms that users and peers see, printed exactly as the established texts
// print them: quoted strings with escapes, durations such as "5m20s", floats in
// their shortest exact form, bytes in hexadecimal, lists as "[a b]", and padding
// that counts characters rather than bytes.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::base {

// A double-quoted text with escapes: \" \\ \a \b \f \n \r \t \v, other
// non-printable characters as \xHH (bytes below U+0080 and invalid UTF-8
// bytes), \uHHHH or \UHHHHHHHH. Printable non-ASCII characters stay as they are.
std::string quote(std::string_view s);

// A duration as hours, minutes and seconds with the fraction trimmed: "0s",
// "1.5ms", "3s", "9.4s", "5m20s", "1h0m0s", "-2µs".
std::string formatDuration(std::chrono::nanoseconds d);

// A float in format 'g', 'f' or 'e' (also 'G', 'E'). prec -1 gives the fewest
// digits that read back to the same value; bits 32 rounds as a float first.
// NaN, +Inf and -Inf print as "NaN", "+Inf", "-Inf".
std::string formatFloat(double v, char format = 'g', int prec = -1, int bits = 64);

// A float as a value prints by default (%v): the shortest form, with an exponent
// when the decimal exponent is below -4 or at least 21.
std::string formatFloatV(double v);

// Bytes as two hexadecimal digits each: "0A1B" (%X), "0A 1B" (% X), "0a1b" (%x).
std::string hexUpper(std::span<const std::uint8_t> bytes);
std::string hexUpper(std::string_view bytes);
std::string hexSpaced(std::span<const std::uint8_t> bytes);
std::string hexSpaced(std::string_view bytes);
std::string hexLower(std::span<const std::uint8_t> bytes);
std::string hexLower(std::string_view bytes);

// `s` padded with blanks to `width` characters (UTF-8 code points; each invalid
// byte counts as one): padRight left-aligns (%-10s), padLeft right-aligns (%10s).
// A text already as wide stays unchanged.
std::string padRight(std::string_view s, std::size_t width);
std::string padLeft(std::string_view s, std::size_t width);

// One entry of a list in its default form: floats as formatFloatV, bools as
// true/false, everything else as fmt's "{}".
template <typename T>
std::string formatValue(const T& v) {
    if constexpr (std::is_floating_point_v<T>) {
        return formatFloatV(static_cast<double>(v));
    } else {
        return fmt::format("{}", v);
    }
}

// A list in its default form: entries separated by blanks in square brackets, "[a b]".
template <typename Range>
std::string formatList(const Range& items) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ' ';
        first = false;
        out += formatValue(item);
    }
    out += ']';
    return out;
}

inline std::string formatList(const std::vector<std::string>& items) {
    return formatList<std::vector<std::string>>(items);
}

}  // namespace korvane::base
