// What the GNSS mode page's controls do in an interactive run: the message configuration (Set, Poll,
// the mode presets, CFG-SAVE on leaving), the single message rate panel, the elevation mask panel and
// the satellite signal panel. Every action runs on the event loop and sets its first status at once;
// queueing and waiting run on a task owned by the App, which posts its later texts and waits for them.
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "internal/base/format.h"
#include "internal/base/parse.h"
#include "internal/base/textlog.h"
#include "internal/termui/theme.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_widgets.h"
#include "internal/tui/uimodel/gnss_mode.h"
#include "internal/tui/uimodel/msg_config.h"
#include "internal/tui/uimodel/signal_defs.h"
#include "internal/zod/zod_commands.h"
#include "internal/zod/zod_protocol.h"

namespace korvane::tui {
namespace {

namespace colors = termui::colors;
using std::chrono::milliseconds;
using termui::Flex;

// Turns the page's widgets into receiver commands. A sending action checks the connection, reads
// its widgets on the event loop and hands plain copies to an owned task, which offers the frames
// to sendCh with a timeout. The task changes no widget itself: results go back through
// queueUpdateDraw, and clearStatusLater blanks the status after a delay. Reported values enter
// through buildNavSatGrid and mirrorCfgMsgPeriod; the boxes made by the former are what
// sendNavSatConfig reads, so a poll has to precede a set there. The mutex mu guards the connection
// flags and deviceMsgRates and is released before anything is queued.
struct CfgMsgGroup {
    std::string_view label;
    std::uint8_t groupID;
};
// Indexed by the row of the group drop-down, so the order must match the options in
// setupCfgMsgPanel: row 1 is RTCM there and gives 0xF8 here. Reordering one side alone would
// address the wrong group.
constexpr CfgMsgGroup kCfgMsgGroups[] = {
    {"NMEA  (0xF0)", 0xF0}, {"RTCM  (0xF8)", 0xF8}, {"NAV   (0x01)", 0x01}};

// Sets the order of the blocks in the signal grid. A definition whose system is not listed gets no
// check box.
constexpr std::string_view kSystems[] = {"GPS", "GLONASS", "BeiDou", "Galileo", "QZSS"};
constexpr std::size_t kSignalsPerRow = 4;

// A class ID: one hexadecimal byte, digits only ("0x" and signs are refused).
std::optional<std::uint8_t> parseClassID(const std::string& text) {
    // The 8-bit limit given to the parser is what keeps the cast below lossless: "1F" becomes 31,
    // while "100" does not fit and is refused.
    auto v = base::parseUint(text, 16, 8);
    if (!v) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

std::optional<double> parseDegrees(const std::string& text) {
    auto v = base::parseFloat(text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return *v;
}

float degreesToRadians(double deg) { return static_cast<float>(deg * std::numbers::pi / 180.0); }

// Copies the ticks out of the widgets. The result holds no widget pointers, so a task can own it
// while the operator goes on clicking.
std::map<std::string, bool> checkedStates(
    const std::map<std::string, std::shared_ptr<termui::Checkbox>>& boxes) {
    std::map<std::string, bool> out;
    for (const auto& [name, box] : boxes) out[name] = box->isChecked();
    return out;
}

// The system is part of the key so that equal signal names stay apart: L1 under GPS and under QZSS
// would give GPS_L1 and QZSS_L1.
std::string signalKey(const uimodel::SignalDef& def) { return fmt::format("{}_{}", def.system, def.signal); }

}  // namespace

// --- the message configuration of the mode page ---

void App::dispatchCommands(const std::string& startText, const std::string& doneText,
                           const std::string& label, std::vector<std::vector<std::uint8_t>> frames) {
    // This function runs on a task, so the label is touched only inside the posted closure, which
    // owns its text because it may run later. Colour and text are set together, as the label may
    // still have the red of an earlier error.
    const auto show = [this](std::string text, termui::Color color) {
        queueUpdateDraw([this, text = std::move(text), color] {
            view_.msgStatusLabel->setTextColor(color);
            view_.msgStatusLabel->setText(text);
        });
    };
    show(startText, colors::Yellow);
    const std::size_t n = frames.size();
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Labels count from one: three frames become "Set Msg 1/3" to "Set Msg 3/3". Each request
        // carries msgFrameDelay, where the single commands in the other actions pass 0 ms.
        WriteRequest req{std::move(frames[i]), options_.msgFrameDelay,
                         fmt::format("{} {}/{}", label, i + 1, n), true};
        // A refused frame is counted and the loop goes on, so a full queue can cost the timeout
        // once per frame.
        if (!sendCh.send(std::move(req), options_.msgOfferTimeout)) ++dropped;
    }
    // A drop must never read as success: the operator sees how many frames did not go out.
    if (dropped > 0) {
        // With 5 frames and 2 refused this reads "Sent 3 Configs, 2 dropped". An empty list has no
        // drops and ends in doneText.
        show(fmt::format(" Sent {} Configs, {} dropped", n - dropped, dropped), colors::Red);
    } else {
        show(doneText, colors::Green);
    }
    clearStatusLater(view_.msgStatusLabel);
}

// Sends the selected rates but skips messages the receiver is already known to have right. The
// widgets are read here; the comparison and the sending run in the task on copies.
void App::sendMsgConfig() {
    bool connected;
    {
        std::lock_guard lock(mu);
        connected = State.IsConnected;
    }
    if (!connected) {
        view_.msgStatusLabel->setTextColor(colors::Red);
        view_.msgStatusLabel->setText("Error: Not Connected");
        return;
    }
    const std::string rateText = view_.rateDropDown->currentOption().second;
    uimodel::MessageSelection sel{checkedStates(view_.nmeaCheckboxes), checkedStates(view_.rtcmCheckboxes),
                                  checkedStates(view_.navCheckboxes)};
    startOwnedTask("sendMsgConfig", [this, rateText, sel = std::move(sel)] {
        const int hz = uimodel::ParseHzOrDefault(rateText, 1);
        std::map<std::uint16_t, std::uint8_t> known;
        {
            std::lock_guard lock(mu);
            // Copied so that the diff works on a steady snapshot and mu is not held while frames
            // are built and queued.
            known = deviceMsgRates;
        }
        auto built = uimodel::BuildDiffConfigCommands(hz, sel, known);
        const std::size_t n = built.frames.size();
        const std::string done =
            built.skipped > 0 ? fmt::format(" Sent {} Configs ({} unchanged, skipped)", n, built.skipped)
                              : fmt::format(" Sent {} Configs", n);
        dispatchCommands(" Sending Config...", done, "Set Msg", std::move(built.frames));
    });
}

// Shares the dispatch path of sendMsgConfig, but builds its frames before the task starts, since
// they depend on the boxes alone and not on deviceMsgRates.
void App::pollMsgConfig() {
    bool connected;
    {
        std::lock_guard lock(mu);
        connected = State.IsConnected;
    }
    if (!connected) {
        view_.msgStatusLabel->setTextColor(colors::Red);
        view_.msgStatusLabel->setText("Error: Not Connected");
        return;
    }
    uimodel::MessageSelection sel{checkedStates(view_.nmeaCheckboxes), checkedStates(view_.rtcmCheckboxes),
                                  checkedStates(view_.navCheckboxes)};
    auto frames = uimodel::BuildPollCommands(sel);
    // Without mutable the captured vector would be const, and the move into dispatchCommands would
    // quietly become a copy.
    startOwnedTask("pollMsgConfig", [this, frames = std::move(frames)]() mutable {
        dispatchCommands(" Polling Messages...", " Polled Messages", "Poll Msg", std::move(frames));
    });
}

// Sends nothing itself: it changes the boxes, and sendMsgConfig reads them when Set is pressed.
// The NAV boxes are not part of a preset and keep their state.
void App::onModeSelected(const std::string& mode) {
    if (mode == "Custom") {
        refreshFileList();
        // Size 0 with weight 1 gives the list a share of the column's free height; weight 0 in the
        // other branch folds it away.
        view_.modeLeftColumn->resizeItem(view_.fileList.get(), 0, 1);
    } else {
        view_.modeLeftColumn->resizeItem(view_.fileList.get(), 0, 0);
    }
    const auto preset = uimodel::modePreset(mode);
    // A mode without a preset leaves the boxes alone. With one, every NMEA or RTCM box not named
    // in it is cleared, so earlier manual ticks there are lost.
    if (!preset) return;
    const auto in = [](std::span<const std::string_view> set, const std::string& name) {
        return std::find(set.begin(), set.end(), name) != set.end();
    };
    for (auto& [name, box] : view_.nmeaCheckboxes) box->setChecked(in(preset->nmea, name));
    for (auto& [name, box] : view_.rtcmCheckboxes) box->setChecked(in(preset->rtcm, name));
}

// Returns to the main page in any case and does not wait for the save, which a task queues only if
// the receiver is connected.
void App::leaveModePage() {
    bool connected;
    {
        std::lock_guard lock(mu);
        connected = link_.isConnected;
    }
    if (connected) {
        startOwnedTask("cfg save", [this] {
            WriteRequest req{zod::ConfigSave(), milliseconds(0), "CFG-SAVE", true};
            // A receiver that reads nothing must not hold a task forever; the drop is logged.
            if (!sendCh.send(std::move(req), options_.settingOfferTimeout))
                base::plog("CFG-SAVE dropped: send queue full");
        });
    }
    showPage("main");
}

// --- the single message rate panel ---

void App::pollCfgMsg() {
    if (!linkConnected()) {
        view_.cfgMsgStatus->setText(" [red]Not connected[-]");
        return;
    }
    // Only the index of the option is used. The range check has to come before the table access
    // below, and it also covers a negative index.
    const int row = view_.cfgMsgGroupDrop->currentOption().first;
    const auto cls = parseClassID(view_.cfgMsgClassInput->text());
    if (row < 0 || row >= static_cast<int>(std::size(kCfgMsgGroups)) || !cls) {
        view_.cfgMsgStatus->setText(" [red]Invalid Class ID[-]");
        return;
    }
    const std::uint8_t group = kCfgMsgGroups[row].groupID;
    view_.cfgMsgStatus->setText(" [yellow]Polling...[-]");
    startOwnedTask("pollCfgMsg", [this, group, cls = *cls] {
        // The group is the high byte of the message ID and the class the low byte: NMEA with class
        // 05 polls 0xF005.
        WriteRequest req{zod::PollMsgConfig(static_cast<std::uint16_t>(group << 8 | cls)), milliseconds(0),
                         fmt::format("Poll CFG-MSG 0x{:02X}{:02X}", group, cls), true};
        const bool queued = sendCh.send(std::move(req), options_.settingOfferTimeout);
        // "Polled" means the request was queued, not that the receiver has answered.
        queueUpdateDraw([this, queued] {
            view_.cfgMsgStatus->setText(queued ? " [green]Polled[-]" : " [red]Error: Send timeout[-]");
        });
        clearStatusLater(view_.cfgMsgStatus);
    });
}

// Like pollCfgMsg, plus a decimal rate from 0 to 255; 300 is refused as invalid input. The values
// are fixed in the captures, so later edits do not change the frame.
void App::sendCfgMsg() {
    if (!linkConnected()) {
        view_.cfgMsgStatus->setText(" [red]Not connected[-]");
        return;
    }
    const int row = view_.cfgMsgGroupDrop->currentOption().first;
    const auto cls = parseClassID(view_.cfgMsgClassInput->text());
    const auto rate = base::parseUint(view_.cfgMsgPeriodInput->text(), 10, 8);
    if (row < 0 || row >= static_cast<int>(std::size(kCfgMsgGroups)) || !cls || !rate) {
        view_.cfgMsgStatus->setText(" [red]Invalid input[-]");
        return;
    }
    const std::uint8_t group = kCfgMsgGroups[row].groupID;
    view_.cfgMsgStatus->setText(" [yellow]Sending...[-]");
    startOwnedTask("sendCfgMsg", [this, group, cls = *cls, rate = static_cast<std::uint8_t>(*rate)] {
        zod::Bytes frame = zod::ConfigMessage(static_cast<std::uint16_t>(group << 8 | cls), rate, 0xFF);
        // Has to be logged before the move below, after which frame no longer holds the bytes.
        base::plogf("Sending CFG-MSG: groupID=0x{:02X} classID=0x{:02X} rate={} portMask=0x{:02X} hex={}",
                    group, cls, rate, 0xFF, zod::FormatPacketHex(frame));
        WriteRequest req{std::move(frame), milliseconds(0), fmt::format("CFG-MSG 0x{:02X}{:02X}", group, cls),
                         true};
        const bool queued = sendCh.send(std::move(req), options_.settingOfferTimeout);
        queueUpdateDraw([this, queued] {
            view_.cfgMsgStatus->setText(queued ? " [green]Sent[-]" : " [red]Error: Send timeout[-]");
        });
        clearStatusLater(view_.cfgMsgStatus);
    });
}

// Takes over a rate only if it belongs to the message now entered in the panel. With NMEA and
// class 05, an update for 0xF005 is shown and one for 0x0105 is ignored, so it cannot overwrite
// another message's period. Without the widgets, a selected row or a valid class nothing happens.
void App::mirrorCfgMsgPeriod(std::uint16_t fullId, std::uint8_t rate) {
    if (!view_.cfgMsgGroupDrop || !view_.cfgMsgClassInput || !view_.cfgMsgPeriodInput) return;
    const int row = view_.cfgMsgGroupDrop->currentOption().first;
    if (row < 0 || row >= static_cast<int>(std::size(kCfgMsgGroups))) return;
    const auto cls = parseClassID(view_.cfgMsgClassInput->text());
    if (!cls || (kCfgMsgGroups[row].groupID << 8 | *cls) != fullId) return;
    view_.cfgMsgPeriodInput->setText(std::to_string(rate));
}

// --- the elevation mask panel ---

void App::pollElevConfig() {
    if (!linkConnected()) {
        view_.elevStatus->setText(" [red]Not connected[-]");
        return;
    }
    view_.elevStatus->setText(" [yellow]Polling...[-]");
    startOwnedTask("pollElevConfig", [this] {
        zod::Bytes frame = zod::GenerateZODPacket(0x060B);
        base::plogf("Sending CFG-ELEV poll: {}", zod::FormatPacketHex(frame));
        WriteRequest req{std::move(frame), milliseconds(0), "CFG-ELEV Poll", true};
        // Queued: the reply's display replaces "Polling...".
        if (sendCh.send(std::move(req), options_.settingOfferTimeout)) return;
        // Reached only if the queue refused the poll. No reply will follow, so the status has to
        // be replaced and cleared from here.
        queueUpdateDraw([this] { view_.elevStatus->setText(" [red]Error: Send timeout[-]"); });
        clearStatusLater(view_.elevStatus);
    });
}

// Both masks travel in one frame, so one bad field refuses the whole action. The fields hold
// degrees and the command takes radians: 10 becomes about 0.1745.
void App::sendElevConfig() {
    if (!linkConnected()) {
        view_.elevStatus->setText(" [red]Not connected[-]");
        return;
    }
    const auto trk = parseDegrees(view_.elevTrkInput->text());
    const auto navi = parseDegrees(view_.elevNaviInput->text());
    if (!trk || !navi) {
        view_.elevStatus->setText(" [red]Invalid value[-]");
        return;
    }
    view_.elevStatus->setText(" [yellow]Sending...[-]");
    startOwnedTask("sendElevConfig", [this, trk = degreesToRadians(*trk), navi = degreesToRadians(*navi)] {
        zod::Bytes frame = zod::SetElevMask(trk, navi);
        base::plogf("Sending CFG-ELEV set trkMask={:.4f} naviMask={:.4f} rad", trk, navi);
        WriteRequest req{std::move(frame), milliseconds(0), "CFG-ELEV Set", true};
        const bool queued = sendCh.send(std::move(req), options_.settingOfferTimeout);
        queueUpdateDraw([this, queued] {
            view_.elevStatus->setText(queued ? " [green]Sent[-]" : " [red]Error: Send timeout[-]");
        });
        clearStatusLater(view_.elevStatus);
    });
}

// --- the satellite signal panel ---

void App::buildNavSatGrid(std::uint32_t mask) {
    // Rebuilds the whole grid from the given mask and counts the rows on the way, because the
    // panel must be told the container's new height.
    view_.navSatStatus->setText(" [green]Config Loaded[-]");
    view_.navSatContainer->clear();
    view_.navSatCheckboxes.clear();
    int rows = 0;
    const auto blank = [&] {
        view_.navSatContainer->addItem(nullptr, 1, 0, false);
        ++rows;
    };
    for (const auto system : kSystems) {
        std::vector<const uimodel::SignalDef*> defs;
        for (const auto& def : uimodel::signalDefs) {
            if (def.system == system) defs.push_back(&def);
        }
        // Five signals give a row of four, a blank, a row of one and the closing blank, 4 rows in
        // all. A system without signals adds just the closing blank.
        for (std::size_t first = 0; first < defs.size(); first += kSignalsPerRow) {
            if (first > 0) blank();
            auto row = std::make_shared<Flex>(Flex::Direction::Columns);
            // Later rows of a system keep an empty label of the same 10 cells, so that their boxes
            // line up with the first row.
            row->addItem(labelText(first == 0 ? fmt::format(" {}:", system) : std::string()), 10, 0, false);
            for (std::size_t i = first; i < std::min(first + kSignalsPerRow, defs.size()); ++i) {
                const auto& def = *defs[i];
                auto box = std::make_shared<termui::Checkbox>();
                box->setLabel(fmt::format("{} ", def.signal));
                // A mask of 0x5 ticks signals with the bits 0x1 and 0x4 but not 0x2;
                // sendNavSatConfig joins the same bits again.
                box->setChecked((mask & def.mask) != 0);
                row->addItem(box, static_cast<int>(std::string_view(def.signal).size()) + 4, 0, false);
                view_.navSatCheckboxes[signalKey(def)] = box;
            }
            row->addItem(nullptr, 0, 1, false);
            view_.navSatContainer->addItem(row, 1, 0, false);
            ++rows;
        }
        blank();
    }
    // The container is placed with height 0, and pollNavSatConfig sets it back to 0, so without
    // this step the grid would stay hidden.
    view_.navSatPanel->resizeItem(view_.navSatContainer.get(), rows, 0);
}

// Hides the grid until buildNavSatGrid fills it again and sets the final status. The task
// therefore reports only a refused poll.
void App::pollNavSatConfig() {
    if (!linkConnected()) {
        base::plog("Not connected, cannot poll NavSat config");
        view_.navSatStatus->setText(" [red]Not connected[-]");
        return;
    }
    view_.navSatStatus->setText(" [yellow]Polling...[-]");
    // The boxes stay in navSatCheckboxes, so a "Set" meanwhile sends the last reported state.
    view_.navSatContainer->clear();
    view_.navSatPanel->resizeItem(view_.navSatContainer.get(), 0, 0);
    startOwnedTask("pollNavSatConfig", [this] {
        zod::Bytes frame = zod::GenerateZODPacket(0x060C);
        base::plogf("Sending CFG-NAVSAT poll: {}", zod::FormatPacketHex(frame));
        WriteRequest req{std::move(frame), milliseconds(0), "CFG-NAVSAT Poll", true};
        if (sendCh.send(std::move(req), options_.settingOfferTimeout)) return;
        base::plog("Error: Queue full, cannot send CFG-NAVSAT poll");
        queueUpdateDraw([this] { view_.navSatStatus->setText(" [red]Error: Send timeout[-]"); });
        clearStatusLater(view_.navSatStatus);
    });
}

void App::sendNavSatConfig() {
    if (!linkConnected()) {
        view_.navSatStatus->setText(" [red]Not connected[-]");
        return;
    }
    // Without a reported mask there are no boxes, and the mask 0 would switch every signal off.
    if (view_.navSatCheckboxes.empty()) {
        view_.navSatStatus->setText(" [red]Error: Poll first[-]");
        return;
    }
    // Built up from zero out of the boxes, not by editing the reported value. A definition without
    // a box adds no bit.
    std::uint32_t mask = 0;
    for (const auto& def : uimodel::signalDefs) {
        if (auto it = view_.navSatCheckboxes.find(signalKey(def));
            it != view_.navSatCheckboxes.end() && it->second->isChecked())
            mask |= def.mask;
    }
    view_.navSatStatus->setText(" [yellow]Sending configuration...[-]");
    startOwnedTask("sendNavSatConfig", [this, mask] {
        // Keeps an exception thrown while building, logging or queueing the frame from leaving the
        // task body.
        try {
            base::plogf("Sending CFG-NAVSAT with mask: 0x{:08X}", mask);
            WriteRequest req{zod::ConfigNavSat(mask), milliseconds(0), "Set NavSat", true};
            const bool queued = sendCh.send(std::move(req), options_.settingOfferTimeout);
            if (!queued) base::plog("Error: Queue full, cannot send CFG-NAVSAT set");
            queueUpdateDraw([this, queued] {
                view_.navSatStatus->setText(queued ? " [green]Configuration Sent[-]"
                                                   : " [red]Error: Send timeout[-]");
            });
            clearStatusLater(view_.navSatStatus);
        } catch (const std::exception& e) {
            base::plogf("Panic in sendNavSatConfig: {}", e.what());
        }
    });
}

// Only a snapshot: the link may drop once the lock is released, so callers use it to refuse early,
// not as a guarantee.
bool App::linkConnected() {
    std::lock_guard lock(mu);
    return link_.isConnected;
}

// Shares ownership of the view, so that it still exists when the timer fires. The timer callback
// only posts the change, which keeps widget access on the event loop and lets tasks call this.
void App::clearStatusLater(std::shared_ptr<termui::TextView> status) {
    readDelayed.after(options_.settingStatusClear, [this, status = std::move(status)] {
        queueUpdateDraw([status] { status->setText(""); });
    });
}

}  // namespace korvane::tui
