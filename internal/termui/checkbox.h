// A labelled check box.
#pragma once

#include <functional>
#include <string>

#include "internal/termui/box.h"

namespace korvane::termui {

class Checkbox : public Box {
  public:
    Checkbox();

    void setLabel(std::string label) { label_ = std::move(label); }
    const std::string& label() const { return label_; }
    void setLabelColor(Color c) { labelColor_ = c; }
    void setFieldBackgroundColor(Color c) { fieldBackground_ = c; }
    // Sets the state; when it changes, the change callback runs first thing, with the new state.
    void setChecked(bool on);
    bool isChecked() const { return checked_; }
    void setChangedFunc(std::function<void(bool)> fn) { changed_ = std::move(fn); }
    void setDisabled(bool on) { disabled_ = on; }
    bool isDisabled() const { return disabled_; }

    // Enter, the blank or a click toggles the box unless it is disabled.
    bool handleKey(const KeyEvent& ev) override;
    bool handleClick() override;
    bool acceptsFocus() const override { return !disabled_; }
    void draw(Screen& screen) override;

  private:
    std::string label_;
    Color labelColor_;
    Color fieldBackground_;
    bool checked_ = false;
    bool disabled_ = false;
    std::function<void(bool)> changed_;
};

}  // namespace korvane::termui
