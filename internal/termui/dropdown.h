// A labelled field that shows one option of a list.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/termui/labelled_field.h"

namespace korvane::termui {

class DropDown : public LabelledField {
  public:
    // Called with the option's text and index, or ("", -1) when the selection is cleared.
    using SelectedFunc = std::function<void(const std::string& text, int index)>;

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

    // Down and Up select the next and previous option, a click the next one (wrapping); a disabled
    // dropdown ignores them.
    bool handleKey(const KeyEvent& ev) override;
    bool handleClick() override;
    void draw(Screen& screen) override;

  private:
    std::vector<std::string> options_;
    SelectedFunc selected_;
    int current_ = -1;
};

}  // namespace korvane::termui
