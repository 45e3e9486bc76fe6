#include "internal/tui/app_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/test_files.h"

namespace korvane::tui {
namespace {

class AppConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-appcfg-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& data) {
        std::ofstream(path(name), std::ios::binary) << data;
    }
    std::string read(const std::string& name) const { return testsupport::readFile(path(name)); }
    LoadedAppConfig load(std::vector<std::string> names) {
        for (std::string& n : names) n = path(n);
        return loadAppConfigFrom(names, [this](std::string_view line) { lines_.emplace_back(line); });
    }
    bool save(const std::string& name, const AppConfig& cfg, bool keepOldCopy = false) {
        return saveAppConfigFile(
            path(name), cfg, [this](std::string_view line) { lines_.emplace_back(line); }, keepOldCopy);
    }

    std::string dir_;
    std::vector<std::string> lines_;
};

TEST_F(AppConfigTest, DefaultsWhenNothingIsReadable) {
    std::filesystem::create_directory(path("app.json"));  // a directory is skipped, not an error
    LoadedAppConfig got = load({"app.json", "bin/app.json"});
    EXPECT_EQ(got.path, "app.json");
    EXPECT_EQ(got.config.Device.BaudRate, 230400);
    EXPECT_EQ(got.config.Log.TraceLevel, 1);
    EXPECT_EQ(got.config.Log.Dir, "logs");
    EXPECT_EQ(got.config.TCPClient.DialTimeoutMs, 10000);
    EXPECT_EQ(got.config.TCPClient.InactiveTimeoutMs, 15000);
    EXPECT_EQ(got.config.TCPClient.ReconnectIntervalMs, 3000);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(AppConfigTest, TimeoutNormalisation) {
    struct Case {
        std::int64_t in, dial, inactive, reconnect;
    };
    const Case cases[] = {
        {0, 10000, 0, 3000},      {500, 10000, 1000, 3000}, {-1, 10000, 15000, 3000},
        {999, 10000, 1000, 3000}, {1000, 1000, 1000, 1000}, {60000, 60000, 60000, 60000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalizeTCPDialTimeoutMs(c.in), c.dial) << c.in;
        EXPECT_EQ(normalizeTCPInactiveTimeoutMs(c.in), c.inactive) << c.in;
        EXPECT_EQ(normalizeTCPReconnectIntervalMs(c.in), c.reconnect) << c.in;
    }
    write("app.json",
          R"({"tcp_client":{"dial_timeout_ms":500,"inactive_timeout_ms":0,"reconnect_interval_ms":999}})");
    LoadedAppConfig got = load({"app.json"});
    EXPECT_EQ(got.config.TCPClient.DialTimeoutMs, 10000);
    EXPECT_EQ(got.config.TCPClient.InactiveTimeoutMs, 0);
    EXPECT_EQ(got.config.TCPClient.ReconnectIntervalMs, 3000);
}

// A section holding a value of the wrong type stands at its defaults whole, the other sections are
// taken, and the first save keeps the file as it was before it rewrites the section.
TEST_F(AppConfigTest, SectionThatDoesNotDecodeKeepsDefaultsAndABackup) {
    struct Case {
        std::string text, section;
    };
    const Case cases[] = {
        {R"({"device":{"port":"/dev/ttyUSB1","baudrate":"115200"},"log":{"trace_level":3}})", "device"},
        {R"({"device":{"port":"/dev/ttyUSB1","baudrate":115200.0},"log":{"trace_level":3}})", "device"},
        {R"({"device":{"port":5,"baudrate":"fast"},"log":{"trace_level":3}})", "device"},
        {R"({"DEVICE":{"rtscts":"yes"},"log":{"trace_level":3}})", "device"},
        {R"({"log":{"trace_level":3},"tcpsvr":"on"})", "tcpsvr"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        lines_.clear();
        write("app.json", c.text);
        LoadedAppConfig got = load({"app.json"});
        EXPECT_EQ(got.config.Device.BaudRate, 230400) << c.text;
        EXPECT_EQ(got.config.Device.Port, "") << c.text;
        EXPECT_FALSE(got.config.Device.RTSCTS) << c.text;
        EXPECT_EQ(got.config.TcpSvr, 0) << c.text;
        EXPECT_EQ(got.config.Log.TraceLevel, 3) << c.text;
        EXPECT_EQ(got.undecodedSections, std::vector<std::string>{c.section});
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0].rfind(
                      "Error unmarshalling config file " + path("app.json") + ": json: cannot unmarshal", 0),
                  0u)
            << lines_[0];
        EXPECT_TRUE(lines_[0].ends_with("; section \"" + c.section + "\" uses its defaults")) << lines_[0];

        ASSERT_TRUE(save("app.json", got.config, !got.undecodedSections.empty()));
        int backups = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            if (e.path().filename().string().starts_with("app.json.bad-")) {
                ++backups;
                EXPECT_EQ(read(e.path().filename().string()), c.text);
            }
        }
        EXPECT_EQ(backups, 1) << c.text;
    }
    // A file that decodes needs no copy.
    lines_.clear();
    write("app.json", R"({"device":{"port":"/dev/ttyUSB1"}})");
    LoadedAppConfig good = load({"app.json"});
    EXPECT_TRUE(good.undecodedSections.empty());
    EXPECT_TRUE(lines_.empty());
}

// Nothing that is not a settings file is read: the place is named and skipped, without blocking or
// reading without end, and the next candidate is taken.
TEST_F(AppConfigTest, PipesDevicesAndHugeFilesAreNamedAndSkippedUnread) {
    ASSERT_EQ(::mkfifo(path("pipe.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", path("zero.json"));
    write("huge.json", "");
    ASSERT_EQ(::truncate(path("huge.json").c_str(), 17 << 20), 0);
    write("app.json", R"({"device":{"port":"/dev/ttyUSB3"}})");
    LoadedAppConfig got = load({"pipe.json", "zero.json", "huge.json", "app.json"});
    EXPECT_EQ(got.path, path("app.json"));
    EXPECT_EQ(got.config.Device.Port, "/dev/ttyUSB3");
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0], "Error reading config file " + path("pipe.json") + ": " + path("pipe.json") +
                             " is not a regular file (a named pipe)");
    EXPECT_EQ(lines_[1], "Error reading config file " + path("zero.json") + ": " + path("zero.json") +
                             " is not a regular file (a character device)");
    EXPECT_EQ(lines_[2], "Error reading config file " + path("huge.json") + ": " + path("huge.json") +
                             " is too large (17825792 bytes; the limit is 16 MiB)");
    // And none of them is replaced by a save.
    lines_.clear();
    EXPECT_FALSE(save("pipe.json", AppConfig{}));
    EXPECT_FALSE(save("zero.json", AppConfig{}));
    EXPECT_FALSE(save("huge.json", AppConfig{}));
    EXPECT_TRUE(std::filesystem::is_fifo(path("pipe.json")));
    EXPECT_TRUE(std::filesystem::is_symlink(path("zero.json")));
    EXPECT_EQ(std::filesystem::file_size(path("huge.json")), 17u << 20);
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0],
              "Error marshalling app config: " + path("pipe.json") + " is not a regular file (a named pipe)");
}

TEST_F(AppConfigTest, SaveThroughALinkUpdatesTheLinkedFile) {
    std::filesystem::create_directory(path("real"));
    write("real/korvane.json", R"({"plugin":{"a":1},"device":{"port":"/dev/ttyUSB0"}})");
    std::filesystem::create_symlink("real/korvane.json", path("app.json"));
    LoadedAppConfig got = load({"app.json"});
    ASSERT_EQ(got.config.Device.Port, "/dev/ttyUSB0");
    got.config.Device.Port = "/dev/ttyUSB9";
    ASSERT_TRUE(save("app.json", got.config));
    EXPECT_TRUE(std::filesystem::is_symlink(path("app.json")));
    std::string text = read("real/korvane.json");
    EXPECT_NE(text.find("\"port\": \"/dev/ttyUSB9\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"a\": 1"), std::string::npos) << text;
}

TEST_F(AppConfigTest, InvalidJsonChangesNothingButIsStillTheSaveTarget) {
    write("app.json", R"({"device":{"port":"x"})");
    write("other.json", R"({"device":{"port":"y"}})");
    LoadedAppConfig got = load({"app.json", "other.json"});
    EXPECT_EQ(got.path, path("app.json"));
    EXPECT_EQ(got.config.Device.Port, "");
    EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(AppConfigTest, DuplicateKeysLastWinsAndBadUtf8Replaced) {
    // A raw 0xff byte inside the title.
    write("app.json", std::string("{\"window\":{\"title\":\"a") + '\xff' + "b\",\"width\":1,\"WIDTH\":2}}");
    LoadedAppConfig got = load({"app.json"});
    EXPECT_EQ(got.config.Window.Title,
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(got.config.Window.Width, 2);
}

TEST_F(AppConfigTest, SaveKeepsForeignSectionsAsStored) {
    write("app.json", R"({
  "zeta": {"b": 1.50, "a": 1e3},
  "prtk": {"enabled": true, "config_file": "data/clas_L1CL5.conf", "cycle_ms": 20.0},
  "device": {"port": "/dev/ttyUSB0", "baudrate": 115200, "extra": "gone"},
  "plugin": {"prtk": true},
  "ntripserver": {"enabled": false, "host": "h<&>", "user": "", "password": ""},
  "ntripclient": {"base_url": "kept", "password": "secret"}
})");
    ::chmod(path("app.json").c_str(), 0644);
    LoadedAppConfig got = load({"app.json"});
    ASSERT_TRUE(lines_.empty());
    ASSERT_TRUE(save("app.json", got.config));
    EXPECT_EQ(lines_.back(), "App config saved to " + path("app.json") + ".");
    const std::string want = R"({
    "accuracy": {
        "cov_window": "",
        "rms_window": ""
    },
    "device": {
        "port": "/dev/ttyUSB0",
        "baudrate": 115200,
        "rtscts": false
    },
    "log": {
        "dir": "logs",
        "to-file": false,
        "trace_level": 1
    },
    "ntripclient": {
        "base_url": "kept",
        "password": "secret"
    },
    "ntripserver": {
        "enabled": false,
        "host": "h\u003c\u0026\u003e",
        "port": 0,
        "mountpoint": ""
    },
    "plot": {
        "cmd": "",
        "args": ""
    },
    "plugin": {
        "prtk": true
    },
    "ppp": {
        "cmd": "",
        "args": ""
    },
    "prtk": {
        "enabled": true,
        "config_file": "data/clas_L1CL5.conf",
        "cycle_ms": 20.0
    },
    "tcp_client": {
        "dial_timeout_ms": 10000,
        "inactive_timeout_ms": 15000,
        "reconnect_interval_ms": 3000,
        "last_host": "",
        "last_port": 0
    },
    "tcpsvr": 0,
    "window": {
        "width": 0,
        "height": 0,
        "title": ""
    },
    "zeta": {
        "b": 1.50,
        "a": 1e3
    }
})";
    EXPECT_EQ(read("app.json"), want);
    struct stat st {};
    ASSERT_EQ(::stat(path("app.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".korvane-config-"));
    }
}

TEST_F(AppConfigTest, SaveOverNonObjectKeepsABackup) {
    for (const char* text : {"[1,2]", "not json"}) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        write("app.json", text);
        ASSERT_TRUE(save("app.json", AppConfig{}));
        EXPECT_EQ(read("app.json").rfind("{\n    \"accuracy\"", 0), 0u);
        int backups = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            if (e.path().filename().string().starts_with("app.json.bad-")) {
                ++backups;
                EXPECT_EQ(read(e.path().filename().string()), text);
            }
        }
        EXPECT_EQ(backups, 1) << text;
    }
    // null counts as an empty object: nothing to keep.
    write("app.json", "null");
    ASSERT_TRUE(save("app.json", AppConfig{}));
}

TEST_F(AppConfigTest, SaveIntoReadOnlyDirectoryLeavesFileIntact) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    write("app.json", R"({"device":{"port":"old"}})");
    ::close(::open(path("app.json.lock").c_str(), O_CREAT | O_WRONLY, 0600));
    ::chmod(dir_.c_str(), 0500);
    AppConfig cfg;
    cfg.Device.Port = "new";
    EXPECT_FALSE(save("app.json", cfg));
    ::chmod(dir_.c_str(), 0700);
    EXPECT_EQ(read("app.json"), R"({"device":{"port":"old"}})");
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back().rfind("Error saving app config to " + path("app.json") + ": ", 0), 0u);
}

TEST_F(AppConfigTest, UnreadableExistingFileIsAMarshallingError) {
    std::filesystem::create_directory(path("app.json"));
    EXPECT_FALSE(save("app.json", AppConfig{}));
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back().rfind("Error marshalling app config: ", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(path("app.json")));
}

// A writer changes only its own keys, in the file as it stands: members, sections and their order as
// found, with values kept as written; a section or key found in other letter case is the one changed.
TEST_F(AppConfigTest, KeysAreChangedInTheFileAsItStands) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<AppConfigKey> keys;
        std::string want;
    };
    const std::string edited = R"({
    "plugin": {"prtk": true},
    "ntripserver": {"enabled": true, "host": "caster.example", "port": 2101, "mountpoint": "BASE"},
    "tcp_client": {"dial_timeout_ms": 5000, "last_host": "old", "last_port": 1},
    "zeta": 1.50
})";
    const Case cases[] = {
        {"hand edits elsewhere stay",
         edited,
         {appConfigKey("tcp_client", "last_host", std::string("10.0.0.2")),
          appConfigKey("tcp_client", "last_port", std::int64_t{5018})},
         R"({
    "plugin": {
        "prtk": true
    },
    "ntripserver": {
        "enabled": true,
        "host": "caster.example",
        "port": 2101,
        "mountpoint": "BASE"
    },
    "tcp_client": {
        "dial_timeout_ms": 5000,
        "last_host": "10.0.0.2",
        "last_port": 5018
    },
    "zeta": 1.50
})"},
        {"missing section and key are added at the end",
         R"({"device": {"port": "/dev/ttyUSB0"}})",
         {appConfigKey("device", "rtscts", true), appConfigKey("log", "to-file", false)},
         R"({
    "device": {
        "port": "/dev/ttyUSB0",
        "rtscts": true
    },
    "log": {
        "to-file": false
    }
})"},
        {"other letter case is the same key",
         R"({"Device": {"Port": "/dev/ttyUSB0", "BaudRate": 9600}})",
         {appConfigKey("device", "port", std::string("")),
          appConfigKey("device", "baudrate", std::int64_t{115200})},
         R"({
    "Device": {
        "Port": "",
        "BaudRate": 115200
    }
})"},
        {"null section, empty file",
         R"({"log": null})",
         {appConfigKey("log", "to-file", true)},
         R"({
    "log": {
        "to-file": true
    }
})"},
        {"empty file", " \n", {appConfigKey("log", "to-file", true)}, R"({
    "log": {
        "to-file": true
    }
})"},
    };
    for (const Case& c : cases) {
        base::Result<std::string> got = withAppConfigKeys(c.text, c.keys);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// A file that no longer parses, or a section to change that is no object, is the user's to mend: the
// writer leaves it byte for byte and says why.
TEST_F(AppConfigTest, AFileThatCannotBeChangedIsLeftAlone) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"ntripserver": {"enabled": true,}})", "the file is not valid JSON"},
        {"[1, 2]", "the file does not hold a JSON object"},
        {R"({"device": "/dev/ttyUSB0"})", "section \"device\" is not an object"},
    };
    for (const auto& [text, why] : cases) {
        write("app.json", text);
        lines_.clear();
        base::Status st =
            saveAppConfigKeys(path("app.json"), {appConfigKey("device", "port", std::string("x"))},
                              [this](std::string_view line) { lines_.emplace_back(line); });
        ASSERT_FALSE(st) << text;
        EXPECT_EQ(st.error().message().rfind(why, 0), 0u) << st.error().message();
        EXPECT_TRUE(st.error().message().ends_with("; left unchanged")) << st.error().message();
        EXPECT_EQ(read("app.json"), text);
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0].rfind("Error saving app config to " + path("app.json") + ": " + why, 0), 0u)
            << lines_[0];
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            EXPECT_FALSE(e.path().filename().string().starts_with("app.json.bad-")) << e.path();
    }
    // A missing file is made, owner-only.
    std::filesystem::remove(path("app.json"));
    ASSERT_TRUE(saveAppConfigKeys(path("app.json"), {appConfigKey("log", "to-file", true)}, nullptr));
    EXPECT_EQ(read("app.json"), "{\n    \"log\": {\n        \"to-file\": true\n    }\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path("app.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace korvane::tui
