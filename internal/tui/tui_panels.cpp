// The NTRIP client page and the external PPP panel as the tree holds them until those pages' work
// fills them in: the NTRIP form is empty but for its way back, the PPP buttons have no actions yet.
#include "internal/termui/theme.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_widgets.h"

namespace korvane::tui {
namespace {

using termui::Align;
using termui::Flex;
namespace colors = termui::colors;

}  // namespace

std::shared_ptr<Flex> App::setupNtripPage() {
    // The form's fields are added by the NTRIP page's work; nothing of the core writes to them.
    auto form = std::make_shared<Flex>(Flex::Direction::Rows);
    form->setBorder(true);
    form->setTitle(" NTRIP Configuration ");
    form->setTitleAlign(Align::Center);
    auto back = whiteLabelButton("Back", colors::DarkRed);
    back->setSelectedFunc([this] { showPage("main"); });
    auto backRow = std::make_shared<Flex>(Flex::Direction::Columns);
    backRow->addItem(nullptr, 0, 1, false);
    backRow->addItem(back, 10, 0, true);
    backRow->addItem(nullptr, 0, 1, false);
    form->addItem(nullptr, 0, 1, false);
    form->addItem(backRow, 1, 0, true);
    form->addItem(nullptr, 1, 0, false);
    auto page = std::make_shared<Flex>(Flex::Direction::Columns);
    page->addItem(nullptr, 0, 1, false);
    page->addItem(form, 60, 0, true);
    page->addItem(nullptr, 0, 1, false);
    return page;
}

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
