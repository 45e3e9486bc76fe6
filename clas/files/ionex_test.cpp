#include "clas/files/ionex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/base/text_format.h"
#include "clas/files/correction_files_test_fixture.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"

namespace korvane::clas {
namespace {

constexpr double kD2R = 3.14159265358979323846 / 180.0;
constexpr double kPerTecu = 0.16237244751199473;  // m of L1 delay per TECU

// A header line: text padded to 60 columns, then the label.
std::string hline(const std::string& text, const std::string& label) {
    std::string s = text;
    s.resize(60, ' ');
    return s + label + "\n";
}

// Written from the IONEX 1.0 format description: one height, latitudes 40 to 30 by -5,
// longitudes 130 to 140 by 5, exponent -1 (values in 0.1 TECU).
std::string header(bool with_version = true) {
    std::string h;
    if (with_version) h += hline("     1.0            IONOSPHERE MAPS     GPS", "IONEX VERSION / TYPE");
    h += hline("  6371.0", "BASE RADIUS");
    h += hline("   450.0 450.0   0.0", "HGT1 / HGT2 / DHGT");
    h += hline("    40.0  30.0  -5.0", "LAT1 / LAT2 / DLAT");
    h += hline("   130.0 140.0   5.0", "LON1 / LON2 / DLON");
    h += hline("    -1", "EXPONENT");
    h += hline("DIFFERENTIAL CODE BIASES", "START OF AUX DATA");
    h += hline("   G01    1.500     0.010", "PRN / BIAS / RMS");
    h += hline("   X99    2.000     0.010", "PRN / BIAS / RMS");
    h += hline("DIFFERENTIAL CODE BIASES", "END OF AUX DATA");
    h += hline("", "END OF HEADER");
    return h;
}

std::string number_field(int n) { return "     " + std::to_string(n); }

// One map: rows[i] holds the three longitude values of latitude 40 - 5 i.
std::string tec_map_text(const char* kind, int number, const char* epoch,
                         const std::vector<std::vector<int>>& rows) {
    std::string m = hline(number_field(number), std::string("START OF ") + kind + " MAP");
    m += hline(epoch, "EPOCH OF CURRENT MAP");
    for (size_t i = 0; i < rows.size(); i++) {
        char head[64];
        text_print(head, sizeof head, "  %6.1f 130.0 140.0   5.0 450.0", 40.0 - 5.0 * i);
        m += hline(head, "LAT/LON1/LON2/DLON/H");
        char values[64];
        text_print(values, sizeof values, "%5d%5d%5d\n", rows[i][0], rows[i][1], rows[i][2]);
        m += values;
    }
    return m + hline(number_field(number), std::string("END OF ") + kind + " MAP");
}

class Ionex : public CorrectionFilesTest {
  protected:
    void TearDown() override {
        nav_free(nav.get(), 64);
        CorrectionFilesTest::TearDown();
    }
};

// Slant factor of the map's layer seen from pos.
double slant(const double* pos, const double* azel) {
    double posp[3];
    return iono_pierce_point(pos, azel, 6371.0, 450.0, posp);
}

const char* kEpoch0 = "  2024     3    10     0     0     0";
const char* kEpoch1 = "  2024     3    10     2     0     0";
const std::vector<std::vector<int>> kFlat100 = {{100, 100, 100}, {100, 100, 100}, {100, 100, 100}};
const std::vector<std::vector<int>> kFlat200 = {{200, 200, 200}, {200, 200, 200}, {200, 200, 200}};
const std::vector<std::vector<int>> kRms20 = {{20, 20, 20}, {20, 20, 20}, {20, 20, 20}};

gnss_time_t at(double hours) {
    const double ep[6] = {2024, 3, 10, 0, 0, 0};
    return time_add_seconds(calendar_to_time(ep), hours * 3600.0);
}

TEST_F(Ionex, ReadsMapsBiasesAndInterpolatesInTime) {
    write("a.24i", header() + tec_map_text("TEC", 1, kEpoch0, kFlat100) +
                       tec_map_text("TEC", 2, kEpoch1, kFlat200) + tec_map_text("RMS", 1, kEpoch0, kRms20));
    readtec((dir / "a.24i").c_str(), nav.get(), 0);
    ASSERT_EQ(nav->nt, 2);
    const tec_map_t& m = nav->tec[0];
    EXPECT_EQ(m.ndata[0], 3);
    EXPECT_EQ(m.ndata[1], 3);
    EXPECT_EQ(m.ndata[2], 1);
    EXPECT_EQ(m.rb, 6371.0);
    EXPECT_DOUBLE_EQ(m.data[4], 10.0);
    EXPECT_FLOAT_EQ(m.rms[4], 2.0f);
    EXPECT_DOUBLE_EQ(nav->cbias[0][0], 1.5e-9 * 299792458.0);
    EXPECT_EQ(nav->cbias[1][0], 0.0);
    EXPECT_NE(traced().find("ionex invalid satellite: X99"), std::string::npos);

    const double pos[3] = {35.0 * kD2R, 135.0 * kD2R, 30.0}, azel[2] = {0.3, 1.2};
    const double fs = slant(pos, azel);
    struct Case {
        double hours;
        int stat;
        double tec, rms2;
    } cases[] = {
        {0.5, 1, 12.5, 0.75 * 4.0},  // a quarter of the way: weights 3/4 and 1/4
        {0.0, 1, 10.0, 4.0},         // exactly at a map epoch: the pair starts with that map
        {2.0, 0, 0, 0},              // at the last epoch no later map exists
        {-0.1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        double delay = -1, var = -1;
        ASSERT_EQ(iontec(at(c.hours), nav.get(), pos, azel, 0, &delay, &var), c.stat) << c.hours;
        if (!c.stat) continue;
        EXPECT_NEAR(delay, kPerTecu * fs * c.tec, 1e-12) << c.hours;
        EXPECT_NEAR(var, 0.026364811711035482 * fs * fs * c.rms2, 1e-12) << c.hours;
    }
    EXPECT_NE(traced().find("tec grid out of period"), std::string::npos);
    // Below the horizon: no delay, 30 m uncertainty.
    const double below[2] = {0.0, -0.01};
    double delay, var;
    EXPECT_EQ(iontec(at(0.5), nav.get(), pos, below, 0, &delay, &var), 1);
    EXPECT_EQ(delay, 0.0);
    EXPECT_EQ(var, 900.0);
}

TEST_F(Ionex, GridWeightsNearestCornerAndMeanOfCorners) {
    // Latitudes 40, 35, 30 (rows) by longitudes 130, 135, 140; 9999 holds no data.
    write("b.24i", header() + tec_map_text("TEC", 1, kEpoch0, {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}) +
                       tec_map_text("TEC", 2, kEpoch1, {{9999, 20, 30}, {40, 50, 60}, {70, 80, 90}}));
    readtec((dir / "b.24i").c_str(), nav.get(), 0);
    ASSERT_EQ(nav->nt, 2);
    // Straight up the pierce point is the receiver's position and the slant factor 1.
    const double azel[2] = {0.0, 3.14159265358979323846 / 2};
    struct Case {
        int map;
        double lat, lon;
        int stat;
        double tec;  // TECU
    } cases[] = {
        // x = 0.6 towards 35, y = 0.2 towards 135: corners 40/130, 35/130, 40/135, 35/135.
        {0, 37.0, 131.0, 1, 0.4 * 0.8 * 1 + 0.6 * 0.8 * 4 + 0.4 * 0.2 * 2 + 0.6 * 0.2 * 5},
        // 40/130 has no data and is the nearest corner: the mean of the other three.
        {1, 39.0, 131.0, 1, (4 + 2 + 5) / 3.0},
        // 40/130 has no data but 35/130 is nearer: its value.
        {1, 36.0, 131.0, 1, 4.0},
        // Outside the map: no corner with data.
        {0, 50.0, 150.0, 0, 0},
    };
    for (const Case& c : cases) {
        const double pos[3] = {c.lat * kD2R, c.lon * kD2R, 0.0};
        double delay = 0, var = 0;
        ASSERT_EQ(iondelay(at(0), &nav->tec[c.map], pos, azel, 0, &delay, &var), c.stat) << c.lat;
        if (c.stat) {
            EXPECT_NEAR(delay, kPerTecu * c.tec, 1e-9) << c.lat;
        }
    }
    // Option 1 turns the pierce point with the Earth: 600 s after the map epoch the map is read
    // 2.5 degrees further east. Option 2 takes the modified single-layer mapping.
    const double west[3] = {37.0 * kD2R, 131.0 * kD2R, 0.0}, east[3] = {37.0 * kD2R, 133.5 * kD2R, 0.0};
    double rotated, plain, var0;
    ASSERT_EQ(iondelay(time_add_seconds(at(0), 600.0), &nav->tec[0], west, azel, 1, &rotated, &var0), 1);
    ASSERT_EQ(iondelay(at(0), &nav->tec[0], east, azel, 0, &plain, &var0), 1);
    EXPECT_NEAR(rotated, plain, 1e-9);
    const double low[2] = {0.0, 0.5};
    double modified;
    ASSERT_EQ(iondelay(at(0), &nav->tec[0], west, low, 2, &modified, &var0), 1);
    ASSERT_EQ(iondelay(at(0), &nav->tec[0], west, low, 0, &plain, &var0), 1);
    const double rp = 6371.0 / (6371.0 + 450.0) * std::sin(0.9782 * (3.14159265358979323846 / 2 - 0.5));
    EXPECT_NEAR(modified / plain, (1 / std::sqrt(1 - rp * rp)) / slant(west, low), 1e-12);
    // Both maps out of area: the pair fails too.
    const double far[3] = {50.0 * kD2R, 150.0 * kD2R, 0.0};
    double delay, var;
    EXPECT_EQ(iontec(at(1), nav.get(), far, azel, 0, &delay, &var), 0);
    EXPECT_NE(traced().find("tec grid out of area"), std::string::npos);
}

TEST_F(Ionex, LaterFileReplacesMapOfSameEpochAndBadFilesAreSkipped) {
    write("a.24i",
          header() + tec_map_text("TEC", 1, kEpoch0, kFlat100) + tec_map_text("TEC", 2, kEpoch1, kFlat100));
    write("b.24i", header() + tec_map_text("TEC", 1, kEpoch1, kFlat200));
    write("c.24i", header(false) + tec_map_text("TEC", 1, kEpoch0, kFlat200));
    readtec((dir / "*.24i").c_str(), nav.get(), 0);
    ASSERT_EQ(nav->nt, 2);
    EXPECT_DOUBLE_EQ(nav->tec[0].data[0], 10.0);
    EXPECT_DOUBLE_EQ(nav->tec[1].data[0], 20.0);
    EXPECT_NE(traced().find("ionex file format error"), std::string::npos);
    // Without append the maps are read anew; with it they add up.
    readtec((dir / "a.24i").c_str(), nav.get(), 0);
    EXPECT_EQ(nav->nt, 2);
    readtec((dir / "b.24i").c_str(), nav.get(), 1);
    EXPECT_EQ(nav->nt, 2);
    EXPECT_DOUBLE_EQ(nav->tec[1].data[0], 20.0);
}

TEST_F(Ionex, NoMapsMeansOutOfPeriod) {
    const double pos[3] = {0.6, 2.4, 0.0}, azel[2] = {0.0, 0.5};
    double delay, var;
    EXPECT_EQ(iontec(at(0), nav.get(), pos, azel, 1, &delay, &var), 0);
    EXPECT_NE(traced().find(": tec grid out of period"), std::string::npos);
}

}  // namespace
}  // namespace korvane::clas
