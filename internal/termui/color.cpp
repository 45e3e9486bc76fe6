/*
 * Turns colour text into Color values and back into readable text. Parsing tries the
 * seven-character hex form first and then scans a fixed name table, ignoring ASCII case; the
 * result is empty when neither fits. The reverse direction prints the kind and number, so a name
 * does not survive the round trip: "red" comes back as "palette(9)".
 */
#include "internal/termui/color.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <utility>

#include "internal/base/strings.h"

namespace korvane::termui {
namespace {

// The sixteen palette names and the few W3C names that tags use. Entries 0-15 follow the usual
// terminal palette order, so "[red]" is the bright red of entry 9.
constexpr std::array<std::pair<std::string_view, Color>, 33> kNames{{
    {"black", Color::palette(0)},
    {"maroon", Color::palette(1)},
    {"green", Color::palette(2)},
    {"olive", Color::palette(3)},
    {"navy", Color::palette(4)},
    {"purple", Color::palette(5)},
    {"teal", Color::palette(6)},
    {"silver", Color::palette(7)},
    {"gray", Color::palette(8)},
    {"grey", Color::palette(8)},
    {"red", Color::palette(9)},
    {"lime", Color::palette(10)},
    {"yellow", Color::palette(11)},
    {"blue", Color::palette(12)},
    {"fuchsia", Color::palette(13)},
    {"magenta", Color::palette(13)},
    {"aqua", Color::palette(14)},
    {"cyan", Color::palette(14)},
    {"white", Color::palette(15)},
    {"darkcyan", colors::DarkCyan},
    {"darkred", colors::DarkRed},
    {"darkblue", colors::DarkBlue},
    {"darkmagenta", colors::DarkMagenta},
    {"darkslategray", colors::DarkSlateGrey},
    {"darkslategrey", colors::DarkSlateGrey},
    {"darkgray", colors::DarkGrey},
    {"darkgrey", colors::DarkGrey},
    {"lightgray", colors::LightGrey},
    {"lightgrey", colors::LightGrey},
    {"darkgreen", colors::DarkGreen},
    {"orange", Color::rgb(0xFFA500)},
    {"pink", Color::rgb(0xFFC0CB)},
    {"brown", Color::rgb(0xA52A2A)},
}};

// Gives 0 to 15 for a hex digit in either case, and -1 for any other character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Color> parseColor(std::string_view text) {
    if (text.size() == 7 && text[0] == '#') {
        std::uint32_t v = 0;
        for (std::size_t i = 1; i < 7; ++i) {
            int d = hexDigit(text[i]);
            if (d < 0) return std::nullopt;
            // Each digit moves the earlier ones up four bits: "#8b0000" goes through 0x8, 0x8b and
            // 0x8b0 to 0x8b0000.
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        return Color::rgb(v);
    }
    // Text with '#' but another length, such as "#fff", also ends up here and matches no name.
    for (const auto& [name, color] : kNames) {
        if (base::equalFoldASCII(text, name)) return color;
    }
    return std::nullopt;
}

std::string describe(Color color) {
    switch (color.kind()) {
        case Color::Kind::Default:
            return "default";
        case Color::Kind::Palette:
            return fmt::format("palette({})", color.value());
        case Color::Kind::Rgb:
            // Padded to six digits, so 0x00008B prints as "#00008b" and can be parsed again.
            return fmt::format("#{:06x}", color.value());
    }
    // Reached only if the kind is none of the three enumerators.
    return "?";
}

}  // namespace korvane::termui
