// The corrections panel of the main page: "NTRIP Client" opens the NTRIP page, "Log" focuses the data
// view. Its buttons act only in an interactive run.
#include "internal/termui/theme.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_widgets.h"

namespace korvane::tui {

void App::setupDevicePanel() {
    namespace colors = termui::colors;
    using termui::Flex;
    view_.baseBtn = whiteLabelButton("NTRIP Client", colors::DarkBlue);
    view_.baseBtn->setSelectedFunc([this] {
        loadNtripConfig();
        showPage("ntrip_config");
    });
    view_.logBtn = whiteLabelButton("Log", colors::DarkBlue);
    view_.logBtn->setSelectedFunc([this] {
        app_.setFocus(view_.dataView);
        app_.draw();
    });
    auto row = std::make_shared<Flex>(Flex::Direction::Columns);
    row->addItem(nullptr, 1, 0, false);
    row->addItem(view_.baseBtn, 0, 1, false);
    row->addItem(nullptr, 1, 0, false);
    row->addItem(view_.logBtn, 0, 1, false);
    row->addItem(nullptr, 1, 0, false);
    view_.deviceContainer = std::make_shared<Flex>(Flex::Direction::Rows);
    view_.deviceContainer->setBorder(true);
    view_.deviceContainer->setTitle(" Corrections ");
    view_.deviceContainer->setTitleAlign(termui::Align::Left);
    view_.deviceContainer->addItem(nullptr, 1, 0, false);
    view_.deviceContainer->addItem(row, 1, 0, false);
    view_.deviceContainer->addItem(nullptr, 1, 0, false);
}

void App::showPage(std::string_view name) {
    view_.pages->switchToPage(name);
    // The page's controls get their places when it is drawn; the first of them takes the focus.
    app_.setFocus(nullptr);
    app_.draw();
    app_.focusNext();
}

}  // namespace korvane::tui
