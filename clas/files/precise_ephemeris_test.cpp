#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/models/ephemeris.h"

namespace korvane::clas {
namespace {

constexpr int kWeek = 2400;
constexpr int kEpochs = 13;
constexpr double kStep = 900.0;

// Precise epochs of satellite 1 on a slow straight track, clocks 1e-4 s rising by 1e-9 per epoch.
class PreciseEphemeris : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        nav_ = std::make_unique<nav_data_t>();
        epochs_ = std::make_unique<peph_record_t[]>(kEpochs);
        for (int j = 0; j < kEpochs; ++j) {
            peph_record_t& r = epochs_[j];
            r.time = at(j * kStep);
            r.pos[0][0] = 2.0e7 + 100.0 * j;
            r.pos[0][1] = 1.0e7;
            r.pos[0][2] = 1.5e7;
            r.pos[0][3] = 1e-4 + 1e-9 * j;
            for (int k = 0; k < 3; ++k) r.std[0][k] = 0.02f;
            r.std[0][3] = 1e-10f;
        }
        nav_->peph = epochs_.get();
        nav_->ne = kEpochs;
    }
    void TearDown() override { engine_state_reset(); }
    gnss_time_t at(double s) const { return gps_week_to_time(kWeek, s); }

    std::unique_ptr<nav_data_t> nav_;
    std::unique_ptr<peph_record_t[]> epochs_;
};

TEST_F(PreciseEphemeris, ClockAndVariances) {
    double rs[3], dts, vare, varc;
    // Between epochs 2 and 3, nearer 2: linear clock, the nearer epoch's deviation grown 1 mm/s.
    ASSERT_EQ(pephpos(at(2 * kStep + 300.0), 1, nav_.get(), rs, &dts, &vare, &varc), 1);
    EXPECT_NEAR(dts, 1e-4 + 1e-9 * (2 + 300.0 / kStep), 1e-19);
    const double sd = double(1e-10f) * SPEED_OF_LIGHT + 0.3;
    EXPECT_NEAR(varc, sd * sd, 1e-12);
    EXPECT_NEAR(vare, 3.0 * double(0.02f) * double(0.02f), 1e-12);
    // Before the first epoch the orbit deviation grows by 5e-7 t²/2.
    ASSERT_EQ(pephpos(at(-600.0), 1, nav_.get(), rs, &dts, &vare, &varc), 1);
    const double s0 = std::sqrt(3.0) * double(0.02f) + 5e-7 * 600.0 * 600.0 / 2.0;
    EXPECT_NEAR(vare, s0 * s0, 1e-12);
    // No clock records: the orbit's clock stands.
    double clk = 7.0;
    EXPECT_EQ(pephclk(at(300.0), 1, nav_.get(), &clk, nullptr), 1);
    EXPECT_EQ(clk, 7.0);
}

TEST_F(PreciseEphemeris, FailuresAndSatpos) {
    double rs[6], dts[2], var;
    int svh = 0;
    ASSERT_EQ(satpos(at(3000.0), at(3000.0), 1, EPHOPT_PREC, nav_.get(), rs, dts, &var, &svh), 1);
    EXPECT_EQ(svh, 0);
    // Velocity from the track, and the clock less the orbit's relativistic term.
    EXPECT_NEAR(rs[3], 100.0 / kStep, 1e-3);
    const double r[6] = {rs[0], rs[1], rs[2], rs[3], rs[4], rs[5]};
    const double rel = 2.0 * (r[0] * r[3] + r[1] * r[4] + r[2] * r[5]) / SPEED_OF_LIGHT / SPEED_OF_LIGHT;
    EXPECT_NEAR(dts[0], 1e-4 + 1e-9 * 3000.0 / kStep - rel, 1e-18);
    // An outage in any of the 11 epochs, too few epochs, or another satellite: no position.
    epochs_[4].pos[0][0] = epochs_[4].pos[0][1] = epochs_[4].pos[0][2] = 0.0;
    EXPECT_EQ(satpos(at(3000.0), at(3000.0), 1, EPHOPT_PREC, nav_.get(), rs, dts, &var, &svh), 0);
    EXPECT_EQ(svh, -1);
    nav_->ne = 10;
    EXPECT_EQ(peph2pos(at(3000.0), 1, nav_.get(), 0, rs, dts, &var), 0);
    EXPECT_EQ(peph2pos(at(3000.0), 82, nav_.get(), 0, rs, dts, &var), 0);
}

}  // namespace
}  // namespace korvane::clas
