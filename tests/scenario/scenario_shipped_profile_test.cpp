// The profiles shipped in data/, as a user's first run takes them: each in PPP-RTK mode and with
// its mode set to VRS-RTK, through a whole engine context on the generator's receiver as it is
// (noise, multipath, slips, a drifting clock, corrections whose errors move between updates, the
// solid Earth tide, L6 messages relayed one a second), a static and a moving rover. Each must fix
// within the first minute, hold the fix, and be right on every FIX epoch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/scenario/engine_acceptance.h"
#include "tests/scenario/engine_profile_run.h"
#include "tests/scenario/ppp_rtk_run.h"
#include "tests/support/test_files.h"

namespace korvane::scenario {
namespace {

using testsupport::readFile;

// The seeds every acceptance case runs on: a case that passes by its seed is not passed.
constexpr uint64_t kSeeds[] = {1, 2, 3};

TEST(ShippedProfiles, FixWithinAMinuteAndHoldTheFix) {
    const std::filesystem::path src = KORVANE_SOURCE_DIR;
    for (const uint64_t seed : kSeeds) {
        for (const bool moving : {false, true}) {
            ScenarioConfig c = receiver_scenario(120.0);
            c.seed = seed;
            if (moving) c.rover_velocity = {3.0, -2.0, 0.1};
            const Scenario s = generate_scenario(c);
            for (const char* profile : {"clas_L1CL2.conf", "clas_L1CL5.conf"}) {
                for (const char* mode : {"ppp-rtk", "vrs-rtk"}) {
                    SCOPED_TRACE(std::string(profile) + " " + mode + (moving ? " moving" : " static") +
                                 " seed " + std::to_string(seed));
                    const ProfileOutcome r =
                        run_engine_profile(s, profile_in_mode(readFile(src / "data" / profile), mode), src);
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
                        "%s %s %s seed %llu: first fix %d, held from %zu, fixed share %.3f, worst FIX %.3f m "
                        "H %.3f m V\n",
                        profile, mode, moving ? "moving" : "static", static_cast<unsigned long long>(seed),
                        r.first_fix, held, r.fixed_share(), percentile(r.h, 1.0), percentile(r.v, 1.0));
                    // The acceptance run's bounds on any fixed epoch.
                    EXPECT_LE(percentile(r.h, 1.0), 0.06);
                    EXPECT_LE(percentile(r.v, 1.0), 0.12);
                }
            }
        }
    }
}

// No FIX epoch decimetres off where the ionosphere is stronger than the profiles were tuned on. At
// twice the generator's (30 TECU), from 01:59:53 GPS, a partial search fixed a float five epochs
// old; when the next orbit and clock set took effect the search over every satellite failed, a
// subset passed the ratio test 24 cm from the float position, and that fix was held for the rest
// of the quarter hour, 27 cm off. From 13:53:23 a fix 1.1 m off in height was reported. Every FIX
// epoch of the L1 + L2 profile, in both modes, standing and moving, must lie within 10 cm
// horizontally and 20 cm vertically, and the profile must still fix.
TEST(ShippedProfiles, NoFixIsDecimetresOffUnderAStrongerIonosphere) {
    const std::filesystem::path src = KORVANE_SOURCE_DIR;
    const std::string shipped = readFile(src / "data" / "clas_L1CL2.conf");
    for (const double start : {7193.0, 50003.0}) {
        for (const bool moving : {false, true}) {
            ScenarioConfig c = receiver_scenario(900.0);
            c.start = clas::gps_week_to_time(2400, 302400.0 + start);
            c.vtec = 30.0;
            if (moving) c.rover_velocity = {3.0, -2.0, 0.1};
            const Scenario s = generate_scenario(c);
            for (const char* mode : {"ppp-rtk", "vrs-rtk"}) {
                SCOPED_TRACE(std::string(mode) + (moving ? " moving" : " static") + " from " +
                             std::to_string(start));
                const ProfileOutcome r = run_engine_profile(s, profile_in_mode(shipped, mode), src);
                ASSERT_EQ(r.error, "");
                std::printf(
                    "30 TECU from %.0f %s %s: first fix %d, fixed share %.3f, worst FIX %.3f m H %.3f m V\n",
                    start, mode, moving ? "moving" : "static", r.first_fix, r.fixed_share(),
                    percentile(r.h, 1.0), percentile(r.v, 1.0));
                ASSERT_GE(r.first_fix, 0) << r.line;
                EXPECT_LE(percentile(r.h, 1.0), 0.10) << r.line;
                EXPECT_LE(percentile(r.v, 1.0), 0.20) << r.line;
            }
        }
    }
}

// The acceptance goals of a PPP-RTK run: a FIX within 60 epochs; 95 % of the FIX epochs within
// 3 cm horizontally and 6 cm vertically, none beyond 6 and 12 cm; at least 80 % of the epochs
// from the first FIX on fixed.
void expect_acceptance_goals(const ProfileOutcome& r) {
    ASSERT_GE(r.first_fix, 0) << r.line;
    EXPECT_LE(r.first_fix, 60) << r.line;
    EXPECT_LE(percentile(r.h, 0.95), 0.03) << r.line;
    EXPECT_LE(percentile(r.v, 0.95), 0.06) << r.line;
    EXPECT_LE(percentile(r.h, 1.0), 0.06) << r.line;
    EXPECT_LE(percentile(r.v, 1.0), 0.12) << r.line;
    EXPECT_GE(r.fixed_share(), 0.8) << r.line;
}

// The acceptance runs' stream (the rover's network among two neighbours, two correction PRNs, code
// and phase noise with a drifting clock, the solid Earth tide, MSM4 without Doppler) with the
// shipped profiles as users run them, in both modes.
TEST(ShippedProfiles, AcceptanceStreamMeetsTheGoalsOnEverySeed) {
    const std::filesystem::path src = KORVANE_SOURCE_DIR;
    for (const uint64_t seed : kSeeds) {
        ScenarioConfig c = engine_acceptance_config(clas::gps_week_to_time(2400, 309600.0), 120.0, "mild");
        c.seed = seed;
        const Scenario s = generate_scenario(c);
        for (const char* mode : {"ppp-rtk", "vrs-rtk"}) {
            SCOPED_TRACE(std::string(mode) + " seed " + std::to_string(seed));
            const ProfileOutcome r = run_engine_profile(
                s, profile_in_mode(readFile(src / "data" / "clas_L1CL2.conf"), mode), src, 4);
            ASSERT_EQ(r.error, "");
            std::printf(
                "acceptance %s seed %llu: first fix %d, fixed share %.3f, 95%% %.3f H %.3f V, worst %.3f H "
                "%.3f V\n",
                mode, static_cast<unsigned long long>(seed), r.first_fix, r.fixed_share(),
                percentile(r.h, 0.95), percentile(r.v, 0.95), percentile(r.h, 1.0), percentile(r.v, 1.0));
            expect_acceptance_goals(r);
        }
    }
}

// The acceptance car: 20 m/s east across the border from network 5 into network 2, its receiver
// streaming MSM4 (no Doppler) or MSM5 (Doppler). PPP-RTK meets the goals of the static runs;
// VRS-RTK has no virtual base for a moving rover, stays SINGLE, and its status says why.
TEST(ShippedProfiles, ACarAcrossANetworkBorderOnEverySeed) {
    const std::filesystem::path src = KORVANE_SOURCE_DIR;
    const std::string shipped = readFile(src / "data" / "clas_L1CL2.conf");
    for (const uint64_t seed : kSeeds) {
        ScenarioConfig c =
            engine_acceptance_car_config(clas::gps_week_to_time(2400, 309600.0), 240.0, "mild");
        c.seed = seed;
        const Scenario s = generate_scenario(c);
        for (const int msm : {4, 5}) {
            SCOPED_TRACE("MSM" + std::to_string(msm) + " seed " + std::to_string(seed));
            const ProfileOutcome r = run_engine_profile(s, profile_in_mode(shipped, "ppp-rtk"), src, msm);
            ASSERT_EQ(r.error, "");
            std::printf(
                "car MSM%d seed %llu: first fix %d, fixed share %.3f, 95%% %.3f H %.3f V, worst %.3f H %.3f "
                "V\n%s\n",
                msm, static_cast<unsigned long long>(seed), r.first_fix, r.fixed_share(),
                percentile(r.h, 0.95), percentile(r.v, 0.95), percentile(r.h, 1.0), percentile(r.v, 1.0),
                r.line.c_str());
            expect_acceptance_goals(r);
        }
        if (seed != kSeeds[0]) continue;
        // VRS-RTK: a single point solution every epoch, and after the first the status tells why.
        const ProfileOutcome v = run_engine_profile(s, profile_in_mode(shipped, "vrs-rtk"), src, 4);
        ASSERT_EQ(v.error, "");
        EXPECT_EQ(v.line.find_first_not_of(static_cast<char>('0' + clas::SOLQ_SINGLE)), std::string::npos)
            << v.line;
        ASSERT_EQ(v.notes.size(), s.epochs.size());
        for (size_t k = 2; k < v.notes.size(); k++) {  // from the second move between solutions
            EXPECT_EQ(
                v.notes[k].rfind("no VRS-RTK solution: the rover is moving; the virtual base waits for it to "
                                 "stand still",
                                 0),
                0u)
                << "epoch " << k << ": " << v.notes[k];
        }
    }
}

// The former acceptance profile (no ionosphere states, two frequencies, the 0.1 % ratio level of the
// defaults) with the dynamics model switched on, on the car and on a standing rover: without
// ionosphere states the time update moved the covariance by the first-order transition only, while
// the state moved with its acceleration term too, and a car's updates failed every other epoch.
TEST(ShippedProfiles, DynamicsWithoutIonosphereStatesFollowACar) {
    const std::filesystem::path src = KORVANE_SOURCE_DIR;
    const std::string profile =
        "pos1-posmode       =ppp-rtk\n"
        "pos1-frequency     =l1+l2\n"
        "pos1-elmask        =15\n"
        "pos1-tidecorr      =solid\n"
        "pos1-ionoopt       =off\n"
        "pos1-tropopt       =off\n"
        "pos1-sateph        =brdc+ssrapc\n"
        "pos1-navsys        =25\n"
        "pos1-posopt8       =on\n"
        "pos1-dynamics      =on\n"
        "pos2-armode        =fix-and-hold\n"
        "pos2-maxage        =30\n"
        "pos2-l6mrg         =1\n"
        "file-cssrgridfile  =grid.def\n";
    for (const bool car : {false, true}) {
        for (const uint64_t seed : kSeeds) {
            SCOPED_TRACE(std::string(car ? "car" : "standing") + " seed " + std::to_string(seed));
            const clas::gnss_time_t start = clas::gps_week_to_time(2400, 309600.0);
            ScenarioConfig c = car ? engine_acceptance_car_config(start, 240.0, "mild")
                                   : engine_acceptance_config(start, 240.0, "mild");
            c.seed = seed;
            const ProfileOutcome r = run_engine_profile(generate_scenario(c), profile, src, 4);
            ASSERT_EQ(r.error, "");
            std::printf(
                "dynamics, no ionosphere states, %s seed %llu: first fix %d, fixed share %.3f, 95%% %.3f H "
                "%.3f V, "
                "worst %.3f H %.3f V\n%s\n",
                car ? "car" : "standing", static_cast<unsigned long long>(seed), r.first_fix, r.fixed_share(),
                percentile(r.h, 0.95), percentile(r.v, 0.95), percentile(r.h, 1.0), percentile(r.v, 1.0),
                r.line.c_str());
            expect_acceptance_goals(r);
        }
    }
}

}  // namespace
}  // namespace korvane::scenario
