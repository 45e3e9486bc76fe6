/*
 * Turns text with bracketed colour tags into a flat list of styled characters, and converts
 * between UTF-8 and code points. styleText() drives the parsing: at a '[' it tries escapedRun(),
 * then applyTag(), and keeps the bracket as ordinary text when both refuse. The style in force
 * travels through the caller's `state`, so a text can be parsed piece by piece. stripTags() and
 * textWidth() run the same parser and drop the styles. escapeTags() and escapedRun() have to agree
 * on what a run is, or escaped text would not read back as given.
 */
#include "internal/termui/tags.h"

#include <optional>

namespace korvane::termui {
namespace {

// Characters that may stand inside an escaped run: "[x[]" prints "[x]" only for these.
bool escapable(char c) {
    // Bytes of multi-byte UTF-8 characters fall outside these ranges, so a run holding one is
    // never taken as escaped.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ',' || c == ';' || c == ':' || c == ' ' || c == '-' || c == '.' || c == '"' || c == '#';
}

struct TagFields {
    std::string_view fg, bg, attrs;
    int count = 0;
};

// Applies one colour field of a tag. Empty leaves the colour alone.
std::optional<Color> tagColor(std::string_view field, Color current, Color base) {
    if (field.empty()) return current;
    if (field == "-") return base;
    return parseColor(field);
}

// The letters build a fresh set that replaces the current one: "bu" gives 1 | 8 = 9, even if the
// text was italic before. One unknown letter refuses the whole tag.
std::optional<std::uint8_t> tagAttrs(std::string_view field, std::uint8_t current, std::uint8_t base) {
    if (field.empty()) return current;
    if (field == "-") return base;
    std::uint8_t a = 0;
    for (char c : field) {
        switch (c) {
            case 'l':
                a |= attr::Blink;
                break;
            case 'b':
                a |= attr::Bold;
                break;
            case 'i':
                a |= attr::Italic;
                break;
            case 'd':
                a |= attr::Dim;
                break;
            case 'r':
                a |= attr::Reverse;
                break;
            case 'u':
                a |= attr::Underline;
                break;
            case 's':
                a |= attr::Strike;
                break;
            default:
                return std::nullopt;
        }
    }
    return a;
}

// When `content` (the text between the brackets) is a valid tag, the style it leads to.
std::optional<Style> applyTag(std::string_view content, const Style& state, const Style& base) {
    if (content.empty()) return std::nullopt;
    std::string_view parts[3];
    int n = 0;
    std::size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the last field. A
    // trailing colon leaves an empty field, which changes nothing; a fourth field refuses the tag.
    for (std::size_t i = 0; i <= content.size(); ++i) {
        if (i == content.size() || content[i] == ':') {
            if (n == 3) return std::nullopt;
            parts[n++] = content.substr(start, i - start);
            start = i + 1;
        }
    }
    // Works on a copy, so a field refused later leaves no half-applied tag behind.
    Style next = state;
    auto fg = tagColor(parts[0], state.fg, base.fg);
    if (!fg) return std::nullopt;
    next.fg = *fg;
    if (n > 1) {
        auto bg = tagColor(parts[1], state.bg, base.bg);
        if (!bg) return std::nullopt;
        next.bg = *bg;
    }
    if (n > 2) {
        auto a = tagAttrs(parts[2], state.attrs, base.attrs);
        if (!a) return std::nullopt;
        next.attrs = *a;
    }
    return next;
}

// At text[i] == '[': the length of an escaped run "[abc[[]" and the literal it stands for ("[abc[]").
std::optional<std::size_t> escapedRun(std::string_view text, std::size_t i, std::string& literal) {
    // For "[abc[[]" with i = 0, j stops at 4 and k at 6, where the ']' stands. The literal takes
    // the first 5 characters, "[abc[", plus ']', and the length returned is 7.
    std::size_t j = i + 1;
    while (j < text.size() && escapable(text[j])) ++j;
    if (j == i + 1) return std::nullopt;
    std::size_t k = j;
    while (k < text.size() && text[k] == '[') ++k;
    // Without an extra '[' before the ']' this is not an escape; "[red]" ends here and is left for
    // applyTag().
    if (k == j || k >= text.size() || text[k] != ']') return std::nullopt;
    literal.assign(text.substr(i, k - 1 - i));  // drop one '[' before the closing bracket
    literal.push_back(']');
    return k + 1 - i;
}

void appendDecoded(std::vector<StyledChar>& out, std::string_view text, const Style& style) {
    for (char32_t c : decodeUtf8(text)) out.push_back({c, style});
}

}  // namespace

std::vector<StyledChar> styleText(std::string_view text, bool dynamicColors, Style& state,
                                  const Style& base) {
    std::vector<StyledChar> out;
    // Enough for the whole result: a decoded character uses up at least one byte, and tags and
    // escapes only shorten the text.
    out.reserve(text.size());
    if (!dynamicColors) {
        appendDecoded(out, text, state);
        return out;
    }
    std::size_t plain = 0;  // start of the pending run of ordinary text
    std::size_t i = 0;
    std::string literal;
    while (i < text.size()) {
        if (text[i] != '[') {
            ++i;
            continue;
        }
        if (auto len = escapedRun(text, i, literal)) {
            appendDecoded(out, text.substr(plain, i - plain), state);
            appendDecoded(out, literal, state);
            i += *len;
            plain = i;
            continue;
        }
        std::size_t close = text.find(']', i + 1);
        std::size_t open = text.find('[', i + 1);
        // A '[' that comes before the next ']' rules out a tag here. In "[[red]x" the first
        // bracket stays text and the scan finds the tag at the second one, giving "[x".
        if (close != std::string_view::npos && (open == std::string_view::npos || open > close)) {
            if (auto next = applyTag(text.substr(i + 1, close - i - 1), state, base)) {
                // The pending text goes out before `state` changes, because it was written under
                // the old style.
                appendDecoded(out, text.substr(plain, i - plain), state);
                state = *next;
                i = close + 1;
                plain = i;
                continue;
            }
        }
        ++i;
    }
    appendDecoded(out, text.substr(plain), state);
    return out;
}

std::string stripTags(std::string_view text) {
    Style state;
    std::string out;
    for (const auto& sc : styleText(text, true, state, Style{})) appendUtf8(out, sc.ch);
    return out;
}

std::string escapeTags(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '[') {
            std::size_t j = i + 1;
            while (j < text.size() && escapable(text[j])) ++j;
            std::size_t k = j;
            while (k < text.size() && text[k] == '[') ++k;
            // The run gains one '[' before its ']', which escapedRun() takes away again: "[red]"
            // becomes "[red[]", and "[x[]" becomes "[x[[]". Runs that escapedRun() would not
            // match, such as "[]", are copied unchanged.
            if (j > i + 1 && k < text.size() && text[k] == ']') {
                out.append(text.substr(i, k - i));
                out.append("[]");
                i = k + 1;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length; 0 marks a stray continuation byte or a
        // byte that cannot start a sequence.
        int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // A sequence cut off by the end of the text is refused here, before the loop below could
        // read past it.
        bool ok = len > 0 && i + static_cast<std::size_t>(len) <= text.size();
        for (int k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80) ok = false;
            // Each continuation byte adds six bits: C2 B0 gives 0x02 << 6 | 0x30 = 0xB0.
            cp = cp << 6 | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters either.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
            ok = false;
        }
        if (!ok) {
            out.push_back(U'\uFFFD');
            // Only one byte is skipped, so an intact character right after a broken lead byte
            // still decodes.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Expects a code point such as decodeUtf8() yields; surrogates and too large values are not
// checked. U+2502 takes the three-byte branch and becomes E2 94 82.
void appendUtf8(std::string& out, char32_t ch) {
    auto c = static_cast<std::uint32_t>(ch);
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

int textWidth(std::string_view text, bool dynamicColors) {
    Style state;
    return static_cast<int>(styleText(text, dynamicColors, state, Style{}).size());
}

}  // namespace korvane::termui
