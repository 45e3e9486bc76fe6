// The PPP-RTK zero-difference residuals on a generated scenario: the L6 stream decoded, the
// corrections selected and published as the PPP-RTK epoch does, satellites placed by the SSR
// orbits and clocks, and zdres formed at the rover's true site. What is left of each residual,
// less the receiver terms the generator simulated (clock and integer cycles), is the
// quantisation of the corrections; the observation-space corrections themselves are the
// generator's truth within it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clas/src/cssr_grid.h"
#include "clas/src/cssr_select.h"
#include "clas/src/engine_state.h"
#include "clas/src/ephemeris.h"
#include "clas/src/frames.h"
#include "clas/src/geometry.h"
#include "clas/src/gnss_time.h"
#include "clas/src/numbering.h"
#include "clas/src/options.h"
#include "clas/src/pntpos.h"
#include "clas/src/ssr2osr.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

constexpr double kIonoFactor = 40.3e16;  // m Hz² per TECU

class ScenarioZdres : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override {
        engine_state_reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

TEST_F(ScenarioZdres, ResidualsAtTheTrueSiteAreTheReceiverTermsWithinQuantisation) {
    ScenarioConfig c;
    c.start = gps_week_to_time(2400, 302400.0 + 7190.0 + 3.0);
    c.duration = 95.0;
    c.hold_corrections = true;
    c.noise = false;
    c.multipath = false;
    c.slips_per_hour = 0.0;
    c.clock_jumps = false;
    const Scenario s = generate_scenario(c);
    ASSERT_FALSE(s.l6.empty());

    dir_ = std::filesystem::temp_directory_path() / ("korvane_zdres_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(write_scenario_files(s, dir_.string(), "sc"), "");
    ASSERT_EQ(read_grid_def((dir_ / "sc_grid.txt").c_str()), 0);

    int week = 0;
    time_to_gps_week(c.start, &week);
    L6Host host(week, c.start);
    nav_data_t& nav = host.nav();
    std::vector<broadcast_eph_t> eph = s.ephemerides;
    nav.eph = eph.data();
    nav.n = nav.nmax = static_cast<int>(eph.size());
    for (int sat = 1; sat <= SAT_COUNT; sat++)
        for (int f = 0; f < FREQ_SLOTS; f++) nav.lam[sat - 1][f] = wavelength_of_freq(sat, f);

    resetsysopts();
    proc_options_t opt;
    getsysopts(&opt, nullptr, nullptr);
    opt.posmode = PMODE_PPP_RTK;
    opt.frequency = 3;
    opt.navsys = SYS_GPS | SYS_GAL | SYS_QZS;
    opt.elmask = 15.0 * kDegToRad;
    opt.ionoopt = IONOOPT_EST;
    opt.tropopt = TROPOPT_EST;
    opt.tidecorr = 1;   // the site moves with the solid tide in the generator too
    opt.posopt[8] = 1;  // and the Shapiro delay is in its ranges
    opt.posopt[10] = 0;
    auto rtk = std::make_unique<rtk_state_t>();
    rtk->opt = opt;

    // The site's mark: the zdres tide step moves it to where the generator observed.
    double site[3];
    const double geo0[3] = {c.rover[0], c.rover[1], c.rover[2]};
    geodetic_to_ecef(geo0, site);
    double prev_phase_corr[FREQ_SLOTS][SAT_COUNT] = {};
    gnss_time_t prev_pbias_time[SAT_COUNT] = {};

    size_t fed = 0;
    int epochs = 0, phases = 0, codes = 0;
    double sum2 = 0.0, worst_phase = 0.0, worst_code = 0.0;
    double worst_trop = 0.0, worst_iono = 0.0, worst_cpc = 0.0, worst_prc = 0.0;
    for (size_t k = 0; k < s.epochs.size(); k++) {
        const Epoch& e = s.epochs[k];
        while (fed < s.subframes.size() && time_diff_seconds(s.subframes[fed].time, e.time) <= 0.0) {
            const size_t end = fed + 1 < s.subframes.size() ? s.subframes[fed + 1].offset : s.l6.size();
            host.feed(0, std::vector<uint8_t>(s.l6.begin() + static_cast<long>(s.subframes[fed].offset),
                                              s.l6.begin() + static_cast<long>(end)));
            ++fed;
        }
        if (time_diff_seconds(e.time, c.start) < 40.0 || k % 11 != 0) continue;
        ++epochs;
        host.rover_epoch(e.time);
        grid_select_t sel{};
        ASSERT_EQ(get_grid(&nav, e.rover.geodetic[0], e.rover.geodetic[1], &sel, &opt), 4) << k;
        ASSERT_EQ(select_close_cssr(e.time, sel.network, 0), 1) << k;
        const cssr_selection_t& S = current_cssr_selection(0);
        for (int sat = 1; sat <= SAT_COUNT; sat++) {
            if (S.present[sat - 1][SSR_ORBIT]) update_global_cssr(&nav.ssr_ch[0][sat - 1], sat, 0);
        }
        nav.stec = const_cast<stec_grid_point_t*>(S.stec_gp);
        nav.trop = const_cast<trop_grid_point_t*>(S.trop_gp);

        const std::vector<obs_record_t>& obs = e.rover.obs;
        const int n = static_cast<int>(obs.size());
        std::vector<double> rs(6 * n), dts(2 * n), var(n), y(6 * n), los(3 * n), azel(2 * n);
        std::vector<int> svh(n);
        satposs(e.time, obs.data(), n, &nav, EPHOPT_SSRAPC, rs.data(), dts.data(), var.data(), svh.data());
        rtk->sol.time = e.time;
        double x[3] = {site[0], site[1], site[2]};
        const int nv = zdres(obs.data(), n, rs.data(), dts.data(), svh.data(), &nav, x, y.data(), los.data(),
                             azel.data(), 1, prev_phase_corr, prev_pbias_time, &sel, rtk->sat_status, &opt,
                             rtk.get(), 0);
        ASSERT_GT(nv, 6 * 8) << k;
        EXPECT_EQ(rtk->sol.network, sel.network);

        const double clock = SPEED_OF_LIGHT * e.rover.clock;
        int formed = 0;
        for (int i = 0; i < n; i++) {
            const SatTruth& t = e.rover.truth[i];
            const obs_record_t& o = obs[i];
            const osr_record_t& r = osr_work().osr[i];
            const double* yi = &y[6 * i];
            if (yi[0] == 0.0) continue;  // below the mask or without corrections
            ++formed;
            const int sys = sat_system_of(o.sat, nullptr);
            const double f1 = SPEED_OF_LIGHT / nav.lam[o.sat - 1][0];
            worst_trop = std::max(worst_trop, std::fabs(r.trop - t.trop));
            const double iono1 = r.iono * 1227.60 / 1575.42;
            worst_iono = std::max(worst_iono, std::fabs(iono1 - kIonoFactor * t.stec / (f1 * f1)));
            for (int f = 0; f < 3; f++) {
                if (!o.code[f] || (sys == SYS_GAL && f == 1)) continue;
                const double lam = nav.lam[o.sat - 1][f];
                const double iono_f = kIonoFactor * t.stec / (f1 * f1) * (lam * lam) /
                                      (nav.lam[o.sat - 1][0] * nav.lam[o.sat - 1][0]);
                ASSERT_NE(yi[f], 0.0) << o.sat << " f" << f;
                ASSERT_NE(yi[3 + f], 0.0) << o.sat << " f" << f;
                const double dphase = yi[f] - clock - lam * t.ambiguity[f];
                sum2 += dphase * dphase;
                ++phases;
                worst_phase = std::max(worst_phase, std::fabs(dphase));
                worst_code = std::max(worst_code, std::fabs(yi[3 + f] - clock));
                ++codes;
                const double cpc = t.trop + t.shapiro - iono_f + t.pbias[f] + t.windup * lam;
                const double prc = t.trop + t.shapiro + iono_f + t.cbias[f];
                worst_cpc = std::max(worst_cpc, std::fabs(r.cpc[f] - cpc));
                worst_prc = std::max(worst_prc, std::fabs(r.prc[f] - prc));
            }
        }
        EXPECT_EQ(nv, 6 * formed);
    }
    ASSERT_GE(epochs, 4);
    ASSERT_GT(phases, 20 * epochs);
    const double rms = std::sqrt(sum2 / phases);
    std::printf(
        "zdres: rms phase %.4f worst phase %.4f code %.4f trop %.4f iono %.4f cpc %.4f prc %.4f (m)\n", rms,
        worst_phase, worst_code, worst_trop, worst_iono, worst_cpc, worst_prc);
    EXPECT_LT(rms, 0.01);
    EXPECT_LT(worst_phase, 0.03);
    EXPECT_LT(worst_code, 0.05);  // no code noise: the 2 cm code-bias step and the phase terms
    EXPECT_LT(worst_trop, 0.03);
    EXPECT_LT(worst_iono, 0.01);
    EXPECT_LT(worst_cpc, 0.03);
    EXPECT_LT(worst_prc, 0.04);
}

}  // namespace
}  // namespace korvane::scenario
