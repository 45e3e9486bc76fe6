/*
 * Shows items in a scrolling column and tracks the current one. Up and Down go through
 * setCurrentItem, which clamps the index and reports real moves, while Enter reports the current
 * item without moving. No scroll position is stored: draw derives the first visible item from
 * current_ each time.
 */
#include "internal/termui/list.h"

#include <algorithm>

namespace korvane::termui {

List::List()
    : mainText_(theme().primaryText),
      secondaryText_(theme().tertiaryText),
      selectedText_(theme().primitiveBackground),
      selectedBackground_(theme().primaryText) {}

void List::addItem(std::string main, std::string secondary) {
    items_.push_back(Item{std::move(main), std::move(secondary)});
    // The first item becomes current just by being added, so it is announced although current_ was
    // already 0.
    if (items_.size() == 1 && changed_) changed_(0, items_[0].main, items_[0].secondary);
}

void List::clear() {
    items_.clear();
    // Index 0 is ready for the next first item; the changed callback does not run here.
    current_ = 0;
}

std::pair<std::string, std::string> List::itemText(int index) const {
    if (index < 0 || index >= itemCount()) return {};
    const auto& it = items_[static_cast<std::size_t>(index)];
    return {it.main, it.secondary};
}

void List::setCurrentItem(int index) {
    if (items_.empty()) return;
    index = std::clamp(index, 0, itemCount() - 1);
    // Up on the first item clamps -1 back to 0 and stops here, so no change is reported.
    if (index == current_) return;
    current_ = index;
    const auto& it = items_[static_cast<std::size_t>(index)];
    if (changed_) changed_(index, it.main, it.secondary);
}

bool List::handleKey(const KeyEvent& ev) {
    if (items_.empty()) return false;
    switch (ev.key) {
        case Key::Up:
            setCurrentItem(current_ - 1);
            return true;
        case Key::Down:
            setCurrentItem(current_ + 1);
            return true;
        case Key::Enter: {
            const auto& it = items_[static_cast<std::size_t>(current_)];
            if (selected_) selected_(current_, it.main, it.secondary);
            return true;
        }
        default:
            return false;
    }
}

void List::draw(Screen& screen) {
    drawFrame(screen);
    Rect r = innerRect();
    int perItem = showSecondary_ ? 2 : 1;
    // With 5 rows and two rows per item, visible is 2; current item 4 then makes first 3. At least
    // 1 is kept for very low lists.
    int visible = std::max(r.height / perItem, 1);
    // Keep the current item on screen.
    int first = std::max(0, current_ - visible + 1);
    int y = r.y;
    for (int i = first; i < itemCount() && y < r.y + r.height; ++i) {
        const auto& it = items_[static_cast<std::size_t>(i)];
        bool sel = i == current_;
        Style main{sel ? selectedText_ : mainText_, sel ? selectedBackground_ : backgroundColor(), 0};
        if (sel) {
            // Fills the whole row first, so the highlight reaches past the end of the text.
            for (int x = 0; x < r.width; ++x) screen.setCell(r.x + x, y, U' ', main);
        }
        printText(screen, r.x, y++, r.width, it.main, Align::Left, main, true);
        if (showSecondary_ && y < r.y + r.height) {
            printText(screen, r.x, y++, r.width, it.secondary, Align::Left,
                      Style{secondaryText_, backgroundColor(), 0}, true);
        }
    }
}

}  // namespace korvane::termui
