// The GNSS mode page and its three receiver-setting panels (satellite signals, single message rate,
// elevation mask). The core writes the receiver's replies into their check boxes, fields and status
// lines; the controls' actions (tui_mode_actions.cpp) take effect only in an interactive run.
#include "internal/termui/theme.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_widgets.h"
#include "internal/tui/uibuilder/simple_builder.h"
#include "internal/tui/uimodel/gnss_mode.h"
#include "internal/tui/uimodel/msg_config.h"

namespace korvane::tui {
namespace {

using termui::Align;
using termui::Flex;
namespace colors = termui::colors;

std::shared_ptr<termui::DropDown> dropDown(std::vector<std::string> options, int selected) {
    auto d = fieldDropDown(std::move(options));
    d->setCurrentOption(selected);
    return d;
}

std::shared_ptr<termui::Button> disabledButton(std::string text) {
    auto b = whiteLabelButton(std::move(text), colors::Grey);
    b->setDisabled(true);
    return b;
}

std::shared_ptr<termui::TextView> statusLine(std::string text) {
    auto v = std::make_shared<termui::TextView>();
    v->setDynamicColors(true);
    v->setText(text);
    return v;
}

std::shared_ptr<termui::InputField> input(std::string text, int width,
                                          termui::InputField::AcceptanceFunc accept) {
    auto f = std::make_shared<termui::InputField>();
    f->setText(std::move(text));
    f->setFieldWidth(width);
    f->setFieldBackgroundColor(colors::DarkSlateGrey);
    f->setAcceptanceFunc(std::move(accept));
    return f;
}

std::shared_ptr<Flex> panel(std::string title) {
    auto p = std::make_shared<Flex>(Flex::Direction::Rows);
    p->setBorder(true);
    p->setTitle(std::move(title));
    p->setTitleAlign(Align::Left);
    return p;
}

// Two buttons 8 (or `width`) cells wide: [spacer 1] [a] [spacer 1] [b] [filler].
std::shared_ptr<Flex> buttonRow(std::shared_ptr<termui::Button> a, std::shared_ptr<termui::Button> b,
                                int width) {
    auto row = std::make_shared<Flex>(Flex::Direction::Columns);
    row->addItem(nullptr, 1, 0, false);
    row->addItem(std::move(a), width, 0, false);
    row->addItem(nullptr, 1, 0, false);
    row->addItem(std::move(b), width, 0, false);
    row->addItem(nullptr, 0, 1, false);
    return row;
}

std::shared_ptr<Flex> fieldRow(std::string text, int labelWidth, std::shared_ptr<termui::Box> field,
                               int width, std::string unit = {}) {
    auto row = std::make_shared<Flex>(Flex::Direction::Columns);
    row->addItem(labelText(std::move(text)), labelWidth, 0, false);
    row->addItem(std::move(field), width, 0, true);
    if (!unit.empty()) row->addItem(labelText(std::move(unit)), 3, 0, false);
    row->addItem(nullptr, 0, 1, false);
    return row;
}

}  // namespace

std::shared_ptr<Flex> App::setupNavSatPanel() {
    pollBtn = disabledButton("Poll");
    navSatSetBtn = disabledButton("Set");
    pollBtn->setSelectedFunc([this] { pollNavSatConfig(); });
    navSatSetBtn->setSelectedFunc([this] { sendNavSatConfig(); });
    navSatStatus = statusLine(" Press [yellow]Poll[-] to query satellite config...");
    navSatContainer = std::make_shared<Flex>(Flex::Direction::Rows);
    navSatCheckboxes.clear();
    navSatPanel = panel(" Satellite Configuration ");
    navSatPanel->addItem(nullptr, 1, 0, false);
    navSatPanel->addItem(buttonRow(pollBtn, navSatSetBtn, 8), 1, 0, false);
    navSatPanel->addItem(navSatStatus, 1, 0, false);
    navSatPanel->addItem(nullptr, 1, 0, false);
    navSatPanel->addItem(navSatContainer, 0, 0, false);  // 0 rows until a reply fills the grid
    return navSatPanel;
}

std::shared_ptr<Flex> App::setupCfgMsgPanel() {
    cfgMsgGroupDrop = dropDown({"NMEA  (0xF0)", "RTCM  (0xF8)", "NAV   (0x01)"}, 0);
    cfgMsgClassInput = input("00", 6, nullptr);
    cfgMsgPeriodInput = input("1", 6, termui::acceptInteger);
    cfgMsgPollBtn = disabledButton("Poll");
    cfgMsgSetBtn = disabledButton("Set");
    cfgMsgPollBtn->setSelectedFunc([this] { pollCfgMsg(); });
    cfgMsgSetBtn->setSelectedFunc([this] { sendCfgMsg(); });
    cfgMsgStatus = statusLine("");
    auto p = panel(" Config Messages ");
    p->addItem(nullptr, 1, 0, false);
    p->addItem(fieldRow(" Group ID:", 10, cfgMsgGroupDrop, 16), 1, 0, false);
    p->addItem(nullptr, 1, 0, false);
    p->addItem(fieldRow(" Class ID:", 10, cfgMsgClassInput, 6), 1, 0, false);
    p->addItem(nullptr, 1, 0, false);
    p->addItem(fieldRow(" Period:", 10, cfgMsgPeriodInput, 6), 1, 0, false);
    p->addItem(nullptr, 1, 0, false);
    p->addItem(buttonRow(cfgMsgPollBtn, cfgMsgSetBtn, 7), 1, 0, false);
    p->addItem(cfgMsgStatus, 1, 0, false);
    p->addItem(nullptr, 0, 1, false);
    return p;
}

std::shared_ptr<Flex> App::setupElevPanel() {
    elevPollBtn = disabledButton("Poll");
    elevSetBtn = disabledButton("Set");
    elevPollBtn->setSelectedFunc([this] { pollElevConfig(); });
    elevSetBtn->setSelectedFunc([this] { sendElevConfig(); });
    elevStatus = statusLine(" Press [yellow]Poll[-] to query elevation mask...");
    elevTrkInput = input("0.0", 8, termui::acceptFloat);
    elevNaviInput = input("0.0", 8, termui::acceptFloat);
    auto p = panel(" Elevation Mask ");
    p->addItem(nullptr, 1, 0, false);
    p->addItem(buttonRow(elevPollBtn, elevSetBtn, 8), 1, 0, false);
    p->addItem(elevStatus, 1, 0, false);
    p->addItem(nullptr, 1, 0, false);
    p->addItem(fieldRow(" Track Mask:", 13, elevTrkInput, 8, " °"), 1, 0, false);
    p->addItem(nullptr, 1, 0, false);
    p->addItem(fieldRow(" Navi Mask:", 13, elevNaviInput, 8, " °"), 1, 0, false);
    p->addItem(nullptr, 0, 1, false);
    return p;
}

std::shared_ptr<Flex> App::setupGnssModePage() {
    auto left = panel(" GNSS Mode Configuration ");
    auto navSat = setupNavSatPanel();
    auto cfgMsg = setupCfgMsgPanel();
    auto middleColumn = std::make_shared<Flex>(Flex::Direction::Rows);
    middleColumn->addItem(navSat, 0, 1, false);
    middleColumn->addItem(cfgMsg, 14, 0, false);
    auto elev = setupElevPanel();

    auto back = whiteLabelButton(" < Back ", colors::DarkRed);
    back->setSelectedFunc([this] { leaveModePage(); });
    auto backRow = std::make_shared<Flex>(Flex::Direction::Columns);
    backRow->addItem(nullptr, 1, 0, false);
    backRow->addItem(back, 10, 0, false);
    backRow->addItem(nullptr, 0, 1, false);

    // These replace the configuration panel's mode dropdown and button, so the control-state update
    // acts on this page's widgets. "Load" and "Apply" are never placed and stay disabled.
    const uibuilder::SimplePanelBuilder ui;
    modeDropDown = fieldDropDown({});
    applyModeBtn = disabledButton("Load");
    applyModeBtn->setSelectedFunc([] {});
    rateDropDown = fieldDropDown({});
    applyRateBtn = disabledButton("Apply");
    applyRateBtn->setSelectedFunc(
        [this] { applyRate(uimodel::ParseHzOrDefault(rateDropDown->currentOption().second, 1)); });
    auto poll = whiteLabelButton("Poll", colors::DarkMagenta);
    poll->setSelectedFunc([this] { pollMsgConfig(); });
    msgSetBtn = whiteLabelButton("Set", colors::DarkCyan);
    msgSetBtn->setSelectedFunc([this] { sendMsgConfig(); });
    auto modeRow = ui.NewSelectActionRowFromOption(modeDropDown, poll, uimodel::gnssModeOption());
    auto rateRow = ui.NewSelectActionRowFromOption(rateDropDown, msgSetBtn, uimodel::gnssRateOption());
    // Attached after the row has made its default selection, so that building the page neither
    // refreshes nor shows the command-file list.
    modeDropDown->setSelectedFunc([this](const std::string& text, int) { onModeSelected(text); });

    msgStatusLabel = std::make_shared<termui::TextView>();
    msgStatusLabel->setTextColor(colors::Yellow);

    const auto& order = uimodel::nmeaMessageOrder;
    auto nmea = ui.NewPanel(" NMEA Messages ");
    nmea->addItem(ui.NewCheckboxRow({order.begin(), order.begin() + 4}, nmeaCheckboxes), 1, 0, false);
    nmea->addItem(nullptr, 1, 0, false);
    nmea->addItem(ui.NewCheckboxRow({order.begin() + 4, order.end()}, nmeaCheckboxes), 1, 0, false);

    auto grid = ui.NewRTCMGrid(rtcmCheckboxes);
    auto rtcm = ui.NewPanel(" RTCM Messages ");
    rtcm->addItem(grid.grid, 3, 0, false);
    rtcm->addItem(nullptr, 1, 0, false);
    rtcm->addItem(grid.row1005, 1, 0, false);

    auto nav = ui.NewPanel(" NAV Messages ");
    nav->addItem(
        ui.NewCheckboxRow({uimodel::navMessageOrder.begin(), uimodel::navMessageOrder.end()}, navCheckboxes),
        1, 0, false);

    auto tips = std::make_shared<termui::TextView>();
    tips->setDynamicColors(true);
    tips->setWordWrap(true);
    tips->setText(
        " [darkgray]Tips: Select a Mode to auto-configure Messages, then click Set.\n"
        " You can also check/uncheck Messages manually, then click Set.[-]");

    // Rows; a 1-row spacer follows the mode row, the status, and each panel.
    left->addItem(nullptr, 1, 0, false);
    left->addItem(modeRow, 1, 0, false);
    left->addItem(nullptr, 1, 0, false);
    left->addItem(rateRow, 1, 0, false);
    left->addItem(msgStatusLabel, 1, 0, false);
    left->addItem(nullptr, 1, 0, false);
    left->addItem(nmea, 5, 0, false);
    left->addItem(nullptr, 1, 0, false);
    left->addItem(rtcm, 7, 0, false);
    left->addItem(nullptr, 1, 0, false);
    left->addItem(nav, 3, 0, false);
    left->addItem(nullptr, 1, 0, false);
    left->addItem(fileList, 0, 0, false);  // shown only while "Custom" is selected
    left->addItem(nullptr, 0, 1, false);
    left->addItem(tips, 5, 0, false);
    modeLeftColumn = left;

    auto body = std::make_shared<Flex>(Flex::Direction::Columns);
    body->addItem(left, 0, 1, true);
    body->addItem(middleColumn, 0, 1, false);
    body->addItem(elev, 0, 1, false);

    auto root = std::make_shared<Flex>(Flex::Direction::Rows);
    root->addItem(nullptr, 1, 0, false);
    root->addItem(backRow, 1, 0, false);
    root->addItem(nullptr, 1, 0, false);
    root->addItem(body, 0, 1, true);
    return root;
}

}  // namespace korvane::tui
