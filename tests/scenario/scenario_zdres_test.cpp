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
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/cssr/cssr_select.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/ssr2osr.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_l6_setup.h"
#include "tests/support/engine_trace.h"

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
    const ScenarioConfig c = held_corrections_config(95.0);
    const Scenario s = generate_scenario(c);
    ASSERT_FALSE(s.l6.empty());

    ASSERT_EQ(write_scenario_dir(s, "zdres", &dir_), "");
    ASSERT_EQ(read_grid_def((dir_ / "sc_grid.txt").c_str()), 0);

    std::vector<broadcast_eph_t> eph;
    const std::unique_ptr<L6Host> host_ptr = make_l6_host(s, &eph);
    L6Host& host = *host_ptr;
    nav_data_t& nav = host.nav();

    proc_options_t opt = scenario_options(PMODE_PPP_RTK);
    opt.ionoopt = IONOOPT_EST;
    opt.tropopt = TROPOPT_EST;
    opt.tidecorr = 1;                     // the site moves with the solid tide in the generator too
    set_switch(&opt, "pos1-posopt8", 1);  // and the Shapiro delay is in its ranges
    auto rtk = std::make_unique<rtk_state_t>();
    rtk->opt = opt;

    // The site's mark: the zdres tide step moves it to where the generator observed.
    double site[3];
    const double geo0[3] = {c.rover[0], c.rover[1], c.rover[2]};
    geodetic_to_ecef(geo0, site);
    double prev_phase_corr[FREQ_SLOTS][SAT_COUNT] = {};
    gnss_time_t prev_pbias_time[SAT_COUNT] = {};

    size_t fed = 0;
    int epochs = 0, phases = 0;
    double sum2 = 0.0, worst_phase = 0.0, worst_code = 0.0;
    double worst_trop = 0.0, worst_iono = 0.0, worst_cpc = 0.0, worst_prc = 0.0;
    for (size_t k = 0; k < s.epochs.size(); k++) {
        const Epoch& e = s.epochs[k];
        feed_until(host, s, e.time, &fed);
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

// One epoch of the same scenario, prepared as far as zdres, for the cases at its edges.
class ZdresEdges : public ScenarioZdres {
  protected:
    void SetUp() override {
        ScenarioZdres::SetUp();
        c_ = held_corrections_config(45.0);
        c_.clock_jumps = true;  // the edge cases run with the receiver clock's millisecond jumps
        s_ = generate_scenario(c_);
        ASSERT_EQ(write_scenario_dir(s_, "zdres_e", &dir_), "");
        ASSERT_EQ(read_grid_def((dir_ / "sc_grid.txt").c_str()), 0);
        host_ = make_l6_host(s_, &eph_);
        nav_ = &host_->nav();
        host_->feed(0, s_.l6);
        const Epoch& e = s_.epochs.back();
        host_->rover_epoch(e.time);
        opt_ = scenario_options(PMODE_PPP_RTK);
        opt_.ionoopt = IONOOPT_EST;
        opt_.tropopt = TROPOPT_EST;
        set_switch(&opt_, "pos1-posopt8", 1);
        ASSERT_EQ(get_grid(nav_, e.rover.geodetic[0], e.rover.geodetic[1], &sel_, &opt_), 4);
        ASSERT_EQ(select_close_cssr(e.time, sel_.network, 0), 1);
        const cssr_selection_t& S = current_cssr_selection(0);
        for (int sat = 1; sat <= SAT_COUNT; sat++) {
            if (S.present[sat - 1][SSR_ORBIT]) update_global_cssr(&nav_->ssr_ch[0][sat - 1], sat, 0);
        }
        nav_->stec = const_cast<stec_grid_point_t*>(S.stec_gp);
        nav_->trop = const_cast<trop_grid_point_t*>(S.trop_gp);
        obs_ = e.rover.obs;
        rtk_ = std::make_unique<rtk_state_t>();
        rtk_->sol.time = e.time;
        x_.assign(ppprtk_nr(&opt_) + ppprtk_nb(&opt_), 0.0);
        for (int i = 0; i < 3; i++) x_[i] = e.rover.position[i];
    }
    // zdres on obs_ (satellite positions for it computed here); the count.
    int run() {
        const int n = static_cast<int>(obs_.size());
        rs_.assign(6 * n, 0.0);
        dts_.assign(2 * n, 0.0);
        std::vector<double> var(n);
        svh_.assign(n, 0);
        satposs(obs_[0].time, obs_.data(), std::min(n, 1024), nav_, EPHOPT_SSRAPC, rs_.data(), dts_.data(),
                var.data(), svh_.data());
        if (y_.size() != 6u * n) y_.assign(6 * n, 0.0);
        los_.assign(3 * n, 0.0);
        azel_.assign(2 * n, 0.0);
        return zdres(obs_.data(), n, rs_.data(), dts_.data(), svh_.data(), nav_, x_.data(), y_.data(),
                     los_.data(), azel_.data(), 1, prev_phase_corr_, prev_pbias_time_, &sel_,
                     rtk_->sat_status, &opt_, rtk_.get(), 0);
    }
    // Index of the first observation of a system with residuals on every slot it has.
    int first_of(int sys) const {
        for (size_t i = 0; i < obs_.size(); i++) {
            if (sat_system_of(obs_[i].sat, nullptr) == sys && y_[6 * i] != 0.0) return static_cast<int>(i);
        }
        return -1;
    }
    ScenarioConfig c_;
    Scenario s_;
    std::unique_ptr<L6Host> host_;
    nav_data_t* nav_ = nullptr;
    std::vector<broadcast_eph_t> eph_;
    proc_options_t opt_{};
    grid_select_t sel_{};
    std::vector<obs_record_t> obs_;
    std::unique_ptr<rtk_state_t> rtk_;
    std::vector<double> x_, y_, rs_, dts_, los_, azel_;
    std::vector<int> svh_;
    double prev_phase_corr_[FREQ_SLOTS][SAT_COUNT] = {};
    gnss_time_t prev_pbias_time_[SAT_COUNT] = {};
};

TEST_F(ZdresEdges, BadInputs) {
    ASSERT_GT(run(), 0);
    // Only the first 1024 observations are looked at; the residuals of the rest are untouched.
    const std::vector<obs_record_t> base = obs_;
    obs_.clear();
    while (obs_.size() < 1030) obs_.push_back(base[obs_.size() % base.size()]);
    y_.assign(6 * obs_.size(), 7.0);
    EXPECT_GT(run(), 0);
    for (size_t i = 6 * 1024; i < y_.size(); i++) ASSERT_EQ(y_[i], 7.0) << i;
    obs_ = base;
    y_.clear();
    // Zero position, no troposphere at the rover, a correction format other than compact SSR.
    const std::vector<double> x = x_;
    x_[0] = x_[1] = x_[2] = 0.0;
    EXPECT_EQ(run(), 0);
    x_ = x;
    trop_grid_point_t* trop = nav_->trop;
    nav_->trop = nullptr;
    EXPECT_EQ(run(), 0);
    nav_->trop = trop;
    nav_->corr_mode = 4;
    EXPECT_EQ(run(), 0);
    nav_->corr_mode = CORR_MODE_CSSR;
    EXPECT_GT(run(), 0);
    // Stale biases: the satellite is out, and stays out while the times are cleared.
    const int i = first_of(SYS_GPS);
    ASSERT_GE(i, 0);
    ssr_sat_t& ssr = nav_->ssr_ch[0][obs_[i].sat - 1];
    const gnss_time_t cbias = ssr.t0[SSR_CBIAS];
    ssr.t0[SSR_CBIAS] = time_add_seconds(obs_[i].time, -121.0);
    const int all = run();
    EXPECT_EQ(y_[6 * i], 0.0);
    EXPECT_EQ(ssr.t0[SSR_CBIAS].time, 0);
    EXPECT_EQ(ssr.t0[SSR_PBIAS].time, 0);
    EXPECT_EQ(run(), all);
    ssr.t0[SSR_CBIAS] = ssr.t0[SSR_PBIAS] = cbias;
    EXPECT_EQ(run(), all + 6);
}

TEST_F(ZdresEdges, MasksGalileoAndInterSystemBiases) {
    ASSERT_GT(run(), 0);
    const int i = first_of(SYS_GPS);
    ASSERT_GE(i, 0);
    // The elevation mask: exactly at it passes, just above it the satellite is skipped.
    const double el = azel_[2 * i + 1];
    opt_.elmask = el;
    run();
    EXPECT_NE(y_[6 * i], 0.0);
    opt_.elmask = std::nextafter(el, 2.0);
    run();
    EXPECT_EQ(y_[6 * i], 0.0);
    opt_.elmask = 15.0 * kDegToRad;
    // SNR mask: an SNR of 0 is not tested, a low one drops the slot.
    opt_.snrmask.enable[0] = 1;
    for (auto& row : opt_.snrmask.mask)
        for (double& m : row) m = 60.0;
    for (auto& o : obs_) o.SNR[0] = o.SNR[1] = o.SNR[2] = 0;
    run();
    EXPECT_NE(y_[6 * i], 0.0);
    obs_[i].SNR[0] = 40 * 4;
    run();
    EXPECT_EQ(y_[6 * i + 0], 0.0);
    EXPECT_EQ(y_[6 * i + 3], 0.0);
    EXPECT_NE(y_[6 * i + 1], 0.0);
    opt_.snrmask.enable[0] = 0;
    // Galileo: no residuals on slot 1 and the slot's terms cleared from the record.
    const int g = first_of(SYS_GAL);
    ASSERT_GE(g, 0);
    run();
    EXPECT_EQ(y_[6 * g + 1], 0.0);
    EXPECT_EQ(y_[6 * g + 4], 0.0);
    EXPECT_NE(y_[6 * g + 2], 0.0);
    const osr_record_t& r = osr_work().osr[g];
    EXPECT_EQ(r.cpc[1], 0.0);
    EXPECT_EQ(r.prc[1], 0.0);
    EXPECT_EQ(r.windup[1], 0.0);
    EXPECT_EQ(r.ant_corr[1], 0.0);
    // A code bias marked invalid while the phase bias is there: the slot has no model, so neither
    // residual is formed (a phase residual against a zero model would be the whole range).
    {
        ssr_sat_t& ssr = nav_->ssr_ch[0][obs_[i].sat - 1];
        const int code = osr_bias_signal(&ssr, obs_[i].code[1]);
        ASSERT_GT(code, 0);
        const float cb = ssr.cbias[code - 1];
        ssr.cbias[code - 1] = static_cast<float>(SSR_INVALID);
        run();
        EXPECT_EQ(y_[6 * i + 1], 0.0);
        EXPECT_EQ(y_[6 * i + 4], 0.0);
        EXPECT_NE(y_[6 * i + 0], 0.0);
        ssr.cbias[code - 1] = cb;
    }
    // Inter-system biases on and no pseudorange on slot 2: no residual on that slot.
    opt_.isb = 1;
    obs_[i].P[2] = 0.0;
    run();
    EXPECT_EQ(y_[6 * i + 2], 0.0);
    EXPECT_EQ(y_[6 * i + 5], 0.0);
    EXPECT_NE(y_[6 * i + 1], 0.0);
}

TEST_F(ZdresEdges, HundredCyclePhaseBiasJumps) {
    ASSERT_GT(run(), 0);
    const int i = first_of(SYS_GPS);
    ASSERT_GE(i, 0);
    const int sat = obs_[i].sat;
    const double lam = nav_->lam[sat - 1][0];
    const int b = bias_index(&opt_, sat, 0);
    const gnss_time_t pbias_time = nav_->ssr_ch[0][sat - 1].t0[SSR_PBIAS];
    struct Case {
        const char* name;
        double cycles;  // change of the phase correction since the stored one
        double gap;     // s since the stored phase-bias time
        int reset;      // the filter-reset flag
        double shift;   // expected change of the bias state
    };
    const Case cases[] = {
        {"95 cycles", 95.0 + 1e-7, 30.0, 0, -100.0},
        {"-95 cycles", -95.0 - 1e-7, 30.0, 0, 100.0},
        {"104.9 cycles", 104.9, 30.0, 0, -100.0},
        {"just past 105", 105.0 + 1e-6, 30.0, 0, 0.0},
        {"just past -105", -105.0 - 1e-6, 30.0, 0, 0.0},
        // Both ends of the band, from just inside and just outside.
        {"just short of 95", 95.0 - 1e-7, 30.0, 0, 0.0},
        {"just short of -95", -95.0 + 1e-7, 30.0, 0, 0.0},
        {"just short of 105", 105.0 - 1e-6, 30.0, 0, -100.0},
        {"just short of -105", -105.0 + 1e-6, 30.0, 0, 100.0},
        {"94 cycles", 94.0, 30.0, 0, 0.0},
        {"a 120 s gap", 95.5, 120.0, 0, 0.0},
        {"the same time", 95.5, 0.0, 0, 0.0},
        {"filter reset raised", 95.5, 30.0, 1, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run();  // stores this epoch's phase correction
        const double a = prev_phase_corr_[0][sat - 1];
        prev_phase_corr_[0][sat - 1] = a - c.cycles * lam;
        prev_pbias_time_[sat - 1] = time_add_seconds(pbias_time, -c.gap);
        nav_->filter_reset = c.reset;
        x_[b] = 1000.0;
        run();
        EXPECT_EQ(x_[b], 1000.0 + c.shift);
        EXPECT_EQ(prev_phase_corr_[0][sat - 1], a);  // refreshed in every case
        nav_->filter_reset = 0;
    }
    // An uninitialised state has nothing to shift.
    run();
    prev_phase_corr_[0][sat - 1] -= 95.5 * lam;
    prev_pbias_time_[sat - 1] = time_add_seconds(pbias_time, -30.0);
    x_[b] = 0.0;
    run();
    EXPECT_EQ(x_[b], 0.0);
}

TEST_F(ZdresEdges, OsrresLinesCarryTheRecords) {
    testsupport::TraceCapture trace(3, dir_ / "rtk.trace");
    const int nv = run();
    std::istringstream in(trace.text());
    ASSERT_GT(nv, 0);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        const size_t at = line.find("OSRRES(ch0),");
        if (at == std::string::npos) continue;
        ++lines;
        std::vector<double> v;
        std::stringstream fields(line.substr(at + 12));
        for (std::string f; std::getline(fields, f, ',');) v.push_back(std::stod(f));
        ASSERT_EQ(v.size(), 33u) << line;  // time of week, system, PRN and 30 values
        const int prn = static_cast<int>(v[2]);
        int i = -1;
        for (size_t k = 0; k < obs_.size() && i < 0; k++) {
            int p = 0;
            const int sys = sat_system_of(obs_[k].sat, &p);
            if (sys == static_cast<int>(v[1]) && p == prn && y_[6 * k] != 0.0) i = static_cast<int>(k);
        }
        ASSERT_GE(i, 0) << line;
        const osr_record_t& r = osr_work().osr[i];
        EXPECT_NEAR(v[9], r.trop, 5e-4);
        EXPECT_NEAR(v[10], r.iono, 5e-4);
        for (int f = 0; f < 3; f++) {
            EXPECT_NEAR(v[3 + f], r.pbias[f], 5e-4);
            EXPECT_NEAR(v[22 + f], r.cpc[f], 5e-4);
            EXPECT_NEAR(v[25 + f], r.prc[f], 5e-4);
        }
        EXPECT_NEAR(v[30], s_.epochs.back().rover.geodetic[0] * 180.0 / 3.14159265358979323846, 1e-6);
    }
    EXPECT_EQ(6 * lines, nv);
}

}  // namespace
}  // namespace korvane::scenario
