// A labelled field that shows one option of a list.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/termui/box.h"

namespace korvane::termui {

class DropDown : public Box {
  public:
    // Called with the option's text and index, or ("", -1) when the selection is cleared.
    using SelectedFunc = std::function<void(const std::string& text, int index)>;

    DropDown();

    void setLabel(std::string label) { label_ = std::move(label); }
    const std::string& label() const { return label_; }
    void setLabelColor(Color c) { labelColor_ = c; }
    void setFieldWidth(int cells) { fieldWidth_ = cells; }
    void setFieldBackgroundColor(Color c) { fieldBackground_ = c; }
    Color fieldBackgroundColor() const { return fieldBackground_; }
    void setFieldTextColor(Color c) { fieldText_ = c; }
    Color fieldTextColor() const { return fieldText_; }

    // Replaces the options and the selection callback; an empty callback clears it. Nothing is
    // selected afterwards.
    void setOptions(std::vector<std::string> options, SelectedFunc fn);
    void setSelectedFunc(SelectedFunc fn) { selected_ = std::move(fn); }
    const std::vector<std::string>& options() const { return options_; }
    // Selects an option from code and runs the selection callback when one is set. An index outside
    // the options selects nothing (index -1).
    void setCurrentOption(int index);
    // The selected index (-1 for none) and its text.
    std::pair<int, std::string> currentOption() const;

    void setDisabled(bool on) { disabled_ = on; }
    bool isDisabled() const { return disabled_; }

    // Down and Up select the next and previous option, a click the next one (wrapping); a disabled
    // dropdown ignores them.
    bool handleKey(const KeyEvent& ev) override;
    bool handleClick() override;
    bool acceptsFocus() const override { return !disabled_; }
    void draw(Screen& screen) override;

  private:
    std::string label_;
    Color labelColor_;
    int fieldWidth_ = 0;
    Color fieldBackground_;
    Color fieldText_;
    std::vector<std::string> options_;
    SelectedFunc selected_;
    int current_ = -1;
    bool disabled_ = false;
};

}  // namespace korvane::termui
