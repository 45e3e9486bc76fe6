#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/test_files.h"
#include "velm_ui/app.h"
#include "velm_ui/prtk_settings.h"

namespace korvane::velm_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Dir {
    Dir() {
        std::string tmpl = (fs::temp_directory_path() / "korvane-prtk-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) const {
        std::string p = (path / name).string();
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string read(const std::string& name) const { return testsupport::readFile(path / name); }
    mode_t mode(const std::string& name) const {
        struct stat st {};
        ::stat((path / name).c_str(), &st);
        return st.st_mode & 07777;
    }
    fs::path path;
};

// Pickers that answer with a fixed path and remember what they were asked.
class Pickers : public shell::Dialogs {
  public:
    void Warning(const std::string&, const std::string&) override {}
    base::Result<std::string> OpenFile(const std::string& t,
                                       const std::vector<shell::FileFilter>& f) override {
        return answer("open", t, f);
    }
    base::Result<std::string> SaveFile(const std::string& t, const std::string&,
                                       const std::vector<shell::FileFilter>& f) override {
        return answer("save", t, f);
    }
    base::Result<std::string> reply;
    std::string asked;

  private:
    base::Result<std::string> answer(const char* kind, const std::string& t,
                                     const std::vector<shell::FileFilter>& f) {
        asked = std::string(kind) + " " + t;
        for (const auto& filter : f) {
            asked += " [" + filter.DisplayName;
            for (const auto& p : filter.Patterns) asked += " " + p;
            asked += "]";
        }
        return reply;
    }
};

constexpr const char* kPluginOn = R"({"plugin":{"prtk":true}})";

struct Window {
    explicit Window(bool settings, std::string appJson = kPluginOn) {
        AppOptions o;
        o.listenAddr = "127.0.0.1:0";
        o.configPath = dir.file("app.json", appJson);
        o.dialogs = pickers;
        o.launcher.executable = "/bin/true";
        o.launcher.environment = {"PATH=/usr/bin:/bin"};
        app = settings ? App::NewSettingsApp(std::move(o)) : App::NewApp(std::move(o));
        methods = app->boundMethods();
    }
    // Calls a bound method as the page does: the result, or the error text prefixed "error: ".
    json call(const std::string& name, json args = json::array()) {
        auto r = methods.at(name)(args);
        if (!r) return "error: " + r.error().message();
        return *r;
    }
    Dir dir;
    std::shared_ptr<Pickers> pickers = std::make_shared<Pickers>();
    std::unique_ptr<App> app;
    std::map<std::string, shell::BoundMethod> methods;
};

bridgeclient::Event ev(std::string type, json payload) {
    return bridgeclient::Event{std::move(type), "2024-05-01T09:30:12Z", payload.get<Payload>()};
}

TEST(PrtkSettings, OutputLoginsAreMaskedAndKeptWhenUnchanged) {
    struct Case {
        std::string stored, shown;
    } masks[] = {
        {"ntripsvr://base:s3cret@caster.example:2101/MNT",
         "ntripsvr://base:********@caster.example:2101/MNT"},
        // The engine ends the login at the last "@" and the user name at the first ":".
        {"ntripcli://u:p@ss:w@rd@host/M", "ntripcli://u:********@host/M"},
        {"tcpcli://user@host:80", "tcpcli://user@host:80"},  // no password to hide
        {"ntripcli://user:@host", "ntripcli://user:@host"},
        {"/data/out:1@x.pos", "/data/out:1@x.pos"},  // a file path, not a login
        {"file:///data/a.pos", "file:///data/a.pos"},
        {"", ""},
    };
    for (const Case& c : masks) {
        EXPECT_EQ(maskPrtkOutput(c.stored), c.shown) << c.stored;
        EXPECT_EQ(unmaskPrtkOutput(c.shown, c.stored).value(), c.stored) << c.stored;
    }
    const std::string stored = "ntripsvr://base:s3cret@caster.example:2101/MNT";
    EXPECT_EQ(unmaskPrtkOutput(" ntripsvr://base:********@caster.example:2101/MNT ", stored).value(), stored);
    EXPECT_EQ(unmaskPrtkOutput("ntripsvr://base:new@caster.example:2101/MNT", stored).value(),
              "ntripsvr://base:new@caster.example:2101/MNT");
    EXPECT_EQ(unmaskPrtkOutput("tcpcli://host:2101", stored).value(), "tcpcli://host:2101");
    EXPECT_EQ(unmaskPrtkOutput("ntripsvr://base:********@other:2101/MNT", stored).error().message(),
              "enter the password again for the changed address");
}

TEST(PrtkSettings, EachMethodRunsOnlyInItsWindow) {
    Window main(false), settings(true);
    const std::pair<const char*, const char*> refused[] = {
        {"LoadPrtkSettings", "PRTK settings are available only in the settings window"},
        {"SavePrtkSettings", "PRTK settings are available only in the settings window"},
        {"LoadPrtkPos2Settings", "PRTK configuration is available only in the settings window"},
        {"SavePrtkPos2Settings", "PRTK configuration is available only in the settings window"},
        {"SelectPrtkPath", "PRTK file selection is available only in the settings window"},
    };
    const json args = json::array({"clas_a.conf", json::array()});
    for (auto [name, text] : refused) {
        json a = std::string(name) == "SavePrtkSettings" ? json::array({json::object()}) : args;
        EXPECT_EQ(main.call(name, a), std::string("error: ") + text) << name;
    }
    EXPECT_EQ(settings.call("OpenPrtkSettings"),
              "error: PRTK settings can only be opened from the main window");

    // The flag is read at every call: turned off while the window is open, the next call fails.
    settings.dir.file("app.json", R"({"plugin":{"prtk":false}})");
    for (const char* name : {"LoadPrtkSettings", "SavePrtkSettings", "LoadPrtkPos2Settings",
                             "SavePrtkPos2Settings", "SelectPrtkPath"}) {
        json a = std::string(name) == "SavePrtkSettings" ? json::array({json::object()})
                                                         : json::array({"config", json::array()});
        EXPECT_EQ(settings.call(name, a), "error: PRTK plugin is unavailable") << name;
    }
    EXPECT_EQ(main.call("OpenPrtkSettings"), nullptr);
    main.dir.file("app.json", "{}");
    EXPECT_EQ(main.call("OpenPrtkSettings"), "error: PRTK plugin is unavailable");
}

TEST(PrtkSettings, SavesTheSectionKeepingOtherSectionsAndStoredLogins) {
    const std::string login = "ntripsvr://base:s3cret@caster.example:2101/MNT";
    Window w(true, json{{"plugin", {{"prtk", true}}},
                        {"ntripclient", {{"base_url", "caster"}, {"password", "keep"}}},
                        {"prtk",
                         {{"enabled", true},
                          {"config_file", std::string(KORVANE_SOURCE_DIR) + "/data/clas_L1CL5.conf"},
                          {"cycle_ms", 50},
                          {"output_1", "/var/tmp/sol.pos"},
                          {"output_2", login}}}}
                       .dump());
    json loaded = w.call("LoadPrtkSettings");
    ASSERT_TRUE(loaded.is_object()) << loaded;
    EXPECT_EQ(loaded["output_1"], "/var/tmp/sol.pos");
    EXPECT_EQ(loaded["output_2"], "ntripsvr://base:********@caster.example:2101/MNT");
    EXPECT_EQ(loaded["cycle_ms"], 50);
    EXPECT_EQ(loaded["known_position"]["enabled"], false);

    // What the page sends back: the masked login unchanged, the file output with its scheme.
    loaded["output_1"] = "file:///var/tmp/sol.pos";
    loaded["trace_level"] = 0;
    EXPECT_EQ(w.call("SavePrtkSettings", json::array({loaded})), nullptr);
    json stored = json::parse(w.dir.read("app.json"));
    EXPECT_EQ(stored["prtk"]["output_2"], login);
    EXPECT_EQ(stored["prtk"]["output_1"], "file:///var/tmp/sol.pos");
    EXPECT_EQ(stored["ntripclient"]["password"], "keep");
    EXPECT_EQ(stored["plugin"]["prtk"], true);
    EXPECT_EQ(w.dir.mode("app.json"), 0600u);

    // The stored checks apply to the restored login; a refusal changes nothing.
    const std::string before = w.dir.read("app.json");
    loaded["trace_level"] = 3;
    EXPECT_EQ(w.call("SavePrtkSettings", json::array({loaded})),
              "error: output 2: authenticated NTRIP output requires trace level 0");
    loaded["trace_level"] = 0;
    loaded["output_2"] = "ntripsvr://base:********@elsewhere:2101/MNT";
    EXPECT_EQ(w.call("SavePrtkSettings", json::array({loaded})),
              "error: output 2: enter the password again for the changed address");
    loaded["output_2"] = "";
    loaded["cycle_ms"] = 0;
    EXPECT_EQ(w.call("SavePrtkSettings", json::array({loaded})),
              "error: cycle interval must be between 1 and 60000 ms");
    loaded["cycle_ms"] = "fast";
    EXPECT_TRUE(w.call("SavePrtkSettings", json::array({loaded})).get<std::string>().starts_with("error: "));
    EXPECT_EQ(w.call("SavePrtkSettings"), "error: SavePrtkSettings: missing argument 1");
    EXPECT_EQ(w.dir.read("app.json"), before);
}

// Only what the engine can run with is saved: an enabled engine's profile must be one it can load,
// and a known position in use needs a height an antenna can have. A refusal leaves app.json as it was.
TEST(PrtkSettings, RefusesSettingsTheEngineCannotRunWith) {
    Window w(true);
    const fs::path d = w.dir.path;
    const std::string good =
        w.dir.file("clas_good.conf", "# a profile\n\npos1-elmask = 15 # (deg)\r\npos2-arthres=3\n");
    fs::create_directory(d / "clas_dir.conf");
    const std::string renamed = w.dir.file("clas_passwd.conf", testsupport::readFile("/etc/passwd"));
    const std::string binary = w.dir.file("clas_bin.conf", std::string("pos1-elmask=15\n\x7f"
                                                                       "ELF\0\0\x01",
                                                                       22));
    const std::string big = w.dir.file("clas_big.conf", std::string(std::size_t{1} << 20, '#') + "\n");
    fs::create_symlink(good, d / "clas_link.conf");
    json base = w.call("LoadPrtkSettings");
    ASSERT_TRUE(base.is_object()) << base;
    base["enabled"] = true;
    base["config_file"] = good;
    auto with = [&](json change) {
        json cfg = base;
        cfg.merge_patch(change);
        return cfg;
    };
    struct Case {
        json change;
        std::string error;  // empty: saved
    } cases[] = {
        {json::object(), ""},
        {{{"config_file", (d / "clas_missing.conf").string()}},
         "PRTK configuration file " + (d / "clas_missing.conf").string() + " does not exist"},
        {{{"config_file", "/etc/passwd"}}, "PRTK configuration filename must match clas*.conf"},
        {{{"config_file", renamed}},
         renamed + " is not a PRTK configuration file: line 1 is not a \"key = value\" setting"},
        {{{"config_file", binary}}, binary + " is not a PRTK configuration file: it holds binary data"},
        {{{"config_file", big}},
         "PRTK configuration file " + big + " is larger than the 1048576 bytes the engine reads"},
        {{{"config_file", (d / "clas_dir.conf").string()}}, "PRTK configuration must be a regular file"},
        {{{"config_file", (d / "clas_link.conf").string()}}, "PRTK configuration must be a regular file"},
        // The stored rules keep their own message.
        {{{"config_file", " "}}, "configuration file is required when PRTK is enabled"},
        // A disabled engine may keep a profile that is gone: it is not loaded.
        {{{"enabled", false}, {"config_file", (d / "clas_missing.conf").string()}}, ""},
        {{{"known_position", {{"enabled", true}, {"latitude", 35.7}, {"longitude", 139.7}, {"height", 1e9}}}},
         "height must be between -1000 and 10000 m"},
        {{{"known_position", {{"enabled", true}, {"height", -1000.5}}}},
         "height must be between -1000 and 10000 m"},
        {{{"known_position",
           {{"enabled", true}, {"latitude", 27.988}, {"longitude", 86.925}, {"height", 8848.9}}}},
         ""},
        // Fields the page has disabled are saved as they are.
        {{{"known_position", {{"enabled", false}, {"height", 1e9}}}}, ""},
    };
    for (const Case& c : cases) {
        const std::string before = w.dir.read("app.json");
        json got = w.call("SavePrtkSettings", json::array({with(c.change)}));
        if (c.error.empty()) {
            EXPECT_EQ(got, nullptr) << c.change;
        } else {
            EXPECT_EQ(got, "error: " + c.error) << c.change;
            EXPECT_EQ(w.dir.read("app.json"), before) << c.change;
        }
    }
}

TEST(PrtkSettings, ProfileSettingsThroughTheBinding) {
    Window w(true);
    fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "data" / "prtk_defaults.conf",
                  w.dir.path / "prtk_defaults.conf");
    fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "data" / "clas_L1CL5.conf", w.dir.path / "clas_test.conf");
    ::chmod((w.dir.path / "clas_test.conf").c_str(), 0640);
    const std::string profile = (w.dir.path / "clas_test.conf").string();

    json list = w.call("LoadPrtkPos2Settings", json::array({profile}));
    ASSERT_TRUE(list.is_array()) << list;
    json changed = list;
    bool found = false;
    for (json& s : changed) {
        if (s["key"] == "pos2-arthres") {
            s["value"] = "2.5";
            found = true;
        }
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(w.call("SavePrtkPos2Settings", json::array({profile, changed})), nullptr);
    EXPECT_NE(w.dir.read("clas_test.conf").find("pos2-arthres       =2.5\n"), std::string::npos);
    EXPECT_EQ(w.dir.mode("clas_test.conf"), 0640u);
    EXPECT_EQ(w.call("LoadPrtkPos2Settings", json::array({profile})), changed);

    // Only clas*.conf profiles are read or written.
    EXPECT_EQ(w.call("SavePrtkPos2Settings", json::array({w.dir.file("app.conf", ""), changed})),
              "error: PRTK configuration filename must match clas*.conf");
    EXPECT_EQ(w.call("LoadPrtkPos2Settings", json::array({""})),
              "error: select a PRTK configuration file first");
    EXPECT_EQ(w.call("LoadPrtkPos2Settings", json::array({7})).get<std::string>().substr(0, 7), "error: ");
}

TEST(PrtkSettings, PathSelectors) {
    Window w(true);
    w.pickers->reply = std::string("relative/clas_x.conf");
    json got = w.call("SelectPrtkPath", json::array({"config"}));
    EXPECT_EQ(got, (fs::current_path() / "relative/clas_x.conf").string());
    EXPECT_EQ(w.pickers->asked,
              "open Select PRTK Configuration File [CLAS configuration files (clas*.conf) clas*.conf]");
    for (const char* kind : {"output_1", "output_2", "output_rtcm3"}) {
        w.pickers->reply = std::string("/tmp/a/../out.pos");
        EXPECT_EQ(w.call("SelectPrtkPath", json::array({kind})), "/tmp/out.pos");
        EXPECT_EQ(w.pickers->asked, "save Select Output File");
    }
    w.pickers->reply = std::string();  // cancelled
    EXPECT_EQ(w.call("SelectPrtkPath", json::array({"output_1"})), "");
    w.pickers->reply = base::failf("no display");
    EXPECT_EQ(w.call("SelectPrtkPath", json::array({"config"})), "error: no display");
    w.pickers->asked.clear();
    for (const char* kind : {"output_3", "", "CONFIG"}) {
        EXPECT_EQ(w.call("SelectPrtkPath", json::array({kind})), "error: unsupported PRTK file selector");
    }
    EXPECT_EQ(w.pickers->asked, "");
}

// The settings window is a real second process: a script that stays up stands in for it.
TEST(PrtkSettingsIntegration, OpensOneWindowAndOnlyWithoutADevice) {
    Dir d;
    std::string exe = d.file("korvane", "#!/bin/sh\necho \"$@\" >> \"$0.args\"\nexec sleep 30\n", 0755);
    AppOptions o;
    o.listenAddr = "127.0.0.1:0";
    o.configPath = d.file("app.json", kPluginOn);
    o.launcher.executable = exe;
    o.launcher.environment = {"PATH=/usr/bin:/bin"};
    o.launcher.killGrace = 200ms;
    auto app = App::NewApp(std::move(o));

    app->relayEvent(ev("connection.state", {{"state", "connected"}}));
    EXPECT_EQ(app->OpenPrtkSettings().error().message(),
              "disconnect the device before opening PRTK settings");
    app->relayEvent(ev("connection.state", {{"state", "disconnected"}}));
    EXPECT_TRUE(app->OpenPrtkSettings());
    EXPECT_TRUE(app->OpenPrtkSettings());  // already open: nothing more
    // The script writes its line once it runs, which a loaded machine may put off for seconds.
    ASSERT_TRUE(testsupport::eventually([&] { return !d.read("korvane.args").empty(); }));
    std::this_thread::sleep_for(100ms);  // room for a second window's line, which must not come
    EXPECT_EQ(d.read("korvane.args"), "--prtk-settings\n");
    app->shutdown(base::background());
}

}  // namespace
}  // namespace korvane::velm_ui
