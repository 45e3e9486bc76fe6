// The desktop's profile editor and the engine's loader agree: every positioning option the editor
// writes into a profile is what the engine reads back, whatever the line-ending style.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/text_format.h"
#include "clas/files/options.h"
#include "internal/config/clasconf.h"
#include "tests/support/test_files.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace korvane::clas;

const fs::path kData = fs::path(KORVANE_SOURCE_DIR) / "data";

using testsupport::readFile;

const option_entry_t* exact_row(const std::string& key) {
    for (const option_entry_t* o = sysopts; *o->name; o++) {
        if (key == o->name) return o;
    }
    return nullptr;
}

// A value other than the profile's own, as a user would type it into the editor.
std::string new_value(const option_entry_t* o, int i) {
    switch (o->type) {
        case OPT_TYPE_INT: {
            // The on/off switches the engine keeps as numbers take only 0 and 1.
            const std::string v = std::to_string(11 + i);
            return config::checkPrtkOption(o->name, v) ? v : "1";
        }
        case OPT_TYPE_NUMBER:
            return std::to_string(i) + ".125";
        case OPT_TYPE_TEXT:
            return "TRIMBLE NETR9 " + std::to_string(i);
        default: {
            const char* last = std::strrchr(o->comment, ',');  // "n:label" of the last choice
            std::string label = std::strchr(last, ':') + 1;
            return label.substr(0, label.find(')'));
        }
    }
}

class ProfileRoundTrip : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        engine_state_reset();
        char name[] = "/tmp/korvane-profileXXXXXX";
        dir = mkdtemp(name);
    }
    void TearDown() override {
        fs::remove_all(dir);
        engine_state_reset();
    }
    fs::path dir;
};

TEST_P(ProfileRoundTrip, EditorWritesWhatTheEngineReads) {
    const bool crlf = GetParam();
    std::string profile = readFile(kData / "clas_L1CL2.conf");
    if (crlf) {
        std::string converted;
        for (char c : profile) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
        profile = converted;
    }
    std::ofstream(dir / "clas_L1CL2.conf", std::ios::binary) << profile;
    fs::copy_file(kData / "prtk_defaults.conf", dir / "prtk_defaults.conf");
    const std::string path = (dir / "clas_L1CL2.conf").string();

    auto settings = config::LoadPrtkPos2Settings(path);
    ASSERT_TRUE(settings) << settings.error().message();
    ASSERT_GT(settings->size(), 40u);
    std::map<std::string, std::string> written;
    int i = 0;
    for (config::PrtkPos2Setting& s : *settings) {
        const option_entry_t* o = exact_row(s.Key);
        ASSERT_NE(o, nullptr) << s.Key;
        s.Value = new_value(o, i++);
        written[s.Key] = s.Value;
    }
    base::Status saved = config::SavePrtkPos2Settings(path, *settings);
    ASSERT_TRUE(saved) << saved.error().message();

    resetsysopts();
    testing::internal::CaptureStderr();
    ASSERT_EQ(loadopts((dir / "prtk_defaults.conf").c_str(), sysopts), 1);
    ASSERT_EQ(loadopts(path.c_str(), sysopts), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const auto& [key, value] : written) {
        char got[1100];
        const option_entry_t* o = exact_row(key);
        opt2str(o, got, sizeof got);
        if (o->type == OPT_TYPE_NUMBER) {
            double v = 0;
            text_scan(got, "%lf", &v);
            EXPECT_EQ(v, std::stod(value)) << key;
        } else {
            EXPECT_EQ(got, value) << key;
        }
    }
    // The options the editor does not touch keep the profile's values.
    char posmode[64];
    opt2str(exact_row("pos1-posmode"), posmode, sizeof posmode);
    EXPECT_STREQ(posmode, "ppp-rtk");
}

INSTANTIATE_TEST_SUITE_P(LineEnds, ProfileRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CRLF" : "LF"; });

}  // namespace
}  // namespace korvane
