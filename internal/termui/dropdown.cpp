/*
 * Keeps an index into a list of texts and paints the text it points at. Keys and clicks only work
 * out a new index and hand it to setCurrentOption, which stores it before it runs the callback.
 * draw reads the choice back through currentOption, so with index -1 the field stays blank.
 */
#include "internal/termui/dropdown.h"

#include <algorithm>

#include "internal/termui/tags.h"

namespace korvane::termui {

void DropDown::setOptions(std::vector<std::string> options, SelectedFunc fn) {
    options_ = std::move(options);
    selected_ = std::move(fn);
    current_ = -1;
}

void DropDown::setCurrentOption(int index) {
    if (index >= 0 && index < static_cast<int>(options_.size())) {
        current_ = index;
        if (selected_) selected_(options_[static_cast<std::size_t>(index)], index);
        return;
    }
    current_ = -1;
    if (selected_) selected_("", -1);
}

std::pair<int, std::string> DropDown::currentOption() const {
    if (current_ < 0) return {-1, ""};
    return {current_, options_[static_cast<std::size_t>(current_)]};
}

bool DropDown::handleKey(const KeyEvent& ev) {
    if (disabled_ || options_.empty()) return false;
    int n = static_cast<int>(options_.size());
    if (ev.key == Key::Down) {
        // With 3 options, Down on the last one gives min(3, 2) = 2: the selection stays, but the
        // callback runs again.
        setCurrentOption(std::min(current_ + 1, n - 1));
        return true;
    }
    if (ev.key == Key::Up) {
        setCurrentOption(std::max(current_ - 1, 0));
        return true;
    }
    return false;
}

bool DropDown::handleClick() {
    if (disabled_ || options_.empty()) return false;
    // With 3 options, no selection gives (-1 + 1) % 3 = 0, and the last one gives 3 % 3 = 0.
    setCurrentOption((current_ + 1) % static_cast<int>(options_.size()));
    return true;
}

void DropDown::draw(Screen& screen) {
    const int used = drawLabel(screen);
    if (used < 0) return;
    const Rect r = innerRect();
    int width = fieldWidth_;
    if (width <= 0) {
        for (const auto& o : options_) width = std::max(width, textWidth(o, false));
        width = std::max(width, 1);
    }
    // The label comes first; a field too wide for the rest is cut.
    width = std::min(width, r.width - used);
    clearField(screen, r.x + used, r.y, width);
    printText(screen, r.x + used, r.y, width, currentOption().second, Align::Left, fieldStyle(), false);
}

}  // namespace korvane::termui
