/*
 * Draws a centred label and runs the stored action on Enter or a click; a disabled button reports
 * both as unused.
 */
#include "internal/termui/button.h"

namespace korvane::termui {

Button::Button(std::string label) : label_(std::move(label)), labelColor_(theme().primaryText) {
    setBackgroundColor(theme().contrastBackground);
}

bool Button::handleKey(const KeyEvent& ev) {
    if (disabled_ || ev.key != Key::Enter) return false;
    if (action_) action_();
    return true;
}

bool Button::handleClick() {
    if (disabled_) return false;
    if (action_) action_();
    return true;
}

void Button::draw(Screen& screen) {
    drawFrame(screen);
    Rect r = innerRect();
    if (r.width <= 0 || r.height <= 0) return;
    // Picks the middle row, or the upper of two: offset 1 for heights 3 and 4.
    printText(screen, r.x, r.y + (r.height - 1) / 2, r.width, label_, Align::Center,
              Style{labelColor_, backgroundColor(), focusAttrs()}, true);
}

}  // namespace korvane::termui
