// The NTRIP client page: the source-table fetch against a loopback caster that serves canned replies,
// the mountpoint completion, and the page driven through the screen (load, Tab, Refresh, Save).
#include "internal/tui/tui_ntrip_page.h"

#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/platform/socket.h"
#include "internal/tui/tui_run_test_support.h"
#include "internal/tui/tui_test_seam.h"

namespace korvane::tui {
namespace {

using namespace runtest;

// A caster on loopback that answers every connection with `reply` (after reading the request) and
// closes, or says nothing and keeps the connection open while `silent`.
class CannedCaster {
  public:
    // Port 0 in the default address lets the system pick a free port, which port() reports. When
    // the bind fails no thread starts and ok() is false; addr() and port() must not be called
    // then.
    explicit CannedCaster(std::string reply, bool silent = false, std::string bind = "127.0.0.1:0")
        : reply_(std::move(reply)), silent_(silent) {
        auto l = platform::listenTCP(bind);
        if (!l) return;
        // Stored before the thread starts, since the thread accepts on this member at once.
        listener_ = std::move(*l);
        task_ = std::jthread([this] {
            // Connections are served one after another on this single thread, until accept fails
            // because the destructor closed the listener.
            while (true) {
                auto c = listener_->accept();
                if (!c) return;
                // The page's request is 76 bytes, so one read into 512 bytes is expected to hold
                // it whole.
                std::string req(512, '\0');
                auto n = (*c)->read(req.data(), req.size());
                if (n) {
                    // The request is recorded before the reply goes out, so a test that has
                    // received the reply can compare request() without waiting.
                    std::lock_guard lock(mu_);
                    request_ = req.substr(0, *n);
                }
                if (silent_) {
                    // Moving the connection here keeps its object alive past this turn of the
                    // loop, so the client sees an open connection that never speaks.
                    held_.push_back(std::move(*c));
                    continue;
                }
                (void)(*c)->writeAll(reply_);
                (*c)->close();
            }
        });
    }
    // The order matters: closing the listener ends the accept loop, the join waits for the thread,
    // and only then is held_ touched, which has no lock of its own.
    ~CannedCaster() {
        if (listener_) listener_->close();
        if (task_.joinable()) task_.join();
        for (auto& c : held_) c->close();
    }
    bool ok() const { return listener_ != nullptr; }
    std::string addr() const { return listener_->addr(); }
    // Searching for the last colon also works for IPv6, where "[::1]:5000" gives 5000.
    int port() const { return std::stoi(addr().substr(addr().rfind(':') + 1)); }
    std::string request() {
        std::lock_guard lock(mu_);
        return request_;
    }

  private:
    std::string reply_;
    bool silent_;
    std::unique_ptr<platform::Listener> listener_;
    std::vector<std::unique_ptr<platform::Conn>> held_;
    // Guards request_ only, the one member that tests read while the thread may write it.
    std::mutex mu_;
    std::string request_;
    std::jthread task_;
};

TEST(NtripPageSourceTable, ReadsTheMountpointsOfTheReply) {
    // Longer than the 64 KiB cap on its own, so the reply is certain to be cut inside this name.
    const std::string bigLine = "STR;" + std::string(70000, 'Z');
    // The expected length in the last case is what the cap leaves: 65536 bytes, less 20 for the
    // status line with its CR LF and 4 for "STR;", makes 65512 letters.
    struct Case {
        std::string name, reply;
        std::vector<std::string> want;
    } cases[] = {
        {"two mountpoints in table order",
         "SOURCETABLE 200 OK\r\nSTR;MOUNT_B;x;RTCM "
         "3\r\nCAS;caster;2101\r\nSTR;mount_a;y\r\nENDSOURCETABLE\r\n",
         {"MOUNT_B", "mount_a"}},
        {"blank fields add nothing, a trailing CR is dropped",
         "SOURCETABLE 200 OK\r\nSTR;;x\r\nSTR;   ;y\r\nSTR;ONLY\r\n",
         {"ONLY"}},
        {"no STR lines", "SOURCETABLE 200 OK\r\nENDSOURCETABLE\r\n", {}},
        {"cut at 64 KiB", "SOURCETABLE 200 OK\r\n" + bigLine, {std::string(65536 - 20 - 4, 'Z')}},
    };
    for (const auto& c : cases) {
        // A new caster for each case, so request() can only hold what this case sent.
        CannedCaster caster(c.reply);
        ASSERT_TRUE(caster.ok());
        // The 5 seconds are only an upper limit; the caster closes after its reply, which ends the
        // fetch at once.
        auto got = fetchSourceTable("127.0.0.1", caster.port(), 5s);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.name;
        EXPECT_EQ(caster.request(),
                  "GET / HTTP/1.0\r\nUser-Agent: NTRIP Client\r\nAccept: */*\r\nConnection: close\r\n\r\n")
            << c.name;
    }
}

TEST(NtripPageSourceTable, ASilentCasterFailsAtTheDeadlineAndIPv6IsBracketed) {
    CannedCaster silent("", true);
    ASSERT_TRUE(silent.ok());
    // The caster accepts and reads but sends no byte, so the fetch meets its deadline with nothing
    // received, which counts as failure rather than as an empty table.
    EXPECT_FALSE(fetchSourceTable("127.0.0.1", silent.port(), 300ms));

    CannedCaster v6("STR;V6;x\r\n", false, "[::1]:0");
    // A machine without IPv6 cannot bind this address, which says nothing about the code under
    // test, so the rest is skipped.
    if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    // The host is passed bare, so the connection only succeeds if fetchSourceTable adds the
    // brackets itself.
    auto got = fetchSourceTable("::1", v6.port(), 5s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, std::vector<std::string>{"V6"});
}

TEST(NtripPageCompletion, MatchesAPrefixInAnyLetterCase) {
    const std::vector<std::string> list{"RTCM3_EU", "rtcm3_us", "MyRTCM"};
    EXPECT_EQ(completeMountpoint(list, ""), list);
    // Both spellings match and keep list order. "MyRTCM" contains the text too, but not at its
    // start.
    EXPECT_EQ(completeMountpoint(list, "rTc"), (std::vector<std::string>{"RTCM3_EU", "rtcm3_us"}));
    EXPECT_TRUE(completeMountpoint(list, "CM").empty());  // never inside a name
    EXPECT_TRUE(completeMountpoint({}, "").empty());
}

// Parsing throws on invalid JSON, so this suits only files expected to be whole; the broken-file
// test compares the raw text instead.
nlohmann::json readJson(const fs::path& p) { return nlohmann::json::parse(readAll(p)); }

// Labels hold for 300 ms, so a test sees them come and go quickly. A silent caster costs 2
// seconds, well inside the 10 seconds that the error test allows.
AppOptions quickPage() {
    AppOptions o;
    o.ntripStartWait = 60s;
    o.ntripPageLabelHold = 300ms;
    o.ntripPageFetchDeadline = 2s;
    return o;
}

// Several values are there to be changed or kept by Save: auto_connect is false and ntrip_ver
// empty, so both must change, while enabled and the ppp section must come through untouched.
const char* kStored = R"({"ppp":{"cmd":"/bin/true"},
  "ntripclient":{"enabled":true,"auto_connect":false,"base_url":"Caster.Example","port":2101,
  "mountpoint":"OLD","sendGGA":true,"ntrip_ver":"","user":"bob","password":"s3cret-pw","log_to_file":false}})";

// Each byte is sent as one key press, so the text has to be ASCII.
void typeText(RunDriver& d, std::string_view s) {
    for (char c : s) d.type(static_cast<char32_t>(c));
}
// Deletes backwards from the cursor, so n must be at least the length of the text to empty a
// field.
void clear(RunDriver& d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d.press(Key::Backspace);
}

class NtripPageIntegration : public ::testing::Test {
  protected:
    // Starts the app on the given app.json and opens the page through the main page's button, as
    // an operator would. The check is an EXPECT because a function that returns a value cannot use
    // ASSERT.
    std::unique_ptr<RunDriver> open(const std::string& appJson) {
        auto d =
            std::make_unique<RunDriver>(quickPage(), [appJson] { std::ofstream("app.json") << appJson; });
        d->click(AppTestSeam::view(*d->app).baseBtn);
        EXPECT_TRUE(d->waitText("NTRIP Configuration")) << d->text();
        return d;
    }
};

TEST_F(NtripPageIntegration, LoadsWithoutThePasswordAndTabWalksTheForm) {
    auto d = open(kStored);
    const std::string screen = d->text();
    // The runs of spaces come from the 16-column labels: "Port:" is followed by 11 of them.
    EXPECT_NE(screen.find("Server Address: Caster.Example"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Port:           2101"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Mountpoint:     OLD"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Username:       bob"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("s3cret"), std::string::npos) << screen;
    // The field masks its text, so the screen alone could not show whether a password was loaded;
    // the widget's own text can.
    EXPECT_EQ(d->read<std::string>([&] { return AppTestSeam::view(*d->app).ntripPasswordInput->text(); }),
              "");

    auto& a = *d->app;
    // The address field stands at both ends, so the tenth Tab checks the wrap from Back to the
    // start.
    const std::vector<std::shared_ptr<termui::Box>> cycle = {
        AppTestSeam::view(a).ntripAddressInput,    AppTestSeam::view(a).ntripPortInput,
        AppTestSeam::view(a).ntripMountpointInput, AppTestSeam::view(a).ntripRefreshBtn,
        AppTestSeam::view(a).ntripUserInput,       AppTestSeam::view(a).ntripPasswordInput,
        AppTestSeam::view(a).ntripSendGGACheck,    AppTestSeam::view(a).ntripLogToFileCheck,
        AppTestSeam::view(a).ntripSaveBtn,         AppTestSeam::view(a).ntripBackBtn,
        AppTestSeam::view(a).ntripAddressInput};
    d->onLoop([&] { a.widgetApp().setFocus(AppTestSeam::view(a).ntripAddressInput); });
    for (std::size_t i = 1; i < cycle.size(); ++i) {
        d->press(Key::Tab);
        // The key press is handled on the app's loop, so the focus is polled rather than read
        // once.
        EXPECT_TRUE(eventually([&] {
            return d->read<bool>([&] { return a.widgetApp().focus() == cycle[i]; });
        })) << "step "
            << i;
    }
    // Back leaves without saving.
    d->onLoop([&] { a.widgetApp().setFocus(AppTestSeam::view(a).ntripBackBtn); });
    d->press(Key::Enter);
    EXPECT_TRUE(eventually([&] {
        return d->read<bool>([&] { return a.widgetApp().focus() == AppTestSeam::view(a).baseBtn; });
    }));
    // The stored mountpoint is unchanged after Back.
    EXPECT_EQ(readJson(d->dir / "app.json")["ntripclient"]["mountpoint"], "OLD");
}

TEST_F(NtripPageIntegration, RefreshOffersTheMountpointsAndCompletes) {
    // The third name looks like a colour tag, to show that the dropdown prints it literally.
    CannedCaster caster("SOURCETABLE 200 OK\r\nSTR;RTCM3_EU;a\r\nSTR;rtcm3_us;b\r\nSTR;[red]X;c\r\n");
    ASSERT_TRUE(caster.ok());
    auto d = open(R"({"ntripclient":{"base_url":"127.0.0.1","port":)" + std::to_string(caster.port()) +
                  R"(,"mountpoint":"rtcm3_us"}})");
    auto& a = *d->app;
    d->click(AppTestSeam::view(a).ntripRefreshBtn);
    ASSERT_TRUE(d->waitText("Found 3")) << d->text();
    // The configured mountpoint is the second name fetched, so the dropdown opens on option 2
    // instead of on manual input.
    EXPECT_NE(d->text().find("Mountpoint:     rtcm3_us"), std::string::npos) << d->text();  // the dropdown
    EXPECT_TRUE(
        d->read<bool>([&] { return a.widgetApp().focus() == AppTestSeam::view(a).ntripMountpointDrop; }));
    EXPECT_EQ(d->read<std::vector<std::string>>(
                  [&] { return AppTestSeam::view(a).ntripMountpointDrop->options(); }),
              (std::vector<std::string>{"- Manual Input -", "RTCM3_EU", "rtcm3_us", "[red]X"}));
    EXPECT_TRUE(d->waitText("Refresh")) << d->text();
    // The tag-like name shows as written.
    d->press(Key::Down);
    // One step down from option 2 reaches option 3, the last one.
    EXPECT_TRUE(d->waitText("Mountpoint:     [red]X")) << d->text();
    // The choice must also reach the hidden text field, because Save takes the mountpoint from
    // there.
    EXPECT_EQ(d->read<std::string>([&] { return AppTestSeam::view(a).ntripMountpointInput->text(); }),
              "[red]X");
    // Back to manual input (a click wraps to the first option): the field, with completions for a
    // prefix in any letter case.
    d->click(AppTestSeam::view(a).ntripMountpointDrop);
    EXPECT_TRUE(eventually([&] {
        return d->read<bool>(
            [&] { return a.widgetApp().focus() == AppTestSeam::view(a).ntripMountpointInput; });
    }));
    // The field holds the six characters of "[red]X"; eight presses are more than enough to empty
    // it.
    clear(*d, 8);
    typeText(*d, "RtC");
    EXPECT_TRUE(d->waitText("RTCM3_EU")) << d->text();
    EXPECT_EQ(d->read<std::vector<std::string>>(
                  [&] { return AppTestSeam::view(a).ntripMountpointInput->completions(); }),
              (std::vector<std::string>{"RTCM3_EU", "rtcm3_us"}));
    // Two steps down and Enter take the second completion, which replaces the typed "RtC" with the
    // caster's spelling.
    d->press(Key::Down);
    d->press(Key::Down);
    d->press(Key::Enter);
    EXPECT_TRUE(eventually([&] {
        return d->read<std::string>([&] { return AppTestSeam::view(a).ntripMountpointInput->text(); }) ==
               "rtcm3_us";
    }));
}

TEST_F(NtripPageIntegration, RefreshWithASilentCasterShowsError) {
    CannedCaster silent("", true);
    ASSERT_TRUE(silent.ok());
    // There is no mountpoint in this file; host and port are all that Refresh needs.
    auto d = open(R"({"ntripclient":{"base_url":"127.0.0.1","port":)" + std::to_string(silent.port()) + "}}");
    d->click(AppTestSeam::view(*d->app).ntripRefreshBtn);
    // Shown before the background fetch starts, so it stays visible until the caster's silence
    // runs into the 2-second deadline.
    EXPECT_TRUE(d->waitText("Fetching...")) << d->text();
    EXPECT_TRUE(d->waitText("Error!", 10s)) << d->text();
    EXPECT_TRUE(d->waitText("Refresh")) << d->text();
}

TEST_F(NtripPageIntegration, SaveKeepsThePasswordOnlyForTheSameCasterAndTheOtherSections) {
    auto d = open(kStored);
    auto& a = *d->app;
    // Same caster in another letter case, same port and user, new mountpoint: the password stays.
    d->onLoop([&] { a.widgetApp().setFocus(AppTestSeam::view(a).ntripAddressInput); });
    // "Caster.Example" has 14 characters.
    clear(*d, 14);
    typeText(*d, "caster.EXAMPLE");
    d->onLoop([&] { a.widgetApp().setFocus(AppTestSeam::view(a).ntripMountpointInput); });
    clear(*d, 3);
    typeText(*d, "NEW");
    d->click(AppTestSeam::view(a).ntripSaveBtn);
    // Focus returns to the main page's button only after the file has been written, so app.json
    // can be read right away.
    ASSERT_TRUE(eventually([&] {
        return d->read<bool>([&] { return a.widgetApp().focus() == AppTestSeam::view(a).baseBtn; });
    }));
    auto j = readJson(d->dir / "app.json");
    const auto& nc = j["ntripclient"];
    EXPECT_EQ(nc["base_url"], "caster.EXAMPLE");
    EXPECT_EQ(nc["mountpoint"], "NEW");
    EXPECT_EQ(nc["password"], "s3cret-pw");
    // The form has no control for this one, so it shows that Save builds on the stored section
    // instead of a new one.
    EXPECT_EQ(nc["enabled"], true);
    EXPECT_EQ(nc["auto_connect"], true);
    EXPECT_EQ(nc["ntrip_ver"], "v1");
    EXPECT_EQ(nc["sendGGA"], true);
    EXPECT_EQ(j["ppp"]["cmd"], "/bin/true");
    struct stat st {};
    ASSERT_EQ(::stat((d->dir / "app.json").c_str(), &st), 0);
    // The file holds a password, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A changed port clears it.
    d->click(AppTestSeam::view(a).baseBtn);
    ASSERT_TRUE(d->waitText("NTRIP Configuration"));
    d->onLoop([&] { a.widgetApp().setFocus(AppTestSeam::view(a).ntripPortInput); });
    // Removing the last digit of "2101" and typing 2 gives 2102, while host and user stay the
    // same. The port alone must therefore be enough to drop the password.
    d->press(Key::Backspace);
    d->type(U'2');
    d->click(AppTestSeam::view(a).ntripSaveBtn);
    ASSERT_TRUE(eventually([&] { return readJson(d->dir / "app.json")["ntripclient"]["port"] == 2102; }));
    EXPECT_EQ(readJson(d->dir / "app.json")["ntripclient"]["password"], "");
    // Covers both saves, the one that kept the password and the one that cleared it.
    for (const auto& line : d->logLines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(NtripPageIntegration, FirstSaveAndAnUnparsableFile) {
    {
        // This driver lives in its own block, so the first app is gone before the second one
        // starts.
        auto d = open("{\"ppp\":{}}");
        auto& a = *d->app;
        d->onLoop([&] { a.widgetApp().setFocus(AppTestSeam::view(a).ntripAddressInput); });
        typeText(*d, "10.0.0.1");
        d->click(AppTestSeam::view(a).ntripSaveBtn);
        // Waits for the section to appear, as the starting file has only ppp.
        ASSERT_TRUE(eventually([&] { return readJson(d->dir / "app.json").contains("ntripclient"); }));
        auto nc = readJson(d->dir / "app.json")["ntripclient"];
        // With no stored section, the untouched fields take their defaults; auto_connect and
        // ntrip_ver below are the ones Save sets itself.
        EXPECT_EQ(nc["enabled"], false);
        EXPECT_EQ(nc["auto_connect"], true);
        EXPECT_EQ(nc["ntrip_ver"], "v1");
        EXPECT_EQ(nc["port"], 0);
        EXPECT_EQ(nc["base_url"], "10.0.0.1");
    }
    // JSON cut off in the middle: it has content but does not parse, which is the case where Save
    // must refuse.
    const std::string broken = "{\"ntripclient\": {\"base_url\": ";
    auto d = open(broken);
    auto& a = *d->app;
    d->onLoop([&] { a.widgetApp().setFocus(AppTestSeam::view(a).ntripAddressInput); });
    typeText(*d, "h");
    d->click(AppTestSeam::view(a).ntripSaveBtn);
    EXPECT_TRUE(d->waitText("Failed!")) << d->text();
    EXPECT_TRUE(d->waitLog("NTRIP save failed: "));
    EXPECT_TRUE(d->waitText("Save")) << d->text();
    // A refused save leaves the operator on the form instead of returning to the main page.
    EXPECT_TRUE(d->read<bool>([&] { return AppTestSeam::view(a).pages->frontPage() == "ntrip_config"; }));
    // The text is compared as a whole, so even a rewrite of the same broken content in another
    // form would fail here.
    EXPECT_EQ(readAll(d->dir / "app.json"), broken);
}

}  // namespace
}  // namespace korvane::tui
