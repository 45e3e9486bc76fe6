// The NTRIP client page: the "ntripclient" settings of app.json as a form, a source-table fetch that
// offers the caster's mountpoints in a dropdown and as completions, Save and Back. It never starts or
// stops the client; the client reads what Save wrote when it next starts.
#include "internal/tui/tui_ntrip_page.h"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/base/strings.h"
#include "internal/base/textlog.h"
#include "internal/config/config.h"
#include "internal/config/path.h"
#include "internal/platform/socket.h"
#include "internal/termui/theme.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_ntrip.h"
#include "internal/tui/tui_widgets.h"

namespace korvane::tui {
namespace {

using termui::Flex;
namespace colors = termui::colors;

// This bounds both the buffer and the read loop, so a caster that never stops sending costs 65536
// bytes at most.
constexpr std::size_t kSourceTableCap = 65536;
// This is option 0 of the dropdown. The selection callback goes by index, not by this text, so a
// mountpoint that happened to have the same name would still count as a mountpoint.
constexpr std::string_view kManualInput = "- Manual Input -";

// Pads to 16 columns so that the fields behind the labels line up: "Port:" gets 11 spaces. A
// longer label is returned uncut and would push its field to the right.
std::string label16(std::string_view text) {
    std::string s(text);
    if (s.size() < 16) s.append(16 - s.size(), ' ');
    return s;
}

std::shared_ptr<termui::InputField> formField(std::string_view label, int width) {
    auto f = std::make_shared<termui::InputField>();
    f->setLabel(label16(label));
    f->setLabelColor(termui::theme().secondaryText);
    f->setFieldWidth(width);
    return f;
}

std::shared_ptr<termui::Checkbox> formCheck(std::string_view label) {
    auto c = std::make_shared<termui::Checkbox>();
    c->setLabel(label16(label));
    c->setLabelColor(termui::theme().secondaryText);
    return c;
}

// The decimal port of a field, 0 when it is not a whole number in range.
std::int64_t portOf(const std::string& text) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end check rejects trailing text, so "2101" gives 2101 but "21x" gives 0. An empty field
    // fails with an error code, and "70000" fails the range check; both give 0.
    if (ec != std::errc{} || end != text.data() + text.size() || v < 0 || v > 65535) return 0;
    return v;
}

// Whether app.json exists but holds no JSON: then a save would replace what the operator may still
// want, so it is refused.
base::Status checkParsable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (base::trimSpace(text).empty()) return {};
    // With exceptions switched off, a syntax error comes back as a discarded value, so nothing is
    // thrown inside the background task that calls this.
    if (nlohmann::json::parse(text, nullptr, false).is_discarded()) {
        return base::failf("{} does not parse as JSON", path);
    }
    return {};
}

}  // namespace

base::Result<std::vector<std::string>> fetchSourceTable(std::string_view host, int port,
                                                        std::chrono::milliseconds deadline) {
    // Fixed before the dial, so that time spent connecting is taken from the time left for the
    // reply.
    const auto until = std::chrono::steady_clock::now() + deadline;
    // A colon in the host marks an IPv6 literal, whose own colons would run into the port: "::1"
    // with 2101 becomes "[::1]:2101", while a name or an IPv4 address stays bare.
    std::string address = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                                   : fmt::format("{}:{}", host, port);
    // The dial gets at most 5 seconds, or less when the whole deadline is shorter.
    auto conn =
        platform::dialTCP(address, std::min<std::chrono::milliseconds>(std::chrono::seconds(5), deadline));
    if (!conn) return base::fail(conn.error());
    (*conn)->setDeadline(until);
    // HTTP/1.0 with "Connection: close" asks the caster to end its reply by closing the
    // connection. The loop below relies on that, as it never looks at a content length.
    auto sent = (*conn)->writeAll(
        "GET / HTTP/1.0\r\nUser-Agent: NTRIP Client\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    if (!sent) return base::fail(sent.error());
    std::string reply;
    // The buffer is sized to the cap up front so that reads land in it directly; it is cut back to
    // the bytes received before parsing, or the parser would see the zero fill.
    reply.resize(kSourceTableCap);
    std::size_t got = 0;
    bool timedOut = false;
    // Three things end the loop: a full buffer, a read error, or a read of zero bytes, which means
    // that the caster closed. Only a timeout is remembered, because it decides below whether an
    // empty reply is a failure.
    while (got < kSourceTableCap) {
        auto n = (*conn)->read(reply.data() + got, kSourceTableCap - got);
        if (!n) {
            timedOut = base::is(n.error(), platform::kErrTimeout);
            break;
        }
        if (*n == 0) break;
        got += *n;
    }
    reply.resize(got);
    (*conn)->close();
    // A caster that says nothing until the deadline has failed; one that was cut off there has sent
    // what it had.
    if (timedOut && got == 0) return base::failf("source table from {}: no reply by the deadline", address);
    std::vector<std::string> out;
    std::string_view rest = reply;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline still counts, which is how a reply cut at the cap or the
        // deadline yields its final, perhaps shortened, name.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.starts_with("STR;")) continue;
        line.remove_prefix(4);
        // When no second semicolon follows, the rest of the line is the name. "STR;ONLY\r" leaves
        // "ONLY\r", and the trim then drops the carriage return.
        std::string_view field = line.substr(0, line.find(';'));
        std::string name(base::trimSpace(field));
        if (!name.empty()) out.push_back(std::move(name));
    }
    return out;
}

std::vector<std::string> completeMountpoint(const std::vector<std::string>& mountpoints,
                                            std::string_view typed) {
    if (typed.empty()) return mountpoints;
    // Lower case is used for comparing only. Typing "rTc" finds "RTCM3_EU", and the name is
    // returned in the caster's own spelling.
    const std::string want = base::toLowerASCII(typed);
    std::vector<std::string> out;
    for (const auto& m : mountpoints) {
        if (base::toLowerASCII(m).starts_with(want)) out.push_back(m);
    }
    return out;
}

std::shared_ptr<Flex> centerHorizontal(std::shared_ptr<termui::Box> widget) {
    auto row = std::make_shared<Flex>(Flex::Direction::Columns);
    // A null item is an empty spacer, here one column wide. The Refresh row counts on this column
    // for its alignment.
    row->addItem(nullptr, 1, 0, false);
    row->addItem(std::move(widget), 0, 1, true);
    row->addItem(nullptr, 1, 0, false);
    return row;
}

// Creates the widgets in view_, wires their callbacks and returns the page's root for the caller
// to place. The fields start empty; loadNtripConfig fills them. The callbacks capture this, so the
// App must outlive the widgets.
std::shared_ptr<Flex> App::setupNtripPage() {
    view_.ntripAddressInput = formField("Server Address:", 30);
    view_.ntripPortInput = formField("Port:", 10);
    view_.ntripMountpointInput = formField("Mountpoint:", 20);
    // The list is looked up on each call, so names stored by a later Refresh are offered without
    // setting this function again.
    view_.ntripMountpointInput->setAutocompleteFunc(
        [this](const std::string& typed) { return completeMountpoint(view_.ntripMountpoints, typed); });
    // Starts without options; refreshNtripMountpoints supplies them together with the selection
    // callback.
    view_.ntripMountpointDrop = fieldDropDown({});
    view_.ntripMountpointDrop->setLabel(label16("Mountpoint:"));
    view_.ntripMountpointDrop->setFieldWidth(20);
    view_.ntripUserInput = formField("Username:", 20);
    view_.ntripPasswordInput = formField("Password:", 20);
    view_.ntripPasswordInput->setMaskCharacter(U'*');
    view_.ntripSendGGACheck = formCheck("Send GGA:");
    view_.ntripLogToFileCheck = formCheck("Log to File:");

    view_.mountpointSwitcher = std::make_shared<termui::Pages>();
    // The text field and the dropdown share one row of the form, with the text field in front at
    // first. Refresh and the "- Manual Input -" option swap them by these page names.
    view_.mountpointSwitcher->addPage("input", centerHorizontal(view_.ntripMountpointInput), true, true);
    view_.mountpointSwitcher->addPage("dropdown", centerHorizontal(view_.ntripMountpointDrop), true, false);

    view_.ntripRefreshBtn = whiteLabelButton("Refresh", colors::DarkCyan);
    view_.ntripRefreshBtn->setSelectedFunc([this] { refreshNtripMountpoints(); });
    view_.ntripSaveBtn = whiteLabelButton("Save", colors::DarkGreen);
    view_.ntripSaveBtn->setSelectedFunc([this] { saveNtripPage(); });
    view_.ntripBackBtn = whiteLabelButton("Back", colors::DarkRed);
    view_.ntripBackBtn->setSelectedFunc([this] {
        showPage("main");
        app_.setFocus(view_.baseBtn);
        app_.draw();
    });

    auto refreshRow = std::make_shared<Flex>(Flex::Direction::Columns);
    // 17 columns are the 1-column spacer of centerHorizontal plus the 16-column label, so the
    // button starts where the input fields do. A change to either width must be repeated here.
    refreshRow->addItem(nullptr, 17, 0, false);
    refreshRow->addItem(view_.ntripRefreshBtn, 14, 0, true);
    refreshRow->addItem(nullptr, 0, 1, false);
    auto buttons = std::make_shared<Flex>(Flex::Direction::Columns);
    buttons->addItem(nullptr, 0, 1, false);
    buttons->addItem(view_.ntripSaveBtn, 12, 0, true);
    buttons->addItem(nullptr, 2, 0, false);
    buttons->addItem(view_.ntripBackBtn, 12, 0, false);
    buttons->addItem(nullptr, 0, 1, false);

    auto form = std::make_shared<Flex>(Flex::Direction::Rows);
    form->setBorder(true);
    form->setTitle(" NTRIP Configuration ");
    form->setTitleAlign(termui::Align::Center);
    form->addItem(nullptr, 1, 0, false);
    form->addItem(centerHorizontal(view_.ntripAddressInput), 3, 0, true);
    form->addItem(centerHorizontal(view_.ntripPortInput), 3, 0, false);
    form->addItem(view_.mountpointSwitcher, 1, 0, false);
    form->addItem(refreshRow, 1, 0, false);
    form->addItem(nullptr, 1, 0, false);
    form->addItem(centerHorizontal(view_.ntripUserInput), 3, 0, false);
    form->addItem(centerHorizontal(view_.ntripPasswordInput), 3, 0, false);
    form->addItem(centerHorizontal(view_.ntripSendGGACheck), 3, 0, false);
    form->addItem(centerHorizontal(view_.ntripLogToFileCheck), 3, 0, false);
    form->addItem(nullptr, 0, 1, false);
    form->addItem(buttons, 3, 0, false);
    form->addItem(nullptr, 1, 0, false);

    auto page = std::make_shared<Flex>(Flex::Direction::Columns);
    page->addItem(nullptr, 0, 1, false);
    // The form is 60 columns wide; the equal flexible spacers on both sides keep it in the middle.
    page->addItem(form, 60, 0, true);
    page->addItem(nullptr, 0, 1, false);
    return page;
}

// Returns true when the Tab was used up here. On any other page, or for another key, it returns
// false and leaves the event to the caller.
bool App::ntripFormTab(const termui::KeyEvent& ev) {
    if (ev.key != termui::Key::Tab || !view_.pages || view_.pages->frontPage() != "ntrip_config")
        return false;
    const std::vector<std::shared_ptr<termui::Box>> cycle = {
        view_.ntripAddressInput, view_.ntripPortInput,      view_.ntripMountpointInput,
        view_.ntripRefreshBtn,   view_.ntripUserInput,      view_.ntripPasswordInput,
        view_.ntripSendGGACheck, view_.ntripLogToFileCheck, view_.ntripSaveBtn,
        view_.ntripBackBtn,
    };
    const auto focused = app_.focus();
    // Stays the target when the focused widget is not in the list, so Tab then restarts at the
    // address field.
    std::shared_ptr<termui::Box> next = view_.ntripAddressInput;
    for (std::size_t i = 0; i < cycle.size(); ++i) {
        if (cycle[i] == focused) {
            // The modulo closes the ring: from Back, at index 9, (9 + 1) % 10 leads to index 0,
            // the address field.
            next = cycle[(i + 1) % cycle.size()];
            break;
        }
    }
    app_.setFocus(next);
    return true;
}

void App::loadNtripConfig() {
    auto loaded = config::LoadBaseConfig(config::AppConfigPath());
    // When the configuration cannot be loaded, the fields keep what they showed before.
    if (!loaded) return;
    const config::NtripClientConfig& c = loaded->NtripClient;
    view_.ntripAddressInput->setText(c.BaseURL);
    view_.ntripPortInput->setText(std::to_string(c.Port));
    view_.ntripMountpointInput->setText(c.Mountpoint);
    view_.ntripUserInput->setText(c.User);
    // The stored password stays where it is; an empty field on Save keeps it for the same caster.
    view_.ntripPasswordInput->setText("");
    view_.ntripSendGGACheck->setChecked(c.SendGGA);
    view_.ntripLogToFileCheck->setChecked(loaded->Log.ToFile);
}

void App::saveNtripPage() {
    // The widgets are read here, before the task starts, and the task works on this copy. Edits
    // made while the save runs therefore cannot mix into it.
    struct Typed {
        std::string host, port, mount, user, password;
        bool sendGGA = false, logToFile = false;
    } typed{view_.ntripAddressInput->text(),       view_.ntripPortInput->text(),
            view_.ntripMountpointInput->text(),    view_.ntripUserInput->text(),
            view_.ntripPasswordInput->text(),      view_.ntripSendGGACheck->isChecked(),
            view_.ntripLogToFileCheck->isChecked()};
    startOwnedTask("ntrip page save", [this, typed] {
        const std::string path = config::AppConfigPath();
        const std::int64_t port = portOf(typed.port);
        base::Status saved;
        {
            // The lock spans check, load, change and write. Without it, another holder of configMu
            // could write in between, and its change would be lost when this older copy is saved.
            std::lock_guard lock(configMu);
            saved = checkParsable(path);
            if (saved) {
                auto stored = config::LoadBaseConfig(path);
                // Starting from the stored configuration keeps the other sections and the client
                // fields that this form does not show. Without one, defaults are used.
                config::BaseConfig cfg = stored ? *stored : config::BaseConfig{};
                config::NtripClientConfig& nc = cfg.NtripClient;
                // An empty password field means "unchanged", not "none". The comparison uses the
                // stored copy, which the assignments below do not touch. With caster.example, 2101
                // and bob stored, the password survives a new mountpoint but not a change of port
                // to 2102.
                nc.Password = typed.password.empty() ? reusableNtripPassword(stored ? &*stored : nullptr,
                                                                             typed.host, port, typed.user)
                                                     : typed.password;
                nc.BaseURL = typed.host;
                nc.Port = port;
                nc.Mountpoint = typed.mount;
                nc.User = typed.user;
                nc.SendGGA = typed.sendGGA;
                cfg.Log.ToFile = typed.logToFile;
                // Only an empty version is filled in; one that is already stored stays.
                if (nc.NtripVer.empty()) nc.NtripVer = "v1";
                // Set on every save, whatever the file held before, as the form has no control for
                // it.
                nc.AutoConnect = true;
                saved = config::SaveBaseConfig(path, cfg);
            }
        }
        // Reached for success and failure alike, and only after configMu has been released.
        publishAppConfigOutcome(path, saved);
        if (!saved) {
            base::plogf("NTRIP save failed: {}", saved.error());
            queueUpdateDraw([this] { view_.ntripSaveBtn->setLabel("Failed!"); });
            // The wait runs on the task's own thread, so the screen keeps responding while the
            // label shows. The page stays open with the typed values for another try.
            std::this_thread::sleep_for(options_.ntripPageLabelHold);
            queueUpdateDraw([this] { view_.ntripSaveBtn->setLabel("Save"); });
            return;
        }
        // The password is cleared before leaving so that it does not linger in the widget once it
        // is saved.
        queueUpdateDraw([this] {
            view_.ntripPasswordInput->setText("");
            showPage("main");
            app_.setFocus(view_.baseBtn);
        });
    });
}

void App::refreshNtripMountpoints() {
    // Uses what is typed in the form, saved or not, so a caster can be tried before Save.
    const std::string host = view_.ntripAddressInput->text();
    const int port = static_cast<int>(portOf(view_.ntripPortInput->text()));
    if (host.empty() || port == 0) return;
    view_.ntripRefreshBtn->setLabel("Fetching...");
    app_.draw();
    startOwnedTask("ntrip page source table", [this, host, port] {
        auto table = fetchSourceTable(host, port, options_.ntripPageFetchDeadline);
        // The table is captured by reference and lives in the task's function, so this callback
        // has to run before that function returns.
        queueUpdateDraw([this, &table] {
            if (!table) {
                view_.ntripRefreshBtn->setLabel("Error!");
                return;
            }
            view_.ntripMountpoints = *table;
            view_.ntripRefreshBtn->setLabel(fmt::format("Found {}", view_.ntripMountpoints.size()));
            // The dropdown prints its options as written: a name like "[red]" stays text.
            std::vector<std::string> options{std::string(kManualInput)};
            int selected = 0;
            for (std::size_t i = 0; i < view_.ntripMountpoints.size(); ++i) {
                options.push_back(view_.ntripMountpoints[i]);
                // The first exact match wins, letter case included. With RTCM3_EU, rtcm3_us and
                // [red]X fetched and "rtcm3_us" in the field, i is 1 and option 2 is selected.
                // Without a match, 0 leaves manual input selected.
                if (selected == 0 && view_.ntripMountpoints[i] == view_.ntripMountpointInput->text()) {
                    selected = static_cast<int>(i) + 1;
                }
            }
            // The callback keeps its own copy, so its indexes always refer to the names its
            // options were built from, even after view_.ntripMountpoints is replaced.
            auto names = view_.ntripMountpoints;
            view_.ntripMountpointDrop->setOptions(
                std::move(options), [this, names](const std::string&, int index) {
                    if (index <= 0) {
                        view_.mountpointSwitcher->switchToPage("input");
                        app_.setFocus(view_.ntripMountpointInput);
                        return;
                    }
                    if (static_cast<std::size_t>(index) <= names.size()) {
                        // The choice is written into the text field because that is where Save
                        // reads the mountpoint; the dropdown itself is never read.
                        view_.ntripMountpointInput->setText(names[static_cast<std::size_t>(index) - 1]);
                    }
                });
            view_.ntripMountpointDrop->setCurrentOption(selected);
            // Comes after the selection is set, so the dropdown ends up in front and focused even
            // if the selection callback had switched to the text field.
            view_.mountpointSwitcher->switchToPage("dropdown");
            app_.setFocus(view_.ntripMountpointDrop);
        });
        // Both outcomes pass here, so "Found 3" and "Error!" each stay for the hold time before
        // the button reads "Refresh" again.
        std::this_thread::sleep_for(options_.ntripPageLabelHold);
        queueUpdateDraw([this] { view_.ntripRefreshBtn->setLabel("Refresh"); });
    });
}

}  // namespace korvane::tui
