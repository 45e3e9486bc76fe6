/*
 * Tests loading and saving of the NTRIP settings against real files in temporary directories. The
 * loading tests cover which section is chosen and which errors come back. The saving tests share
 * one sample configuration and compare the resulting file text, its mode, and what must stay
 * untouched when a save fails.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/config/private_file.h"
#include "internal/config/testutil_test.h"

namespace korvane::config {
namespace {

using testing::countWithPrefix;
using testing::fileMode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(LoadBaseConfigTest, SectionChoice) {
    struct Case {
        const char* name;
        std::string text;
        std::string wantURL;  // empty: the not-exist error
        bool wantLogToFile;
    };
    // The first case puts an unrelated "log" object beside the section, to show that the flag is
    // then taken from "ntripclient" alone. In the whole-record case the flag does come from "log".
    const Case cases[] = {
        {"ntripclient with log flag inside",
         R"({"ntripclient":{"base_url":"a","log_to_file":true},"log":{"dir":"x","to-file":false}})", "a",
         true},
        {"only the older ntrip", R"({"ntrip":{"base_url":"old"}})", "old", false},
        {"ntripclient preferred over ntrip",
         R"({"ntrip":{"base_url":"old"},"ntripclient":{"base_url":"new"}})", "new", false},
        {"whole-record form", R"({"NtripClient":{"base_url":"rec"},"log":{"log_to_file":true}})", "rec",
         true},
        {"empty object", "{}", "", false},
        {"null", "null", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.path("app.json"), c.text);
        base::Result<BaseConfig> cfg = LoadBaseConfig(dir.path("app.json"));
        if (c.wantURL.empty()) {
            // ASSERT stops the test here, because the error may only be looked at when there is no
            // value.
            ASSERT_FALSE(cfg);
            EXPECT_TRUE(isNotExist(cfg.error()));
            continue;
        }
        ASSERT_TRUE(cfg) << cfg.error().message();
        EXPECT_EQ(cfg->NtripClient.BaseURL, c.wantURL);
        EXPECT_EQ(cfg->Log.ToFile, c.wantLogToFile);
    }
}

TEST(LoadBaseConfigTest, Errors) {
    TempDir dir;
    // The directory is still empty, so the ENOENT from stat has to pass through the loader
    // unchanged for isNotExist to see it.
    base::Result<BaseConfig> missing = LoadBaseConfig(dir.path("app.json"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isNotExist(missing.error()));

    // A quoted number is not converted to int64. The full message is compared, so renaming the
    // record or its fields in config.cpp changes this expectation.
    writeFile(dir.path("app.json"), R"({"ntripclient":{"port":"2101"}})");
    base::Result<BaseConfig> typed = LoadBaseConfig(dir.path("app.json"));
    ASSERT_FALSE(typed);
    EXPECT_EQ(
        typed.error().message(),
        "json: cannot unmarshal string into struct field appNtripSection.ntripclient.port of type int64");

    // This fails the raw probe first and then the record decoding, which supplies the syntax error
    // checked here.
    writeFile(dir.path("app.json"), "{not json");
    base::Result<BaseConfig> bad = LoadBaseConfig(dir.path("app.json"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::is(bad.error(), base::kJsonSyntax));
}

// Every member but the password differs from its default, so a member that was not saved would
// show. The empty password tells the two output forms apart: app.json gets "password": "", the
// record leaves it out.
BaseConfig sample() {
    BaseConfig cfg;
    cfg.NtripClient = {true, true, "caster.example", 2101, "MP1", true, "v2", "u", ""};
    cfg.Log.ToFile = true;
    return cfg;
}

// Its own members are set in place; a member the user added, the other sections as written and the
// order of everything stay; the older "ntrip" section goes.
TEST(SaveBaseConfigTest, SetsOwnMembersKeepsEverythingElse) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    // The spellings 1.50 and 1e3 would change if untouched numbers went through a double. The file
    // starts as 0644 so that the later check for 0600 proves the mode was tightened.
    writeFile(path,
              R"({"prtk":{"z":1.50,"a":1e3},"device":{"port":"/dev/ttyUSB0"},"plugin":{"prtk":true},)"
              R"("ntrip":{"base_url":"legacy"},"ntripclient":{"extra":1,"base_url":"old"}})",
              0644);
    ASSERT_TRUE(SaveBaseConfig(path, sample()));
    // "base_url" was there before and keeps its place after "extra"; the nine missing members
    // follow in the order SaveBaseConfig lists them.
    const std::string want = R"({
    "prtk": {
        "z": 1.50,
        "a": 1e3
    },
    "device": {
        "port": "/dev/ttyUSB0"
    },
    "plugin": {
        "prtk": true
    },
    "ntripclient": {
        "extra": 1,
        "base_url": "caster.example",
        "auto_connect": true,
        "enabled": true,
        "log_to_file": true,
        "mountpoint": "MP1",
        "ntrip_ver": "v2",
        "password": "",
        "port": 2101,
        "sendGGA": true,
        "user": "u"
    }
})";
    EXPECT_EQ(readFile(path), want);
    EXPECT_EQ(fileMode(path), 0600);
    base::Result<BaseConfig> back = LoadBaseConfig(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->NtripClient.Mountpoint, "MP1");
    EXPECT_TRUE(back->Log.ToFile);
}

TEST(SaveBaseConfigTest, OtherFileNameGetsTheRecordWithoutEmptyLogin) {
    TempDir dir;
    const std::string path = dir.path("ntrip.json");
    ASSERT_TRUE(SaveBaseConfig(path, sample()));
    nlohmann::json j = nlohmann::json::parse(readFile(path));
    // Just "ntripclient" and "log": the record keeps the flag in a section of its own.
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j["ntripclient"]["user"], "u");
    EXPECT_FALSE(j["ntripclient"].contains("password"));
    EXPECT_EQ(j["log"]["log_to_file"], true);
}

TEST(SaveBaseConfigTest, FileThatIsNoObjectIsLeftAlone) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    // Three ways of not being an object: no JSON at all, an object cut off after a comma, and
    // valid JSON of another type.
    for (const char* text : {"this is not json", "{\"ntripclient\": {\"port\": 2101,}", "[1, 2]"}) {
        writeFile(path, text);
        base::Status st = SaveBaseConfig(path, sample());
        ASSERT_FALSE(st) << text;
        EXPECT_NE(st.error().message().find("left unchanged"), std::string::npos) << st.error().message();
        EXPECT_EQ(readFile(path), text);
        // The failed save must not put a backup copy beside the file either.
        EXPECT_EQ(countWithPrefix(dir.path(), "app.json.bad-"), 0);
    }
}

TEST(SaveBaseConfigTest, NullFileNeedsNoBackupAndMissingDirectoryIsNotCreated) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    // Unlike the array in the test above, null counts as an empty configuration, so the save goes
    // through.
    writeFile(path, "null");
    ASSERT_TRUE(SaveBaseConfig(path, sample()));
    EXPECT_EQ(countWithPrefix(dir.path(), "app.json.bad-"), 0);
    // The writer puts its files beside the target, so a missing parent directory makes the save
    // fail instead of being created.
    EXPECT_FALSE(SaveBaseConfig(dir.path("missing/app.json"), sample()));
    EXPECT_FALSE(std::filesystem::exists(dir.path("missing")));
}

TEST(SaveBaseConfigTest, DirectoryNamedAppJsonIsLeftAlone) {
    TempDir dir;
    std::filesystem::create_directory(dir.path("app.json"));
    // The name alone selects the app.json path, so the refusal has to come from the file handling
    // beneath it.
    EXPECT_FALSE(SaveBaseConfig(dir.path("app.json"), sample()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("app.json")));
}

}  // namespace
}  // namespace korvane::config
