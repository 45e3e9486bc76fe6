/*
 * Checks the frame conversions at points where the answer is known exactly, the splitting of
 * angles, the reuse of the celestial rotation and the release of record arrays. The rotation tests
 * run on a fixture that resets the engine state around each test, because the cached rotation
 * lives there and would otherwise pass from one test to the next. They also read the trace back to
 * tell a full computation from a reused one.
 */
#include "clas/models/frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/models/frames_test_fixture.h"
#include "clas/records/constants.h"
#include "clas/records/records_nav.h"

namespace korvane::clas {
namespace {

TEST(Frames, EquatorAndPole) {
    const double origin[3] = {0, 0, 0};
    double r[3], pos[3];
    geodetic_to_ecef(origin, r);
    // Exact comparison works here: the sines are 0, the cosines 1, and the way back skips the
    // iteration because z is 0.
    EXPECT_EQ(r[0], 6378137.0);
    EXPECT_EQ(r[1], 0.0);
    EXPECT_EQ(r[2], 0.0);
    ecef_to_geodetic(r, pos);
    EXPECT_EQ(pos[0], 0.0);
    EXPECT_EQ(pos[1], 0.0);
    EXPECT_EQ(pos[2], 0.0);

    // This is the semi-minor axis. On the polar axis the iteration settles at z = v, so the height
    // comes out as zero up to rounding.
    const double pole[3] = {0, 0, 6356752.314245};
    ecef_to_geodetic(pole, pos);
    EXPECT_EQ(pos[0], kPi / 2);
    EXPECT_NEAR(pos[2], 0.0, 1e-6);
}

// At the centre r[2] > 0 is false, which selects the south pole, and the height is 0 minus the
// untouched starting value of v.
TEST(Frames, EarthCentreIsTheSouthPoleAtMinusA) {
    const double centre[3] = {0, 0, 0};
    double pos[3];
    ecef_to_geodetic(centre, pos);
    EXPECT_EQ(pos[0], -kPi / 2);
    EXPECT_EQ(pos[1], 0.0);
    EXPECT_EQ(pos[2], -6378137.0);
}

// At latitude and longitude 0 the ECEF y axis points east and the x axis points up, so the rows of
// E can be read straight from the results.
TEST(Frames, LocalAxesAtTheOrigin) {
    const double pos[3] = {0, 0, 0};
    const double y[3] = {0, 1, 0}, x[3] = {1, 0, 0};
    double e[3];
    ecef_to_local(pos, y, e);
    EXPECT_EQ(e[0], 1.0);
    EXPECT_EQ(e[1], 0.0);
    EXPECT_EQ(e[2], 0.0);
    ecef_to_local(pos, x, e);
    EXPECT_EQ(e[0], 0.0);
    EXPECT_EQ(e[1], 0.0);
    EXPECT_EQ(e[2], 1.0);

    const double up[3] = {0, 0, 1};
    double r[3];
    local_to_ecef(pos, up, r);
    EXPECT_EQ(r[0], 1.0);
    EXPECT_EQ(r[1], 0.0);
    EXPECT_EQ(r[2], 0.0);
}

// A rotation leaves an identity covariance unchanged, as E·Eᵀ = I; the tolerance covers only the
// rounding of the sines and cosines.
TEST(Frames, IdentityCovarianceStaysIdentity) {
    const double pos[3] = {0.6, -2.1, 100};
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double Q[9], P[9];
    ecef_cov_to_local(pos, I, Q);
    local_cov_to_ecef(pos, I, P);
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(Q[i], I[i], 1e-15) << i;
        EXPECT_NEAR(P[i], I[i], 1e-15) << i;
    }
}

TEST(Frames, DegreesMinutesSeconds) {
    // The degrees are sums of powers of two, so the split is exact and degrees and minutes can be
    // compared without a tolerance.
    struct Case {
        double deg;
        double d, m, s;
    } cases[] = {
        {12.5, 12, 30, 0},
        {-0.5, -0.0, 30, 0},
        {-45.25, -45, 15, 0},
        {0.0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        double dms[3];
        deg_to_dms(c.deg, dms);
        EXPECT_EQ(dms[0], c.d) << c.deg;
        // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign for -0.5°; signbit
        // can.
        EXPECT_EQ(std::signbit(dms[0]), std::signbit(c.d)) << c.deg;
        EXPECT_EQ(dms[1], c.m) << c.deg;
        EXPECT_NEAR(dms[2], c.s, 1e-9) << c.deg;
    }
    // -0° 30' counts as positive when read back: the sign lives in the degrees.
    const double half[3] = {-0.0, 30, 0};
    EXPECT_EQ(dms_to_deg(half), 0.5);
    // 15 minutes are 0.25° and 36 seconds are 0.01°, and the sign of the degrees covers the sum.
    const double west[3] = {-45, 15, 36};
    EXPECT_DOUBLE_EQ(dms_to_deg(west), -45.26);
}

TEST(Frames, DegreesMinutesSecondsNeitherRoundNorCarry) {
    // Just below a whole degree the seconds come out as 59.99…, never as 60 with a carry.
    double dms[3];
    // The input is 9.999999999999, which leaves 59.99999999994 minutes and so about 59.9999999964
    // seconds.
    deg_to_dms(10.0 - 1e-12, dms);
    EXPECT_EQ(dms[0], 9.0);
    EXPECT_EQ(dms[1], 59.0);
    EXPECT_LT(dms[2], 60.0);
    EXPECT_GT(dms[2], 59.99999);
}

class Eci2Ecef : public TracedTest {};

// Places one call inside the 10 ms window and one outside it, both measured from the first, and
// compares the matrices byte for byte, since a reused result is a plain copy.
TEST_F(Eci2Ecef, CalledAgainWithin10msReusesTheRotation) {
    const double ep[6] = {2024, 3, 1, 12, 0, 0};
    const double erp[3] = {1e-6, 2e-6, 0.1};
    const gnss_time_t t0 = calendar_to_time(ep);
    double U0[9], U1[9], U2[9], g0, g1, g2;
    eci2ecef(t0, erp, U0, &g0);
    eci2ecef(time_add_seconds(t0, 0.005), erp, U1, &g1);
    eci2ecef(time_add_seconds(t0, 0.020), erp, U2, &g2);
    EXPECT_EQ(std::memcmp(U0, U1, sizeof U0), 0);
    EXPECT_EQ(g0, g1);
    EXPECT_NE(std::memcmp(U0, U2, sizeof U0), 0);  // the Earth turns 1.5e-6 rad in 20 ms
    EXPECT_NE(g0, g2);
    // Sidereal time advances by the Earth's rotation rate times the 20 ms, about 1.458e-6 rad.
    EXPECT_NEAR(g2 - g0, 0.020 * 7.2921151467e-5, 1e-10);

    // Each call leaves its level-3 line; only the full computations print the matrices.
    const std::string text = traced();
    EXPECT_NE(text.find("3 eci2ecef: tutc=2024/03/01 12:00:00.000\n"), std::string::npos);
    EXPECT_NE(text.find("3 eci2ecef: tutc=2024/03/01 12:00:00.005\n"), std::string::npos);
    size_t count = 0;
    // Counts the headings of U in the level-5 output; the two expected come from the calls at 0
    // and 20 ms.
    for (size_t at = text.find("5 U=\n"); at != std::string::npos; at = text.find("5 U=\n", at + 1)) ++count;
    EXPECT_EQ(count, 2u);
    EXPECT_NE(text.find("5 gmst="), std::string::npos);
}

// The time is the same in both calls and only UT1 - UTC differs, by 0.5 s or about 3.6e-5 rad of
// rotation. Without the reset the second call would return the first matrix.
TEST_F(Eci2Ecef, ResetForgetsTheCache) {
    const double ep[6] = {2024, 3, 1, 12, 0, 0};
    const double erp0[3] = {0, 0, 0}, erp1[3] = {0, 0, 0.5};
    double U0[9], U1[9];
    eci2ecef(calendar_to_time(ep), erp0, U0, nullptr);
    engine_state_reset();
    eci2ecef(calendar_to_time(ep), erp1, U1, nullptr);
    EXPECT_NE(std::memcmp(U0, U1, sizeof U0), 0);
}

TEST(Frames, ReleasedArraysAreEmpty) {
    obs_set_t obs{3, 8, static_cast<obs_record_t*>(std::calloc(8, sizeof(obs_record_t)))};
    obs_free(&obs);
    EXPECT_EQ(obs.data, nullptr);
    EXPECT_EQ(obs.n, 0);
    EXPECT_EQ(obs.nmax, 0);

    // calloc leaves the unset pointers null and the counts zero, so the release code finds a valid
    // empty state in whatever the test does not fill.
    auto* nav = static_cast<nav_data_t*>(std::calloc(1, sizeof(nav_data_t)));
    nav->eph = static_cast<broadcast_eph_t*>(std::calloc(2, sizeof(broadcast_eph_t)));
    nav->n = nav->nmax = 2;
    nav->peph = static_cast<peph_record_t*>(std::calloc(1, sizeof(peph_record_t)));
    nav->ne = nav->nemax = 1;
    nav->tec = static_cast<tec_map_t*>(std::calloc(2, sizeof(tec_map_t)));
    // One map is in use out of two allocated: the grids of the first must be released, and the
    // second has none.
    nav->nt = 1;
    nav->ntmax = 2;
    nav->tec[0].data = static_cast<double*>(std::calloc(4, sizeof(double)));
    nav->tec[0].rms = static_cast<float*>(std::calloc(4, sizeof(float)));
    nav->na = nav->namax = 5;

    nav_free(nav, 1 | 32 | 64);  // the precise ephemerides are not selected
    EXPECT_EQ(nav->eph, nullptr);
    EXPECT_EQ(nav->n + nav->nmax, 0);
    EXPECT_EQ(nav->tec, nullptr);
    EXPECT_EQ(nav->nt + nav->ntmax, 0);
    EXPECT_EQ(nav->na + nav->namax, 0);
    EXPECT_NE(nav->peph, nullptr);
    EXPECT_EQ(nav->ne, 1);
    nav_free(nav, 8);
    EXPECT_EQ(nav->peph, nullptr);
    std::free(nav);
}

}  // namespace
}  // namespace korvane::clas
