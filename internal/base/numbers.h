// Conversions of payload numbers (JSON numbers are doubles) to integers, with
// the out-of-range case explicit instead of undefined behaviour.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace korvane::base {

// `v` truncated toward zero, when the result fits in T; nothing for NaN, the
// infinities and values outside T's range.
template <typename T>
std::optional<T> doubleToInt(double v) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if (std::isnan(v)) return std::nullopt;
    const double t = std::trunc(v);
    // Both bounds are powers of two (or zero) and thus exact doubles: T's minimum,
    // and T's maximum plus one.
    constexpr double lower = static_cast<double>(std::numeric_limits<T>::min());
    const double upperExclusive = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (t < lower || t >= upperExclusive) return std::nullopt;
    return static_cast<T>(t);
}

}  // namespace korvane::base
