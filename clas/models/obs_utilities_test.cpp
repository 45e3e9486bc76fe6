/*
 * Checks the exclusion, sorting, code-priority, reference-position and carrier-smoothing functions
 * against results worked out by hand or, for the smoothing, by a second filter written in the
 * test. The plain TEST cases start with engine_state_reset(), because setcodepri writes into the
 * shared engine state and leftovers from one case must not reach the next. The two
 * reference-position cases use a fixture instead, which writes a small station file before each
 * case and removes it afterwards.
 */
#include "clas/models/obs_utilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/numbering.h"

namespace korvane::clas {
namespace {

// Each row pairs a satellite, its health value, its exclusion flag and the enabled systems with
// the expected answer. Flag 1 excludes a healthy satellite, while flag 2 admits an unhealthy one
// (svh 1) but not one without ephemeris (svh -1). Mask 8 admits Galileo and refuses GPS and QZSS;
// with null options the health value still decides.
TEST(ObsUtilities, SatelliteExclusion) {
    engine_state_reset();
    auto opt = std::make_unique<proc_options_t>();
    const int gps = sat_index_from_prn(SYS_GPS, 3), gal = sat_index_from_prn(SYS_GAL, 5),
              qzs = sat_index_from_prn(SYS_QZS, 194);
    struct Case {
        int sat, svh, flag, navsys;
        bool with_options;
        int want;
    } cases[] = {
        {gps, 0, 0, 25, true, 0},    {gps, 1, 0, 25, true, 1},    {gps, 1, 2, 25, true, 0},
        {gps, 0, 1, 25, true, 1},    {gps, -1, 2, 25, true, 1},   {gps, 0, 0, 8, true, 1},
        {gal, 0, 0, 8, true, 0},     {gal, 0, 0, 8, false, 0},    {gps, 1, 0, 0, false, 1},
        {qzs, 0x01, 0, 25, true, 0}, {qzs, 0x28, 0, 25, true, 1}, {qzs, 0, 0, 8, true, 1},
        {0, 0, 0, 25, true, 1},      {82, 0, 0, 25, true, 1},
    };
    for (const Case& c : cases) {
        *opt = proc_options_t{};
        opt->navsys = c.navsys;
        // exsats is indexed from satellite number 1, so the range check keeps the row with
        // satellite 0 from writing before the array.
        if (c.sat >= 1 && c.sat <= SAT_COUNT) opt->exsats[c.sat - 1] = static_cast<uint8_t>(c.flag);
        EXPECT_EQ(sat_excluded(c.sat, c.svh, c.with_options ? opt.get() : nullptr), c.want)
            << c.sat << " " << c.svh << " " << c.flag << " " << c.navsys;
    }
}

TEST(ObsUtilities, QzssSignalHealthKeepsTheOtherSignals) {
    engine_state_reset();
    auto opt = std::make_unique<proc_options_t>();
    opt->navsys = SYS_GPS | SYS_GAL | SYS_QZS;
    obs_record_t obs{};
    obs.sat = static_cast<uint8_t>(sat_index_from_prn(SYS_QZS, 194));
    // Slot f gets 1 + f, so slot 2 holds 3.0 and a zeroed slot cannot be mistaken for an untouched
    // one.
    for (int f = 0; f < FREQ_SLOTS; f++) obs.L[f] = obs.P[f] = 1.0 + f;
    // The same satellite and health value made sat_excluded return 1 in the case above; here the
    // observation stays in use and loses the flagged slots instead.
    EXPECT_EQ(obs_sat_excluded(&obs, 0x28, opt.get()), 0);
    EXPECT_EQ(obs.P[0], 0.0);
    EXPECT_EQ(obs.L[1], 0.0);
    EXPECT_EQ(obs.P[2], 3.0);
    EXPECT_EQ(obs.L[2], 3.0);
    obs_record_t gps{};
    gps.sat = 3;
    gps.P[0] = 1.0;
    // For GPS the same health value rejects the observation as a whole, and its range is left as
    // it was.
    EXPECT_EQ(obs_sat_excluded(&gps, 0x28, opt.get()), 1);
    EXPECT_EQ(gps.P[0], 1.0);
    EXPECT_EQ(obs_sat_excluded(&gps, -1, opt.get()), 1);
    EXPECT_EQ(obs_sat_excluded(&gps, 0, nullptr), 0);
}

TEST(ObsUtilities, SortDropsRepeatsAndCountsEpochs) {
    engine_state_reset();
    const gnss_time_t t0 = {1700000000, 0.0};
    auto rec = [&](double dt, int rcv, int sat) {
        obs_record_t o{};
        o.time = t0;
        o.time.sec = dt;
        o.rcv = static_cast<uint8_t>(rcv);
        o.sat = static_cast<uint8_t>(sat);
        // The range identifies the record: rec(0.0, 1, 7) gets 0 + 100 + 7 = 107.
        o.P[0] = dt * 1000 + rcv * 100 + sat;
        return o;
    };
    // The record at 0.004 s falls in the same epoch as those at 0.0, so receiver and satellite
    // decide its place and it comes first as (1, 2). Seven records less one repeat leave six, in
    // two epochs.
    std::vector<obs_record_t> v = {rec(1.0, 1, 5), rec(0.0, 2, 3), rec(0.0, 1, 7), rec(0.004, 1, 2),
                                   rec(0.0, 1, 7), rec(1.0, 1, 4), rec(0.0, 1, 3)};
    v[4].P[0] = -1.0;  // an exact repeat: the first one read stays
    // The set points at v's own storage, so the sorted order is read back through v.
    obs_set_t set{static_cast<int>(v.size()), static_cast<int>(v.size()), v.data()};
    EXPECT_EQ(sortobs(&set), 2);
    ASSERT_EQ(set.n, 6);
    const int want[][2] = {{1, 2}, {1, 3}, {1, 7}, {2, 3}, {1, 4}, {1, 5}};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(v[i].rcv, want[i][0]) << i;
        EXPECT_EQ(v[i].sat, want[i][1]) << i;
    }
    EXPECT_EQ(v[2].P[0], 107.0);
    obs_set_t empty{0, 0, nullptr};
    EXPECT_EQ(sortobs(&empty), 0);
}

// Rows are indexed by system and then by freq - 1, so frequency 2 lands in column 1 and frequency
// 7 in column 6. The 20-letter string must come out as its first 15 letters.
TEST(ObsUtilities, SetCodePriorityReplacesRowsOfTheNamedSystems) {
    engine_state_reset();
    CodePriorityTable& t = engine_state().code_priority;
    setcodepri(SYS_GPS | SYS_QZS, 2, "XLS");
    EXPECT_STREQ(t.rows[0][1], "XLS");
    EXPECT_STREQ(t.rows[3][1], "XLS");
    EXPECT_STREQ(t.rows[2][1], "");  // Galileo untouched
    setcodepri(SYS_CMP | SYS_SBAS | SYS_GLO | SYS_GAL, 7, "ABCDEFGHIJKLMNOPQRST");
    for (int r : {1, 2, 4, 5}) EXPECT_STREQ(t.rows[r][6], "ABCDEFGHIJKLMNO") << r;
    EXPECT_STREQ(t.rows[0][6], "");
    // A full copy lets the byte comparison below catch a write anywhere in the table when the
    // frequency is 0 or 8, one step outside 1-7.
    const CodePriorityTable before = t;
    setcodepri(SYS_GPS, 0, "Z");
    setcodepri(SYS_GPS, 8, "Z");
    EXPECT_EQ(std::memcmp(&before, &t, sizeof t), 0);
    engine_state_reset();
}

class ReferencePositionFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The running test's name is part of the path, so the two cases never share a file.
        path_ = std::filesystem::path(::testing::TempDir()) /
                (std::string("korvane_readpos_") +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a test reads it.
        std::ofstream(path_) << "% comment 1 2 3 X\n"
                                "# 1 2 3 Y\n"
                                "10.0 20.0\n"  // short: skipped
                                "35.5 139.25 40.5 TSUKUBA_REFERENCE_LONG\n"
                                "-33.75 151.5 12.25 SYD1\r\n"
                                "1 2 3 SYD2\n";
    }
    void TearDown() override { std::filesystem::remove(path_); }
    std::filesystem::path path_;
};

// "SYD" fits both SYD1 and SYD2 and must give the earlier line, whose CRLF ending must do no harm.
// "X" stands at the end of a comment line and must not be found there.
TEST_F(ReferencePositionFile, FirstStationWhoseNameBeginsWithTheQuery) {
    struct Case {
        const char* sta;
        double lat, lon, h;
    } cases[] = {
        {"SYD", -33.75, 151.5, 12.25},
        {"SYD2", 1, 2, 3},
        {"TSUKUBA_REFEREN", 35.5, 139.25, 40.5},  // the kept name is cut to 15 letters
        {"TSUKUBA_REFERENC", 0, 0, 0},
        {"X", 0, 0, 0},
        {"", 35.5, 139.25, 40.5},
    };
    for (const Case& c : cases) {
        // Starting from 9 shows that a failed search really writes zeros.
        double pos[3] = {9, 9, 9};
        readpos(path_.c_str(), c.sta, pos);
        EXPECT_NEAR(pos[0], c.lat * M_PI / 180.0, 1e-15) << c.sta;
        EXPECT_NEAR(pos[1], c.lon * M_PI / 180.0, 1e-15) << c.sta;
        EXPECT_EQ(pos[2], c.h) << c.sta;
    }
}

TEST_F(ReferencePositionFile, UnopenableFileLeavesThePosition) {
    double pos[3] = {1, 2, 3};
    testing::internal::CaptureStderr();
    readpos((path_.string() + ".missing").c_str(), "SYD", pos);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("reference position file open error : "),
              std::string::npos);
    EXPECT_EQ(pos[0], 1.0);
    EXPECT_EQ(pos[1], 2.0);
    EXPECT_EQ(pos[2], 3.0);
}

TEST(ObsUtilities, CarrierSmoothingRestartsAfterLossOfLock) {
    engine_state_reset();
    // Eight epochs precede the slip, fewer than the filter length of 10, so the first series never
    // fills. The second starts at k = 8 and reaches its tenth epoch at k = 17.
    constexpr int kEpochs = 20, kNs = 10, kSlip = 8;
    constexpr double kLambda1 = 0.19029367279836487;
    std::vector<obs_record_t> v;
    std::vector<double> raw;
    for (int k = 0; k < kEpochs; k++) {
        obs_record_t o{};
        o.time = {1700000000 + k, 0.0};
        o.sat = 5;
        o.rcv = 1;
        const double range = 2.2e7 + 100.0 * k;
        // Phase is in cycles. The jump of 1234 cycles is about 235 m, which would be carried into
        // the smoothed range if the filter did not restart.
        o.L[0] = range / kLambda1 + (k >= kSlip ? 1234.0 : 0.0);  // the slip moves the ambiguity
        o.P[0] = range + (k % 2 ? 3.0 : -3.0);                    // code noise
        o.LLI[0] = k == kSlip ? 1 : 0;
        // csmooth overwrites P, so the raw ranges are kept for the reference filter.
        raw.push_back(o.P[0]);
        v.push_back(o);
    }
    obs_record_t other = v[0];  // receiver 3 and a slot without phase are left alone
    other.rcv = 3;
    v.push_back(other);
    v[1].L[1] = 0.0;
    v[1].P[1] = 7.0;
    obs_set_t set{static_cast<int>(v.size()), static_cast<int>(v.size()), v.data()};
    csmooth(&set, kNs);
    // Reference Hatch filter run independently of the code under test.
    double ps = 0.0;
    int n = 0;
    for (int k = 0; k < kEpochs; k++) {
        if (k == kSlip || n == 0) {
            ps = raw[k];
            n = 1;
        } else {
            // One tenth of the new range is mixed with nine tenths of the old result moved on by
            // the phase change. At k = 1 the errors of +3 and -3 m give 0.3 - 2.7 = -2.4 m.
            ps = raw[k] / kNs + (ps + (v[k].L[0] - v[k - 1].L[0]) * kLambda1) * (kNs - 1) / kNs;
            n++;
        }
        const bool smoothed = (k >= kNs - 1 && k < kSlip) || k >= kSlip + kNs - 1;
        if (smoothed) {
            EXPECT_NEAR(v[k].P[0], ps, 1e-6) << k;
            EXPECT_LT(std::fabs(v[k].P[0] - (2.2e7 + 100.0 * k)), 3.0) << k;  // noise reduced
        } else {
            EXPECT_EQ(v[k].P[0], 0.0) << k;
        }
    }
    EXPECT_EQ(v[kEpochs].P[0], other.P[0]);
    EXPECT_EQ(v[1].P[1], 7.0);
}

}  // namespace
}  // namespace korvane::clas
