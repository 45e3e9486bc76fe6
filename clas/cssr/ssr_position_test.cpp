#include "clas/cssr/ssr_position.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/models/ephemeris.h"

namespace korvane::clas {
namespace {

constexpr int kWeek = 2400;
constexpr int kSat = 1;

class SsrPosition : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        nav_ = std::make_unique<nav_data_t>();
        opt_ = std::make_unique<proc_options_t>();
        use_toe(302400.0);
        const double rr[3] = {-3961904.0, 3348993.0, 3698211.0};
        saveposition(rr);
    }
    void TearDown() override { engine_state_reset(); }

    // One GPS ephemeris (IODE 5) at toe and SSR corrections of both channels referring to it.
    void use_toe(double toe_sow) {
        toe_ = gps_week_to_time(kWeek, toe_sow);
        broadcast_eph_t e{};
        e.sat = kSat;
        e.iode = 5;
        e.toe = e.toc = toe_;
        e.toes = toe_sow;
        e.A = 5153.655 * 5153.655;
        e.e = 0.0121;
        e.i0 = 0.961;
        e.OMG0 = -2.215;
        e.omg = 0.8712;
        e.M0 = 1.3011;
        e.f0 = -1.23e-4;
        slots_.assign(1, e);
        nav_->eph = slots_.data();
        nav_->n = 1;
        for (auto& channel : nav_->ssr_ch) {
            ssr_sat_t& s = channel[kSat - 1];
            s = ssr_sat_t{};
            s.iode = 5;
            s.t0[SSR_ORBIT] = s.t0[SSR_CLOCK] = toe_;
            s.deph[0] = 0.5;
            s.deph[1] = -0.25;
            s.deph[2] = 0.125;
            s.dclk[0] = 0.75;
        }
    }
    ssr_sat_t& ssr(int channel = 0) { return nav_->ssr_ch[channel][kSat - 1]; }
    gnss_time_t at(double s) const { return time_add_seconds(toe_, s); }
    int position(gnss_time_t t, double* rs, double* dts, double* var, int* svh) {
        return satpos(t, toe_, kSat, EPHOPT_SSRAPC, nav_.get(), rs, dts, var, svh);
    }

    std::unique_ptr<nav_data_t> nav_;
    std::unique_ptr<proc_options_t> opt_;
    std::vector<broadcast_eph_t> slots_;
    gnss_time_t toe_{};
};

TEST_F(SsrPosition, CorrectionsAlongTheOrbitFrame) {
    double rs[6], dts[2], var;
    int svh = 9;
    ASSERT_EQ(position(at(10), rs, dts, &var, &svh), 1);
    double rb[6], db[2], vb;
    int hb;
    ASSERT_EQ(ephpos(at(10), toe_, kSat, nav_.get(), 5, rb, db, &vb, &hb), 1);
    // The applied shift has the radial, along and cross parts of -deph in the satellite's frame.
    double d[3], cr[3];
    for (int i = 0; i < 3; i++) d[i] = rs[i] - rb[i];
    cr[0] = rb[1] * rb[5] - rb[2] * rb[4];
    cr[1] = rb[2] * rb[3] - rb[0] * rb[5];
    cr[2] = rb[0] * rb[4] - rb[1] * rb[3];
    const double nv = std::sqrt(rb[3] * rb[3] + rb[4] * rb[4] + rb[5] * rb[5]);
    const double nc = std::sqrt(cr[0] * cr[0] + cr[1] * cr[1] + cr[2] * cr[2]);
    EXPECT_NEAR((d[0] * rb[3] + d[1] * rb[4] + d[2] * rb[5]) / nv, 0.25, 1e-6);
    EXPECT_NEAR((d[0] * cr[0] + d[1] * cr[1] + d[2] * cr[2]) / nc, -0.125, 1e-6);
    EXPECT_NEAR(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), std::sqrt(0.25 + 0.0625 + 0.015625),
                1e-8);
    EXPECT_NEAR(dts[0], db[0] + 0.75 / SPEED_OF_LIGHT, 1e-18);
    EXPECT_EQ(var, 0.0225);  // URA 0
    EXPECT_EQ(svh, 0);
}

TEST_F(SsrPosition, AgesRatesAndLimits) {
    struct Case {
        double orbit_age, clock_age;
        double deph0, dclk0;
        int ok;
    } cases[] = {
        {240.0, 0.0, 0.5, 0.75, 1},  {240.001, 0.0, 0.5, 0.75, 0}, {-240.001, 0.0, 0.5, 0.75, 0},
        {0.0, 120.0, 0.5, 0.75, 1},  {0.0, 120.001, 0.5, 0.75, 0}, {0.0, 0.0, 50.0, 0.75, 1},
        {0.0, 0.0, 50.001, 0.75, 0}, {0.0, 0.0, 0.5, -30.0, 1},    {0.0, 0.0, 0.5, 30.001, 0},
    };
    for (const Case& c : cases) {
        ssr().t0[SSR_ORBIT] = at(-c.orbit_age);
        ssr().t0[SSR_CLOCK] = at(-c.clock_age);
        ssr().deph[0] = c.deph0;  // the whole orbit correction is radial here
        ssr().deph[1] = ssr().deph[2] = 0.0;
        ssr().dclk[0] = c.dclk0;
        double rs[6], dts[2], var;
        int svh = 0;
        EXPECT_EQ(position(at(0), rs, dts, &var, &svh), c.ok)
            << c.orbit_age << " " << c.clock_age << " " << c.deph0;
        EXPECT_EQ(svh, c.ok ? 0 : -1);
    }
    // An update interval below 1 s is not applied; 2 s moves the reference by 1 s.
    ssr().t0[SSR_ORBIT] = ssr().t0[SSR_CLOCK] = at(0);
    ssr().deph[0] = 0.5;
    ssr().dclk[0] = 0.75;
    ssr().dclk[1] = 0.01;
    double r0[6], d0[2], rh[6], dh[2], r2[6], d2[2], var;
    int svh;
    ASSERT_EQ(position(at(10), r0, d0, &var, &svh), 1);
    ssr().udi[SSR_CLOCK] = 0.5;
    ASSERT_EQ(position(at(10), rh, dh, &var, &svh), 1);
    ssr().udi[SSR_CLOCK] = 2.0;
    ASSERT_EQ(position(at(10), r2, d2, &var, &svh), 1);
    EXPECT_EQ(dh[0], d0[0]);
    EXPECT_NEAR((d0[0] - d2[0]) * SPEED_OF_LIGHT, 0.01, 1e-9);
}

TEST_F(SsrPosition, UraVariance) {
    EXPECT_EQ(ssr_ura_variance(0), 0.0225);
    EXPECT_EQ(ssr_ura_variance(-3), 0.0225);
    EXPECT_NEAR(ssr_ura_variance(7), 1.75e-3 * 1.75e-3, 1e-18);  // class 0, value 7
    EXPECT_NEAR(ssr_ura_variance(9), (3.0 * 1.25 - 1.0) * (3.0 * 1.25 - 1.0) * 1e-6, 1e-15);
    EXPECT_NEAR(ssr_ura_variance(62), 29.88262225, 1e-9);
    EXPECT_EQ(ssr_ura_variance(63), 5.4665 * 5.4665);
}

TEST_F(SsrPosition, ZeroSavedPositionOrMissingDataFails) {
    double rs[6], dts[2], var;
    int svh;
    const double zero[3] = {};
    saveposition(zero);
    EXPECT_EQ(position(at(0), rs, dts, &var, &svh), 0);
    EXPECT_EQ(satpos_ssr_sis(at(0), at(0), kSat, opt_.get(), nav_.get(), 0), 0);
    const double rr[3] = {-3961904.0, 3348993.0, 3698211.0};
    saveposition(rr);
    EXPECT_EQ(satpos_ssr_sis(at(0), at(0), kSat, opt_.get(), nav_.get(), 0), 1);
    // Another satellite has no corrections; a missing clock fails too.
    EXPECT_EQ(satpos(at(0), toe_, 2, EPHOPT_SSRAPC, nav_.get(), rs, dts, &var, &svh), 0);
    ssr().t0[SSR_CLOCK] = gnss_time_t{};
    EXPECT_EQ(position(at(0), rs, dts, &var, &svh), 0);
    // The SIS age check drops stale corrections.
    ssr().t0[SSR_CLOCK] = at(-121);
    EXPECT_EQ(satpos_ssr_sis(at(0), at(0), kSat, opt_.get(), nav_.get(), 0), 0);
    EXPECT_EQ(ssr().t0[SSR_ORBIT].time, 0);
    EXPECT_EQ(ssr().t0[SSR_CLOCK].time, 0);
}

TEST_F(SsrPosition, ChannelSelectsTheRecords) {
    ssr(1).t0[SSR_ORBIT] = gnss_time_t{};
    double rs[6], dts[2], var;
    int svh;
    EXPECT_EQ(get_cssr_channel(), 0);
    EXPECT_EQ(position(at(0), rs, dts, &var, &svh), 1);
    set_cssr_channel(1);
    EXPECT_EQ(position(at(0), rs, dts, &var, &svh), 0);
    set_cssr_channel(2);  // not a channel: ignored
    EXPECT_EQ(get_cssr_channel(), 1);
}

// The jump of orbit minus clock across a correction change: a pre-change value with the orbit
// 25 s ahead of the clock, then a new correction with equal reference times.
TEST_F(SsrPosition, SignalInSpaceJump) {
    struct Case {
        double toe_sow;  // ephemeris and pre-change clock reference
        double step;     // seconds to the new correction
        bool measured;
    } cases[] = {
        {302400.0, 5.0, true},
        {302400.0, 6.0, false},
        {604798.0, 5.0, true},  // 2 s before the week end, the change 3 s into the next week
    };
    for (const Case& c : cases) {
        engine_state_reset();
        const double rr[3] = {-3961904.0, 3348993.0, 3698211.0};
        saveposition(rr);
        use_toe(c.toe_sow);
        ssr().t0[SSR_ORBIT] = at(-25.0);
        ASSERT_EQ(satpos_ssr_sis(at(0), at(0), kSat, opt_.get(), nav_.get(), 0), 1);
        double orbit0, clock0;
        sis_entry_t* e = sis_history_lookup(std::fmod(c.toe_sow, 604800.0), kSat, 0, &orbit0, &clock0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->prevsis_tow, c.toe_sow);
        EXPECT_EQ(e->iode, 5);
        EXPECT_DOUBLE_EQ(e->prevsis, orbit0 - clock0);

        ssr().t0[SSR_ORBIT] = ssr().t0[SSR_CLOCK] = at(c.step);
        ssr().deph[0] = 1.5;
        ssr().dclk[0] = -0.5;
        ASSERT_EQ(satpos_ssr_sis(at(c.step), at(c.step), kSat, opt_.get(), nav_.get(), 0), 1);
        double orbit1, clock1;
        e = sis_history_lookup(e->tow, kSat, 0, &orbit1, &clock1);
        EXPECT_EQ(clock1, -0.5);
        if (c.measured) {
            EXPECT_DOUBLE_EQ(e->currsis, (orbit1 - clock1) - (orbit0 - clock0)) << c.toe_sow;
            EXPECT_EQ(e->currsis_tow, std::fmod(c.toe_sow + c.step, 604800.0));
        } else {
            EXPECT_EQ(e->currsis_tow, -1.0);
        }
        // A lookup at another time of week gives nothing.
        double o, k;
        sis_history_lookup(e->tow + 1.0, kSat, 0, &o, &k);
        EXPECT_EQ(o, 0.0);
        EXPECT_EQ(k, 0.0);
    }
    // With the bookkeeping switched off only the values are recorded.
    engine_state_reset();
    const double rr[3] = {-3961904.0, 3348993.0, 3698211.0};
    saveposition(rr);
    use_toe(302400.0);
    opt_->posopt[POSOPT_NO_IODE_CONTINUITY] = 1;
    ssr().t0[SSR_ORBIT] = at(-25.0);
    ASSERT_EQ(satpos_ssr_sis(at(0), at(0), kSat, opt_.get(), nav_.get(), 0), 1);
    double o, k;
    EXPECT_EQ(sis_history_lookup(302400.0, kSat, 0, &o, &k)->prevsis_tow, -1.0);
    EXPECT_EQ(k, 0.75);
}

// A jump measured at clk_tow is taken off only 30 s after the phase-bias reference, and only
// across a change of ephemeris (IODE 4 before, 5 now in the corrections).
TEST_F(SsrPosition, JumpCompensation) {
    struct Case {
        double sis_tow, pb_tow;
        bool applied;
    } cases[] = {
        {302430.0, 302400.0, true},  {302429.0, 302400.0, false}, {302431.0, 302400.0, false},
        {302400.0, 302400.0, false}, {10.0, 604780.0, true},  // across the week end
    };
    const double rr[3] = {-3961904.0, 3348993.0, 3698211.0};
    for (const Case& c : cases) {
        engine_state_reset();
        saveposition(rr);
        double o, k;
        sis_entry_t* e = sis_history_lookup(0.0, kSat, 1, &o, &k);
        e->currsis_tow = c.sis_tow;
        e->currsis = 0.125;
        e->iode = 4;
        ssr_sat_t s = ssr();
        s.t0[SSR_PBIAS] = gps_week_to_time(kWeek, c.pb_tow);
        double jump = 9.0;
        int diff = 9;
        EXPECT_EQ(adjust_cpc(at(0), kSat, &s, 0, 1.0, 1, &jump, &diff), c.applied ? 0.875 : 1.0) << c.sis_tow;
        EXPECT_EQ(jump, c.applied ? 0.125 : 0.0);
        EXPECT_EQ(diff, c.applied ? 1 : 0);
        EXPECT_EQ(adjust_prc(at(0), kSat, &s, 1, 2.0, 1, &jump, &diff), c.applied ? 1.875 : 2.0);
        // Without a change of ephemeris the step is the satellite's clock, which the phase bias
        // already follows: on a real recording a two-update wander of one satellite's service
        // clock measured as a -0.233 m jump and, taken off for 15 s, cost the fix.
        s.iode = 4;
        EXPECT_EQ(adjust_cpc(at(0), kSat, &s, 0, 1.0, 1, &jump, &diff), 1.0);
        EXPECT_EQ(adjust_prc(at(0), kSat, &s, 1, 2.0, 1, &jump, &diff), 2.0);
        EXPECT_EQ(jump, 0.0);
        EXPECT_EQ(diff, 0);
        // The other channel has no jump.
        EXPECT_EQ(adjust_cpc(at(0), kSat, &s, 0, 1.0, 0, &jump, &diff), 1.0);
    }
}

TEST_F(SsrPosition, RangeAndClockWithThePreviousIode) {
    const double rr[3] = {-3961904.0, 3348993.0, 3698211.0};
    double o, k;
    sis_entry_t* e = sis_history_lookup(0.0, kSat, 0, &o, &k);
    e->iode = 5;
    const gnss_time_t tx = at(-0.07);
    double range = -1.0, dts = 0.0;
    adjust_r_dts(at(0), kSat, nav_.get(), rr, tx, 0, &range, &dts);
    // The broadcast clock (with its relativistic term) at the transmission time less that clock.
    double bclk = 0.0, rs[6], clk[2], var;
    int svh;
    ASSERT_EQ(ephclk(tx, tx, kSat, nav_.get(), &bclk), 1);
    ASSERT_EQ(ephpos(time_add_seconds(tx, -bclk), tx, kSat, nav_.get(), 5, rs, clk, &var, &svh), 1);
    EXPECT_NEAR(dts, 0.75 / SPEED_OF_LIGHT + clk[0], 1e-15);
    EXPECT_GT(range, 2.0e7);
    EXPECT_LT(range, 2.6e7);
    // Without the previous ephemeris only the clock offset is left and the range stays.
    e->iode = 6;
    range = -1.0;
    adjust_r_dts(at(0), kSat, nav_.get(), rr, tx, 0, &range, &dts);
    EXPECT_EQ(range, -1.0);
    EXPECT_EQ(dts, 0.75 / SPEED_OF_LIGHT);
}

// Centre-of-mass corrections add the satellite antenna offset; without wavelengths it is 0.
TEST_F(SsrPosition, CentreOfMassAddsTheAntennaOffset) {
    double r3[6], r4[6], dts[2], var;
    int svh;
    ASSERT_EQ(position(at(10), r3, dts, &var, &svh), 1);
    ASSERT_EQ(satpos(at(10), toe_, kSat, EPHOPT_SSRCOM, nav_.get(), r4, dts, &var, &svh), 1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(r4[i], r3[i]);
    nav_->lam[kSat - 1][0] = SPEED_OF_LIGHT / 1575.42e6;
    nav_->lam[kSat - 1][1] = SPEED_OF_LIGHT / 1227.60e6;
    nav_->pcvs[kSat - 1].off[0][2] = 2.5;
    nav_->pcvs[kSat - 1].off[1][2] = 2.4;
    ASSERT_EQ(satpos(at(10), toe_, kSat, EPHOPT_SSRCOM, nav_.get(), r4, dts, &var, &svh), 1);
    double rb[6], db[2], vb, dant[3];
    int hb;
    ASSERT_EQ(ephpos(at(10), toe_, kSat, nav_.get(), 5, rb, db, &vb, &hb), 1);
    satantoff(at(10), rb, kSat, nav_.get(), dant);
    // Along the nadir axis: C1 2.5 + C2 2.4 with gamma = (f1/f2)^2.
    const double g = (1575.42 / 1227.60) * (1575.42 / 1227.60);
    EXPECT_NEAR(std::sqrt(dant[0] * dant[0] + dant[1] * dant[1] + dant[2] * dant[2]),
                g / (g - 1) * 2.5 - 2.4 / (g - 1), 1e-12);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(r4[i] - r3[i], dant[i], 1e-6);
}

}  // namespace
}  // namespace korvane::clas
