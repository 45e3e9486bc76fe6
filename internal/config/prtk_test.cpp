/*
 * Checks the engine settings from the single rules up to the bytes of the saved file. The rule
 * table calls ValidatePrtkConfig on records in memory, while the load and save tests go through an
 * app.json in a temporary directory. Error texts are mostly compared whole, so changing a message
 * or the order of the checks in prtk.cpp shows up here.
 */
#include "internal/config/prtk.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/config/testutil_test.h"

namespace korvane::config {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(ValidatePrtkConfigTest, Rules) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(PrtkConfig&);
        std::string want;  // empty: valid
    };
    // Static because the capture-free lambdas below could not use ordinary locals.
    static std::string t255, t256, p1023, p1024;
    // The longest network target allowed, and below it one byte more. The upper-case scheme also
    // shows that case is ignored. Both values stay far below the 1023-byte bound on the whole
    // text, 264 and 265 bytes, so only the target limit decides.
    t255 = "TCPCLI://" + std::string(255, 'h');
    t256 = "tcpcli://" + std::string(256, 'h');
    // The same pair for plain paths, which have no scheme: the last accepted length and the first
    // refused one.
    p1023 = std::string(1023, 'p');
    p1024 = std::string(1024, 'p');
    const Case cases[] = {
        {"defaults", [](PrtkConfig&) {}, ""},
        {"trace -1", [](PrtkConfig& c) { c.TraceLevel = -1; }, "trace level must be between 0 and 5"},
        {"trace 6", [](PrtkConfig& c) { c.TraceLevel = 6; }, "trace level must be between 0 and 5"},
        {"trace 5", [](PrtkConfig& c) { c.TraceLevel = 5; }, ""},
        {"cycle 0", [](PrtkConfig& c) { c.CycleMS = 0; }, "cycle interval must be between 1 and 60000 ms"},
        {"cycle 60001", [](PrtkConfig& c) { c.CycleMS = 60001; },
         "cycle interval must be between 1 and 60000 ms"},
        {"cycle 1", [](PrtkConfig& c) { c.CycleMS = 1; }, ""},
        {"cycle 60000", [](PrtkConfig& c) { c.CycleMS = 60000; }, ""},
        {"negative reset", [](PrtkConfig& c) { c.ResetRTKSec = -1; }, "reset intervals cannot be negative"},
        {"latitude 91 while disabled", [](PrtkConfig& c) { c.KnownPosition.Latitude = 91; },
         "latitude must be between -90 and 90"},
        {"latitude -90", [](PrtkConfig& c) { c.KnownPosition.Latitude = -90; }, ""},
        {"latitude NaN", [](PrtkConfig& c) { c.KnownPosition.Latitude = std::nan(""); },
         "latitude must be between -90 and 90"},
        {"longitude 180.5", [](PrtkConfig& c) { c.KnownPosition.Longitude = 180.5; },
         "longitude must be between -180 and 180"},
        {"height inf", [](PrtkConfig& c) { c.KnownPosition.Height = INFINITY; },
         "height must be a finite number"},
        {"line feed in profile", [](PrtkConfig& c) { c.ConfigFile = "a\nb"; },
         "configuration file contains unsupported control characters"},
        {"NUL in output", [](PrtkConfig& c) { c.Output2 = std::string("a\0b", 3); },
         "output 2 contains unsupported control characters"},
        {"enabled with blank profile", [](PrtkConfig& c) { c.Enabled = true, c.ConfigFile = "   "; },
         "configuration file is required when PRTK is enabled"},
        {"blank profile while disabled", [](PrtkConfig& c) { c.ConfigFile = "   "; }, ""},
        {"255-byte target", [](PrtkConfig& c) { c.Output1 = t255; }, ""},
        {"256-byte target", [](PrtkConfig& c) { c.Output1 = t256; },
         "output 1: network target exceeds 255 bytes"},
        {"1023-byte path", [](PrtkConfig& c) { c.OutputRTCM3 = p1023; }, ""},
        {"1024-byte path", [](PrtkConfig& c) { c.OutputRTCM3 = p1024; },
         "RTCM3 output: stream path exceeds 1023 bytes"},
        {"scheme alone", [](PrtkConfig& c) { c.Output2 = "tcpsvr://"; }, "output 2: URI target is required"},
        {"unsupported scheme", [](PrtkConfig& c) { c.Output1 = "http://x"; },
         "output 1: unsupported URI scheme \"http\""},
        {"file and serial",
         [](PrtkConfig& c) { c.Output1 = "FILE://a", c.Output2 = "serial://ttyUSB0:115200"; }, ""},
        {"login with trace 1",
         [](PrtkConfig& c) { c.TraceLevel = 1, c.Output2 = "ntripsvr://u:p@caster:2101/MP"; },
         "output 2: authenticated NTRIP output requires trace level 0"},
        {"login with trace 0", [](PrtkConfig& c) { c.Output2 = "ntripsvr://u:p@caster:2101/MP"; }, ""},
        {"no login with trace 1",
         [](PrtkConfig& c) { c.TraceLevel = 1, c.Output2 = "ntripcli://caster:2101/MP"; }, ""},
    };
    for (const Case& c : cases) {
        // Each case starts from fresh defaults, which are valid, so only its own change can break
        // a rule.
        PrtkConfig cfg = defaultPrtkConfig();
        c.change(cfg);
        base::Status st = ValidatePrtkConfig(cfg);
        // Success is mapped to an empty string, so one comparison covers both the verdict and the
        // message.
        EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.name;
    }
}

// Goes through three states of the file: absent, sections with some of their keys, and sections
// that are null.
TEST(LoadPrtkConfigTest, DefaultsAndSections) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    // Nothing has been written to the directory yet, so this load meets a missing file and must
    // still succeed.
    base::Result<PrtkConfig> none = LoadPrtkConfig(path);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->ConfigFile, "data/clas_L1CL5.conf");
    EXPECT_EQ(none->CycleMS, 20);
    base::Result<PluginConfig> noFlags = LoadPluginConfig(path);
    ASSERT_TRUE(noFlags);
    EXPECT_FALSE(noFlags->Prtk);

    // "HAS" is written in capitals although the field table says "has", so the keys of a section
    // are matched without regard to case.
    writeFile(path, R"({"plugin":{"prtk":true,"HAS":true},"prtk":{"enabled":true}})");
    base::Result<PrtkConfig> on = LoadPrtkConfig(path);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->Enabled);
    // The section is present but has no config_file, and the default has to show through.
    EXPECT_EQ(on->ConfigFile, "data/clas_L1CL5.conf");
    base::Result<PluginConfig> flags = LoadPluginConfig(path);
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->Prtk);
    EXPECT_TRUE(flags->HAS);
    EXPECT_FALSE(flags->RTK);

    // A null section counts as an absent one and does not reset the cycle to 0.
    writeFile(path, R"({"plugin":null,"prtk":null})");
    EXPECT_EQ(LoadPrtkConfig(path)->CycleMS, 20);
    EXPECT_FALSE(LoadPluginConfig(path)->Prtk);
}

TEST(LoadPrtkConfigTest, Errors) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    struct Case {
        std::string text, want;
    };
    // The cases fail at different stages. "[1]" and "{" are stopped while the file is split into
    // sections, the string "20" while the section is decoded, and the blank profile by validation,
    // whose message has no prefix. The empty profile loads because the engine is disabled there.
    const Case cases[] = {
        {R"({"prtk":{"cycle_ms":"20"}})",
         "parse PRTK configuration: json: cannot unmarshal string into struct field PrtkConfig.cycle_ms of "
         "type int64"},
        {R"({"prtk":{"enabled":true,"config_file":"  "}})",
         "configuration file is required when PRTK is enabled"},
        {R"({"prtk":{"enabled":false,"config_file":""}})", ""},
        {"[1]",
         "parse app configuration: json: cannot unmarshal array into value of type "
         "map[string]json.RawMessage"},
        {"{", "parse app configuration: unexpected end of JSON input"},
    };
    for (const Case& c : cases) {
        writeFile(path, c.text);
        base::Result<PrtkConfig> cfg = LoadPrtkConfig(path);
        EXPECT_EQ(cfg ? std::string() : cfg.error().message(), c.want) << c.text;
    }
    writeFile(path, R"({"plugin":{"prtk":"yes"}})");
    base::Result<PluginConfig> flags = LoadPluginConfig(path);
    ASSERT_FALSE(flags);
    // rfind with position 0 can match only at the start, so this compares the beginning of the
    // message and leaves the rest open.
    EXPECT_EQ(flags.error().message().rfind("parse plugin configuration: json: cannot unmarshal string", 0),
              0u);
}

// Its own members in field order after a member the user added; the other sections as written, in
// their place.
TEST(SavePrtkConfigTest, OwnMembersSetOthersAsStored) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    // "1.50" and "1e3" would come out differently if they were read as numbers and written again,
    // so they show that foreign sections are carried over as text. The member "old" stands for a
    // key this program does not know.
    writeFile(path, R"({"zeta":{"b":1.50,"a":1e3},"device":{"port":"COM3"},"prtk":{"old":1}})", 0644);
    PrtkConfig cfg = defaultPrtkConfig();
    cfg.Enabled = true;
    // The blanks and the tab around the two texts must be gone from the file, since saving trims
    // them.
    cfg.ConfigFile = "  data/clas_L1CL2.conf \t";
    cfg.KnownPosition = {true, 35.0, 139.5, 50.25};
    cfg.Output1 = " file://out<1>.nmea ";
    ASSERT_TRUE(SavePrtkConfig(path, cfg));
    const std::string want = R"({
    "zeta": {
        "b": 1.50,
        "a": 1e3
    },
    "device": {
        "port": "COM3"
    },
    "prtk": {
        "old": 1,
        "enabled": true,
        "config_file": "data/clas_L1CL2.conf",
        "trace_level": 0,
        "cycle_ms": 20,
        "output_1": "file://out\u003c1\u003e.nmea",
        "output_2": "",
        "output_rtcm3": "",
        "vrs_position": false,
        "known_position": {
            "enabled": true,
            "latitude": 35,
            "longitude": 139.5,
            "height": 50.25
        },
        "reset_cssr_sec": 0,
        "reset_rtk_sec": 0
    }
}
)";
    EXPECT_EQ(readFile(path), want);
    // The file was created with 0644, so saving has tightened it.
    EXPECT_EQ(fileMode(path), 0600);
    base::Result<PrtkConfig> back = LoadPrtkConfig(path);
    ASSERT_TRUE(back);
    // The escapes exist only in the file; loading gives the angle brackets back.
    EXPECT_EQ(back->Output1, "file://out<1>.nmea");
}

// Covers two refusals at different points. "not json" is turned down when the file is to be
// edited, and the bad record by validation before the file is touched. In both cases the old bytes
// must remain.
TEST(SavePrtkConfigTest, RefusesWhatItCannotKeep) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    writeFile(path, "not json");
    base::Status st = SavePrtkConfig(path, defaultPrtkConfig());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("parse app configuration: ", 0), 0u);
    EXPECT_EQ(readFile(path), "not json");

    PrtkConfig bad = defaultPrtkConfig();
    // One below the smallest cycle allowed, in a record that is otherwise valid.
    bad.CycleMS = 0;
    writeFile(path, "{}");
    EXPECT_FALSE(SavePrtkConfig(path, bad));
    EXPECT_EQ(readFile(path), "{}");
}

TEST(SavePrtkConfigTest, NullFileAndMissingDirectory) {
    TempDir dir;
    // A file holding only null is treated like an empty object, so "prtk" becomes its first
    // member.
    writeFile(dir.path("app.json"), "null");
    ASSERT_TRUE(SavePrtkConfig(dir.path("app.json"), defaultPrtkConfig()));
    EXPECT_EQ(readFile(dir.path("app.json")).rfind("{\n    \"prtk\": {", 0), 0u);

    // Neither "a" nor "a/b" exists yet, so saving has to create two levels before it can write the
    // file.
    const std::string deep = dir.path("a/b/app.json");
    ASSERT_TRUE(SavePrtkConfig(deep, defaultPrtkConfig()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("a/b")));
    // The defaults that were just saved must also pass the validation done on loading.
    EXPECT_TRUE(LoadPrtkConfig(deep));
}

}  // namespace
}  // namespace korvane::config
