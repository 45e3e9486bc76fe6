#include "clas/models/ephemeris.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

constexpr int kWeek = 2400;
constexpr double kToe = 302400.0;

// A realistic GPS-like orbit; the orbit itself is checked against the interface documents by
// the engine probe's oracle, these tests cover selection, dispatch and bad input.
broadcast_eph_t make_eph(int sat, int iode, double toe_offset) {
    broadcast_eph_t e{};
    e.sat = sat;
    e.iode = iode;
    e.week = kWeek;
    e.toes = kToe + toe_offset;
    e.toe = e.toc = gps_week_to_time(kWeek, e.toes);
    e.A = 5153.655 * 5153.655;
    e.e = 0.0121;
    e.i0 = 0.961;
    e.OMG0 = -2.215;
    e.omg = 0.8712;
    e.M0 = 1.3011;
    e.f0 = -1.23e-4;
    e.f1 = -4.2e-12;
    return e;
}

class Ephemeris : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        nav_ = std::make_unique<nav_data_t>();
        char name[] = "/tmp/korvane-ephXXXXXX";
        dir_ = mkdtemp(name);
        set_slots({});
    }
    void TearDown() override {
        engine_state_reset();
        fs::remove_all(dir_);
    }
    // The navigation data's slots hold exactly these records.
    void set_slots(std::vector<broadcast_eph_t> records) {
        slots_ = std::move(records);
        nav_->eph = slots_.data();
        nav_->n = static_cast<int>(slots_.size());
    }
    void trace_to_file(int level) { trace_.emplace(level, dir_ / "trace"); }
    std::string trace_text() { return trace_->text(); }
    std::optional<testsupport::TraceCapture> trace_;
    gnss_time_t at(double offset) const { return gps_week_to_time(kWeek, kToe + offset); }

    std::unique_ptr<nav_data_t> nav_;
    std::vector<broadcast_eph_t> slots_;
    fs::path dir_;
};

TEST_F(Ephemeris, SelectionWindowsAreInclusive) {
    const int gps = sat_index_from_prn(SYS_GPS, 7), gal = sat_index_from_prn(SYS_GAL, 11),
              qzs = sat_index_from_prn(SYS_QZS, 194);
    struct Case {
        int sat;
        double age;
        bool found;
    } cases[] = {
        {gps, 7201.0, true},     {gps, -7201.0, true},  {gps, 7201.001, false},
        {gps, -7201.001, false}, {qzs, 7201.0, true},   {qzs, 7201.001, false},
        {gal, 10801.0, true},    {gal, -10801.0, true}, {gal, 10801.001, false},
    };
    for (const Case& c : cases) {
        set_slots({make_eph(c.sat, 5, 0.0)});
        EXPECT_EQ(seleph(at(c.age), c.sat, -1, nav_.get()) != nullptr, c.found) << c.sat << " " << c.age;
        EXPECT_EQ(seleph(at(c.age), c.sat, 5, nav_.get()) != nullptr, c.found) << c.sat << " " << c.age;
    }
}

TEST_F(Ephemeris, SelectionPrefersNearestThenLaterAndSkipsStaleIode) {
    const int sat = 3;
    // Two records 600 s either side of teph: the later slot wins a tie.
    set_slots({make_eph(sat, 10, -600.0), make_eph(sat, 11, 600.0), make_eph(4, 12, 0.0)});
    EXPECT_EQ(seleph(at(0), sat, -1, nav_.get()), &slots_[1]);
    set_slots({make_eph(sat, 11, 600.0), make_eph(sat, 10, -600.0)});
    EXPECT_EQ(seleph(at(0), sat, -1, nav_.get()), &slots_[1]);
    // The nearest record, whatever its place.
    set_slots({make_eph(sat, 10, 300.0), make_eph(sat, 11, 900.0)});
    EXPECT_EQ(seleph(at(0), sat, -1, nav_.get()), &slots_[0]);
    // Asked IODE: the first record is outside the window and is passed over for the second.
    set_slots({make_eph(sat, 20, -8000.0), make_eph(sat, 21, 0.0), make_eph(sat, 20, 100.0)});
    EXPECT_EQ(seleph(at(0), sat, 20, nav_.get()), &slots_[2]);
    EXPECT_EQ(seleph(at(0), sat, 22, nav_.get()), nullptr);
    // Empty slots and other satellites are never taken.
    EXPECT_EQ(seleph(at(0), 5, -1, nav_.get()), nullptr);
}

TEST_F(Ephemeris, MissingEphemerisIsTraced) {
    trace_to_file(2);
    EXPECT_EQ(seleph(at(0), 9, 17, nav_.get()), nullptr);
    EXPECT_EQ(trace_text(), "2 no broadcast ephemeris: 2026/01/07 12:00:00 sat= 9 iode= 17\n");
}

TEST_F(Ephemeris, ClockRemovesItsOwnBiasFromTheTime) {
    broadcast_eph_t e = make_eph(1, 1, 0.0);
    e.f0 = 1e-3;
    e.f1 = 1e-9;
    e.f2 = 1e-15;
    // The polynomial runs on satellite time t = 100 - dts(t); its bias is taken out once.
    double t = 100.0;
    for (int i = 0; i < 3; i++) t = 100.0 - (e.f0 + e.f1 * t + e.f2 * t * t);
    EXPECT_NEAR(eph2clk(at(100.0), &e), e.f0 + e.f1 * t + e.f2 * t * t, 1e-18);
    set_slots({e});
    double dts = 0.0;
    EXPECT_EQ(ephclk(at(100.0), at(0.0), 1, nav_.get(), &dts), 1);
    EXPECT_DOUBLE_EQ(dts, eph2clk(at(100.0), &e));
    EXPECT_EQ(ephclk(at(100.0), at(0.0), 2, nav_.get(), &dts), 0);   // no record
    EXPECT_EQ(ephclk(at(100.0), at(0.0), 0, nav_.get(), &dts), 0);   // no system
    EXPECT_EQ(ephclk(at(100.0), at(0.0), 82, nav_.get(), &dts), 0);  // past the index space
}

TEST_F(Ephemeris, AccuracyIndexes) {
    struct Case {
        int sys, index;
        double sigma;
    } cases[] = {
        {SYS_GPS, 0, 2.4},   {SYS_GPS, 14, 6144.0},  {SYS_GPS, 15, 6144.0},  {SYS_GPS, -1, 6144.0},
        {SYS_QZS, 6, 24.0},  {SYS_GAL, 0, 0.0},      {SYS_GAL, 49, 0.49},    {SYS_GAL, 50, 0.5},
        {SYS_GAL, 74, 0.98}, {SYS_GAL, 75, 1.0},     {SYS_GAL, 99, 1.96},    {SYS_GAL, 100, 2.0},
        {SYS_GAL, 125, 6.0}, {SYS_GAL, 126, 6144.0}, {SYS_GAL, 255, 6144.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(var_uraeph(c.index, c.sys), c.sigma * c.sigma, 1e-9 * c.sigma * c.sigma)
            << c.sys << " " << c.index;
    }
    EXPECT_EQ(var_uraeph(126, SYS_GAL), 37748736.0);
    EXPECT_EQ(var_uraeph(15, SYS_GPS), 37748736.0);
    // Accuracy to index: the smallest class that covers the value.
    struct Back {
        int sys;
        double value;
        int index;
    } back[] = {
        {SYS_GPS, 2.4, 0},     {SYS_GPS, 2.41, 1},   {SYS_GPS, 6144.0, 14}, {SYS_GPS, 7000.0, 15},
        {SYS_GAL, -0.01, 255}, {SYS_GAL, 0.3, 30},   {SYS_GAL, 0.51, 51},   {SYS_GAL, 1.5, 88},
        {SYS_GAL, 6.0, 125},   {SYS_GAL, 6.01, 255},
    };
    for (const Back& b : back) EXPECT_EQ(ura_index(b.value, b.sys), b.index) << b.sys << " " << b.value;
}

TEST_F(Ephemeris, BadOrbitsGiveZerosOrFail) {
    broadcast_eph_t e = make_eph(1, 1, 0.0);
    e.A = 0.0;
    double rs[3] = {1, 2, 3}, dts = 4, var = 5;
    EXPECT_EQ(eph2pos(at(0), &e, rs, &dts, &var), 1);
    EXPECT_EQ(rs[0], 0.0);
    EXPECT_EQ(rs[1], 0.0);
    EXPECT_EQ(rs[2], 0.0);
    EXPECT_EQ(dts, 0.0);
    EXPECT_EQ(var, 0.0);

    // Near-parabolic: Newton's method from E = M overshoots and wanders past the step limit.
    e = make_eph(1, 1, 0.0);
    e.e = 0.99;
    e.M0 = 0.075;
    trace_to_file(2);
    rs[0] = 7.0;
    EXPECT_EQ(eph2pos(at(0), &e, rs, &dts, &var), 0);
    EXPECT_EQ(rs[0], 7.0);
    EXPECT_EQ(trace_text(), "2 kepler iteration overflow sat= 1\n");

    // Satellites outside the index space have no position.
    set_slots({make_eph(1, 1, 0.0)});
    double r6[6], d2[2];
    int svh = 0;
    for (int sat : {0, 82, -1}) {
        EXPECT_EQ(satpos(at(0), at(0), sat, EPHOPT_BRDC, nav_.get(), r6, d2, &var, &svh), 0) << sat;
        EXPECT_EQ(svh, -1);
    }
}

TEST_F(Ephemeris, OptionsWithoutTheirDataFailUnhealthy) {
    broadcast_eph_t e = make_eph(1, 1, 0.0);
    e.svh = 0;
    set_slots({e});
    double want[6], wd[2], wv;
    int svh = 7;
    ASSERT_EQ(satpos(at(10), at(0), 1, EPHOPT_BRDC, nav_.get(), want, wd, &wv, &svh), 1);
    EXPECT_EQ(svh, 0);
    // SBAS with an empty correction set still leaves the broadcast position for the caller.
    double rs[6] = {}, dts[2] = {}, var = 0.0;
    EXPECT_EQ(satpos(at(10), at(0), 1, EPHOPT_SBAS, nav_.get(), rs, dts, &var, &svh), 0);
    EXPECT_EQ(svh, -1);
    for (int i = 0; i < 6; i++) EXPECT_EQ(rs[i], want[i]);
    EXPECT_EQ(dts[0], wd[0]);
    for (int opt : {EPHOPT_SSRAPC, EPHOPT_SSRCOM}) {  // no SSR record: fails, health as broadcast
        EXPECT_EQ(satpos(at(10), at(0), 1, opt, nav_.get(), rs, dts, &var, &svh), 0) << opt;
    }
    for (int opt : {EPHOPT_PREC, EPHOPT_LEX, 6, -1}) {
        svh = 0;
        EXPECT_EQ(satpos(at(10), at(0), 1, opt, nav_.get(), rs, dts, &var, &svh), 0) << opt;
        EXPECT_EQ(svh, -1) << opt;
    }
}

TEST_F(Ephemeris, EpochPositionsAtTransmissionTime) {
    broadcast_eph_t zero_clock = make_eph(2, 1, 0.0);
    zero_clock.f0 = zero_clock.f1 = 0.0;
    zero_clock.e = 0.0;  // no relativistic term either: the clock is exactly 0
    zero_clock.sva = 2;
    set_slots({make_eph(1, 1, 0.0), zero_clock});
    const double pr = 2.2e7;
    std::vector<obs_record_t> obs(SATPOSS_MAX_OBS + 2);
    for (auto& o : obs) {
        o.time = at(0);
        o.sat = 1;
        o.P[0] = pr;
    }
    obs[1].P[0] = 0.0;  // the second frequency's range stands in
    obs[1].P[1] = pr;
    obs[2].P[0] = 0.0;  // no range at all
    obs[3].sat = 2;
    obs[4].sat = 5;  // no ephemeris
    const int n = static_cast<int>(obs.size());
    std::vector<double> rs(6 * n, 9.0), dts(2 * n, 9.0), var(n, 9.0);
    std::vector<int> svh(n, 9);
    satposs(at(0), obs.data(), n, nav_.get(), EPHOPT_BRDC, rs.data(), dts.data(), var.data(), svh.data());

    // The first observation by hand: transmission time corrected by the satellite clock.
    double dt = 0.0;
    ASSERT_EQ(ephclk(time_add_seconds(at(0), -pr / SPEED_OF_LIGHT), at(0), 1, nav_.get(), &dt), 1);
    const gnss_time_t tx = time_add_seconds(at(0), -pr / SPEED_OF_LIGHT - dt);
    double want[6], wd[2], wv;
    int wh;
    ASSERT_EQ(satpos(tx, at(0), 1, EPHOPT_BRDC, nav_.get(), want, wd, &wv, &wh), 1);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(rs[i], want[i]);
        EXPECT_EQ(rs[6 + i], want[i]);  // P[1] used
        EXPECT_EQ(rs[12 + i], 0.0);     // cleared
        EXPECT_EQ(rs[24 + i], 0.0);
    }
    EXPECT_EQ(dts[0], wd[0]);
    EXPECT_EQ(var[0], wv);
    EXPECT_EQ(var[2], 0.0);
    EXPECT_EQ(svh[2], 0);
    // A clock of exactly 0 falls back to the broadcast clock with 30 m; only that observation.
    EXPECT_EQ(dts[6], 0.0);
    EXPECT_EQ(var[3], 900.0);
    EXPECT_EQ(var[5], wv);
    EXPECT_NE(rs[18], 0.0);
    EXPECT_EQ(svh[4], 0);  // no clock: skipped before satpos
    // Past the buffer: cleared outputs, nothing computed.
    EXPECT_EQ(rs[6 * SATPOSS_MAX_OBS], 0.0);
    EXPECT_EQ(var[SATPOSS_MAX_OBS + 1], 0.0);
    EXPECT_EQ(svh[SATPOSS_MAX_OBS + 1], 0);
    EXPECT_NE(var[SATPOSS_MAX_OBS - 1], 0.0);
}

}  // namespace
}  // namespace korvane::clas
