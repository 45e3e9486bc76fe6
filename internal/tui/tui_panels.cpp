// The external PPP panel as the tree holds it until the PPP work fills it in: its buttons have no
// actions yet.
#include "internal/termui/theme.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_widgets.h"

namespace korvane::tui {
namespace {

using termui::Align;
using termui::Flex;
namespace colors = termui::colors;

}  // namespace

std::shared_ptr<Flex> App::setupPppPanel() {
    pppToggleBtn = whiteLabelButton("Start", colors::DarkGreen);
    pppToggleBtn->setDisabled(true);
    pppPlotBtn = whiteLabelButton("Plot", colors::DarkSlateGrey);
    pppPlotBtn->setDisabled(true);
    auto row = std::make_shared<Flex>(Flex::Direction::Columns);
    row->addItem(nullptr, 1, 0, false);
    row->addItem(pppToggleBtn, 0, 1, false);
    row->addItem(nullptr, 1, 0, false);
    row->addItem(pppPlotBtn, 0, 1, false);
    row->addItem(nullptr, 1, 0, false);
    auto panel = std::make_shared<Flex>(Flex::Direction::Rows);
    panel->setBorder(true);
    panel->setTitle(" PPP ");
    panel->setTitleAlign(Align::Left);
    panel->addItem(nullptr, 1, 0, false);
    panel->addItem(row, 1, 0, false);
    panel->addItem(nullptr, 1, 0, false);
    return panel;
}

}  // namespace korvane::tui
