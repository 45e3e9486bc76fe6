// The corrections and configuration panels of the main page, and the NTRIP client page. The actions
// of their controls take effect only in an interactive run; the pages' work binds them.
#include "internal/termui/theme.h"
#include "internal/tui/tui.h"

namespace korvane::tui {
namespace {

using termui::Align;
using termui::Flex;
namespace colors = termui::colors;

std::shared_ptr<termui::Button> button(std::string text, termui::Color background) {
    auto b = std::make_shared<termui::Button>(std::move(text));
    b->setBackgroundColor(background);
    b->setLabelColor(colors::White);
    return b;
}

std::shared_ptr<termui::DropDown> dropDown(std::vector<std::string> options) {
    auto d = std::make_shared<termui::DropDown>();
    d->setOptions(std::move(options), nullptr);
    d->setFieldBackgroundColor(colors::DarkSlateGrey);
    d->setFieldTextColor(termui::theme().primaryText);
    return d;
}

}  // namespace

void App::setupDevicePanel() {
    baseBtn = button("NTRIP Client", colors::DarkBlue);
    logBtn = button("Log", colors::DarkBlue);
    logBtn->setSelectedFunc([this] {
        app_.setFocus(dataView);
        app_.draw();
    });
    auto row = std::make_shared<Flex>(Flex::Direction::Columns);
    row->addItem(nullptr, 1, 0, false);
    row->addItem(baseBtn, 0, 1, false);
    row->addItem(nullptr, 1, 0, false);
    row->addItem(logBtn, 0, 1, false);
    row->addItem(nullptr, 1, 0, false);
    deviceContainer = std::make_shared<Flex>(Flex::Direction::Rows);
    deviceContainer->setBorder(true);
    deviceContainer->setTitle(" Corrections ");
    deviceContainer->setTitleAlign(Align::Left);
    deviceContainer->addItem(nullptr, 1, 0, false);
    deviceContainer->addItem(row, 1, 0, false);
    deviceContainer->addItem(nullptr, 1, 0, false);
}

std::shared_ptr<Flex> App::setupConfigPanel() {
    gnssConfigBtn = button("Config", colors::DarkBlue);
    simpleCmdDropDown = dropDown({"Factory Set"});
    simpleCmdDropDown->setCurrentOption(0);
    simpleCmdDropDown->setDisabled(true);
    simpleCmdSetBtn = button("Set", colors::Grey);
    simpleCmdSetBtn->setDisabled(true);
    // The mode page, built after this panel, replaces these two with its own.
    modeDropDown = dropDown({"Base", "Rover", "Custom"});
    modeDropDown->setCurrentOption(1);
    applyModeBtn = button("Apply", colors::Teal);
    baudConfigDropDown = dropDown({"115200", "230400", "460800", "921600"});
    baudConfigDropDown->setCurrentOption(0);
    applyBaudBtn = std::make_shared<termui::Button>("Apply");
    applyBaudBtn->setSelectedFunc([] {});

    auto configRow = std::make_shared<Flex>(Flex::Direction::Columns);
    configRow->addItem(nullptr, 1, 0, false);
    configRow->addItem(gnssConfigBtn, 0, 1, false);
    configRow->addItem(nullptr, 1, 0, false);
    auto factoryRow = std::make_shared<Flex>(Flex::Direction::Columns);
    factoryRow->addItem(nullptr, 1, 0, false);
    factoryRow->addItem(centerVertically(simpleCmdDropDown), 0, 1, false);
    factoryRow->addItem(nullptr, 1, 0, false);
    factoryRow->addItem(simpleCmdSetBtn, 6, 0, false);
    factoryRow->addItem(nullptr, 1, 0, false);

    auto panel = std::make_shared<Flex>(Flex::Direction::Rows);
    panel->setBorder(true);
    panel->setTitle(" Configuration ");
    panel->setTitleAlign(Align::Left);
    panel->addItem(nullptr, 1, 0, false);
    panel->addItem(configRow, 1, 0, false);
    panel->addItem(nullptr, 1, 0, false);
    panel->addItem(factoryRow, 1, 0, false);
    panel->addItem(nullptr, 0, 1, false);
    return panel;
}

std::shared_ptr<Flex> App::setupNtripPage() {
    // The form's fields are added by the NTRIP page's work; nothing of the core writes to them.
    auto form = std::make_shared<Flex>(Flex::Direction::Rows);
    form->setBorder(true);
    form->setTitle(" NTRIP Configuration ");
    form->setTitleAlign(Align::Center);
    auto page = std::make_shared<Flex>(Flex::Direction::Columns);
    page->addItem(nullptr, 0, 1, false);
    page->addItem(form, 60, 0, true);
    page->addItem(nullptr, 0, 1, false);
    return page;
}

}  // namespace korvane::tui
