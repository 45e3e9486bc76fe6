// The engine on real recordings of the CLAS service, played as the product feeds it: what the
// generated streams never showed. A national CORS station on 2021-09-22 lies in network 7, whose
// atmosphere lists no STEC for two QZSS satellites for the first minutes while neighbouring
// networks do; the receiver starts broadcasting Galileo's next ephemerides a minute before the
// corrections cite them. A static receiver on 2021-03-19 gives the fix figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "clas/base/numbering.h"
#include "tests/realdata/clas_replay.h"
#include "tests/realdata/fix_goals.h"
#include "tests/support/test_files.h"

namespace korvane::realdata {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = KORVANE_SOURCE_DIR;
const fs::path kData = kSource / "clas" / "testdata" / "clas_real";

using testsupport::readFile;

ReplayConfig recording(const char* obs, const char* nav, const char* l6, const char* profile) {
    ReplayConfig c;
    c.obs = (kData / obs).string();
    c.nav = (kData / nav).string();
    c.l6 = (kData / l6).string();
    c.grid = (kData / "clas_grid.def").string();
    c.defaults = (kSource / "data" / "prtk_defaults.conf").string();
    c.profile = readFile(kSource / "data" / profile);
    c.mode = "ppp-rtk";
    return c;
}

// A run with the engine's level-2 trace kept; the trace's text.
std::string traced_run(ReplayConfig c, ReplayResult* out) {
    char name[] = "/tmp/korvane-real-clasXXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    c.keep_dir = name;
    c.trace_level = 2;
    *out = run_replay(c);
    const std::string trace = readFile(fs::path(name) / "rtk.trace");
    fs::remove_all(name);
    return trace;
}

// The goals of a run that should fix: a run was made, the first FIX within a minute of the first
// correction set, and at least 95 % of the epochs from it on fixed.
void expect_fixes_soon_and_holds(const ReplayResult& r) {
    ASSERT_EQ(r.error, "");
    ASSERT_GE(r.first_correction, 0) << r.line();
    ASSERT_GE(r.first_fix, 0) << r.line();
    EXPECT_LE(r.first_fix - r.first_correction, 60) << r.line();
    EXPECT_GE(r.fixed_share(), 0.95) << r.line();
}

// Every offset within 10 cm horizontally and 15 cm vertically: decimetres off is a wrong fix.
void expect_within_a_decimetre(const std::vector<Enu>& offsets) {
    for (const Enu& e : offsets) {
        EXPECT_LT(std::hypot(e.e, e.n), 0.10);
        EXPECT_LT(std::fabs(e.u), 0.15);
    }
}

// 95 % of a standing receiver's FIX epochs within h95 across and v95 in height of their median.
// The ionosphere is estimated as its departure from the corrections' own. Allowed to drift by the
// defaults' 1 mm/sqrt(s), it wandered over minutes with the phases' noise and multipath, seen
// through the difference of the two fixed frequencies, and the fixed positions with it: 95 % of
// the static receiver's L1 + L5 fixes within 2.6 cm across and 8.0 cm in height, its L1 + L2 ones
// within 3.1 / 9.2 cm, the CORS station's within 5.2-5.8 cm across. The profiles allow 0.2
// mm/sqrt(s). (The rest of the height scatter is the service's: the position steps by centimetres
// at the seconds when a new orbit and clock set or the network's atmosphere and biases take over,
// korvane-clas-replay --steps on.)
void expect_scatter_within(const ReplayResult& r, double h95, double v95) {
    double median[3];
    ASSERT_TRUE(fixed_median(r, median));
    const Spread s = spread(fixed_enu(r, median), 0.95);
    EXPECT_LT(s.h, h95);
    EXPECT_LT(s.v, v95);
}

TEST(RealClas, TheStationsOwnNetworkServesItFromTheFirstCorrectionSet) {
    ReplayResult r;
    const std::string trace =
        traced_run(recording("3034265G.21O", "SEPT2650.21P", "2021265G.l6", "clas_L1CL5.conf"), &r);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.epochs.size(), 360u);
    // Corrections are in use from the first whole set on: the recording starts 20 s into the
    // service's 30-second cycle, so the first set is published at the 20th epoch. The engine once
    // took a network 1,000 km away for the first 110 epochs, whose atmosphere missed the grid.
    EXPECT_EQ(r.first_correction, 20) << r.line();
    std::set<int> networks;
    const std::string audit = "bank_audit[get_close]: ch=0 ";
    for (size_t at = trace.find(audit); at != std::string::npos; at = trace.find(audit, at + 1)) {
        const size_t net = trace.find(" net=", at);
        if (net != std::string::npos) networks.insert(std::atoi(trace.c_str() + net + 5));
    }
    EXPECT_EQ(networks, std::set<int>{7});
    EXPECT_EQ(trace.find("can't find nearby grid", trace.find("bank_audit[get_close]")), std::string::npos);
}

TEST(RealClas, AnEphemerisChangeDropsNoSatellite) {
    // From 06:31:05 the receiver sends Galileo IODnav 86 of E07, E26, E27 and E30 while the
    // corrections cite 85 until 06:32:00: the corrected positions must come from the set cited.
    ReplayResult r;
    const std::string trace =
        traced_run(recording("3034265G.21O", "SEPT2650.21P", "2021265G.l6", "clas_L1CL5.conf"), &r);
    ASSERT_EQ(r.error, "");
    for (const int prn : {7, 26, 27, 30}) {
        const int sat = clas::sat_index_from_prn(clas::SYS_GAL, prn);
        const std::string lost = "no broadcast ephemeris: ";
        for (size_t at = trace.find(lost); at != std::string::npos; at = trace.find(lost, at + 1)) {
            const std::string line = trace.substr(at, trace.find('\n', at) - at);
            EXPECT_EQ(line.find("sat=" + std::to_string(sat) + " "), std::string::npos) << line;
        }
    }
}

TEST(RealClas, AStaticReceiverFixesSoonAfterTheFirstCorrectionsAndKeepsTheFix) {
    // The L1 + L5 profile on the static receiver of 2021-03-19 (15 minutes), in both modes: the
    // fix comes within a minute of the first correction set and holds while satellites rise and
    // join, every FIX epoch within decimetres of the others. A satellite whose ambiguity is not yet
    // determined when it joins must not cost the whole fix.
    for (const char* mode : {"ppp-rtk", "vrs-rtk"}) {
        SCOPED_TRACE(mode);
        ReplayConfig c = recording("SEPT078M.21O", "SEPT078M.21P", "2021078M.l6", "clas_L1CL5.conf");
        c.mode = mode;
        const ReplayResult r = run_replay(c);
        ASSERT_EQ(r.epochs.size(), 900u);
        expect_fixes_soon_and_holds(r);
        double median[3];
        ASSERT_TRUE(fixed_median(r, median));
        expect_within_a_decimetre(fixed_enu(r, median));
        expect_scatter_within(r, 0.03, 0.06);
    }
}

TEST(RealClas, AMovingRoverKeepsItsAmbiguitiesThroughTheTurns) {
    // The receiver of 2021-03-19 driving loops of some 100 m on 2021-09-22 at up to 8 m/s, its
    // recording without Doppler. In each turn the dynamics model's prediction is decimetres off,
    // so every phase disagrees with it and the residual tests reject them all. The engine took that
    // for a failed epoch: SINGLE, and every state cleared, the ambiguities with them, 18 times in
    // six minutes. From the first correction set on, every epoch must have a float or fixed
    // solution, and every FIX must lie on the track: within 2.5 m of the middle of its neighbours'
    // positions (a car's acceleration puts it a metre off that middle; a held fixed position
    // that the rover has left is metres away).
    for (const char* mode : {"ppp-rtk", "vrs-rtk"}) {
        SCOPED_TRACE(mode);
        ReplayConfig c = recording("SEPT265G.21O", "SEPT2650.21P", "2021265G.l6", "clas_L1CL5.conf");
        c.mode = mode;
        const ReplayResult r = run_replay(c);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.epochs.size(), 360u);
        ASSERT_EQ(r.first_correction, 20) << r.line();
        const std::string after = r.line().substr(static_cast<size_t>(r.first_correction));
        EXPECT_EQ(after.find_first_not_of("12"), std::string::npos) << r.line();
        for (size_t k = 1; k + 1 < r.epochs.size(); k++) {
            const ReplayEpoch &e = r.epochs[k], &a = r.epochs[k - 1], &b = r.epochs[k + 1];
            if (e.stat != 1 || a.stat == 0 || b.stat == 0) continue;
            double d2 = 0.0;
            for (int i = 0; i < 3; i++) d2 += std::pow(e.rr[i] - (a.rr[i] + b.rr[i]) / 2.0, 2);
            EXPECT_LT(std::sqrt(d2), 2.5) << "FIX off the track at " << e.tow;
        }
    }
}

// A copy of a recording with its header position moved by (dx, dy, dz) m (ECEF), in dir.
fs::path with_header_moved(const char* obs, const double d[3], const fs::path& dir) {
    std::istringstream in(readFile(kData / obs));
    std::ofstream out(dir / obs);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("APPROX POSITION XYZ") != std::string::npos) {
            std::istringstream xyz(line.substr(0, 42));
            double x[3];
            xyz >> x[0] >> x[1] >> x[2];
            char head[61];
            std::snprintf(head, sizeof head, "%14.4f%14.4f%14.4f                  ", x[0] + d[0], x[1] + d[1],
                          x[2] + d[2]);
            line = std::string(head) + line.substr(60);
        }
        out << line << "\n";
    }
    return dir / obs;
}

TEST(RealClas, AStandingReceiversTrackStaysPutWhereverItsHeaderPutsIt) {
    // The track solves each second's displacement about where it says the antenna is. The lines
    // of sight turn by some 1.5e-4 rad/s, so a track begun 300 m from the antenna gained about
    // 4.5 cm/s: the moving receiver starts 300 m from its header position, and its track drifted
    // 2.2 cm/s east and 3.6 cm/s up against the receiver's own code positions, which made its
    // correct fixes look half a metre apart. The CORS station stands still: from its header
    // position, and from a header 300 m north and 20 m up of it, its track stays within 10 cm
    // (each second's few millimetres of noise add up to some 6 cm over the six minutes).
    char name[] = "/tmp/korvane-real-trackXXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const double north_and_up[3] = {119.4, -102.1, 256.3};
    const double none[3] = {0, 0, 0};
    for (const double* moved : {none, north_and_up}) {
        const fs::path obs = with_header_moved("3034265G.21O", moved, name);
        std::string error;
        const std::vector<Enu> track = phase_track(obs.string(), (kData / "SEPT2650.21P").string(), &error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(track.size(), 360u);
        double worst = 0.0;
        for (const Enu& e : track) worst = std::max(worst, std::sqrt(e.e * e.e + e.n * e.n + e.u * e.u));
        EXPECT_LT(worst, 0.10) << "header moved by " << moved[0] << ", " << moved[1] << ", " << moved[2];
    }
    fs::remove_all(name);
}

TEST(RealClas, TheMovingReceiverFixesAndItsFixesLieOnItsOwnTrack) {
    // The receiver of 2021-03-19 driving loops on 2021-09-22. With the phases weighted as the
    // defaults' receiver noise (3 mm), its float ambiguities lay several of their standard
    // deviations from the integers and it fixed 8-21 % of the epochs; the profiles weight them as
    // the corrections' error too (1 cm + 1 cm / sin el). Every profile and mode must fix within a
    // minute of the first corrections and keep the fix in at least 80 % of the epochs from then on,
    // and, measured against the receiver's own carrier-phase track, its FIX epochs must lie
    // together: 95 % within 10 cm H / 20 cm V of their median offset from the track, none beyond
    // 30 cm. (The track wanders a few centimetres over the six minutes; against the drifting track
    // of before, the fixes seemed to lie in groups up to half a metre apart.)
    std::string error;
    const std::vector<Enu> track =
        phase_track((kData / "SEPT265G.21O").string(), (kData / "SEPT2650.21P").string(), &error);
    ASSERT_EQ(error, "");
    for (const char* profile : {"clas_L1CL5.conf", "clas_L1CL2.conf"}) {
        for (const char* mode : {"ppp-rtk", "vrs-rtk"}) {
            SCOPED_TRACE(std::string(profile) + " " + mode);
            ReplayConfig c = recording("SEPT265G.21O", "SEPT2650.21P", "2021265G.l6", profile);
            c.mode = mode;
            const ReplayResult r = run_replay(c);
            ASSERT_EQ(r.error, "");
            ASSERT_GE(r.first_fix, 0) << r.line();
            EXPECT_LE(r.first_fix - r.first_correction, 60) << r.line();
            EXPECT_GE(r.fixed_share(), 0.80) << r.line();
            const std::vector<Enu> off = off_own_track(r, track);
            const Spread s95 = spread(off, 0.95), most = spread(off, 1.0);
            EXPECT_LT(s95.h, 0.10);
            EXPECT_LT(s95.v, 0.20);
            EXPECT_LT(most.h, 0.30);
            EXPECT_LT(most.v, 0.30);
        }
    }
}

TEST(RealClas, AReceiverDrivingACarsTrackFixesAndKeepsTheFixOnTheTrack) {
    // The CORS station of 2021-09-22 made to drive the moving receiver's track (from that
    // recording's own carrier phases): its own noise and the real corrections, and where it is at
    // each epoch known. The car stands 35 s, then turns and stops for five minutes. Driving off
    // after the fix (track from epoch 165; the station fixes at 25) and fixing while it drives
    // (track from the start) must both give a FIX at every epoch from the later of the two on,
    // each on the track, the first within a minute of the first corrections. With an
    // acceleration noise of 0.1 m/s² the prediction missed every turn by decimetres: FIX positions
    // up to 0.55 m off; with the hold only after ten fixes in a row the fix was kept in 71-76 % of
    // the epochs; without the partial search before a fix is held, the first fix came 125 epochs
    // after the first corrections; with the phases weighted as 3 mm, the fix was lost for five
    // epochs after the sharpest turn (1.6 m/s² at epoch 114).
    std::string error;
    const std::vector<Enu> track =
        phase_track((kData / "SEPT265G.21O").string(), (kData / "SEPT2650.21P").string(), &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(track.size(), 360u);
    for (const int start : {165, 0}) {
        for (const char* mode : {"ppp-rtk", "vrs-rtk"}) {
            SCOPED_TRACE(std::string(mode) + ", track from epoch " + std::to_string(start));
            ReplayConfig c = recording("3034265G.21O", "SEPT2650.21P", "2021265G.l6", "clas_L1CL5.conf");
            c.mode = mode;
            c.track = track;
            c.track_start = start;
            const TrackRun r = run_on_track(c);
            ASSERT_EQ(r.still.error, "");
            ASSERT_EQ(r.moving.error, "");
            ASSERT_GE(r.moving.first_fix, 0) << r.moving.line();
            EXPECT_LE(r.moving.first_fix - r.moving.first_correction, 60) << r.moving.line();
            const size_t from = static_cast<size_t>(std::max(r.moving.first_fix, start));
            EXPECT_EQ(r.moving.line().find_first_not_of('1', from), std::string::npos) << r.moving.line();
            ASSERT_FALSE(r.off_track.empty());
            expect_within_a_decimetre(r.off_track);
        }
    }
}

TEST(RealClas, TheCorsStationFixesWithinAMinuteAndHoldsItsFixWithEitherProfile) {
    // The L1 + L2 profile at the CORS station fixed 11 epochs out of 215: its fixed solutions
    // passed the ratio test but four in eleven failed the hold's residual check, so ten fixes in a
    // row, which the hold waited for, never came. And the first fix came 125 epochs after the
    // first corrections with either profile: the service's clock of G05 wandered that day, and
    // until the regular filter reset no search with every satellite passed. Both profiles must
    // fix within a minute, hold the fix and agree on where the antenna is.
    double median[2][3];
    int i = 0;
    for (const char* profile : {"clas_L1CL5.conf", "clas_L1CL2.conf"}) {
        for (const char* mode : {"ppp-rtk", "vrs-rtk"}) {
            SCOPED_TRACE(std::string(profile) + " " + mode);
            ReplayConfig c = recording("3034265G.21O", "SEPT2650.21P", "2021265G.l6", profile);
            c.mode = mode;
            const ReplayResult r = run_replay(c);
            expect_fixes_soon_and_holds(r);
            ASSERT_TRUE(fixed_median(r, median[i]));
            expect_within_a_decimetre(fixed_enu(r, median[i]));
            expect_scatter_within(r, 0.045, 0.09);
        }
        ++i;
    }
    double d2 = 0.0;
    for (int k = 0; k < 3; k++) d2 += std::pow(median[0][k] - median[1][k], 2);
    EXPECT_LT(std::sqrt(d2), 0.05);
}

TEST(RealClas, AWanderOfOneSatellitesServiceClockCostsNoFix) {
    // At 12:02:20 on 2021-03-19 the service's clock of G06 dipped by 17-19 cm for two updates, the
    // second just before a new orbit correction of the same ephemeris. PPP-RTK once took the
    // orbit-minus-clock step measured across that update (-0.233 m) off G06's phase for 15 s as if
    // the ephemeris had changed; VRS-RTK, which has no such step, lost the fix to the dip itself
    // and, G06's ambiguity off afterwards, never found it again with every satellite in the
    // search. The L1 + L2 profile kept the fix in a third and a sixth of the epochs.
    // Any update of the orbit and clock corrections gives such a step, of a few centimetres when
    // the clock does not wander: at the CORS station on 2021-09-22 each update stepped the
    // satellites by up to 2-7 cm, and taken off all their phases for 15 s each time, those steps
    // cost the L1 + L2 PPP-RTK fix three of the four epochs after it was first found and spread its
    // fixes to 4.8 cm across. (On 2021-03-19 the dip no longer costs the fix either way.)
    struct Recording {
        const char *obs, *nav, *l6;
        double h95, v95;  // the fixes' 95 % spread across and in height, m
    } recordings[] = {{"SEPT078M.21O", "SEPT078M.21P", "2021078M.l6", 0.03, 0.09},
                      {"3034265G.21O", "SEPT2650.21P", "2021265G.l6", 0.045, 0.09}};
    for (const Recording& rec : recordings) {
        for (const char* mode : {"ppp-rtk", "vrs-rtk"}) {
            SCOPED_TRACE(std::string(rec.obs) + " " + mode);
            ReplayConfig c = recording(rec.obs, rec.nav, rec.l6, "clas_L1CL2.conf");
            c.mode = mode;
            const ReplayResult r = run_replay(c);
            expect_fixes_soon_and_holds(r);
            expect_scatter_within(r, rec.h95, rec.v95);
            // Once found, the fix holds in every epoch.
            EXPECT_EQ(r.line().find_first_not_of('1', static_cast<size_t>(r.first_fix)), std::string::npos)
                << r.line();
        }
    }
}

// Each epoch's position (ECEF, m) by GPS second of week from tests/realdata/spp_oracle.py, an
// independent code-only point solution (its own RINEX readers, orbits, clocks and models), run as
// its own process on the recording's files: "sf" single-frequency with the broadcast group delay,
// ionosphere and a standard troposphere, "if-l5" ionosphere-free L1 C/A with L5 (E1 with E5a)
// with each code's broadcast group delay. Empty when it cannot run.
PositionsByTow oracle_positions(const char* obs, const char* nav, const char* mode, int epochs) {
    char name[] = "/tmp/korvane-spp-oracleXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return {};
    const std::string script = (kSource / "tests" / "realdata" / "spp_oracle.py").string();
    const std::string obs_path = (kData / obs).string(), nav_path = (kData / nav).string();
    const std::string count = std::to_string(epochs);
    const char* args[] = {"/usr/bin/python3", script.c_str(), obs_path.c_str(),
                          nav_path.c_str(),   "--mode",       mode,
                          "--epochs",         count.c_str(),  nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, const_cast<char* const*>(args), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fd);
    std::istringstream lines(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? readFile(name) : "");
    unlink(name);
    return read_positions(lines);
}

TEST(RealClas, SinglePointPositionsAgreeWithAnIndependentSolution) {
    // The single points the engine shows, against an independent point solution of the same
    // epochs. In single mode the shipped profiles' estimated ionosphere and their troposphere
    // "off" (the corrections carry it in the other modes) once reached the single point as
    // nothing at all: heights 9.8 m (static receiver), 10.9 m (CORS station) and 14.3 m (moving
    // receiver) above the single-frequency solution; the broadcast models put them within 3 m
    // (within 1.1-1.7 m: the engine has only the default broadcast ionosphere, since RTCM carries
    // none). Before the first corrections, PPP-RTK and VRS-RTK show the ionosphere-free single
    // point of L1 with L5 (E1 with E5a), whose codes' group delays against the broadcast clocks
    // were left in: 1.1-1.8 m from the solution that takes them off (the CORS station's median
    // 1.46 m low), within 0.7 m once the engine takes them off too.
    struct Recording {
        const char *obs, *nav, *l6;
    } recordings[] = {{"SEPT078M.21O", "SEPT078M.21P", "2021078M.l6"},
                      {"3034265G.21O", "SEPT2650.21P", "2021265G.l6"},
                      {"SEPT265G.21O", "SEPT2650.21P", "2021265G.l6"}};
    struct Row {
        const char *profile, *mode;
    } rows[] = {{"clas_L1CL5.conf", "single"},
                {"clas_L1CL2.conf", "single"},
                {"clas_L1CL5.conf", "ppp-rtk"},
                {"clas_L1CL2.conf", "vrs-rtk"}};
    constexpr int kBeforeCorrections = 60;  // the first corrections come at epoch 20
    for (const Recording& rec : recordings) {
        const auto single_frequency = oracle_positions(rec.obs, rec.nav, "sf", 0);
        const auto iono_free = oracle_positions(rec.obs, rec.nav, "if-l5", kBeforeCorrections);
        ASSERT_FALSE(single_frequency.empty()) << "the independent solution did not run on " << rec.obs;
        ASSERT_FALSE(iono_free.empty()) << "the independent solution did not run on " << rec.obs;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(rec.obs) + " " + row.profile + " " + row.mode);
            ReplayConfig c = recording(rec.obs, rec.nav, rec.l6, row.profile);
            c.mode = row.mode;
            const bool single = std::string(row.mode) == "single";
            if (!single) c.max_epochs = kBeforeCorrections;
            const ReplayResult r = run_replay(c);
            ASSERT_EQ(r.error, "");
            int n = 0;
            const Enu m = median_single_offset(r, single ? single_frequency : iono_free, &n);
            ASSERT_GE(n, 15) << r.line();
            if (single) {
                EXPECT_LT(std::fabs(m.u), 3.0) << m.e << " " << m.n << " " << m.u;
                EXPECT_LT(std::hypot(m.e, m.n), 1.5) << m.e << " " << m.n << " " << m.u;
            } else {
                EXPECT_LT(std::sqrt(m.e * m.e + m.n * m.n + m.u * m.u), 1.0)
                    << m.e << " " << m.n << " " << m.u;
            }
        }
    }
}

TEST(RealClas, OneCountOfSatellitesUsedWhereTheSolutionsOwnCountDiffers) {
    // The satellites used in an epoch are those its satellite table marks used, on the status, the
    // SNR chart, the event and in the solution outputs alike. The solution's own count once went to
    // the outputs while the status showed the table's: in PPP-RTK it is the single point step's
    // (17 on the CORS station where 13 were used, in 340 of 360 epochs), in VRS-RTK it counts a
    // satellite by its first signal only (12 where the moving receiver's fix used 13, one of them on
    // its second frequency alone, in 110 of 360 epochs).
    // In a FLOAT epoch the table marks the satellites the float took, as the filter's own
    // bookkeeping of them tells. In VRS-RTK a partial search that failed once left the two
    // satellites its rounds had dropped unmarked: on the travelling wave 14 or 15 of the float's 16
    // or 17, in 544 of 591 FLOAT epochs.
    struct Row {
        const char *obs, *nav, *l6;  // a generated scenario's folder as obs, without nav and l6
        const char *profile, *mode;
        int differ;  // epochs where the solution's own count differs, at least
        int floats;  // FLOAT epochs, at least
    } rows[] = {{"3034265G.21O", "SEPT2650.21P", "2021265G.l6", "clas_L1CL2.conf", "ppp-rtk", 300, 10},
                {"SEPT265G.21O", "SEPT2650.21P", "2021265G.l6", "clas_L1CL5.conf", "vrs-rtk", 50, 10},
                {"tokyo-80tecu-wave", nullptr, nullptr, "clas_L1CL2.conf", "vrs-rtk", 0, 500}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.obs) + " " + row.profile + " " + row.mode);
        ReplayConfig c;
        if (row.nav != nullptr) {
            c = recording(row.obs, row.nav, row.l6, row.profile);
        } else {
            std::string error;
            const GeneratedScenario s =
                load_generated((kSource / "tests/realdata/generated" / row.obs).string(), &error);
            ASSERT_EQ(error, "");
            c.defaults = (kSource / "data" / "prtk_defaults.conf").string();
            c.profile = readFile(kSource / "data" / row.profile);
            c = generated_config(s, c);
        }
        c.mode = row.mode;
        c.solution_output = true;
        c.extra_options.push_back("out-solformat=nmea");
        const ReplayResult r = run_replay(c);
        ASSERT_EQ(r.error, "");
        int solutions = 0, differ = 0, floats = 0;
        for (size_t k = 0; k < r.epochs.size(); k++) {
            const ReplayEpoch& e = r.epochs[k];
            if (e.stat == 0) continue;
            solutions++;
            differ += e.ns != e.table_used;
            EXPECT_EQ(e.status_ns, e.table_used) << "epoch " << k;
            EXPECT_EQ(e.output_ns, e.table_used) << "epoch " << k;
            if (e.stat != 2) continue;
            floats++;
            EXPECT_EQ(e.table_used, e.float_used) << "FLOAT epoch " << k;
        }
        EXPECT_GE(solutions, 300) << r.line();
        EXPECT_GE(differ, row.differ);
        EXPECT_GE(floats, row.floats) << r.line();
    }
}

}  // namespace
}  // namespace korvane::realdata
