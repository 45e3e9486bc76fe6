// Colour tags inside widget texts, e.g. " Connection: [red]disconnected[-] ".
//
// A tag is "[fg]", "[fg:bg]" or "[fg:bg:attrs]". Each colour is a known name, "#rrggbb", "-" (back to
// the widget's own colour) or empty (unchanged); attrs are letters of "lbidrus" or "-". "[-]" thus
// restores the foreground only. A bracketed text that is no valid tag (an unknown colour such as
// "[fw]") is shown as written. Text that must show brackets literally is passed through escapeTags():
// "[x]" becomes "[x[]", which is drawn as "[x]".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/termui/style.h"

namespace korvane::termui {

struct StyledChar {
    char32_t ch;
    Style style;
};

// Splits `text` into characters with their styles. `state` is the style in force at the start and is
// updated to the style in force at the end; `base` is what "-" returns to. Without `dynamicColors`
// the text is taken literally in the style `state`.
std::vector<StyledChar> styleText(std::string_view text, bool dynamicColors, Style& state, const Style& base);

// The text with colour tags removed and escaped brackets resolved, as a reader would see it.
std::string stripTags(std::string_view text);

// Makes every bracketed run that could be read as a tag print literally.
std::string escapeTags(std::string_view text);

// UTF-8 helpers; invalid bytes decode to U+FFFD.
std::u32string decodeUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t ch);
// Number of cells the text takes once tags are removed (one cell per character).
int textWidth(std::string_view text, bool dynamicColors);

}  // namespace korvane::termui
