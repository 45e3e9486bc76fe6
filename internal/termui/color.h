// Colours of the simulated screen: the terminal default, an entry of the 256-colour palette, or RGB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::termui {

class Color {
  public:
    enum class Kind : std::uint8_t { Default, Palette, Rgb };

    constexpr Color() = default;
    static constexpr Color palette(std::uint8_t index) { return Color(Kind::Palette, index); }
    static constexpr Color rgb(std::uint32_t value) { return Color(Kind::Rgb, value & 0xFFFFFFu); }

    constexpr Kind kind() const { return kind_; }
    constexpr std::uint32_t value() const { return value_; }
    constexpr bool isDefault() const { return kind_ == Kind::Default; }

    friend constexpr bool operator==(Color, Color) = default;

  private:
    constexpr Color(Kind kind, std::uint32_t value) : kind_(kind), value_(value) {}
    Kind kind_ = Kind::Default;
    std::uint32_t value_ = 0;
};

// The colours the pages set by name.
namespace colors {
inline constexpr Color Default{};
inline constexpr Color Maroon = Color::palette(1);
inline constexpr Color Green = Color::palette(2);
inline constexpr Color Teal = Color::palette(6);
inline constexpr Color Grey = Color::palette(8);
inline constexpr Color Red = Color::palette(9);
inline constexpr Color Yellow = Color::palette(11);
inline constexpr Color White = Color::palette(15);
inline constexpr Color DarkCyan = Color::rgb(0x008B8B);
inline constexpr Color DarkRed = Color::rgb(0x8B0000);
inline constexpr Color DarkBlue = Color::rgb(0x00008B);
inline constexpr Color DarkMagenta = Color::rgb(0x8B008B);
inline constexpr Color DarkSlateGrey = Color::rgb(0x2F4F4F);
inline constexpr Color DarkGrey = Color::rgb(0xA9A9A9);
inline constexpr Color LightGrey = Color::rgb(0xD3D3D3);
inline constexpr Color DarkGreen = Color::rgb(0x006400);
}  // namespace colors

// A colour from a tag or theme text: a known name ("red", "darkgray", ...) in any letter case, or
// "#rrggbb". Unknown names give nothing.
std::optional<Color> parseColor(std::string_view text);

// "default", "palette(9)" or "#8b0000"; for test messages.
std::string describe(Color color);

}  // namespace korvane::termui
