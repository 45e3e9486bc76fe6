/*
 * Paints what labelled controls share: drawLabel returns the cells used, from which a control
 * works out where its field starts, and clearField blanks that field before the text goes in.
 */
#include "internal/termui/labelled_field.h"

namespace korvane::termui {

LabelledField::LabelledField()
    : labelColor_(theme().secondaryText),
      fieldBackground_(theme().contrastBackground),
      fieldText_(theme().primaryText) {}

int LabelledField::drawLabel(Screen& screen) {
    drawFrame(screen);
    const Rect r = innerRect();
    if (r.width <= 0 || r.height <= 0) return -1;
    return printText(screen, r.x, r.y, r.width, label_, Align::Left, Style{labelColor_, backgroundColor(), 0},
                     true);
}

void LabelledField::clearField(Screen& screen, int x, int y, int width) const {
    const Style field = fieldStyle();
    // A width of zero or less paints nothing.
    for (int i = 0; i < width; ++i) screen.setCell(x + i, y, U' ', field);
}

}  // namespace korvane::termui
