/*
 * Checks two helpers by value: a table of satellites, settings and signals for the frequency
 * choice, and a handful of slant delays for the scaled troposphere. The table rows are independent
 * of each other, while the troposphere checks build on one another, since the unit-scale delays
 * computed first serve as the reference for the mixed-scale one. The engine state is reset only
 * around the troposphere checks.
 */
#include "clas/ppprtk/ssr2osr_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"

namespace korvane::clas {
namespace {

constexpr double kD2R = M_PI / 180.0;

TEST(Ssr2Osr, FrequencyCombinationFollowsTheSettingsAndTheSignalsPresent) {
    struct Obs {
        double L2, P2, L5, P5;
    };
    // Values follow the member order L2, P2, L5, P5; only zero or non-zero matters, zero meaning
    // not observed.
    const Obs all{1, 1, 1, 1}, none{0, 0, 0, 0}, code2{0, 1, 0, 0}, phase5{0, 0, 1, 0}, code5{0, 0, 0, 1};
    struct Case {
        int sat;
        int gps_setting, qzs_setting;
        Obs obs;
        int want;
    } cases[] = {
        // GPS reads pos1-posopt11.
        {5, 1, 4, all, 0},
        {5, 2, 1, all, 1},
        {5, 2, 1, code2, 1},  // no L2 phase, but an L2 pseudorange
        {5, 2, 1, none, 0},
        {5, 3, 1, none, 2},
        {5, 4, 1, none, 3},
        {5, 5, 1, all, 2},
        {5, 5, 1, phase5, 1},  // L5 needs both phase and pseudorange
        {5, 5, 1, code5, 1},
        {5, 0, 1, all, 1},
        {5, 7, 1, all, 1},
        // QZSS (J193 = 69) reads pos1-posopt13.
        {69, 1, 4, none, 3},
        {69, 4, 2, code2, 1},
        {69, 4, 5, none, 1},
        {75, 1, 3, none, 2},
        // Galileo: L5 (third slot) phase or pseudorange.
        {40, 1, 1, phase5, 2},
        {40, 1, 1, code5, 2},
        {40, 4, 4, code2, 0},
        // Anything else.
        {0, 1, 1, none, 1},
    };
    for (const Case& c : cases) {
        proc_options_t opt{};
        // The two settings mostly differ within a row so that reading the wrong option shows: in
        // the first row GPS has 1 and QZSS 4.
        opt.posopt[POSOPT_GPS_FREQUENCIES] = c.gps_setting;
        opt.posopt[POSOPT_QZS_FREQUENCIES] = c.qzs_setting;
        obs_record_t obs{};
        obs.sat = static_cast<uint8_t>(c.sat);
        // Slot 0 is filled in every row, so "none" still means a satellite observed on its first
        // frequency.
        obs.L[0] = obs.P[0] = 1.0;
        obs.L[1] = c.obs.L2;
        obs.P[1] = c.obs.P2;
        obs.L[2] = c.obs.L5;
        obs.P[2] = c.obs.P5;
        EXPECT_EQ(freq_combination(c.sat, &opt, &obs), c.want)
            << "sat " << c.sat << " settings " << c.gps_setting << "/" << c.qzs_setting;
    }
}

TEST(Ssr2Osr, ScaledTroposphereIsLinearInItsScales) {
    engine_state_reset();
    const gnss_time_t t = gps_week_to_time(2400, 345600.0);
    const double pos[3] = {36.0 * kD2R, 140.0 * kD2R, 60.0};
    // Azimuth, then elevation, in radians.
    const double zenith[2] = {0.0, 90.0 * kD2R}, low[2] = {0.0, 10.0 * kD2R};
    const double z = trop_scaled_delay(t, pos, zenith, 1.0, 1.0);
    EXPECT_GT(z, 2.2);  // hydrostatic and wet zenith delays near sea level
    EXPECT_LT(z, 2.7);
    const double wet = trop_scaled_delay(t, pos, low, 1.0, 0.0),
                 dry = trop_scaled_delay(t, pos, low, 0.0, 1.0);
    EXPECT_GT(dry, 4.0 * 2.2);  // about 5.6 times the zenith at 10 degrees
    // An offset k independent of the scales would fail here too: it would enter the left side once
    // but the right side 1.5 + 0.8 = 2.3 times.
    EXPECT_NEAR(trop_scaled_delay(t, pos, low, 1.5, 0.8), 1.5 * wet + 0.8 * dry, 1e-12);
    // A NaN latitude must give exactly zero; a NaN result would fail the comparison.
    const double bad[3] = {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};
    EXPECT_EQ(trop_scaled_delay(t, bad, low, 1.0, 1.0), 0.0);
    engine_state_reset();
}

}  // namespace
}  // namespace korvane::clas
