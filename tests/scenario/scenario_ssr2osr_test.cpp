// The SSR-to-OSR epoch driver on a generated scenario: the L6 stream decoded as it arrives and
// the driver run at rover epochs with the site's mark as the solution position. Its
// observation-space corrections are the generator's truth within the quantisation of the
// corrections; when the correction set cannot be selected it carries on from the backup of the
// last good one while that is fresh, and reports a single solution otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/ssr2osr.h"
#include "clas/ppprtk/ssr2osr_driver.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_l6_setup.h"
#include "tests/support/engine_trace.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

constexpr double kIonoFactor = 40.3e16;  // m Hz² per TECU

class ScenarioSsr2Osr : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        c_ = held_corrections_config(95.0);
        s_ = generate_scenario(c_);
        ASSERT_FALSE(s_.l6.empty());
        ASSERT_EQ(write_scenario_dir(s_, "ssr2osr", &dir_), "");
        ASSERT_EQ(read_grid_def((dir_ / "sc_grid.txt").c_str()), 0);
        host_ = make_l6_host(s_, &eph_);
        nav_ = &host_->nav();

        proc_options_t opt = scenario_options(PMODE_SSR2OSR);
        opt.ionoopt = IONOOPT_EST;
        opt.tropopt = TROPOPT_EST;
        opt.tidecorr = 1;                     // the site moves with the solid tide in the generator too
        set_switch(&opt, "pos1-posopt8", 1);  // and the Shapiro delay is in its ranges
        rtk_ = std::make_unique<rtk_state_t>();
        rtk_->opt = opt;
        x_.assign(ppprtk_nr(&opt) + ppprtk_nb(&opt), 0.0);
        rtk_->x = x_.data();
        rtk_->nx = static_cast<int>(x_.size());
        const double geo[3] = {c_.rover[0], c_.rover[1], c_.rover[2]};
        geodetic_to_ecef(geo, site_);
    }
    void TearDown() override {
        trace_close();
        engine_state_reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // Feeds the stream up to the epoch's time.
    void feed_to(gnss_time_t t) { feed_until(*host_, s_, t, &fed_); }
    // The driver at epoch k, the site's mark as the solution position.
    int run(size_t k) {
        const Epoch& e = s_.epochs[k];
        host_->rover_epoch(e.time);
        rtk_->sol.time = e.time;
        rtk_->sol.stat = SOLQ_FLOAT;
        for (int i = 0; i < 3; i++) rtk_->sol.rr[i] = site_[i];
        return ssr2osr_epoch(rtk_.get(), e.rover.obs.data(), static_cast<int>(e.rover.obs.size()), nav_,
                             nullptr);
    }
    // Satellites with corrections in the last run, each against the truth; the worst deviations.
    struct Worst {
        int formed = 0;
        double trop = 0, iono = 0, cpc = 0, prc = 0;
    };
    Worst compare(size_t k) const {
        const Epoch& e = s_.epochs[k];
        Worst w;
        for (size_t i = 0; i < e.rover.obs.size(); i++) {
            const obs_record_t& o = e.rover.obs[i];
            const osr_record_t& r = osr_work().osr[i];
            const SatTruth& t = e.rover.truth[i];
            if (r.prc[0] == 0.0) continue;  // below the mask or without corrections
            ++w.formed;
            const double lam0 = nav_->lam[o.sat - 1][0], f1 = SPEED_OF_LIGHT / lam0;
            w.trop = std::max(w.trop, std::fabs(r.trop - t.trop));
            w.iono =
                std::max(w.iono, std::fabs(r.iono * 1227.60 / 1575.42 - kIonoFactor * t.stec / (f1 * f1)));
            for (int f = 0; f < 3; f++) {
                if (!o.code[f] || (sat_system_of(o.sat, nullptr) == SYS_GAL && f == 1)) continue;
                const double lam = nav_->lam[o.sat - 1][f];
                const double iono_f = kIonoFactor * t.stec / (f1 * f1) * (lam * lam) / (lam0 * lam0);
                w.cpc = std::max(
                    w.cpc, std::fabs(r.cpc[f] - (t.trop + t.shapiro - iono_f + t.pbias[f] + t.windup * lam)));
                w.prc = std::max(w.prc, std::fabs(r.prc[f] - (t.trop + t.shapiro + iono_f + t.cbias[f])));
            }
        }
        return w;
    }
    // The epoch index at least `after` seconds into the scenario.
    size_t epoch_after(double after) const {
        size_t k = 0;
        while (k + 1 < s_.epochs.size() && time_diff_seconds(s_.epochs[k].time, c_.start) < after) ++k;
        return k;
    }
    ScenarioConfig c_;
    Scenario s_;
    std::filesystem::path dir_;
    std::unique_ptr<L6Host> host_;
    nav_data_t* nav_ = nullptr;
    std::vector<broadcast_eph_t> eph_;
    std::unique_ptr<rtk_state_t> rtk_;
    std::vector<double> x_;
    double site_[3] = {};
    size_t fed_ = 0;
};

TEST_F(ScenarioSsr2Osr, CorrectionsAreTheTruthWithinQuantisation) {
    int epochs = 0;
    Worst all;
    for (size_t k = 0; k < s_.epochs.size(); k++) {
        feed_to(s_.epochs[k].time);
        if (time_diff_seconds(s_.epochs[k].time, c_.start) < 40.0 || k % 11 != 0) continue;
        ++epochs;
        const int nv = run(k);
        ASSERT_GT(nv, 6 * 8) << k;
        const Worst w = compare(k);
        EXPECT_EQ(nv, 6 * w.formed) << k;
        all.trop = std::max(all.trop, w.trop);
        all.iono = std::max(all.iono, w.iono);
        all.cpc = std::max(all.cpc, w.cpc);
        all.prc = std::max(all.prc, w.prc);

        // The rover's grid and network, the age of the clock corrections, the state position.
        grid_select_t sel{};
        const Epoch& e = s_.epochs[k];
        ASSERT_EQ(get_grid(nav_, e.rover.geodetic[0], e.rover.geodetic[1], &sel, &rtk_->opt), 4);
        EXPECT_EQ(rtk_->sol.network, sel.network);
        EXPECT_EQ(ssr2osr_driver().grid.network, sel.network);
        EXPECT_GE(rtk_->sol.age, 0.0f);
        EXPECT_LT(rtk_->sol.age, 30.0f);
        EXPECT_EQ(rtk_->sol.stat, SOLQ_FLOAT);  // untouched while corrections are there
        for (int i = 0; i < 3; i++) EXPECT_EQ(x_[i], site_[i]);
        // What the status keeps of the epoch: system, phase and its time, SNR.
        // and what the driver carries to the next epoch's bias-jump test.
        for (size_t i = 0; i < e.rover.obs.size(); i++) {
            const obs_record_t& o = e.rover.obs[i];
            const sat_status_t& st = rtk_->sat_status[o.sat - 1];
            if (osr_work().osr[i].prc[0] != 0.0) {
                EXPECT_NE(ssr2osr_driver().prev_pbias_time[o.sat - 1].time, 0) << int(o.sat);
                EXPECT_NE(ssr2osr_driver().prev_phase_corr[0][o.sat - 1], 0.0) << int(o.sat);
            }
            EXPECT_EQ(st.sys, sat_system_of(o.sat, nullptr));
            for (int f = 0; f < 3; f++) {
                EXPECT_EQ(st.snr[f], o.SNR[f]);
                if (o.L[f] == 0.0) continue;
                EXPECT_EQ(st.phase_last[0][f], o.L[f]);
                EXPECT_EQ(time_diff_seconds(st.phase_time[0][f], o.time), 0.0);
            }
        }
    }
    ASSERT_GE(epochs, 4);
    std::printf("ssr2osr: worst trop %.4f iono %.4f cpc %.4f prc %.4f (m)\n", all.trop, all.iono, all.cpc,
                all.prc);
    EXPECT_LT(all.trop, 0.03);
    EXPECT_LT(all.iono, 0.01);
    EXPECT_LT(all.cpc, 0.03);
    EXPECT_LT(all.prc, 0.04);
}

TEST_F(ScenarioSsr2Osr, FallsBackToAFreshBackupWhenTheSelectionFails) {
    const size_t k = epoch_after(60.0);
    feed_to(s_.epochs[k].time);
    const int good = run(k);  // a good epoch saves its set as the backup
    ASSERT_GT(good, 0);
    EXPECT_EQ(ssr2osr_driver().backup_saved, 1);
    const Worst before = compare(k);

    // The bank emptied: the selection fails and the backup carries the epoch, traced.
    testsupport::TraceCapture trace(3, dir_ / "rtk.trace");
    reset_cssr_channel(0);
    EXPECT_EQ(run(k), good);
    const std::string traced = trace.text();
    const Worst after = compare(k);
    EXPECT_EQ(after.formed, before.formed);
    EXPECT_LT(after.cpc, 0.03);
    EXPECT_LT(after.prc, 0.04);
    EXPECT_EQ(rtk_->sol.stat, SOLQ_FLOAT);
    EXPECT_NE(traced.find("use backup CSSR data: obs="), std::string::npos);

    // A backup older than three minutes is not used.
    std::vector<obs_record_t> late = s_.epochs[k].rover.obs;
    for (obs_record_t& o : late) o.time = time_add_seconds(o.time, 400.0);
    host_->rover_epoch(late[0].time);
    rtk_->sol.stat = SOLQ_FLOAT;
    EXPECT_EQ(ssr2osr_epoch(rtk_.get(), late.data(), static_cast<int>(late.size()), nav_, nullptr), 0);
    EXPECT_EQ(rtk_->sol.stat, SOLQ_SINGLE);
}

TEST_F(ScenarioSsr2Osr, RefusesWhatItCannotUse) {
    const size_t k = epoch_after(60.0);
    feed_to(s_.epochs[k].time);
    const Epoch& e = s_.epochs[k];
    const int n = static_cast<int>(e.rover.obs.size());
    // No observations, no state vector, a state vector without the phase-bias block.
    EXPECT_EQ(ssr2osr_epoch(rtk_.get(), e.rover.obs.data(), 0, nav_, nullptr), 0);
    EXPECT_EQ(ssr2osr_epoch(rtk_.get(), nullptr, n, nav_, nullptr), 0);
    rtk_->x = nullptr;
    EXPECT_EQ(ssr2osr_epoch(rtk_.get(), e.rover.obs.data(), n, nav_, nullptr), 0);
    rtk_->x = x_.data();
    rtk_->nx = 3;
    EXPECT_EQ(run(k), 0);
    rtk_->nx = static_cast<int>(x_.size());
    // No grid definition: the selection fails and, with no backup ever saved, the solution is
    // single.
    read_grid_def((dir_ / "missing.txt").c_str());
    EXPECT_EQ(run(k), 0);
    EXPECT_EQ(rtk_->sol.stat, SOLQ_SINGLE);
    EXPECT_EQ(ssr2osr_driver().backup_saved, 0);
    ASSERT_EQ(read_grid_def((dir_ / "sc_grid.txt").c_str()), 0);
    // A rover far outside the grid likewise; back at the site it works.
    const double far_geo[3] = {10.0 * kDegToRad, 100.0 * kDegToRad, 0.0};
    double far[3];
    geodetic_to_ecef(far_geo, far);
    host_->rover_epoch(e.time);
    for (int i = 0; i < 3; i++) rtk_->sol.rr[i] = far[i];
    rtk_->sol.stat = SOLQ_FLOAT;
    EXPECT_EQ(ssr2osr_epoch(rtk_.get(), e.rover.obs.data(), n, nav_, nullptr), 0);
    EXPECT_EQ(rtk_->sol.stat, SOLQ_SINGLE);
    EXPECT_GT(run(k), 0);
    // Mode 11 positions the rover at the configured site whatever the solution says.
    rtk_->opt.posmode = PMODE_SSR2OSR_FIXED;
    for (int i = 0; i < 3; i++) rtk_->opt.ru[i] = site_[i];
    host_->rover_epoch(e.time);
    for (int i = 0; i < 3; i++) rtk_->sol.rr[i] = x_[i] = 0.0;
    // Fixed slots fall back to float, a slip restarts the count, slot 0's state is cleared.
    sat_status_t& st = rtk_->sat_status[e.rover.obs[0].sat - 1];
    st.fix[0] = st.fix[1] = 2;
    st.fix[2] = 3;
    st.slip[1] = 1;
    st.slip_count[1] = 7;
    EXPECT_GT(ssr2osr_epoch(rtk_.get(), e.rover.obs.data(), n, nav_, nullptr), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(x_[i], site_[i]);
    EXPECT_EQ(st.fix[0], 0);
    EXPECT_EQ(st.fix[1], 1);
    EXPECT_EQ(st.fix[2], 3);
    EXPECT_EQ(st.slip_count[1], 1u);
}

}  // namespace
}  // namespace korvane::scenario
