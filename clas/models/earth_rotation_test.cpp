/*
 * Tests the ERP reader and the interpolation on small files written into the fixture's directory.
 * The sample file mixes header lines, a full line, lines without rates and a line that is too
 * short, so one read covers the skipping rule and the unit conversion. Its three accepted days
 * then serve as the known points for geterp. A larger generated file exercises the growth of the
 * table and appending to it.
 */
#include "clas/models/earth_rotation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "clas/base/gnss_time.h"
#include "clas/models/frames_test_fixture.h"

namespace korvane::clas {
namespace {

constexpr double POLE = 1e-6 * 4.84813681109536e-6;  // 1e-6 arcseconds in radians

// Written from the IGS ERP version 2 description: header lines, then one line per day.
const char kErpFile[] =
    "version 2\n"
    "Source: hand-made for the reader's tests\n"
    "  MJD      Xpole   Ypole  UT1-UTC    LOD  Xsig  Ysig   UTsig LODsig  Nr Nf Nt     Xrt    Yrt  Xrtsig  "
    "Yrtsig\n"
    "          10**-6\"        .1us    .1us/d    10**-6\"     .1us  .1us/d                10**-6\"/d    "
    "10**-6\"/d\n"
    "58849.50   87470  300840  -1776375  4102    10    10     3     5  100  20  50     500   -300    20    "
    "20\n"
    "58850.50   87870  301240  -1780375  4202    10    10     3     5  100  20  50\n"
    "58851.50   1 2 3\n"
    "58852.50   88270  301640  -1784375  4302\n";

// geterp takes GPS time and converts it to UTC, so the tests state their dates in UTC and convert
// the other way here.
gnss_time_t gps_at_utc(double y, double mo, double d, double h) {
    const double ep[6] = {y, mo, d, h, 0, 0};
    return utc_to_gpst(calendar_to_time(ep));
}

class EarthRotation : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        path = (dir / "igs.erp").string();
        std::ofstream(path) << kErpFile;
    }
    void TearDown() override {
        // Runs after tests that never filled the table too: its data is then null, which free
        // accepts.
        freeerp(&erp);
        TracedTest::TearDown();
    }
    std::string path;
    erp_table_t erp{};
};

TEST_F(EarthRotation, ReadsDaysInTheirUnits) {
    ASSERT_EQ(readerp(path.c_str(), &erp), 1);
    ASSERT_EQ(erp.n, 3);  // header lines and the line of 4 numbers are skipped
    // Capacity after the first allocation, not the number of records.
    EXPECT_EQ(erp.nmax, 128);
    const erp_record_t& r = erp.data[0];
    EXPECT_EQ(r.mjd, 58849.5);
    EXPECT_DOUBLE_EQ(r.xp, 87470 * POLE);
    EXPECT_DOUBLE_EQ(r.yp, 300840 * POLE);
    EXPECT_DOUBLE_EQ(r.ut1_utc, -0.1776375);
    EXPECT_DOUBLE_EQ(r.lod, 0.0004102);
    EXPECT_DOUBLE_EQ(r.xpr, 500 * POLE);
    EXPECT_DOUBLE_EQ(r.ypr, -300 * POLE);
    EXPECT_EQ(erp.data[1].xpr, 0.0);  // a line without the rate columns
    EXPECT_EQ(erp.data[2].mjd, 58852.5);
    EXPECT_NE(traced().find("3 readerp: file=" + path + "\n"), std::string::npos);
}

TEST_F(EarthRotation, GeterpInterpolatesAndHolds) {
    double v[4];
    EXPECT_EQ(geterp(&erp, gps_at_utc(2020, 1, 1, 0), v), 0);  // empty table
    ASSERT_EQ(readerp(path.c_str(), &erp), 1);
    // A quarter of a day past the first record gives 87470 + 0.25 * 400 = 87570 for the pole. The
    // last case falls on the date of the skipped line, 58851.5, so it is the middle of a two-day
    // gap: (87870 + 88270) / 2 = 88070.
    const struct {
        const char* name;
        gnss_time_t t;
        double xp, ut1_utc, lod;
    } cases[] = {
        // 2020-01-02 00:00 UTC is MJD 58849.5 + 0.5: the middle between the first two days.
        {"mid-day mean", gps_at_utc(2020, 1, 2, 0), 87670 * POLE, -0.1778375, 0.0004152},
        {"a quarter day on", gps_at_utc(2020, 1, 1, 18), 87570 * POLE, -0.1777375, 0.0004127},
        {"on the first day", gps_at_utc(2020, 1, 1, 12), 87470 * POLE, -0.1776375, 0.0004102},
        {"before the first", gps_at_utc(2019, 6, 1, 0), 87470 * POLE, -0.1776375, 0.0004102},
        {"after the last", gps_at_utc(2021, 1, 1, 0), 88270 * POLE, -0.1784375, 0.0004302},
        {"between the last two", gps_at_utc(2020, 1, 3, 12), 88070 * POLE, -0.1782375, 0.0004252},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(geterp(&erp, c.t, v), 1);
        // The tolerances leave room for rounding in the time conversion and the weighting.
        EXPECT_NEAR(v[0], c.xp, 1e-9 * POLE);
        EXPECT_NEAR(v[2], c.ut1_utc, 1e-12);
        EXPECT_NEAR(v[3], c.lod, 1e-15);
    }
}

TEST_F(EarthRotation, GrowsFrom128ByDoubling) {
    std::string big;
    // Five numbers are the fewest a line may have and still be stored.
    for (int i = 0; i < 300; i++) big += std::to_string(50000 + i) + " 1 2 3 4\n";
    std::ofstream(path) << big;
    ASSERT_EQ(readerp(path.c_str(), &erp), 1);
    EXPECT_EQ(erp.n, 300);
    // 300 records take the capacity from 128 through 256 to 512.
    EXPECT_EQ(erp.nmax, 512);
    // The dates repeat in the second read, so the table is no longer in order; only the counts are
    // checked from here on.
    ASSERT_EQ(readerp(path.c_str(), &erp), 1);  // a second file appends
    EXPECT_EQ(erp.n, 600);
    EXPECT_EQ(erp.nmax, 1024);
    EXPECT_EQ(readerp((dir / "none.erp").c_str(), &erp), 0);
    // A file that cannot be opened leaves the records already loaded in place, unlike running out
    // of memory, which empties the table.
    EXPECT_EQ(erp.n, 600);
    EXPECT_NE(traced().find("2 erp file open error: file="), std::string::npos);
}

}  // namespace
}  // namespace korvane::clas
