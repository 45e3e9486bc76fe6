// What one cell looks like besides its character.
#pragma once

#include <cstdint>

#include "internal/termui/color.h"

namespace korvane::termui {

namespace attr {
inline constexpr std::uint8_t Bold = 1;
inline constexpr std::uint8_t Dim = 2;
inline constexpr std::uint8_t Italic = 4;
inline constexpr std::uint8_t Underline = 8;
inline constexpr std::uint8_t Reverse = 16;
inline constexpr std::uint8_t Blink = 32;
inline constexpr std::uint8_t Strike = 64;
}  // namespace attr

struct Style {
    Color fg;
    Color bg;
    std::uint8_t attrs = 0;

    friend bool operator==(const Style&, const Style&) = default;
};

}  // namespace korvane::termui
