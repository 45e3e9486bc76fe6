/*
 * Toggles a stored state on Enter, space or a click, and draws it right after the label.
 */
#include "internal/termui/checkbox.h"

namespace korvane::termui {

Checkbox::Checkbox() : labelColor_(theme().secondaryText), fieldBackground_(theme().contrastBackground) {}

void Checkbox::setChecked(bool on) {
    if (checked_ == on) return;
    // Stored before the callback runs, so isChecked() already gives the new state there.
    checked_ = on;
    if (changed_) changed_(on);
}

bool Checkbox::handleKey(const KeyEvent& ev) {
    if (disabled_) return false;
    if (ev.key == Key::Enter || (ev.key == Key::Rune && ev.rune == U' ')) {
        setChecked(!checked_);
        return true;
    }
    return false;
}

bool Checkbox::handleClick() {
    if (disabled_) return false;
    setChecked(!checked_);
    return true;
}

void Checkbox::draw(Screen& screen) {
    drawFrame(screen);
    Rect r = innerRect();
    if (r.width <= 0 || r.height <= 0) return;
    int used = printText(screen, r.x, r.y, r.width, label_, Align::Left,
                         Style{labelColor_, backgroundColor(), 0}, true);
    // A 5-cell label in a width of 10 puts the box in the sixth cell; a label that fills the width
    // leaves no room, and no box is drawn.
    if (used < r.width)
        screen.setCell(r.x + used, r.y, checked_ ? U'X' : U' ',
                       Style{theme().primaryText, fieldBackground_, focusAttrs()});
}

}  // namespace korvane::termui
