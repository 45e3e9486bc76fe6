// The scenario's L6 stream through the whole correction side of the engine: decoded by the host's
// channel, the grid chosen around the rover from the grid file, the correction set selected and
// published, and the troposphere and STEC interpolated to the rover. What comes out must be the
// errors the generator simulated at the rover, within the message resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/cssr/cssr_select.h"
#include "clas/models/atmosphere.h"
#include "clas/models/geoid.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

constexpr double kPi = 3.14159265358979323846;

class ScenarioSelection : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override {
        engine_state_reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

// Frequency slot (0-2) of an observation code.
int slot_of(int code) {
    int freq = 0;
    obs_code_to_text(code, &freq);
    return freq - 1;
}

TEST_F(ScenarioSelection, SelectedAndInterpolatedCorrectionsAreTheSimulatedErrors) {
    ScenarioConfig c;
    c.start = gps_week_to_time(2400, 302400.0 + 7190.0 + 3.0);  // epochs off the update boundaries
    c.duration = 95.0;
    c.hold_corrections = true;
    c.noise = false;
    c.multipath = false;
    c.slips_per_hour = 0.0;
    c.networks = {5, 7};  // a neighbour east of the rover's network competes in the grid search
    // The grid is laid around the rover's start, which sits at the centre of a cell; a fast
    // rover (an aircraft's speed) moves off it, so the four weights differ at later epochs.
    c.rover_velocity = {160.0, -110.0, 0.0};
    const Scenario s = generate_scenario(c);
    const ScenarioModel m(c);
    ASSERT_FALSE(s.l6.empty());

    dir_ = std::filesystem::temp_directory_path() / ("korvane_selection_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(write_scenario_files(s, dir_.string(), "sc"), "");
    ASSERT_EQ(read_grid_def((dir_ / "sc_grid.txt").c_str()), 0);

    int week = 0;
    time_to_gps_week(c.start, &week);
    L6Host host(week, c.start);
    proc_options_t opt{};  // one channel, interpolation whatever the distance to the nearest point
    auto grid_nav = std::make_unique<nav_data_t>();

    size_t fed = 0;
    int epochs = 0, sats = 0, signals = 0;
    double worst_orbit[3] = {}, worst_clock = 0.0, worst_cbias = 0.0, worst_pbias = 0.0;
    double worst_trop = 0.0, worst_stec = 0.0;
    for (size_t k = 0; k < s.epochs.size(); k++) {
        const Epoch& e = s.epochs[k];
        while (fed < s.subframes.size() && time_diff_seconds(s.subframes[fed].time, e.time) <= 0.0) {
            const size_t end = fed + 1 < s.subframes.size() ? s.subframes[fed + 1].offset : s.l6.size();
            host.feed(0, std::vector<uint8_t>(s.l6.begin() + static_cast<long>(s.subframes[fed].offset),
                                              s.l6.begin() + static_cast<long>(end)));
            ++fed;
        }
        // From the first full cycle of orbit, biases and atmosphere on, every 11 s.
        if (time_diff_seconds(e.time, c.start) < 40.0 || k % 11 != 0) continue;
        ++epochs;
        host.rover_epoch(e.time);

        // The grid around the rover, then the set of its network.
        const double* geo = e.rover.geodetic;
        grid_select_t sel{};
        ASSERT_EQ(get_grid(&host.nav(), geo[0], geo[1], &sel, &opt), 4) << k;
        EXPECT_EQ(sel.network, c.networks[0]);
        ASSERT_EQ(select_close_cssr(e.time, sel.network, 0), 1) << k;
        const cssr_selection_t& S = current_cssr_selection(0);
        EXPECT_EQ(S.network, c.networks[0]);
        EXPECT_EQ(S.gridnum, c.grid_rows * c.grid_cols);

        // Troposphere at the rover: the interpolated scale factors on the engine's own zenith
        // model against the generator's scaled zenith delays there.
        grid_nav->trop = const_cast<trop_grid_point_t*>(S.trop_gp);
        grid_nav->stec = const_cast<stec_grid_point_t*>(S.stec_gp);
        double wet_scale = 0.0, hs_scale = 0.0;
        int status = -1;
        ASSERT_EQ(trop_grid_data(grid_nav.get(), sel.index, e.time, sel.count, sel.weight, sel.Gmat,
                                 sel.dgrid, &wet_scale, &hs_scale, &status),
                  1);
        EXPECT_EQ(status, 0);
        double zhd0, zwd0, zhd, zwd;
        ASSERT_EQ(mops_trop_delay(e.time, geo[0], geo[2], geoid_height(geo), &zhd0, &zwd0), 0);
        m.zenith_delays(e.time, geo, &zhd, &zwd);
        worst_trop = std::max(worst_trop, std::fabs(hs_scale * zhd0 + wet_scale * zwd0 - (zhd + zwd)));

        for (size_t i = 0; i < e.rover.obs.size(); i++) {
            const obs_record_t& o = e.rover.obs[i];
            const SatTruth& t = e.rover.truth[i];
            const int sat = o.sat;
            if (!S.present[sat - 1][SSR_ORBIT]) continue;  // not in the correction mask
            ++sats;
            ssr_sat_t r{};
            update_global_cssr(&r, sat, 0);
            ASSERT_GT(r.t0[SSR_ORBIT].time, 0) << sat;
            ASSERT_GT(r.t0[SSR_CLOCK].time, 0) << sat;
            ASSERT_GT(r.t0[SSR_CBIAS].time, 0) << sat;
            double rac[3], c0;
            m.errors(sat, r.t0[SSR_ORBIT], rac, &c0);
            for (int a = 0; a < 3; a++)
                worst_orbit[a] = std::max(worst_orbit[a], std::fabs(r.deph[a] - rac[a]));
            EXPECT_EQ(r.iode, m.broadcast(sat, r.t0[SSR_ORBIT])->iode) << sat;
            m.errors(sat, r.t0[SSR_CLOCK], rac, &c0);
            worst_clock = std::max(worst_clock, std::fabs(r.dclk[0] - c0));

            // Biases as positioning looks them up: by the observation's own code, else by
            // another signal of the slot that the mask lists.
            for (int f = 0; f < FREQ_SLOTS; f++) {
                if (!o.code[f]) continue;
                int code = 0;
                for (int j = 0; j < r.nsig && !code; j++)
                    if (r.sig_codes[j] == o.code[f]) code = o.code[f];
                for (int j = 0; j < CSSR_BIAS_POSITIONS && !code; j++)
                    if (r.sig_codes[j] && slot_of(r.sig_codes[j]) == f) code = r.sig_codes[j];
                ASSERT_NE(code, 0) << sat << " slot " << f;
                worst_cbias = std::max(worst_cbias, std::fabs(r.cbias[code - 1] - t.cbias[f]));
                worst_pbias = std::max(worst_pbias, std::fabs(r.pbias[code - 1] - t.pbias[f]));
                ++signals;
            }

            // STEC at the rover.
            double iono = 0.0, rate = 0.0, var = 0.0;
            int slip = -1;
            ASSERT_EQ(stec_grid_data(grid_nav.get(), sel.index, e.time, sat, sel.count, sel.weight, sel.Gmat,
                                     sel.dgrid, &iono, &rate, &var, &slip),
                      1)
                << sat;
            EXPECT_EQ(slip, 0);
            EXPECT_NEAR(t.stec, m.stec(sat, e.time, geo[0] * 180.0 / kPi, geo[1] * 180.0 / kPi), 1e-9);
            worst_stec = std::max(worst_stec, std::fabs(iono / STEC_DELAY_FACTOR - t.stec));
        }
    }
    EXPECT_GE(epochs, 4);
    EXPECT_GT(sats, 4 * epochs);
    EXPECT_GT(signals, 2 * sats);
    // Half the resolution of each field: orbit 1.6 / 6.4 / 6.4 mm, clock 1.6 mm, code bias 2 cm,
    // phase bias 1 mm; the biases pass through single precision on the way to positioning.
    EXPECT_LT(worst_orbit[0], 0.0008 + 1e-9);
    EXPECT_LT(worst_orbit[1], 0.0032 + 1e-9);
    EXPECT_LT(worst_orbit[2], 0.0032 + 1e-9);
    EXPECT_LT(worst_clock, 0.0008 + 1e-9);
    EXPECT_LT(worst_cbias, 0.01 + 1e-6);
    EXPECT_LT(worst_pbias, 0.0005 + 1e-6);
    // STEC: the field is bilinear in latitude and longitude, so the four-point bilinear surface
    // reproduces it; only the 0.04 TECU residual step at each point remains (and the points'
    // single-precision storage).
    EXPECT_LT(worst_stec, 0.02 + 1e-4) << worst_stec;
    // Troposphere: each point's total within 2 mm (half the 4 mm residual step). The scale
    // factors the engine interpolates are the generator's bilinear scales only up to the
    // hydrostatic polynomial's misfit, moved into the wet part and divided by the point's own
    // zenith model; that part is not bilinear and adds about a millimetre over a 0.5 degree cell.
    EXPECT_LT(worst_trop, 0.004) << worst_trop;
    std::printf("worst: orbit %.5f %.5f %.5f clock %.5f cbias %.5f pbias %.5f trop %.5f stec %.5f TECU\n",
                worst_orbit[0], worst_orbit[1], worst_orbit[2], worst_clock, worst_cbias, worst_pbias,
                worst_trop, worst_stec);
}

}  // namespace
}  // namespace korvane::scenario
