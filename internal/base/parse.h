// Number and duration parsing with the established rules for user and peer text:
// base prefixes and "_" separators, no blanks, explicit range errors, and error
// texts such as `strconv.ParseUint: parsing "x": invalid syntax` that reach users
// unchanged. Never locale-dependent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace korvane::base {

// Kinds carried by parse errors, for is().
inline constexpr std::string_view kSyntaxError = "strconv.syntax";
inline constexpr std::string_view kRangeError = "strconv.range";

// An unsigned integer in `base` (2..36, or 0: "0x"/"0o"/"0b" prefixes, a leading
// "0" for octal, "_" allowed between digits) that fits in `bits` bits (0 = 64).
// No sign and no blanks.
Result<std::uint64_t> parseUint(std::string_view s, int base = 10, int bits = 64);

// A signed integer: an optional "+" or "-" followed by what parseUint accepts.
Result<std::int64_t> parseInt(std::string_view s, int base = 10, int bits = 64);

// A decimal int with optional sign. Values beyond the range of int are range
// errors (no silent truncation).
Result<int> atoi(std::string_view s);

// A double: decimal or hexadecimal ("0x1.8p3") with optional sign and exponent,
// "_" between digits, "inf", "infinity" or "nan" in any case ("nan" unsigned).
// Values too large are range errors; values too small become zero.
Result<double> parseFloat(std::string_view s);

// A duration: an optional sign and one or more decimal numbers with optional
// fraction, each followed by a unit (ns, us, µs, μs, ms, s, m, h): "300ms",
// "-1.5h", "2h45m". "0" needs no unit.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace korvane::base
