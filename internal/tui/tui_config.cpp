// The configuration panel of the main page and the receiver-configuration operations behind its
// controls and the mode page's: applying a command file, setting the output rate, the factory reset,
// and the command-file list. Every action runs on the event loop and sets its status text at once;
// the sending runs on a task owned by the App, which posts its texts back and waits for them.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/path_clean.h"
#include "internal/base/strings.h"
#include "internal/base/textlog.h"
#include "internal/cmdfile/cmdfile.h"
#include "internal/termui/tags.h"
#include "internal/termui/theme.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_payload_coerce.h"
#include "internal/tui/tui_widgets.h"
#include "internal/tui/uibuilder/simple_builder.h"
#include "internal/zod/zod_commands.h"
#include "internal/zod/zod_protocol.h"

namespace korvane::tui {
namespace {

namespace fs = std::filesystem;
using termui::Flex;
namespace colors = termui::colors;

// Goes into both the shown list and fileListNames, so the row and the name under it keep the same
// index.
constexpr std::string_view kNoCmdFiles = "No .cmd files found";

// Clears the App's configuring flag (guarded by its mu), then re-enables the controls on the event loop
// when the link is still up; runs however the task ends.
struct ConfiguringDone {
    App* app;
    base::CheckedMutex* mu;
    bool* configuring;
    // The flag is cleared before the controls come back, so a click on a re-enabled control is not
    // turned away by beginConfiguring.
    ~ConfiguringDone() {
        {
            // Held for the flag alone and released before the post: the event loop takes mu too,
            // and a task waiting on the loop with mu held could block both.
            std::lock_guard lock(*mu);
            *configuring = false;
        }
        // Copies the App pointer instead of capturing this, so the closure does not depend on the
        // guard that is being destroyed.
        app->queueUpdateDraw([a = app] {
            if (a->linkConnected()) a->setControlsState(true);
        });
    }
};

}  // namespace

// Returns bare names, each directory's sorted and the directories in the order given; a name seen
// before is dropped. With b.cmd and a.cmd in the first and c.cmd and a.cmd in the second, the
// result is a.cmd, b.cmd, c.cmd. resolvePredefinedCmd finds the directory again.
std::vector<std::string> gatherCmdFiles(const std::vector<std::string>& dirs) {
    std::vector<std::string> out;
    for (const auto& dir : dirs) {
        std::vector<std::string> names;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;  // an unreadable directory is passed over
        // increment(ec) reports a failure through ec where ++ would throw; the names read up to
        // then are still listed.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // A failed type query gives a type other than directory, so such an entry is still
            // judged by its name.
            std::error_code sec;
            // The entry's own type: a link is listed whatever it points at, as a directory listing shows it.
            if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
            std::string name = it->path().filename().string();
            // Lower case serves the comparison only: SETUP.CMD matches and is listed as written.
            if (base::toLowerASCII(name).ends_with(".cmd")) names.push_back(std::move(name));
        }
        // Directory iteration has no fixed order; without the sort the list could change from one
        // refresh to the next.
        std::sort(names.begin(), names.end());
        for (auto& n : names) {
            if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
        }
    }
    return out;
}

// Turns a bare name into the first path that exists and is not a directory, trying conf, then the
// name itself, then docs. refreshFileList gathers in the same order, so a name present in several
// places is listed once and resolves to the earliest.
base::Result<std::string> resolvePredefinedCmd(const std::string& name) {
    const std::string candidates[] = {base::joinPath("conf", name), base::cleanPath(name),
                                      base::joinPath("docs", name)};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        const auto& c = candidates[i];
        // Searches only the candidates before i. For i = 0 that range is empty and find returns
        // its end, so the first one is always tried.
        if (std::find(candidates, candidates + i, c) != candidates + i) continue;
        std::error_code ec;
        // Unlike the listing, this follows links, so a link to a directory can be listed but is
        // refused here.
        auto st = fs::status(c, ec);
        if (!ec && fs::exists(st) && !fs::is_directory(st)) return c;
    }
    return base::fail(
        base::Error(fmt::format("config file {} not found in conf/, current dir, or docs/", name)));
}

std::shared_ptr<Flex> App::setupConfigPanel() {
    view_.gnssConfigBtn = whiteLabelButton("Config", colors::DarkBlue);
    view_.gnssConfigBtn->setSelectedFunc([this] {
        pollMsgConfig();
        pollNavSatConfig();
        showPage("gnss_mode_config");
    });
    view_.simpleCmdDropDown = fieldDropDown({"Factory Set"});
    view_.simpleCmdDropDown->setCurrentOption(0);
    view_.simpleCmdDropDown->setDisabled(true);
    view_.simpleCmdSetBtn = whiteLabelButton("Set", colors::Grey);
    view_.simpleCmdSetBtn->setDisabled(true);
    view_.simpleCmdSetBtn->setSelectedFunc([this] { sendSimpleCmd(); });

    // The mode row: built and kept, placed in no page. The mode page, built later, replaces
    // modeDropDown and applyModeBtn with its own; this row's Apply reads whichever is current.
    view_.modeDropDown = fieldDropDown({"Base", "Rover", "Custom"});
    view_.modeDropDown->setCurrentOption(1);
    // Picking Custom rereads the directories, so applyMode has current names to choose from. The
    // list widget is not made here and must exist by then.
    view_.modeDropDown->setSelectedFunc([this](const std::string& text, int) {
        if (text == "Custom") refreshFileList();
    });
    view_.applyModeBtn = whiteLabelButton("Apply", colors::Teal);
    view_.applyModeBtn->setSelectedFunc([this] { applyMode(view_.modeDropDown->currentOption().second); });
    view_.configModeRow =
        uibuilder::SimplePanelBuilder{}.NewSelectActionRow(" Mode:", view_.modeDropDown, view_.applyModeBtn);

    view_.baudConfigDropDown = fieldDropDown({"115200", "230400", "460800", "921600"});
    view_.baudConfigDropDown->setCurrentOption(0);
    // What the receiver should be sent for a new baud rate is still open; the button does nothing.
    view_.applyBaudBtn = std::make_shared<termui::Button>("Apply");
    view_.applyBaudBtn->setSelectedFunc([] {});

    auto configRow = std::make_shared<Flex>(Flex::Direction::Columns);
    configRow->addItem(nullptr, 1, 0, false);
    configRow->addItem(view_.gnssConfigBtn, 0, 1, false);
    configRow->addItem(nullptr, 1, 0, false);
    auto factoryRow = std::make_shared<Flex>(Flex::Direction::Columns);
    factoryRow->addItem(nullptr, 1, 0, false);
    factoryRow->addItem(centerVertically(view_.simpleCmdDropDown), 0, 1, false);
    factoryRow->addItem(nullptr, 1, 0, false);
    factoryRow->addItem(view_.simpleCmdSetBtn, 6, 0, false);
    factoryRow->addItem(nullptr, 1, 0, false);

    auto panel = std::make_shared<Flex>(Flex::Direction::Rows);
    panel->setBorder(true);
    panel->setTitle(" Configuration ");
    panel->setTitleAlign(termui::Align::Left);
    panel->addItem(nullptr, 1, 0, false);
    panel->addItem(configRow, 1, 0, false);
    panel->addItem(nullptr, 1, 0, false);
    panel->addItem(factoryRow, 1, 0, false);
    panel->addItem(nullptr, 0, 1, false);
    return panel;
}

// For use from tasks: the text moves into the closure, and the status bar is touched only on the
// event loop.
void App::postStatus(std::string text) {
    queueUpdateDraw([this, text = std::move(text)] { view_.statusBar->setText(text); });
}

// Reads the drop-down and builds the frame on the event loop; only the send, which may wait up to
// controlOfferTimeout, goes to the task.
void App::sendSimpleCmd() {
    {
        std::lock_guard lock(mu);
        if (!link_.isConnected) return;
    }
    const std::string option = view_.simpleCmdDropDown->currentOption().second;
    if (option != "Factory Set") return;
    zod::Bytes frame = zod::ConfigFactoryLoad();
    base::plogf("Simple cmd: {} — {}", option, zod::FormatPacketHex(frame));
    // mutable lets the frame be moved out of the capture; in a const closure std::move would fall
    // back to a copy.
    startOwnedTask("simple cmd", [this, option, frame = std::move(frame)]() mutable {
        WriteRequest req{std::move(frame), std::chrono::milliseconds(0), "SimpleCmd/" + option, true};
        if (!sendCh.send(std::move(req), options_.controlOfferTimeout))
            base::plogf("Simple cmd timeout: {}", option);
    });
}

// The file is chosen before the configuring flag is claimed, so the early returns for an unknown
// mode or an empty selection have nothing to release.
void App::applyMode(const std::string& mode) {
    std::string file;
    if (mode == "Base") {
        file = "config_base.cmd";
    } else if (mode == "Rover") {
        file = "config_rover.cmd";
    } else if (mode == "Custom") {
        // The row number indexes fileListNames, which holds the raw names while the widget holds
        // escaped ones. The range check also covers an empty list.
        const int current = view_.fileList->currentItem();
        if (current < 0 || current >= static_cast<int>(view_.fileListNames.size())) {
            view_.statusBar->setText("[red]Error: No file selected for Custom mode[-]");
            return;
        }
        file = view_.fileListNames[static_cast<std::size_t>(current)];
    } else {
        return;
    }

    bool linkUp = false;
    if (!beginConfiguring(linkUp)) return;
    setControlsState(false);

    startOwnedTask("applyMode", [this, mode, file, linkUp] {
        // Comes first in the task so that each return below releases the flag and offers the
        // controls again.
        ConfiguringDone done{this, &mu, &command_.isConfiguring};
        // A file name may contain brackets: unescaped, [red].cmd would be read as a colour tag in
        // the status bar.
        const std::string shownFile = termui::escapeTags(file);
        auto path = resolvePredefinedCmd(file);
        if (!path) {
            base::plogf("Error finding config file: {}", path.error().message());
            postStatus(fmt::format("[red]Error: File not found: {}[-]", shownFile));
            return;
        }
        base::plogf("Loading commands from {}...", *path);
        auto frames = cmdfile::LoadRegular(*path, base::Error("command file must be a regular file"));
        if (!frames) {
            base::plogf("Error loading commands: {}", frames.error().message());
            return;
        }
        const auto n = static_cast<std::int64_t>(frames->size());
        {
            // The counters are reset together and before the first frame is queued, so replies to
            // this batch are counted from zero.
            std::lock_guard lock(mu);
            command_.totalCmds = n;
            command_.ackCount = 0;
            command_.nakCount = 0;
        }
        // Uses the link state taken when the flag was claimed. Checked after loading, so a missing
        // file is reported even with no link.
        if (!linkUp) {
            base::plog("Error: Serial port not connected!");
            postStatus("[red]Error: Not Connected[-]");
            return;
        }
        postStatus(fmt::format("[yellow]Sending {} configuration...[-]", mode));
        for (std::int64_t i = 1; i <= n; ++i) {
            auto& frame = (*frames)[static_cast<std::size_t>(i - 1)];
            // A skipped entry keeps its number: with three entries and the second empty, the
            // labels are 1/3 and 3/3.
            if (frame.empty()) continue;
            // The last entry carries no delay: for n = 3, entries 1 and 2 carry modeFrameDelay and
            // entry 3 carries zero.
            WriteRequest req{std::move(frame),
                             i == n ? std::chrono::milliseconds(0) : options_.modeFrameDelay,
                             fmt::format("{}/{}", i, n), true};
            // The first refused frame ends the run; frames already accepted stay queued.
            if (!sendCh.send(std::move(req), options_.modeOfferTimeout)) {
                base::plogf("Error: Send queue full, dropping command {}", i);
                postStatus("[red]Error: Send Queue Full[-]");
                return;
            }
        }
        base::plog("All commands queued.");
        // Queued means the channel took the frames, not that the receiver has acknowledged them.
        postStatus(fmt::format("[green]Active: {} Mode (Queued)[-]", mode));
    });
}

// Tests and sets the flag under one lock, so of two callers only one gets true. That caller must
// see the flag cleared, which ConfiguringDone does; linkUp is written only in that case.
bool App::beginConfiguring(bool& linkUp) {
    {
        std::lock_guard lock(mu);
        if (!command_.isConfiguring) {
            command_.isConfiguring = true;
            linkUp = link_.isConnected && link_.port != nullptr;
            return true;
        }
    }
    // Sets the widget directly, so this must be called on the event loop.
    view_.statusBar->setText("[yellow]Already configuring... please wait.[-]");
    return false;
}

// Shares the flag with applyMode, so a rate change and a mode change cannot overlap.
void App::applyRate(int hz) {
    bool linkUp = false;
    if (!beginConfiguring(linkUp)) return;
    setControlsState(false);

    startOwnedTask("applyRate", [this, hz, linkUp] {
        ConfiguringDone done{this, &mu, &command_.isConfiguring};
        if (!linkUp) {
            base::plog("Error: Not connected");
            return;
        }
        zod::Bytes frame = makeRateCommand(hz);
        postStatus(fmt::format("[yellow]Setting rate to {}Hz...[-]", hz));
        // A refusal (another batch, a single action or a firmware operation pending) is published by
        // the tracker itself.
        if (!startBridgeBatchTracking("apply_rate", 1, options_.rateBatchTimeout, {0x0644})) return;
        // Sent only once the batch is open, so that even a quick reply finds it being tracked.
        WriteRequest req{std::move(frame), std::chrono::milliseconds(0), fmt::format("Rate {}Hz", hz), true};
        // The open batch then ends by its own time-out.
        if (!sendCh.send(std::move(req), options_.controlOfferTimeout)) base::plog("Error: Queue full");
    });
}

// Clears and refills the widget and fileListNames together; applyMode relies on equal indexes.
void App::refreshFileList() {
    view_.fileList->clear();
    view_.fileListNames.clear();
    auto names = gatherCmdFiles({"conf", ".", "docs"});
    for (const auto& n : names) {
        // These two belong to the Base and Rover modes and are left out of the Custom choice,
        // whatever their letter case.
        const std::string lower = base::toLowerASCII(n);
        if (lower == "config_base.cmd" || lower == "config_rover.cmd") continue;
        view_.fileListNames.push_back(n);
        view_.fileList->addItem(termui::escapeTags(n));
    }
    // Tests what was gathered, not what was listed: if only the two mode files exist, the list
    // stays empty without the placeholder, and applyMode reports that no file is selected.
    if (names.empty()) {
        view_.fileListNames.emplace_back(kNoCmdFiles);
        view_.fileList->addItem(std::string(kNoCmdFiles));
    }
}

}  // namespace korvane::tui
