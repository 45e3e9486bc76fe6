/*
 * Writes small ANTEX and NGS antenna files, has the readers parse them and compares the list they
 * build, value by value, with figures worked out by hand. The search tests read the same ANTEX
 * text and name their answers by list index, so they rest on the order of its antenna blocks.
 * Other tests fill records directly to check the range corrections and the growth of the list.
 * Trace text is examined where a fallback or a failed open shows itself that way.
 */
#include "clas/models/antenna_pcv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "clas/base/gnss_time.h"
#include "clas/base/text_format.h"
#include "clas/models/frames_test_fixture.h"

namespace korvane::clas {
namespace {

constexpr double D2R = 0.017453292519943295;

// One ANTEX line: the content in columns 1-60, the label from column 61.
std::string ax(const std::string& content, const std::string& label) {
    std::string line = content;
    // Pads short content and cuts long content, so that the label starts at offset 60, where
    // antex_line looks for it.
    line.resize(60, ' ');
    return line + label + "\n";
}

// A NOAZI row of values in millimetres, "(3X,A5,mF8.2)".
std::string noazi(std::initializer_list<double> values) {
    // The prefix is 8 characters, the offset at which antex_line starts reading numbers. A row has
    // no label, so it needs at least seven values (8 + 7 * 8 = 64 characters) to pass readantex's
    // 60-character minimum.
    std::string line = "   NOAZI";
    char field[16];
    for (double v : values) {
        text_print(field, sizeof field, "%8.2f", v);
        line += field;
    }
    return line + "\n";
}

std::string frequency(const char* code, const char* neu, const std::string& rows) {
    // The three blanks put the system letter at offset 3 and the two digits at offsets 4 and 5,
    // where select_slot reads them. With empty rows the slot keeps the zero variations that
    // select_slot set.
    return ax(std::string("   ") + code, "START OF FREQUENCY") + ax(neu, "NORTH / EAST / UP") + rows +
           ax(std::string("   ") + code, "END OF FREQUENCY");
}

// Written from the ANTEX 1.4 description: a receiver antenna with sections of three systems, one
// on a 10-degree zenith grid, satellite antennas with validity windows, comments and short lines.
std::string antex_fixture() {
    // The six blocks become list indices 0 to 5: receiver with SCIS, receiver with NONE, the two
    // G01 satellites, R01 and J01. A block added or moved shifts the indices expected in the tests
    // below.
    std::string f;
    f += ax("     1.4            M", "ANTEX VERSION / SYST");
    f += ax("A", "PCV TYPE / REFANT");
    f += ax("START OF ANTENNA and END OF ANTENNA in a comment", "COMMENT");
    f += ax("", "END OF HEADER");
    // Receiver antenna: GLONASS first, then GPS (which wins), Galileo E01 after GPS (ignored),
    // Galileo E05 (fills the L5 slot, for want of a GPS section).
    f += ax("", "START OF ANTENNA");
    // Columns 21 to 40 are blank, so no satellite code is found and the record keeps sat 0. That
    // also selects 5-degree steps and the swap of north and east.
    f += ax("TRM59800.00     SCIS", "TYPE / SERIAL NO");
    f += ax("ROBOT               Geo++ GmbH               3    25-MAR-11", "METH / BY / # / DATE");
    f += ax("     5.0", "DAZI");
    f += ax("     0.0  90.0   5.0", "ZEN1 / ZEN2 / DZEN");
    f += ax("     4", "# OF FREQUENCIES");
    // These nines do reach slot 0. The G01 section below clears offsets and variations before
    // filling them, so a nine left in record 0 would mean that the clearing failed.
    f += frequency("R01", "      9.00      9.00      9.00", noazi({9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
    f += ax("   G01  a short line follows", "COMMENT");
    // At 6 characters this line is dropped before anything is read at offset 60, which lies beyond
    // its end.
    f += "   G01\n";
    // The azimuth row after the NOAZI row is 48 characters long, below the 60 that readantex asks
    // for, so it is skipped before antex_line sees it.
    f += frequency(
        "G01", "      1.00      2.00      3.00",
        noazi({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) + "     0.0    0.00    9.99    9.99    9.99    9.99\n");
    f += frequency(
        "G02", "      4.00      5.00      6.00",
        noazi({0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15, -16, -17, -18}));
    f += frequency("E01", "      7.00      7.00      7.00", noazi({7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
    f += frequency("E05", "      7.00      8.00      9.00", noazi({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    // Frequency 7 has no slot, so the slot becomes -1 and the offset and NOAZI lines of this
    // section are passed over.
    f += frequency("G07", "     99.00     99.00     99.00", noazi({99, 99, 99, 99, 99, 99, 99, 99, 99, 99}));
    f += ax("", "END OF ANTENNA");
    // The same antenna without radome, on a 10-degree grid.
    f += ax("", "START OF ANTENNA");
    f += ax("TRM59800.00     NONE", "TYPE / SERIAL NO");
    f += ax("     0.0  90.0  10.0", "ZEN1 / ZEN2 / DZEN");
    f += frequency("G01", "      0.00      0.00      0.00", noazi({0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
    f += ax("", "END OF ANTENNA");
    // Satellite G01: two validity windows; values in file order; nadir grid 0-17 degrees.
    f += ax("", "START OF ANTENNA");
    f += ax("BLOCK IIF           G01                 G063      2011-036A", "TYPE / SERIAL NO");
    f += ax("     0.0  17.0   1.0", "ZEN1 / ZEN2 / DZEN");
    f += ax("  2011     7    16     0     0    0.0000000", "VALID FROM");
    f += ax("  2020     1     1     0     0    0.0000000", "VALID UNTIL");
    f += frequency("G01", "    394.00      0.00   1600.00",
                   noazi({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
    f += ax("", "END OF ANTENNA");
    f += ax("", "START OF ANTENNA");
    f += ax("BLOCK III-A         G01                 G074      2018-109A", "TYPE / SERIAL NO");
    // Without a VALID UNTIL line the end time stays zero, which searchpcv takes as no upper bound.
    f += ax("  2020     1     1     0     0    0.0000000", "VALID FROM");
    f += frequency("G01", "     -1.00      2.00   1000.00", "");
    f += ax("", "END OF ANTENNA");
    // A satellite of a system the engine does not number, and QZSS without a validity window.
    f += ax("", "START OF ANTENNA");
    f += ax("GLONASS-M           R01                 R730      2009-070A", "TYPE / SERIAL NO");
    f += ax("", "END OF ANTENNA");
    f += ax("", "START OF ANTENNA");
    f += ax("QZSS                J01                 J001      2010-045A", "TYPE / SERIAL NO");
    // The J01 section puts 2.0 m in slot 0 first; the G01 section after it clears the slot and
    // leaves 3.0 m.
    f += frequency("J01", "      0.00      0.00   2000.00", "");
    f += frequency("G01", "      0.00      0.00   3000.00", "");
    f += ax("", "END OF ANTENNA");
    f += ax("TYPE / SERIAL NO outside an antenna is ignored", "TYPE / SERIAL NO");
    return f;
}

gnss_time_t when(double y, double m, double d) {
    const double ep[6] = {y, m, d, 0, 0, 0};
    return calendar_to_time(ep);
}

class AntennaPcv : public TracedTest {
  protected:
    std::string write(const char* name, const std::string& text) {
        const std::string path = (dir / name).string();
        // Binary mode keeps the line ends exactly as given, including the "\r\n" of the odd input.
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // a reader opens the path.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    void TearDown() override {
        // The list holds a plain pointer to memory from realloc, which the end of the fixture
        // object would not release.
        freepcv(&list);
        TracedTest::TearDown();
    }
    pcv_list_t list{};
};

TEST_F(AntennaPcv, AntexRecords) {
    ASSERT_EQ(readpcv(write("igs.atx", antex_fixture()).c_str(), &list), 1);
    // Stops the test on a wrong count, since the checks below index records up to 5.
    ASSERT_EQ(list.n, 6);
    const pcv_record_t& rcv = list.pcv[0];
    EXPECT_EQ(rcv.sat, 0);
    EXPECT_STREQ(rcv.type, "TRM59800.00     SCIS");
    // NORTH / EAST / UP 1, 2, 3 mm from the GPS section: east, north, up in metres.
    EXPECT_DOUBLE_EQ(rcv.off[0][0], 0.002);
    EXPECT_DOUBLE_EQ(rcv.off[0][1], 0.001);
    EXPECT_DOUBLE_EQ(rcv.off[0][2], 0.003);
    EXPECT_DOUBLE_EQ(rcv.off[1][2], 0.006);
    EXPECT_DOUBLE_EQ(rcv.off[2][0], 0.008);  // Galileo E05, no GPS L5 section
    // A NOAZI row of 10 values: entries 11-19 repeat the tenth; azimuth rows are not read.
    for (int i = 0; i < 19; i++) EXPECT_DOUBLE_EQ(rcv.var[0][i], 0.001 * (i < 10 ? i : 9)) << i;
    EXPECT_DOUBLE_EQ(rcv.var[1][18], -0.018);
    EXPECT_DOUBLE_EQ(rcv.var[2][18], 0.001);

    // A 10-degree grid resampled onto 5-degree steps.
    const pcv_record_t& coarse = list.pcv[1];
    // Step k lies at 5k / 10 grid intervals: for k = 1 that is 0.5, halfway between 0 and 10 mm,
    // hence 5 mm.
    for (int i = 0; i < 19; i++) EXPECT_NEAR(coarse.var[0][i], 0.005 * i, 1e-15) << i;

    const pcv_record_t& sat = list.pcv[2];
    EXPECT_EQ(sat.sat, 1);
    EXPECT_STREQ(sat.type, "BLOCK IIF           ");
    EXPECT_STREQ(sat.code, "G01                 ");
    EXPECT_DOUBLE_EQ(sat.off[0][0], 0.394);  // file order
    EXPECT_DOUBLE_EQ(sat.off[0][2], 1.6);
    for (int i = 0; i < 19; i++) EXPECT_DOUBLE_EQ(sat.var[0][i], 0.001 * (i < 18 ? i : 17)) << i;
    EXPECT_EQ(list.pcv[4].sat, 0);                 // R01
    EXPECT_EQ(list.pcv[5].sat, 69);                // J01
    EXPECT_DOUBLE_EQ(list.pcv[5].off[0][2], 3.0);  // its GPS section wins over J01
}

// Both window bounds count as valid, so at the start of 2020 records 2 and 3 both fit G01 and the
// one earlier in the list is returned. J01 has no window and fits any time.
TEST_F(AntennaPcv, SatelliteRecordsByValidity) {
    ASSERT_EQ(readantex(write("sat.atx", antex_fixture()).c_str(), &list), 1);
    const struct {
        int sat;
        gnss_time_t t;
        int want;  // index into the list, -1 none
    } cases[] = {
        {1, when(2015, 6, 1), 2},  {1, when(2011, 7, 16), 2}, {1, when(2020, 1, 1), 2},  // bounds included
        {1, when(2024, 1, 1), 3},  {1, when(2010, 1, 1), -1}, {69, when(1990, 1, 1), 5},
        {69, when(2040, 1, 1), 5}, {2, when(2015, 1, 1), -1},
    };
    for (const auto& c : cases) {
        const pcv_record_t* got = searchpcv(c.sat, "", c.t, &list);
        EXPECT_EQ(got ? static_cast<int>(got - list.pcv) : -1, c.want) << c.sat << " " << time_text(c.t, 0);
    }
}

// A type without a radome takes the first record containing the name and is not a fallback. LEIT
// matches no record, so the second pass finds record 0 by name alone and traces it. "BLOCK IIF" is
// split into name and radome like any other type, and both parts occur in record 2.
TEST_F(AntennaPcv, ReceiverByTypeWithRadomeFallback) {
    ASSERT_EQ(readantex(write("rcv.atx", antex_fixture()).c_str(), &list), 1);
    const struct {
        const char* type;
        int want;
        bool fallback;
    } cases[] = {
        {"TRM59800.00 SCIS", 0, false},  {"TRM59800.00 NONE", 1, false},  {"TRM59800.00", 0, false},
        {"TRM59800.00   LEIT", 0, true}, {"TRM57971.00 NONE", -1, false}, {"", -1, false},
        {"BLOCK IIF", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const pcv_record_t* got = searchpcv(0, c.type, gnss_time_t{}, &list);
        EXPECT_EQ(got ? static_cast<int>(got - list.pcv) : -1, c.want);
        // The closing newline makes the match exact. Without it, the text sought for the empty
        // type would also be found in the line traced for LEIT.
        const bool traced_fallback = traced().find(std::string("pcv without radome is used type=") + c.type +
                                                   "\n") != std::string::npos;
        EXPECT_EQ(traced_fallback, c.fallback);
    }
}

// Elevation 2.5 gives (90 - 2.5) / 5 = 17.5 steps, midway between 17 and 18 mm. Elevation 0 gives
// step 18 and -5 gives step 19; both take the last entry.
TEST_F(AntennaPcv, AntmodelAtZenithLowAndHorizon) {
    pcv_record_t pcv{};
    for (int f = 0; f < FREQ_SLOTS; f++) {
        pcv.off[f][2] = 0.1 * (f + 1);
        for (int i = 0; i < 19; i++) pcv.var[f][i] = 0.001 * i * (f + 1);
    }
    const double del[3] = {0, 0, 0.5};
    const struct {
        double el_deg;
        double var_l1;  // expected variation of slot 1
    } cases[] = {{90, 0.0}, {2.5, 0.0175}, {0, 0.018}, {45, 0.009}, {-5, 0.018}};
    for (const auto& c : cases) {
        const double azel[2] = {30 * D2R, c.el_deg * D2R};
        double with[3], without[3];
        antmodel(&pcv, del, azel, 1, with);
        antmodel(&pcv, del, azel, 0, without);
        const double up = std::sin(c.el_deg * D2R);
        EXPECT_NEAR(without[0], -(0.1 + 0.5) * up, 1e-15) << c.el_deg;
        EXPECT_NEAR(without[1], -(0.2 + 0.5) * up, 1e-15) << c.el_deg;
        // The two calls differ only in opt, so their difference is the variation alone.
        EXPECT_NEAR(with[0] - without[0], c.var_l1, 1e-15) << c.el_deg;
        EXPECT_NEAR(with[2] - without[2], 3 * c.var_l1, 1e-15) << c.el_deg;
    }
    // East and north offsets along the azimuth: due east at the horizon sees only the east one.
    pcv_record_t flat{};
    flat.off[0][0] = 0.3;
    flat.off[0][1] = 0.7;
    const double zero[3] = {0, 0, 0}, east[2] = {90 * D2R, 0};
    double dant[3];
    antmodel(&flat, zero, east, 0, dant);
    // The north part of this line of sight is cos(90 degrees), about 6e-17 in floating point, so
    // the 0.7 m north offset disappears within the tolerance.
    EXPECT_NEAR(dant[0], -0.3, 1e-15);
}

// The steps are one degree here: 7.25 gives 7 * 0.75 + 8 * 0.25 = 7.25 mm. Angles below 0 take the
// first entry, those from 18 up the last.
TEST_F(AntennaPcv, AntmodelSatelliteByNadir) {
    pcv_record_t pcv{};
    pcv.off[0][2] = 5.0;  // offsets are not applied here
    for (int i = 0; i < 19; i++) pcv.var[0][i] = pcv.var[1][i] = 0.001 * i;
    const struct {
        double nadir_deg;
        double want;
    } cases[] = {{0, 0}, {7.25, 0.00725}, {13.9, 0.0139}, {17.5, 0.0175}, {18, 0.018}, {30, 0.018}, {-1, 0}};
    for (const auto& c : cases) {
        double dant[3];
        antmodel_s(&pcv, c.nadir_deg * D2R, dant);
        EXPECT_NEAR(dant[0], c.want, 1e-15) << c.nadir_deg;
        EXPECT_NEAR(dant[1], c.want, 1e-15) << c.nadir_deg;
        EXPECT_EQ(dant[2], 0.0);
    }
}

// Written from the NGS antenna calibration description: a type line, then per frequency the
// north/east/up offset and 19 elevation-dependent values over two lines.
TEST_F(AntennaPcv, NgsRecords) {
    // A record is added only after its sixth data line, so CUT/SHORT, with two, is discarded when
    // the ASH700936D_M line starts afresh. Short lines still count as lines, which is why the
    // single zeros complete the last record.
    const std::string ngs =
        "    Antenna ID                   DESCRIPTION                 |  Data Source (# of tests)  "
        "|  Year/Mo/Dy\n"
        "AOAD/M_T        NONE           JPL D/M+crTOROIDAL Ground Plane    NGS (1)   02/05/08\n"
        "     0.6     -0.5     91.0\n"
        "     0.0     -0.6     -1.1     -1.6     -1.9     -2.0     -2.0     -1.7     -1.3     -0.6\n"
        "     0.0      0.6      1.0      1.4      1.7      1.6      0.8      0.0      0.0\n"
        "    -0.1     -0.6    120.0\n"
        "     0.0     -0.3     -0.6\n"
        "     0.1      0.2\n"
        "CUT/SHORT       NONE           a record that the next type line cuts short\n"
        "     1.0      2.0      3.0\n"
        "     1.0\n"
        "ASH700936D_M    SNOW           Dorne Margolin\n"
        "     1.0      2.0      3.0\n"
        "     1.0      2.0      3.0      4.0      5.0      6.0      7.0      8.0      9.0     10.0\n"
        "    11.0     12.0     13.0     14.0     15.0     16.0     17.0     18.0     19.0\n"
        "     4.0      5.0      6.0\n"
        "     0.0\n"
        "     0.0\n"
        "     9.0      9.0      9.0 (a seventh line belongs to no record)\n";
    // The extension is neither ".atx" nor ".ATX", so readpcv picks the NGS reader.
    ASSERT_EQ(readpcv(write("ant_info.003", ngs).c_str(), &list), 1);
    ASSERT_EQ(list.n, 2);
    const pcv_record_t& a = list.pcv[0];
    EXPECT_EQ(std::string(a.type).substr(0, 20), "AOAD/M_T        NONE");
    EXPECT_EQ(std::strlen(a.type), 61u);
    EXPECT_STREQ(a.code, "");
    EXPECT_DOUBLE_EQ(a.off[0][0], -0.0005);  // east
    EXPECT_DOUBLE_EQ(a.off[0][1], 0.0006);   // north
    EXPECT_DOUBLE_EQ(a.off[0][2], 0.091);
    EXPECT_DOUBLE_EQ(a.var[0][1], -0.0006);
    EXPECT_DOUBLE_EQ(a.var[0][14], 0.0017);
    EXPECT_DOUBLE_EQ(a.off[1][2], 0.12);
    EXPECT_DOUBLE_EQ(a.var[1][2], -0.0006);
    EXPECT_DOUBLE_EQ(a.var[1][3], 0.0);  // missing values stay 0
    EXPECT_DOUBLE_EQ(a.var[1][11], 0.0002);
    const pcv_record_t& b = list.pcv[1];
    for (int i = 0; i < 19; i++) EXPECT_DOUBLE_EQ(b.var[0][i], 0.001 * (i + 1)) << i;
    EXPECT_NE(searchpcv(0, "ASH700936D_M SNOW", gnss_time_t{}, &list), nullptr);
}

TEST_F(AntennaPcv, UnopenableFilesLeaveTheListUnchanged) {
    ASSERT_EQ(readpcv(write("a.ATX", antex_fixture()).c_str(), &list), 1);  // upper-case extension
    ASSERT_EQ(list.n, 6);
    EXPECT_EQ(readpcv((dir / "missing.atx").c_str(), &list), 0);
    EXPECT_EQ(readpcv((dir / "missing.pcv").c_str(), &list), 0);
    EXPECT_EQ(list.n, 6);
    const std::string t = traced();
    EXPECT_NE(t.find("2 antex pcv file open error: " + (dir / "missing.atx").string() + "\n"),
              std::string::npos);
    EXPECT_NE(t.find("2 ngs pcv file open error: " + (dir / "missing.pcv").string() + "\n"),
              std::string::npos);
    EXPECT_NE(t.find("4 sat= 1 type=BLOCK IIF            code=G01                  off=  0.3940   0.0000   "
                     "1.6000    0.0000   0.0000   0.0000\n"),
              std::string::npos)
        << t;
}

// An ANTEX file read as NGS, and short, cut or odd lines in either reader, never overrun.
TEST_F(AntennaPcv, OddInputIsSkipped) {
    // Columns 5 and 6, where the frequency number is read, are blank in both frequency lines. The
    // row of 3000 ones exceeds the 2048-byte buffer and arrives in two pieces. The second END OF
    // ANTENNA adds nothing, because the first has already closed the block.
    const std::string odd =
        ax("", "START OF ANTENNA") + ax("X", "TYPE / SERIAL NO") + ax("  99", "START OF FREQUENCY") +
        ax("   G", "START OF FREQUENCY") + ax("x", "NORTH / EAST / UP") + "   NOAZI\n" + "   NOAZI" +
        std::string(3000, '1') + "\n" + ax("", "END OF ANTENNA") + ax("", "END OF ANTENNA") + "\n\n\r\n";
    ASSERT_EQ(readantex(write("odd.atx", odd).c_str(), &list), 1);
    EXPECT_EQ(list.n, 1);
    ASSERT_EQ(read_ngs_pcv(write("odd.pcv", odd).c_str(), &list), 1);
    // The NGS reader appends to the same list and adds no record. "X", "x" and the second piece of
    // the long row each start one, but none gets six data lines.
    EXPECT_EQ(list.n, 1);
}

TEST_F(AntennaPcv, ListGrowsBy256) {
    pcv_record_t pcv{};
    for (int i = 0; i < 300; i++) {
        pcv.sat = i;
        addpcv(&pcv, &list);
    }
    EXPECT_EQ(list.n, 300);
    // Capacity goes from 0 to 256 and, at the 257th record, to 512.
    EXPECT_EQ(list.nmax, 512);
    EXPECT_EQ(list.pcv[299].sat, 299);
}

}  // namespace
}  // namespace korvane::clas
