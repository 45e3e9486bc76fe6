/*
 * Checks LEX satellite positions, clocks and ionosphere delays by filling navigation records by
 * hand and recomputing the expected polynomials in the test. Both tests get a fresh nav from the
 * fixture, write the record under test into it, then call lexsatpos, satpos or lexioncorr and
 * compare numbers, return codes and trace text. Order matters inside each test: the satpos calls
 * reuse the satellite record filled at the start, and the empty ionosphere record is tried before
 * its span and coefficients are set.
 */
#include "clas/codecs/lex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames_test_fixture.h"

namespace korvane::clas {
namespace {

constexpr double kC = 299792458.0;

class Lex : public TracedTest {
  protected:
    std::unique_ptr<nav_data_t> nav = std::make_unique<nav_data_t>();
};

TEST_F(Lex, StateVectorPolynomialWithinItsAge) {
    const int sat = sat_index_from_prn(SYS_QZS, 193);
    lex_eph_t& e = nav->lexeph[sat - 1];
    e.sat = sat;
    e.toe = gps_week_to_time(2300, 1000.0);
    e.health = 0;
    e.ura = 20;
    const double p[3] = {-3.5e6, 3.2e7, 2.6e7}, v[3] = {120.0, -80.0, 2500.0}, a[3] = {0.1, -0.2, 0.3},
                 j[3] = {1e-4, 2e-4, -3e-4};
    for (int i = 0; i < 3; i++) {
        e.pos[i] = p[i];
        e.vel[i] = v[i];
        e.acc[i] = a[i];
        e.jerk[i] = j[i];
    }
    e.af0 = 1e-5;
    e.af1 = 2e-12;
    // Both ends of the 360 s age limit are accepted, while 360.001 s, one millisecond past it,
    // must fail with 0.
    struct Case {
        double dt;
        int stat;
    } cases[] = {{360.0, 1}, {-360.0, 1}, {17.5, 1}, {360.001, 0}};
    for (const Case& c : cases) {
        double rs[6], dts[2], var;
        // Starting from -1 lets the later check for 0 prove that the call wrote the health.
        int svh = -1;
        ASSERT_EQ(lexsatpos(gps_week_to_time(2300, 1000.0 + c.dt), sat, nav.get(), rs, dts, &var, &svh),
                  c.stat);
        if (!c.stat) continue;
        const double t = c.dt;
        double rv = 0;
        for (int i = 0; i < 3; i++) {
            // At t = 360 the z terms are 2.6e7 + 900000 + 19440 - 2332.8 = 26917107.2 m.
            EXPECT_DOUBLE_EQ(rs[i], p[i] + v[i] * t + a[i] * t * t / 2 + j[i] * t * t * t / 6);
            EXPECT_DOUBLE_EQ(rs[i + 3], v[i] + a[i] * t + j[i] * t * t / 2);
            rv += rs[i] * rs[i + 3];
        }
        // The clock includes the relativistic term -2 r.v / c^2, so rv is summed from the returned
        // position and velocity first.
        EXPECT_DOUBLE_EQ(dts[0], 1e-5 + 2e-12 * t - 2 * rv / kC / kC);
        EXPECT_EQ(dts[1], 2e-12);
        EXPECT_DOUBLE_EQ(var, 9.65 * 9.65);  // index 20 takes the last value of the table
        EXPECT_EQ(svh, 0);
    }
    EXPECT_NE(traced().find("lex ephemeris age error"), std::string::npos);

    // Through satpos with the LEX option, and a satellite without a record.
    double rs[6], dts[2], var;
    int svh;
    EXPECT_EQ(satpos(e.toe, e.toe, sat, EPHOPT_LEX, nav.get(), rs, dts, &var, &svh), 1);
    EXPECT_EQ(satpos(e.toe, e.toe, sat - 1, EPHOPT_LEX, nav.get(), rs, dts, &var, &svh), 0);
    EXPECT_EQ(svh, -1);
    EXPECT_NE(traced().find("no lex ephemeris"), std::string::npos);
}

TEST_F(Lex, IonospherePolynomial) {
    lex_iono_t& ion = nav->lexion;
    ion.t0 = gps_week_to_time(2300, 5000.0);
    const double pos[3] = {0.62, 2.42, 100.0}, azel[2] = {0.8, 0.7};
    double delay = -1, var = -1;
    // An empty record (span 0) holds only at its own time.
    EXPECT_EQ(lexioncorr(ion.t0, nav.get(), pos, azel, &delay, &var), 1);
    EXPECT_EQ(delay, 0.0);
    EXPECT_EQ(lexioncorr(time_add_seconds(ion.t0, 0.001), nav.get(), pos, azel, &delay, &var), 0);
    EXPECT_NE(traced().find("lex iono age error"), std::string::npos);

    // The next call, at t0 + 600 s, sits exactly on this span and must still pass, so the limit is
    // inclusive.
    ion.tspan = 600.0;
    ion.pos0[0] = 0.6;
    ion.pos0[1] = 2.4;
    const double coef[3][2] = {{3.0, 1.5}, {-2.0, 0.5}, {4.0, -1.0}};
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 2; j++) ion.coef[i][j] = coef[i][j];
    }
    ASSERT_EQ(lexioncorr(time_add_seconds(ion.t0, 600.0), nav.get(), pos, azel, &delay, &var), 1);
    // Pierce point on a 350 km shell over a 6378137 m sphere.
    const double x = 6378137.0 / (6378137.0 + 350000.0) * std::cos(azel[1]);
    const double psi = 3.14159265358979323846 / 2 - azel[1] - std::asin(x);
    const double latp =
        std::asin(std::sin(pos[0]) * std::cos(psi) + std::cos(pos[0]) * std::sin(psi) * std::cos(azel[0]));
    const double lonp =
        pos[1] +
        std::atan(std::sin(azel[0]) * std::sin(psi) /
                  (std::cos(pos[0]) * std::cos(psi) - std::sin(pos[0]) * std::sin(psi) * std::cos(azel[0])));
    // x is the sine of the zenith angle at the shell, which makes f the slant factor 1 / cos of
    // that angle.
    const double dlat = latp - 0.6, dlon = lonp - 2.4, f = 1 / std::sqrt(1 - x * x);
    double want = 0;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 2; j++) want += f * coef[i][j] * std::pow(dlat, i) * std::pow(dlon, j);
    }
    EXPECT_NEAR(delay, want, 1e-12);
    EXPECT_EQ(var, 0.0);
    // The coefficients are still set, so this shows that elevation 0 gives no delay yet counts as
    // success.
    const double low[2] = {0.8, 0.0};
    EXPECT_EQ(lexioncorr(ion.t0, nav.get(), pos, low, &delay, &var), 1);
    EXPECT_EQ(delay, 0.0);
}

}  // namespace
}  // namespace korvane::clas
