/*
 * Fills a widget's rectangle, frames it and places single lines of aligned text. The background
 * goes first, then the border lines, the corners and the title, each over what is already there.
 */
#include "internal/termui/box.h"

#include <algorithm>

#include "internal/termui/tags.h"

namespace korvane::termui {

Box::Box()
    : borderColor_(theme().border), titleColor_(theme().title), background_(theme().primitiveBackground) {}

Rect Box::innerRect() const {
    if (!border_) return rect_;
    // The origin moves in by one cell and each side loses two: a width of 10 leaves 8, and a width
    // of 1 gives 0, not -1.
    return Rect{rect_.x + 1, rect_.y + 1, std::max(rect_.width - 2, 0), std::max(rect_.height - 2, 0)};
}

void Box::draw(Screen& screen) { drawFrame(screen); }

void Box::drawFrame(Screen& screen) {
    const Rect& r = rect_;
    if (r.width <= 0 || r.height <= 0) return;
    Style bg{theme().primaryText, background_, 0};
    for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x; x < r.x + r.width; ++x) screen.setCell(x, y, U' ', bg);
    }
    // The corners need two cells each way; a smaller box keeps just its background.
    if (!border_ || r.width < 2 || r.height < 2) return;
    Style line{borderColor_, background_, 0};
    int right = r.x + r.width - 1;
    int bottom = r.y + r.height - 1;
    for (int x = r.x + 1; x < right; ++x) {
        screen.setCell(x, r.y, U'─', line);
        screen.setCell(x, bottom, U'─', line);
    }
    for (int y = r.y + 1; y < bottom; ++y) {
        screen.setCell(r.x, y, U'│', line);
        screen.setCell(right, y, U'│', line);
    }
    screen.setCell(r.x, r.y, U'┌', line);
    screen.setCell(right, r.y, U'┐', line);
    screen.setCell(r.x, bottom, U'└', line);
    screen.setCell(right, bottom, U'┘', line);
    if (!title_.empty()) {
        // Two cells narrower than the box, so a long title is cut before the right corner.
        printText(screen, r.x + 1, r.y, r.width - 2, title_, titleAlign_, Style{titleColor_, background_, 0},
                  true);
    }
}

int printText(Screen& screen, int x, int y, int width, std::string_view text, Align align, const Style& style,
              bool dynamic) {
    if (width <= 0) return 0;
    Style state = style;
    auto chars = styleText(text, dynamic, state, style);
    int n = std::min(static_cast<int>(chars.size()), width);
    int start = x;
    // Five characters in 10 cells start 2 cells in, leaving 3 on the right. Text that is too long
    // starts at x under any alignment and loses its end.
    if (align == Align::Center) start = x + (width - n) / 2;
    if (align == Align::Right) start = x + width - n;
    for (int i = 0; i < n; ++i) {
        screen.setCell(start + i, y, chars[static_cast<std::size_t>(i)].ch,
                       chars[static_cast<std::size_t>(i)].style);
    }
    return n;
}

}  // namespace korvane::termui
