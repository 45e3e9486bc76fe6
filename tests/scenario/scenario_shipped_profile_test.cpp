// The profiles shipped in data/, as a user's first run takes them: each in PPP-RTK mode and with
// its mode set to VRS-RTK, through a whole engine context on the generator's receiver as it is
// (noise, multipath, slips, a drifting clock, corrections whose errors move between updates, the
// solid Earth tide, L6 messages relayed one a second), a static and a moving rover. Each must fix
// within the first minute, hold the fix, and be right on every FIX epoch.
#include <gtest/gtest.h>

#include <cstdio>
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
                // Held from when fix-and-hold takes the ambiguities (the profiles' pos2-arminfix
                // of 10 FIX epochs in a row), within the first minute, to the end. A fix found on
                // the first correction set may be lost before: the stream starts 23 s into the
                // correction cycle, so the atmosphere in use is up to 35 s old before the next one
                // is in, and the ratio of a fix seconds old sinks below the threshold for a few
                // epochs until it is. Every FIX epoch, those included, must be right.
                const size_t held = r.held_from(10);
                ASSERT_NE(held, std::string::npos) << r.line;
                EXPECT_LE(held, 60u) << r.line;
                EXPECT_EQ(r.line.find_first_not_of(static_cast<char>('0' + clas::SOLQ_FIX), held),
                          std::string::npos)
                    << r.line;
                std::printf(
                    "%s %s %s: first fix %d, held from %zu, fixed share %.3f, worst FIX %.3f m H %.3f m V\n",
                    profile, mode, moving ? "moving" : "static", r.first_fix, held, r.fixed_share(),
                    percentile(r.h, 1.0), percentile(r.v, 1.0));
                // The acceptance run's bounds on any fixed epoch.
                EXPECT_LE(percentile(r.h, 1.0), 0.06);
                EXPECT_LE(percentile(r.v, 1.0), 0.12);
            }
        }
    }
}

}  // namespace
}  // namespace korvane::scenario
