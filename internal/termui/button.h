// A labelled button that runs its action when pressed.
#pragma once

#include <functional>
#include <string>

#include "internal/termui/box.h"

namespace korvane::termui {

class Button : public Box {
  public:
    explicit Button(std::string label = {});

    void setLabel(std::string label) { label_ = std::move(label); }
    const std::string& label() const { return label_; }
    void setLabelColor(Color c) { labelColor_ = c; }
    Color labelColor() const { return labelColor_; }
    void setSelectedFunc(std::function<void()> fn) { action_ = std::move(fn); }
    void setDisabled(bool on) { disabled_ = on; }
    bool isDisabled() const { return disabled_; }

    // Enter or a click runs the action, unless the button is disabled.
    bool handleKey(const KeyEvent& ev) override;
    bool handleClick() override;
    bool acceptsFocus() const override { return !disabled_; }
    void draw(Screen& screen) override;

  private:
    std::string label_;
    Color labelColor_;
    std::function<void()> action_;
    bool disabled_ = false;
};

}  // namespace korvane::termui
