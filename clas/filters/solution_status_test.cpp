/*
 * Checks the text the status writer leaves on disk, byte for byte where the layout matters, from a
 * filter state with known contents. Each test fills that state through init, opens a status file,
 * calls outsolstat once per epoch, then closes the file and reads it back. Two time sources stay
 * separate: the solution time supplies the week and seconds printed in the lines, while the
 * engine's wall clock plus clock_offset decides when a file with time keywords is changed. The
 * engine state is global, so the fixture resets it before and after each test.
 */
#include "clas/filters/solution_status.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/filters/test_options.h"
#include "clas/records/constants.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

int64_t g_clock_ms = 0;
int64_t fixed_clock() { return g_clock_ms; }

// Sets the engine's wall clock (UTC).
void set_clock_utc(double y, double mo, double d, double h, double mi, double s) {
    const double ep[6] = {y, mo, d, h, mi, s};
    // Only whole seconds reach the clock, since the fractional part of the converted time is not
    // used.
    g_clock_ms = calendar_to_time(ep).time * 1000;
}

using testsupport::readFile;

constexpr int kWeek = 2350;
// Seconds of week 346800.5, early Thursday, while SetUp puts the wall clock on Wednesday noon: the
// 346800.500 in the expected lines can only come from the solution time.
constexpr double kTow = 345600.0 + 1200.5;
constexpr int kSatG05 = 5, kSatG12 = 12;

class SolutionStatus : public ::testing::Test {
  protected:
    // The clock function is installed after the reset so that the reset cannot undo it. Tests then
    // move time by adding to clock_offset, which leaves fixed_clock itself still.
    void SetUp() override {
        engine_state_reset();
        engine_state().time.clock_ms = fixed_clock;
        set_clock_utc(2025, 1, 22, 12, 0, 0);  // Wednesday
        // mkdtemp overwrites the X characters in place, so the name has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/korvane-solstatXXXXXX";
        dir_ = mkdtemp(name);
        // Level 3 is the lowest that captures the "3 outsolstat:" and "3 rtkclosestat:" lines the
        // tests look for.
        trace_.emplace(3, dir_ / "trace");
        // make_unique value-initialises the state, which matters because init calls rtkfree before
        // the first rtkinit.
        rtk_ = std::make_unique<rtk_state_t>();
    }
    void TearDown() override {
        rtkfree(rtk_.get());
        engine_state_reset();
        fs::remove_all(dir_);
    }

    // A filter state of the given mode with two satellites used, known states and status.
    void init(int posmode, int stat = SOLQ_FLOAT) {
        proc_options_t opt = engine_default_options(posmode);
        opt.ionoopt = IONOOPT_BRDC;
        opt.tropopt = TROPOPT_SAAS;
        opt.frequency = 2;
        init(opt, stat);
    }
    void init(const proc_options_t& opt, int stat = SOLQ_FLOAT) {
        // Frees what an earlier init allocated, so a test may call init again with other options.
        rtkfree(rtk_.get());
        rtkinit(rtk_.get(), &opt);
        rtk_->sol.time = gps_week_to_time(kWeek, kTow);
        rtk_->sol.stat = static_cast<uint8_t>(stat);
        const double rr[6] = {-3961904.9401, 3348993.7556, 3698211.7450, 0.0, 0.0, 0.0};
        std::memcpy(rtk_->sol.rr, rr, sizeof rr);
        rtk_->sol.dtr[0] = 1.25e-6;
        rtk_->sol.dtr[2] = -3e-9;
        // Every state gets a value that reveals its index: state 7 holds 0.5 x 8 = 4.0. The
        // position states are then overwritten with rr plus 1, 2 and 3 cm, so output taken from x
        // can be told from output taken from sol.rr.
        for (int i = 0; i < rtk_->nx; i++) rtk_->x[i] = 0.5 * (i + 1);
        for (int i = 0; i < 3; i++) rtk_->x[i] = rr[i] + 0.01 * (i + 1);
        // Fixed values sit 1 mm above the float ones, which makes a swap of the two column groups
        // visible.
        for (int i = 0; i < rtk_->n_fix; i++) rtk_->x_fix[i] = rtk_->x[i] + 0.001;
        for (int sat : {kSatG12, kSatG05}) {
            sat_status_t& ss = rtk_->sat_status[sat - 1];
            ss.spp_used = 1;
            ss.azel[0] = 90.0 * kDegToRad;
            // The elevation in degrees equals the satellite number, so G05 prints 5.0 and G12
            // prints 12.0.
            ss.azel[1] = sat * kDegToRad;
            for (int f = 0; f < FREQ_SLOTS; f++) {
                ss.code_resid[f] = 0.1 * (f + 1);
                ss.phase_resid[f] = -0.001 * (f + 1);
                ss.vsat[f] = 1;
                // Signal strength is stored in quarter units: 160 prints as 40 and 164 as 41.
                ss.snr[f] = static_cast<uint8_t>(4 * (40 + f));
                ss.fix[f] = 2;
                ss.slip[f] = 6;  // bit 2 is not printed
                ss.lock[f] = 10 + f;
                ss.outc[f] = 0;
                ss.slip_count[f] = 3;
                ss.reject_count[f] = 1;
            }
        }
    }
    std::string trace() { return trace_->text(); }
    // Every call reuses out.stat and relies on the open truncating it, so the result holds only
    // this call's lines. The file is closed before it is read because buffered output may not be
    // on disk until then. EXPECT is used because a gtest ASSERT cannot return from a function with
    // a result.
    std::string open_and_write(int level, int epochs = 1) {
        const fs::path file = dir_ / "out.stat";
        EXPECT_EQ(rtkopenstat(file.c_str(), level), 1);
        for (int i = 0; i < epochs; i++) outsolstat(rtk_.get());
        rtkclosestat();
        return readFile(file);
    }

    fs::path dir_;
    std::optional<testsupport::TraceCapture> trace_;
    std::unique_ptr<rtk_state_t> rtk_;
};

TEST_F(SolutionStatus, NothingWithoutOpen) {
    init(PMODE_KINEMA);
    // emplace destroys the earlier capture before it starts the new one, so anything init traced
    // is left out of the comparison with an empty string.
    trace_.emplace(5, dir_ / "trace");  // only what the status output would trace
    outsolstat(rtk_.get());
    EXPECT_EQ(trace(), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // the trace only
}

TEST_F(SolutionStatus, LevelsOneAndTwoInKinematicMode) {
    init(PMODE_KINEMA);
    // The first position column is x[0] = -3961904.9401 + 0.01, and its fixed counterpart is 0.001
    // higher. Clock terms print in nanoseconds: 1.25e-6 s gives 1250.000 and -3e-9 s gives -3.000.
    const std::string states =
        "$POS,2350,346800.500,2,-3961904.9301,3348993.7756,3698211.7750,-3961904.9291,3348993.7766,3698211."
        "7760\n"
        "$VELACC,2350,346800.500,2,0.0000,0.0000,0.0000,0.00000,0.00000,0.00000,0.0000,0.0000,0.0000,0.00000,"
        "0.00000,"
        "0.00000\n"
        "$CLK,2350,346800.500,2,1,1250.000,0.000,-3.000,0.000\n";
    // One line per satellite and frequency, in satellite order, for the two configured
    // frequencies. The stored slip value 6 prints as 2 because only its low two bits are kept.
    const std::string sats =
        "$SAT,2350,346800.500,G05,1,90.0,5.0,0.1000,-0.0010,1,40,2,2,10,0,3,1\n"
        "$SAT,2350,346800.500,G05,2,90.0,5.0,0.2000,-0.0020,1,41,2,2,11,0,3,1\n"
        "$SAT,2350,346800.500,G12,1,90.0,12.0,0.1000,-0.0010,1,40,2,2,10,0,3,1\n"
        "$SAT,2350,346800.500,G12,2,90.0,12.0,0.2000,-0.0020,1,41,2,2,11,0,3,1\n";
    EXPECT_EQ(open_and_write(1), states);
    EXPECT_EQ(open_and_write(2), states + sats);
    // Without a solution the satellites are left out at level 2 as well.
    rtk_->sol.stat = SOLQ_NONE;
    const std::string none = open_and_write(2);
    EXPECT_EQ(none.find("$SAT"), std::string::npos);
    EXPECT_NE(none.find("$POS,2350,346800.500,0,"), std::string::npos);
    const std::string t = trace();
    EXPECT_NE(t.find("3 rtkopenstat: file=" + (dir_ / "out.stat").string() + " level=2\n"),
              std::string::npos);
    EXPECT_NE(t.find("3 outsolstat:\n"), std::string::npos);
    EXPECT_NE(t.find("3 rtkclosestat:\n"), std::string::npos);
}

// Here the position must come from sol.rr: x[0] would print .9301 instead of .9401. The fixed
// columns are zero.
TEST_F(SolutionStatus, SingleModeWritesTheSolutionPositionAndSlotOneOnly) {
    init(PMODE_SINGLE, SOLQ_SINGLE);
    // With 1 m/s along the ECEF X axis, east is -sin(lon), about -0.6456 at this longitude near
    // 139.8 degrees; north and up are the other projections of the same vector.
    rtk_->sol.rr[3] = 1.0;  // ECEF velocity, turned into east/north/up
    const std::string text = open_and_write(2);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "$POS,2350,346800.500,5,-3961904.9401,3348993.7556,3698211.7450,0.0000,0.0000,0.0000\n");
    EXPECT_NE(text.find("$VELACC,2350,346800.500,5,-0.6456,0.4453,-0.6205,0.00000,"), std::string::npos)
        << text;
    EXPECT_NE(text.find("G05,1,"), std::string::npos);
    EXPECT_EQ(text.find("G05,2,"), std::string::npos);
}

// The expected values follow from the state index. G05's ionosphere is state 7, giving 4.0, and
// G12's is state 14, giving 7.5. Troposphere states 84 and 87 give 42.5 and 44.0, and bias states
// 90 and 91 give 45.5 and 46.0. Three frequencies still produce two bias lines.
TEST_F(SolutionStatus, AtmosphereAndHardwareBiasLines) {
    proc_options_t opt = engine_default_options(PMODE_STATIC);
    opt.frequency = 3;
    opt.ionoopt = IONOOPT_EST;
    opt.tropopt = TROPOPT_ESTG;
    opt.gloarmode = 2;
    init(opt);
    const std::string text = open_and_write(1);
    // Ionosphere states 3 + sat - 1, troposphere 3 + 81 (+3 for the base), hardware biases after.
    EXPECT_NE(text.find("$ION,2350,346800.500,2,G05,90.0,5.0,4.0000,4.0010\n"
                        "$ION,2350,346800.500,2,G12,90.0,12.0,7.5000,7.5010\n"
                        "$TROP,2350,346800.500,2,1,42.5000,42.5010\n"
                        "$TROP,2350,346800.500,2,2,44.0000,44.0010\n"
                        "$HWBIAS,2350,346800.500,2,1,45.5000,45.5010\n"
                        "$HWBIAS,2350,346800.500,2,2,46.0000,46.0010\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("$HWBIAS,2350,346800.500,2,3"), std::string::npos);
}

TEST_F(SolutionStatus, DailyFileWithTimeKeywords) {
    init(PMODE_KINEMA);
    // GPS time runs 18 s ahead of UTC, so this is 23:59:18 on the GPS scale, still Saturday.
    // Adding 120 s gives 00:01:18 on Sunday, and the day of week wraps from 6 to 0.
    set_clock_utc(2025, 1, 25, 23, 59, 0);  // Saturday, GPS day 6
    const std::string tmpl = (dir_ / "st%Y%m%d.stat").string();
    ASSERT_EQ(rtkopenstat(tmpl.c_str(), 1), 1);
    outsolstat(rtk_.get());
    engine_state().time.clock_offset += 120.0;  // past midnight GPS: Sunday, a new GPS week
    outsolstat(rtk_.get());
    // A second epoch on the new day has to append. If it reopened the file, the truncation would
    // leave 3 lines instead of 6.
    outsolstat(rtk_.get());
    rtkclosestat();
    const std::string first = readFile(dir_ / "st20250125.stat");
    const std::string second = readFile(dir_ / "st20250126.stat");
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 3);
    EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 6);
    EXPECT_NE(trace().find("swapsolstat: path=" + (dir_ / "st20250126.stat").string()), std::string::npos);
}

// The clock crosses two day changes between the three writes. Each epoch is three lines, so 9
// lines show that no reopen truncated the file.
TEST_F(SolutionStatus, FixedNameIsNeverSwapped) {
    init(PMODE_KINEMA);
    const fs::path file = dir_ / "fixed.stat";
    ASSERT_EQ(rtkopenstat(file.c_str(), 1), 1);
    for (int day = 0; day < 3; day++) {
        outsolstat(rtk_.get());
        engine_state().time.clock_offset += 86400.0;
    }
    rtkclosestat();
    const std::string text = readFile(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
    EXPECT_EQ(trace().find("swapsolstat"), std::string::npos);
}

TEST_F(SolutionStatus, FailedDailyReopenWritesNothingMore) {
    init(PMODE_KINEMA);
    fs::create_directory(dir_ / "d3");
    // The keyword expands to the day of the week, so Wednesday's path goes through d3 and
    // Thursday's through d4, which is never created.
    const std::string tmpl = (dir_ / "d%D" / "s.stat").string();  // only Wednesday's directory exists
    ASSERT_EQ(rtkopenstat(tmpl.c_str(), 1), 1);
    outsolstat(rtk_.get());
    engine_state().time.clock_offset += 86400.0;
    outsolstat(rtk_.get());
    engine_state().time.clock_offset += 3600.0;  // same day: no new attempt, still no file
    outsolstat(rtk_.get());
    // The failed reopen has already closed Wednesday's file and left the pointer null, so later
    // epochs have nowhere to write and the first file keeps its three lines.
    EXPECT_EQ(engine_state().positioning.stat_file, nullptr);
    rtkclosestat();
    const std::string text = readFile(dir_ / "d3" / "s.stat");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_NE(trace().find("2 swapsolstat: file open error path=" + (dir_ / "d4" / "s.stat").string() + "\n"),
              std::string::npos);
}

TEST_F(SolutionStatus, RefusedOpens) {
    init(PMODE_KINEMA);
    EXPECT_EQ(rtkopenstat((dir_ / "zero.stat").c_str(), 0), 0);
    // A level of 0 must be refused before the file is opened, or an empty file would be left
    // behind.
    EXPECT_FALSE(fs::exists(dir_ / "zero.stat"));
    const std::string missing = (dir_ / "no-such-dir" / "a.stat").string();
    EXPECT_EQ(rtkopenstat(missing.c_str(), 2), 0);
    // A name whose expansion would not fit in a path.
    const std::string too_long = (dir_ / (std::string(1100, 'a') + "%Y")).string();
    EXPECT_EQ(rtkopenstat(too_long.c_str(), 2), 0);
    // Each keyword is two characters and expands to four, so the eight of them lengthen the file
    // name from 1016 to 1032 characters.
    const std::string near_limit = (dir_ / (std::string(1000, 'b') + "%Y%Y%Y%Y%Y%Y%Y%Y")).string();
    EXPECT_EQ(rtkopenstat(near_limit.c_str(), 2), 0);
    // Refused opens that asked for level 2 must not leave that level set; outsolstat then returns
    // before it traces anything.
    EXPECT_EQ(engine_state().positioning.stat_level, 0);
    outsolstat(rtk_.get());
    const std::string t = trace();
    EXPECT_NE(t.find("1 rtkopenstat: file open error path=" + missing + "\n"), std::string::npos);
    EXPECT_EQ(t.find("outsolstat"), std::string::npos);
}

TEST_F(SolutionStatus, OsrresEpochLines) {
    obs_record_t obs[3] = {};
    osr_record_t osr[3] = {};
    // Index 5 is expected as system bit 1, PRN 5, and index 40 as system bit 8, PRN 8, which
    // covers the split into system and PRN for two systems.
    const int sats[3] = {5, 12, 40};
    for (int i = 0; i < 3; i++) {
        obs[i].sat = static_cast<uint8_t>(sats[i]);
        obs[i].time = gps_week_to_time(kWeek, kTow);
        osr[i].model_phase[0] = osr[i].model_code[0] = 2.1e7;
        // Values differ by field and by slot, so most exchanged columns would show up in the text.
        for (int f = 0; f < FREQ_SLOTS; f++) {
            osr[i].pbias[f] = 0.1 * (f + 1);
            osr[i].cbias[f] = -0.2 * (f + 1);
            osr[i].cpc[f] = 1.0 + f;
            osr[i].prc[f] = 2.0 + f;
        }
        osr[i].trop = 2.5;
        osr[i].iono = 3.25;
        osr[i].clock_term = 1.5e-9;
    }
    osr[1].model_code[0] = 0.0;  // a record without a modelled code is left out
    const double pos[3] = {36.0 * kDegToRad, 140.0 * kDegToRad, 60.0};
    const fs::path file = dir_ / "osrres.txt";
    log_osrres_epoch(nullptr, obs, osr, 3, pos);  // nothing without a file
    FILE* fp = std::fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    log_osrres_epoch(fp, obs, osr, 3, pos);
    std::fclose(fp);
    // Both remaining records carry the same corrections, so their lines share everything after the
    // PRN. The position is passed in radians and printed in degrees.
    const std::string rest =
        "0.100,0.200,0.300,-0.200,-0.400,-0.600,2.500,3.250,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,"
        "0.000,0.000,0.000,1.000,2.000,3.000,2.000,3.000,4.000,0.000,0.000,36.000000000,140.000000000,60."
        "000\n";
    EXPECT_EQ(readFile(file), "OSRRES,346800.5,1,5," + rest + "OSRRES,346800.5,8,8," + rest);
}

}  // namespace
}  // namespace korvane::clas
