/*
 * Runs the precise product readers on small fixture files: SP3 orbits and clocks, satellite
 * antenna records and code biases. The SP3 tests hand readpephs a path, usually a wildcard over
 * fixtures copied into the test's own directory, so file choice, reading, sorting and merging run
 * together. Results are read from the tables of one zeroed nav_data_t; what leaves no mark there,
 * such as a rejected line or a failed open, is looked up in the trace text.
 */
#include "clas/files/precise_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/models/frames_test_fixture.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(KORVANE_SOURCE_DIR) / "clas/testdata/precise";

gnss_time_t at(int hour, int minute) {
    const double ep[6] = {2026, 12, 14, static_cast<double>(hour), static_cast<double>(minute), 0};
    return calendar_to_time(ep);
}

int sat(const char* id) { return sat_index_from_text(id); }

// peph is a separate block that the readers grow with realloc, so it goes first, while nav still
// holds the pointer; free takes the null of a test that read no orbit.
struct NavFree {
    void operator()(nav_data_t* nav) const {
        std::free(nav->peph);
        std::free(nav);
    }
};

class PreciseFiles : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        // Zeroed memory is the empty state the readers start from: ne and nemax 0 and peph null,
        // so the first epoch forces a growth.
        nav.reset(static_cast<nav_data_t*>(std::calloc(1, sizeof(nav_data_t))));
        ASSERT_TRUE(nav);
    }
    // Copies fixtures into the test's own directory and returns the directory's wildcard path.
    std::string stage(std::initializer_list<const char*> names) {
        // copy_file throws when the target exists, so one test can stage a given fixture only
        // once.
        for (const char* name : names) fs::copy_file(kFixtures / name, dir / name);
        return (dir / "*").string();
    }
    // Satellite numbers start at 1 and the arrays at 0. Elements 0 to 2 are the position in
    // metres, element 3 the clock in seconds.
    const double* pos(int i, const char* id) const { return nav->peph[i].pos[sat(id) - 1]; }
    std::unique_ptr<nav_data_t, NavFree> nav;
};

TEST_F(PreciseFiles, FilesSharingAnEpochMergeWithTheLaterFileWinning) {
    // a.sp3 gives 00:00 and 00:15, b.SP3 gives 00:15 and 00:30: four epochs read, three left once
    // the shared one is merged.
    readpephs(stage({"a.sp3", "b.SP3", "orbit.txt"}).c_str(), nav.get(), 0);
    // 00:45 carries only missing-value markers and orbit.txt is not an SP3 name.
    ASSERT_EQ(nav->ne, 3);
    EXPECT_GE(nav->nemax, 256);
    EXPECT_EQ(time_diff_seconds(nav->peph[0].time, at(0, 0)), 0.0);
    EXPECT_EQ(time_diff_seconds(nav->peph[1].time, at(0, 15)), 0.0);
    EXPECT_EQ(time_diff_seconds(nav->peph[2].time, at(0, 30)), 0.0);
    EXPECT_EQ(nav->peph[0].index, 0);
    EXPECT_EQ(nav->peph[2].index, 1);

    // Units, deviations (base^exponent) and the clock marker that leaves the clock empty.
    EXPECT_DOUBLE_EQ(pos(0, "G01")[0], 15000e3);
    EXPECT_DOUBLE_EQ(pos(0, "G01")[3], 12.5e-6);
    // Position deviations are powers of 1.25 in millimetres: 1.25^10 is about 9.31 mm, stored as
    // 0.00931 m. The clock's are powers of 1.025 in picoseconds: 1.025^100 is about 11.8 ps,
    // stored as 1.18e-11 s.
    EXPECT_FLOAT_EQ(nav->peph[0].std[sat("G01") - 1][0], static_cast<float>(std::pow(1.25, 10) * 1e-3));
    EXPECT_FLOAT_EQ(nav->peph[0].std[sat("G01") - 1][2], static_cast<float>(std::pow(1.25, 12) * 1e-3));
    EXPECT_FLOAT_EQ(nav->peph[0].std[sat("G01") - 1][3], static_cast<float>(std::pow(1.025, 100) * 1e-12));
    EXPECT_DOUBLE_EQ(pos(0, "G02")[1], 20000e3);
    EXPECT_EQ(pos(0, "G02")[3], 0.0);

    // The shared epoch: G01 from the later file, G02 only in the earlier, QZSS PRN 01 at index 69.
    EXPECT_DOUBLE_EQ(pos(1, "G01")[0], 16000e3);
    EXPECT_DOUBLE_EQ(pos(1, "G01")[3], 22.5e-6);
    EXPECT_EQ(nav->peph[1].std[sat("G01") - 1][0], 0.0f);  // replaced by the later file's (none)
    EXPECT_DOUBLE_EQ(pos(1, "G02")[3], -3.25e-6);
    EXPECT_EQ(sat("J01"), 69);
    EXPECT_DOUBLE_EQ(nav->peph[1].pos[68][0], -32000e3);

    const std::string trace = traced();
    EXPECT_NE(trace.find("sp3 invalid epoch *  20xx 12 14  0 20  0.00000000"), std::string::npos);
    // Files are numbered from 0, so a trace without index=2 shows that orbit.txt was not taken as
    // a third file.
    EXPECT_EQ(trace.find("index=2"), std::string::npos);
    EXPECT_NE(trace.find("combpeph: ne=4"), std::string::npos);
    EXPECT_NE(trace.find("combpeph: ne=3"), std::string::npos);
}

TEST_F(PreciseFiles, KeepingDuplicatesLeavesTheSharedEpochTwiceInFileOrder) {
    // Listed in name order b.SP3 would come before a.sp3 if upper case sorted first: the file
    // index, not the name, orders epochs of one time.
    readpephs(stage({"a.sp3", "b.SP3"}).c_str(), nav.get(), kPephKeepDuplicates);
    ASSERT_EQ(nav->ne, 4);
    EXPECT_EQ(time_diff_seconds(nav->peph[1].time, at(0, 15)), 0.0);
    EXPECT_EQ(time_diff_seconds(nav->peph[2].time, at(0, 15)), 0.0);
    const int first = nav->peph[1].index, second = nav->peph[2].index;
    EXPECT_LT(first, second);
    // With two files in order first is 0, so this looks at epoch 1; 15001 km is a.sp3's position,
    // where b.SP3 has 16000 km.
    EXPECT_DOUBLE_EQ(pos(first == 0 ? 1 : 2, "G01")[0], 15001e3);
}

TEST_F(PreciseFiles, PredictedFlagsSelectValuesByOption) {
    const std::string path = stage({"predicted.sp3"});
    struct Case {
        int opt;
        bool g01_orbit, g01_clock, g02_orbit, g02_clock;
    };
    // G01's orbit is flagged predicted (column 80), G02's clock (column 76).
    const Case cases[] = {
        {0, true, true, true, true},
        {kPephSkipPredicted, false, true, true, false},
        {kPephSkipObserved, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opt);
        // readpephs appends, so the count goes back to zero for each case; the block itself is
        // kept and filled again.
        nav->ne = 0;
        readpephs(path.c_str(), nav.get(), c.opt);
        ASSERT_EQ(nav->ne, 1);
        EXPECT_EQ(pos(0, "G01")[0] != 0.0, c.g01_orbit);
        EXPECT_EQ(nav->peph[0].std[sat("G01") - 1][0] != 0.0f, c.g01_orbit);
        EXPECT_EQ(pos(0, "G01")[3] != 0.0, c.g01_clock);
        EXPECT_EQ(pos(0, "G02")[2] != 0.0, c.g02_orbit);
        EXPECT_EQ(pos(0, "G02")[3] != 0.0, c.g02_clock);
    }
    // With both bits set a value is left out whether flagged or not, and an epoch without values
    // is not stored.
    nav->ne = 0;
    readpephs(path.c_str(), nav.get(), kPephSkipPredicted | kPephSkipObserved);
    EXPECT_EQ(nav->ne, 0);
}

TEST_F(PreciseFiles, VelocitiesCountOnlyAfterAPositionOfTheirEpoch) {
    readpephs(stage({"velocity.sp3"}).c_str(), nav.get(), 0);
    ASSERT_EQ(nav->ne, 1);
    const peph_record_t& e = nav->peph[0];
    // G01's velocity has no position ahead of it in this epoch, so all four numbers stay zero.
    for (int k = 0; k < 4; k++) EXPECT_EQ(e.vel[sat("G01") - 1][k], 0.0) << k;
    EXPECT_EQ(e.vst[sat("G01") - 1][0], 0.0f);
    EXPECT_DOUBLE_EQ(e.vel[sat("G02") - 1][0], -2500.0);
    EXPECT_DOUBLE_EQ(e.vel[sat("G02") - 1][3], -2.5e-10);
    // Velocity deviations are in 1e-4 mm/s: 1.25^11 is about 11.64, stored as 1.164e-6 m/s. The
    // clock rate's are in 1e-4 ps/s, hence the factor 1e-16.
    EXPECT_FLOAT_EQ(e.vst[sat("G02") - 1][1], static_cast<float>(std::pow(1.25, 11) * 1e-7));
    EXPECT_FLOAT_EQ(e.vst[sat("G02") - 1][3], static_cast<float>(std::pow(1.025, 100) * 1e-16));
}

TEST_F(PreciseFiles, UtcEpochsBecomeGpsTime) {
    readpephs(stage({"utc.sp3"}).c_str(), nav.get(), 0);
    ASSERT_EQ(nav->ne, 1);
    // GPS time runs 18 leap seconds ahead of UTC at this date, so UTC midnight becomes 00:00:18.
    EXPECT_EQ(time_diff_seconds(nav->peph[0].time, at(0, 0)), 18.0);
    EXPECT_DOUBLE_EQ(pos(0, "E11")[0], 20000e3);
}

TEST_F(PreciseFiles, AppendsAcrossCallsAndMergesEverythingHeld) {
    const std::string a = stage({"a.sp3"});
    readpephs(a.c_str(), nav.get(), 0);
    readpephs(a.c_str(), nav.get(), 0);
    EXPECT_EQ(nav->ne, 2);
}

TEST_F(PreciseFiles, Sp3dCommentsPastTheFixedHeaderAreSkipped) {
    readpephs(stage({"d.sp3"}).c_str(), nav.get(), 0);
    ASSERT_EQ(nav->ne, 2);
    EXPECT_DOUBLE_EQ(pos(1, "G02")[3], -3.25e-6);
    // The comment line is met where an epoch line is due: it is traced as invalid and stepped
    // over, and both epochs are still read.
    EXPECT_NE(traced().find("sp3 invalid epoch /* an SP3-d comment"), std::string::npos);
}

int g_calls = 0;
// Stands in for realloc and fails on the first call only; the counter is global, so a test has to
// reset it before installing the hook.
void* fail_first(void* block, std::size_t bytes) {
    return ++g_calls == 1 ? nullptr : std::realloc(block, bytes);
}

TEST_F(PreciseFiles, AFailedGrowthEmptiesTheTableAndTheNextFileIsRead) {
    g_calls = 0;
    engine_state().precise_files.reallocate = fail_first;
    readpephs(stage({"a.sp3", "b.SP3"}).c_str(), nav.get(), 0);
    EXPECT_NE(traced().find("1 readsp3b malloc error n=256"), std::string::npos);
    // The rest of a.sp3 was dropped; b.SP3's two epochs stand.
    ASSERT_EQ(nav->ne, 2);
    // Index 1 on both epochs shows that they come from the second file; the file that failed still
    // used up index 0.
    EXPECT_EQ(nav->peph[0].index, 1);
    EXPECT_EQ(nav->peph[1].index, 1);
}

TEST_F(PreciseFiles, MissingFileIsTracedAndReadsNothing) {
    readpephs((dir / "none.sp3").c_str(), nav.get(), 0);
    EXPECT_EQ(nav->ne, 0);
    EXPECT_NE(traced().find("2 sp3 file open error"), std::string::npos);
}

TEST_F(PreciseFiles, SatelliteAntennaRecordsValidAtTheTime) {
    const std::string atx = (kFixtures / "satellites.atx").string();
    nav->pcvs[sat("G02") - 1].sat = 99;  // stale: must be cleared
    const double ep[6] = {2026, 6, 1, 0, 0, 0};
    ASSERT_EQ(readsap(atx.c_str(), calendar_to_time(ep), nav.get()), 1);
    const pcv_record_t& g01 = nav->pcvs[sat("G01") - 1];
    EXPECT_EQ(g01.sat, sat("G01"));
    EXPECT_EQ(std::string(g01.type).rfind("BLOCK III-A ", 0), 0u);
    EXPECT_DOUBLE_EQ(g01.off[0][2], 2.0);
    const pcv_record_t zero{};
    EXPECT_EQ(std::memcmp(&nav->pcvs[sat("G02") - 1], &zero, sizeof zero), 0);  // valid only from 2030
    EXPECT_EQ(nav->pcvs[sat("J01") - 1].sat, sat("J01"));                       // no window: always
    EXPECT_NE(traced().find("readsap : file=" + atx + " time=2026/06/01 00:00:00"), std::string::npos);

    // The same satellite number has another record for 2015, so the time passed in decides which
    // one is taken.
    const double old[6] = {2015, 1, 1, 0, 0, 0};
    ASSERT_EQ(readsap(atx.c_str(), calendar_to_time(old), nav.get()), 1);
    EXPECT_EQ(std::string(nav->pcvs[sat("G01") - 1].type).rfind("BLOCK IIR-M ", 0), 0u);

    EXPECT_EQ(readsap((dir / "none.atx").c_str(), calendar_to_time(ep), nav.get()), 0);
    EXPECT_EQ(std::string(nav->pcvs[sat("G01") - 1].type).rfind("BLOCK IIR-M ", 0), 0u);  // untouched
}

TEST_F(PreciseFiles, CodeBiasesOfTheThreeTitlesInMetres) {
    nav->cbias[sat("G05") - 1][0] = 7.0;  // cleared before reading
    nav->cbias[sat("E11") - 1][2] = 7.0;
    fs::copy_file(kFixtures / "p1p2.dcb", dir / "p1p2.dcb");
    fs::copy_file(kFixtures / "p1c1.dcb", dir / "p1c1.dcb");
    fs::copy_file(kFixtures / "p2c2.dcb", dir / "p2c2.dcb");
    ASSERT_EQ(readdcb((dir / "*.dcb").c_str(), nav.get()), 1);
    // One nanosecond of light travel is 0.299792458 m, so the -6.926 ns of G01 becomes about
    // -2.076 m.
    constexpr double ns = 1e-9 * 299792458.0;
    struct Case {
        const char* id;
        int kind;
        double value;
    };
    const Case cases[] = {
        {"G01", 0, -6.926 * ns}, {"G02", 0, 0.0},
        {"J01", 0, 3.5 * ns},    {"G05", 0, 0.0},  // before the title
        {"G01", 1, 1.5 * ns},    {"E11", 1, -0.25 * ns},
        {"G02", 2, -2.0 * ns},   {"E11", 2, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.kind));
        EXPECT_DOUBLE_EQ(nav->cbias[sat(c.id) - 1][c.kind], c.value);
    }
    // Station lines ("G    ALGO ...", "ALGO ...") and GLONASS lines give no satellite.
    int set = 0;
    // Counts every nonzero bias, so a value put on a wrong satellite or slot shows up: the table
    // above has exactly five nonzero entries.
    for (const auto& s : nav->cbias) {
        for (double v : s) set += v != 0.0;
    }
    EXPECT_EQ(set, 5);

    // A file that cannot be opened is traced and passed over; the result stays 1 because the file
    // list itself was made.
    EXPECT_EQ(readdcb((dir / "none.dcb").c_str(), nav.get()), 1);
    EXPECT_NE(traced().find("2 dcb parameters file open error: "), std::string::npos);
}

}  // namespace
}  // namespace korvane::clas
