// Small widget makers the page builders share: a button with a white label, a dropdown with the
// enabled field colours, a label in the theme's label colour.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/termui/button.h"
#include "internal/termui/dropdown.h"
#include "internal/termui/text_view.h"
#include "internal/termui/theme.h"

namespace korvane::tui {

inline std::shared_ptr<termui::Button> whiteLabelButton(std::string text, termui::Color background) {
    auto b = std::make_shared<termui::Button>(std::move(text));
    b->setBackgroundColor(background);
    b->setLabelColor(termui::colors::White);
    return b;
}

// Options set with no selection callback, nothing selected; field dark slate grey.
inline std::shared_ptr<termui::DropDown> fieldDropDown(std::vector<std::string> options) {
    auto d = std::make_shared<termui::DropDown>();
    d->setOptions(std::move(options), nullptr);
    d->setFieldBackgroundColor(termui::colors::DarkSlateGrey);
    d->setFieldTextColor(termui::theme().primaryText);
    return d;
}

inline std::shared_ptr<termui::TextView> labelText(std::string text) {
    auto v = std::make_shared<termui::TextView>();
    v->setTextColor(termui::theme().secondaryText);
    v->setText(text);
    return v;
}

}  // namespace korvane::tui
