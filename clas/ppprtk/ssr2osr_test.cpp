#include "clas/ppprtk/ssr2osr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/models/geometry.h"
#include "tests/scenario/scenario_l6_setup.h"

namespace korvane::clas {
namespace {

constexpr int kSat = 5;
const gnss_time_t kT0 = gps_week_to_time(2400, 300000.0);

uint8_t code_of(const char* text) { return obs_code_from_text(text, nullptr); }

// One satellite with a complete, consistent correction set at one grid point.
class OsrCorrections : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        nav_ = std::make_unique<nav_data_t>();
        nav_->corr_mode = CORR_MODE_CSSR;
        for (int s = 1; s <= SAT_COUNT; s++)
            for (int f = 0; f < FREQ_SLOTS; f++) nav_->lam[s - 1][f] = wavelength_of_freq(s, f);
        stec_.assign(1, entry(kT0, 1.5));
        gp_.data = stec_.data();
        gp_.n = gp_.nmax = static_cast<int>(stec_.size());
        nav_->stec = &gp_;
        grid_.count = 1;
        grid_.weight[0] = 1.0;
        ssr_ = &nav_->ssr_ch[0][kSat - 1];
        for (int k : {SSR_ORBIT, SSR_CLOCK, SSR_CBIAS, SSR_PBIAS}) ssr_->t0[k] = kT0;
        list({"1C", "2W", "5Q"});
        resetsysopts();
        getsysopts(&opt_, nullptr, nullptr);
        opt_.frequency = 3;
        obs_.time = time_add_seconds(kT0, 10.0);
        obs_.sat = kSat;
        const char* codes[3] = {"1C", "2W", "5Q"};
        for (int f = 0; f < 3; f++) {
            obs_.code[f] = code_of(codes[f]);
            obs_.P[f] = 2.2e7;
            obs_.L[f] = 2.2e7 / nav_->lam[kSat - 1][f];
        }
    }
    void TearDown() override { engine_state_reset(); }

    static stec_record_t entry(gnss_time_t t, double iono) {
        stec_record_t r{};
        r.time = t;
        r.sat = kSat;
        r.iono = static_cast<float>(iono);
        return r;
    }
    // The satellite's bias signals in message order, biases 0.1 m and 0.01 m times the position.
    void list(std::initializer_list<const char*> codes) {
        int j = 0;
        for (int& c : ssr_->sig_codes) c = 0;
        for (const char* c : codes) {
            const int code = code_of(c);
            ssr_->sig_codes[j] = code;
            ssr_->cbias[code - 1] = static_cast<float>(0.1 * (j + 1));
            ssr_->pbias[code - 1] = static_cast<float>(0.01 * (j + 1));
            j++;
        }
        ssr_->nsig = j;
    }
    int run(osr_record_t* r) {
        sat_status_t status{};
        const double azel[2] = {0.5, 0.8};
        const int amb_reset[3] = {};
        return corrmeas(&obs_, nav_.get(), azel, &opt_, &grid_, &status, r, amb_reset, 0);
    }

    std::unique_ptr<nav_data_t> nav_;
    std::vector<stec_record_t> stec_;
    stec_grid_point_t gp_{};
    grid_select_t grid_{};
    ssr_sat_t* ssr_ = nullptr;
    proc_options_t opt_{};
    obs_record_t obs_{};
};

TEST_F(OsrCorrections, BiasSignalsByFamily) {
    list({"1X", "2L", "5X", "7Q"});
    EXPECT_EQ(osr_bias_signal(ssr_, code_of("1C")), code_of("1X"));
    EXPECT_EQ(osr_bias_signal(ssr_, code_of("1X")), code_of("1X"));
    EXPECT_EQ(osr_bias_signal(ssr_, code_of("2S")), code_of("2L"));
    EXPECT_EQ(osr_bias_signal(ssr_, code_of("5I")), code_of("5X"));
    EXPECT_EQ(osr_bias_signal(ssr_, code_of("7Q")), code_of("7Q"));
    EXPECT_EQ(osr_bias_signal(ssr_, code_of("7I")), 0);
    EXPECT_EQ(osr_bias_signal(ssr_, code_of("1P")), 0);
    EXPECT_EQ(osr_bias_signal(ssr_, code_of("2W")), 0);
    // Mask positions without a signal leave gaps in the list.
    ssr_->sig_codes[1] = 0;
    ssr_->nsig = 3;
    EXPECT_EQ(osr_bias_signal(ssr_, code_of("5Q")), code_of("5X"));

    // "1X" biases for a "1C" observation; a "1P" observation gets none.
    list({"1X", "2W", "5Q"});
    osr_record_t r{};
    ASSERT_EQ(run(&r), 1);
    EXPECT_FLOAT_EQ(r.cbias[0], 0.1f);
    EXPECT_FLOAT_EQ(r.pbias[2], 0.03f);
    obs_.code[0] = code_of("1P");
    ASSERT_EQ(run(&r), 1);
    EXPECT_EQ(r.cbias[0], SSR_INVALID);
    EXPECT_EQ(r.pbias[0], SSR_INVALID);
    EXPECT_DOUBLE_EQ(r.iono, 1.5f);
    // The STEC time became the satellite's ionosphere reference time.
    EXPECT_EQ(ssr_->t0[SSR_STEC].time, kT0.time);
}

TEST_F(OsrCorrections, ConsistencyGates) {
    struct Case {
        const char* name;
        double cbias_age, pbias_age;  // s before the observation
        double stec_dt, orbit_dt;     // STEC time after the phase-bias and orbit times
        int format, posopt10;
        int expect;
    };
    const Case cases[] = {
        {"bias age 120 s", 120, 120, 0, 0, 5, 0, 1},
        {"code bias 121 s old", 121, 120, 0, 0, 5, 0, 0},
        {"phase bias 121 s old", 120, 121, 0, 0, 5, 0, 0},
        {"format not compact SSR", 10, 10, 0, 0, 4, 0, 0},
        {"phase bias 1 s older than code bias", 9, 10, 0, 0, 5, 0, 0},
        {"the same allowed by pos1-posopt10", 9, 10, 0, 0, 5, 1, 1},
        {"phase bias 31 s older, pos1-posopt10", 9, 40, 0, 0, 5, 1, 0},
        {"STEC before the phase bias", 10, 10, -1, 0, 5, 0, 0},
        {"STEC 29.9 s after the phase bias", 40, 40, 29.9, 0, 5, 0, 1},
        {"STEC 30 s after the phase bias", 40, 40, 30, 0, 5, 0, 0},
        {"STEC 30 s from the orbit", 10, 10, 0, 30, 5, 0, 1},
        {"STEC 30.5 s from the orbit", 10, 10, 0, 30.5, 5, 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.name);
        nav_->corr_mode = c.format;
        korvane::scenario::set_switch(&opt_, "pos1-posopt10", c.posopt10);
        ssr_->t0[SSR_CBIAS] = time_add_seconds(obs_.time, -c.cbias_age);
        ssr_->t0[SSR_PBIAS] = time_add_seconds(obs_.time, -c.pbias_age);
        stec_[0].time = time_add_seconds(ssr_->t0[SSR_PBIAS], c.stec_dt);
        ssr_->t0[SSR_ORBIT] = time_add_seconds(stec_[0].time, -c.orbit_dt);
        osr_record_t r{};
        EXPECT_EQ(run(&r), c.expect);
        // A stale bias keeps the satellite out until new biases arrive: both times are cleared.
        const bool stale = c.cbias_age > 120 || c.pbias_age > 120;
        EXPECT_EQ(ssr_->t0[SSR_CBIAS].time == 0, stale);
        EXPECT_EQ(ssr_->t0[SSR_PBIAS].time == 0, stale);
        if (stale) {
            ssr_->t0[SSR_CBIAS] = ssr_->t0[SSR_PBIAS] = kT0;
            ssr_->t0[SSR_CBIAS].time = 0;
            EXPECT_EQ(run(&r), 0);
        }
    }
    // No STEC for the satellite at the grid point.
    SetUp();
    stec_[0].sat = kSat + 1;
    osr_record_t r{};
    EXPECT_EQ(run(&r), 0);
}

// Each switch of the corrections, set by the name a profile gives it, changes what it names and
// its neighbours in the option table change nothing.
TEST_F(OsrCorrections, ProfileSwitchesReachTheirCorrections) {
    using korvane::scenario::set_switch;
    struct Case {
        const char* name;
        const char* option;
        int value;
        double pbias_lag;  // s the phase bias is older than the code bias
        bool accepted;     // corrmeas takes the satellite
        double ant_corr;   // m on slot 0: the antenna's phase-centre variation of 0.01 m or none
        bool drift;        // ionospheric drift compensation on slot 0
    };
    const Case cases[] = {
        {"no switch", "pos1-posopt1", 0, 0, true, 0.0, false},
        {"antenna model, pos1-posopt2", "pos1-posopt2", 1, 0, true, 0.01, false},
        {"wind-up switch leaves the antenna", "pos1-posopt3", 1, 0, true, 0.0, false},
        {"drift compensation, pos1-posopt6 ssr", "pos1-posopt6", 1, 0, true, 0.0, true},
        {"partial resolution leaves the drift", "pos1-posopt7", 1, 0, true, 0.0, false},
        {"bias window, pos1-posopt10", "pos1-posopt10", 1, 1, true, 0.0, false},
        {"GPS frequencies l1+l2 keep the window shut", "pos1-posopt11", 2, 1, false, 0.0, false},
        {"GPS frequencies l1+l5 keep the window shut", "pos1-posopt11", 3, 1, false, 0.0, false},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.name);
        opt_.frequency = 2;
        list({"1C", "2W"});
        for (double& v : opt_.pcvr[0].var[0]) v = 0.01;
        set_switch(&opt_, c.option, c.value);
        ssr_->t0[SSR_PBIAS] = time_add_seconds(ssr_->t0[SSR_CBIAS], -c.pbias_lag);
        stec_[0].time = ssr_->t0[SSR_PBIAS];
        // A drift rate learnt from earlier updates, and no new update since.
        IonoDriftState& d = engine_state().cssr.drift[0][kSat - 1];
        d.drift_ref_time = stec_[0].time;
        d.drift_rate[0] = 1e-4;
        osr_record_t r{};
        ASSERT_EQ(run(&r), c.accepted ? 1 : 0);
        if (!c.accepted) continue;
        EXPECT_NEAR(r.ant_corr[0], c.ant_corr, 1e-12);
        EXPECT_EQ(r.iono_comp[0] != 0.0, c.drift);
    }
}

TEST_F(OsrCorrections, DriftFromSsrUpdatesFillsReferencesFirst) {
    opt_.frequency = 2;
    korvane::scenario::set_switch(&opt_, "pos1-posopt6", 1);
    list({"1C", "2W"});
    const int amb_reset[3] = {};
    sat_status_t status{};
    const double q = std::pow(wavelength_of_freq(kSat, 1) / wavelength_of_freq(kSat, 0), 2);
    const double c = -(1.0 - q) * 0.7792207792207793;
    const double stec[3] = {1.0, 1.2, 1.5};
    const double pb[3][3] = {{0.11, 0.21, 0}, {0.12, 0.23, 0}, {0.13, 0.22, 0}};
    IonoDriftState& d = engine_state().cssr.drift[0][kSat - 1];
    for (int u = 0; u < 3; u++) {
        stec_[0].time = time_add_seconds(kT0, 30.0 * u);
        obs_.time = time_add_seconds(stec_[0].time, 5.0);
        double comp[3] = {};
        iono_drift_comp(nav_.get(), 0, &obs_, kSat, stec[u], pb[u], comp, amb_reset, &opt_, &status, 0);
        if (u < 2) {
            // The first nf updates only take references, one slot each.
            EXPECT_EQ(d.drift_rate[0], 0.0) << u;
            EXPECT_EQ(d.drift_ref[u], pb[u][u]);
        }
    }
    // Previous references are the first two updates' values (slot 0 from the first, slot 1 from
    // the second), the STEC kept was the second's.
    const double expected = ((c * 1.5 + 0.13 - 0.22) - (c * 1.2 + 0.11 - 0.23)) / 30.0;
    EXPECT_NEAR(d.drift_rate[0], expected, 1e-15);
}

TEST_F(OsrCorrections, DriftRateLimitAndAmbiguityResets) {
    korvane::scenario::set_switch(&opt_, "pos1-posopt6", 1);
    list({"1C", "2W", "5Q"});
    sat_status_t status{};
    const double l0 = wavelength_of_freq(kSat, 0);
    const double q1 = std::pow(wavelength_of_freq(kSat, 1) / l0, 2);
    int freq5 = 0;
    obs_code_to_text(code_of("5Q"), &freq5);
    const double q2 = std::pow(wavelength_of_freq(kSat, freq5 - 1) / l0, 2);
    IonoDriftState& d = engine_state().cssr.drift[0][kSat - 1];
    d.drift_ref_time = kT0;
    stec_[0].time = kT0;  // no new update
    obs_.time = time_add_seconds(kT0, 10.0);
    // The largest rate that passes: 0.008 m/s of ionosphere.
    double r = 0.008 * (1.0 - q1) * 0.7792207792207793;
    while (std::fabs(r / ((1.0 - q1) * 0.7792207792207793)) > 0.008) r = std::nextafter(r, 0.0);
    d.drift_rate[0] = r;
    d.drift_rate[1] = 1e-4;
    const int none[3] = {};
    double comp[3] = {};
    iono_drift_comp(nav_.get(), 0, &obs_, kSat, 1.0, nullptr, comp, none, &opt_, &status, 0);
    EXPECT_DOUBLE_EQ(comp[0], r * 10.0 / (1.0 - q1));
    EXPECT_DOUBLE_EQ(comp[1], q1 * r * 10.0 / (1.0 - q1));
    EXPECT_DOUBLE_EQ(comp[2], q2 * 1e-4 * 10.0 / (1.0 - q2));
    d.drift_rate[0] = r * (1.0 + 1e-9);
    double comp2[3] = {};
    iono_drift_comp(nav_.get(), 0, &obs_, kSat, 1.0, nullptr, comp2, none, &opt_, &status, 0);
    EXPECT_EQ(comp2[1], 0.0);
    EXPECT_DOUBLE_EQ(comp2[0], 1e-4 * 10.0 / (1.0 - q2));  // from the second pair
    // An ambiguity reset on slot 2 clears the rate of its own pair.
    d.drift_rate[0] = 1e-4;
    const int reset2[3] = {0, 0, 1};
    double comp3[3] = {};
    iono_drift_comp(nav_.get(), 0, &obs_, kSat, 1.0, nullptr, comp3, reset2, &opt_, &status, 0);
    EXPECT_EQ(d.drift_rate[0], 1e-4);
    EXPECT_EQ(d.drift_rate[1], 0.0);
    EXPECT_NE(comp3[1], 0.0);
    EXPECT_EQ(comp3[2], 0.0);
}

TEST_F(OsrCorrections, DriftFromTheRoversPhases) {
    korvane::scenario::set_switch(&opt_, "pos1-posopt6", 2);
    opt_.frequency = 2;
    sat_status_t status{};
    const int none[3] = {};
    const double* lam = nav_->lam[kSat - 1];
    double comp[3] = {};
    iono_drift_comp(nav_.get(), 0, &obs_, kSat, 1.0, nullptr, comp, none, &opt_, &status, 0);
    EXPECT_EQ(comp[1], 0.0);  // references just taken
    // The ionosphere grows by 5 cm on L1: the geometry-free phase changes by -(1 - q) 5 cm.
    const double q = (lam[1] / lam[0]) * (lam[1] / lam[0]);
    obs_.L[0] -= 0.05 / lam[0];
    obs_.L[1] -= q * 0.05 / lam[1];
    iono_drift_comp(nav_.get(), 0, &obs_, kSat, 1.0, nullptr, comp, none, &opt_, &status, 0);
    EXPECT_NEAR(comp[0], -0.05, 1e-6);
    EXPECT_NEAR(comp[1], -q * 0.05, 1e-6);
    // A slip on slot 1 latches until the next STEC update.
    status.slip[1] = 1;
    double comp2[3] = {};
    iono_drift_comp(nav_.get(), 0, &obs_, kSat, 1.0, nullptr, comp2, none, &opt_, &status, 0);
    status.slip[1] = 0;
    iono_drift_comp(nav_.get(), 0, &obs_, kSat, 1.0, nullptr, comp2, none, &opt_, &status, 0);
    EXPECT_EQ(comp2[1], 0.0);
    stec_[0].time = time_add_seconds(kT0, 30.0);
    iono_drift_comp(nav_.get(), 0, &obs_, kSat, 1.0, nullptr, comp2, none, &opt_, &status, 0);
    EXPECT_EQ(engine_state().cssr.drift[0][kSat - 1].drift_slip[1], 0);
}

}  // namespace
}  // namespace korvane::clas
