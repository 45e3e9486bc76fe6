/*
 * Builds the panels, checkbox rows, select-and-action rows and the RTCM grid from nested Flex
 * containers. Each checkbox goes both into the layout and into a map the caller supplies, so its
 * state can be reached by name later. The builder methods are const and keep nothing: ownership
 * lies with the returned containers and that map.
 */
#include "internal/tui/uibuilder/simple_builder.h"

#include "internal/termui/text_view.h"
#include "internal/termui/theme.h"
#include "internal/tui/uimodel/msg_config.h"

namespace korvane::uibuilder {
namespace {

using termui::Flex;

std::shared_ptr<termui::Checkbox> checkbox(const std::string& name, CheckboxMap& into) {
    auto c = std::make_shared<termui::Checkbox>();
    c->setLabel(name + " ");
    // A repeated name replaces the map entry, so the earlier checkbox stays in its layout but can
    // no longer be reached through the map.
    into[name] = c;
    return c;
}

}  // namespace

std::shared_ptr<Flex> centerVertically(std::shared_ptr<termui::Box> widget) {
    auto rows = std::make_shared<Flex>(Flex::Direction::Rows);
    // Equal empty items above and below hold the one-row widget in the middle.
    rows->addItem(nullptr, 0, 1, false);
    rows->addItem(std::move(widget), 1, 0, false);
    rows->addItem(nullptr, 0, 1, false);
    return rows;
}

// Compares against the options already in the dropdown, so they must be set first. The first match
// wins: options "1", "5" with default "5" select index 1.
void setDropdownDefault(termui::DropDown& dropdown, const uimodel::OptionSpec& option) {
    const auto& opts = dropdown.options();
    for (std::size_t i = 0; i < opts.size(); ++i) {
        if (opts[i] == option.defaultValue) {
            dropdown.setCurrentOption(static_cast<int>(i));
            return;
        }
    }
    // No option equals the default, or there are none, so nothing is selected.
    dropdown.setCurrentOption(-1);
}

std::shared_ptr<Flex> SimplePanelBuilder::NewPanel(const std::string& title) const {
    auto p = std::make_shared<Flex>(Flex::Direction::Rows);
    p->setBorder(true);
    p->setTitle(title);
    p->setTitleAlign(termui::Align::Center);
    return p;
}

std::shared_ptr<Flex> SimplePanelBuilder::NewCheckboxRow(const std::vector<std::string>& names,
                                                         CheckboxMap& into) const {
    auto row = std::make_shared<Flex>(Flex::Direction::Columns);
    row->addItem(nullptr, 1, 0, false);
    // The width follows the name's byte length: a four-character name gets 4 + 5 = 9 columns, one
    // of them for the space that checkbox() appends to the label.
    for (const auto& n : names) row->addItem(checkbox(n, into), static_cast<int>(n.size()) + 5, 0, false);
    row->addItem(nullptr, 0, 1, false);
    return row;
}

std::shared_ptr<Flex> SimplePanelBuilder::NewSelectActionRow(const std::string& label,
                                                             std::shared_ptr<termui::Box> control,
                                                             std::shared_ptr<termui::Box> action) const {
    auto text = std::make_shared<termui::TextView>();
    text->setTextColor(termui::theme().secondaryText);
    text->setText(label);
    auto row = std::make_shared<Flex>(Flex::Direction::Columns);
    // Six columns exactly fit a four-letter option label once NewSelectActionRowFromOption has
    // added its space and colon, as in " Rate:".
    row->addItem(centerVertically(text), 6, 0, false);
    row->addItem(centerVertically(std::move(control)), 0, 1, true);
    row->addItem(nullptr, 1, 0, false);
    // The action is placed without centring, unlike the label and control, so it gets the row's
    // full height.
    row->addItem(std::move(action), 8, 0, false);
    row->addItem(nullptr, 1, 0, false);
    return row;
}

std::shared_ptr<Flex> SimplePanelBuilder::NewSelectActionRowFromOption(
    std::shared_ptr<termui::DropDown> dropdown, std::shared_ptr<termui::Box> action,
    const uimodel::OptionSpec& option) const {
    // Must come before the default is chosen, because setDropdownDefault searches these options;
    // with a null callback, that choice notifies no one.
    dropdown->setOptions(option.options, nullptr);
    setDropdownDefault(*dropdown, option);
    return NewSelectActionRow(" " + option.label + ":", std::move(dropdown), std::move(action));
}

RTCMGrid SimplePanelBuilder::NewRTCMGrid(CheckboxMap& into) const {
    RTCMGrid out;
    out.grid = std::make_shared<Flex>(Flex::Direction::Columns);
    out.grid->addItem(nullptr, 1, 0, false);
    // Each pair becomes one column, its two checkboxes separated by an empty line: 1 + 1 + 1 = 3
    // rows.
    for (const auto& [first, second] : uimodel::rtcmMessagePairs) {
        auto column = std::make_shared<Flex>(Flex::Direction::Rows);
        column->addItem(checkbox(std::string(first), into), 1, 0, false);
        column->addItem(nullptr, 1, 0, false);
        column->addItem(checkbox(std::string(second), into), 1, 0, false);
        out.grid->addItem(column, 8, 0, false);
    }
    // Returned apart from the grid, so the caller decides where it goes; its checkbox still shares
    // the same map.
    out.row1005 = std::make_shared<Flex>(Flex::Direction::Columns);
    out.row1005->addItem(nullptr, 1, 0, false);
    out.row1005->addItem(checkbox("1005", into), 10, 0, false);
    out.row1005->addItem(nullptr, 0, 1, false);
    return out;
}

}  // namespace korvane::uibuilder
