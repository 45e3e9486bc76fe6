/*
 * Checks loading, normalising and saving of app.json against real files in a temporary directory
 * made for each test. The fixture's helpers write a file, load or save it by name and gather the
 * log lines in lines_, so a test can compare the config, the messages and what is left on disk.
 * Several cases need POSIX features: named pipes, symbolic links, /dev/zero and permission bits.
 * One test also runs the NTRIP and engine writers from config on the same file, so a change to
 * those can fail here.
 */
#include "internal/tui/app_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/config/prtk.h"
#include "tests/support/test_files.h"

namespace korvane::tui {
namespace {

// load and save append to the same lines_, so a test that counts lines over several calls has to
// clear it between them.
class AppConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-appcfg-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, which is why it gets the buffer of
        // a named, modifiable string.
        dir_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        std::error_code ec;
        // A test may stop while its directory is read-only, and the entries could not be removed
        // then. The error_code forms keep a failed clean-up from throwing.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& data) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the next load. Binary mode keeps them as given.
        std::ofstream(path(name), std::ios::binary) << data;
    }
    std::string read(const std::string& name) const { return testsupport::readFile(path(name)); }
    LoadedAppConfig load(const std::string& name) {
        return loadAppConfigFrom(path(name), [this](std::string_view line) { lines_.emplace_back(line); });
    }
    // The core's save of one key, as a connect or a switch of the raw log does it.
    bool save(const std::string& name, const AppConfigKey& key) {
        // Only success or failure is returned; the reason for a failure is found in lines_.
        return saveAppConfigKeys(path(name), {key},
                                 [this](std::string_view line) { lines_.emplace_back(line); })
            .has_value();
    }

    std::string dir_;
    std::vector<std::string> lines_;
};

TEST_F(AppConfigTest, DefaultsWhenNothingIsReadable) {
    std::filesystem::create_directory(path("app.json"));  // a directory gives the defaults, no line
    LoadedAppConfig got = load("app.json");
    EXPECT_EQ(got.path, path("app.json"));
    EXPECT_EQ(got.config.Device.BaudRate, 230400);
    EXPECT_EQ(got.config.Log.TraceLevel, 1);
    EXPECT_EQ(got.config.Log.Dir, "logs");
    // These defaults have also been through the normalisers, so a default set below its own
    // minimum would show up here.
    EXPECT_EQ(got.config.TCPClient.DialTimeoutMs, 10000);
    EXPECT_EQ(got.config.TCPClient.InactiveTimeoutMs, 15000);
    EXPECT_EQ(got.config.TCPClient.ReconnectIntervalMs, 3000);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(AppConfigTest, TimeoutNormalisation) {
    struct Case {
        std::int64_t in, dial, inactive, reconnect;
    };
    // Each row holds the input, then the dial, inactive and reconnect results. 999 shows the
    // split: two fall back to their defaults and the inactive limit rises to 1000. 1000 is the
    // smallest value that all three keep.
    const Case cases[] = {
        {0, 10000, 0, 3000},      {500, 10000, 1000, 3000}, {-1, 10000, 15000, 3000},
        {999, 10000, 1000, 3000}, {1000, 1000, 1000, 1000}, {60000, 60000, 60000, 60000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalizeTCPDialTimeoutMs(c.in), c.dial) << c.in;
        EXPECT_EQ(normalizeTCPInactiveTimeoutMs(c.in), c.inactive) << c.in;
        EXPECT_EQ(normalizeTCPReconnectIntervalMs(c.in), c.reconnect) << c.in;
    }
    // The same rules seen through a load: 500 and 999 give the defaults, and an explicit 0 must
    // survive as no read limit.
    write("app.json",
          R"({"tcp_client":{"dial_timeout_ms":500,"inactive_timeout_ms":0,"reconnect_interval_ms":999}})");
    LoadedAppConfig got = load("app.json");
    EXPECT_EQ(got.config.TCPClient.DialTimeoutMs, 10000);
    EXPECT_EQ(got.config.TCPClient.InactiveTimeoutMs, 0);
    EXPECT_EQ(got.config.TCPClient.ReconnectIntervalMs, 3000);
}

// A section holding a value of the wrong type stands at its defaults whole, and the other sections are
// taken.
TEST_F(AppConfigTest, SectionThatDoesNotDecodeKeepsDefaults) {
    struct Case {
        std::string text, section;
    };
    // Each text spoils one section: a number as a string, a number with a fraction part, two bad
    // members at once, a string for a bool under an upper-case key, and a bad value that is no
    // object. In the first two the port is valid, yet it must come back empty with the rest of its
    // section. The log section is good throughout, before or after the bad one.
    const Case cases[] = {
        {R"({"device":{"port":"/dev/ttyUSB1","baudrate":"115200"},"log":{"trace_level":3}})", "device"},
        {R"({"device":{"port":"/dev/ttyUSB1","baudrate":115200.0},"log":{"trace_level":3}})", "device"},
        {R"({"device":{"port":5,"baudrate":"fast"},"log":{"trace_level":3}})", "device"},
        {R"({"DEVICE":{"rtscts":"yes"},"log":{"trace_level":3}})", "device"},
        {R"({"log":{"trace_level":3},"tcpsvr":"on"})", "tcpsvr"},
    };
    for (const Case& c : cases) {
        // Starting each case from an empty directory keeps anything left by the case before from
        // playing a part.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        lines_.clear();
        write("app.json", c.text);
        LoadedAppConfig got = load("app.json");
        EXPECT_EQ(got.config.Device.BaudRate, 230400) << c.text;
        EXPECT_EQ(got.config.Device.Port, "") << c.text;
        EXPECT_FALSE(got.config.Device.RTSCTS) << c.text;
        EXPECT_EQ(got.config.TcpSvr, 0) << c.text;
        EXPECT_EQ(got.config.Log.TraceLevel, 3) << c.text;
        // One line for each failed section, even in the third case, where two of its members are
        // wrong.
        ASSERT_EQ(lines_.size(), 1u);
        // rfind with position 0 can match only at the start, so this means "starts with". The
        // decoder's own detail in the middle of the line is left open.
        EXPECT_EQ(lines_[0].rfind(
                      "Error unmarshalling config file " + path("app.json") + ": json: cannot unmarshal", 0),
                  0u)
            << lines_[0];
        // The name expected is the table's spelling, so the "DEVICE" case must also end with
        // "device".
        EXPECT_TRUE(lines_[0].ends_with("; section \"" + c.section + "\" uses its defaults")) << lines_[0];
    }
    // A file that decodes says nothing.
    lines_.clear();
    write("app.json", R"({"device":{"port":"/dev/ttyUSB1"}})");
    LoadedAppConfig good = load("app.json");
    EXPECT_EQ(good.config.Device.Port, "/dev/ttyUSB1");
    EXPECT_TRUE(lines_.empty());
}

// Nothing that is not a settings file is read: the place is named and the defaults stand, without
// blocking or reading without end; and none of them is replaced by a save.
TEST_F(AppConfigTest, PipesDevicesAndHugeFilesAreNamedAndLeftAlone) {
    // Nobody opens the other end of this pipe, so a load that opened it in the ordinary blocking
    // way would hang the test. /dev/zero, next, has no end to read up to.
    ASSERT_EQ(::mkfifo(path("pipe.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", path("zero.json"));
    write("huge.json", "");
    // truncate sets the length without writing data. 17 << 20 is 17825792 bytes, one MiB over the
    // limit named in the message.
    ASSERT_EQ(::truncate(path("huge.json").c_str(), 17 << 20), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"pipe.json", " is not a regular file (a named pipe)"},
        {"zero.json", " is not a regular file (a character device)"},
        {"huge.json", " is too large (17825792 bytes; the limit is 16 MiB)"},
    };
    for (const auto& [name, why] : cases) {
        lines_.clear();
        LoadedAppConfig got = load(name);
        EXPECT_EQ(got.path, path(name));
        EXPECT_EQ(got.config.Device.BaudRate, 230400);
        ASSERT_EQ(lines_.size(), 1u) << name;
        // The path appears twice: once from the loader's own text and once from the error it
        // quotes.
        EXPECT_EQ(lines_[0], "Error reading config file " + path(name) + ": " + path(name) + why);
        EXPECT_FALSE(save(name, appConfigKey("device", "port", std::string("x")))) << name;
    }
    // Checked after the saves above: a writer that put a new file in place would have turned the
    // pipe or the link into a regular file.
    EXPECT_TRUE(std::filesystem::is_fifo(path("pipe.json")));
    EXPECT_TRUE(std::filesystem::is_symlink(path("zero.json")));
    EXPECT_EQ(std::filesystem::file_size(path("huge.json")), 17u << 20);
}

TEST_F(AppConfigTest, SaveThroughALinkUpdatesTheLinkedFile) {
    std::filesystem::create_directory(path("real"));
    write("real/korvane.json", R"({"plugin":{"a":1},"device":{"port":"/dev/ttyUSB0"}})");
    // A relative target is resolved from the directory of the link, so this works whatever the
    // working directory is.
    std::filesystem::create_symlink("real/korvane.json", path("app.json"));
    ASSERT_EQ(load("app.json").config.Device.Port, "/dev/ttyUSB0");
    ASSERT_TRUE(save("app.json", appConfigKey("device", "port", std::string("/dev/ttyUSB9"))));
    // The new content has to land in the target. Renaming a finished file onto the link's path
    // would replace the link and leave the real file stale.
    EXPECT_TRUE(std::filesystem::is_symlink(path("app.json")));
    std::string text = read("real/korvane.json");
    // The input had no space after its colons, but the saved text does, so the searches expect the
    // writer's spacing. The second one shows that a section unknown to this reader survives.
    EXPECT_NE(text.find("\"port\": \"/dev/ttyUSB9\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"a\": 1"), std::string::npos) << text;
}

TEST_F(AppConfigTest, InvalidJsonChangesNothingAndIsLeftForTheUser) {
    // Only the outermost closing brace is missing, so the device section itself is complete. Its
    // port must still not be taken.
    write("app.json", R"({"device":{"port":"x"})");
    LoadedAppConfig got = load("app.json");
    EXPECT_EQ(got.path, path("app.json"));
    EXPECT_EQ(got.config.Device.Port, "");
    EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(AppConfigTest, DuplicateKeysLastWinsAndBadUtf8Replaced) {
    // A raw 0xff byte inside the title.
    write("app.json", std::string("{\"window\":{\"title\":\"a") + '\xff' + "b\",\"width\":1,\"WIDTH\":2}}");
    LoadedAppConfig got = load("app.json");
    // The bytes EF BF BD are U+FFFD, the replacement character. The literal is split because the
    // "b" would otherwise be read as one more hex digit of the last escape.
    EXPECT_EQ(got.config.Window.Title,
              "a\xef\xbf\xbd"
              "b");
    // "width" and "WIDTH" match the same member, so the later value, 2, replaces the 1.
    EXPECT_EQ(got.config.Window.Width, 2);
}

// The members of a JSON object as written: names in order, and each value's text.
std::vector<std::pair<std::string, std::string>> membersOf(std::string_view text) {
    base::Result<base::JsonNode> tree = base::parseJsonTree(text);
    std::vector<std::pair<std::string, std::string>> out;
    // Text that is not an object gives an empty list. The size checks of the caller then fail
    // before anything is indexed.
    if (!tree || tree->kind != base::JsonKind::Object) return out;
    for (std::size_t i = 0; i < tree->keys.size(); ++i)
        out.emplace_back(tree->keys[i], std::string(tree->items[i].raw));
    return out;
}

// Every writer of app.json (the core, the NTRIP page's save, the engine settings window) changes only
// the members it sets: the other sections, the keys a person added inside the writer's own section,
// and the order of everything stay as they were, byte for byte.
TEST_F(AppConfigTest, EveryWriterKeepsWhatIsNotItsOwn) {
    const std::string fixture = R"({
    "zeta": {
        "b": 1.50,
        "a": 1e3
    },
    "prtk": {
        "my_note": "the roof antenna",
        "cycle_ms": 20,
        "enabled": false,
        "config_file": "data/clas_L1CL5.conf"
    },
    "device": {
        "extra": "not the worker's",
        "port": "/dev/ttyUSB0",
        "baudrate": 115200
    },
    "ntripclient": {
        "my_spare_login": "other\u0026user",
        "mountpoint": "OLD",
        "base_url": "old.example"
    },
    "plugin": {
        "prtk": true
    },
    "tcp_client": {
        "last_port": 1,
        "my_tcp_note": 2.50
    },
    "log": {
        "trace_level": 2
    }
})";
    config::BaseConfig ntrip;
    // The values go in by position, so a member inserted into that struct would shift them. "NEW"
    // and "pw" are read back below.
    ntrip.NtripClient = {true, false, "caster.example", 2101, "NEW", true, "v2", "rover", "pw"};
    config::PrtkConfig prtk = config::defaultPrtkConfig();
    prtk.Enabled = true;
    prtk.CycleMS = 50;
    // `owns` names the top-level sections that a writer may change, `save` runs it on a path, and
    // `readBack` loads the result with the matching reader.
    struct Writer {
        const char* name;
        std::vector<std::string> owns;
        std::function<base::Status(const std::string&)> save;
        std::function<void(const std::string&)> readBack;
    };
    const Writer writers[] = {
        {"core",
         {"device", "tcp_client"},
         [&](const std::string& p) {
             // "last_host" is absent from the fixture and has to be added, while the port and
             // "last_port" are replaced. The baud rate is not passed, so 115200 must still be
             // there on reading back.
             return saveAppConfigKeys(p,
                                      {appConfigKey("device", "port", std::string("/dev/ttyUSB7")),
                                       appConfigKey("tcp_client", "last_host", std::string("10.0.0.2")),
                                       appConfigKey("tcp_client", "last_port", std::int64_t{5018})},
                                      nullptr);
         },
         [&](const std::string& p) {
             LoadedAppConfig got = loadAppConfigFrom(p, nullptr);
             EXPECT_EQ(got.config.Device.Port, "/dev/ttyUSB7");
             EXPECT_EQ(got.config.Device.BaudRate, 115200);
             EXPECT_EQ(lastTcpTarget(got.config.TCPClient), "10.0.0.2:5018");
         }},
        {"NTRIP save",
         {"ntripclient"},
         [&](const std::string& p) { return config::SaveBaseConfig(p, ntrip); },
         [&](const std::string& p) {
             base::Result<config::BaseConfig> got = config::LoadBaseConfig(p);
             // ASSERT_ returns from the enclosing function, which must be void; here that ends
             // just the lambda, and the loop over the writers goes on.
             ASSERT_TRUE(got);
             EXPECT_EQ(got->NtripClient.Mountpoint, "NEW");
             EXPECT_EQ(got->NtripClient.Password, "pw");
         }},
        {"engine settings",
         {"prtk"},
         [&](const std::string& p) { return config::SavePrtkConfig(p, prtk); },
         [&](const std::string& p) {
             base::Result<config::PrtkConfig> got = config::LoadPrtkConfig(p);
             ASSERT_TRUE(got);
             EXPECT_TRUE(got->Enabled);
             EXPECT_EQ(got->CycleMS, 50);
         }},
    };
    const auto before = membersOf(fixture);
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        // Each writer starts from the fresh fixture, so the changes of one are not in the text
        // that the next is judged by.
        write("app.json", fixture);
        ASSERT_TRUE(w.save(path("app.json")));
        const std::string after = read("app.json");
        const auto members = membersOf(after);
        // The fixture already holds the sections that each writer owns, so none may be added or
        // lost. The equal size also makes the indexing of `members` below valid.
        ASSERT_EQ(members.size(), before.size()) << after;
        for (std::size_t i = 0; i < before.size(); ++i) {
            const auto& [key, text] = before[i];
            EXPECT_EQ(members[i].first, key) << "top-level order\n" << after;
            const bool owned = std::find(w.owns.begin(), w.owns.end(), key) != w.owns.end();
            if (!owned) {
                // The comparison is on the raw text of the value, so a change of spacing or number
                // format in a foreign section fails as well.
                EXPECT_EQ(members[i].second, text) << key;
                continue;
            }
            // Inside its own section: every member it does not set is kept, in its place and text.
            const auto oldInner = membersOf(text);
            const auto newInner = membersOf(members[i].second);
            // A writer may add members that its section lacked, as the core does with "last_host",
            // so the new list can be longer but not shorter.
            ASSERT_GE(newInner.size(), oldInner.size()) << members[i].second;
            for (std::size_t j = 0; j < oldInner.size(); ++j) {
                // The old names must fill the first places in their old order, which means that
                // added members can only follow them.
                EXPECT_EQ(newInner[j].first, oldInner[j].first) << key << " member order";
                // Only a person's additions must keep their text; the other members of an owned
                // section may have been set by the writer.
                if (oldInner[j].first.starts_with("my_") || oldInner[j].first == "extra") {
                    EXPECT_EQ(newInner[j].second, oldInner[j].second) << key << "." << oldInner[j].first;
                }
            }
        }
        w.readBack(path("app.json"));
    }
}

TEST_F(AppConfigTest, SaveIntoReadOnlyDirectoryLeavesFileIntact) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    write("app.json", R"({"device":{"port":"old"}})");
    ::close(::open(path("app.json.lock").c_str(), O_CREAT | O_WRONLY, 0600));
    ::chmod(dir_.c_str(), 0500);
    // With mode 0500 no entry can be created in the directory. The lock file was made beforehand,
    // so it does not have to be created at this point.
    EXPECT_FALSE(save("app.json", appConfigKey("device", "port", std::string("new"))));
    ::chmod(dir_.c_str(), 0700);
    // The file is compared whole, so a save that emptied or half wrote it before failing would be
    // noticed.
    EXPECT_EQ(read("app.json"), R"({"device":{"port":"old"}})");
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back().rfind("Error saving app config to " + path("app.json") + ": ", 0), 0u);
}

TEST_F(AppConfigTest, ADirectoryInThePlaceOfTheFileIsNotReplaced) {
    std::filesystem::create_directory(path("app.json"));
    // A load passes over a directory quietly, but a save has to fail and say why, since the user's
    // change would be lost.
    EXPECT_FALSE(save("app.json", appConfigKey("device", "port", std::string("x"))));
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back().rfind("Error saving app config to " + path("app.json") + ": " + path("app.json") +
                                      " is not a regular file",
                                  0),
              0u)
        << lines_.back();
    EXPECT_TRUE(std::filesystem::is_directory(path("app.json")));
}

// A file that no longer parses, or a section to change that is no object, is the user's to mend: the
// writer leaves it byte for byte and says why.
TEST_F(AppConfigTest, AFileThatCannotBeChangedIsLeftAlone) {
    // The second column is how the error must begin. The first text has a trailing comma. The
    // third is valid JSON, but a port cannot be set inside a string, and replacing the string
    // would lose what the user wrote.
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
        // No copy under an "app.json.bad-" name may appear either: the file is neither changed nor
        // set aside.
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            EXPECT_FALSE(e.path().filename().string().starts_with("app.json.bad-")) << e.path();
    }
    // A missing file is made, owner-only.
    std::filesystem::remove(path("app.json"));
    ASSERT_TRUE(saveAppConfigKeys(path("app.json"), {appConfigKey("log", "to-file", true)}, nullptr));
    // The new file holds the one key that was passed and no defaults, indented by four spaces and
    // without a newline at the end.
    EXPECT_EQ(read("app.json"), "{\n    \"log\": {\n        \"to-file\": true\n    }\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path("app.json").c_str(), &st), 0);
    // The mask drops the file type bits. 0600 leaves reading and writing to the owner, which
    // matters because the file can hold the caster password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace korvane::tui
