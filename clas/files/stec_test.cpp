/*
 * Exercises the STEC reader and the lookups built on it. Most tests write a small text file into
 * the fixture's directory, load it into nav with stec_read, and then check the store or query it
 * by position; the age test builds one point and one record by hand instead. stec_ion keeps its
 * chosen points in the shared engine state, so the teardown empties the store through stec_free,
 * which also keeps one test's choice from reaching the next.
 */
#include "clas/files/stec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/files/correction_files_test_fixture.h"

namespace korvane::clas {
namespace {

constexpr double kD2R = 3.14159265358979323846 / 180.0;
constexpr double kRe = 6378137.0;

class Stec : public CorrectionFilesTest {
  protected:
    void TearDown() override {
        stec_free(nav.get());
        CorrectionFilesTest::TearDown();
    }
};

// Written from the STEC text layout: "$SPOS week tow lat lon" opens a grid point, "$STEC week
// tow sat slip iono rate [rms]" adds a record to the last point.
TEST_F(Stec, ReadsPointsAndSortedRecords) {
    write("a.stec",
          "$STEC 2300 100.0 G05 0 9.0 0.0 1.0\r\n"  // before any point: ignored
          "$SPOS 2300 0.0 35.5 139.25\r\n"
          "$STEC 2300 130.0 G07 0 2.0 0.01 0.2\n"
          "$STEC 2300 100.0 G07 1 1.5 0.02\n"  // six items: the rms of the line before
          "$STEC 2300 100.0 X99 0 1.0 0.0 0.1\n"
          "$STEC 2300 100.0 J01 0 3.0 0.0 0.3\n"
          "$SPOS 2300 0.0 36.1 140.1\n"
          "garbage\n"
          "$STEC 2300 100.0 G05 0 4.0 0.0 0.4\n");
    stec_read((dir / "*.stec").c_str(), nav.get());
    ASSERT_EQ(nav->nn, 2);
    const stec_grid_point_t& p = nav->stec[0];
    EXPECT_EQ(p.lat, static_cast<double>(35.5f));
    EXPECT_EQ(p.lon, static_cast<double>(139.25f));
    ASSERT_EQ(p.n, 3);
    const int g07 = sat_index_from_prn(SYS_GPS, 7);
    EXPECT_EQ(p.data[0].sat, g07);
    EXPECT_EQ(time_to_gps_week(p.data[0].time, nullptr), 100.0);
    EXPECT_EQ(p.data[0].slip, 1);
    // The 0.2 comes from the G07 line at 130 s, read just before, although that record sorts after
    // this one.
    EXPECT_FLOAT_EQ(p.data[0].rms, 0.2f);
    EXPECT_EQ(p.data[1].sat, g07);
    EXPECT_EQ(time_to_gps_week(p.data[1].time, nullptr), 130.0);
    EXPECT_EQ(p.data[2].sat, sat_index_from_prn(SYS_QZS, 193));
    ASSERT_EQ(nav->stec[1].n, 1);
    EXPECT_FLOAT_EQ(nav->stec[1].data[0].iono, 4.0f);
}

TEST_F(Stec, ReadingNeverFreesTheGridRecordsOfTheCorrections) {
    // channel is on the stack, so freeing it would be an error; the reader has to let it go and
    // allocate its own array.
    stec_grid_point_t channel[2] = {};
    nav->stec_ch[0] = channel;
    nav->stec = channel;
    nav->nn = 2;
    write("c.stec", "$SPOS 2300 0.0 35.5 139.25\n");
    stec_read((dir / "c.stec").c_str(), nav.get());
    ASSERT_EQ(nav->nn, 1);
    EXPECT_NE(nav->stec, channel);
}

TEST_F(Stec, MissingFileTracedAndStoreEmpty) {
    stec_read((dir / "none.stec").c_str(), nav.get());
    EXPECT_EQ(nav->nn, 0);
    EXPECT_NE(traced().find("stec grid file open error"), std::string::npos);
}

TEST_F(Stec, GridDistancesAndLimits) {
    // Points at the equator and prime meridian, 0.5 m, 100 km and 100.001 km north of (0, 0).
    write("g.stec",
          "$SPOS 2300 0 0.0 0.0\n"
          "$SPOS 2300 0 0.0 0.0\n"
          "$SPOS 2300 0 10.0 0.0\n");
    stec_read((dir / "g.stec").c_str(), nav.get());
    ASSERT_EQ(nav->nn, 3);
    int index[4];
    double dist[4];
    // north is the position in metres north of the two coinciding points; the third, at 10
    // degrees, is over 1100 km away and never counts. A distance of 0.5 m is raised to 1.0 m, 100
    // km is still inside, and one millimetre more is outside.
    struct Case {
        double north;
        int n;
        double d;
    } cases[] = {{0.5, 2, 1.0}, {0.0, 2, 1.0}, {100000.0, 2, 100000.0}, {100000.001, 0, 0.0}};
    for (const Case& c : cases) {
        const double pos[2] = {c.north / kRe, 0.0};
        ASSERT_EQ(stec_grid(nav.get(), pos, 4, index, dist), c.n) << c.north;
        if (c.n) {
            EXPECT_EQ(dist[0], c.d);
            // Equal distances keep file order.
            EXPECT_EQ(index[0], 0);
            EXPECT_EQ(index[1], 1);
        }
    }
    const double pos[2] = {0.0, 0.0};
    // With room for one entry, the second point at equal distance does not displace the first.
    EXPECT_EQ(stec_grid(nav.get(), pos, 1, index, dist), 1);
    EXPECT_EQ(index[0], 0);
}

TEST_F(Stec, AgeLimitAndInvalidationForGood) {
    stec_record_t r{};
    r.time = gps_week_to_time(2300, 1000.0);
    r.sat = 5;
    r.iono = 2.0f;
    r.rate = 0.01f;
    r.rms = 0.1f;
    r.aux = 7.0f;
    stec_grid_point_t p{};
    p.data = &r;
    p.n = p.nmax = 1;
    double iono, rate, rms, aux;
    int slip;
    // The order of the calls matters: 120 s on either side of the record still passes, 1 ms more
    // invalidates it, and then even the record's own time fails.
    ASSERT_EQ(stec_data(&p, gps_week_to_time(2300, 1120.0), 5, &iono, &rate, &rms, &aux, &slip), 1);
    EXPECT_DOUBLE_EQ(iono, 2.0 + 120.0 * static_cast<double>(0.01f));
    EXPECT_EQ(aux, 7.0);
    EXPECT_EQ(stec_data(&p, gps_week_to_time(2300, 880.0), 5, &iono, &rate, &rms, &aux, &slip), 1);
    EXPECT_EQ(stec_data(&p, gps_week_to_time(2300, 1120.001), 5, &iono, &rate, &rms, &aux, &slip), 0);
    EXPECT_EQ(r.valid, -1);
    EXPECT_EQ(stec_data(&p, gps_week_to_time(2300, 1000.0), 5, &iono, &rate, &rms, &aux, &slip), 0);
    EXPECT_EQ(stec_data(&p, gps_week_to_time(2300, 1000.0), 6, &iono, &rate, &rms, &aux, &slip), 0);
    const std::string text = traced();
    EXPECT_NE(text.find("age of ssr iono error"), std::string::npos);
    EXPECT_NE(text.find("iono data already invalidated"), std::string::npos);
    EXPECT_NE(text.find("no iono sat data"), std::string::npos);
}

TEST_F(Stec, InverseDistanceWeightingAtAPosition) {
    write("w.stec",
          "$SPOS 2300 0 0.0 0.0\n$STEC 2300 100 G05 0 1.0 0.1 0.2\n"
          "$SPOS 2300 0 0.5 0.0\n$STEC 2300 100 G05 1 4.0 0.2 0.4\n"
          "$SPOS 2300 0 3.0 0.0\n$STEC 2300 100 G05 0 9.0 0.0 0.0\n");
    // The third point, about 334 km north of the first, is beyond the 100 km limit, so its 9.0 m
    // must not enter the result.
    stec_read((dir / "w.stec").c_str(), nav.get());
    // 10 km north of the first point: 10 km and about 45.66 km from the first two.
    const double pos[3] = {10000.0 / kRe, 0.0, 20.0}, azel[2] = {0.0, 0.5};
    double iono, rate, var;
    int slip;
    ASSERT_EQ(stec_ion(gps_week_to_time(2300, 110.0), nav.get(), 5, pos, azel, &iono, &rate, &var, &slip), 1);
    const double d1 = 10000.0, d2 = std::fabs(pos[0] - static_cast<float>(0.5) * kD2R) * kRe;
    const double w = 1 / d1 + 1 / d2;
    // After 10 s the two delays are 2.0 m and 6.0 m; weighted by 1/10000 and 1/45660 they give
    // about 2.72 m.
    EXPECT_NEAR(iono, ((1.0 + 10 * 0.1) / d1 + (4.0 + 10 * 0.2) / d2) / w, 1e-6);
    EXPECT_NEAR(rate, (0.1 / d1 + 0.2 / d2) / w, 1e-7);
    EXPECT_NEAR(var, (0.04 / d1 + 0.16 / d2) / w, 1e-7);
    // Only the second point's record has the slip flag; one is enough.
    EXPECT_EQ(slip, 1);
    // Below the horizon, or a satellite without data: no value.
    const double below[2] = {0.0, -0.1};
    EXPECT_EQ(stec_ion(gps_week_to_time(2300, 110.0), nav.get(), 5, pos, below, &iono, &rate, &var, &slip),
              0);
    EXPECT_EQ(stec_ion(gps_week_to_time(2300, 110.0), nav.get(), 6, pos, azel, &iono, &rate, &var, &slip), 0);
    // A new store (one point fewer) must not be read through the points chosen before it.
    write("w.stec", "$SPOS 2300 0 0.0 0.0\n$STEC 2300 100 G05 0 1.0 0.1 0.2\n");
    // The position is unchanged, so only the cleared cache makes stec_ion search again; the old
    // second index 1 would no longer be below nn, and the call would return 0.
    stec_read((dir / "w.stec").c_str(), nav.get());
    ASSERT_EQ(stec_ion(gps_week_to_time(2300, 110.0), nav.get(), 5, pos, azel, &iono, &rate, &var, &slip), 1);
    EXPECT_NEAR(iono, 2.0, 1e-6);
}

}  // namespace
}  // namespace korvane::clas
