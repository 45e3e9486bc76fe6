/*
 * Checks the inter-system bias tables from text file to lookup, together with the built-in per-PRN
 * pairs and the L2C shift table. Small tables are written to disk and read into one shared
 * navigation record; the stored records are compared first, then what setisb hands to rover and
 * base, and last what isb_for_system passes on. The steps of the first test build on each other,
 * since its lookups use the table read at its start. Rejected lines are judged by their messages
 * as well as by what is missing from the table.
 */
#include "clas/files/isb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "clas/base/numbering.h"
#include "clas/files/correction_files_test_fixture.h"

namespace korvane::clas {
namespace {

// Table values are in nanoseconds and stored ones in metres: 2.0 in the file becomes 0.599584916.
constexpr double kNsToM = 1e-9 * 299792458.0;

class Isb : public CorrectionFilesTest {
  protected:
    // The bias table is heap storage reached through nav, so it is released before the base
    // fixture's teardown runs.
    void TearDown() override {
        std::free(nav->isb);
        CorrectionFilesTest::TearDown();
    }
};

// Written from the table layout: three free lines, the layout line, then fixed columns.
const char kTwoNames[] =
    "ISB table\nreceiver pairs\n\n"
    "******************** ******************** * * * **********************\r\n"
    "RCV A                RCV B                E 1 P 1.5   # comment\r\n"
    "RCV A                RCV B                J 2 L -0.25\n"
    "RCV A                RCV B                E 1 P 2.0\n"   // updates (A, B) only
    "RCV C                                     G 5 P 0.75\n"  // one receiver
    "RCV A                RCV B                X 1 P 1.0\n"   // unknown system
    "RCV A                RCV B               E 1 P 1.0\n"    // misplaced column
    "                     RCV B                E 1 P 1.0\n"   // no first name: skipped
    "short line\n";

TEST_F(Isb, TwoNameTableWithReverseRecordsAndErrors) {
    // A stale code bias is planted so that the zero expected below proves that readisb clears old
    // values.
    nav->cbias[3][1] = 9.0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(readisb(write("pairs.isb", kTwoNames).c_str(), nav.get()), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nav->cbias[3][1], 0.0);
    // Three records come from four accepted lines: the first pair line creates (A, B) and its
    // reverse (B, A), the next two fill or update existing ones, and the RCV C line adds a
    // single-receiver record.
    ASSERT_EQ(nav->isb_n, 3);
    EXPECT_STREQ(nav->isb[0].rcv1, "RCV A");
    EXPECT_STREQ(nav->isb[0].rcv2, "RCV B");
    // Indices are system, frequency slot, then 0 for phase or 1 for code. E 1 P is therefore
    // [1][0][1], and its later value 2.0 has replaced 1.5.
    EXPECT_DOUBLE_EQ(nav->isb[0].isb[1][0][1], 2.0 * kNsToM);
    EXPECT_DOUBLE_EQ(nav->isb[0].isb[2][1][0], -0.25 * kNsToM);
    EXPECT_STREQ(nav->isb[1].rcv1, "RCV B");
    EXPECT_STREQ(nav->isb[1].rcv2, "RCV A");
    // The reverse record keeps the negated first value, because the repeated line changed only (A,
    // B).
    EXPECT_DOUBLE_EQ(nav->isb[1].isb[1][0][1], -1.5 * kNsToM);
    EXPECT_STREQ(nav->isb[2].rcv1, "RCV C");
    EXPECT_STREQ(nav->isb[2].rcv2, "");
    EXPECT_DOUBLE_EQ(nav->isb[2].isb[0][2][1], 0.75 * kNsToM);
    // Two bad lines, on the error output and in the trace, with file and line number.
    EXPECT_NE(err.find("pairs.isb:9)"), std::string::npos) << err;
    EXPECT_NE(err.find("pairs.isb:10)"), std::string::npos) << err;
    EXPECT_NE(traced().find("isb parameter error: RCV A"), std::string::npos);

    // Pair lookup: (A, B) as stored, (B, A) through its own record, single records otherwise.
    nav_receiver_t rov{}, base{};
    // For a pair the whole difference goes to the rover and the base stays at zero.
    setisb(nav.get(), "RCV A", "RCV B", &rov, &base);
    EXPECT_DOUBLE_EQ(rov.bias.isb[1][0][1], 2.0 * kNsToM);
    EXPECT_EQ(base.bias.isb[1][0][1], 0.0);
    // (B, A): the stored (A, B) comes first in the table and answers negated.
    setisb(nav.get(), "RCV B", "RCV A", &rov, &base);
    // Getting -2.0 and not the -1.5 of the stored (B, A) record shows that the first match in
    // table order wins.
    EXPECT_DOUBLE_EQ(rov.bias.isb[1][0][1], -2.0 * kNsToM);
    setisb(nav.get(), "RCV C", "RCV D", &rov, &base);
    EXPECT_DOUBLE_EQ(rov.bias.isb[0][2][1], 0.75 * kNsToM);
    // The previous lookup left -2.0 in this cell, so zero shows that setisb clears biases it has
    // no value for.
    EXPECT_EQ(rov.bias.isb[1][0][1], 0.0);
    setisb(nav.get(), "RCV D", "RCV C", &rov, &base);
    // A single-receiver record follows its receiver: here RCV C is the base, and its value arrives
    // there with the sign unchanged.
    EXPECT_DOUBLE_EQ(base.bias.isb[0][2][1], 0.75 * kNsToM);
    setisb(nav.get(), "", "RCV C", &rov, &base);
    EXPECT_EQ(base.bias.isb[0][2][1], 0.0);

    proc_options_t opt{};
    double out[6];
    opt.isb = 1;
    rov.bias.isb[1][2][0] = 4.0;
    isb_for_system(SYS_GAL, &opt, &rov, out);
    // The output runs slot by slot, phase before code, so slot 2 phase lands at 2 * 2 + 0 = 4.
    EXPECT_EQ(out[4], 4.0);
    // The array still holds 4.0 from the call before, so zeros must really be written, not just
    // left in place.
    for (int isb : {0, 2}) {
        opt.isb = isb;
        isb_for_system(SYS_GAL, &opt, &rov, out);
        for (double v : out) EXPECT_EQ(v, 0.0);
    }
    opt.isb = 1;
    isb_for_system(SYS_CMP, &opt, &rov, out);
    for (double v : out) EXPECT_EQ(v, 0.0);
}

// A file with an unknown layout line does not make the wildcard read fail; the call still returns
// 1.
TEST_F(Isb, OneNameLayoutAndUnknownLayout) {
    write("one.isb",
          "a\nb\nc\n******************** * * * **********************\n"
          "RCV C                G 1 L 0.5\nRCV C                E 5 P 1.0\n");
    write("none.isb", "a\nb\nc\nsomething else\nRCV C                G 1 L 0.5\n");
    ASSERT_EQ(readisb((dir / "*.isb").c_str(), nav.get()), 1);
    // Both lines of one.isb name the same receiver and so share one record, each filling its own
    // cell.
    ASSERT_EQ(nav->isb_n, 1);
    EXPECT_DOUBLE_EQ(nav->isb[0].isb[0][0][0], 0.5 * kNsToM);
    EXPECT_DOUBLE_EQ(nav->isb[0].isb[1][2][1], 1.0 * kNsToM);
}

TEST_F(Isb, TableGrowsByDoubling) {
    isb_record_t r{};
    for (int i = 0; i < 100; i++) {
        // The records differ in this value alone, yet all 100 stay separate: addisbdata appends
        // without looking for an existing entry.
        r.isb[0][0][0] = i;
        addisbdata(nav.get(), &r);
    }
    ASSERT_EQ(nav->isb_n, 100);
    EXPECT_LT(nav->isb_nmax, 1000);
    EXPECT_EQ(nav->isb[99].isb[0][0][0], 99.0);
}

TEST(IsbByPrn, BuiltInTableMatchesTheTypeExactly) {
    double out[2] = {7, 7};
    EXPECT_EQ(isb_by_prn(sat_index_from_prn(SYS_GPS, 8), "TPS NETG5", out), 1);
    EXPECT_EQ(out[0], -0.933164067);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(isb_by_prn(sat_index_from_prn(SYS_QZS, 194), "TPS NETG5", out), 1);
    EXPECT_EQ(out[0], 1.083976533);
    EXPECT_EQ(isb_by_prn(sat_index_from_prn(SYS_QZS, 200), "TPS NETG5", out), 1);
    EXPECT_EQ(out[0], 0.0);
    out[0] = 7;
    EXPECT_EQ(isb_by_prn(sat_index_from_prn(SYS_GPS, 8), "TPS NETG5 ", out), 0);
    EXPECT_EQ(out[0], 7.0);
    // The return value reports the receiver type match, not that the satellite has a value:
    // Galileo gives 1 while the marker 7 stays untouched.
    EXPECT_EQ(isb_by_prn(sat_index_from_prn(SYS_GAL, 8), "TPS NETG5", out), 1);
    EXPECT_EQ(out[0], 7.0);
}

TEST_F(Isb, L2cTable) {
    const std::string title = "Quarter-Cycle Phase Shifts Table\nline 2\nline 3\nline 4\n";
    ASSERT_EQ(readL2C(write("a.l2c", title + "TRIMBLE NETR9        0.25\r\nJAVAD TRE\n").c_str(), nav.get()),
              0);
    ASSERT_EQ(nav->l2c.n, 2);
    EXPECT_STREQ(nav->l2c.type[0], "TRIMBLE NETR9");
    EXPECT_EQ(nav->l2c.shift[0], 0.25);
    // A line with no shift column is accepted and gets -0.25.
    EXPECT_STREQ(nav->l2c.type[1], "JAVAD TRE");
    EXPECT_EQ(nav->l2c.shift[1], -0.25);

    std::string hundred = title;
    for (int i = 0; i < 100; i++) hundred += "RCV " + std::to_string(i) + "\n";
    EXPECT_EQ(readL2C(write("b.l2c", hundred).c_str(), nav.get()), -1);
    // The entries read before the size error remain, so a count of 100 does not mean success.
    EXPECT_EQ(nav->l2c.n, 100);
    EXPECT_EQ(readL2C(write("c.l2c", "Quarter-Cycle Phase Shift\n").c_str(), nav.get()), -1);
    EXPECT_EQ(readL2C(write("d.l2c", title + std::string(50, 'x') + "\n").c_str(), nav.get()), -1);
    EXPECT_EQ(readL2C((dir / "none.l2c").c_str(), nav.get()), -1);
    // A title with no data still returns 0; only the trace message checked below tells it apart
    // from a filled table.
    EXPECT_EQ(readL2C(write("e.l2c", title).c_str(), nav.get()), 0);
    const std::string text = traced();
    for (const char* m : {"l2c file size error", "l2c file title error", "l2c file format error",
                          "l2c file open error", "no l2c data error"}) {
        EXPECT_NE(text.find(m), std::string::npos) << m;
    }
}

}  // namespace
}  // namespace korvane::clas
