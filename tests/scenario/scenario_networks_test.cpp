// Streams shaped like the service: several CLAS networks in one L6 stream, each sending the
// atmosphere at its own grid points, with a rover among them or driving from one network's area
// into the next. PPP-RTK and VRS-RTK, every epoch through the correction host, against the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "clas/cssr/cssr_grid.h"
#include "clas/cssr/cssr_select.h"
#include "clas/ppprtk/vrs_base_obs.h"
#include "tests/scenario/ppp_rtk_fixture.h"
#include "tests/scenario/vrs_rtk_fixture.h"
#include "tests/support/engine_trace.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

constexpr double kDegPerRad = 180.0 / 3.14159265358979323846;
// The STEC of the grid interpolation in the engine's unit (its delay on L1 is the value times
// f2/f1): metres per TECU.
constexpr double kStecPerTecu = 40.3e16 / (1575.42e6 * 1575.42e6) * (1575.42 / 1227.6);

// Noise on code and phase and a drifting receiver clock, every error the corrections carry held
// at its update (the acceptance runs' "mild" receiver); networks 2, 5 and 12 side by side from west
// to east, 0.5 degrees between grid points, the ionosphere changing by 5 TECU a degree across the
// area, so that the networks' atmospheres at the same grid index lie tens of TECU apart.
ScenarioConfig three_networks(double duration, std::vector<int> networks) {
    ScenarioConfig c = held_corrections_config(duration);
    c.noise = true;
    c.solid_tide = false;
    c.networks = std::move(networks);
    c.iono_gradient = 5.0;
    return c;
}

// The seeds every case runs on: a case that passes by its seed is not passed.
constexpr uint64_t kSeeds[] = {1, 2, 3};

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) n++;
    return n;
}

// The degrees of longitude one network's block of grid columns spans.
double block(const ScenarioConfig& c) { return c.grid_cols * c.grid_spacing; }

struct Accuracy {
    int first_fix = -1;
    std::vector<double> h, v;  // of the fixed epochs, m
    int fixed = 0, after_first = 0;
    std::vector<bool> fixes;  // per epoch
    void add(int k, bool fix, double eh, double ev) {
        fixes.push_back(fix);
        if (fix && first_fix < 0) first_fix = k;
        if (first_fix >= 0) after_first++;
        if (!fix) return;
        fixed++;
        h.push_back(eh);
        v.push_back(ev);
    }
    // The first fixed epoch from epoch k on, -1 when none.
    int fixed_from(int k) const {
        for (size_t i = static_cast<size_t>(std::max(k, 0)); i < fixes.size(); i++)
            if (fixes[i]) return static_cast<int>(i);
        return -1;
    }
    std::string summary() const {
        char text[200];
        std::snprintf(text, sizeof text,
                      "first fix %d, fixed %d of %d after it, 95 %% H %.4f V %.4f, max H %.4f V %.4f m",
                      first_fix, fixed, after_first, percentile(h, 0.95), percentile(v, 0.95),
                      h.empty() ? 0.0 : *std::max_element(h.begin(), h.end()),
                      v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
        return text;
    }
    // The acceptance goals: a fix within 60 epochs; 95 % within 3 cm H and 6 cm V; none beyond
    // 6 and 12 cm.
    void check() const {
        ASSERT_GE(first_fix, 0) << summary();
        EXPECT_LE(first_fix, 60) << summary();
        EXPECT_LE(percentile(h, 0.95), 0.03) << summary();
        EXPECT_LE(percentile(v, 0.95), 0.06) << summary();
        EXPECT_LE(*std::max_element(h.begin(), h.end()), 0.06) << summary();
        EXPECT_LE(*std::max_element(v.begin(), v.end()), 0.12) << summary();
    }
};

class PppRtkNetworks : public PppRtkScenario {};

// The rover in the middle network 5, its neighbours 2 and 12 in the same stream: with no network
// asked for, every epoch takes network 5's corrections, and the ionosphere interpolated at the
// rover is network 5's (within the messages' resolution), not a neighbour's at the same grid index.
TEST_F(PppRtkNetworks, TheRoversNetworkAmongItsNeighbours) {
    for (const uint64_t seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ScenarioConfig c = three_networks(120.0, {2, 5, 12});
        c.seed = seed;
        // Network 2's block west of the rover, 5's around it (a little off the middle of its four
        // nearest points, where the choice between equal distances would flip with the noise).
        c.grid_offset = {0.03, -block(c)};
        load(c);
        init();
        const ScenarioModel model(c);
        Accuracy acc;
        int corrected = 0, of_network5 = 0, checked = 0, off = 0;
        for (size_t k = 0; k < scenario().epochs.size(); k++) {
            step(k);
            if (rtk().sol.stat == SOLQ_SINGLE) continue;
            const Epoch& e = scenario().epochs[k];
            corrected++;
            if (current_cssr_selection(0).network == 5 && epoch_state().network == 5) of_network5++;
            // Every satellite's STEC at the rover from the selected set against the truth.
            const grid_select_t& g = epoch_state().grid;
            select_channel_atmos_data(&host().nav(), 0);
            for (const SatTruth& t : e.rover.truth) {
                double stec = 0.0, rate = 0.0, var = 0.0;
                int flag = 0;
                if (!stec_grid_data(&host().nav(), g.index, e.time, t.sat, g.count, g.weight, g.Gmat, g.dgrid,
                                    &stec, &rate, &var, &flag))
                    continue;
                const double truth = model.stec(t.sat, e.time, e.rover.geodetic[0] * kDegPerRad,
                                                e.rover.geodetic[1] * kDegPerRad);
                checked++;
                if (std::fabs(stec / kStecPerTecu - truth) > 0.3) off++;
            }
            double enu[3];
            error_enu(k, enu);
            acc.add(static_cast<int>(k), rtk().sol.stat == SOLQ_FIX, std::hypot(enu[0], enu[1]),
                    std::fabs(enu[2]));
        }
        std::printf(
            "rover in network 5 of 2, 5, 12: network 5 in %d of %d corrected epochs, %d of %d STEC off by "
            "more than 0.3 TECU; %s\n",
            of_network5, corrected, off, checked, acc.summary().c_str());
        EXPECT_GT(corrected, 100);
        EXPECT_EQ(of_network5, corrected);
        EXPECT_GT(checked, 500);
        EXPECT_EQ(off, 0);
        acc.check();
    }
}

// A car at 20 m/s starts 3 km west of the border between networks 5 and 2 (network 12 further
// east) and drives east across it: it fixes in network 5, the selection follows it into network 2
// with one "CSSR network changed" and the ionosphere states started afresh, and it fixes again.
TEST_F(PppRtkNetworks, ARoverDrivesIntoTheNextNetwork) {
    for (const uint64_t seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ScenarioConfig c = three_networks(330.0, {5, 2, 12});
        c.seed = seed;
        const double border = 0.5 * block(c);  // east of network 5's middle, degrees
        const double lead = 3000.0 / (111320.0 * std::cos(c.rover[0]));  // 3 km in degrees of longitude
        c.grid_offset = {0.03, -(border - lead)};
        c.rover_velocity = {20.0, 0.0, 0.0};
        load(c);
        init([](proc_options_t& o) { o.dynamics = 1; });
        trace_on(2);
        Accuracy acc;
        int changed_at = -1;
        for (size_t k = 0; k < scenario().epochs.size(); k++) {
            step(k);
            const bool fix = rtk().sol.stat == SOLQ_FIX;
            if (changed_at < 0 && epoch_state().network == 2) changed_at = static_cast<int>(k);
            double enu[3];
            error_enu(k, enu);
            acc.add(static_cast<int>(k), fix, std::hypot(enu[0], enu[1]), std::fabs(enu[2]));
        }
        const std::string trace = trace_text();
        const int refix = acc.fixed_from(changed_at);
        std::printf("rover from network 5 into 2 at epoch %d, fixed again at %d: %s\n", changed_at, refix,
                    acc.summary().c_str());
        acc.check();
        // The border lies 150 s ahead; the selection changes there, once.
        EXPECT_NEAR(changed_at, 150, 15);
        EXPECT_EQ(occurrences(trace, "CSSR network changed[ch:0]"), 1);
        EXPECT_EQ(occurrences(trace, "CSSR network changed[ch:0], 5 ---> 2"), 1);
        EXPECT_EQ(occurrences(trace, "ppp_rtk_pos(): change grid"), 1);
        ASSERT_GE(refix, 0);
        EXPECT_LE(refix - changed_at, 60);
        EXPECT_EQ(epoch_state().network, 2);
    }
}

class VrsRtkNetworks : public vrs_rtk_fixture::VrsRtkScenario {
  protected:
    // Epochs 0..n-1 with the reference position, when follow is set, kept 1 km north of the
    // rover as a service places a virtual station near its user; the accuracy, and the epoch from
    // which the synthesis took corrections of network to (-1: never).
    Accuracy run(bool follow, int to, int* changed_at) {
        Accuracy acc;
        *changed_at = -1;
        for (size_t k = 0; k < scenario_->epochs.size(); k++) {
            if (follow) {
                const double* g = scenario_->epochs[k].rover.geodetic;
                const double base[3] = {g[0] + 1000.0 / 6371000.0, g[1], g[2]};
                geodetic_to_ecef(base, rtk_->opt.rb);
            }
            step(k);
            if (*changed_at < 0 && current_cssr_selection(0).network == to) *changed_at = static_cast<int>(k);
            double h = 0.0, v = 0.0;
            error_hv(k, &h, &v);
            acc.add(static_cast<int>(k), rtk_->sol.stat == SOLQ_FIX, h, v);
        }
        return acc;
    }
};

// The static rover and its reference position in network 5 between networks 2 and 12: the base
// observations carry network 5's atmosphere and the rover fixes on the truth.
TEST_F(VrsRtkNetworks, TheRoversNetworkAmongItsNeighbours) {
    for (const uint64_t seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ScenarioConfig c = three_networks(120.0, {2, 5, 12});
        c.seed = seed;
        c.grid_offset = {0.03, -block(c)};
        restart(c, 1.0, nullptr);
        int at = -1;
        const Accuracy acc = run(false, 5, &at);
        std::printf("VRS-RTK in network 5 of 2, 5, 12: %s\n", acc.summary().c_str());
        EXPECT_EQ(current_cssr_selection(0).network, 5);
        acc.check();
    }
}

// The car of the PPP-RTK case with its virtual station following it: the synthesis moves from
// network 5's corrections to network 2's once, and the rover stays fixed or fixes again.
TEST_F(VrsRtkNetworks, ARoverDrivesIntoTheNextNetwork) {
    for (const uint64_t seed : kSeeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ScenarioConfig c = three_networks(330.0, {5, 2, 12});
        c.seed = seed;
        const double border = 0.5 * block(c);
        const double lead = 3000.0 / (111320.0 * std::cos(c.rover[0]));
        c.grid_offset = {0.03, -(border - lead)};
        c.rover_velocity = {20.0, 0.0, 0.0};
        restart(c, 1.0, [](proc_options_t& o) { o.dynamics = 1; });
        testsupport::TraceCapture capture(1, dir_ / "vrs.trace");
        int changed_at = -1;
        const Accuracy acc = run(true, 2, &changed_at);
        const std::string trace = capture.text();
        const int refix = acc.fixed_from(changed_at);
        std::printf("VRS-RTK from network 5 into 2 at epoch %d, fixed again at %d: %s\n", changed_at, refix,
                    acc.summary().c_str());
        acc.check();
        EXPECT_NEAR(changed_at, 150, 15);
        ASSERT_GE(refix, 0);
        EXPECT_LE(refix - changed_at, 60);
        EXPECT_EQ(occurrences(trace, "CSSR network changed[ch:0]"), 1);
        EXPECT_EQ(occurrences(trace, "CSSR network changed[ch:0], 5 ---> 2"), 1);
    }
}

}  // namespace
}  // namespace korvane::scenario
