// A FIX label a user can trust, measured from outside the engine: on an independent simulator's
// scenarios against their truth, and on the real recordings started at other seconds than their
// first, against where their whole runs put the antenna or the moving receiver's own carrier-phase
// track. A FIX must lie where the antenna is, come soon and stay; a FLOAT must be as far off as
// the accuracy it states, since every gate behind the label (convergence, ratio, hold) trusts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "clas/models/frames.h"
#include "tests/realdata/clas_replay.h"
#include "tests/realdata/fix_goals.h"
#include "tests/support/test_files.h"

namespace korvane::realdata {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = KORVANE_SOURCE_DIR;
const fs::path kReal = kSource / "clas" / "testdata" / "clas_real";
const fs::path kGenerated = kSource / "tests" / "realdata" / "generated";

ReplayConfig with_profile(const char* profile, const char* mode) {
    ReplayConfig c;
    c.defaults = (kSource / "data" / "prtk_defaults.conf").string();
    c.profile = testsupport::readFile(kSource / "data" / profile);
    c.mode = mode;
    return c;
}

// --- Generated scenarios (tests/realdata/generated/README.md) ---------------------------------

struct ScenarioRow {
    const char *scenario, *profile, *mode;
};

// "sapporo_80tecu_L1CL2_ppp_rtk": a test name of letters, digits and underscores.
std::string test_name(std::string s) {
    for (const char* drop : {"clas_", ".conf"})
        for (size_t at = s.find(drop); at != std::string::npos; at = s.find(drop))
            s.erase(at, std::strlen(drop));
    for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return s;
}

std::string row_name(const ScenarioRow& r) {
    return test_name(std::string(r.scenario) + " " + r.profile + " " + r.mode);
}

void PrintTo(const ScenarioRow& r, std::ostream* os) { *os << row_name(r); }

struct ScenarioRun {
    ReplayResult r;
    GoalFigures g;
};

// The scenario through the shipped profile in the mode, measured against the truth's tide-free
// position: the profiles model the solid Earth tide.
ScenarioRun run_scenario(const ScenarioRow& row) {
    std::string error;
    const GeneratedScenario s = load_generated((kGenerated / row.scenario).string(), &error);
    EXPECT_EQ(error, "");
    ScenarioRun out;
    out.r = run_replay(generated_config(s, with_profile(row.profile, row.mode)));
    EXPECT_EQ(out.r.error, "");
    EXPECT_EQ(out.r.epochs.size(), s.tow.size());
    out.g = goal_figures(out.r, epoch_errors(out.r, truth_positions(s, out.r, true)));
    return out;
}

class ScenarioRuns : public ::testing::TestWithParam<ScenarioRow> {};

using NoFixIsWrong = ScenarioRuns;
using TheFixIsKept = ScenarioRuns;
using TheFloatStatesItsAccuracy = ScenarioRuns;

TEST_P(NoFixIsWrong, OnTheSimulatorsSolarMaximum) {
    // At 80 TECU the L1 + L2 VRS-RTK run of the travelling wave once fixed at epoch 499, 8 cm
    // across and 29 cm in height off, from a partial search that left one satellite out while two
    // others were flagged as outliers at every stage.
    const ScenarioRun run = run_scenario(GetParam());
    EXPECT_EQ(run.g.fix_far, 0) << run.r.line();
    EXPECT_EQ(run.g.fix_wrong, 0) << goal_line(run.g) << "\n" << run.r.line();
}

TEST_P(TheFixIsKept, UnderASmooth80TecuIonosphere) {
    // The L1 + L2 run fixed right at epochs 10-14, then stayed FLOAT for 585 epochs while its height
    // wandered by +-65 cm; L1 + L5 kept the fix throughout.
    const ScenarioRun run = run_scenario(GetParam());
    ASSERT_GE(run.g.first_fix, 0) << run.r.line();
    EXPECT_GE(run.g.fixed_share, 0.95) << goal_line(run.g) << "\n" << run.r.line();
    EXPECT_EQ(run.g.fix_wrong, 0) << goal_line(run.g);
}

TEST(FloatHonesty, EachAxisAgainstItsStatedDeviationInTheLocalFrame) {
    // The solution states its covariance in ECEF (xx, yy, zz, xy, yz, zx); a float is honest on an
    // axis where its offset is within three of that axis's deviation at the site. Tokyo, with
    // 0.1 / 0.2 / 0.5 m east, north and up and east and up correlated: in ECEF every axis mixes
    // all three, so a deviation taken from the wrong elements or frame moves these borders.
    const double llh[3] = {35.68 * M_PI / 180.0, 139.77 * M_PI / 180.0, 40.0};
    double site[3];
    clas::geodetic_to_ecef(llh, site);
    const double se = 0.10, sn = 0.20, su = 0.50, rho = 0.5;
    const double Q[9] = {se * se, 0, rho * se * su, 0, sn * sn, 0, rho * se * su, 0, su * su};
    double P[9];
    clas::local_cov_to_ecef(llh, Q, P);
    struct Row {
        int stat;
        Enu off;  // m
    } rows[] = {
        {2, {10.0, 10.0, 10.0}},                // epoch 59: still settling, left out
        {2, {2.9 * se, 0, 0}},                  // within on every axis
        {2, {0, 0, 3.1 * su}},                  // beyond in height only
        {2, {0, -3.1 * sn, 0}},                 // beyond north only
        {2, {-2.9 * se, 2.9 * sn, -2.9 * su}},  // within on every axis
        {1, {0.0, 0.0, 2.0}},                   // a FIX 2 m off: far and wrong, no float
    };
    ReplayResult r;
    r.epochs.resize(kFloatFrom - 1);  // epochs without a solution
    for (const Row& row : rows) {
        ReplayEpoch e;
        e.stat = row.stat;
        const double enu[3] = {row.off.e, row.off.n, row.off.u};
        double d[3];
        clas::local_to_ecef(llh, enu, d);
        for (int i = 0; i < 3; i++) e.rr[i] = site[i] + d[i];
        const double qr[6] = {P[0], P[4], P[8], P[3], P[7], P[6]};
        std::copy(qr, qr + 6, e.qr);
        r.epochs.push_back(e);
    }
    const GoalFigures g = goal_figures(r, epoch_errors(r, standing_at(r, site)));
    EXPECT_EQ(g.floats, 4);
    EXPECT_DOUBLE_EQ(g.float_within[0], 1.0);
    EXPECT_DOUBLE_EQ(g.float_within[1], 0.75);
    EXPECT_DOUBLE_EQ(g.float_within[2], 0.75);
    EXPECT_EQ(g.fix_far, 1);
    EXPECT_EQ(g.fix_wrong, 1);
}

TEST_P(TheFloatStatesItsAccuracy, OnEachAxis) {
    // From epoch 60 on, at least 95 % of the FLOAT epochs within three of the standard deviations
    // the solution states, east, north and up. With the ionosphere held to corrections several
    // centimetres off, the float stated 0.013-0.05 m² while it was a metre off in height.
    const ScenarioRun run = run_scenario(GetParam());
    for (int axis = 0; axis < 3; axis++)
        EXPECT_GE(run.g.float_within[axis], 0.95) << "axis " << axis << ": " << goal_line(run.g);
}

// The scenarios in both profiles and both modes.
constexpr ScenarioRow kSapporoL1CL2[] = {{"sapporo-80tecu", "clas_L1CL2.conf", "ppp-rtk"},
                                         {"sapporo-80tecu", "clas_L1CL2.conf", "vrs-rtk"}};
constexpr ScenarioRow kSapporoL1CL5[] = {{"sapporo-80tecu", "clas_L1CL5.conf", "ppp-rtk"},
                                         {"sapporo-80tecu", "clas_L1CL5.conf", "vrs-rtk"}};
constexpr ScenarioRow kTokyo[] = {{"tokyo-80tecu-wave", "clas_L1CL2.conf", "ppp-rtk"},
                                  {"tokyo-80tecu-wave", "clas_L1CL2.conf", "vrs-rtk"},
                                  {"tokyo-80tecu-wave", "clas_L1CL5.conf", "ppp-rtk"},
                                  {"tokyo-80tecu-wave", "clas_L1CL5.conf", "vrs-rtk"}};

auto scenario_name = [](const ::testing::TestParamInfo<ScenarioRow>& i) { return row_name(i.param); };

INSTANTIATE_TEST_SUITE_P(SapporoL1CL2, NoFixIsWrong, ::testing::ValuesIn(kSapporoL1CL2), scenario_name);
INSTANTIATE_TEST_SUITE_P(SapporoL1CL5, NoFixIsWrong, ::testing::ValuesIn(kSapporoL1CL5), scenario_name);
INSTANTIATE_TEST_SUITE_P(Tokyo, NoFixIsWrong, ::testing::ValuesIn(kTokyo), scenario_name);

INSTANTIATE_TEST_SUITE_P(SapporoL1CL5, TheFixIsKept, ::testing::ValuesIn(kSapporoL1CL5), scenario_name);
INSTANTIATE_TEST_SUITE_P(SapporoL1CL2, TheFixIsKept, ::testing::ValuesIn(kSapporoL1CL2), scenario_name);

INSTANTIATE_TEST_SUITE_P(SapporoL1CL5, TheFloatStatesItsAccuracy, ::testing::ValuesIn(kSapporoL1CL5),
                         scenario_name);
INSTANTIATE_TEST_SUITE_P(SapporoL1CL2, TheFloatStatesItsAccuracy, ::testing::ValuesIn(kSapporoL1CL2),
                         scenario_name);
INSTANTIATE_TEST_SUITE_P(Tokyo, TheFloatStatesItsAccuracy, ::testing::ValuesIn(kTokyo), scenario_name);

// --- Real recordings from a later start --------------------------------------------------------

// Where the whole recordings' runs put the antenna: the per-axis median of the fixed medians of
// both profiles in both modes (ECEF, m), every one within 1.1 cm (CORS station) and 1.5 cm (static
// receiver) of it; tests/realdata/start_sweep.py prints them. The CORS header's network coordinate
// lies 4 m away in another frame, so it cannot serve.
constexpr double kCorsStation[3] = {-3959400.7317, 3385704.5795, 3667523.1952};
constexpr double kStaticReceiver[3] = {-3962108.6900, 3381309.5869, 3668678.6565};

struct Recording {
    const char *name, *obs, *nav, *l6;
    const double* ref;  // null: the moving receiver, against its own track
};
constexpr Recording kCors{"cors", "3034265G.21O", "SEPT2650.21P", "2021265G.l6", kCorsStation};
constexpr Recording kStatic{"static", "SEPT078M.21O", "SEPT078M.21P", "2021078M.l6", kStaticReceiver};
constexpr Recording kMoving{"moving", "SEPT265G.21O", "SEPT2650.21P", "2021265G.l6", nullptr};

struct StartRow {
    Recording rec;
    const char *profile, *mode;
    int skip;  // epochs of the recording left out
};

// The recording from the row's start, measured against where its antenna was.
void run_from(const StartRow& row, ReplayResult* r, GoalFigures* g) {
    ReplayConfig c = with_profile(row.profile, row.mode);
    c.obs = (kReal / row.rec.obs).string();
    c.nav = (kReal / row.rec.nav).string();
    c.l6 = (kReal / row.rec.l6).string();
    c.grid = (kReal / "clas_grid.def").string();
    c.skip_epochs = row.skip;
    *r = run_replay(c);
    ASSERT_EQ(r->error, "");
    std::vector<std::array<double, 3>> truth;
    if (row.rec.ref != nullptr) {
        truth = standing_at(*r, row.rec.ref);
    } else {
        std::string error;
        const std::vector<Enu> track = own_track(c, &error);
        ASSERT_EQ(error, "");
        truth = along_track(*r, track);
    }
    *g = goal_figures(*r, epoch_errors(*r, truth));
}

class ALaterStart : public ::testing::TestWithParam<StartRow> {};

TEST_P(ALaterStart, FixesWithinAMinuteRightAndKeepsIt) {
    // From these seconds the engine once fixed on a float 0.7-1.0 m away, from a partial search
    // that left a satellite out while the float's stated variance stayed just under the gate:
    // 10-13 cm across at the CORS station from 06:33:30 and 18-20 cm in height at the static
    // receiver from 12:02:00, then FIX and FLOAT alternating; from 12:03:00 the first FIX came 64
    // epochs after the first corrections; the moving receiver from 06:33:30 fixed 7-8 % of the
    // epochs after its first FIX where the run from 06:30:00 fixed them all.
    ReplayResult r;
    GoalFigures g;
    ASSERT_NO_FATAL_FAILURE(run_from(GetParam(), &r, &g));
    EXPECT_EQ(g.fix_wrong, 0) << goal_line(g) << "\n" << r.line();
    ASSERT_GE(g.first_fix, 0) << r.line();
    EXPECT_LE(g.fix_delay(), 60) << r.line();
    EXPECT_GE(g.fixed_share, 0.95) << goal_line(g) << "\n" << r.line();
}

std::string start_name(const StartRow& r) {
    return test_name(std::string(r.rec.name) + " " + r.profile + " " + r.mode + " skip" +
                     std::to_string(r.skip));
}

void PrintTo(const StartRow& r, std::ostream* os) { *os << start_name(r); }

// Rows the engine meets.
const StartRow kLaterStartsMet[] = {
    {kMoving, "clas_L1CL5.conf", "vrs-rtk", 210},
    {kStatic, "clas_L1CL2.conf", "ppp-rtk", 120},
    {kStatic, "clas_L1CL2.conf", "vrs-rtk", 120},
    // Lost its fix near epoch 185 and never regained it (64 % fixed, the float dishonest): the
    // float kept the lost fix's integers, one of them wrong, and every search failed at a ratio
    // of 1.0-1.1.
    {kMoving, "clas_L1CL5.conf", "ppp-rtk", 90},
    // First FIX 125 epochs after the first corrections: from epoch 43 on a partial search that
    // left out the highest satellite fixed the right integers, but the fix's residual check took
    // that satellite, its float bias 23 cm off the fixed position, as the reference of every GPS
    // difference, rejected them all and so the fix.
    {kStatic, "clas_L1CL2.conf", "ppp-rtk", 180},
    {kStatic, "clas_L1CL2.conf", "vrs-rtk", 180},
};

auto start_test_name = [](const ::testing::TestParamInfo<StartRow>& i) { return start_name(i.param); };
INSTANTIATE_TEST_SUITE_P(Rows, ALaterStart, ::testing::ValuesIn(kLaterStartsMet), start_test_name);

// --- Recorded limits ----------------------------------------------------------------------------

// The runs that miss a goal of the label, kept as they measure: each figure within a narrow band
// around the one recorded, on both sides, so that a change that mends the run (move it to the rows
// met) or makes it worse shows. The replay gives the same figures on every run, and the g++ tree and
// the clang AddressSanitizer tree give them alike to the eighth decimal (the engine contracts no
// floating-point operation); the bands leave room for about one epoch: an epoch count may move by
// one, a share by 0.015 (one of the 80-110 epochs most shares count, four of the 300 where the moving
// receiver fixes throughout), a worst offset by 2 mm. No FIX beyond 1 m stays a goal of every run.
struct Recorded {
    int wrong;                // FIX epochs beyond 10 cm H / 20 cm V
    double worst_h, worst_v;  // the largest offsets of the FIX epochs (m)
    int delay;                // first FIX, epochs after the first corrections
    double fixed;             // share fixed from the first FIX on
    double within[3];         // the FLOAT epochs' shares within 3 sigma, east, north, up (1 without any)
};

constexpr double kEpochSlack = 1.0, kShareSlack = 0.015, kOffsetSlack = 0.002;

struct LimitRow {
    StartRow run;
    Recorded at;
};

void PrintTo(const LimitRow& r, std::ostream* os) { *os << start_name(r.run); }

class ARecordedLimit : public ::testing::TestWithParam<LimitRow> {};

void expect_near_recorded(const char* figure, double measured, double recorded, double slack,
                          const std::string& context) {
    const double lo = recorded - slack, hi = recorded + slack;
    char line[160];
    std::snprintf(line, sizeof line, "%s %.4g left its band [%.4g, %.4g] around the recorded %.4g", figure,
                  measured, lo, hi, recorded);
    EXPECT_TRUE(measured >= lo && measured <= hi) << line << "\n" << context;
}

TEST_P(ARecordedLimit, StandsAsMeasured) {
    const LimitRow& row = GetParam();
    const Recorded& at = row.at;
    ReplayResult r;
    GoalFigures g;
    ASSERT_NO_FATAL_FAILURE(run_from(row.run, &r, &g));
    const std::string context = goal_line(g) + "\n" + r.line();
    EXPECT_EQ(g.fix_far, 0) << context;
    expect_near_recorded("wrong FIX epochs", g.fix_wrong, at.wrong, kEpochSlack, context);
    expect_near_recorded("worst FIX across (m)", g.max_h, at.worst_h, kOffsetSlack, context);
    expect_near_recorded("worst FIX in height (m)", g.max_v, at.worst_v, kOffsetSlack, context);
    expect_near_recorded("first FIX after the corrections (epochs)", g.fix_delay(), at.delay, kEpochSlack,
                         context);
    expect_near_recorded("share fixed", g.fixed_share, at.fixed, kShareSlack, context);
    const char* within[3] = {"FLOAT share within 3 sigma east", "FLOAT share within 3 sigma north",
                             "FLOAT share within 3 sigma up"};
    for (int axis = 0; axis < 3; axis++)
        expect_near_recorded(within[axis], g.float_within[axis], at.within[axis], kShareSlack, context);
}

const LimitRow kRecordedLimits[] = {
    // The CORS station from 06:33:30 with L1 + L2: first FIX 27 epochs after the corrections, 100 %
    // fixed, but 11 (PPP-RTK) and 9 (VRS-RTK) FIX epochs 10-13 cm across, at worst 13.2 and 12.9 cm,
    // from 06:34:46 to 06:34:56: at 06:34:22 the full search adds G05 with integers one cycle off
    // on both frequencies, its float pulled there by an ionosphere 3.5 of its stated deviations off
    // the corrections', and the hold keeps them.
    {{kCors, "clas_L1CL2.conf", "ppp-rtk", 210}, {11, 0.1317, 0.0650, 27, 1.0, {1.0, 1.0, 1.0}}},
    {{kCors, "clas_L1CL2.conf", "vrs-rtk", 210}, {9, 0.1290, 0.0647, 27, 1.0, {1.0, 1.0, 1.0}}},
    // The moving receiver from 06:33:30, L1 + L2 in both modes and L1 + L5 in PPP-RTK: right where
    // it fixes, but 15.3 % (L1 + L2 PPP-RTK), 12.2 % (VRS-RTK) and 11.9 % (L1 + L5) of the epochs
    // fixed after a first FIX 32 and 21 epochs after the corrections. Its float starts while the
    // car drives and is too sure of itself (70-88 % within three deviations north): the right
    // integers a partial search finds leave out satellites that do not fit them either, so the fix
    // is never held, and from 06:34:42 every search fails.
    {{kMoving, "clas_L1CL2.conf", "ppp-rtk", 210}, {0, 0.0228, 0.0836, 32, 0.1531, {1.0, 0.7654, 1.0}}},
    {{kMoving, "clas_L1CL2.conf", "vrs-rtk", 210}, {0, 0.0316, 0.0420, 32, 0.1224, {1.0, 0.7024, 0.9048}}},
    {{kMoving, "clas_L1CL5.conf", "ppp-rtk", 210}, {0, 0.0344, 0.0737, 21, 0.1193, {1.0, 0.8824, 0.9529}}},
    // The moving receiver from 06:30:00 in every profile and mode, and with L1 + L5 from 06:30:30:
    // fixed 5-34 epochs after the corrections and to the end, but its first fixed seconds, 06:30:55
    // to 06:31:09 from either start, lie 21.7-25.6 cm in height (two of L1 + L2 10.2-10.3 cm across)
    // from its own carrier-phase track, placed where the median FIX lies: 7 (L1 + L2), 3 and 2
    // (L1 + L5) wrong FIX epochs from 06:30:00, 5 and 3 from 06:30:30. Every variant tried measures
    // them alike.
    {{kMoving, "clas_L1CL2.conf", "ppp-rtk", 0}, {7, 0.1023, 0.2561, 34, 1.0, {1.0, 1.0, 1.0}}},
    {{kMoving, "clas_L1CL2.conf", "vrs-rtk", 0}, {7, 0.1029, 0.2563, 34, 1.0, {1.0, 1.0, 1.0}}},
    {{kMoving, "clas_L1CL5.conf", "ppp-rtk", 0}, {3, 0.0907, 0.2242, 27, 1.0, {1.0, 1.0, 1.0}}},
    {{kMoving, "clas_L1CL5.conf", "vrs-rtk", 0}, {2, 0.0905, 0.2168, 27, 1.0, {1.0, 1.0, 1.0}}},
    {{kMoving, "clas_L1CL5.conf", "ppp-rtk", 30}, {5, 0.0710, 0.2256, 5, 1.0, {1.0, 1.0, 1.0}}},
    {{kMoving, "clas_L1CL5.conf", "vrs-rtk", 30}, {3, 0.0714, 0.2244, 5, 1.0, {1.0, 1.0, 1.0}}},
};

auto limit_test_name = [](const ::testing::TestParamInfo<LimitRow>& i) { return start_name(i.param.run); };
INSTANTIATE_TEST_SUITE_P(Rows, ARecordedLimit, ::testing::ValuesIn(kRecordedLimits), limit_test_name);

}  // namespace
}  // namespace korvane::realdata
