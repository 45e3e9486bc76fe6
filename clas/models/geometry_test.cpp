#include "clas/models/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "clas/base/gnss_time.h"
#include "clas/models/frames.h"
#include "clas/models/frames_test_fixture.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

TEST(Geometry, Wavelengths) {
    const double want[] = {0.19029367279836487, 0.24421021342456825, 0.25482804879085386,
                           0.23444180488758554, 0.2483493695843067,  0.251547000952345};
    for (int slot = 0; slot < 6; ++slot) EXPECT_DOUBLE_EQ(wavelength_of_freq(5, slot), want[slot]) << slot;
    EXPECT_EQ(wavelength_of_freq(5, 6), 0.0);
    EXPECT_EQ(wavelength_of_freq(5, -1), 0.0);
}

TEST(Geometry, RangeWithEarthRotation) {
    const double rs[3] = {15e6, 20e6, 5e6}, rr[3] = {6378137.0, 1000.0, 0.0};
    double e[3];
    // The straight distance plus omega·(xs·yr − ys·xr)/c, computed by hand.
    EXPECT_NEAR(geometric_range(rs, rr, e), 22344912.980537057, 1e-7);
    EXPECT_NEAR(e[0], 0.3858529696039791, 1e-15);
    EXPECT_NEAR(e[1], 0.8950123122009683, 1e-15);
    EXPECT_NEAR(e[2], 0.22376426626355528, 1e-15);
}

TEST(Geometry, SatelliteInsideTheEarthIsDropped) {
    const double rs[3] = {6378136.0, 0, 0}, rr[3] = {0, 0, 0};
    double e[3] = {7, 8, 9};
    EXPECT_EQ(geometric_range(rs, rr, e), -1.0);
    EXPECT_EQ(e[0], 7.0);
    EXPECT_EQ(e[1], 8.0);
    EXPECT_EQ(e[2], 9.0);
}

TEST(Geometry, ShapiroDelay) {
    const double rs[3] = {15e6, 20e6, 5e6}, rr[3] = {6378137.0, 1000.0, 0.0};
    EXPECT_NEAR(shapiro_delay(rs, rr), 0.015422818121048312, 1e-15);
    // A GPS satellite at the zenith of the equator: about 1.3 cm.
    const double zenith[3] = {26578137.0, 0, 0}, ground[3] = {6378137.0, 0, 0};
    EXPECT_NEAR(shapiro_delay(zenith, ground), 0.012659458556293994, 1e-15);
}

TEST(Geometry, AzimuthElevation) {
    const double origin[3] = {0, 0, 0};
    struct Case {
        double e[3];
        double az, el;
    } cases[] = {
        {{1, 0, 0}, 0.0, kPi / 2},       // straight up: no azimuth
        {{0, 1, 0}, kPi / 2, 0.0},       // east
        {{0, 0, 1}, 0.0, 0.0},           // north
        {{0, -1, 0}, 3 * kPi / 2, 0.0},  // west, brought into [0, 2pi)
        {{-1, 0, 0}, 0.0, -kPi / 2},     // straight down
    };
    for (const Case& c : cases) {
        double azel[2];
        EXPECT_NEAR(azimuth_elevation(origin, c.e, azel), c.el, 1e-15);
        EXPECT_NEAR(azel[0], c.az, 1e-15);
        EXPECT_NEAR(azel[1], c.el, 1e-15);
    }
    const double deep[3] = {0.3, 0.2, -6378138.0};
    const double east[3] = {0, 1, 0};
    double azel[2] = {9, 9};
    EXPECT_EQ(azimuth_elevation(deep, east, azel), kPi / 2);
    EXPECT_EQ(azel[0], 0.0);
    EXPECT_EQ(azimuth_elevation(origin, east, nullptr), 0.0);
}

TEST(Geometry, SystemSlotsAndL2c) {
    EXPECT_EQ(system_slot_index(SYS_GPS), 1);
    EXPECT_EQ(system_slot_index(SYS_GAL), 2);
    EXPECT_EQ(system_slot_index(SYS_QZS), 3);
    for (int sys : {SYS_NONE, SYS_SBAS, SYS_GLO, SYS_CMP, SYS_IRN, SYS_GPS | SYS_GAL}) {
        EXPECT_EQ(system_slot_index(sys), 0) << sys;
    }
    for (int code = 0; code <= 49; ++code) EXPECT_EQ(code_is_l2c(code), code >= 16 && code <= 18) << code;
}

// A GPS-like satellite rising in the north-east of a receiver on the equator.
struct Pass {
    double rs[6] = {20e6, 10e6, 14e6, -1200.0, -800.0, 3000.0};
    double rr[3] = {6378137.0, 0, 0};
};

class WindUp : public TracedTest {};

TEST_F(WindUp, SameGeometryGivesTheSameValue) {
    Pass p;
    const gnss_time_t t = gps_week_to_time(2300, 3600);
    double first = 0.0, second = 0.0;
    windupcorr(t, p.rs, p.rr, &first);
    windupcorr(t, p.rs, p.rr, &second);
    EXPECT_EQ(first, second);
    EXPECT_LE(std::fabs(first), 0.5);
    EXPECT_NE(traced().find("4 windupcorr: time="), std::string::npos);
}

TEST_F(WindUp, StaysWithinHalfACycleOfThePreviousValue) {
    Pass p;
    const gnss_time_t t = gps_week_to_time(2300, 3600);
    double p0 = 0.0;
    windupcorr(t, p.rs, p.rr, &p0);
    // The previous value lies just over half a cycle above the fresh one: the result is the
    // fresh one plus a whole cycle, 0.45 cycles from the previous value, not 0.55.
    double phw = p0 + 0.55;
    windupcorr(t, p.rs, p.rr, &phw);
    EXPECT_NEAR(phw, p0 + 1.0, 1e-12);
    phw = p0 - 0.55;
    windupcorr(t, p.rs, p.rr, &phw);
    EXPECT_NEAR(phw, p0 - 1.0, 1e-12);
    phw = p0 + 7.2;  // many cycles accumulated: kept
    windupcorr(t, p.rs, p.rr, &phw);
    EXPECT_NEAR(phw, p0 + 7.0, 1e-12);

    // Along the pass the value moves smoothly.
    double prev = p0;
    for (int k = 1; k <= 120; ++k) {
        Pass q;
        for (int i = 0; i < 3; ++i) q.rs[i] += q.rs[i + 3] * 30.0 * k;
        double now = prev;
        windupcorr(time_add_seconds(t, 30.0 * k), q.rs, q.rr, &now);
        EXPECT_LT(std::fabs(now - prev), 0.05) << k;
        prev = now;
    }
}

TEST_F(WindUp, DegenerateGeometryLeavesTheValue) {
    Pass p;
    const gnss_time_t t = gps_week_to_time(2300, 0);
    double phw = 0.25;
    double still[6] = {0, 0, 0, 0, 0, 0};
    windupcorr(t, still, p.rr, &phw);  // satellite at the centre
    EXPECT_EQ(phw, 0.25);
    // Inertial velocity along the radius (the Earth-fixed velocity cancels the rotation term):
    // no orbit plane, so no body axes.
    double radial[6] = {20e6, 0, 0, 1000.0, -kEarthRotation * 20e6, 0};
    windupcorr(t, radial, p.rr, &phw);
    EXPECT_EQ(phw, 0.25);
    windupcorr(t, p.rs, p.rs, &phw);  // receiver on the satellite
    EXPECT_EQ(phw, 0.25);
}

class SunMoon : public TracedTest {};

TEST_F(SunMoon, OutputsAreOptionalAndShareTheRotation) {
    const double ep[6] = {2024, 6, 21, 12, 0, 0};
    const double erp[3] = {0, 0, 0.2};
    const gnss_time_t t = calendar_to_time(ep);
    double sun[3], moon[3], gmst, U[9], gmst_eci;
    sunmoonpos(t, erp, sun, moon, &gmst);
    sunmoonpos(t, erp, nullptr, nullptr, nullptr);
    eci2ecef(t, erp, U, &gmst_eci);
    EXPECT_EQ(gmst, gmst_eci);
    // Near the June solstice at noon UTC the Sun stands high over the Gulf of Guinea area:
    // declination about +23.4°, longitude near 0°.
    const double r = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
    EXPECT_NEAR(std::asin(sun[2] / r) * 180 / kPi, 23.4, 0.5);
    EXPECT_NEAR(std::atan2(sun[1], sun[0]) * 180 / kPi, 0.0, 1.0);
    EXPECT_NEAR(r, 1.016 * 149597870691.0, 0.001 * 149597870691.0);  // aphelion is in July
    const double rm = std::sqrt(moon[0] * moon[0] + moon[1] * moon[1] + moon[2] * moon[2]);
    EXPECT_GT(rm, 356e6);
    EXPECT_LT(rm, 407e6);

    const std::string text = traced();
    EXPECT_NE(text.find("3 sunmoonpos: tutc=2024/06/21 12:00:00.000\n"), std::string::npos);
    EXPECT_NE(text.find("3 sunmoonpos_eci: tut=2024/06/21 12:00:00.200\n"), std::string::npos);
    EXPECT_NE(text.find("5 rsun ="), std::string::npos);
    EXPECT_NE(text.find("5 rmoon="), std::string::npos);
}

}  // namespace
}  // namespace korvane::clas
