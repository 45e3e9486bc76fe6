/*
 * Turns text into integers, floating-point numbers and durations, and reports failures with
 * messages in the style of Go's strconv and time packages. Integers of both signs go through one
 * unsigned digit loop; the signed path strips the sign first and checks the bounds of the signed
 * type afterwards. Floats are first scanned for syntax and copied into a cleaned text, which
 * std::from_chars then converts. Durations are summed term by term as unsigned nanoseconds, and
 * the sign is applied last. Errors quote the input as the caller gave it, sign and prefix
 * included.
 */
#include "internal/base/parse.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace korvane::base {
namespace {

// Sets one bit, so X becomes x, but other characters change too: [ becomes {. The result is
// therefore meaningful only when compared with letters, as the callers here do.
char lower(char c) { return static_cast<char>(c | 0x20); }

// fn is the name shown in the message, which lets the shared signed parser report as either
// ParseInt or Atoi.
Error numError(std::string_view fn, std::string_view num, std::string_view what, std::string_view kind) {
    return Error(fmt::format("strconv.{}: parsing {}: {}", fn, quote(num), what), std::string(kind));
}
Error syntaxError(std::string_view fn, std::string_view num) {
    return numError(fn, num, "invalid syntax", kSyntaxError);
}
Error rangeError(std::string_view fn, std::string_view num) {
    return numError(fn, num, "value out of range", kRangeError);
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        // The prefix counts as a digit, so an underscore may follow it directly, as in 0x_1.
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        // Refuses "1_.5", where the underscore has no digit after it. The mark set next refuses
        // "1._5" in the same way.
        if (saw == '_') return false;
        saw = '!';
    }
    // A trailing underscore has no digit after it.
    return saw != '_';
}

// On range, value holds the largest number of the requested width, which the signed parser relies
// on; on the other failures it stays 0. arg carries the refused base or bit size for the message.
struct UintResult {
    std::uint64_t value = 0;
    enum { ok, syntax, range, badBase, badBits } status = ok;
    int arg = 0;
};

UintResult parseUintRaw(std::string_view s, int base, int bits) {
    UintResult r;
    if (s.empty()) {
        r.status = UintResult::syntax;
        return r;
    }
    // base is overwritten below, yet underscores are allowed only if the caller passed 0, so that
    // fact is kept. s0 keeps the prefix for the underscore check.
    const bool base0 = base == 0;
    const std::string_view s0 = s;
    if (base == 0) {
        base = 10;
        if (s[0] == '0') {
            // Three characters are required so that a prefix has something after it. A bare "0x"
            // falls through to octal, where x counts as digit 33 and is a syntax error.
            if (s.size() >= 3 && lower(s[1]) == 'b') {
                base = 2;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && lower(s[1]) == 'o') {
                base = 8;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && lower(s[1]) == 'x') {
                base = 16;
                s.remove_prefix(2);
            } else {
                base = 8;
                // A lone "0" leaves an empty string here; the loop then does not run and the
                // result is 0. "010" gives 8.
                s.remove_prefix(1);
            }
        }
    } else if (base < 2 || base > 36) {
        r.status = UintResult::badBase;
        r.arg = base;
        return r;
    }
    if (bits == 0) {
        bits = 64;
    } else if (bits < 0 || bits > 64) {
        r.status = UintResult::badBits;
        r.arg = bits;
        return r;
    }
    const std::uint64_t maxUint = std::numeric_limits<std::uint64_t>::max();
    // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
    // 1844674407370955162, and ten times that exceeds the maximum by 5.
    const std::uint64_t cutoff = maxUint / static_cast<std::uint64_t>(base) + 1;
    // Shifting a 64-bit value by 64 is undefined, so full width is a separate case; 8 bits give
    // 255.
    const std::uint64_t maxVal = bits == 64 ? maxUint : (std::uint64_t{1} << bits) - 1;
    bool underscores = false;
    std::uint64_t n = 0;
    for (char c : s) {
        int d;
        if (c == '_' && base0) {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = lower(c) - 'a' + 10;
        } else {
            r.status = UintResult::syntax;
            return r;
        }
        // Letters were accepted up to z whatever the base, so this is where "9" in octal or "g" in
        // hexadecimal is refused.
        if (d >= base) {
            r.status = UintResult::syntax;
            return r;
        }
        // Has to come before the multiplication, whose wrapped result could look like a valid
        // small number.
        if (n >= cutoff) {
            r.value = maxVal;
            r.status = UintResult::range;
            return r;
        }
        n *= static_cast<std::uint64_t>(base);
        const std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
        // The first test catches the addition wrapping around, the second a narrower width: "256"
        // at 8 bits reaches 256, above 255.
        if (n1 < n || n1 > maxVal) {
            r.value = maxVal;
            r.status = UintResult::range;
            return r;
        }
        n = n1;
    }
    if (underscores && !underscoreOK(s0)) {
        r.status = UintResult::syntax;
        return r;
    }
    r.value = n;
    return r;
}

// Expects a failed result; the default case stands for a syntax error.
Error uintError(const UintResult& r, std::string_view fn, std::string_view num) {
    switch (r.status) {
        case UintResult::range:
            return rangeError(fn, num);
        case UintResult::badBase:
            return numError(fn, num, fmt::format("invalid base {}", r.arg), kSyntaxError);
        case UintResult::badBits:
            return numError(fn, num, fmt::format("invalid bit size {}", r.arg), kSyntaxError);
        default:
            return syntaxError(fn, num);
    }
}

// Parses the magnitude as unsigned and then applies the signed bounds, which differ by one: at 8
// bits "-128" passes and "128" does not.
Result<std::int64_t> parseIntAs(std::string_view fn, std::string_view s, int base, int bits) {
    if (s.empty()) return fail(syntaxError(fn, s));
    const std::string_view s0 = s;
    bool neg = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    const UintResult u = parseUintRaw(s, base, bits);
    // A range failure goes on to the checks below. At 8 bits its value is 255, above the cutoff of
    // 128, so they report it with the sign still in the quoted text.
    if (u.status != UintResult::ok && u.status != UintResult::range) return fail(uintError(u, fn, s0));
    if (bits == 0) bits = 64;
    // The unsigned parser has already refused widths outside 0 to 64 and 0 became 64 above, so the
    // shift count is valid.
    const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
    if (!neg && u.value >= cutoff) return fail(rangeError(fn, s0));
    if (neg && u.value > cutoff) return fail(rangeError(fn, s0));
    // Negating while unsigned also works for the minimum: at 64 bits, 0 - 2^63 converts to the
    // lowest value without signed overflow.
    if (neg) return static_cast<std::int64_t>(0 - u.value);
    return static_cast<std::int64_t>(u.value);
}

// What the float scanner found: syntax is valid when ok is set and every byte was used.
struct FloatScan {
    bool ok = false;
    bool neg = false;
    bool hex = false;
    bool nonZero = false;
    std::size_t end = 0;
    long scale = 0;     // position of the point relative to the first significant digit (bits for hex)
    std::string clean;  // mantissa and exponent without sign, prefix and underscores
};

// Checks the syntax and builds the text for std::from_chars, which takes no leading plus, 0x
// prefix or underscores. "-1_0.5e+2" sets neg, leaves "10.5e2" in clean and gives scale 4, as 1050
// is 0.1050 times 10^4. An early return leaves ok false; unread trailing text is left for the
// caller to detect through end.
FloatScan scanFloat(std::string_view s) {
    FloatScan f;
    std::size_t i = 0;
    bool underscores = false;
    if (i >= s.size()) return f;
    if (s[i] == '+') {
        ++i;
    } else if (s[i] == '-') {
        f.neg = true;
        ++i;
    }
    char expChar = 'e';
    if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
        i += 2;
        expChar = 'p';
        f.hex = true;
    }
    bool sawDot = false;
    bool sawDigits = false;
    long nd = 0;  // significant digits seen
    long dp = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c == '.') {
            // A second point ends the number, so for "1.2.3" end is 3 and the caller sees unused
            // bytes.
            if (sawDot) break;
            sawDot = true;
            dp = nd;
            f.clean += '.';
            continue;
        }
        const bool digit = (c >= '0' && c <= '9') || (f.hex && lower(c) >= 'a' && lower(c) <= 'f');
        if (!digit) break;
        sawDigits = true;
        f.clean += c;
        if (c == '0' && nd == 0) {
            // Zeros before the first significant digit move the point left: "0.001" ends with dp
            // at -2. Those ahead of the point do not count, because dp is set again at the point
            // or after the loop.
            --dp;
            continue;
        }
        ++nd;
        f.nonZero = true;
    }
    if (!sawDigits) return f;
    if (!sawDot) dp = nd;
    // One hexadecimal digit is four bits, and the exponent added below counts bits.
    if (f.hex) dp *= 4;
    if (i < s.size() && lower(s[i]) == expChar) {
        f.clean += expChar;
        ++i;
        if (i >= s.size()) return f;
        long esign = 1;
        if (s[i] == '+') {
            ++i;
        } else if (s[i] == '-') {
            ++i;
            esign = -1;
            f.clean += '-';
        }
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return f;
        long e = 0;
        for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
            if (s[i] == '_') {
                underscores = true;
                continue;
            }
            f.clean += s[i];
            // Stops growing once it reaches 10000, so a long exponent cannot overflow e. The
            // cleaned text still receives each digit.
            if (e < 10000) e = e * 10 + (s[i] - '0');
        }
        dp += e * esign;
    } else if (f.hex) {
        return f;  // a hexadecimal mantissa needs its binary exponent
    }
    if (underscores && !underscoreOK(s.substr(0, i))) return f;
    f.scale = dp;
    f.end = i;
    f.ok = true;
    return f;
}

// The callers pass lowercase letters as b, so the loose lower() cannot match anything but the same
// letter in either case.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "inf", "infinity" (optionally signed) and "nan", in any case.
bool parseSpecial(std::string_view s, double& out) {
    std::string_view body = s;
    double sign = 1;
    const bool hasSign = !body.empty() && (body[0] == '+' || body[0] == '-');
    if (hasSign) {
        if (body[0] == '-') sign = -1;
        body.remove_prefix(1);
    }
    if (equalFold(body, "inf") || equalFold(body, "infinity")) {
        out = sign * std::numeric_limits<double>::infinity();
        return true;
    }
    // A signed nan is not accepted here and later fails as a syntax error, since it has no digits.
    if (!hasSign && equalFold(body, "nan")) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

// Durations.

Error invalidDuration(std::string_view orig);

// Time-package quoting: bytes outside printable ASCII are written as \x escapes.
std::string quoteBytes(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        const DecodedRune d = decodeRune(s);
        // The source bytes are escaped, not the code point, so a two-byte micro sign appears as
        // \xc2\xb5.
        if (d.rune >= 0x80 || d.rune < 0x20) {
            for (std::size_t j = 0; j < d.width; ++j) {
                const auto b = static_cast<unsigned char>(s[j]);
                out += "\\x";
                out += "0123456789abcdef"[b >> 4];
                out += "0123456789abcdef"[b & 0xF];
            }
        } else {
            if (d.rune == '"' || d.rune == '\\') out += '\\';
            out += static_cast<char>(d.rune);
        }
        s.remove_prefix(d.width);
    }
    out += '"';
    return out;
}

Error invalidDuration(std::string_view orig) {
    return Error("time: invalid duration " + quoteBytes(orig), "time.duration");
}

// The magnitude of the lowest 64-bit signed value, one more than the highest. Totals are kept
// unsigned so that a negative duration can reach it.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// Nanoseconds per unit, or 0 for an unknown one. Microseconds may be spelled with u, the micro
// sign or the Greek letter mu.
std::uint64_t unitOf(std::string_view u) {
    if (u == "ns") return 1;
    if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
    if (u == "ms") return 1000000;
    if (u == "s") return 1000000000;
    if (u == "m") return 60ULL * 1000000000;
    if (u == "h") return 3600ULL * 1000000000;
    return 0;
}

}  // namespace

// No sign is stripped here, so "+1" and "-1" are syntax errors.
Result<std::uint64_t> parseUint(std::string_view s, int base, int bits) {
    const UintResult r = parseUintRaw(s, base, bits);
    if (r.status != UintResult::ok) return fail(uintError(r, "ParseUint", s));
    return r.value;
}

Result<std::int64_t> parseInt(std::string_view s, int base, int bits) {
    return parseIntAs("ParseInt", s, base, bits);
}

// Base 10 is explicit, so prefixes and underscores are refused. The width is that of int, so the
// cast loses nothing.
Result<int> atoi(std::string_view s) {
    auto r = parseIntAs("Atoi", s, 10, static_cast<int>(sizeof(int) * CHAR_BIT));
    if (!r) return fail(r.error());
    return static_cast<int>(*r);
}

Result<double> parseFloat(std::string_view s) {
    double special = 0;
    if (parseSpecial(s, special)) return special;
    const FloatScan f = scanFloat(s);
    if (!f.ok || f.end != s.size()) return fail(syntaxError("ParseFloat", s));
    // Zero is settled before the conversion, so no exponent can make it a range error, and "-0"
    // keeps its sign.
    if (!f.nonZero) return f.neg ? -0.0 : 0.0;
    double v = 0;
    const char* first = f.clean.data();
    const char* last = first + f.clean.size();
    const auto r =
        std::from_chars(first, last, v, f.hex ? std::chars_format::hex : std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && std::isinf(v))) {
        // The point's position tells overflow (an error) from underflow (zero).
        if (f.scale > 0) return fail(rangeError("ParseFloat", s));
        return f.neg ? -0.0 : 0.0;
    }
    if (r.ec != std::errc() || r.ptr != last) return fail(syntaxError("ParseFloat", s));
    // The sign was left out of the cleaned text and is put back here.
    return f.neg ? -v : v;
}

// Reads number and unit pairs and adds them up, so "1h30m" is 5400 seconds. "1.5h" gives v 1, frac
// 5 and scale 10, hence 3600 plus 1800 seconds. A sign may stand only at the front.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
    const std::string_view orig = s;
    std::uint64_t d = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one value accepted without a unit, with or without a sign.
    if (s == "0") return std::chrono::nanoseconds{0};
    if (s.empty()) return fail(invalidDuration(orig));
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return fail(invalidDuration(orig));
        // Integer part.
        std::uint64_t v = 0;
        std::size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            // Tested before multiplying, so that v * 10 plus a digit cannot wrap around 64 bits.
            if (v > kTwo63 / 10) return fail(invalidDuration(orig));
            v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (v > kTwo63) return fail(invalidDuration(orig));
        }
        const bool pre = i > 0;
        s.remove_prefix(i);
        // Fraction: digits beyond what fits are ignored.
        std::uint64_t frac = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            bool overflow = false;
            std::size_t j = 0;
            for (; j < s.size() && isDigit(s[j]); ++j) {
                // Further digits are still consumed, or they would be left where the unit is
                // expected.
                if (overflow) continue;
                if (frac > (kTwo63 - 1) / 10) {
                    overflow = true;
                    continue;
                }
                const std::uint64_t y = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
                if (y > kTwo63) {
                    overflow = true;
                    continue;
                }
                frac = y;
                // Grows only with digits kept in frac, so that frac / scale remains the fraction.
                scale *= 10;
            }
            post = j > 0;
            s.remove_prefix(j);
        }
        // A lone point is not a number, though "1.s" and ".5s" both pass.
        if (!pre && !post) return fail(invalidDuration(orig));
        // Unit.
        std::size_t k = 0;
        while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
        // The unit runs up to the next digit or point, so "1h-5m" looks for a unit called "h-" and
        // fails as unknown.
        if (k == 0) {
            return fail(Error("time: missing unit in duration " + quoteBytes(orig), "time.duration"));
        }
        const std::string_view u = s.substr(0, k);
        s.remove_prefix(k);
        const std::uint64_t unit = unitOf(u);
        if (unit == 0) {
            return fail(
                Error(fmt::format("time: unknown unit {} in duration {}", quoteBytes(u), quoteBytes(orig)),
                      "time.duration"));
        }
        // Dividing first avoids a product that wraps around.
        if (v > kTwo63 / unit) return fail(invalidDuration(orig));
        v *= unit;
        if (frac > 0) {
            // A double keeps fractions of an hour exact to the nanosecond.
            v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
            if (v > kTwo63) return fail(invalidDuration(orig));
        }
        d += v;
        if (d > kTwo63) return fail(invalidDuration(orig));
    }
    // Comes before the next check because a total of 2^63 fits when negative but not when
    // positive.
    if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - d)};
    if (d > kTwo63 - 1) return fail(invalidDuration(orig));
    return std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
}

}  // namespace korvane::base
