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

std::string portLabel(const std::string& name) {
    if (name.size() > 4 && name.starts_with("/dev/")) return name.substr(5);
    return name;
}

}  // namespace

std::shared_ptr<Flex> centerVertically(std::shared_ptr<termui::Box> widget) {
    auto rows = std::make_shared<Flex>(Flex::Direction::Rows);
    rows->addItem(nullptr, 0, 1, false);
    rows->addItem(std::move(widget), 1, 0, true);
    rows->addItem(nullptr, 0, 1, false);
    return rows;
}

std::shared_ptr<Flex> App::setupTopBar() {
    std::vector<std::string> names;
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
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == link_.device) {
                    selected = static_cast<int>(i);
                    break;
                }
            }
        }
    }
    std::vector<std::string> labels;
    for (const auto& n : names) labels.push_back(portLabel(n));

    portDropDown = std::make_shared<termui::DropDown>();
    portDropDown->setOptions(labels, nullptr);
    portDropDown->setCurrentOption(selected);
    portDropDown->setFieldBackgroundColor(colors::DarkSlateGrey);
    portDropDown->setFieldTextColor(termui::theme().primaryText);
    portDropDown->setSelectedFunc([this, names](const std::string&, int index) {
        if (index < 0 || index >= static_cast<int>(names.size())) return;
        std::lock_guard lock(mu);
        link_.device = names[static_cast<std::size_t>(index)];
        link_.tcpAddr.clear();  // a serial port chosen: the target is no longer TCP
    });

    const std::vector<std::string> bauds{"9600", "115200", "230400", "460800", "921600"};
    int baudIndex = 2;
    {
        std::lock_guard lock(mu);
        if (link_.baud >= 1) {
            for (std::size_t i = 0; i < bauds.size(); ++i) {
                if (bauds[i] == std::to_string(link_.baud)) baudIndex = static_cast<int>(i);
            }
        }
    }
    baudDropDown = std::make_shared<termui::DropDown>();
    baudDropDown->setOptions(bauds, nullptr);
    baudDropDown->setCurrentOption(baudIndex);
    baudDropDown->setFieldBackgroundColor(colors::DarkSlateGrey);
    baudDropDown->setFieldTextColor(termui::theme().primaryText);
    baudDropDown->setSelectedFunc([this](const std::string& text, int) {
        int v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc{} || end == text.data()) return;
        std::lock_guard lock(mu);
        link_.baud = v;
    });

    connectBtn = whiteLabelButton("Connect", colors::DarkCyan);
    connectBtn->setSelectedFunc([this] { toggleConnect(); });
    quitBtn = whiteLabelButton("Quit", colors::DarkRed);

    auto bar = std::make_shared<Flex>(Flex::Direction::Columns);
    bar->addItem(centerVertically(labelText(" Port: ")), 7, 0, false);
    bar->addItem(centerVertically(portDropDown), 15, 0, true);
    bar->addItem(centerVertically(labelText(" Baud: ")), 7, 0, false);
    bar->addItem(centerVertically(baudDropDown), 10, 0, true);
    bar->addItem(nullptr, 1, 0, false);
    bar->addItem(connectBtn, 12, 0, true);
    bar->addItem(nullptr, 1, 0, false);
    bar->addItem(quitBtn, 10, 0, false);
    bar->setBorder(true);
    bar->setTitle(" Connection: [red]disconnected[-] ");
    bar->setTitleAlign(Align::Left);
    return bar;
}

void App::setupLayout() {
    const auto& theme = termui::theme();
    topBar = setupTopBar();
    setupDevicePanel();
    auto configPanel = setupConfigPanel();
    bool withPpp;
    {
        std::lock_guard lock(pppMu);
        withPpp = pppBinaryFound;
    }
    auto pppPanel = withPpp ? setupPppPanel() : nullptr;
    auto positionPanel = setupPositionPanel();

    quitBtn->setSelectedFunc([this] { app_.stop(); });

    logView = std::make_shared<termui::TextView>();
    logView->setDynamicColors(true);
    logView->setScrollable(true);
    logView->setWordWrap(true);
    logView->setBackgroundColor(theme.primitiveBackground);
    logView->setTextColor(colors::LightGrey);
    logView->setBorder(true);
    logView->setTitle(" Logs ");
    logView->setTitleAlign(Align::Left);
    logView->setMaxLines(kViewMaxLines);
    logView->setChangedFunc([this] { app_.queueUpdateDraw([] {}); });

    dataView = std::make_shared<termui::TextView>();
    dataView->setDynamicColors(true);
    dataView->setScrollable(true);
    dataView->setWrap(false);
    dataView->setBackgroundColor(theme.primitiveBackground);
    dataView->setTextColor(colors::Green);
    dataView->setMaxLines(kViewMaxLines);

    dataStreamDrop = std::make_shared<termui::DropDown>();
    dataStreamDrop->setOptions({"ASCII", "RTCM", "ZOD"}, [this](const std::string&, int index) {
        if (index >= 0) dataStreamMode.store(index);
    });
    dataStreamDrop->setCurrentOption(0);
    dataStreamDrop->setFieldBackgroundColor(colors::DarkSlateGrey);
    dataStreamDrop->setFieldTextColor(theme.primaryText);

    auto streamRow = std::make_shared<Flex>(Flex::Direction::Columns);
    streamRow->addItem(nullptr, 0, 1, false);
    streamRow->addItem(dataStreamDrop, 12, 0, false);
    streamRow->addItem(nullptr, 1, 0, false);
    auto dataArea = std::make_shared<Flex>(Flex::Direction::Rows);
    dataArea->addItem(streamRow, 1, 0, false);
    dataArea->addItem(dataView, 0, 1, false);
    dataArea->setBorder(true);
    dataArea->setTitle(" Data Stream ");
    dataArea->setTitleAlign(Align::Left);

    fileList = std::make_shared<termui::List>();
    fileList->setMainTextColor(theme.primaryText);
    fileList->showSecondaryText(false);
    fileList->setSelectedTextColor(colors::White);
    fileList->setSelectedBackgroundColor(colors::DarkCyan);
    fileList->setBackgroundColor(theme.primitiveBackground);
    fileList->setBorder(true);
    fileList->setTitle(" Command Files ");
    fileList->setTitleAlign(Align::Left);

    auto statusCell = [&](Align align, bool dynamic) {
        auto v = std::make_shared<termui::TextView>();
        v->setTextAlign(align);
        v->setDynamicColors(dynamic);
        v->setBackgroundColor(theme.primitiveBackground);
        return v;
    };
    auto separator = [&] {
        auto v = std::make_shared<termui::TextView>();
        v->setText("│");
        v->setTextAlign(Align::Center);
        v->setTextColor(colors::Grey);
        v->setBackgroundColor(theme.primitiveBackground);
        return v;
    };
    statusLeft = statusCell(Align::Left, true);
    statusBar = statusCell(Align::Left, true);
    statusRight = statusCell(Align::Right, false);
    auto statusRow = std::make_shared<Flex>(Flex::Direction::Columns);
    statusRow->addItem(statusLeft, 30, 0, false);
    statusRow->addItem(separator(), 1, 0, false);
    statusRow->addItem(statusBar, 0, 1, false);
    statusRow->addItem(separator(), 1, 0, false);
    statusRow->addItem(statusRight, 60, 0, false);
    statusRow->setBorder(true);

    leftFlex = std::make_shared<Flex>(Flex::Direction::Rows);
    leftFlex->addItem(deviceContainer, 5, 0, true);
    leftFlex->addItem(configPanel, 8, 0, false);
    leftFlex->addItem(positionPanel, 0, 1, false);
    if (pppPanel) leftFlex->addItem(pppPanel, 5, 0, false);

    auto right = std::make_shared<Flex>(Flex::Direction::Rows);
    right->addItem(dataArea, 0, 1, false);
    right->addItem(logView, 14, 0, false);

    auto middle = std::make_shared<Flex>(Flex::Direction::Columns);
    middle->addItem(leftFlex, 0, 1, true);
    middle->addItem(right, 0, 2, false);

    auto mainLayout = std::make_shared<Flex>(Flex::Direction::Rows);
    mainLayout->addItem(topBar, 3, 0, false);
    mainLayout->addItem(middle, 0, 1, true);
    mainLayout->addItem(statusRow, 3, 0, false);

    pages->addPage("ntrip_config", setupNtripPage(), true, false);
    pages->addPage("gnss_mode_config", setupGnssModePage(), true, false);
    pages->addPage("main", mainLayout, true, true);

    statsTicker();
    setControlsState(false);
}

void App::setControlsState(bool connected) {
    {
        std::lock_guard lock(mu);
        State.IsConnected = connected;
    }
    auto toggleButton = [&](const std::shared_ptr<termui::Button>& b, termui::Color enabled) {
        if (!b) return;
        b->setDisabled(!connected);
        b->setBackgroundColor(connected ? enabled : colors::Grey);
    };
    auto toggleDrop = [&](const std::shared_ptr<termui::DropDown>& d) {
        if (!d) return;
        d->setDisabled(!connected);
        d->setFieldBackgroundColor(connected ? colors::DarkSlateGrey : colors::DarkGrey);
    };
    auto alwaysOff = [](const std::shared_ptr<termui::Button>& b, termui::Color background) {
        if (!b) return;
        b->setDisabled(true);
        b->setBackgroundColor(background);
    };
    toggleButton(pollBtn, colors::Teal);
    toggleButton(navSatSetBtn, colors::Teal);
    toggleButton(elevPollBtn, colors::Teal);
    toggleButton(elevSetBtn, colors::Teal);
    toggleButton(cfgMsgPollBtn, colors::Teal);
    toggleButton(cfgMsgSetBtn, colors::Teal);
    toggleButton(gnssConfigBtn, colors::DarkBlue);
    toggleDrop(modeDropDown);
    alwaysOff(applyModeBtn, colors::Grey);
    toggleDrop(rateDropDown);
    alwaysOff(applyRateBtn, colors::Grey);
    toggleDrop(baudConfigDropDown);
    toggleButton(applyBaudBtn, colors::Teal);
    toggleDrop(simpleCmdDropDown);
    toggleButton(simpleCmdSetBtn, colors::Teal);
    if (pppToggleBtn) {
        pppToggleBtn->setDisabled(!connected);
        if (connected) {
            pppToggleBtn->setLabel("Start");
            pppToggleBtn->setBackgroundColor(colors::DarkGreen);
        } else {
            pppToggleBtn->setBackgroundColor(colors::Grey);
        }
    }
    alwaysOff(pppPlotBtn, colors::DarkSlateGrey);
}

}  // namespace korvane::tui
