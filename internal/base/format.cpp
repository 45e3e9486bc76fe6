/*
 * Turns strings, durations, floats and bytes into text. Floats go through three stages:
 * std::to_chars does the rounding, toDecimal() reduces its output to bare digits and a point
 * position, and fmtE() or fmtF() lays these out for the chosen precision. Durations are written
 * backwards from the end of a small buffer. quote() walks its input rune by rune, copying
 * printable ones and escaping the rest, and the hex functions share one template that fills a
 * string sized in advance.
 */
#include "internal/base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/base/unicode_print.h"
#include "internal/base/utf8.h"

namespace korvane::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void appendHexByte(std::string& out, unsigned char b) {
    out += "\\x";
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r) {
    switch (r) {
        case U'\a':
            out += "\\a";
            return;
        case U'\b':
            out += "\\b";
            return;
        case U'\f':
            out += "\\f";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\v':
            out += "\\v";
            return;
        default:
            break;
    }
    if (r < U' ' || r == 0x7F) {
        appendHexByte(out, static_cast<unsigned char>(r));
    } else if (r < 0x10000) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
    } else {
        out += "\\U";
        for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
    }
}

// The decimal digits of a float: value = 0.d[0]d[1]... x 10^dp, no trailing zeros;
// zero has no digits.
struct Decimal {
    std::string d;
    int dp = 0;
};

// Reads a std::to_chars result in scientific form ("1.2345e+02") or fixed form
// ("-0.0123") into digits and decimal point position.
Decimal toDecimal(std::string_view text) {
    // "1.2345e+02" gives digits 12345 with one integer digit, so dp = 1 + 2 = 3, meaning 0.12345 x
    // 10^3. "0.0123" gives 123 with one zero after the point, so dp = -1.
    Decimal dec;
    // The sign is dropped here; formatFloat() takes it from std::signbit instead, which also keeps
    // it for -0.
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    int exp10 = 0;
    if (auto e = text.find('e'); e != std::string_view::npos) {
        std::string_view es = text.substr(e + 1);
        // std::from_chars accepts a minus sign but not a plus.
        if (!es.empty() && es.front() == '+') es.remove_prefix(1);
        std::from_chars(es.data(), es.data() + es.size(), exp10);
        text = text.substr(0, e);
    }
    int intDigits = 0;
    bool seenDot = false;
    bool leading = true;
    int leadingZerosAfterDot = 0;
    for (char c : text) {
        if (c == '.') {
            seenDot = true;
            continue;
        }
        if (leading && c == '0') {
            if (seenDot) ++leadingZerosAfterDot;
            continue;
        }
        leading = false;
        dec.d += c;
        if (!seenDot) ++intDigits;
    }
    while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
    if (dec.d.empty()) return Decimal{};
    // Digits before the point that were not leading zeros set the point; with none,
    // the zeros right after the point move it left.
    dec.dp = (intDigits > 0 ? intDigits : -leadingZerosAfterDot) + exp10;
    return dec;
}

std::string charsOf(double v, std::chars_format f, int prec, int bits) {
    // Fixed notation of the largest double needs 309 integer digits plus the fraction.
    std::string buf(static_cast<std::size_t>(std::max(prec, 0)) + 340, '\0');
    char* first = buf.data();
    char* last = first + buf.size();
    std::to_chars_result r;
    if (prec < 0) {
        // The float overload finds the shortest digits that identify a float: 0.1 at 32 bits gives
        // 1e-01, where the widened double would need 1.0000000149011612e-01.
        r = bits == 32 ? std::to_chars(first, last, static_cast<float>(v), f)
                       : std::to_chars(first, last, v, f);
    } else {
        r = std::to_chars(first, last, v, f, prec);
    }
    buf.resize(static_cast<std::size_t>(r.ptr - first));
    return buf;
}

void fmtE(std::string& out, bool neg, const Decimal& d, int prec, char fmtChar) {
    if (neg) out += '-';
    const int nd = static_cast<int>(d.d.size());
    out += nd != 0 ? d.d[0] : '0';
    if (prec > 0) {
        out += '.';
        int i = 1;
        // Digits can run out before the precision does, as trailing zeros were trimmed: digits 15
        // with prec 2 copy the 5 and then pad to 1.50.
        const int m = std::min(nd, prec + 1);
        if (i < m) {
            out.append(d.d, static_cast<std::size_t>(i), static_cast<std::size_t>(m - i));
            i = m;
        }
        for (; i <= prec; ++i) out += '0';
    }
    out += fmtChar;
    // dp places the point before the first digit, scientific form after it, hence the minus one;
    // zero has no digits and gets exponent 0.
    int exp = nd == 0 ? 0 : d.dp - 1;
    out += exp < 0 ? '-' : '+';
    exp = std::abs(exp);
    // The exponent has at least two digits, and three are enough because a double's stays within
    // -324 to 308.
    if (exp < 10) {
        out += '0';
        out += static_cast<char>('0' + exp);
    } else if (exp < 100) {
        out += static_cast<char>('0' + exp / 10);
        out += static_cast<char>('0' + exp % 10);
    } else {
        out += static_cast<char>('0' + exp / 100);
        out += static_cast<char>('0' + exp / 10 % 10);
        out += static_cast<char>('0' + exp % 10);
    }
}

void fmtF(std::string& out, bool neg, const Decimal& d, int prec) {
    if (neg) out += '-';
    const int nd = static_cast<int>(d.d.size());
    if (d.dp > 0) {
        int m = std::min(nd, d.dp);
        out.append(d.d, 0, static_cast<std::size_t>(m));
        // Restores integer zeros that toDecimal() trimmed: 1200 is held as digits 12 with dp 4.
        for (; m < d.dp; ++m) out += '0';
    } else {
        out += '0';
    }
    if (prec > 0) {
        out += '.';
        for (int i = 1; i <= prec; ++i) {
            // Index of the i-th fraction digit. For 0.0123, dp is -1, so i = 1 gives j = -1 and a
            // zero, and i = 2 gives j = 0 and the digit 1.
            const int j = d.dp + i - 1;
            out += (j >= 0 && j < nd) ? d.d[static_cast<std::size_t>(j)] : '0';
        }
    }
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        const DecodedRune dr = decodeRune(s);
        // Width 1 marks a byte that is not valid UTF-8; a U+FFFD properly encoded in the input
        // takes three bytes and does not match.
        if (dr.width == 1 && dr.rune == kRuneError) {
            appendHexByte(out, static_cast<unsigned char>(s[0]));
        } else if (dr.rune == U'"' || dr.rune == U'\\') {
            out += '\\';
            out += static_cast<char>(dr.rune);
        } else if (isPrintable(dr.rune)) {
            out.append(s.substr(0, dr.width));
        } else {
            appendEscapedRune(out, dr.rune);
        }
        // Progress depends on decodeRune() returning a nonzero width for non-empty input.
        s.remove_prefix(dr.width);
    }
    out += '"';
    return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
    const auto count = d.count();
    const bool neg = count < 0;
    // Magnitude as unsigned so that the most negative duration works too.
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

    // Filled from the end, with w the first used index. The longest result,
    // -2562047h47m16.854775808s, takes 25 bytes.
    char buf[32];
    int w = sizeof buf;
    // Writes v/10^prec's fraction digits without trailing zeros (and the point
    // when any remain), returning v/10^prec.
    auto fmtFrac = [&](std::uint64_t v, int prec) {
        bool print = false;
        for (int i = 0; i < prec; ++i) {
            const auto digit = v % 10;
            // Once a nonzero digit appears, later zeros are kept: 1050 ns skips the last 0, writes
            // 5, 0 and the point, and ends as 1.05µs.
            print = print || digit != 0;
            if (print) buf[--w] = static_cast<char>('0' + digit);
            v /= 10;
        }
        if (print) buf[--w] = '.';
        return v;
    };
    auto fmtInt = [&](std::uint64_t v) {
        if (v == 0) {
            buf[--w] = '0';
            return;
        }
        while (v > 0) {
            buf[--w] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    };

    constexpr std::uint64_t kSecond = 1000000000;
    if (u < kSecond) {
        if (u == 0) return "0s";
        int prec;
        buf[--w] = 's';
        if (u < 1000) {
            prec = 0;
            buf[--w] = 'n';
        } else if (u < 1000000) {
            prec = 3;
            buf[--w] = '\xB5';  // "µ" is U+00B5, two bytes in UTF-8
            // The lead byte is stored second, since the buffer fills backwards.
            buf[--w] = '\xC2';
        } else {
            prec = 6;
            buf[--w] = 'm';
        }
        u = fmtFrac(u, prec);
        fmtInt(u);
    } else {
        buf[--w] = 's';
        u = fmtFrac(u, 9);
        // Seconds and, from one hour up, minutes are printed even when zero: 3600 s gives 1h0m0s.
        fmtInt(u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            fmtInt(u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                fmtInt(u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

std::string formatFloat(double v, char format, int prec, int bits) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (bits == 32) v = static_cast<double>(static_cast<float>(v));
    const bool neg = std::signbit(v);
    const char lower = static_cast<char>(format | 0x20);
    const bool shortest = prec < 0;

    Decimal digs;
    if (shortest) {
        digs = toDecimal(charsOf(v, std::chars_format::scientific, -1, bits));
    } else if (lower == 'e') {
        digs = toDecimal(charsOf(v, std::chars_format::scientific, prec, bits));
    } else if (lower == 'f') {
        digs = toDecimal(charsOf(v, std::chars_format::fixed, prec, bits));
    } else {
        // For g the precision counts significant digits, while std::to_chars counts those after
        // the point, hence one less; 0 is treated as 1.
        digs = toDecimal(charsOf(v, std::chars_format::scientific, std::max(prec, 1) - 1, bits));
        if (prec == 0) prec = 1;
    }
    const int nd = static_cast<int>(digs.d.size());
    if (shortest) {
        if (lower == 'e') {
            prec = std::max(nd - 1, 0);
        } else if (lower == 'f') {
            // 123.45 has five digits and dp 3, so two decimals; 1200 has two digits and dp 4, and
            // the negative result is clamped to 0.
            prec = std::max(nd - digs.dp, 0);
        } else {
            prec = nd;
        }
    }

    std::string out;
    if (lower == 'e') {
        fmtE(out, neg, digs, prec, format);
    } else if (lower == 'f') {
        fmtF(out, neg, digs, prec);
    } else {
        int eprec = prec;
        if (eprec > nd && nd >= digs.dp) eprec = nd;
        // The shortest form switches to an exponent as if the precision were 6.
        if (shortest) eprec = 6;
        const int exp = digs.dp - 1;
        // In shortest form 100000 has exp 5 and stays fixed, while 1000000 has exp 6 and becomes
        // 1e+06; 0.0001 has exp -4 and stays fixed, while 0.00001 becomes 1e-05.
        if (exp < -4 || exp >= eprec) {
            if (prec > nd) prec = nd;
            fmtE(out, neg, digs, prec - 1, format == 'G' ? 'E' : 'e');
        } else {
            if (prec > digs.dp) prec = nd;
            fmtF(out, neg, digs, std::max(prec - digs.dp, 0));
        }
    }
    return out;
}

std::string formatFloatV(double v) { return formatFloat(v, 'g', -1, 64); }

namespace {

template <bool kUpper, bool kSpaced>
std::string hexOf(const unsigned char* p, std::size_t n) {
    const char* digits = kUpper ? kUpperHex : kLowerHex;
    // Must precede the size computation: n * 3 - 1 would wrap around for zero.
    if (n == 0) return {};
    // Sized once and filled in place: a whole receiver read goes through here.
    std::string out(kSpaced ? n * 3 - 1 : n * 2, ' ');
    char* o = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        // Steps over a blank already placed by the fill, so three bytes make 8 characters.
        if (kSpaced && i > 0) ++o;
        *o++ = digits[p[i] >> 4];
        *o++ = digits[p[i] & 0xF];
    }
    return out;
}

// Unsigned bytes keep the shift in hexOf() within 0 to 15; a negative char would index before the
// digit table.
const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string hexUpper(std::span<const std::uint8_t> b) { return hexOf<true, false>(b.data(), b.size()); }
std::string hexUpper(std::string_view b) { return hexOf<true, false>(bytesOf(b), b.size()); }
std::string hexSpaced(std::span<const std::uint8_t> b) { return hexOf<true, true>(b.data(), b.size()); }
std::string hexSpaced(std::string_view b) { return hexOf<true, true>(bytesOf(b), b.size()); }
std::string hexLower(std::span<const std::uint8_t> b) { return hexOf<false, false>(b.data(), b.size()); }
std::string hexLower(std::string_view b) { return hexOf<false, false>(bytesOf(b), b.size()); }

// Width counts runes: "µs" is three bytes but two runes, so width 4 adds two spaces. Longer text
// is returned whole, not cut.
std::string padRight(std::string_view s, std::size_t width) {
    std::string out(s);
    const std::size_t n = runeCount(s);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string padLeft(std::string_view s, std::size_t width) {
    const std::size_t n = runeCount(s);
    std::string out;
    if (n < width) out.append(width - n, ' ');
    out += s;
    return out;
}

}  // namespace korvane::base
