#include "internal/termui/dropdown.h"

#include <algorithm>

#include "internal/termui/tags.h"

namespace korvane::termui {

DropDown::DropDown()
    : labelColor_(theme().secondaryText),
      fieldBackground_(theme().contrastBackground),
      fieldText_(theme().primaryText) {}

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
    setCurrentOption((current_ + 1) % static_cast<int>(options_.size()));
    return true;
}

void DropDown::draw(Screen& screen) {
    drawFrame(screen);
    Rect r = innerRect();
    if (r.width <= 0 || r.height <= 0) return;
    int used = printText(screen, r.x, r.y, r.width, label_, Align::Left,
                         Style{labelColor_, backgroundColor(), 0}, true);
    int width = fieldWidth_;
    if (width <= 0) {
        for (const auto& o : options_) width = std::max(width, textWidth(o, false));
        width = std::max(width, 1);
    }
    width = std::min(width, r.width - used);
    Style field{fieldText_, fieldBackground_, focusAttrs()};
    for (int i = 0; i < width; ++i) screen.setCell(r.x + used + i, r.y, U' ', field);
    printText(screen, r.x + used, r.y, width, currentOption().second, Align::Left, field, false);
}

}  // namespace korvane::termui
