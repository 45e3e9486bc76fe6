/*
 * Edits one line of text at its end and offers completions for it. Typed characters, Backspace and
 * a picked completion all go through setText, which stores the text, runs the changed callback and
 * then asks for new completions. draw paints the field itself, while drawOverlay paints the
 * completion list over the rows below. The two acceptance rules at the end judge the whole text a
 * key would produce, not just the new character.
 */
#include "internal/termui/input_field.h"

#include <algorithm>

#include "internal/termui/tags.h"

namespace korvane::termui {

void InputField::setText(std::string text) {
    text_ = std::move(text);
    if (changed_) changed_(text_);
    if (autocomplete_) {
        completions_ = autocomplete_(text_);
        // The old index pointed into the replaced list, so nothing is picked until Down or Up is
        // pressed again.
        completionIndex_ = -1;
    }
}

void InputField::setAutocompleteFunc(AutocompleteFunc fn) {
    autocomplete_ = std::move(fn);
    completions_ = autocomplete_ ? autocomplete_(text_) : std::vector<std::string>{};
    completionIndex_ = -1;
}

bool InputField::handleKey(const KeyEvent& ev) {
    if (disabled_) return false;
    if (ev.key == Key::Backspace) {
        auto chars = decodeUtf8(text_);
        // The text is cut by decoded characters, not bytes, so a multi-byte character goes as a
        // whole. On an empty text the key is used up without a changed callback.
        if (chars.empty()) return true;
        chars.pop_back();
        std::string t;
        for (char32_t c : chars) appendUtf8(t, c);
        setText(std::move(t));
        return true;
    }
    if (!completions_.empty() && (ev.key == Key::Down || ev.key == Key::Up)) {
        const int n = static_cast<int>(completions_.size());
        // Adding n keeps Up from going negative: with 3 entries, index 0 gives (0 + 3 - 1) % 3 =
        // 2, and Down from 2 gives 0.
        completionIndex_ = ev.key == Key::Down ? (completionIndex_ + 1) % n : (completionIndex_ + n - 1) % n;
        return true;
    }
    if (ev.key == Key::Enter && completionIndex_ >= 0 &&
        completionIndex_ < static_cast<int>(completions_.size())) {
        // setText takes its argument by value, so the entry is copied before completions_ is
        // replaced.
        setText(completions_[static_cast<std::size_t>(completionIndex_)]);
        return true;
    }
    if (ev.key != Key::Rune) return false;
    std::string next = text_;
    appendUtf8(next, ev.rune);
    // A refused character still counts as handled; the text stays and no callback runs.
    if (accept_ && !accept_(next, ev.rune)) return true;
    setText(std::move(next));
    return true;
}

void InputField::draw(Screen& screen) {
    const int used = drawLabel(screen);
    if (used < 0) return;
    const Rect r = innerRect();
    const int width = fieldWidth_ > 0 ? std::min(fieldWidth_, r.width - used) : r.width - used;
    clearField(screen, r.x + used, r.y, width);
    const Style field = fieldStyle();
    auto chars = decodeUtf8(text_);
    // The end of a long text stays visible, as where typing happens.
    std::size_t from = chars.size() > static_cast<std::size_t>(std::max(width, 0))
                           ? chars.size() - static_cast<std::size_t>(width)
                           : 0;
    // With 12 characters in 10 cells, from is 2, so character 2 lands in the first cell and the
    // last one in cell 9.
    for (std::size_t i = from; i < chars.size(); ++i) {
        screen.setCell(r.x + used + static_cast<int>(i - from), r.y, mask_ ? mask_ : chars[i], field);
    }
}

void InputField::drawOverlay(Screen& screen) {
    // The completion list hangs below the field, over whatever the tree drew there.
    if (!hasFocus() || completions_.empty()) return;
    Rect r = innerRect();
    if (r.width <= 0 || r.height <= 0) return;
    // Measured again instead of calling drawLabel, which would repaint the frame and the label.
    const int used = std::min(textWidth(label_, true), r.width);
    const int width = fieldWidth_ > 0 ? std::min(fieldWidth_, r.width - used) : r.width - used;
    for (std::size_t i = 0; i < completions_.size(); ++i) {
        const int y = r.y + 1 + static_cast<int>(i);
        if (y >= screen.height()) break;
        Style entry{fieldText_,
                    static_cast<int>(i) == completionIndex_ ? fieldBackground_ : backgroundColor(), 0};
        for (int c = 0; c < width; ++c) screen.setCell(r.x + used + c, y, U' ', entry);
        printText(screen, r.x + used, y, width, completions_[i], Align::Left, entry, false);
    }
}

namespace {

// True for an empty view as well, so callers check for emptiness themselves.
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool acceptInteger(const std::string& text, char32_t) {
    if (text == "-") return true;
    std::string_view s = text;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return !s.empty() && allDigits(s);
}

bool acceptFloat(const std::string& text, char32_t) {
    if (text == "-" || text == "." || text == "-.") return true;
    std::string_view s = text;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    auto dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    // One side of the dot may be empty: "5." and ".5" pass, a lone "+" does not. In "1.2.3" the
    // fraction is "2.3", whose dot fails the digit check.
    if (whole.empty() && frac.empty()) return false;
    return allDigits(whole) && allDigits(frac);
}

}  // namespace korvane::termui
