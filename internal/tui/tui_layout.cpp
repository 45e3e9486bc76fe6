// The headless widget tree: the top bar, the main page with its data, log and status areas, the
// pages of the page set, and the control-state update.
#include <charconv>

#include "internal/serialx/serialx.h"
#include "internal/termui/theme.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_widgets.h"

namespace korvane::tui {
namespace {

using termui::Align;
using termui::Flex;
namespace colors = termui::colors;

// Text views are kept to this many lines: nothing ever reads the hidden views back, and an unbounded
// view would grow with every receiver line for the life of the process.
constexpr std::size_t kViewMaxLines = 1000;

// Shortens a path for display only: "/dev/ttyUSB0" becomes "ttyUSB0", while "COM1" stays as it is.
// Code that opens a port needs the full name, which is looked up by index and not rebuilt from the
// label.
std::string portLabel(const std::string& name) {
    if (name.size() > 4 && name.starts_with("/dev/")) return name.substr(5);
    return name;
}

}  // namespace

// Two empty items of equal share take the spare rows above and below, and the widget gets one
// fixed row between them. In a height of 5 that is the third row.
std::shared_ptr<Flex> centerVertically(std::shared_ptr<termui::Box> widget) {
    auto rows = std::make_shared<Flex>(Flex::Direction::Rows);
    rows->addItem(nullptr, 0, 1, false);
    rows->addItem(std::move(widget), 1, 0, true);
    rows->addItem(nullptr, 0, 1, false);
    return rows;
}

// Builds the connection bar and, where app.json named no device, also settles the default one in
// link_. mu is held only around the accesses to link_, not while widgets are built.
std::shared_ptr<Flex> App::setupTopBar() {
    std::vector<std::string> names;
    // A failed listing and an empty one are treated alike: both leave names empty for the fallback
    // below.
    if (auto listed = options_.listPorts(); listed && !listed->empty()) names = *listed;
    // No port found: two usual names, so that the dropdown is never empty and a device app.json
    // names as one of them shows as chosen.
    if (names.empty()) names = {"/dev/ttyUSB0", "COM1"};

    // With no port named in app.json, the first listed port becomes the core's default device.
    int selected = 0;
    {
        std::lock_guard lock(mu);
        if (link_.device.empty()) {
            link_.device = names[0];
        } else {
            // Looks for the configured device by its full name. One that is not listed leaves
            // selected at 0 and link_.device as it was.
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == link_.device) {
                    selected = static_cast<int>(i);
                    break;
                }
            }
        }
    }
    // Labels keep the order of names, which lets the handler below use the dropdown's index to
    // find the full name.
    std::vector<std::string> labels;
    for (const auto& n : names) labels.push_back(portLabel(n));

    view_.portDropDown = std::make_shared<termui::DropDown>();
    view_.portDropDown->setOptions(labels, nullptr);
    view_.portDropDown->setCurrentOption(selected);
    view_.portDropDown->setFieldBackgroundColor(colors::DarkSlateGrey);
    view_.portDropDown->setFieldTextColor(termui::theme().primaryText);
    // names is captured by copy because the handler outlives this function. It is installed after
    // setCurrentOption, so choosing the initial entry cannot run it and change link_. The range
    // check turns away a negative index, meaning no choice.
    view_.portDropDown->setSelectedFunc([this, names](const std::string&, int index) {
        if (index < 0 || index >= static_cast<int>(names.size())) return;
        std::lock_guard lock(mu);
        link_.device = names[static_cast<std::size_t>(index)];
        link_.tcpAddr.clear();  // a serial port chosen: the target is no longer TCP
    });

    const std::vector<std::string> bauds{"9600", "115200", "230400", "460800", "921600"};
    // Index 2 is 230400, shown when no rate is set or the rate is not in the list; link_.baud
    // itself is not changed by that. A configured 115200 gives index 1.
    int baudIndex = 2;
    {
        std::lock_guard lock(mu);
        if (link_.baud >= 1) {
            for (std::size_t i = 0; i < bauds.size(); ++i) {
                if (bauds[i] == std::to_string(link_.baud)) baudIndex = static_cast<int>(i);
            }
        }
    }
    view_.baudDropDown = std::make_shared<termui::DropDown>();
    view_.baudDropDown->setOptions(bauds, nullptr);
    view_.baudDropDown->setCurrentOption(baudIndex);
    view_.baudDropDown->setFieldBackgroundColor(colors::DarkSlateGrey);
    view_.baudDropDown->setFieldTextColor(termui::theme().primaryText);
    view_.baudDropDown->setSelectedFunc([this](const std::string& text, int) {
        int v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // Text that does not start with a number, or is too large for an int, leaves the current
        // rate in place.
        if (ec != std::errc{} || end == text.data()) return;
        std::lock_guard lock(mu);
        link_.baud = v;
    });

    view_.connectBtn = whiteLabelButton("Connect", colors::DarkCyan);
    view_.connectBtn->setSelectedFunc([this] { toggleConnect(); });
    // The button has no action yet; setupLayout gives it one that stops the app.
    view_.quitBtn = whiteLabelButton("Quit", colors::DarkRed);

    auto bar = std::make_shared<Flex>(Flex::Direction::Columns);
    // All widths are fixed and add up to 63 columns inside the border, so a wider terminal leaves
    // the rest empty. The 7 for each caption is the exact length of " Port: " and " Baud: ". A
    // longer text needs a larger number here.
    bar->addItem(centerVertically(labelText(" Port: ")), 7, 0, false);
    bar->addItem(centerVertically(view_.portDropDown), 15, 0, true);
    bar->addItem(centerVertically(labelText(" Baud: ")), 7, 0, false);
    bar->addItem(centerVertically(view_.baudDropDown), 10, 0, true);
    bar->addItem(nullptr, 1, 0, false);
    bar->addItem(view_.connectBtn, 12, 0, true);
    bar->addItem(nullptr, 1, 0, false);
    bar->addItem(view_.quitBtn, 10, 0, false);
    bar->setBorder(true);
    bar->setTitle(" Connection: [red]disconnected[-] ");
    bar->setTitleAlign(Align::Left);
    return bar;
}

// Builds the panels first, then nests them into rows and columns, and registers the pages last.
// view_.pages must exist before this is called, since it is used here but not created.
void App::setupLayout() {
    view_.topBar = setupTopBar();
    setupDevicePanel();
    auto configPanel = setupConfigPanel();
    bool withPpp;
    {
        // The flag is copied under its own mutex, so the lock is not held while the panel is
        // built.
        std::lock_guard lock(pppMu);
        withPpp = pppBinaryFound;
    }
    auto pppPanel = withPpp ? setupPppPanel() : nullptr;
    auto positionFrame = setupPositionPanel();

    view_.quitBtn->setSelectedFunc([this] { app_.stop(); });
    setupLogView();
    auto dataArea = setupDataArea();
    // Before the mode page, which shows it for "Custom".
    setupFileList();
    auto statusRow = setupStatusRow();

    // Device, config and PPP panels have fixed heights and the position frame takes what is left.
    // Without the PPP program its 5 rows go to the position frame.
    view_.leftFlex = std::make_shared<Flex>(Flex::Direction::Rows);
    view_.leftFlex->addItem(view_.deviceContainer, 5, 0, true);
    view_.leftFlex->addItem(configPanel, 8, 0, false);
    view_.leftFlex->addItem(positionFrame, 0, 1, false);
    if (pppPanel) view_.leftFlex->addItem(pppPanel, 5, 0, false);

    auto right = std::make_shared<Flex>(Flex::Direction::Rows);
    right->addItem(dataArea, 0, 1, false);
    right->addItem(view_.logView, 14, 0, false);

    // The left and right columns share the width 1 to 2: of 120 columns the left gets 40 and the
    // right 80.
    auto middle = std::make_shared<Flex>(Flex::Direction::Columns);
    middle->addItem(view_.leftFlex, 0, 1, true);
    middle->addItem(right, 0, 2, false);

    auto mainLayout = std::make_shared<Flex>(Flex::Direction::Rows);
    mainLayout->addItem(view_.topBar, 3, 0, false);
    mainLayout->addItem(middle, 0, 1, true);
    mainLayout->addItem(statusRow, 3, 0, false);

    // The last argument decides whether a page is visible, so the two settings pages start hidden
    // and only "main" is shown.
    view_.pages->addPage("ntrip_config", setupNtripPage(), true, false);
    view_.pages->addPage("gnss_mode_config", setupGnssModePage(), true, false);
    view_.pages->addPage("main", mainLayout, true, true);

    statsTicker();
    // Comes after the panels and pages are set up, because it goes through their widgets and skips
    // those that are null; a control created later would miss its disabled start state.
    setControlsState(false);
}

void App::setupLogView() {
    const auto& theme = termui::theme();
    view_.logView = std::make_shared<termui::TextView>();
    view_.logView->setDynamicColors(true);
    view_.logView->setScrollable(true);
    view_.logView->setWordWrap(true);
    view_.logView->setBackgroundColor(theme.primitiveBackground);
    view_.logView->setTextColor(colors::LightGrey);
    view_.logView->setBorder(true);
    view_.logView->setTitle(" Logs ");
    view_.logView->setTitleAlign(Align::Left);
    view_.logView->setMaxLines(kViewMaxLines);
    // The queued function is empty because only the redraw that follows it is wanted. Going
    // through the queue leaves the drawing to the app's loop, whichever thread wrote the text.
    view_.logView->setChangedFunc([this] { app_.queueUpdateDraw([] {}); });
}

std::shared_ptr<Flex> App::setupDataArea() {
    const auto& theme = termui::theme();
    view_.dataView = std::make_shared<termui::TextView>();
    view_.dataView->setDynamicColors(true);
    view_.dataView->setScrollable(true);
    // Without wrapping, a long line of the stream keeps to one row and does not push the others
    // out of view.
    view_.dataView->setWrap(false);
    view_.dataView->setBackgroundColor(theme.primitiveBackground);
    view_.dataView->setTextColor(colors::Green);
    view_.dataView->setMaxLines(kViewMaxLines);

    view_.dataStreamDrop = std::make_shared<termui::DropDown>();
    // The index is stored as the mode, so 0 is ASCII, 1 is RTCM and 2 is ZOD. Reordering the
    // entries changes what the stored number means to its readers. A negative index keeps the mode
    // as it was.
    view_.dataStreamDrop->setOptions({"ASCII", "RTCM", "ZOD"}, [this](const std::string&, int index) {
        if (index >= 0) dataStreamMode.store(index);
    });
    view_.dataStreamDrop->setCurrentOption(0);
    view_.dataStreamDrop->setFieldBackgroundColor(colors::DarkSlateGrey);
    view_.dataStreamDrop->setFieldTextColor(theme.primaryText);

    auto streamRow = std::make_shared<Flex>(Flex::Direction::Columns);
    // The empty flexible item pushes the dropdown to the right edge, one column short of the
    // border.
    streamRow->addItem(nullptr, 0, 1, false);
    streamRow->addItem(view_.dataStreamDrop, 12, 0, false);
    streamRow->addItem(nullptr, 1, 0, false);
    auto dataArea = std::make_shared<Flex>(Flex::Direction::Rows);
    dataArea->addItem(streamRow, 1, 0, false);
    dataArea->addItem(view_.dataView, 0, 1, false);
    dataArea->setBorder(true);
    dataArea->setTitle(" Data Stream ");
    dataArea->setTitleAlign(Align::Left);
    return dataArea;
}

// Creates the list without entries. It has to exist before the mode page is built, so it is made
// separately from that page.
void App::setupFileList() {
    const auto& theme = termui::theme();
    view_.fileList = std::make_shared<termui::List>();
    view_.fileList->setMainTextColor(theme.primaryText);
    view_.fileList->showSecondaryText(false);
    view_.fileList->setSelectedTextColor(colors::White);
    view_.fileList->setSelectedBackgroundColor(colors::DarkCyan);
    view_.fileList->setBackgroundColor(theme.primitiveBackground);
    view_.fileList->setBorder(true);
    view_.fileList->setTitle(" Command Files ");
    view_.fileList->setTitleAlign(Align::Left);
}

std::shared_ptr<Flex> App::setupStatusRow() {
    const auto& theme = termui::theme();
    auto statusCell = [&](Align align, bool dynamic) {
        auto v = std::make_shared<termui::TextView>();
        v->setTextAlign(align);
        v->setDynamicColors(dynamic);
        v->setBackgroundColor(theme.primitiveBackground);
        return v;
    };
    // Makes a new view on each call, since the row needs two separators and each takes a place of
    // its own.
    auto separator = [&] {
        auto v = std::make_shared<termui::TextView>();
        v->setText("│");
        v->setTextAlign(Align::Center);
        v->setTextColor(colors::Grey);
        v->setBackgroundColor(theme.primitiveBackground);
        return v;
    };
    view_.statusLeft = statusCell(Align::Left, true);
    view_.statusBar = statusCell(Align::Left, true);
    // Colour tags are off for this cell, so text in square brackets is shown as it stands.
    view_.statusRight = statusCell(Align::Right, false);
    auto statusRow = std::make_shared<Flex>(Flex::Direction::Columns);
    // The fixed cells and separators take 30 + 1 + 1 + 60 = 92 columns and statusBar gets the
    // rest. On a terminal 120 wide, 118 remain inside the border and statusBar has 26.
    statusRow->addItem(view_.statusLeft, 30, 0, false);
    statusRow->addItem(separator(), 1, 0, false);
    statusRow->addItem(view_.statusBar, 0, 1, false);
    statusRow->addItem(separator(), 1, 0, false);
    statusRow->addItem(view_.statusRight, 60, 0, false);
    statusRow->setBorder(true);
    return statusRow;
}

// Brings the shared flag and the controls to the same state on connect and disconnect. The flag is
// written first, under mu, and the lock is released before any widget is touched.
void App::setControlsState(bool connected) {
    {
        std::lock_guard lock(mu);
        State.IsConnected = connected;
    }
    auto toggleButton = [&](const std::shared_ptr<termui::Button>& b, termui::Color enabled) {
        // A control whose panel was not built is null and is passed over, which lets one list
        // serve every layout.
        if (!b) return;
        b->setDisabled(!connected);
        b->setBackgroundColor(connected ? enabled : colors::Grey);
    };
    auto toggleDrop = [&](const std::shared_ptr<termui::DropDown>& d) {
        if (!d) return;
        d->setDisabled(!connected);
        d->setFieldBackgroundColor(connected ? colors::DarkSlateGrey : colors::DarkGrey);
    };
    // Ignores the connected flag: the buttons passed here are disabled on connect as well as on
    // disconnect.
    auto alwaysOff = [](const std::shared_ptr<termui::Button>& b, termui::Color background) {
        if (!b) return;
        b->setDisabled(true);
        b->setBackgroundColor(background);
    };
    toggleButton(view_.pollBtn, colors::Teal);
    toggleButton(view_.navSatSetBtn, colors::Teal);
    toggleButton(view_.elevPollBtn, colors::Teal);
    toggleButton(view_.elevSetBtn, colors::Teal);
    toggleButton(view_.cfgMsgPollBtn, colors::Teal);
    toggleButton(view_.cfgMsgSetBtn, colors::Teal);
    toggleButton(view_.gnssConfigBtn, colors::DarkBlue);
    toggleDrop(view_.modeDropDown);
    alwaysOff(view_.applyModeBtn, colors::Grey);
    toggleDrop(view_.rateDropDown);
    alwaysOff(view_.applyRateBtn, colors::Grey);
    toggleDrop(view_.baudConfigDropDown);
    toggleButton(view_.applyBaudBtn, colors::Teal);
    toggleDrop(view_.simpleCmdDropDown);
    toggleButton(view_.simpleCmdSetBtn, colors::Teal);
    // The label goes back to "Start" only on a new connection. A disconnect greys the button but
    // keeps the label it had.
    if (view_.pppToggleBtn) {
        view_.pppToggleBtn->setDisabled(!connected);
        if (connected) {
            view_.pppToggleBtn->setLabel("Start");
            view_.pppToggleBtn->setBackgroundColor(colors::DarkGreen);
        } else {
            view_.pppToggleBtn->setBackgroundColor(colors::Grey);
        }
    }
    alwaysOff(view_.pppPlotBtn, colors::DarkSlateGrey);
}

}  // namespace korvane::tui
