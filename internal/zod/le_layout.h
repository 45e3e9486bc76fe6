// Fixed little-endian binary layouts described as tables: one row per field with its
// offset, wire type, destination member and scale. One reader serves every layout, and
// it checks each field against the bytes it is given, so a short payload can never be
// read past its end whatever the table says.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

namespace korvane::zod {

enum class LeType : std::uint8_t { U1, U2, U4, S2, S4 };

constexpr std::size_t leWidth(LeType t) {
    switch (t) {
        case LeType::U1:
            return 1;
        case LeType::U2:
        case LeType::S2:
            return 2;
        case LeType::U4:
        case LeType::S4:
            return 4;
    }
    return 0;
}

// The value of the field at `offset`, or 0 when it does not lie within `in`.
constexpr std::int64_t leRead(std::span<const std::uint8_t> in, std::size_t offset, LeType type) {
    const std::size_t w = leWidth(type);
    if (offset > in.size() || in.size() - offset < w) return 0;
    std::uint32_t u = 0;
    for (std::size_t i = 0; i < w; ++i) u |= std::uint32_t{in[offset + i]} << (8 * i);
    switch (type) {
        case LeType::S2:
            return static_cast<std::int16_t>(u);
        case LeType::S4:
            return static_cast<std::int32_t>(u);
        default:
            return u;
    }
}

template <typename Rec>
struct LeField {
    using Dest = std::variant<std::uint8_t Rec::*, std::uint16_t Rec::*, std::uint32_t Rec::*,
                              std::int32_t Rec::*, double Rec::*>;
    std::size_t offset;
    LeType type;
    Dest dest;
    // Applied to floating-point destinations only: value = raw * scale.
    double scale = 1.0;
};

// The number of bytes a layout needs: the end of its furthest field.
template <typename Rec>
constexpr std::size_t leLayoutSize(std::span<const LeField<Rec>> fields) {
    std::size_t end = 0;
    for (const auto& f : fields) end = std::max(end, f.offset + leWidth(f.type));
    return end;
}

// Reads every field of `fields` from `in` into `out`. Returns false, leaving `out`
// untouched, when `in` is shorter than the layout.
template <typename Rec>
bool leDecode(std::span<const std::uint8_t> in, std::span<const LeField<Rec>> fields, Rec& out) {
    if (in.size() < leLayoutSize(fields)) return false;
    for (const auto& f : fields) {
        const std::int64_t raw = leRead(in, f.offset, f.type);
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(out.*member)>;
                if constexpr (std::is_floating_point_v<T>) {
                    out.*member = static_cast<T>(static_cast<double>(raw) * f.scale);
                } else {
                    out.*member = static_cast<T>(raw);
                }
            },
            f.dest);
    }
    return true;
}

}  // namespace korvane::zod
