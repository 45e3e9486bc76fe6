/*
 * Tests the navigation text file by saving records, loading them into a fresh navigation record
 * and comparing the two, and tests list clean-up on small hand-built lists. The file tests use a
 * full table of satellite slots, because loading writes by satellite index. The clean-up test
 * allocates lists of exact length, since sorting and shrinking act on the number of entries.
 * Damaged input is made from a line that savenav itself wrote, so that each rejected line differs
 * from a good one in a known way.
 */
#include "clas/files/nav_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/numbering.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "tests/support/test_files.h"

namespace korvane::clas {
namespace {

// Owns a navigation record with one zeroed slot per satellite, which loadnav needs before it can
// store anything. The array comes from calloc because the navigation code handles these lists with
// realloc and free.
struct NavHolder {
    std::unique_ptr<nav_data_t> nav = std::make_unique<nav_data_t>();
    NavHolder() {
        nav->eph = static_cast<broadcast_eph_t*>(std::calloc(SAT_COUNT, sizeof(broadcast_eph_t)));
        nav->n = nav->nmax = SAT_COUNT;
    }
    ~NavHolder() { nav_free(nav.get(), 0xFF); }
};

// Builds an ephemeris whose fields differ from one another and from those of other satellites, so
// that swapped columns or slots show up. The week is nonzero on purpose: it is not written, and
// the comparison expects zero after loading.
broadcast_eph_t sample_eph(int sat, int64_t ttr) {
    broadcast_eph_t e{};
    e.sat = sat;
    e.iode = 77;
    e.iodc = 333;
    e.sva = 2;
    e.svh = 0x28;
    e.week = 2400;
    e.code = 1;
    e.flag = 1;
    e.toe = {ttr + 7200, 0.0};
    e.toc = {ttr + 7200, 0.0};
    e.ttr = {ttr, 0.25};  // parts of a second are not kept
    double* v[] = {&e.A,    &e.e,    &e.i0,  &e.OMG0, &e.omg, &e.M0,  &e.deln,
                   &e.OMGd, &e.idot, &e.crc, &e.crs,  &e.cuc, &e.cus, &e.cic,
                   &e.cis,  &e.toes, &e.fit, &e.f0,   &e.f1,  &e.f2,  &e.tgd[0]};
    // Signs alternate and magnitudes climb from 1e-12 to 1e8, so small and large exponents both
    // pass through the text. For satellite 5 the scale is 1 + 5/97, about 1.0515, which makes e
    // about -1.05e-11.
    for (int i = 0; i < 21; i++) *v[i] = (i % 2 ? -1.0 : 1.0) * std::pow(10.0, i - 12) * (1.0 + sat / 97.0);
    // Has more digits than the file keeps, so the rounding of the written value is exercised too.
    e.A = 26559710.123456789;
    return e;
}

// The first argument is the original, the second the loaded copy. They are not interchangeable,
// since week and fractional seconds are expected to be zero in the copy only.
void expect_same(const broadcast_eph_t& a, const broadcast_eph_t& b) {
    EXPECT_EQ(a.sat, b.sat);
    EXPECT_EQ(a.iode, b.iode);
    EXPECT_EQ(a.iodc, b.iodc);
    EXPECT_EQ(a.sva, b.sva);
    EXPECT_EQ(a.svh, b.svh);
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(b.week, 0);
    EXPECT_EQ(a.toe.time, b.toe.time);
    EXPECT_EQ(a.toc.time, b.toc.time);
    EXPECT_EQ(a.ttr.time, b.ttr.time);
    EXPECT_EQ(b.ttr.sec, 0.0);
    const double x[] = {a.A,   a.e,   a.i0,  a.OMG0, a.omg,  a.M0,  a.deln, a.OMGd, a.idot, a.crc,   a.crs,
                        a.cuc, a.cus, a.cic, a.cis,  a.toes, a.fit, a.f0,   a.f1,   a.f2,   a.tgd[0]};
    const double y[] = {b.A,   b.e,   b.i0,  b.OMG0, b.omg,  b.M0,  b.deln, b.OMGd, b.idot, b.crc,   b.crs,
                        b.cuc, b.cus, b.cic, b.cis,  b.toes, b.fit, b.f0,   b.f1,   b.f2,   b.tgd[0]};
    // Fifteen written digits give a relative rounding error of at most about 5e-15, so 1e-14
    // accepts correct output while still catching a lost digit.
    for (int i = 0; i < 21; i++) EXPECT_NEAR(y[i], x[i], std::fabs(x[i]) * 1e-14) << i;
}

class NavFile : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        // The test name is part of the path, which keeps tests of this fixture from sharing a
        // file.
        path_ = std::filesystem::path(::testing::TempDir()) /
                (std::string("korvane_nav_") +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt");
    }
    // Removing a path that does not exist is no error, so tests that never create the file need no
    // special case.
    void TearDown() override { std::filesystem::remove(path_); }
    std::string read_text() { return testsupport::readFile(path_); }
    // Binary mode stops the platform from translating line ends, which the CR LF variant depends
    // on. The temporary stream is flushed and closed at the end of the statement.
    void write_text(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::filesystem::path path_;
};

TEST_F(NavFile, RoundTripKeepsEphemeridesIonosphereAndSixtyFourBitTimes) {
    NavHolder src;
    const int gps = 5, gal = sat_index_from_prn(SYS_GAL, 11), qzs = sat_index_from_prn(SYS_QZS, 194);
    src.nav->eph[gps - 1] = sample_eph(gps, 1700000000);
    // The value is 5 * 4294967296 = 21474836480, the number searched for in the text below; a
    // 32-bit time would lose it.
    src.nav->eph[gal - 1] = sample_eph(gal, int64_t{5} << 32);  // beyond 32 bits
    src.nav->eph[qzs - 1] = sample_eph(qzs, 1700000100);
    src.nav->eph[9] = sample_eph(10, 0);  // no reception time: not written
    for (int i = 0; i < 8; i++) src.nav->ion_gps[i] = (i + 1) * 1.234567890123e-8;
    for (int i = 0; i < 4; i++) src.nav->utc_gps[i] = (i + 1) * 9.87654321e-9;
    src.nav->leaps = 18;
    ASSERT_EQ(savenav(path_.c_str(), src.nav.get()), 1);
    const std::string text = read_text();
    // Slots are written in index order, so GPS satellite 5 opens the file.
    EXPECT_EQ(text.substr(0, 4), "G05,");
    EXPECT_NE(text.find(",21474836480,"), std::string::npos);
    EXPECT_NE(text.back(), '\n');  // the last line has no line end

    // As written, and again with every line end turned into CR LF.
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& variant : {text, crlf}) {
        write_text(variant);
        NavHolder dst;
        dst.nav->eph[2].sat = 3;  // a slot the file does not name stays
        ASSERT_EQ(loadnav(path_.c_str(), dst.nav.get()), 1);
        for (int sat : {gps, gal, qzs}) expect_same(src.nav->eph[sat - 1], dst.nav->eph[sat - 1]);
        // The skipped record for satellite 10 must not reappear, so its slot is still zero.
        EXPECT_EQ(dst.nav->eph[9].sat, 0);
        EXPECT_EQ(dst.nav->eph[2].sat, 3);
        for (int i = 0; i < 8; i++) EXPECT_DOUBLE_EQ(dst.nav->ion_gps[i], src.nav->ion_gps[i]);
        for (int i = 0; i < 4; i++) EXPECT_DOUBLE_EQ(dst.nav->utc_gps[i], src.nav->utc_gps[i]);
        EXPECT_EQ(dst.nav->leaps, 18);
    }
}

TEST_F(NavFile, BadLinesAreSkippedAndLeaveTheirSlots) {
    NavHolder src;
    src.nav->eph[4] = sample_eph(5, 1700000000);
    ASSERT_EQ(savenav(path_.c_str(), src.nav.get()), 1);
    std::string good = read_text();
    // Ephemerides come before the ionosphere line, so the first line is the complete record of
    // satellite 5, line end included.
    good = good.substr(0, good.find('\n') + 1);
    const std::string cut = good.substr(0, good.size() / 2) + "\n";  // a line cut off mid-write
    // Each line fails for its own reason: an unknown identifier, a complete record whose satellite
    // has no slot, no comma, too few ephemeris fields, and too few ionosphere fields. Only the cut
    // line names the slot filled below.
    write_text("X99,1,2,3\n" + std::string("C05") + good.substr(3) + "no comma here\n" + cut +
               "IONUTC,1,2,3\n");
    NavHolder dst;
    // An older time than the 1700000000 in the file makes an unwanted overwrite visible.
    dst.nav->eph[4] = sample_eph(5, 1600000000);
    dst.nav->leaps = 17;
    ASSERT_EQ(loadnav(path_.c_str(), dst.nav.get()), 1);
    EXPECT_EQ(dst.nav->eph[4].ttr.time, 1600000000);  // the incomplete line changed nothing
    EXPECT_EQ(dst.nav->leaps, 17);
    for (int i = 0; i < SAT_COUNT; i++) {
        if (i != 4) {
            EXPECT_EQ(dst.nav->eph[i].sat, 0) << i;
        }
    }
}

TEST_F(NavFile, UnopenableFilesFail) {
    NavHolder nav;
    EXPECT_EQ(loadnav((path_.string() + ".missing").c_str(), nav.nav.get()), 0);
    EXPECT_EQ(savenav(::testing::TempDir().c_str(), nav.nav.get()), 0);  // a directory
}

TEST(UniqNav, SortsDropsRepeatsAndSetsWavelengths) {
    engine_state_reset();
    auto nav = std::make_unique<nav_data_t>();
    const int64_t t0 = 1700000000;
    struct E {
        int sat, iode;
        int64_t ttr, toe;
    } in[] = {
        {7, 10, t0 + 1, t0}, {5, 3, t0, t0}, {7, 10, t0, t0}, {5, 4, t0 + 30, t0 + 3600}, {2, 1, t0, t0}};
    nav->n = nav->nmax = 5;
    nav->eph = static_cast<broadcast_eph_t*>(std::calloc(5, sizeof(broadcast_eph_t)));
    for (int i = 0; i < 5; i++) {
        nav->eph[i].sat = in[i].sat;
        nav->eph[i].iode = in[i].iode;
        nav->eph[i].ttr = {in[i].ttr, 0.0};
        nav->eph[i].toe = {in[i].toe, 0.0};
    }
    nav->ng = nav->ngmax = 3;
    nav->geph = static_cast<glonass_eph_t*>(std::calloc(3, sizeof(glonass_eph_t)));
    // The second record was received first, so it is kept and the one at t0 + 5 is dropped as its
    // repeat. The third has the same toe but health 4 and stays.
    const glonass_eph_t g[] = {{1, 0, 0, 0, 0, 0, {t0, 0}, {t0 + 5, 0}, {}, {}, {}, 0, 0, 0},
                               {1, 0, 0, 0, 0, 0, {t0, 0}, {t0, 0}, {}, {}, {}, 0, 0, 0},
                               {1, 0, 0, 4, 0, 0, {t0, 0}, {t0 + 9, 0}, {}, {}, {}, 0, 0, 0}};
    std::copy(g, g + 3, nav->geph);
    nav->ns = nav->nsmax = 2;
    nav->seph = static_cast<sbas_eph_t*>(std::calloc(2, sizeof(sbas_eph_t)));
    // Both entries share satellite and t0, so the one received a second later is dropped although
    // it comes first here.
    nav->seph[0] = {120, {t0, 0}, {t0 + 1, 0}, 0, 0, {}, {}, {}, 0, 0};
    nav->seph[1] = {120, {t0, 0}, {t0, 0}, 0, 0, {}, {}, {}, 0, 0};

    uniqnav(nav.get());
    // By reception time, then satellite: (2,1) (5,3) (7,10) (5,4); the 7/10 received next repeats.
    const int want[][2] = {{2, 1}, {5, 3}, {7, 10}, {5, 4}};
    ASSERT_EQ(nav->n, 4);
    // Capacity must shrink with the count, because the storage was reallocated to the kept length.
    EXPECT_EQ(nav->nmax, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(nav->eph[i].sat, want[i][0]) << i;
        EXPECT_EQ(nav->eph[i].iode, want[i][1]) << i;
        EXPECT_EQ(nav->eph[i].ttr.time, i == 3 ? t0 + 30 : t0) << i;
    }
    ASSERT_EQ(nav->ng, 2);  // same toe and health repeat; a new health stays
    EXPECT_EQ(nav->geph[0].tof.time, t0);
    EXPECT_EQ(nav->geph[1].svh, 4);
    ASSERT_EQ(nav->ns, 1);
    EXPECT_EQ(nav->seph[0].tof.time, t0);
    for (int sat : {1, 40, 81}) {
        for (int f = 0; f < FREQ_SLOTS; f++) EXPECT_EQ(nav->lam[sat - 1][f], wavelength_of_freq(sat, f));
    }
    // The other check repeats the function under test, so this one uses a known figure: the
    // 1176.45 MHz carrier in slot 2 gives about 0.2548 m.
    EXPECT_NEAR(nav->lam[0][2], kSpeedOfLight / 1176.45e6, 1e-12);
    // No holder owns this record, so its lists are released by hand, through the pointers left
    // after shrinking.
    nav_free(nav.get(), 0xFF);
}

}  // namespace
}  // namespace korvane::clas
