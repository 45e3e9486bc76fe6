// The PPP filter's measurement model and epoch on short generated scenarios: noise-free dual-
// frequency observations whose satellites are the broadcast ones, so that every change a test
// makes to an epoch is the only thing the filter sees.
#include "clas/filters/ppp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/filters/test_options.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/records/constants.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;
using scenario::Epoch;
using scenario::Scenario;
using scenario::ScenarioConfig;

// 15:00 UTC: local midnight at 140 E, with satellites behind the Earth in the rover's sky.
gnss_time_t start_time() { return gps_week_to_time(2400, 302400.0 + 15 * 3600.0 + 18.0); }

const Scenario& shared_scenario() {
    static const Scenario s = [] {
        ScenarioConfig c;
        c.start = start_time();
        c.duration = 600.0;
        c.interval = 30.0;
        c.systems = SYS_GPS | SYS_GAL;
        c.broadcast_truth = true;
        c.bias_scale = 0.0;
        c.shapiro = c.solid_tide = false;
        c.noise = c.multipath = false;
        c.slips_per_hour = 0.0;
        c.clock_jumps = false;
        c.corrections = false;
        return scenario::generate_scenario(c);
    }();
    return s;
}

using testsupport::readFile;

class Ppp : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        const Scenario& s = shared_scenario();
        eph_ = s.ephemerides;
        nav_ = std::make_unique<nav_data_t>();
        nav_->eph = eph_.data();
        nav_->n = nav_->nmax = static_cast<int>(eph_.size());
        for (int sat = 1; sat <= SAT_COUNT; sat++)
            for (int f = 0; f < FREQ_SLOTS; f++) nav_->lam[sat - 1][f] = wavelength_of_freq(sat, f);
        char name[] = "/tmp/korvane-pppXXXXXX";
        dir_ = mkdtemp(name);
        trace_.emplace(3, dir_ / "trace");
        opt_ = options(PMODE_PPP_KINEMA);
    }
    void TearDown() override {
        rtkfree(&rtk_);
        engine_state_reset();
        fs::remove_all(dir_);
    }
    static proc_options_t options(int posmode) {
        proc_options_t opt = engine_default_options(posmode);
        opt.frequency = 2;
        opt.ionoopt = IONOOPT_IFLC;
        opt.tropopt = TROPOPT_EST;
        opt.posopt[POSOPT_WINDUP] = 1;
        opt.navsys = SYS_GPS | SYS_GAL;
        return opt;
    }
    void init() {
        rtkfree(&rtk_);
        std::memset(static_cast<void*>(&rtk_), 0, sizeof rtk_);
        rtkinit(&rtk_, &opt_);
    }
    std::vector<obs_record_t> epoch(int k) const { return shared_scenario().epochs[k].rover.obs; }
    int step(std::vector<obs_record_t> obs) {
        return rtkpos(&rtk_, obs.data(), static_cast<int>(obs.size()), nav_.get());
    }
    std::string trace() { return trace_->text(); }
    double bias(int sat) const { return rtk_.x[ppp_bias_index(&rtk_.opt, sat)]; }

    std::vector<broadcast_eph_t> eph_;
    std::unique_ptr<nav_data_t> nav_;
    proc_options_t opt_{};
    rtk_state_t rtk_{};
    fs::path dir_;
    std::optional<testsupport::TraceCapture> trace_;
};

TEST_F(Ppp, StateLayout) {
    struct Case {
        int dynamics, tropopt, count, trop, first_bias;
    } cases[] = {{0, TROPOPT_SAAS, 87, 6, 6},
                 {0, TROPOPT_EST, 88, 6, 7},
                 {0, TROPOPT_ESTG, 90, 6, 9},
                 {1, TROPOPT_SAAS, 93, 12, 12},
                 {1, TROPOPT_ESTG, 96, 12, 15}};
    for (const Case& c : cases) {
        opt_.dynamics = c.dynamics;
        opt_.tropopt = c.tropopt;
        EXPECT_EQ(ppp_state_count(&opt_), c.count);
        EXPECT_EQ(ppp_trop_index(&opt_), c.trop);
        EXPECT_EQ(ppp_bias_index(&opt_, 1), c.first_bias);
        EXPECT_EQ(ppp_bias_index(&opt_, SAT_COUNT), c.count - 1);
    }
}

TEST_F(Ppp, CorrectedMeasurements) {
    const std::vector<obs_record_t> obs = epoch(0);
    const double pos[3] = {0.63, 2.44, 60.0}, azel[2] = {0.0, kPi / 4.0};
    const obs_record_t* gps = nullptr;
    const obs_record_t* gal = nullptr;
    for (const obs_record_t& o : obs) {
        const int sys = sat_system_of(o.sat, nullptr);
        if (sys == SYS_GPS && !gps) gps = &o;
        if (sys == SYS_GAL && !gal) gal = &o;
    }
    ASSERT_TRUE(gps && gal);
    // Ionosphere-free: GPS with L2, Galileo with E5a.
    for (const obs_record_t* o : {gps, gal}) {
        const int i = o == gal ? 2 : 1;
        const double* lam = nav_->lam[o->sat - 1];
        const double g = (lam[i] / lam[0]) * (lam[i] / lam[0]);
        const double c1 = g / (g - 1.0), c2 = -1.0 / (g - 1.0);
        double meas[2], var[2];
        ASSERT_EQ(corrmeas(o, nav_.get(), pos, azel, &opt_, nullptr, nullptr, 0.25, meas, var), 1);
        EXPECT_NEAR(meas[0],
                    c1 * o->L[0] * lam[0] + c2 * o->L[i] * lam[i] - (c1 * lam[0] + c2 * lam[i]) * 0.25, 1e-6);
        EXPECT_NEAR(meas[1], c1 * o->P[0] + c2 * o->P[i], 1e-6);
        EXPECT_EQ(var[0], 0.0);
        EXPECT_NEAR(var[1], 0.09, 1e-12);
    }
    obs_record_t no_l2 = *gps;
    no_l2.L[1] = 0.0;
    double meas[2], var[2];
    EXPECT_EQ(corrmeas(&no_l2, nav_.get(), pos, azel, &opt_, nullptr, nullptr, 0.0, meas, var), 0);
    // Single frequency without an ionosphere model: 100 m² more on both.
    opt_.ionoopt = IONOOPT_OFF;
    ASSERT_EQ(corrmeas(gps, nav_.get(), pos, azel, &opt_, nullptr, nullptr, 0.0, meas, var), 1);
    EXPECT_NEAR(var[0], 100.0, 1e-12);
    EXPECT_NEAR(var[1], 100.09, 1e-12);
    EXPECT_NEAR(meas[0], gps->L[0] * nav_->lam[gps->sat - 1][0], 1e-6);
}

TEST_F(Ppp, OutlierThresholdAndSatellitesLeftOutBySinglePointPositioning) {
    init();
    for (int k = 0; k < 4; k++) step(epoch(k));
    const std::vector<obs_record_t> obs = epoch(3);
    const int n = static_cast<int>(obs.size());
    std::vector<double> rs(6 * n), dts(2 * n), var(n), azel(2 * n), v(4 * n), H(4 * n * rtk_.nx),
        R(16 * n * n);
    std::vector<int> svh(n);
    satposs(obs[0].time, obs.data(), n, nav_.get(), 0, rs.data(), dts.data(), var.data(), svh.data());
    std::vector<double> x(rtk_.x, rtk_.x + rtk_.nx);
    auto residuals = [&]() {
        return res_ppp(obs.data(), n, rs.data(), dts.data(), var.data(), svh.data(), nav_.get(), x.data(),
                       &rtk_, v.data(), H.data(), R.data(), azel.data());
    };
    const int nv = residuals();
    ASSERT_GT(nv, 8);
    const int a = obs[0].sat, b = obs[1].sat;
    // Push satellite a's phase residual just inside and b's just past 4.0 m.
    x[ppp_bias_index(&opt_, a)] += rtk_.sat_status[a - 1].phase_resid[0] - 3.9999;
    x[ppp_bias_index(&opt_, b)] += rtk_.sat_status[b - 1].phase_resid[0] - 4.01;
    const uint32_t rejected_b = rtk_.sat_status[b - 1].reject_count[0];
    EXPECT_EQ(residuals(), nv - 1);
    EXPECT_EQ(rtk_.sat_status[a - 1].vsat[0], 1);
    EXPECT_EQ(rtk_.sat_status[b - 1].vsat[0], 0);
    EXPECT_EQ(rtk_.sat_status[b - 1].reject_count[0], rejected_b + 1);
    rtk_.opt.rejionno[0] = 0.0;  // no rejection at all
    EXPECT_EQ(residuals(), nv);
    // A satellite single point positioning did not use gives nothing, good phases or not.
    rtk_.sat_status[a - 1].spp_used = 0;
    EXPECT_EQ(residuals(), nv - 2);
    EXPECT_EQ(rtk_.sat_status[a - 1].vsat[0], 0);
    EXPECT_NE(trace().find("ppp outlier rejected"), std::string::npos);
}

TEST_F(Ppp, GeometryFreeSlipThreshold) {
    init();
    step(epoch(0));
    const int sat = epoch(0)[0].sat;
    const double lam2 = nav_->lam[sat - 1][1];
    struct Case {
        double jump;  // m on the geometry-free phase
        bool slip;
    } cases[] = {{0.05, false}, {0.0501, true}};
    int k = 1;
    for (const Case& c : cases) {
        std::vector<obs_record_t> obs = epoch(k++);
        const double gf_now = ppp_geometry_free(&obs[0], nav_.get());
        const double gf_before = rtk_.sat_status[sat - 1].gf;
        // L2 moved so that the change of the geometry-free phase is exactly the jump.
        obs[0].L[1] += (gf_now - gf_before - c.jump) / lam2;
        step(obs);
        EXPECT_EQ(rtk_.sat_status[sat - 1].slip[0] & 1, c.slip ? 1 : 0) << c.jump;
        EXPECT_EQ(rtk_.sat_status[sat - 1].slip[1] & 1, c.slip ? 1 : 0) << c.jump;
    }
}

TEST_F(Ppp, OutageReinitialisesTheBias) {
    struct Case {
        int missing;
        bool reinit;
    } cases[] = {{4, false}, {5, true}};  // the sixth epoch without it is the one it returns in
    for (const Case& c : cases) {
        init();
        for (int k = 0; k < 3; k++) step(epoch(k));
        const int sat = epoch(0)[0].sat;
        const double before = bias(sat);
        ASSERT_NE(before, 0.0);
        // The satellite leaves; its stored bias moves by a metre, which a kept bias shows.
        rtk_.x[ppp_bias_index(&opt_, sat)] += 1.0;
        // (the geometry-free test needs a value from before the gap: the ionosphere moves meanwhile)
        for (int k = 3; k < 3 + c.missing; k++) {
            std::vector<obs_record_t> obs = epoch(k);
            obs.erase(obs.begin());
            step(obs);
        }
        rtk_.sat_status[sat - 1].gf = 0.0;
        step(epoch(3 + c.missing));
        // Re-initialised from phase minus code (within decimetres of the old value), or kept.
        EXPECT_EQ(std::fabs(bias(sat) - before) < 0.5, c.reinit) << c.missing;
    }
}

TEST_F(Ppp, PhaseCodeJump) {
    struct Case {
        double ms;
        bool corrected;
    } cases[] = {{0.6, true}, {0.4, false}};
    for (const Case& c : cases) {
        init();
        for (int k = 0; k < 3; k++) step(epoch(k));
        std::vector<obs_record_t> obs = epoch(3);
        const double jump = c.ms * 1e-3 * SPEED_OF_LIGHT;
        for (obs_record_t& o : obs) {
            for (int f = 0; f < FREQ_SLOTS; f++) {
                if (o.L[f] != 0.0) o.L[f] += jump / nav_->lam[o.sat - 1][f];
            }
        }
        const int sat = obs[0].sat;
        const double before = bias(sat);
        step(obs);
        if (c.corrected) {
            EXPECT_NEAR(bias(sat) - before, jump, 0.5);
        } else {
            EXPECT_LT(std::fabs(bias(sat) - before), 0.5 * jump);
        }
        const std::string t = trace();
        EXPECT_EQ(t.find("phase-code jump corrected") != std::string::npos, c.corrected) << c.ms;
        trace_.emplace(3, dir_ / "trace");
    }
}

TEST_F(Ppp, IterationsStaticModeAndSatelliteCount) {
    // Without iterations the epoch keeps the single point solution and the states.
    opt_.niter = 0;
    init();
    step(epoch(0));
    EXPECT_EQ(rtk_.sol.stat, SOLQ_SINGLE);
    EXPECT_EQ(rtk_.sat_status[epoch(0)[0].sat - 1].vsat[0], 0);

    opt_ = options(PMODE_PPP_STATIC);
    init();
    for (int k = 0; k < 4; k++) step(epoch(k));
    ASSERT_EQ(rtk_.sol.stat, SOLQ_PPP);
    const std::vector<double> x(rtk_.x, rtk_.x + 3);
    const double pxx = rtk_.P[0];
    // The static position is carried, not re-initialised: the update only shrinks its variance.
    step(epoch(4));
    EXPECT_LT(rtk_.P[0], pxx);
    EXPECT_LT(std::fabs(rtk_.x[0] - x[0]), 0.05);
    // The satellite count holds the satellites whose L1 phase was accepted.
    int accepted = 0;
    for (const sat_status_t& ss : rtk_.sat_status) accepted += ss.vsat[0];
    EXPECT_EQ(rtk_.sol.ns, accepted);
    // Clocks are seconds in the solution.
    EXPECT_NEAR(rtk_.sol.dtr[0], shared_scenario().epochs[4].rover.clock, 1e-8);
}

TEST_F(Ppp, EclipsingSatellitesAreLeftOut) {
    // A day at 140 E every 10 minutes; the first epoch with a satellite in the Earth's shadow,
    // from the truth.
    ScenarioConfig c = shared_scenario().config;
    c.start = gps_week_to_time(2400, 302400.0);
    c.duration = 86400.0;
    c.interval = 600.0;
    const Scenario s = scenario::generate_scenario(c);
    const scenario::ScenarioModel model(c);
    const Epoch* night = nullptr;
    std::vector<int> shadowed;
    for (const Epoch& e : s.epochs) {
        double rsun[3];
        model.sun_moon(e.time, rsun, nullptr);
        const double sn = std::sqrt(rsun[0] * rsun[0] + rsun[1] * rsun[1] + rsun[2] * rsun[2]);
        for (const scenario::SatTruth& t : e.rover.truth) {
            const double r = std::sqrt(t.rs[0] * t.rs[0] + t.rs[1] * t.rs[1] + t.rs[2] * t.rs[2]);
            const double along = (t.rs[0] * rsun[0] + t.rs[1] * rsun[1] + t.rs[2] * rsun[2]) / sn;
            // Clear of the shadow's edge, so that light-time and frame differences do not matter.
            if (along < 0.0 && std::sqrt(r * r - along * along) <= 6378137.0 - 50e3)
                shadowed.push_back(t.sat);
        }
        if (!shadowed.empty()) {
            night = &e;
            break;
        }
    }
    ASSERT_NE(night, nullptr);
    eph_ = s.ephemerides;
    nav_->eph = eph_.data();
    nav_->n = nav_->nmax = static_cast<int>(eph_.size());
    opt_.posopt[POSOPT_ECLIPSE] = 1;
    init();
    std::vector<obs_record_t> obs = night->rover.obs;
    step(obs);
    ASSERT_EQ(rtk_.sol.stat, SOLQ_PPP);
    for (int sat : shadowed) EXPECT_EQ(rtk_.sat_status[sat - 1].vsat[0], 0) << sat;
    // A satellite antenna type that is not of the old blocks keeps them.
    for (int sat : shadowed) std::strcpy(nav_->pcvs[sat - 1].type, "BLOCK IIR-M");
    init();
    step(obs);
    for (int sat : shadowed) EXPECT_EQ(rtk_.sat_status[sat - 1].vsat[0], 1) << sat;
    EXPECT_NE(trace().find("eclipsing sat excluded"), std::string::npos);
}

// The SSR-to-OSR modes run this filter on the PPP-RTK layout, whose state vector is longer and
// whose fixed block is not empty.
TEST_F(Ppp, SsrToOsrModesOnThePppRtkLayout) {
    for (int mode : {PMODE_SSR2OSR, PMODE_SSR2OSR_FIXED}) {
        opt_ = options(mode);
        opt_.armode = 5;
        rtkfree(&rtk_);
        std::memset(static_cast<void*>(&rtk_), 0, sizeof rtk_);
        rtkinitppprtk(&rtk_, &opt_);
        ASSERT_GE(rtk_.nx, ppp_state_count(&opt_));
        for (int k = 0; k < 6; k++) step(epoch(k));
        // With ambiguity resolution on, the constrained fix also copies the fixed block.
        EXPECT_TRUE(rtk_.sol.stat == SOLQ_PPP || rtk_.sol.stat == SOLQ_FIX) << mode;
        EXPECT_GT(rtk_.sol.ns, 8) << mode;
        rtkfreeppprtk(&rtk_);
    }
}

TEST_F(Ppp, StatusLines) {
    init();
    for (int k = 0; k < 2; k++) step(epoch(k));
    const fs::path file = dir_ / "ppp.stat";
    FILE* fp = std::fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    pppoutsolstat(&rtk_, 0, fp);  // level 0: nothing
    pppoutsolstat(&rtk_, 2, fp);
    std::fclose(fp);
    const std::string text = readFile(file);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> heads;
    while (std::getline(lines, line)) heads.push_back(line.substr(0, line.find(',')));
    ASSERT_GE(heads.size(), 4u);
    EXPECT_EQ(heads[0], "$POS");
    EXPECT_EQ(heads[1], "$CLK");
    EXPECT_EQ(heads[2], "$TROP");
    EXPECT_EQ(heads[3], "$SAT");
    const int np = 3;
    char clk[128];
    std::snprintf(clk, sizeof clk, ",1,%.3f,%.3f,0.000,0.000\n", rtk_.x[np] * 1e9 / SPEED_OF_LIGHT,
                  rtk_.x[np + 1] * 1e9 / SPEED_OF_LIGHT);
    EXPECT_NE(text.find(clk), std::string::npos) << text;
}

}  // namespace
}  // namespace korvane::clas
