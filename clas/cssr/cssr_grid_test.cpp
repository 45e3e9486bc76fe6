/*
 * Checks reading a grid definition, choosing the grid points around a rover, and interpolating
 * troposphere and ionosphere values from the chosen points. Reading tests write text to a
 * temporary directory and inspect the grid behind cssr_grid(), while selection tests fill that
 * same grid directly through points(). The indices, weights and matrix that a selection returns
 * are what the interpolation calls take, so a selection has to come first there. The grid belongs
 * to engine state shared between tests, which is why the fixture resets it before and after each
 * one.
 */
#include "clas/cssr/cssr_grid.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr_bank.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

constexpr double kD2R = M_PI / 180.0;

class CssrGridTest : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        char name[] = "/tmp/korvane-gridXXXXXX";
        // mkdtemp rewrites the template in place and returns a pointer into the local array, so
        // dir_ has to copy the text before SetUp returns.
        dir_ = mkdtemp(name);
        nav_ = std::make_unique<nav_data_t>();
        nav_->corr_mode = CORR_MODE_CSSR;
    }
    void TearDown() override {
        engine_state_reset();
        std::filesystem::remove_all(dir_);
    }
    std::string write(const std::string& text) {
        // The counter gives each call a fresh name, so a test can write several files without
        // replacing an earlier one.
        const std::string path = dir_ / ("grid" + std::to_string(files_++));
        // Binary mode keeps the line ends exactly as given, which the CRLF cases rely on. The
        // temporary stream closes at the end of this statement, so the text is on disk before the
        // path is handed out.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Must run before trace_text(), which dereferences the optional without a check. A second call
    // ends the earlier capture before starting the new one.
    void trace_to_file(int level) { trace_.emplace(level, dir_ / "trace"); }
    std::string trace_text() { return trace_->text(); }
    std::optional<testsupport::TraceCapture> trace_;
    // Points of a network as the file would list them, all usable on channel ch.
    void points(int net, const std::vector<std::vector<double>>& p, int ch = 0) {
        CssrGrid& g = cssr_grid();
        for (size_t i = 0; i < p.size(); ++i) {
            g.def.pos[net][i][0] = p[i][0];
            g.def.pos[net][i][1] = p[i][1];
            g.def.pos[net][i][2] = p[i].size() > 2 ? p[i][2] : 0.0;
            // Usability is kept per channel while positions and count are shared by all channels.
            // Calling points() again for a network therefore replaces its positions but leaves the
            // flags set for another channel.
            set_grid_usable(ch, net, static_cast<int>(i), 1);
        }
        g.def.count[net] = static_cast<int>(p.size());
    }
    // Takes degrees and hands radians to get_grid. The selection is cleared first, so nothing from
    // an earlier call survives in it; network 0 leaves the choice of network to get_grid.
    int select(double lat, double lon, grid_select_t* sel, int network = 0) {
        *sel = grid_select_t{};
        sel->network = network;
        return get_grid(nav_.get(), lat * kD2R, lon * kD2R, sel, &opt_);
    }

    std::filesystem::path dir_;
    int files_ = 0;
    std::unique_ptr<nav_data_t> nav_;
    proc_options_t opt_{};
};

const grid_definition_t& def() { return cssr_grid().def; }

TEST_F(CssrGridTest, ReadsBothFormsWithTabsSpacesAndLineEnds) {
    // Tagged records give degrees, minutes and seconds: 139 30 36.0 is 139 + 30/60 + 36/3600 =
    // 139.51. Tabs and runs of spaces are mixed within one record on purpose.
    const std::string tagged =
        "<CSSR Grid Definition>\n<Version>2</Version>\n<Network1>\n"
        "1\t35\t30\t0.0\t139\t30\t36.0\t0.0\n"
        "2 35  31\t0.0   139\t30\t0.0\t10.5\n"
        "</Network1>\n<Network31>\n1\t-1\t0\t0\t-1\t0\t0\t-5.25\n</Network31>\n";
    // Here the coordinates are decimal degrees and the network number leads each record. The
    // height 10.5 stands on the next line, so a record may run across a line end.
    const std::string attached =
        "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n"
        "1 1 35.5 139.51 0.0\n1 2\t35.516666666666666 139.5\n 10.5\n31 1 -1 -1 -5.25\n";
    struct Case {
        const char* name;
        std::string text;
        int version;
    };
    std::string crlf;
    for (char c : tagged) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string attached_crlf;
    for (char c : attached) attached_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const Case& c : {Case{"tagged", tagged, 2}, Case{"tagged CRLF", crlf, 2},
                          Case{"attached", attached, 3}, Case{"attached CRLF", attached_crlf, 3}}) {
        SCOPED_TRACE(c.name);
        // Without this reset, a form that stored nothing could still pass on the points left by
        // the case before it.
        engine_state_reset();
        ASSERT_EQ(read_grid_def(write(c.text).c_str()), 0);
        EXPECT_EQ(cssr_grid().version, c.version);
        EXPECT_EQ(def().count[1], 2);
        EXPECT_NEAR(def().pos[1][0][0], 35.5, 1e-12);
        EXPECT_NEAR(def().pos[1][0][1], 139.51, 1e-12);
        EXPECT_NEAR(def().pos[1][1][0], 35.0 + 31.0 / 60.0, 1e-12);
        EXPECT_EQ(def().pos[1][1][2], 10.5);
        EXPECT_EQ(def().pos[1][2][0], GRID_UNSET);  // the list ends at the first unset point
        // A latitude of -1 is still counted as a point; it does not act as the unset mark.
        EXPECT_EQ(def().count[31], 1);
        EXPECT_EQ(def().pos[31][0][2], -5.25);
    }
}

// An empty file is a successful read of version 2 with no points, whereas an unrecognised first
// line or a file that cannot be opened returns -1.
TEST_F(CssrGridTest, EmptyUnknownAndMissingFiles) {
    EXPECT_EQ(read_grid_def(write("").c_str()), 0);
    EXPECT_EQ(cssr_grid().version, 2);
    for (const auto& n : def().count) EXPECT_EQ(n, 0);
    EXPECT_EQ(read_grid_def(write("Network Grid\n1 1 35 139 0\n").c_str()), -1);
    EXPECT_EQ(read_grid_def((dir_ / "absent").c_str()), -1);
}

TEST_F(CssrGridTest, BadRecordsAreDroppedOrEndTheReading) {
    std::string tagged = "<CSSR Grid Definition>\n<Version>2</Version>\n";
    tagged += "1\t35\t0\t0\t139\t0\t0\t0\n";  // before the first tag: no network
    tagged += "<Network-1>\n1\t35\t0\t0\t139\t0\t0\t0\n";
    tagged += "<Network40>\n1\t35\t0\t0\t139\t0\t0\t0\n";
    tagged += "<Network0>\n1\t35\t0\t0\t139\t0\t0\t0\n";
    tagged += "<Network2>\n";
    // All 130 records carry the number 1 and differ only in their seconds of latitude. They still
    // fill successive places, so a place follows the order in the list, not the record number;
    // those past GRID_POINTS are dropped.
    for (int i = 0; i < 130; ++i) tagged += "1\t35\t0\t" + std::to_string(i) + "\t139\t0\t0\t0\n";
    tagged += "<Network3>\n1\t35\t0\t0\t139\t0\t0\t0\n";
    tagged += std::string(1100, ' ') + "2\t35\t0\t0\t139\t0\t0\t0\n";  // read in two pieces
    tagged += "3\t35\t0\t0\t139\t0\t0\t0\n";
    tagged += "<Network4>\n1\t35\t0\t0\tN139\t0\t0\t0\n2\t35\t0\t0\t139\t0\t0\t0\n";
    tagged += "<Network5>\n1\t35\t0\t0\t139\t0";  // truncated
    // Bad records do not make the read fail. In networks 3 and 4 a well-formed record follows the
    // bad one, yet it is not counted either.
    ASSERT_EQ(read_grid_def(write(tagged).c_str()), 0);
    EXPECT_EQ(def().count[0], 1);
    EXPECT_EQ(def().count[2], GRID_POINTS);
    EXPECT_NEAR(def().pos[2][127][0], 35.0 + 127.0 / 3600.0, 1e-12);
    EXPECT_EQ(def().count[3], 1);
    EXPECT_EQ(def().count[4], 0);
    EXPECT_EQ(def().count[5], 0);
    int total = 0;
    for (int n : def().count) total += n;
    // The sum covers networks 0, 2 and 3, so a record dropped for its network number cannot have
    // landed in some other network.
    EXPECT_EQ(total, 1 + GRID_POINTS + 1);

    const std::string attached =
        "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n"
        "1 1 35.5 139.5 0\n40 1 35 139 0\n-1 1 35 139 0\n1 2 35.6 x 0\n1 3 35.7 139.5 0\n";
    ASSERT_EQ(read_grid_def(write(attached).c_str()), 0);
    EXPECT_EQ(def().count[1], 1);  // the word x ends the reading
    // There is no reset since the previous read, so a count of 1 also shows that reading does not
    // append to the points already held.
    ASSERT_EQ(read_grid_def(write(attached.substr(0, attached.find("40 1")) + "1 2 35.6").c_str()), 0);
    EXPECT_EQ(def().count[1], 1);  // a record cut short is no record
}

TEST_F(CssrGridTest, VersionOneSelectsNothing) {
    ASSERT_EQ(read_grid_def(write("<CSSR Grid Definition>\n<Version>1</Version>\n<Network1>\n"
                                  "1\t35\t0\t0\t139\t0\t0\t0\n")
                                .c_str()),
              0);
    EXPECT_EQ(cssr_grid().version, 1);
    // The point is made usable and the rover stands right on it, so neither a missing flag nor
    // distance can explain the empty selection.
    set_grid_usable(0, 1, 0, 1);
    grid_select_t sel;
    EXPECT_EQ(select(35.0, 139.0, &sel), 0);
}

// A 3 x 3 lattice of network 1, 0.2 deg in latitude and 0.25 deg in longitude.
std::vector<std::vector<double>> lattice(double lat0 = 35.0, double lon0 = 139.0) {
    std::vector<std::vector<double>> p;
    for (int i = 0; i < 3; ++i) {
        // Point (i, j) gets index 3 * i + j, so index 4 is the centre point (35.2, 139.25).
        // Expected indices in the tests below rest on this order.
        for (int j = 0; j < 3; ++j) p.push_back({lat0 + 0.2 * i, lon0 + 0.25 * j});
    }
    return p;
}

TEST_F(CssrGridTest, FourPointsAroundTheRoverCloseARectangle) {
    points(1, lattice());
    grid_select_t sel;
    ASSERT_EQ(select(35.07, 139.1, &sel), 4);
    EXPECT_EQ(sel.network, 1);
    EXPECT_EQ(sel.index[0], 0);  // (35.0, 139.0) nearest
    std::vector<int> rest = {sel.index[1], sel.index[2], sel.index[3]};
    // Only the nearest point has a fixed place in the selection here; the other three are compared
    // without regard to order.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{1, 3, 4}));
    EXPECT_NEAR(sel.weight[0] + sel.weight[1] + sel.weight[2] + sel.weight[3], 1.0, 1e-15);
    EXPECT_NEAR(sel.dgrid[0], 0.07, 1e-12);
    EXPECT_NEAR(sel.dgrid[1], 0.1, 1e-12);
    EXPECT_EQ(sel.dgrid[3], 1.0);
    // Gmat inverts the bilinear design matrix of the four points: at each point the surface
    // through unit values takes 1 there and 0 at the others.
    const double* r = def().pos[1][sel.index[0]];
    for (int k = 0; k < 4; ++k) {
        const double* p = def().pos[1][sel.index[k]];
        // One row of the design matrix, in degrees from the nearest point. For index 4 it is {0.2,
        // 0.25, 0.05, 1}.
        const double d[4] = {p[0] - r[0], p[1] - r[1], (p[0] - r[0]) * (p[1] - r[1]), 1.0};
        for (int j = 0; j < 4; ++j) {
            double v = 0.0;
            // Gmat is stored by rows: i runs over the bilinear terms and j over the selected
            // points, so row k times Gmat must give row k of the identity.
            for (int i = 0; i < 4; ++i) v += d[i] * sel.Gmat[i * 4 + j];
            EXPECT_NEAR(v, j == k ? 1.0 : 0.0, 1e-9) << k << " " << j;
        }
    }
}

TEST_F(CssrGridTest, SelectionEdges) {
    struct Case {
        const char* name;
        double lat, lon;
        int gridsel;
        int network;  // requested
        std::vector<std::vector<double>> net1, net13;
        int count;
        const char* traced;
    };
    // Metres divided by the earth radius give radians, and dividing by kD2R turns them into
    // degrees, about 4.5e-6.
    const double half_metre = 0.5 / 6378137.0 / kD2R;  // in latitude
    // Fewer than three candidates, or three in a line, fall back to the nearest point alone, while
    // a triangle without a fourth corner keeps three. At latitude 37.0 the closest lattice row,
    // 35.4, is 1.6 degrees or about 178 km away. The two requested-network cases use a rover that
    // would get four points from network 1 if the request were ignored.
    const std::vector<Case> cases = {
        {"0.5 m counts 1 m, gridsel 100",
         35.0 + half_metre,
         139.0,
         100,
         0,
         lattice(),
         {},
         1,
         "dist= 0.001[km]"},
        {"0.5 m without gridsel", 35.0 + half_metre, 139.0, 0, 0, lattice(), {}, 4, nullptr},
        {"beyond 120 km", 37.0, 139.0, 0, 0, lattice(), {}, 0, "can't find nearby grid"},
        {"nearest of network 13", 35.01, 139.01, 0, 0, lattice(35.05, 139.05), {{35.0, 139.0}}, 1, nullptr},
        {"two candidates", 35.05, 139.05, 0, 0, {{35.0, 139.0}, {35.2, 139.0}}, {}, 1, nullptr},
        {"three in a line",
         35.05,
         139.05,
         0,
         0,
         {{35.0, 139.0}, {35.2, 139.0}, {35.4, 139.0}},
         {},
         1,
         "can't find third grid: network=1"},
        {"three in a triangle",
         35.05,
         139.05,
         0,
         0,
         {{35.0, 139.0}, {35.2, 139.0}, {35.0, 139.3}},
         {},
         3,
         "can't find fourth grid: network=1"},
        {"requested network above 31", 35.07, 139.1, 0, 32, lattice(), {}, 0, nullptr},
        {"requested network 13", 35.07, 139.1, 0, 13, lattice(), {{35.0, 139.0}}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_state_reset();
        trace_to_file(5);
        points(1, c.net1);
        if (!c.net13.empty()) points(13, c.net13);
        // opt_ belongs to the fixture and is not touched by the engine reset, so each case has to
        // set it, zero included.
        opt_.gridsel = c.gridsel;
        grid_select_t sel;
        EXPECT_EQ(select(c.lat, c.lon, &sel, c.network), c.count);
        EXPECT_EQ(sel.count, c.count);
        const std::string text = trace_text();
        if (c.traced) {
            EXPECT_NE(text.find(c.traced), std::string::npos) << text.substr(0, 2000);
        }
        // Holds for the two cases where network 13 must win, once by distance and once by request.
        if (c.count == 1 && c.net13.size() == 1) {
            EXPECT_EQ(sel.network, 13);
        }
    }
}

TEST_F(CssrGridTest, PointsAboveTheEllipsoidOrNotUsableAreNeverChosen) {
    trace_to_file(1);
    points(1, {{35.0, 139.0, 5.0}, {35.2, 139.0, 5.0}});
    points(2, lattice(35.3, 139.0));
    // Point 0 is the closest of network 2 to the rover, so it would come first if the flag were
    // ignored. Network 1 lies closer still, but both its points have height 5.
    set_grid_usable(0, 2, 0, 0);
    grid_select_t sel;
    ASSERT_EQ(select(35.01, 139.01, &sel), 4);
    EXPECT_EQ(sel.network, 2);
    EXPECT_NE(sel.index[0], 0);
    // Repeats the selection so that the check below can tell a message given once from one given
    // at each call.
    EXPECT_EQ(select(35.01, 139.01, &sel), 4);
    const std::string text = trace_text();
    const std::string line = "get_grid: network 1 has no grid point of height 0";
    ASSERT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line), text.rfind(line));  // once
    EXPECT_EQ(text.find("network 2 has no"), std::string::npos);
}

TEST_F(CssrGridTest, MergedChannelsUseTheOneWithMoreCandidatesAndTheSelectionIsLoggedOnChange) {
    points(1, {{35.0, 139.0}, {35.2, 139.0}}, 0);
    // This replaces the two positions written above, because channels share them. Channel 0 keeps
    // its flags for indices 0 and 1, now (35.0, 139.0) and (35.0, 139.25), and so has two
    // candidates against nine on channel 1.
    points(1, lattice(), 1);
    nav_->corr_mode = 0;
    grid_select_t sel;
    EXPECT_EQ(select(35.07, 139.1, &sel), 0);
    nav_->corr_mode = CORR_MODE_CSSR;
    EXPECT_EQ(select(35.07, 139.1, &sel), 1);  // channel 0 alone
    opt_.l6mrg = 1;
    // Capture starts after the single-point selection, so the one entry counted below comes from
    // the change to four points.
    trace_to_file(1);
    EXPECT_EQ(select(35.07, 139.1, &sel), 4);
    EXPECT_EQ(select(35.07, 139.1, &sel), 4);
    EXPECT_EQ(select(35.03, 139.05, &sel), 4);  // the same points again
    const std::string text = trace_text();
    size_t n = 0;
    for (size_t p = text.find("pos est:"); p != std::string::npos; p = text.find("pos est:", p + 1)) ++n;
    EXPECT_EQ(n, 1u) << text;
    EXPECT_NE(text.find("selected_grid4: inet=1"), std::string::npos);
}

TEST_F(CssrGridTest, InterpolationAgesCornersAndFailures) {
    points(1, lattice());
    grid_select_t sel;
    ASSERT_EQ(select(35.0, 139.0, &sel), 4);  // the rover on grid point 0
    const gnss_time_t t = gps_week_to_time(2400, 345600.0);
    auto tgp = std::make_unique<trop_grid_point_t[]>(GRID_POINTS);
    auto sgp = std::make_unique<stec_grid_point_t[]>(GRID_POINTS);
    // Two records per point for the ionosphere and one for the troposphere, matching the
    // capacities 2 and 1 set in the loop.
    auto stec = std::make_unique<stec_record_t[]>(GRID_POINTS * 2);
    auto trop = std::make_unique<trop_record_t[]>(GRID_POINTS);
    for (int i = 0; i < 9; ++i) {
        const double* p = def().pos[1][i];
        tgp[i] = {static_cast<float>(p[0]), static_cast<float>(p[1]), 0.0f, 0, 1, &trop[i]};
        sgp[i] = {p[0], p[1], 0.0, 0, 2, &stec[2 * i]};
        EXPECT_EQ(add_trop_grid_entry(&tgp[i], t, 0.1 + 0.01 * i, 2.4 + 0.01 * i, 0.0, 9999.0, 1), 1);
        // A full point still returns 1, so the return value does not tell that the entry was
        // dropped; n staying at 1 does.
        EXPECT_EQ(add_trop_grid_entry(&tgp[i], t, 0.0, 0.0, 0.0, 0.0, 1), 1);  // beyond its capacity
        EXPECT_EQ(add_stec_grid_entry(&sgp[i], t, 5, i == 3, 1.5 + i, 0.01, 0.0, 0.02), 1);
    }
    EXPECT_EQ(tgp[0].n, 1);
    // nav_ gets plain pointers while the arrays stay owned by this test, so they must outlive the
    // calls below. Selected indices address these arrays directly.
    nav_->trop = tgp.get();
    nav_->stec = sgp.get();
    double hs = 0.0, wet = 0.0, iono = 0.0, rate = 0.0, var = 0.0;
    int status = -1, flag = -1;
    // The rover on grid point 0: its own values.
    ASSERT_EQ(
        trop_grid_data(nav_.get(), sel.index, t, 4, sel.weight, sel.Gmat, sel.dgrid, &wet, &hs, &status), 1);
    double hs0 = 0.0, wet0 = 0.0, acc = 0.0;
    int flag0 = 0;
    // Mind the output order: trop_data gives hs before wet, trop_grid_data wet before hs.
    ASSERT_EQ(trop_data(&tgp[0], t, &hs0, &wet0, &acc, 0, &flag0), 1);
    // The accuracy is that of the first entry; the dropped second one carried 0.0.
    EXPECT_EQ(acc, 9999.0);
    EXPECT_NEAR(hs, hs0, 1e-12);
    EXPECT_NEAR(wet, wet0, 1e-12);
    EXPECT_EQ(status, 0);
    // At point 0 the offsets vanish and only the constant term is left, so the matrix returns 1.5,
    // the value of that point. Point 3 is among the four selected, and its flag shows even though
    // its value adds nothing.
    ASSERT_EQ(stec_grid_data(nav_.get(), sel.index, t, 5, 4, sel.weight, sel.Gmat, sel.dgrid, &iono, &rate,
                             &var, &flag),
              1);
    EXPECT_NEAR(iono, 1.5, 1e-9);
    EXPECT_NEAR(rate, 0.01, 1e-9);
    EXPECT_NEAR(var, 0.02 * 0.02, 1e-9);
    EXPECT_EQ(flag, 1);  // point 3 carries the flag
    // Weighted sums without the matrix.
    const int idx[2] = {0, 1};
    const double w[2] = {0.25, 0.75};
    ASSERT_EQ(stec_grid_data(nav_.get(), idx, t, 5, 2, w, nullptr, nullptr, &iono, &rate, &var, &flag), 1);
    // 0.25 * 1.5 + 0.75 * 2.5 = 2.25. Neither point 0 nor point 1 carries the flag, so it comes
    // back as 0.
    EXPECT_NEAR(iono, 0.25 * 1.5 + 0.75 * 2.5, 1e-6);
    EXPECT_EQ(flag, 0);
    // Satellite 6 has no record at either point, and the next call passes no points at all; both
    // give 0.
    EXPECT_EQ(stec_grid_data(nav_.get(), idx, t, 6, 2, w, nullptr, nullptr, &iono, &rate, &var, &flag), 0);
    EXPECT_EQ(stec_grid_data(nav_.get(), idx, t, 5, 0, w, nullptr, nullptr, &iono, &rate, &var, &flag), 0);
    // Troposphere age: 120 s passes, 121 s fails.
    EXPECT_EQ(trop_data(&tgp[1], time_add_seconds(t, 120.0), &hs, &wet, &acc, 1, &flag), 1);
    // The limit applies in both directions: a time 121 s before the entry fails as well.
    EXPECT_EQ(trop_data(&tgp[1], time_add_seconds(t, -121.0), &hs, &wet, &acc, 1, &flag), 0);
    EXPECT_EQ(trop_grid_data(nav_.get(), idx, time_add_seconds(t, 121.0), 2, w, nullptr, nullptr, &wet, &hs,
                             &status),
              0);
    // An invalid delay fails; a flag other than 1 shows in the status.
    trop[1].total = static_cast<float>(CSSR_INVALID);
    EXPECT_EQ(trop_data(&tgp[1], t, &hs, &wet, &acc, 1, &flag), 0);
    // The valid delay has to be back before the next call, so that the cleared flag alone accounts
    // for status 1.
    trop[1].total = 2.5f;
    trop[1].flag = 0;
    ASSERT_EQ(trop_grid_data(nav_.get(), idx, t, 2, w, nullptr, nullptr, &wet, &hs, &status), 1);
    EXPECT_EQ(status, 1);
    // No entries and a null data pointer: the lookup has to fail without reading a record.
    trop_grid_point_t empty{35.0f, 139.0f, 0.0f, 0, 1, nullptr};
    EXPECT_EQ(trop_data(&empty, t, &hs, &wet, &acc, 0, &flag), 0);
}

}  // namespace
}  // namespace korvane::clas
