/*
 * Tests the command-file generator from options to text and back. Most tests build an Options,
 * call Generate with the fixed time kWhen, and take the text apart with blocks, which also checks
 * the layout. Frames are compared with literal hex or with what the zod builders give. One test
 * sends the text through the command-file reader, and the last one fills Options from JSON. The
 * time zone is process-wide state, changed only through ScopedTZ.
 */
#include "pkg/cmdgen/generate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <numbers>

#include "internal/base/json.h"
#include "internal/cmdfile/cmdfile.h"
#include "internal/zod/zod_commands.h"
#include "internal/zod/zod_protocol.h"

namespace korvane::cmdgen {
namespace {

using namespace std::chrono;

// 2026-01-02 06:04:05 UTC, which is 15:04:05 at +09:00.
const base::SysTime kWhen = base::SysTime(sys_days(2026y / 1 / 2)) + 6h + 4min + 5s;

// Runs a test body with the process time zone set, restoring the old one afterwards.
class ScopedTZ {
  public:
    // The old value is copied before setenv runs, because the pointer from getenv may not outlive
    // the change. tzset makes the C library take up the new zone.
    explicit ScopedTZ(const char* tz) {
        if (const char* old = ::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // A variable that was not set before is removed again rather than left behind as an empty
    // string, which is why old_ is optional.
    ~ScopedTZ() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

// Options with a few fields set, the rest at their defaults.
template <typename F>
Options opts(F set) {
    Options o;
    set(o);
    return o;
}

struct Block {
    std::string description;
    std::string hex;
};

// Splits a generated text into its header line and its command blocks, checking the
// layout on the way.
std::vector<Block> blocks(const std::string& text, std::string* header = nullptr) {
    // The checks here are EXPECT and not ASSERT, because ASSERT returns without a value and so
    // works only in void functions.
    std::vector<Block> out;
    std::size_t nl = text.find('\n');
    if (header) *header = text.substr(0, nl);
    // The header line must be followed by a bare "##" line and a blank line, five characters
    // counting the newline that ends the header.
    EXPECT_EQ(text.substr(nl, 5), "\n##\n\n");
    std::size_t pos = nl + 5;
    while (pos < text.size()) {
        // A block is two lines and a blank one. For "# A\n!HEX F1\n\n" at pos 0, e1 is 3 and e2 is
        // 11, text[12] is the blank line's newline, and the next block starts at 13. The prefixes
        // are then cut off, which leaves "A" and "F1".
        const std::size_t e1 = text.find('\n', pos);
        const std::size_t e2 = text.find('\n', e1 + 1);
        const std::string desc = text.substr(pos, e1 - pos);
        const std::string cmd = text.substr(e1 + 1, e2 - e1 - 1);
        EXPECT_TRUE(desc.starts_with("# ")) << desc;
        EXPECT_TRUE(cmd.starts_with("!HEX ")) << cmd;
        EXPECT_EQ(text[e2 + 1], '\n');
        out.push_back({desc.substr(2), cmd.substr(5)});
        pos = e2 + 2;
    }
    return out;
}

// Default options still give 18 commands, since a message that was not asked for is switched off
// explicitly.
TEST(Generate, AllOff) {
    auto text = Generate({}, kWhen);
    ASSERT_TRUE(text) << text.error().message();
    const auto b = blocks(*text);
    ASSERT_EQ(b.size(), 18u);
    EXPECT_EQ(b.front().description, "Disable GGA output (rate 0)");
    EXPECT_EQ(b.front().hex, "F1 D9 06 01 04 00 F0 00 00 FF FA 0E");
    EXPECT_EQ(b.back().description, "Disable 1005 output (rate 0)");
    for (std::size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(b[i].description, fmt::format("Disable {} output (rate 0)", supportedMessages[i].Name));
        EXPECT_EQ(b[i].hex, zod::FormatPacketHex(zod::ConfigMessage(supportedMessages[i].ID, 0, 0xFF)));
    }
}

TEST(Generate, EnabledMessagesAreNormalised) {
    Options o;
    // " gga " and "GGA" name the same message, so there must still be 18 blocks and a single GGA
    // command.
    o.EnabledMessages = {" gga ", "1005", "GGA"};
    auto text = Generate(o, kWhen);
    ASSERT_TRUE(text) << text.error().message();
    const auto b = blocks(*text);
    ASSERT_EQ(b.size(), 18u);
    EXPECT_EQ(b[0].description, "Enable GGA output (rate 1)");
    EXPECT_EQ(b[1].description, "Disable GSA output (rate 0)");
    EXPECT_EQ(b[17].description, "Enable 1005 output (rate 1)");
    EXPECT_EQ(b[17].hex, "F1 D9 06 01 04 00 F8 05 01 FF 08 3F");
    // 1046 has its own check because its id, 0xF82D, does not follow from its number.
    EXPECT_EQ(b[11].hex, zod::FormatPacketHex(zod::ConfigMessage(0xF82D, 0, 0xFF)));  // 1046
}

TEST(Generate, RefusesBadInput) {
    struct Case {
        // TXT and NAV-PVT fail because they have no row in the table, and "gg\ta" because only
        // outer blanks are trimmed. The message shows that tab escaped. A rate of 0 is refused
        // here although ConfigOutputRate would turn it into 1.
        Options opts;
        const char* want;
    } cases[] = {
        {opts([](Options& o) { o.EnabledMessages = {"TXT"}; }), "unsupported message \"TXT\""},
        {opts([](Options& o) {
             o.EnabledMessages = {"GGA", "NAV-PVT"};
         }),
         "unsupported message \"NAV-PVT\""},
        {opts([](Options& o) { o.EnabledMessages = {"gg\ta"}; }), "unsupported message \"gg\\ta\""},
        {opts([](Options& o) { o.EnabledMessages = {""}; }), "unsupported message \"\""},
        {opts([](Options& o) { o.ElevationMask = true, o.ElevationMaskDeg = 7; }),
         "elevation mask must be 0, 5, 10, or 15 degrees"},
        {opts([](Options& o) { o.ElevationMask = true, o.ElevationMaskDeg = -5; }),
         "elevation mask must be 0, 5, 10, or 15 degrees"},
        {opts([](Options& o) { o.OutputRate = true, o.OutputRateHz = 2; }),
         "output rate must be 1, 5, or 10 Hz"},
        {opts([](Options& o) { o.OutputRate = true, o.OutputRateHz = 0; }),
         "output rate must be 1, 5, or 10 Hz"},
        // Checked in order: the message list first.
        {opts([](Options& o) { o.EnabledMessages = {"X"}, o.OutputRate = true, o.OutputRateHz = 2; }),
         "unsupported message \"X\""},
    };
    for (const auto& c : cases) {
        auto text = Generate(c.opts, kWhen);
        ASSERT_FALSE(text) << c.want;
        EXPECT_EQ(text.error().message(), c.want);
    }
    // Values are only checked when their flag is set.
    EXPECT_TRUE(Generate(opts([](Options& o) { o.ElevationMaskDeg = 7, o.OutputRateHz = 2; }), kWhen));
}

// The rate command goes before the 18 message commands and the others go after them. An optional
// command on its own is therefore at index 0 if it is the rate, and at index 18 otherwise.
TEST(Generate, OptionalCommands) {
    auto rate = Generate(opts([](Options& o) { o.OutputRate = true, o.OutputRateHz = 1; }), kWhen);
    ASSERT_TRUE(rate);
    auto b = blocks(*rate);
    ASSERT_EQ(b.size(), 19u);
    EXPECT_EQ(b[0].description, "Set output rate to 1 Hz");
    EXPECT_EQ(b[0].hex, "F1 D9 06 44 10 00 00 00 01 00 01 00 00 00 E8 03 00 00 00 00 00 00 47 13");

    auto elev = Generate(opts([](Options& o) { o.ElevationMask = true, o.ElevationMaskDeg = 10; }), kWhen);
    ASSERT_TRUE(elev);
    b = blocks(*elev);
    ASSERT_EQ(b.size(), 19u);
    EXPECT_EQ(b[18].description, "Set Track and Navigation elevation masks to 10 degrees");
    EXPECT_EQ(b[18].hex, "F1 D9 06 0B 08 00 C2 B8 32 3E C2 B8 32 3E ED 5D");

    auto zero = Generate(opts([](Options& o) { o.ElevationMask = true, o.ElevationMaskDeg = 0; }), kWhen);
    ASSERT_TRUE(zero);
    // A mask of 0 degrees is a real setting: the flag decides whether the command is written, not
    // the value.
    EXPECT_EQ(blocks(*zero)[18].hex, zod::FormatPacketHex(zod::SetElevMask(0.0f, 0.0f)));

    auto survey = Generate(opts([](Options& o) { o.SurveyIn = true; }), kWhen);
    ASSERT_TRUE(survey);
    b = blocks(*survey);
    EXPECT_EQ(b[18].description, "Start Survey-in (60 s, 10 m accuracy limit)");
    EXPECT_EQ(b[18].hex, "F1 D9 06 12 08 00 3C 00 00 00 10 27 00 00 93 F3");

    auto all = Generate(opts([](Options& o) {
                            o.SurveyIn = o.ElevationMask = o.OutputRate = o.ConfigSave = true;
                            o.ElevationMaskDeg = 15;
                            o.OutputRateHz = 10;
                        }),
                        kWhen);
    ASSERT_TRUE(all);
    b = blocks(*all);
    // 1 rate + 18 messages + survey, mask and save = 22 blocks, so the last three are at 19, 20
    // and 21.
    ASSERT_EQ(b.size(), 22u);
    EXPECT_EQ(b[0].description, "Set output rate to 10 Hz");
    EXPECT_EQ(b[1].description, "Disable GGA output (rate 0)");
    EXPECT_EQ(b[19].description, "Start Survey-in (60 s, 10 m accuracy limit)");
    EXPECT_EQ(b[20].description, "Set Track and Navigation elevation masks to 15 degrees");
    EXPECT_EQ(b[21].description, "Save configuration");
    EXPECT_EQ(b[21].hex, "F1 D9 06 09 08 00 00 00 00 00 07 00 00 00 1E 17");
}

TEST(Generate, HeaderCarriesLocalOffset) {
    std::string header;
    {
        // In a POSIX TZ string the number counts hours west of UTC, so "JST-9" is nine hours east:
        // 06:04:05 UTC becomes 15:04:05+09:00. The inner scope restores the old zone before the
        // next one is set.
        ScopedTZ tz("JST-9");
        auto text = Generate({}, kWhen);
        ASSERT_TRUE(text);
        blocks(*text, &header);
        EXPECT_EQ(header, "## 2026-01-02T15:04:05+09:00");
    }
    {
        ScopedTZ tz("UTC0");
        auto text = Generate({}, kWhen);
        ASSERT_TRUE(text);
        blocks(*text, &header);
        EXPECT_EQ(header, "## 2026-01-02T06:04:05Z");
    }
}

// What Generate writes, the command-file reader loads back: exactly the command frames,
// in order.
TEST(Generate, RoundTripThroughCommandFileReader) {
    Options o;
    o.EnabledMessages = {"GGA", "rmc", "1077", "1046", "1005"};
    o.SurveyIn = o.ElevationMask = o.OutputRate = o.ConfigSave = true;
    o.ElevationMaskDeg = 5;
    o.OutputRateHz = 5;
    auto text = Generate(o, kWhen);
    ASSERT_TRUE(text) << text.error().message();

    // The expected list is put together in file order straight from the builders: rate, table,
    // survey, mask, save.
    std::vector<zod::Bytes> want{zod::ConfigOutputRate(5)};
    for (const auto& m : supportedMessages) {
        const bool on =
            m.Name == "GGA" || m.Name == "RMC" || m.Name == "1077" || m.Name == "1046" || m.Name == "1005";
        want.push_back(zod::ConfigMessage(m.ID, on ? 1 : 0, 0xFF));
    }
    want.push_back(zod::ConfigSurvey(60, 10000));
    // Uses the same arithmetic as Generate, in double and then narrowed, because the frames must
    // agree to the last bit of the float.
    const auto rad = static_cast<float>(5 * std::numbers::pi / 180);
    want.push_back(zod::SetElevMask(rad, rad));
    want.push_back(zod::ConfigSave());

    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/cmdgen_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::string path = dir / "generated.cmd";
    // The stream is a temporary that is flushed and closed at the end of this statement, before
    // Load opens the file.
    std::ofstream(path, std::ios::binary) << *text;
    auto frames = cmdfile::Load(path);
    // Removed before the checks, so a failed load does not leave the directory behind.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(frames) << frames.error().message();
    EXPECT_EQ(*frames, want);
}

TEST(Generate, OptionsFromJSON) {
    Options o;
    auto st = base::unmarshal(
        R"({"enabledMessages":["GGA","1077"],"surveyIn":true,"elevationMask":true,"elevationMaskDeg":10,)"
        R"("outputRate":false,"outputRateHz":5,"configSave":true,"other":1})",
        o);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(o.EnabledMessages, (std::vector<std::string>{"GGA", "1077"}));
    EXPECT_TRUE(o.SurveyIn);
    EXPECT_TRUE(o.ElevationMask);
    EXPECT_EQ(o.ElevationMaskDeg, 10);
    EXPECT_FALSE(o.OutputRate);
    EXPECT_EQ(o.OutputRateHz, 5);
    EXPECT_TRUE(o.ConfigSave);
}

}  // namespace
}  // namespace korvane::cmdgen
