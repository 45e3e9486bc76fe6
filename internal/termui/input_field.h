// A labelled one-line text field.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/termui/labelled_field.h"

namespace korvane::termui {

class InputField : public LabelledField {
  public:
    // Decides whether a typed character may go in: the text it would make and the character.
    using AcceptanceFunc = std::function<bool(const std::string& text, char32_t last)>;

    // Shown instead of every character (a password field); 0 shows the text.
    void setMaskCharacter(char32_t ch) { mask_ = ch; }
    void setAcceptanceFunc(AcceptanceFunc fn) { accept_ = std::move(fn); }
    // Runs after every change of the text, from code or typed, with the new text.
    void setChangedFunc(std::function<void(const std::string&)> fn) { changed_ = std::move(fn); }
    // Gives the completion entries for a text; asked at once and after every change of the text.
    // While the field has the focus and entries exist they are listed under it: Down and Up pick one,
    // Enter puts it into the field.
    using AutocompleteFunc = std::function<std::vector<std::string>(const std::string& text)>;
    void setAutocompleteFunc(AutocompleteFunc fn);
    const std::vector<std::string>& completions() const { return completions_; }

    void setText(std::string text);
    const std::string& text() const { return text_; }

    // Characters are appended when accepted; Backspace removes the last one.
    bool handleKey(const KeyEvent& ev) override;
    void draw(Screen& screen) override;
    void drawOverlay(Screen& screen) override;

  private:
    char32_t mask_ = 0;
    std::string text_;
    AcceptanceFunc accept_;
    std::function<void(const std::string&)> changed_;
    AutocompleteFunc autocomplete_;
    std::vector<std::string> completions_;
    int completionIndex_ = -1;
};

// Acceptance rules the pages use: whole numbers ("-" alone allowed while typing) and decimal
// numbers ("-", "." and "-." alone allowed while typing).
bool acceptInteger(const std::string& text, char32_t last);
bool acceptFloat(const std::string& text, char32_t last);

}  // namespace korvane::termui
