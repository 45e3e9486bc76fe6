// The profiles shipped in data/, as a user's first run takes them: each in PPP-RTK mode and with
// its mode set to VRS-RTK, through a whole engine context on the generator's receiver as it is
// (noise, multipath, slips, a drifting clock, corrections whose errors move between updates, the
// solid Earth tide, L6 messages relayed one a second), a static and a moving rover. Each must fix
// within the first minute and hold the fix.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/scenario/engine_profile_run.h"
#include "tests/scenario/ppp_rtk_run.h"

namespace korvane::scenario {
namespace {

std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(ShippedProfiles, FixWithinAMinuteAndHoldTheFix) {
    const std::filesystem::path src = KORVANE_SOURCE_DIR;
    for (const bool moving : {false, true}) {
        ScenarioConfig c = receiver_scenario(120.0);
        if (moving) c.rover_velocity = {3.0, -2.0, 0.1};
        const Scenario s = generate_scenario(c);
        for (const char* profile : {"clas_L1CL2.conf", "clas_L1CL5.conf"}) {
            for (const char* mode : {"ppp-rtk", "vrs-rtk"}) {
                SCOPED_TRACE(std::string(profile) + " " + mode + (moving ? " moving" : " static"));
                const ProfileOutcome r =
                    run_engine_profile(s, profile_in_mode(read_text(src / "data" / profile), mode), src);
                ASSERT_EQ(r.error, "");
                ASSERT_EQ(r.stat.size(), s.epochs.size());
                EXPECT_GE(r.first_fix, 0) << r.line;
                EXPECT_LE(r.first_fix, 60) << r.line;
                EXPECT_EQ(r.fixed_share(), 1.0) << r.line;
                // The acceptance run's bounds on any fixed epoch.
                EXPECT_LE(percentile(r.h, 1.0), 0.06);
                EXPECT_LE(percentile(r.v, 1.0), 0.12);
            }
        }
    }
}

}  // namespace
}  // namespace korvane::scenario
