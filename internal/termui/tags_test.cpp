/*
 * Checks tag parsing, escaping and UTF-8 conversion on short strings, without a screen. The
 * parsing tests pass a starting style and look at the characters, their styles and the style left
 * over at the end. Escaping is checked as a round trip through escapeTags() and stripTags().
 */
#include "internal/termui/tags.h"

#include <gtest/gtest.h>

namespace korvane::termui {
namespace {

std::string plain(const std::vector<StyledChar>& chars) {
    std::string out;
    for (const auto& c : chars) appendUtf8(out, c.ch);
    return out;
}

TEST(TagsTest, StyleTextAppliesTagsAndShowsTheRestAsWritten) {
    const Style base{colors::LightGrey, Color::palette(0), 0};
    struct Case {
        std::string in;
        std::string shown;
        Color lastFg;  // colour of the last character
    };
    const Case cases[] = {
        {" Connection: [red]disconnected[-] ", " Connection: disconnected ", colors::LightGrey},
        {"[yellow]Polling...", "Polling...", colors::Yellow},
        {"[#8b0000]x", "x", colors::DarkRed},
        {"[darkgray]tip", "tip", colors::DarkGrey},
        {"[fw] error: bad", "[fw] error: bad", colors::LightGrey},          // unknown name: literal
        {"[reset-rtk] round 1", "[reset-rtk] round 1", colors::LightGrey},  // not a tag
        {"a[]b", "a[]b", colors::LightGrey},
        {"[GGA[] ok", "[GGA] ok", colors::LightGrey},  // escaped
        {"open [ only", "open [ only", colors::LightGrey},
        {"[green]ok[-] and [[red]x", "ok and [x", colors::Red},
    };
    for (const auto& c : cases) {
        // styleText() changes `state`, so each case starts from a fresh copy.
        Style state = base;
        auto chars = styleText(c.in, true, state, base);
        EXPECT_EQ(plain(chars), c.shown) << c.in;
        // Stops here when nothing came back, since back() on an empty vector is undefined.
        ASSERT_FALSE(chars.empty());
        EXPECT_EQ(chars.back().style.fg, c.lastFg) << c.in << " got " << describe(chars.back().style.fg);
    }
}

TEST(TagsTest, BackgroundAttributesAndStateCarryOver) {
    const Style base{colors::White, colors::DarkBlue, 0};
    Style state = base;
    // The first tag sets all three fields and the second returns them to `base`. "[::b]" has two
    // empty colour fields, so it adds bold and leaves the colours alone.
    auto chars = styleText("[red:green:bu]A[-:-:-]B[::b]", true, state, base);
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[0].style, (Style{colors::Red, colors::Green, attr::Bold | attr::Underline}));
    EXPECT_EQ(chars[1].style, base);
    EXPECT_EQ(state.attrs, attr::Bold);  // the trailing tag is the state for what follows

    Style literal = base;
    EXPECT_EQ(plain(styleText("[red]x", false, literal, base)), "[red]x");
}

TEST(TagsTest, EscapedTextShowsExactlyAsGiven) {
    // Besides real tags the list holds text that already looks escaped ("[x[]"), lone brackets and
    // nested ones.
    for (std::string s : {"$GPGGA,1,[abc],*5C", "[red]", "[x[]", "[a][b]", "plain", "[", "]", "[[red]]"}) {
        EXPECT_EQ(stripTags(escapeTags(s)), s) << s;
    }
    EXPECT_EQ(escapeTags("[red]x"), "[red[]x");
}

TEST(TagsTest, Utf8DecodingReplacesInvalidBytes) {
    EXPECT_EQ(decodeUtf8("a│b"), U"a│b");
    // The literal is split because the hex escape would otherwise take the 'a' as another digit.
    // FF cannot start a character, and C3 lacks its second byte.
    EXPECT_EQ(decodeUtf8("\xff"
                         "a\xc3"),
              U"\uFFFDa\uFFFD");
    EXPECT_EQ(decodeUtf8("\xc0\x80"), U"\uFFFD\uFFFD");  // overlong NUL
    std::string back;
    // These characters take 2, 3, 2 and 4 bytes, which covers the multi-byte branches of
    // appendUtf8().
    for (char32_t c : std::u32string(U"°│é😀")) appendUtf8(back, c);
    EXPECT_EQ(back, "°│é😀");
    EXPECT_EQ(textWidth(" [green]Sent[-]", true), 5);
}

}  // namespace
}  // namespace korvane::termui
