/*
 * Checks geoid_height against values worked out by hand, for the built-in grid and the four file
 * models. A case writes the few cells it needs through the fixture's put helpers, opens the file
 * with opengeoid, compares the interpolated height and looks for the expected traces. The helpers
 * code the file layouts independently of the lookup, so a changed offset or byte order there shows
 * up as a wrong height. The model in force is shared state that lasts until the next opengeoid,
 * closegoid or engine_state_reset, so the order of calls within a case matters.
 */
#include "clas/models/geoid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clas/models/frames_test_fixture.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

double height_at(double lat_deg, double lon_deg) {
    // The 123 m height is arbitrary: the lookup ignores it, and a non-zero value would expose code
    // that did not.
    const double pos[3] = {lat_deg * kDegToRad, lon_deg * kDegToRad, 123.0};
    return geoid_height(pos);
}

// Model files are sparse: only the bytes at the corners a case reads are written.
class GeoidFiles : public TracedTest {
  protected:
    std::string file(const char* name) { return (dir / name).string(); }
    void put(const std::string& path, long off, const void* bytes, size_t n) {
        // Without O_TRUNC, repeated calls add cells to the same file or overwrite them in place.
        // Gaps left by pwrite read back as zeros.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        // A failed ASSERT here leaves put but not the test that called it, so the case carries on
        // and may report further failures.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes, n, off), static_cast<ssize_t>(n));
        ::close(fd);
    }
    // 15' grid: big-endian int16 centimetres at 2·(k + 1440·r).
    void put_egm96(const std::string& path, int r, int k, int16_t cm) {
        // The cast to uint16_t comes before the shift so that negative heights give the right high
        // byte: -2950 is 0xF47A, written as F4 7A.
        const unsigned char b[2] = {static_cast<unsigned char>(static_cast<uint16_t>(cm) >> 8),
                                    static_cast<unsigned char>(cm & 0xff)};
        put(path, 2L * (k + 1440L * r), b, 2);
    }
    // Float grids: little-endian float32 at 4·(k + (W + 2)·r + 1).
    void put_egm08(const std::string& path, int width, int r, int k, float m) {
        uint32_t u;
        // Copying the bit pattern and then shifting it out gives little-endian bytes whatever the
        // byte order of the host.
        std::memcpy(&u, &m, 4);
        const unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                                    static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
        // A row takes W + 2 four-byte words, with one word before and one after its W values. Row
        // 0, column 0 is therefore at byte 4, and for W = 8640 row 1 starts its values at byte
        // 34572.
        put(path, 4L * (k + (width + 2L) * r + 1), b, 4);
    }
    // Regional text grid: 9 characters at 254 + 10922·j + 254·(i / 28) + 9·(i mod 28).
    void put_gsi(const std::string& path, int i, int j, const char* text) {
        char field[10];
        std::snprintf(field, sizeof field, "%9s", text);
        put(path, 254L + 10922L * j + 254L * (i / 28) + 9L * (i % 28), field, 9);
    }
};

TEST_F(GeoidFiles, BuiltInGridAndItsLimits) {
    EXPECT_NEAR(height_at(0, 0), 17.162, 5e-4);
    EXPECT_NEAR(height_at(-90, 0), -29.534, 5e-4);
    EXPECT_NEAR(height_at(90, 0), 13.606, 5e-4);
    // Exact equality is intended: both longitudes must reduce to the same grid column, not just to
    // nearby heights.
    EXPECT_EQ(height_at(12, -1), height_at(12, 359));
    const double west = height_at(12, 359), east = height_at(12, 0);  // the 360° column repeats 0°
    EXPECT_NEAR(height_at(12, 359.5), (west + east) / 2, 1e-9);
    EXPECT_EQ(std::string(traced()).find("out of range"), std::string::npos);

    // Short of 360° by 5e-13°, this longitude still has to count as outside the grid, and the
    // trace rounds it to 360.000.
    const double lon = 359.9999999999995 * kDegToRad;
    const double outside[][3] = {{0, lon, 0}, {90.0001 * kDegToRad, 0, 0}, {-90.0001 * kDegToRad, 0, 0}};
    for (const auto& pos : outside) EXPECT_EQ(geoid_height(pos), 0.0);
    const std::string text = traced();
    EXPECT_NE(text.find("2 out of range for geoid model: lat=0.000 lon=360.000\n"), std::string::npos);
    EXPECT_NE(text.find("2 out of range for geoid model: lat=90.000 lon=0.000\n"), std::string::npos);
}

TEST_F(GeoidFiles, Egm96IntegerGrid) {
    const std::string path = file("egm96.bin");
    // lat 35.1, lon 139.6: row 219.6, column 558.4.
    put_egm96(path, 219, 558, 3000);
    put_egm96(path, 219, 559, 3100);
    put_egm96(path, 220, 558, 3200);
    put_egm96(path, 220, 559, 3400);
    // lat -10, lon 359.9: column 1439.6, the east neighbour wraps to column 0.
    put_egm96(path, 400, 1439, -2950);
    put_egm96(path, 400, 0, -2850);
    ASSERT_EQ(opengeoid(GEOID_EGM96_15, path.c_str()), 1);
    // Corner weights come from the fractions .4 in column and .6 in row, giving 31.84 m. The
    // corners are uneven on purpose: swapping the two fractions would give 31.64.
    EXPECT_NEAR(height_at(35.1, 139.6), 30 * .6 * .4 + 31 * .4 * .4 + 32 * .6 * .6 + 34 * .4 * .6, 1e-9);
    // Latitude -10 falls exactly on row 400, so the row to the south has no weight and just the
    // two written cells count: -28.9 m.
    EXPECT_NEAR(height_at(-10, 359.9), -29.5 * 0.4 - 28.5 * 0.6, 1e-9);
    EXPECT_NEAR(height_at(-10, -0.1), -29.5 * 0.4 - 28.5 * 0.6, 1e-9);
    EXPECT_NE(traced().find("3 opengeoid: model=1 file="), std::string::npos);
}

TEST_F(GeoidFiles, Egm08FloatGrids) {
    const std::string p2 = file("egm08_25.bin"), p3 = file("egm08_1.bin");
    // 2.5': lat 35.1, lon 139.6 is row 1317.6, column 3350.4.
    put_egm08(p2, 8640, 1317, 3350, 36.0f);
    put_egm08(p2, 8640, 1317, 3351, 37.0f);
    put_egm08(p2, 8640, 1318, 3350, 38.0f);
    put_egm08(p2, 8640, 1318, 3351, 40.0f);
    // The south pole is the last row, which is its own southern neighbour.
    put_egm08(p2, 8640, 4320, 2400, -29.5f);
    put_egm08(p2, 8640, 4320, 2401, -29.25f);
    ASSERT_EQ(opengeoid(GEOID_EGM08_2_5, p2.c_str()), 1);
    EXPECT_NEAR(height_at(35.1, 139.6), 36 * .6 * .4 + 37 * .4 * .4 + 38 * .6 * .6 + 40 * .4 * .6, 1e-6);
    // Row 180 · 24 = 4320 is the last one, and column 2400.6 lies between the two cells, giving
    // -29.35 m.
    EXPECT_NEAR(height_at(-90, 100.025), -29.5 * 0.4 - 29.25 * 0.6, 1e-6);

    // 1': lat 35.12, lon 139.61 is row 3292.8, column 8376.6.
    put_egm08(p3, 21600, 3292, 8376, 36.0f);
    put_egm08(p3, 21600, 3292, 8377, 37.0f);
    put_egm08(p3, 21600, 3293, 8376, 38.0f);
    put_egm08(p3, 21600, 3293, 8377, 40.0f);
    // The 1' file is opened while the 2.5' model is still in force, so opengeoid must replace a
    // model without a closegoid in between.
    ASSERT_EQ(opengeoid(GEOID_EGM08_1, p3.c_str()), 1);
    EXPECT_NEAR(height_at(35.12, 139.61), 36 * .4 * .2 + 37 * .6 * .2 + 38 * .4 * .8 + 40 * .6 * .8, 1e-6);
}

TEST_F(GeoidFiles, RegionalTextGrid) {
    const std::string path = file("gsigeo.asc");
    // lat 35.51, lon 139.71: column 788.4 (line 28, field 4), row 930.6.
    put_gsi(path, 788, 930, "36.0000");
    put_gsi(path, 789, 930, "37.0000");
    put_gsi(path, 788, 931, "38.0000");
    put_gsi(path, 789, 931, "40.0000");
    // lat 40.01, lon 140.01: a corner without data.
    put_gsi(path, 800, 1200, "40.0000");
    // 999 marks a cell without data. One such corner voids the whole result, unlike an unreadable
    // field, which counts as 0 and leaves the other three in the sum.
    put_gsi(path, 801, 1200, "999.0000");
    put_gsi(path, 800, 1201, "40.0000");
    put_gsi(path, 801, 1201, "40.0000");
    ASSERT_EQ(opengeoid(GEOID_GSI2000, path.c_str()), 1);
    EXPECT_NEAR(height_at(35.51, 139.71), 36 * .6 * .4 + 37 * .4 * .4 + 38 * .6 * .6 + 40 * .4 * .6, 1e-6);
    EXPECT_EQ(height_at(40.01, 140.01), 0.0);
    // These two positions lie just beyond the regional grid's southern edge at 20° and its eastern
    // edge at 150°.
    EXPECT_EQ(height_at(19.9, 139.71), 0.0);
    EXPECT_EQ(height_at(35.51, 150.1), 0.0);

    // The field changes while the model stays open, so the next lookup has to see the new bytes; a
    // copy cached at opening would fail here.
    put_gsi(path, 788, 930, "x");  // one unreadable corner counts as 0
    EXPECT_NEAR(height_at(35.51, 139.71), 37 * .4 * .4 + 38 * .6 * .6 + 40 * .4 * .6, 1e-6);

    const std::string text = traced();
    EXPECT_NE(text.find("2 geoidh_gsi: data outage (lat=40.010 lon=140.010)\n"), std::string::npos);
    EXPECT_NE(text.find("2 out of range for gsi geoid: lat=19.900 lon=139.710\n"), std::string::npos);
    EXPECT_NE(text.find("2 gsi geoid data format error: i=788 j=930 buff="), std::string::npos);
}

TEST_F(GeoidFiles, CorruptAndShortFilesGiveZero) {
    const std::string big = file("corrupt.bin"), tiny = file("short.bin");
    for (int r : {219, 220}) {
        // With four equal corners the interpolated value is 300 m too, above the 200 m limit.
        for (int k : {558, 559}) put_egm96(big, r, k, 30000);  // 300 m
    }
    ASSERT_EQ(opengeoid(GEOID_EGM96_15, big.c_str()), 1);
    EXPECT_EQ(height_at(35.1, 139.6), 0.0);
    EXPECT_NE(traced().find("2 invalid geoid model: lat=35.100 lon=139.600 h=300.000\n"), std::string::npos);

    put_egm96(tiny, 0, 0, 100);
    // Opening succeeds on a 2-byte file because the size is not checked then; the error appears at
    // the first corner read, at byte 631836.
    ASSERT_EQ(opengeoid(GEOID_EGM96_15, tiny.c_str()), 1);
    EXPECT_EQ(height_at(35.1, 139.6), 0.0);
    EXPECT_NE(traced().find("2 geoid data file range error: off=" + std::to_string(2L * (558 + 1440L * 219))),
              std::string::npos);
}

TEST_F(GeoidFiles, FailedOpenKeepsTheBuiltInGrid) {
    const double builtin = height_at(0, 0);
    EXPECT_EQ(opengeoid(5, "anything"), 0);
    EXPECT_EQ(height_at(0, 0), builtin);
    EXPECT_EQ(opengeoid(GEOID_EGM96_15, file("missing.bin").c_str()), 0);
    EXPECT_EQ(height_at(0, 0), builtin);
    EXPECT_EQ(opengeoid(-1, "anything"), 0);
    const std::string text = traced();
    EXPECT_NE(text.find("2 invalid geoid model: model=5 file=anything\n"), std::string::npos);
    EXPECT_NE(text.find("2 geoid model file open error: model=1 file="), std::string::npos);

    // Closing, or a reset, restores the built-in grid.
    const std::string path = file("zero.bin");
    // Row 360, column 0 is latitude 0, longitude 0. A stored height of 0 m differs from the
    // built-in 17.162 m, so the result tells which model is in force.
    put_egm96(path, 360, 0, 0);
    ASSERT_EQ(opengeoid(GEOID_EGM96_15, path.c_str()), 1);
    EXPECT_EQ(height_at(0, 0), 0.0);
    closegoid();
    EXPECT_EQ(height_at(0, 0), builtin);
    EXPECT_NE(traced().find("3 closegoid:\n"), std::string::npos);
    ASSERT_EQ(opengeoid(GEOID_EGM96_15, path.c_str()), 1);
    // The reset alone must drop the open model, with no closegoid before it.
    engine_state_reset();
    EXPECT_EQ(height_at(0, 0), builtin);
    EXPECT_EQ(opengeoid(GEOID_BUILTIN, ""), 1);
    EXPECT_EQ(height_at(0, 0), builtin);
}

}  // namespace
}  // namespace korvane::clas
