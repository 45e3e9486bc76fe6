/*
 * Tests the NTRIP correction client in layers: payload builders and input checks as plain
 * functions, settings actions on a real app.json, sessions and source table fetches against a
 * scripted local caster, and last a whole worker process with a simulated receiver. An integration
 * test writes app.json, starts the app, calls an action and then compares the published events,
 * the send queue and what the caster saw. Settings actions have published everything when they
 * return; sessions and fetches run in the background, so their results are waited for. Session
 * tests write the settings, start the app, set up the link and connect, in that order.
 */
#include "internal/tui/tui_ntrip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "internal/base/format.h"
#include "internal/config/private_file.h"
#include "internal/rtcm/test_frame_writer.h"
#include "internal/tui/tui_link_test_support.h"
#include "internal/tui/tui_ntrip_test.h"
#include "internal/tui/tui_test_seam.h"
#include "tests/caster/caster.h"
#include "tests/sim/sim.h"
#include "tests/support/worker_harness.h"

namespace korvane::tui {
namespace {

using namespace testing;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Output of a shell command (run through /bin/sh), without the final line feed.
std::string shell(const std::string& cmd) {
    // A failed popen gives an empty string and the command's exit status is dropped, so a broken
    // command shows up as a mismatch in the caller's comparison. Callers put text between single
    // quotes, so a test password must not hold a single quote itself.
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Copies by iterator, so zero bytes inside a frame survive; the scripted caster takes its replies
// as strings while the frame writers give byte vectors.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---------------------------------------------------------------------------------------------------
// Plain pieces.

TEST(NtripStatusPayload, DisplayAndLevelFollowTheState) {
    // The first five texts are the arguments in call order, the last two the expected result.
    struct Case {
        std::string state, host, mount, reason, base, display, level;
    };
    // The reason decides how "connecting" reads: without one it is a first attempt at level info,
    // with one it is a retry at level error. Host and mountpoint are shown as a pair and drop out
    // together when empty. "disconnected" hides them even when given, and a state the function
    // does not know is shown by its own name.
    const Case cases[] = {
        {"error", "", "", "device not connected", "", "error — device not connected", "error"},
        {"skipped", "", "", "disabled in config", "", "skipped — disabled in config", "info"},
        {"connecting", "caster", "MP", "", "", "connecting  caster/MP...", "info"},
        {"connecting", "", "", "", "", "connecting...", "info"},
        {"connecting", "caster", "MP", "HTTP/1.1 401 Unauthorized", "",
         "retrying  caster/MP — HTTP/1.1 401 Unauthorized", "error"},
        {"connecting", "", "", "connection refused", "", "retrying — connection refused", "error"},
        {"connected", "caster", "MP", "", "", "connected  caster/MP", "info"},
        {"connected", "", "", "", "", "connected", "info"},
        {"connected", "caster", "MP", "", "ok", "connected  caster/MP  ✓ base coord received", "ok"},
        {"connected", "caster", "MP", "", "missing", "connected  caster/MP  ⚠ no base coord (1005/1006)",
         "warn"},
        {"connected", "", "", "", "missing", "connected  ⚠ no base coord (1005/1006)", "warn"},
        {"disconnected", "caster", "MP", "", "", "disconnected", "info"},
        {"config_saved", "", "", "", "", "config saved", "info"},
        {"odd", "", "", "", "", "odd", "info"},
    };
    for (const auto& c : cases) {
        json p = ntripStatusPayload(c.state, c.host, c.mount, c.reason, c.base);
        EXPECT_EQ(p["display"], c.display) << c.state;
        EXPECT_EQ(p["level"], c.level) << c.state;
    }
}

TEST(NtripStatusPayload, LeavesOutEmptyTexts) {
    // Comparing the whole object proves that the keys for empty texts are absent, not merely
    // empty.
    EXPECT_EQ(ntripStatusPayload("disconnected"),
              (json{{"state", "disconnected"}, {"display", "disconnected"}, {"level", "info"}}));
    // The counterpart with every text given: each one comes back under its own key, the mount
    // argument as "mountpoint" and the base argument as "base_coord".
    json p = ntripStatusPayload("connected", "h", "m", "r", "ok");
    EXPECT_EQ(p["host"], "h");
    EXPECT_EQ(p["mountpoint"], "m");
    EXPECT_EQ(p["reason"], "r");
    EXPECT_EQ(p["base_coord"], "ok");
}

TEST(NtripTrafficPayload, CountsInBytesAndRatesInBits) {
    // The two units scale differently: 1536 bytes / 1024 = 1.5 KB, but 12500 bits / 1000 = 12.5
    // kbit/s. The raw numbers are sent beside the texts.
    json p = ntripTrafficPayload(1536, 12500, 0, 0);
    EXPECT_EQ(p["rx"], 1536);
    EXPECT_EQ(p["rx_text"], "1.5 KB");
    EXPECT_EQ(p["rx_rate"], 12500);
    EXPECT_EQ(p["rx_rate_text"], "12.5 kbit/s");
    EXPECT_EQ(p["tx"], 0);
    EXPECT_EQ(p["tx_text"], "0 B");
    EXPECT_EQ(p["tx_rate_text"], "0 bit/s");
    // With no elapsed time passed in, the key is left out instead of being sent as 0.
    EXPECT_FALSE(p.contains("elapsed_s"));
}

TEST(NtripChecks, CasterHost) {
    // Blanks around the host are trimmed before the check, so a trailing carriage return passes
    // while one inside the name fails. The longest name taken is 253 characters. Refusing ':'
    // keeps out a port glued to the host, and with it IPv6 literals such as "::1".
    const std::pair<std::string, bool> cases[] = {
        {"caster.example", true},
        {"  caster.example \t", true},
        {"10.0.0.1", true},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
        {"", false},
        {"   ", false},
        {"cast er", false},
        {"cast\ter", false},
        {"caster\r", true},  // trimmed away
        {"cas\rter", false},
        {"cas\nter", false},
        {"http://caster", false},
        {"caster/MP", false},
        {"user@caster", false},
        {"caster:2101", false},
        {"::1", false},
    };
    for (const auto& [host, ok] : cases) EXPECT_EQ(validNtripServer(host), ok) << base::quote(host);
}

TEST(NtripChecks, Mountpoint) {
    // Looser than the host check: '/' and ':' are allowed and the limit is 255, but inner blanks,
    // backslashes and control bytes (0x01, 0x7f) are refused. The literal with the 0xff byte is
    // split in two because a hex escape takes every hex digit that follows, and the 'b' of "byte"
    // is one.
    const std::pair<std::string, bool> cases[] = {
        {"MP1", true},
        {" MP1 ", true},
        {"a/b:c", true},
        {"Zürich", true},
        {"bad\xff"
         "byte",
         true},  // an undecodable byte counts as a letter
        {std::string(255, 'm'), true},
        {std::string(256, 'm'), false},
        {"", false},
        {"   ", false},
        {"M P", false},
        {"M\\P", false},
        {"M\x7fP", false},
        {"M\x01P", false},
    };
    for (const auto& [mp, ok] : cases) EXPECT_EQ(validNtripMountpoint(mp), ok) << base::quote(mp);
}

TEST(NtripChecks, PasswordIsReusedOnlyForTheSameCasterPortAndUser) {
    // The host is saved in mixed case so that the rows below can show which parts are compared
    // with case and which without.
    config::BaseConfig saved;
    saved.NtripClient.BaseURL = "Caster.Example";
    saved.NtripClient.Port = 2101;
    saved.NtripClient.User = "alice";
    saved.NtripClient.Password = "secret";
    struct Case {
        std::string host;
        std::int64_t port;
        std::string user;
        std::string want;
    };
    // The host is compared trimmed and without regard to case, the user trimmed but with case, the
    // port exactly. So " CASTER.EXAMPLE " with "alice" gets the password, while "Alice" on the
    // same caster gets an empty one.
    const Case cases[] = {
        {"caster.example", 2101, " alice ", "secret"}, {" CASTER.EXAMPLE ", 2101, "alice", "secret"},
        {"caster.example", 2102, "alice", ""},         {"caster.example", 2101, "Alice", ""},
        {"other.example", 2101, "alice", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reusableNtripPassword(&saved, c.host, c.port, c.user), c.want)
            << c.host << c.port << c.user;
    }
    // No saved settings at all is a legal input and gives no password.
    EXPECT_EQ(reusableNtripPassword(nullptr, "caster.example", 2101, "alice"), "");
}

// ---------------------------------------------------------------------------------------------------
// Settings actions.

class NtripSettings : public CoreFixture {
  protected:
    // Wraps a client section as a complete app.json document; writing it replaces any other
    // sections the file had.
    json saved(const json& client) { return json{{"ntripclient", client}}; }
    // Runs one save and returns its last event as "last" and "payload", or null if nothing was
    // published. The events are read straight after the call without a wait, so this relies on the
    // action answering before it returns. Earlier events of the same save stay readable through
    // events(), and a previous save's events are cleared first. start() must have run, since app_
    // is used directly.
    json save(const json& payload) {
        clearEvents();
        app_->ntripSaveAction("s1", "ntrip_save", payload);
        auto evs = events();
        return evs.empty() ? json() : json{{"last", evs.back().type}, {"payload", evs.back().payload}};
    }
};

TEST_F(NtripSettings, GetReportsDefaultsWithoutASectionAndStoredValuesWithOne) {
    // The file exists but has no ntripclient section, so what follows are the built-in defaults
    // and not the result of a missing file.
    writeAppJson(json{{"device", {{"port", "/dev/ttyUSB0"}}}});
    App& app = start({}, false);
    app.ntripGetAction("g1", "ntrip_get");
    auto evs = events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].type, "ntrip.config");
    // A full comparison, so a new field in the event, above all one carrying the password itself,
    // breaks the test.
    EXPECT_EQ(evs[0].payload, (json{{"base_url", ""},
                                    {"port", 2101},
                                    {"mountpoint", ""},
                                    {"user", ""},
                                    {"password_configured", false},
                                    {"sendGGA", true},
                                    {"enabled", true},
                                    {"auto_connect", true},
                                    {"ntrip_ver", "v1"},
                                    {"log_to_file", false}}));
    EXPECT_EQ(evs[1].type, "command.ok");
    EXPECT_EQ(evs[1].payload, (json{{"id", "g1"}, {"action", "ntrip_get"}}));

    // A section without "enabled" reports it as stored: false. An empty password is no password.
    writeAppJson(saved({{"base_url", "caster"}, {"port", 2102}, {"password", ""}, {"auto_connect", true}}));
    clearEvents();
    app.publishNtripConfig();
    json p = events("ntrip.config").at(0).payload;
    EXPECT_EQ(p["enabled"], false);
    EXPECT_EQ(p["auto_connect"], true);
    EXPECT_EQ(p["port"], 2102);
    EXPECT_EQ(p["password_configured"], false);
    // An absent version is reported as the empty text here, while the defaults for a missing
    // section say "v1": defaults stand in for the whole section, not for single missing fields.
    EXPECT_EQ(p["ntrip_ver"], "");
}

TEST_F(NtripSettings, SaveStoresTheSettingsAndNeverShowsThePassword) {
    // The section "other" belongs to nobody in this test; it is there to show that a save changes
    // its own section and keeps the rest of the file.
    writeAppJson(json{{"device", {{"port", "/dev/ttyUSB0"}}}, {"other", {{"kept", 1}}}});
    start({}, false);
    // The input is in the loose form a page may send: blanks around the texts, the port as a text
    // and a flag as "yes". The file must end up with trimmed texts, the number 2101 and a real
    // true.
    json r = save({{"base_url", "  caster.example "},
                   {"port", "2101"},
                   {"mountpoint", " MP1 "},
                   {"user", " alice "},
                   {"password", "s3cr:t@pw"},
                   {"log_to_file", "yes"}});
    ASSERT_EQ(r["last"], "command.ok") << r.dump();

    auto evs = events();
    ASSERT_EQ(evs.size(), 4u);
    // The page's notice of a refused save goes with this one as with any other writer's.
    EXPECT_EQ(evs[0].type, "app_config.saved");
    EXPECT_EQ(evs[0].payload, (json{{"path", (dir_ / "app.json").string()}}));
    EXPECT_EQ(evs[1].type, "ntrip.status");
    EXPECT_EQ(evs[1].payload["state"], "config_saved");
    EXPECT_EQ(evs[1].payload["display"], "config saved");
    EXPECT_EQ(evs[1].payload["path"], (dir_ / "app.json").string());
    EXPECT_EQ(evs[2].type, "ntrip.config");
    EXPECT_EQ(evs[2].payload["password_configured"], true);
    EXPECT_FALSE(evs[2].payload.contains("password"));

    // The password is written to the file unchanged, although the event above only says that one
    // is configured.
    json client = appJson()["ntripclient"];
    EXPECT_EQ(client["base_url"], "caster.example");
    EXPECT_EQ(client["port"], 2101);
    EXPECT_EQ(client["mountpoint"], "MP1");
    EXPECT_EQ(client["user"], "alice");
    EXPECT_EQ(client["password"], "s3cr:t@pw");
    // Absent flags: enabled and auto_connect on, the rest off; no version means "v1".
    EXPECT_EQ(client["enabled"], true);
    EXPECT_EQ(client["auto_connect"], true);
    // This differs from what ntrip_get reports without a section, where sendGGA is true: a save
    // that leaves the flag out stores false.
    EXPECT_EQ(client["sendGGA"], false);
    EXPECT_EQ(client["log_to_file"], true);
    EXPECT_EQ(client["ntrip_ver"], "v1");
    EXPECT_EQ(appJson()["other"]["kept"], 1);

    // The file may hold the password, but nothing that everything() gathers may.
    EXPECT_EQ(everything().find("s3cr:t@pw"), std::string::npos);
}

// Where the hook below puts a directory in the way of the file's replacement.
std::string gBlockedAppJson;

// A save that app.json refuses is told to the page as the core's own refusals are, naming app.json
// (never the temporary file the writer made beside it); the next save that is taken says so.
TEST_F(NtripSettings, RefusedSaveRaisesTheNoticeNamingAppJsonAndTheNextSaveClearsIt) {
    const std::string path = (dir_ / "app.json").string();
    const std::string good = R"({"other": {"kept": 1}})";
    // The stream is a temporary and is closed at the end of the statement, so the text is on disk
    // before the next save reads the file.
    auto put = [&](const std::string& text) { std::ofstream(dir_ / "app.json", std::ios::trunc) << text; };
    put(good);
    start({}, false);
    const json payload = {{"base_url", "caster.example"}, {"port", 2101}, {"mountpoint", "MP1"}};
    struct Case {
        const char* name;
        std::string file;  // app.json as the save finds it
        bool blockReplace;
        std::string refusal;  // the start of the error after "<path>"
    };
    const Case cases[] = {
        {"not valid JSON", R"({"other": {"kept": 1},,})", false, "the file is not valid JSON: "},
        {"replacement refused", good, true, ""},
    };
    for (const Case& c : cases) {
        put(c.file);
        if (c.blockReplace) {
            gBlockedAppJson = path;
            // The hook captures nothing, so the path reaches it through the global set just above.
            config::setWritePrivateFileHook([](config::WriteStep s) {
                // The hook is called for several steps of the write and acts at one: the new
                // content is already in the temporary file and just about to replace app.json. A
                // directory with something in it then stands at that path, and renaming a file
                // over a directory fails. The clean-up further down needs remove_all because the
                // directory is not empty.
                if (s != config::WriteStep::BeforeRename) return;
                std::filesystem::remove(gBlockedAppJson);
                std::filesystem::create_directories(gBlockedAppJson + "/in-the-way");
            });
        }
        json r = save(payload);
        // Taken off before anything is checked: a failed ASSERT leaves the test at once and would
        // otherwise leave the hook in place for the tests after it, and the repeated save below
        // needs an undisturbed write.
        config::setWritePrivateFileHook(nullptr);
        auto evs = events();
        // A refused save publishes two events, the notice for the page and the answer to the
        // command. Neither ntrip.status nor ntrip.config goes out, as nothing was stored.
        ASSERT_EQ(evs.size(), 2u) << c.name << everything();
        EXPECT_EQ(evs[0].type, "app_config.error") << c.name;
        EXPECT_EQ(evs[0].payload["path"], path) << c.name;
        // The default keeps a missing field from throwing; the empty text then fails the prefix
        // checks with a readable message.
        const std::string error = evs[0].payload.value("error", "");
        if (c.blockReplace) {
            // Here the error text names the path itself, while the parse error below starts with
            // the refusal and leaves the path to the payload's "path" field.
            EXPECT_TRUE(error.starts_with("replace " + path + ": ")) << c.name << ": " << error;
        } else {
            EXPECT_TRUE(error.starts_with(c.refusal)) << c.name << ": " << error;
        }
        EXPECT_EQ(r["last"], "command.error") << c.name;
        const std::string shown = r["payload"].value("error", "");
        // The answer to the command is the notice's text with a prefix, so both tell the same
        // cause.
        EXPECT_EQ(shown, "save failed: " + error) << c.name;
        EXPECT_EQ(shown.find(".korvane-config-"), std::string::npos) << c.name << ": " << shown;

        // Mended, the next save is stored and tells the page so.
        std::filesystem::remove_all(dir_ / "app.json");
        put(good);
        r = save(payload);
        ASSERT_EQ(r["last"], "command.ok") << c.name << everything();
        EXPECT_EQ(events().at(0).type, "app_config.saved") << c.name;
        EXPECT_EQ(appJson()["ntripclient"]["mountpoint"], "MP1") << c.name;
    }
}

TEST_F(NtripSettings, SaveKeepsTheStoredPasswordOnlyForTheSameCasterAndUser) {
    const json stored = {{"enabled", true},   {"auto_connect", true}, {"base_url", "Caster.Example"},
                         {"port", 2101},      {"mountpoint", "MP"},   {"user", "alice"},
                         {"password", "old"}, {"ntrip_ver", "v1"}};
    struct Case {
        const char* name;
        json payload;
        std::string want;
    };
    const json base = {{"base_url", "caster.example"}, {"port", 2101}, {"mountpoint", "MP"}};
    // Copies the base payload and lays the extra keys over it, replacing those already there. The
    // base has no user, so an empty extra means the field is absent.
    auto with = [&](json extra) {
        json p = base;
        p.update(extra);
        return p;
    };
    // An absent password asks for the stored one, and it is kept if host, port and user still
    // match. A given password wins, even an empty one, which therefore removes the stored one.
    // clear_password beats both and is also taken as the text "on".
    const Case cases[] = {
        {"same caster, user with blanks", with({{"user", " alice "}}), "old"},
        {"other port", with({{"port", 2102}, {"user", "alice"}}), ""},
        {"user in other case", with({{"user", "Alice"}}), ""},
        {"no user", with(json::object()), ""},
        {"given password", with({{"user", "alice"}, {"password", "new"}}), "new"},
        {"given empty password", with({{"user", "alice"}, {"password", ""}}), ""},
        {"clear_password", with({{"user", "alice"}, {"clear_password", true}}), ""},
        {"clear_password beats a given one",
         with({{"user", "alice"}, {"password", "new"}, {"clear_password", "on"}}), ""},
    };
    writeAppJson(saved(stored));
    start({}, false);
    for (const auto& c : cases) {
        // Each save overwrites the section, so the stored state is put back before every case;
        // after "other port", for one, the file holds port 2102 and no password, and later cases
        // would have nothing to keep.
        writeAppJson(saved(stored));
        json r = save(c.payload);
        ASSERT_EQ(r["last"], "command.ok") << c.name << r.dump();
        // An absent password and an empty one count as the same result here.
        EXPECT_EQ(appJson()["ntripclient"].value("password", ""), c.want) << c.name;
    }
}

TEST_F(NtripSettings, SaveRefusesBadInputAndLeavesTheFileAlone) {
    const json stored = {{"base_url", "caster"}, {"port", 2101}, {"mountpoint", "MP"}};
    writeAppJson(saved(stored));
    // Kept as raw text, so that even a rewrite with the same settings but another layout would be
    // noticed.
    const std::string before = readFile(dir_ / "app.json");
    start({}, false);
    const std::string missing = "missing payload.base_url/mountpoint/port";
    const std::string invalid = "invalid NTRIP server, port, or mountpoint";
    const json good = {{"base_url", "caster"}, {"port", 2101}, {"mountpoint", "MP"}};
    auto with = [&](const char* key, json v) {
        json p = good;
        // A discarded JSON value cannot occur in a real payload, so it serves as the mark for
        // "remove this key"; null would not do, since it is a value a payload can hold.
        if (v.is_discarded()) {
            p.erase(key);
        } else {
            p[key] = v;
        }
        return p;
    };
    const json absent = json::value_t::discarded;
    // Two errors are told apart. "missing" covers a field that is absent or cannot be read as its
    // type, such as a host given as 5 or a port given as "x". "invalid" covers fields that can be
    // read but break a rule, such as port 0 or 65536, both just outside the range 1 to 65535.
    const std::pair<json, std::string> cases[] = {
        {json(), missing},
        {with("base_url", absent), missing},
        {with("base_url", 5), missing},
        {with("mountpoint", absent), missing},
        {with("port", absent), missing},
        {with("port", "x"), missing},
        {with("port", 0), invalid},
        {with("port", 65536), invalid},
        {with("port", 70000), invalid},
        {with("base_url", "   "), invalid},
        {with("base_url", "http://caster"), invalid},
        {with("base_url", "user@caster"), invalid},
        {with("base_url", "cas ter"), invalid},
        {with("base_url", "caster:2101"), invalid},
        {with("mountpoint", "M P"), invalid},
        {with("mountpoint", "M\\P"), invalid},
    };
    for (const auto& [payload, want] : cases) {
        json r = save(payload);
        EXPECT_EQ(r["last"], "command.error") << payload.dump();
        EXPECT_EQ(r["payload"], (json{{"id", "s1"}, {"action", "ntrip_save"}, {"error", want}}))
            << payload.dump();
        // A single event: bad input is refused before the file is touched, so no app_config notice
        // goes out with it.
        EXPECT_EQ(events().size(), 1u);
    }
    EXPECT_EQ(readFile(dir_ / "app.json"), before);
}

// ---------------------------------------------------------------------------------------------------
// Sessions against the test caster.

// Takes what the session queues for the receiver, as the link's writer would.
class QueueReader {
  public:
    // Starts draining at once. The stop token is looked at between receives, so the 20 ms limit on
    // a receive bounds how long the destructor waits on an empty queue. The app must outlive the
    // reader, as the thread uses its queue until it is joined.
    explicit QueueReader(App& app)
        : app_(app), task_([this](std::stop_token st) {
              while (!st.stop_requested()) {
                  if (auto r = AppTestSeam::sendQueue(app_).receive(20ms)) {
                      std::lock_guard lock(mu_);
                      items_.push_back(std::move(*r));
                  }
              }
          }) {}
    // Returns a copy made under the lock, so a caller can walk through it while the thread goes on
    // adding items.
    std::vector<WriteRequest> items() {
        std::lock_guard lock(mu_);
        return items_;
    }
    // Joins the data of all items in the order of the queue, which hides where one piece ends and
    // the next begins; use items() to check the pieces.
    Bytes bytes() {
        Bytes all;
        for (const auto& r : items()) all.insert(all.end(), r.Data.begin(), r.Data.end());
        return all;
    }

  private:
    App& app_;
    std::mutex mu_;
    std::vector<WriteRequest> items_;
    // Must stay the last member: the thread is started after the lock and the list it uses exist,
    // and it is stopped and joined before they are destroyed.
    std::jthread task_;
};

// Builds a complete frame for a fixed station; the tests ask for type 1005 or 1006. The
// coordinates need a type wider than 32 bits: even the smallest, 5'000'000'000, is above
// 4'294'967'295.
Bytes stationFrame(int type) {
    rtcm::testing::StationFields s;
    s.type = type;
    s.station = 7;
    s.x = 39'000'000'000;
    s.y = 5'000'000'000;
    s.z = 49'000'000'000;
    return rtcm::testing::frame(rtcm::testing::stationWriter(s));
}

// GPS satellites 3 and 17 on signals 2 and 15; one of the four signals is too weak to show.
Bytes gpsMsm4Frame() {
    rtcm::testing::MsmFields m;
    m.type = 1074;
    m.sats = {{.id = 3}, {.id = 17}};
    m.signals = {2, 15};
    // Two satellites times two signals make four cells. All four are marked present, so exactly
    // four cell entries must follow; the one with 18 is the weak one, which leaves three to be
    // shown.
    m.cellMask = {true, true, true, true};
    for (std::uint64_t c : {45, 18, 50, 47}) m.cells.push_back({.cnr = c});
    return rtcm::testing::frame(rtcm::testing::msmWriter(m));
}

class NtripSessionIntegration : public CoreFixture {
  protected:
    // Short intervals for traffic counts and redials keep the tests quick. The base warning and
    // the inactivity timeout are set to 60 s so that they do not fire in the middle of a test; a
    // test about one of them lowers it for itself.
    AppOptions fast() {
        AppOptions o;
        o.ntripTrafficInterval = 100ms;
        o.ntripReconnectInterval = 150ms;
        o.ntripBaseWarning = 60s;
        o.ntripInactivityTimeout = 60s;
        return o;
    }
    // Gives a whole app.json that points at the caster's own host and port. Keys in extra replace
    // the defaults, for example {"auto_connect", false}.
    json client(const testcaster::Caster& caster, json extra = json::object()) {
        json c = {{"enabled", true},       {"auto_connect", true}, {"base_url", caster.host()},
                  {"port", caster.port()}, {"mountpoint", "MP"},   {"sendGGA", false},
                  {"ntrip_ver", "v1"},     {"log_to_file", false}};
        c.update(extra);
        return json{{"ntripclient", c}};
    }
    // Waits for the answer to the command, which says that it was accepted and not that a session
    // is up; the states follow as ntrip.status. The id is the same on every call, so tests that
    // connect twice clear the events in between. A failed ASSERT in here leaves this helper but
    // not the test that called it.
    void connect() {
        app_->ntripConnectAction("c1", "ntrip_connect");
        ASSERT_TRUE(waitEvent("command.ok", [](const json& p) { return p["id"] == "c1"; }));
    }
};

TEST_F(NtripSessionIntegration, ConnectWithoutReceiverOrSettingsReportsWhy) {
    testcaster::Caster caster;
    writeAppJson(json{{"device", {{"port", "/dev/ttyUSB0"}}}});
    start(fast());

    // Both the receiver and the settings are missing at this point. The receiver is checked first,
    // so its absence is the reason given; the settings come up once the link is there.
    connect();
    auto st = waitStatus("error");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->payload["reason"], "device not connected");

    clearEvents();
    fakeLink();
    connect();
    st = waitStatus("error");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->payload["reason"], "app.json ntrip config not found");
    EXPECT_EQ(st->payload["display"], "error — app.json ntrip config not found");
    EXPECT_EQ(caster.connections(), 0u);
}

TEST_F(NtripSessionIntegration, WholeSessionForwardsLogsAndReportsTheStream) {
    // The '@', ':' and '/' would cut a caster URL in the wrong place, so this password shows that
    // the credentials are carried whole.
    const std::string password = "p@ss:w/rd";
    const Bytes base1005 = stationFrame(1005);
    const Bytes msm = gpsMsm4Frame();
    Bytes data = base1005;
    data.insert(data.end(), msm.begin(), msm.end());
    data.insert(data.end(), 2400, 0x55);  // more correction bytes, no frame among them
    const Bytes later = stationFrame(1006);

    testcaster::Caster caster;
    // The reply's head and the first data go out together, so the client has to split them and
    // must not lose the bytes behind the head. The 1006 frame follows after 300 ms as a chunk of
    // its own.
    caster.script({testcaster::Reply{"ICY 200 OK\r\n" + text(data), {text(later)}, 300ms}});
    // An explicit connect runs even when the saved settings do not start a session by themselves.
    writeAppJson(client(caster, {{"enabled", false},
                                 {"auto_connect", false},
                                 {"user", "user"},
                                 {"password", password},
                                 {"log_to_file", true}}));
    App& app = start(fast());
    fakeLink();
    // Stands in for the link's writer; without it the pieces would stay in the send queue.
    QueueReader reader(app);
    connect();

    ASSERT_TRUE(waitStatus("connected", [](const json& p) { return p.value("base_coord", "") == "ok"; }));
    // What the receiver, the raw events and the log must all add up to: the stream without the
    // "ICY 200 OK" line.
    Bytes all = data;
    all.insert(all.end(), later.begin(), later.end());
    ASSERT_TRUE(waitEvent("ntrip.bytes",
                          [&](const json& p) { return p["rx"] == all.size() && p.contains("elapsed_s"); }));
    ASSERT_TRUE(waitUntil([&](const std::vector<Event>&) { return reader.bytes().size() == all.size(); }));

    // The caster saw exactly this request.
    auto lines = caster.session(0).lines();
    // The expected login is encoded by the system's base64 and not by the program's own encoder,
    // so an error in the latter cannot cancel itself out.
    const std::string auth = shell("printf '%s' 'user:" + password + "' | base64");
    EXPECT_EQ(lines, (std::vector<std::string>{"GET /MP HTTP/1.0", "User-Agent: NTRIP PRTK/0.0.1",
                                               "Authorization: Basic " + auth}));

    // "connected" only once the caster took the login, then the first base frame; the later 1006 adds
    // nothing.
    auto sts = events("ntrip.status");
    // Stops the test before the indexing below if there are too few statuses; the exact count
    // further down then rules out additional ones.
    ASSERT_GE(sts.size(), 3u);
    EXPECT_EQ(sts[0].payload, (json{{"state", "connecting"},
                                    {"host", "127.0.0.1"},
                                    {"mountpoint", "MP"},
                                    {"display", "connecting  127.0.0.1/MP..."},
                                    {"level", "info"}}));
    EXPECT_EQ(sts[1].payload["state"], "connected");
    EXPECT_FALSE(sts[1].payload.contains("base_coord"));
    EXPECT_EQ(sts[2].payload["base_coord"], "ok");
    EXPECT_EQ(sts[2].payload["level"], "ok");
    EXPECT_EQ(sts.size(), 3u);

    // Every chunk went to the receiver whole, in order, in pieces of at most 1024 bytes.
    auto raws = events("ntrip.correction.raw");
    // How the stream falls into chunks depends on the network, so the expected pieces are worked
    // out from the raw events instead of being fixed.
    std::vector<std::size_t> wantPieces;
    std::string hex;
    for (const auto& r : raws) {
        const std::string h = r.payload["hex"];
        hex += h;
        // Two hex digits stand for one byte. A chunk of 2500 bytes gives pieces of 1024, 1024 and
        // 452, and the next chunk starts a new piece even if the last one was short.
        for (std::size_t left = h.size() / 2; left > 0; left -= std::min<std::size_t>(left, 1024)) {
            wantPieces.push_back(std::min<std::size_t>(left, 1024));
        }
    }
    EXPECT_EQ(hex, base::hexUpper(all));
    std::vector<std::size_t> pieces;
    for (const auto& item : reader.items()) {
        pieces.push_back(item.Data.size());
        EXPECT_EQ(item.ID, "ntrip.rtcm");
        EXPECT_FALSE(item.IsCommand);
        EXPECT_EQ(item.Delay, 0ms);
    }
    EXPECT_EQ(pieces, wantPieces);
    EXPECT_EQ(reader.bytes(), all);

    // Frames found in the stream are reported; the observation frame with its strong signals.
    auto monitors = events("ntrip.monitor");
    // Three frames, three reports: the 2400 filler bytes produce none and do not keep the 1006
    // frame behind them from being found.
    ASSERT_EQ(monitors.size(), 3u);
    EXPECT_EQ(monitors[0].payload["type"], 1005);
    EXPECT_EQ(monitors[1].payload["type"], 1074);
    EXPECT_EQ(monitors[2].payload["type"], 1006);
    EXPECT_FALSE(monitors[0].payload["text"].get<std::string>().empty());
    auto snr = events("ntrip.snr");
    ASSERT_EQ(snr.size(), 1u);
    EXPECT_EQ(snr[0].payload["type"], 1074);
    // Counts signals and not satellites: two satellites with two signals each, less the weak one.
    EXPECT_EQ(snr[0].payload["satellites"].size(), 3u);
    EXPECT_TRUE(waitLog("NTRIP: Base coordinate message received (RTCM 1005)"));

    json status;
    {
        // Clears the earlier statuses, so that the first one found is the answer to the query.
        clearEvents();
        app.ntripStatusAction("q1", "ntrip_status");
        status = events("ntrip.status").at(0).payload;
    }
    EXPECT_EQ(status["state"], "connected");
    // The explicit connect ran a session but left the saved flag as it was.
    EXPECT_EQ(appJson()["ntripclient"]["enabled"], false);

    app.ntripDisconnectAction("d1", "ntrip_disconnect");
    ASSERT_TRUE(waitStatus("disconnected"));
    ASSERT_TRUE(waitLog("NTRIP: Disconnected."));
    clearEvents();
    app.ntripStatusAction("q2", "ntrip_status");
    EXPECT_EQ(events("ntrip.status").at(0).payload["state"], "disconnected");
    ASSERT_TRUE(caster.waitUntil([](const auto& s) { return s.at(0).peerClosed; }, 5s));

    // The correction log holds the caster's bytes, and its tag file one record per chunk.
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) logs.push_back(e.path());
    // Directory order is not defined. Sorting puts the log before its tag file, because the
    // shorter of two names with the same beginning sorts first.
    std::sort(logs.begin(), logs.end());
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(), std::regex(R"(correction_\d{12}\.log)")));
    EXPECT_EQ(logs[1], fs::path(logs[0].string() + ".tag"));
    // The caster's response line is not part of the log, just the stream that came after it.
    EXPECT_EQ(readFile(logs[0]), text(all));
    // The tag file is read by a separate Python script, so its layout is checked independently of
    // the code that wrote it. It has 64 header bytes padded with zeros, then a 4-byte integer and
    // an 8-byte double without padding, so the records start at 64 + 12 = 76. Each record is two
    // 4-byte integers; a file with three records has 76 + 24 = 100 bytes. "rest" is not 0 if a
    // record is cut short.
    const std::string reader_py =
        "import json,struct,sys\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "start,frac=struct.unpack_from('<Id',d,64)\n"
        "recs=[list(struct.unpack_from('<II',d,76+8*i)) for i in range((len(d)-76)//8)]\n"
        "print(json.dumps({'header':d[:64].rstrip(b'\\0').decode(),'start':start,'frac':frac,"
        "'records':recs,'rest':(len(d)-76)%8}))\n";
    std::ofstream(dir_ / "tag.py") << reader_py;
    json tag = json::parse(shell("python3 " + (dir_ / "tag.py").string() + " " + logs[1].string()));
    EXPECT_EQ(tag["header"], "TIMETAG PRTK 1.0.0-rc01");
    EXPECT_EQ(tag["rest"], 0);
    // The start is in seconds since the epoch; a minute's tolerance allows for a slow run.
    EXPECT_NEAR(tag["start"].get<double>(), static_cast<double>(std::time(nullptr)), 60);
    ASSERT_EQ(tag["records"].size(), raws.size());
    // The second number of a record is the log's length after that chunk, so the last one equals
    // the whole stream.
    EXPECT_EQ(tag["records"].back()[1], all.size());

    // The login is searched for in its encoded form as well, since base64 can be turned straight
    // back into the password.
    const std::string everythingSeen = everything();
    EXPECT_EQ(everythingSeen.find(password), std::string::npos);
    EXPECT_EQ(everythingSeen.find(auth), std::string::npos);
}

TEST_F(NtripSessionIntegration, FailedAttemptsReportTheirReasonWhileTheStreamRetries) {
    const std::string ok = "ICY 200 OK\r\n";
    struct Case {
        const char* name;
        testcaster::Reply first;
        std::string reasonPrefix;
    };
    // The reset has no fixed wording, so its prefix is empty and any text passes; the wait below
    // still requires that a reason is given. The other rows are compared from the start of the
    // reason.
    const Case cases[] = {
        {"refused login",
         {"HTTP/1.1 401 Unauthorized\r\n\r\n", {}, 0ms, testcaster::After::Close},
         "HTTP/1.1 401 Unauthorized"},
        {"source table for a mountpoint",
         {testcaster::sourceTableReply({}), {}, 0ms, testcaster::After::Close},
         "no mountp. reconnect..."},
        {"junk", {std::string(32767, 'x'), {}, 0ms, testcaster::After::Hold}, "response overflow"},
        {"reset", {"", {}, 0ms, testcaster::After::Reset}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testcaster::Caster caster;
        // The first connection gets the failure and the second is accepted, so the client has to
        // get there by redialling on its own.
        caster.script({c.first, testcaster::Reply{ok}});
        writeAppJson(client(caster));
        App& app = start(fast());
        fakeLink();
        {
            // Ends before the core does: it reads the core's send queue until it is destroyed.
            QueueReader reader(app);
            connect();
            // The first "connecting" of a session has no reason; one with a reason is the report
            // of a failed attempt.
            auto retry = waitStatus("connecting", [](const json& p) { return p.contains("reason"); });
            ASSERT_TRUE(retry);
            const std::string reason = retry->payload["reason"];
            EXPECT_EQ(reason.substr(0, c.reasonPrefix.size()), c.reasonPrefix);
            EXPECT_NE(retry->payload["display"].get<std::string>().find(reason), std::string::npos);
            ASSERT_TRUE(waitStatus("connected"));
            // Nothing was "connected" before the caster accepted the second attempt.
            auto sts = states();
            auto firstConnected = std::find(sts.begin(), sts.end(), "connected") - sts.begin();
            auto retryAt = std::find(sts.begin(), sts.end(), "connecting") - sts.begin();
            EXPECT_LT(retryAt, firstConnected);
            EXPECT_EQ(caster.connections(), 2u);
        }
        // Every case has its own caster and its own app, so this app is ended and its events
        // dropped before the next case starts.
        stop();
        clearEvents();
    }
}

// A caster that refuses the login every time: the client keeps trying, reports each failure as one,
// answers ntrip_status with that failure rather than "disconnected", and stops when asked.
TEST_F(NtripSessionIntegration, ARefusedLoginIsAFailureUntilTheClientIsStopped) {
    testcaster::Caster caster;
    // The single scripted reply serves every connection, so each redial is refused in the same
    // way.
    caster.script(
        {testcaster::Reply{"HTTP/1.1 401 Unauthorized\r\n\r\n", {}, 0ms, testcaster::After::Close}});
    writeAppJson(client(caster, {{"user", "rover"}, {"password", "wrong"}}));
    App& app = start(fast());
    fakeLink();
    QueueReader reader(app);
    connect();
    auto retry = waitStatus("connecting", [](const json& p) { return p.contains("reason"); });
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->payload, (json{{"state", "connecting"},
                                    {"host", "127.0.0.1"},
                                    {"mountpoint", "MP"},
                                    {"reason", "HTTP/1.1 401 Unauthorized"},
                                    {"display", "retrying  127.0.0.1/MP — HTTP/1.1 401 Unauthorized"},
                                    {"level", "error"}}));
    // Three connections show that the client goes on after a second refusal and does not stop
    // after one retry.
    ASSERT_TRUE(caster.waitUntil([](const auto& s) { return s.size() >= 3; }, 5s));

    clearEvents();
    app.ntripStatusAction("q1", "ntrip_status");
    // The query must repeat the failure in full, with reason, display text and level, and not just
    // the bare state.
    EXPECT_EQ(events("ntrip.status").at(0).payload, retry->payload);

    app.ntripDisconnectAction("d1", "ntrip_disconnect");
    ASSERT_TRUE(waitStatus("disconnected"));
    // Read after "disconnected" has been reported, so that the count already includes the last
    // attempt.
    const std::size_t attempts = caster.connections();
    // No redial: three reconnection intervals pass without a new connection.
    std::this_thread::sleep_for(fast().ntripReconnectInterval * 3);
    EXPECT_EQ(caster.connections(), attempts);
    clearEvents();
    app.ntripStatusAction("q2", "ntrip_status");
    EXPECT_EQ(events("ntrip.status").at(0).payload["state"], "disconnected");
}

TEST_F(NtripSessionIntegration, SilentCasterIsRedialled) {
    testcaster::Caster caster;
    // The caster accepts the login and then sends nothing, so the inactivity timeout alone can end
    // the connection.
    caster.script({testcaster::Reply{"ICY 200 OK\r\n"}});
    writeAppJson(client(caster));
    AppOptions o = fast();
    o.ntripInactivityTimeout = 300ms;
    App& app = start(o);
    fakeLink();
    QueueReader reader(app);
    connect();
    ASSERT_TRUE(waitStatus("connecting", [](const json& p) { return p.value("reason", "") == "timeout"; }));
    ASSERT_TRUE(caster.waitConnections(2, 5s));
    // Two "connected" statuses are needed, because the first belongs to the connection that timed
    // out.
    ASSERT_TRUE(waitUntil([&](const std::vector<Event>& evs) {
        return std::count_if(evs.begin(), evs.end(), [](const Event& e) {
                   return e.type == "ntrip.status" && e.payload["state"] == "connected";
               }) >= 2;
    }));
    EXPECT_TRUE(AppTestSeam::stateNow(app).IsNtripConnected);
}

TEST_F(NtripSessionIntegration, MissingBaseIsWarnedOnceAndClearedByTheFirstBaseFrame) {
    testcaster::Caster caster;
    // The times are chosen to fall apart: the warning is due at 300 ms, the 1006 frame comes after
    // about 700 ms and the 1005 frame about 700 ms later. Traffic counts come every 100 ms, so at
    // least one goes out before there is any data.
    caster.script(
        {testcaster::Reply{"ICY 200 OK\r\n", {text(stationFrame(1006)), text(stationFrame(1005))}, 700ms}});
    writeAppJson(client(caster));
    AppOptions o = fast();
    o.ntripBaseWarning = 300ms;
    App& app = start(o);
    fakeLink();
    QueueReader reader(app);
    connect();

    auto warn = waitStatus("connected", [](const json& p) { return p.value("base_coord", "") == "missing"; });
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->payload["level"], "warn");
    EXPECT_TRUE(waitLog("NTRIP: WARNING — no base coordinate message (RTCM 1005/1006) received in 0.3 s"));
    // Before any data, ntrip.bytes counts nothing and has no elapsed time.
    auto bytes = events("ntrip.bytes");
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0].payload["rx"], 0);
    EXPECT_FALSE(bytes[0].payload.contains("elapsed_s"));

    auto okAgain = waitStatus("connected", [](const json& p) { return p.value("base_coord", "") == "ok"; });
    ASSERT_TRUE(okAgain);
    EXPECT_EQ(okAgain->payload["level"], "ok");
    ASSERT_TRUE(waitEvent("ntrip.monitor", [](const json& p) { return p["type"] == 1005; }));
    // The session publishes a frame's status right after its monitor line, and its traffic counts
    // later: once the next count is out, the second base frame has said all it had to.
    ASSERT_TRUE(waitUntil([](const std::vector<Event>& evs) {
        // If the 1005 report is not there yet, this is the end of the list, the second search
        // covers an empty range and the wait goes on.
        auto second = std::find_if(evs.begin(), evs.end(), [](const Event& e) {
            return e.type == "ntrip.monitor" && e.payload["type"] == 1005;
        });
        return std::find_if(second, evs.end(), [](const Event& e) { return e.type == "ntrip.bytes"; }) !=
               evs.end();
    }));
    // One status for the warning and one for the first base frame; a third would mean that the
    // second base frame was announced again.
    auto sts = events("ntrip.status");
    EXPECT_EQ(std::count_if(sts.begin(), sts.end(),
                            [](const Event& e) { return e.payload.contains("base_coord"); }),
              2);
    std::string title;
    // The title is read inside queueUpdate, so that the view is not touched from the test's
    // thread. The text is used right after the call, which relies on the function having run by
    // then.
    app.queueUpdate([&] { title = AppTestSeam::view(app).deviceContainer->title(); });
    EXPECT_EQ(title, " Corrections ");
}

TEST_F(NtripSessionIntegration, ANewerSessionSilencesTheOlderOne) {
    testcaster::Caster caster;
    caster.script({testcaster::Reply{"ICY 200 OK\r\n"}});
    writeAppJson(client(caster));
    App& app = start(fast());
    fakeLink();
    QueueReader reader(app);
    connect();
    ASSERT_TRUE(waitStatus("connected"));
    // From here on the list holds what happens after the takeover, so a late word from the first
    // session would show up in the states compared below.
    clearEvents();

    app.ntripConnectAction("c2", "ntrip_connect");
    ASSERT_TRUE(waitStatus("connected"));
    // The first session says its last word before it closes its connection: once the caster has seen
    // it close, that session ended without a word; the second went through its own states only.
    ASSERT_TRUE(caster.waitUntil([](const auto& s) { return s.size() == 2 && s[0].peerClosed; }, 5s));
    EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected"}));

    // Ending the link ends the session with it.
    AppTestSeam::cancelLink(app);
    ASSERT_TRUE(waitStatus("disconnected"));
}

// The link's own NTRIP start runs on a task of its own after the link is up; an ntrip_connect that a
// client sends on "connected" can be handled before that task runs, and must survive it.
TEST_F(NtripSessionIntegration, AnExplicitConnectDuringLinkUpOutlivesTheLinksOwnStart) {
    testcaster::Caster caster;
    caster.script({testcaster::Reply{"ICY 200 OK\r\n"}});
    // Without auto_connect only the explicit connect runs a session.
    writeAppJson(client(caster, {{"auto_connect", false}}));
    // The shortened start wait keeps the direct startNtripLoop call below brief.
    AppOptions o = fast();
    o.ntripStartWait = 50ms;
    App& app = start(o);
    fakeLink();
    // The link is up and has taken the loop's place; the loop's task has not run yet.
    App::NtripLoopSlot slot;
    {
        // The reservation has to be made with the app's lock held. Taking the slot before
        // connect() makes it the older of the two claims, which is the situation under test.
        std::lock_guard lock(AppTestSeam::mu(app));
        slot = AppTestSeam::reserveNtripLoopLocked(app);
    }
    QueueReader reader(app);
    connect();
    ASSERT_TRUE(waitStatus("connected"));
    // The late task is played on the test's own thread. Its slot has been overtaken by the
    // explicit connect, so it must give up during its wait and leave the running session alone.
    app.startNtripLoop(slot);
    EXPECT_TRUE(waitLog("NTRIP: startNtripLoop cancelled during wait"));
    // A check for something that must not happen: it uses up its 500 ms when all is well. The test
    // for an empty list guards the index before the first connection is recorded.
    EXPECT_FALSE(caster.waitUntil([](const auto& s) { return !s.empty() && s[0].peerClosed; }, 500ms));
    EXPECT_EQ(caster.connections(), 1u);
}

// A failure nobody expected (here: the first frame report cannot be published) ends only that
// session: it says "disconnected" with the failure as its reason, the run log keeps the failure, and the
// next session works.
TEST_F(NtripSessionIntegration, AnUnexpectedFailureEndsOnlyItsSession) {
    testcaster::Caster caster;
    caster.script({testcaster::Reply{"ICY 200 OK\r\n" + text(stationFrame(1005))}});
    writeAppJson(client(caster));
    App& app = start(fast());
    // Atomic because the sink can be called from the session's thread as well as from the test's.
    std::atomic<bool> failed{false};
    // Takes the place of the fixture's own sink, so it has to do that sink's work too: store the
    // event under the lock and wake the waiting helpers, or every wait in this test would time
    // out. exchange returns the old value, so the first frame report throws and later ones pass.
    app.setEventSink([this, &failed](std::string_view type, const json& payload) {
        if (type == "ntrip.monitor" && !failed.exchange(true)) throw std::runtime_error("monitor refused");
        {
            std::lock_guard lock(eventsMu_);
            events_.push_back({std::string(type), payload});
        }
        eventsCv_.notify_all();
    });
    fakeLink();
    QueueReader reader(app);
    connect();

    auto end = waitStatus("disconnected");
    ASSERT_TRUE(end);
    // The reason is in the payload, but the display text stays plain "disconnected" and the level
    // info; the failure itself is told by the log.
    EXPECT_EQ(end->payload, (json{{"state", "disconnected"},
                                  {"host", "127.0.0.1"},
                                  {"mountpoint", "MP"},
                                  {"reason", "monitor refused"},
                                  {"display", "disconnected"},
                                  {"level", "info"}}));
    EXPECT_TRUE(waitLog("PANIC in NTRIP session: monitor refused"));
    EXPECT_NE(everything().find("PANIC in NTRIP session: monitor refused\nStack: "), std::string::npos);
    EXPECT_FALSE(AppTestSeam::stateNow(app).IsNtripConnected);

    // The same reply is served again. The sink no longer throws, so this session gets past the
    // frame report that ended the first.
    clearEvents();
    connect();
    ASSERT_TRUE(waitEvent("ntrip.monitor", [](const json& p) { return p["type"] == 1005; }));
    ASSERT_TRUE(waitStatus("connected", [](const json& p) { return p.value("base_coord", "") == "ok"; }));
    EXPECT_TRUE(caster.waitUntil([](const auto& s) { return s.size() == 2 && s[0].peerClosed; }, 5s));
}

TEST_F(NtripSessionIntegration, AFullSendQueueDoesNotHoldACancelledSession) {
    testcaster::Caster caster;
    // Far more than the queue holds (100 pieces of 1024 bytes), and nobody takes it out.
    caster.script({testcaster::Reply{"ICY 200 OK\r\n" + std::string(300 * 1024, 'q')}});
    writeAppJson(client(caster));
    // No QueueReader here on purpose: the queue has to fill up so that the session is stuck in the
    // middle of sending. The 300 KB make 300 pieces, three times what fits.
    App& app = start(fast());
    fakeLink();
    connect();
    ASSERT_TRUE(waitUntil([&](const std::vector<Event>&) {
        return AppTestSeam::sendQueue(app).size() == AppTestSeam::sendQueue(app).capacity();
    }));
    app.ntripDisconnectAction("d1", "ntrip_disconnect");
    // The 2 s limit is the point of the test: a session waiting for room in the queue must notice
    // the cancellation, since no room will ever come.
    ASSERT_TRUE(waitStatus("disconnected", {}, 2s));
    // Still full, so the session did not get away by emptying the queue or because someone else
    // had read from it.
    EXPECT_EQ(AppTestSeam::sendQueue(app).size(), AppTestSeam::sendQueue(app).capacity());
}

TEST_F(NtripSessionIntegration, InvalidSavedSettingsEndTheSessionBeforeAnyConnection) {
    testcaster::Caster caster;
    // Each row spoils one field of otherwise good settings. They are written straight to the file,
    // past the checks of ntrip_save, so the session has to check them itself.
    const std::pair<const char*, json> cases[] = {
        {"port 0", {{"port", 0}}},
        {"port 65536", {{"port", 65536}}},
        {"blank host", {{"base_url", "  "}}},
        {"host with /", {{"base_url", "127.0.0.1/x"}}},
        {"host with @", {{"base_url", "u@127.0.0.1"}}},
        {"host with blank", {{"base_url", "127.0 .0.1"}}},
        {"host with :", {{"base_url", "127.0.0.1:2101"}}},
        {"mountpoint with blank", {{"mountpoint", "M P"}}},
        {"mountpoint with backslash", {{"mountpoint", "M\\P"}}},
    };
    writeAppJson(client(caster));
    start(fast());
    fakeLink();
    for (const auto& [name, extra] : cases) {
        // The app keeps running while the file changes, so each connect must read the settings
        // afresh.
        writeAppJson(client(caster, extra));
        clearEvents();
        connect();
        auto st = waitStatus("error");
        ASSERT_TRUE(st) << name;
        EXPECT_EQ(st->payload["reason"], "invalid NTRIP server, port, or mountpoint") << name;
    }
    EXPECT_EQ(caster.connections(), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Source tables.

class NtripSourceTableIntegration : public CoreFixture {
  protected:
    // Starts a fetch and waits up to 20 s for its answer, good or bad; without one the result is
    // null and the caller's type check fails. Events are not cleared, so each fetch in a test
    // needs its own id, or an earlier answer would be taken for the new one.
    json fetch(const json& payload, const std::string& id = "t1") {
        app_->ntripSourceTableAction(id, "ntrip_sourcetable", payload);
        json done;
        waitUntil(
            [&](const std::vector<Event>& evs) {
                for (const auto& e : evs) {
                    if ((e.type == "command.ok" || e.type == "command.error") && e.payload["id"] == id) {
                        done = json{{"type", e.type}, {"payload", e.payload}};
                        return true;
                    }
                }
                return false;
            },
            20s);
        return done;
    }
};

TEST_F(NtripSourceTableIntegration, PublishesTheRecordsAndTheirCount) {
    testcaster::Caster caster;
    // Three records of which two are mountpoints: the CAS line describes a caster and must not be
    // counted. The second STR line stops after the country, to show that a short record is kept.
    caster.script({testcaster::Reply{
        testcaster::sourceTableReply(
            {"STR;MP1;Frankfurt;RTCM "
             "3.2;1004(1),1005(10);2;GPS+GLO;EUREF;DEU;50.09;8.66;1;0;sNTRIP;none;B;N;5400;",
             "STR;MP2;Short;RTCM 3;;1;GPS;NET;JPN",
             "CAS;caster.example;2101;Example;Org;0;DEU;50.12;8.68;;"}),
        {},
        0ms,
        testcaster::After::Close}});
    writeAppJson(json::object());
    start({}, false);
    json r = fetch({{"base_url", " 127.0.0.1 "}, {"port", caster.port()}});
    ASSERT_EQ(r["type"], "command.ok") << r.dump();
    EXPECT_EQ(r["payload"], (json{{"id", "t1"}, {"action", "ntrip_sourcetable"}, {"count", 2}}));
    auto table = events("ntrip.sourcetable").at(0).payload;
    EXPECT_EQ(table["host"], "127.0.0.1");
    EXPECT_EQ(table["port"], caster.port());
    ASSERT_EQ(table["mountpoints"].size(), 2u);
    // Shows how the raw fields are turned into types: the carrier "2" becomes a number, the NMEA
    // "1" becomes true and the fee "N" becomes false.
    EXPECT_EQ(table["mountpoints"][0], (json{{"mountpoint", "MP1"},
                                             {"identifier", "Frankfurt"},
                                             {"format", "RTCM 3.2"},
                                             {"nav_system", "GPS+GLO"},
                                             {"country", "DEU"},
                                             {"lat", 50.09},
                                             {"lon", 8.66},
                                             {"carrier", 2},
                                             {"nmea", true},
                                             {"bitrate", 5400},
                                             {"auth", "B"},
                                             {"fee", false},
                                             {"network", "EUREF"}}));
    // The record has no position, which is reported as 0 and does not lead to its being dropped.
    EXPECT_EQ(table["mountpoints"][1]["lat"], 0);
    EXPECT_EQ(table["mountpoints"][1]["country"], "JPN");
    // Neither the payload nor the file has a user, so no login header may be sent at all.
    EXPECT_FALSE(caster.session(0).hasHeader("Authorization"));
}

// By address: a name would be resolved on a thread of glibc's own, which the thread sanitizer
// cannot follow (the name's case is the next test's).
TEST_F(NtripSourceTableIntegration, StoredCredentialsServeOnlyTheirOwnCaster) {
    testcaster::Caster caster;
    caster.script({testcaster::Reply{testcaster::sourceTableReply({}), {}, 0ms, testcaster::After::Close}});
    writeAppJson(
        json{{"ntripclient",
              {{"base_url", "127.0.0.1"}, {"port", caster.port()}, {"user", "alice"}, {"password", "pw"}}}});
    start({}, false);
    // The index is the number of the connection, so it matches the fetches as long as each of them
    // dials exactly once and they run one after another.
    auto authOf = [&](std::size_t i) { return caster.session(i).header("Authorization"); };
    auto basic = [](const std::string& up) { return "Basic " + shell("printf '%s' '" + up + "' | base64"); };

    ASSERT_EQ(fetch({{"base_url", " 127.0.0.1"}, {"port", caster.port()}}, "a")["type"], "command.ok");
    EXPECT_EQ(authOf(0), basic("alice:pw"));
    // Same caster but another user: the stored password stays behind and the login goes out as
    // "bob:" with nothing after the colon.
    ASSERT_EQ(fetch({{"base_url", "127.0.0.1"}, {"port", caster.port()}, {"user", "bob"}}, "b")["type"],
              "command.ok");
    EXPECT_EQ(authOf(1), basic("bob:"));
    // Saved settings are the target when the payload names none.
    ASSERT_EQ(fetch(json::object(), "c")["type"], "command.ok");
    EXPECT_EQ(authOf(2), basic("alice:pw"));
    EXPECT_EQ(events("ntrip.sourcetable").back().payload["host"], "127.0.0.1");
    // Searched for with the closing quote of a JSON text, because two bare letters could turn up
    // by chance in other output.
    EXPECT_EQ(everything().find("pw\""), std::string::npos);
}

// A caster's name matches its saved settings in any case. It resolves the name, so the thread
// sanitizer's run leaves it out.
TEST_F(NtripSourceTableIntegration, StoredCredentialsMatchTheCasterNameInAnyCase) {
    testcaster::Caster caster;
    caster.script({testcaster::Reply{testcaster::sourceTableReply({}), {}, 0ms, testcaster::After::Close}});
    writeAppJson(
        json{{"ntripclient",
              {{"base_url", "LOCALHOST"}, {"port", caster.port()}, {"user", "alice"}, {"password", "pw"}}}});
    start({}, false);
    ASSERT_EQ(fetch({{"base_url", "localhost"}, {"port", caster.port()}}, "a")["type"], "command.ok");
    EXPECT_EQ(caster.session(0).header("Authorization"), "Basic " + shell("printf '%s' 'alice:pw' | base64"));
    ASSERT_EQ(fetch(json::object(), "b")["type"], "command.ok");
    // The name is reported as it was saved; ignoring case is a matter of the comparison and does
    // not rewrite the host.
    EXPECT_EQ(events("ntrip.sourcetable").back().payload["host"], "LOCALHOST");
}

TEST_F(NtripSourceTableIntegration, OneFetchAtATime) {
    testcaster::Caster caster;
    // The table comes only after a pause, so the second request arrives while the first runs.
    caster.script({testcaster::Reply{"SOURCETABLE 200 OK\r\n\r\n",
                                     {"STR;MP1;a;b;;;;;;\r\nENDSOURCETABLE\r\n"},
                                     500ms,
                                     testcaster::After::Close}});
    writeAppJson(json::object());
    start({}, false);
    // Called directly, because fetch() would wait for the answer and the two requests would no
    // longer overlap.
    app_->ntripSourceTableAction("first", "ntrip_sourcetable",
                                 {{"base_url", "127.0.0.1"}, {"port", caster.port()}});
    // Once the caster has the connection, the first fetch is surely under way, and the 500 ms
    // pause in the reply leaves time for the second.
    ASSERT_TRUE(caster.waitConnections(1, 5s));
    json second = fetch({{"base_url", "127.0.0.1"}, {"port", caster.port()}}, "second");
    EXPECT_EQ(second["type"], "command.error");
    EXPECT_EQ(second["payload"]["error"], "a mountpoint refresh is already in progress");
    // The refused request must not disturb the running one, which still delivers its single
    // record.
    auto first = waitEvent("command.ok", [](const json& p) { return p["id"] == "first"; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload["count"], 1);
    EXPECT_EQ(caster.connections(), 1u);
}

TEST_F(NtripSourceTableIntegration, FailuresAreAnsweredWithTheirText) {
    testcaster::Caster caster;
    caster.script(
        {testcaster::Reply{"HTTP/1.1 401 Unauthorized\r\n\r\n", {}, 0ms, testcaster::After::Close}});
    writeAppJson(json::object());
    start({}, false);
    // The first four rows fail on the payload alone. A host without a port is not completed, as
    // there are no saved settings to take it from. The last row gets through to the caster, whose
    // response line becomes part of the error.
    const std::pair<json, std::string> cases[] = {
        {json(), "missing payload.base_url/port and no saved ntrip config"},
        {{{"base_url", "127.0.0.1"}}, "missing payload.base_url/port and no saved ntrip config"},
        {{{"base_url", "127.0.0.1/x"}, {"port", 2101}}, "invalid NTRIP server or port"},
        {{{"base_url", "127.0.0.1"}, {"port", 70000}}, "invalid NTRIP server or port"},
        {{{"base_url", "127.0.0.1"}, {"port", caster.port()}}, "server returned: HTTP/1.1 401 Unauthorized"},
    };
    int n = 0;
    for (const auto& [payload, want] : cases) {
        json r = fetch(payload, "e" + std::to_string(n++));
        EXPECT_EQ(r["type"], "command.error") << payload.dump();
        EXPECT_EQ(r["payload"]["error"], want) << payload.dump();
    }
    // Port 0 means the standard caster port.
    json r = fetch({{"base_url", "127.0.0.1"}, {"port", 0}}, "p0");
    if (r["type"] == "command.error") {
        EXPECT_EQ(r["payload"]["error"].get<std::string>().rfind("connect 127.0.0.1:2101: ", 0), 0u)
            << r.dump();
    } else {
        EXPECT_EQ(events("ntrip.sourcetable").back().payload["port"], 2101);
    }
}

// ---------------------------------------------------------------------------------------------------
// The whole path with the real core worker, its bridge and its real timers.

class NtripWorkerIntegration : public CoreFixture {};

TEST_F(NtripWorkerIntegration, SaveConnectForwardAndLog) {
    for (const char* beside : {"app.json", "bin/app.json"}) {
        ASSERT_FALSE(fs::exists(fs::path(KORVANE_BINARY_DIR) / beside))
            << "would shadow the worker's app.json";
    }
    writeAppJson(json::object());
    const std::string password = "wo:rk@er";
    // As in the session test, a base frame and an observation frame come first and filler follows,
    // so the stream is both recognised and longer than one piece of 1024 bytes.
    Bytes data = stationFrame(1005);
    const Bytes msm = gpsMsm4Frame();
    data.insert(data.end(), msm.begin(), msm.end());
    data.insert(data.end(), 3000, 0x5A);

    testcaster::Caster caster;
    caster.script({testcaster::Reply{"ICY 200 OK\r\n" + text(data)}});
    // The order of these three matters: the bridge needs the address of a running worker, and on
    // leaving the test they go in reverse, so the worker ends before the receiver it is connected
    // to.
    sim::SimReceiver rx(sim::SimReceiver::Transport::Tcp);
    testsupport::Worker worker(dir_);
    testsupport::BridgeSession bridge(worker.addr);

    // The address has to be set before "connect", which carries no target of its own.
    ASSERT_TRUE(bridge.send("tcp_set", json{{"addr", rx.address()}}, "1"));
    ASSERT_TRUE(bridge.send("connect", json(), "2"));
    // Connected to the simulated receiver, not to some serial port taken as the default device.
    ASSERT_TRUE(bridge.waitEvent("connection.state", {{"state", "connected"}, {"tcp_addr", rx.address()}}));
    ASSERT_TRUE(bridge.send("ntrip_save",
                            json{{"base_url", caster.host()},
                                 {"port", caster.port()},
                                 {"mountpoint", "MP"},
                                 {"user", "user"},
                                 {"password", password},
                                 {"enabled", false},
                                 {"auto_connect", false},
                                 {"log_to_file", true}},
                            "3"));
    // The settings are known to be stored before ntrip_connect is sent, since the session takes
    // them from the file. Both start flags are off, so the explicit command is what starts it.
    ASSERT_TRUE(bridge.waitEvent("command.ok", {{"id", "3"}}));
    ASSERT_TRUE(bridge.send("ntrip_connect", json(), "4"));
    ASSERT_TRUE(bridge.waitEvent("command.ok", {{"id", "4"}}));
    // The first status after the connection can take long on a loaded machine.
    ASSERT_TRUE(bridge.waitEvent("ntrip.status", {{"state", "connected"}, {"base_coord", "ok"}}, 15s));
    // The caster's bytes reach the receiver whole and in order. Once seen to stop short on a loaded
    // machine: what the receiver had then and what the worker logged tell where they stopped.
    ASSERT_TRUE(rx.waitPassthrough(data.size(), 10s))
        << rx.passthrough().size() << " of " << data.size() << " bytes passed through, "
        << rx.received().size() << " received in all, " << rx.frames().size()
        << " command frames\nthe worker's run log:\n"
        << worker.runLog();
    EXPECT_EQ(rx.passthrough(), data);
    // ntrip.bytes on the real 5 s tick.
    ASSERT_TRUE(bridge.waitEvent("ntrip.bytes", {{"rx", data.size()}}, 12s));

    // "connected" is expected twice in a row: first when the caster accepts the login, then again
    // when the base frame arrives. The size check guards the range taken from the list.
    std::vector<std::string> sts;
    for (const auto& e : bridge.of("ntrip.status")) sts.push_back(e.payload.value("state", ""));
    ASSERT_GE(sts.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(sts.begin() + 1, sts.begin() + 4),
              (std::vector<std::string>{"connecting", "connected", "connected"}));
    EXPECT_EQ(sts[0], "config_saved");
    EXPECT_EQ(caster.session(0).header("Authorization"),
              "Basic " + shell("printf '%s' 'user:" + password + "' | base64"));
    EXPECT_EQ(appJson()["ntripclient"]["enabled"], false);

    // A second connect takes over; the first caster connection ends without a word.
    ASSERT_TRUE(bridge.send("ntrip_connect", json(), "5"));
    ASSERT_TRUE(caster.waitUntil([](const auto& s) { return s.size() == 2 && s[0].peerClosed; }, 10s));
    ASSERT_TRUE(bridge.send("ntrip_disconnect", json(), "6"));
    ASSERT_TRUE(bridge.waitEvent("ntrip.status", {{"state", "disconnected"}}));
    // The bridge hands out all statuses since the start, so the list is emptied and read again
    // from the beginning. One "disconnected" for two sessions proves that the one taken over
    // stayed silent.
    sts.clear();
    for (const auto& e : bridge.of("ntrip.status")) sts.push_back(e.payload.value("state", ""));
    EXPECT_EQ(std::count(sts.begin(), sts.end(), "disconnected"), 1);

    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
        // The worker keeps other files in this directory too, so the correction files are picked
        // by name.
        if (e.path().filename().string().starts_with("correction_")) logs.push_back(e.path());
    }
    std::sort(logs.begin(), logs.end());
    ASSERT_EQ(logs.size(), 4u);  // two sessions, each a log and its tag file
    EXPECT_EQ(readFile(logs[0]), text(data));
    // A tag file is 76 bytes followed by records of 8, so its size leaves 76 % 8 = 4 however many
    // chunks there were.
    EXPECT_EQ(fs::file_size(logs[1]) % 8, 76u % 8);

    // Gathers what the worker has put out: standard output, standard error, all events and its
    // logs. app.json is left out, as the password is stored there on purpose, and so are the
    // correction logs, which hold the caster's stream.
    std::string seen = worker.stdoutText() + readFile(dir_ / "stderr.txt");
    for (const auto& e : bridge.events()) seen += e.payload.dump();
    for (const auto& p : fs::recursive_directory_iterator(dir_)) {
        if (p.is_regular_file() && p.path().extension() == ".log" &&
            !p.path().filename().string().starts_with("correction_")) {
            seen += readFile(p.path());
        }
    }
    EXPECT_EQ(seen.find(password), std::string::npos);
}

}  // namespace
}  // namespace korvane::tui
