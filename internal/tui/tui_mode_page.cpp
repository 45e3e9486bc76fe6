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

// Builds the page's widget tree and ties its buttons to their actions. Widgets that later code has
// to reach, such as inputs, status lines and check-box maps, are stored in view_, while pure
// layout stays local. setupGnssModePage creates the panels, wires the mode and rate controls and
// nests everything in Flex boxes, where an item has either a fixed size or a weight for the space
// left over. view_.fileList must exist beforehand, since it is placed here but not created. The
// callbacks capture the App by pointer, so it has to outlive the widgets.
std::shared_ptr<termui::DropDown> dropDown(std::vector<std::string> options, int selected) {
    auto d = fieldDropDown(std::move(options));
    d->setCurrentOption(selected);
    return d;
}

// Starts the button disabled, so its handler can be attached at once but does not act until the
// button is enabled.
std::shared_ptr<termui::Button> disabledButton(std::string text) {
    auto b = whiteLabelButton(std::move(text), colors::Grey);
    b->setDisabled(true);
    return b;
}

// Dynamic colours are on because the texts, here and in the actions, carry tags such as [red] and
// [-].
std::shared_ptr<termui::TextView> statusLine(std::string text) {
    auto v = std::make_shared<termui::TextView>();
    v->setDynamicColors(true);
    v->setText(text);
    return v;
}

// A null accept means no filter while typing. The action then has to check the text itself, as
// parseClassID does for the class ID.
std::shared_ptr<termui::InputField> input(std::string text, int width,
                                          termui::InputField::AcceptanceFunc accept) {
    auto f = std::make_shared<termui::InputField>();
    f->setText(std::move(text));
    f->setFieldWidth(width);
    f->setFieldBackgroundColor(colors::DarkSlateGrey);
    f->setAcceptanceFunc(std::move(accept));
    return f;
}

// The border takes a row at the top and one at the bottom, which a fixed height for the panel has
// to include.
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

// An empty unit adds no column. A mask row with its degree sign needs 13 + 8 + 3 = 24 cells, and
// the filler takes the rest.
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
    view_.pollBtn = disabledButton("Poll");
    view_.navSatSetBtn = disabledButton("Set");
    view_.pollBtn->setSelectedFunc([this] { pollNavSatConfig(); });
    view_.navSatSetBtn->setSelectedFunc([this] { sendNavSatConfig(); });
    view_.navSatStatus = statusLine(" Press [yellow]Poll[-] to query satellite config...");
    // Kept in view_ because buildNavSatGrid refills it and then resizes it inside navSatPanel.
    view_.navSatContainer = std::make_shared<Flex>(Flex::Direction::Rows);
    // While this map is empty, sendNavSatConfig refuses and asks for a poll first.
    view_.navSatCheckboxes.clear();
    view_.navSatPanel = panel(" Satellite Configuration ");
    view_.navSatPanel->addItem(nullptr, 1, 0, false);
    view_.navSatPanel->addItem(buttonRow(view_.pollBtn, view_.navSatSetBtn, 8), 1, 0, false);
    view_.navSatPanel->addItem(view_.navSatStatus, 1, 0, false);
    view_.navSatPanel->addItem(nullptr, 1, 0, false);
    view_.navSatPanel->addItem(view_.navSatContainer, 0, 0, false);  // 0 rows until a reply fills the grid
    return view_.navSatPanel;
}

std::shared_ptr<Flex> App::setupCfgMsgPanel() {
    // Must list the groups in the order of kCfgMsgGroups, because the actions use only the row
    // number: row 2 means 0x01. Row 0 is preselected, so there is a valid index from the start.
    view_.cfgMsgGroupDrop = dropDown({"NMEA  (0xF0)", "RTCM  (0xF8)", "NAV   (0x01)"}, 0);
    // Read as hexadecimal, so an integer filter would get in the way of entries such as "1F".
    view_.cfgMsgClassInput = input("00", 6, nullptr);
    view_.cfgMsgPeriodInput = input("1", 6, termui::acceptInteger);
    view_.cfgMsgPollBtn = disabledButton("Poll");
    view_.cfgMsgSetBtn = disabledButton("Set");
    view_.cfgMsgPollBtn->setSelectedFunc([this] { pollCfgMsg(); });
    view_.cfgMsgSetBtn->setSelectedFunc([this] { sendCfgMsg(); });
    view_.cfgMsgStatus = statusLine("");
    auto p = panel(" Config Messages ");
    p->addItem(nullptr, 1, 0, false);
    p->addItem(fieldRow(" Group ID:", 10, view_.cfgMsgGroupDrop, 16), 1, 0, false);
    p->addItem(nullptr, 1, 0, false);
    p->addItem(fieldRow(" Class ID:", 10, view_.cfgMsgClassInput, 6), 1, 0, false);
    p->addItem(nullptr, 1, 0, false);
    p->addItem(fieldRow(" Period:", 10, view_.cfgMsgPeriodInput, 6), 1, 0, false);
    p->addItem(nullptr, 1, 0, false);
    p->addItem(buttonRow(view_.cfgMsgPollBtn, view_.cfgMsgSetBtn, 7), 1, 0, false);
    p->addItem(view_.cfgMsgStatus, 1, 0, false);
    p->addItem(nullptr, 0, 1, false);
    return p;
}

std::shared_ptr<Flex> App::setupElevPanel() {
    view_.elevPollBtn = disabledButton("Poll");
    view_.elevSetBtn = disabledButton("Set");
    view_.elevPollBtn->setSelectedFunc([this] { pollElevConfig(); });
    view_.elevSetBtn->setSelectedFunc([this] { sendElevConfig(); });
    view_.elevStatus = statusLine(" Press [yellow]Poll[-] to query elevation mask...");
    // Entered in degrees; sendElevConfig converts to radians. The 0.0 is a start value, not a
    // reading from the receiver.
    view_.elevTrkInput = input("0.0", 8, termui::acceptFloat);
    view_.elevNaviInput = input("0.0", 8, termui::acceptFloat);
    auto p = panel(" Elevation Mask ");
    p->addItem(nullptr, 1, 0, false);
    p->addItem(buttonRow(view_.elevPollBtn, view_.elevSetBtn, 8), 1, 0, false);
    p->addItem(view_.elevStatus, 1, 0, false);
    p->addItem(nullptr, 1, 0, false);
    p->addItem(fieldRow(" Track Mask:", 13, view_.elevTrkInput, 8, " °"), 1, 0, false);
    p->addItem(nullptr, 1, 0, false);
    p->addItem(fieldRow(" Navi Mask:", 13, view_.elevNaviInput, 8, " °"), 1, 0, false);
    p->addItem(nullptr, 0, 1, false);
    return p;
}

std::shared_ptr<Flex> App::setupGnssModePage() {
    auto left = panel(" GNSS Mode Configuration ");
    auto navSat = setupNavSatPanel();
    auto cfgMsg = setupCfgMsgPanel();
    auto middleColumn = std::make_shared<Flex>(Flex::Direction::Rows);
    middleColumn->addItem(navSat, 0, 1, false);
    // Of these 14 rows the border takes 2 and the panel's fixed items 9, which leaves 3 for its
    // filler. The satellite panel above gets the rest of the column, so its grid has room to grow.
    middleColumn->addItem(cfgMsg, 14, 0, false);
    auto elev = setupElevPanel();

    auto back = whiteLabelButton(" < Back ", colors::DarkRed);
    // Goes through leaveModePage and not straight to showPage, so that a connected receiver is
    // told to save its configuration.
    back->setSelectedFunc([this] { leaveModePage(); });
    auto backRow = std::make_shared<Flex>(Flex::Direction::Columns);
    backRow->addItem(nullptr, 1, 0, false);
    backRow->addItem(back, 10, 0, false);
    backRow->addItem(nullptr, 0, 1, false);

    // These replace the configuration panel's mode dropdown and button, so the control-state update
    // acts on this page's widgets. "Load" and "Apply" are never placed and stay disabled.
    const uibuilder::SimplePanelBuilder ui;
    view_.modeDropDown = fieldDropDown({});
    view_.applyModeBtn = disabledButton("Load");
    view_.applyModeBtn->setSelectedFunc([] {});
    view_.rateDropDown = fieldDropDown({});
    view_.applyRateBtn = disabledButton("Apply");
    view_.applyRateBtn->setSelectedFunc(
        [this] { applyRate(uimodel::ParseHzOrDefault(view_.rateDropDown->currentOption().second, 1)); });
    // Starts enabled, unlike the buttons of the three setting panels; pollMsgConfig does its own
    // connection check.
    auto poll = whiteLabelButton("Poll", colors::DarkMagenta);
    poll->setSelectedFunc([this] { pollMsgConfig(); });
    view_.msgSetBtn = whiteLabelButton("Set", colors::DarkCyan);
    view_.msgSetBtn->setSelectedFunc([this] { sendMsgConfig(); });
    auto modeRow = ui.NewSelectActionRowFromOption(view_.modeDropDown, poll, uimodel::gnssModeOption());
    auto rateRow =
        ui.NewSelectActionRowFromOption(view_.rateDropDown, view_.msgSetBtn, uimodel::gnssRateOption());
    // Attached after the row has made its default selection, so that building the page neither
    // refreshes nor shows the command-file list.
    view_.modeDropDown->setSelectedFunc([this](const std::string& text, int) { onModeSelected(text); });

    // Has no dynamic colours: the message actions write untagged text here and choose the colour
    // with setTextColor.
    view_.msgStatusLabel = std::make_shared<termui::TextView>();
    view_.msgStatusLabel->setTextColor(colors::Yellow);

    const auto& order = uimodel::nmeaMessageOrder;
    auto nmea = ui.NewPanel(" NMEA Messages ");
    // The first four names fill this row and the remaining ones the next, so nmeaMessageOrder must
    // hold at least four. Both calls share one map, which checkedStates and the mode presets go
    // through.
    nmea->addItem(ui.NewCheckboxRow({order.begin(), order.begin() + 4}, view_.nmeaCheckboxes), 1, 0, false);
    nmea->addItem(nullptr, 1, 0, false);
    nmea->addItem(ui.NewCheckboxRow({order.begin() + 4, order.end()}, view_.nmeaCheckboxes), 1, 0, false);

    // Comes as two pieces, the 3-row grid and the 1005 row, so that a spacer can go between them
    // below.
    auto grid = ui.NewRTCMGrid(view_.rtcmCheckboxes);
    auto rtcm = ui.NewPanel(" RTCM Messages ");
    rtcm->addItem(grid.grid, 3, 0, false);
    rtcm->addItem(nullptr, 1, 0, false);
    rtcm->addItem(grid.row1005, 1, 0, false);

    auto nav = ui.NewPanel(" NAV Messages ");
    nav->addItem(ui.NewCheckboxRow({uimodel::navMessageOrder.begin(), uimodel::navMessageOrder.end()},
                                   view_.navCheckboxes),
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
    left->addItem(view_.msgStatusLabel, 1, 0, false);
    left->addItem(nullptr, 1, 0, false);
    // Panel heights are content plus 2 border rows: 3 + 2 here, 5 + 2 for RTCM and 1 + 2 for NAV.
    // Adding a row inside a panel means raising its height here as well.
    left->addItem(nmea, 5, 0, false);
    left->addItem(nullptr, 1, 0, false);
    left->addItem(rtcm, 7, 0, false);
    left->addItem(nullptr, 1, 0, false);
    left->addItem(nav, 3, 0, false);
    left->addItem(nullptr, 1, 0, false);
    left->addItem(view_.fileList, 0, 0, false);  // shown only while "Custom" is selected
    // With "Custom" selected, this filler and the list both have weight 1 and split the free
    // height. On a 60-row screen the column has 55 rows inside its border and the fixed items take
    // 29, so each gets 13. In the other modes the filler takes all 26 and keeps the tips at the
    // bottom.
    left->addItem(nullptr, 0, 1, false);
    left->addItem(tips, 5, 0, false);
    // onModeSelected dereferences this to resize the file list, so it has to be set before a mode
    // can be chosen.
    view_.modeLeftColumn = left;

    auto body = std::make_shared<Flex>(Flex::Direction::Columns);
    body->addItem(left, 0, 1, true);
    body->addItem(middleColumn, 0, 1, false);
    body->addItem(elev, 0, 1, false);

    auto root = std::make_shared<Flex>(Flex::Direction::Rows);
    // The Back button and its two blank rows take 3 rows; the body gets the rest, 57 on a 60-row
    // screen.
    root->addItem(nullptr, 1, 0, false);
    root->addItem(backRow, 1, 0, false);
    root->addItem(nullptr, 1, 0, false);
    root->addItem(body, 0, 1, true);
    return root;
}

}  // namespace korvane::tui
