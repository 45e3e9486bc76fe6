// What the one-line controls with a label before their field share: the label and the field's
// width and colours, the disabled state, and the drawing of the label.
#pragma once

#include <string>
#include <utility>

#include "internal/termui/box.h"

namespace korvane::termui {

class LabelledField : public Box {
  public:
    void setLabel(std::string label) { label_ = std::move(label); }
    const std::string& label() const { return label_; }
    void setLabelColor(Color c) { labelColor_ = c; }
    // Cells of the field; 0 lets the control choose.
    void setFieldWidth(int cells) { fieldWidth_ = cells; }
    void setFieldBackgroundColor(Color c) { fieldBackground_ = c; }
    Color fieldBackgroundColor() const { return fieldBackground_; }
    void setFieldTextColor(Color c) { fieldText_ = c; }
    Color fieldTextColor() const { return fieldText_; }

    void setDisabled(bool on) { disabled_ = on; }
    bool isDisabled() const { return disabled_; }
    bool acceptsFocus() const override { return !disabled_; }

  protected:
    LabelledField();

    // Draws the frame and the label at the start of the inner rectangle; the cells the label took,
    // or -1 when that rectangle is empty and nothing more is to be drawn.
    int drawLabel(Screen& screen);
    // The field's text style: its colours, highlighted while focused.
    Style fieldStyle() const { return Style{fieldText_, fieldBackground_, focusAttrs()}; }
    // Blanks `width` cells of the field from (x, y) in that style.
    void clearField(Screen& screen, int x, int y, int width) const;

    std::string label_;
    Color labelColor_;
    int fieldWidth_ = 0;
    Color fieldBackground_;
    Color fieldText_;
    bool disabled_ = false;
};

}  // namespace korvane::termui
