// Cost of one epoch of the RTK filter (rtkpos in kinematic mode with dynamics on): 30 common
// satellites on two frequencies from the scenario generator, a physical base 2 km away, the
// filter already running (171 states: nine of position, velocity and acceleration, 162 phase
// biases). Every iteration starts from the same saved filter state and processes the next
// epoch: single point positioning, satellite positions of rover and base, the time update, the
// measurement update, the post-fit check and the LAMBDA search with its ratio test and hold.
// Goal at most 10 ms; "cycle_pct" is the time as a percentage of the 20 ms epoch cycle.
//
// bench-links: scenario
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "tests/scenario/scenario_generator.h"

namespace {

using namespace korvane::clas;
using korvane::scenario::Epoch;
using korvane::scenario::Scenario;
using korvane::scenario::ScenarioConfig;

constexpr double kCycleSeconds = 0.020;
constexpr int kSatellites = 30;
constexpr int kWarmEpochs = 20;

// Rover then base observations of the first kSatellites satellites both receivers see.
std::vector<obs_record_t> epoch_obs(const Epoch& e) {
    std::vector<obs_record_t> rover = e.rover.obs, base = e.base.obs, out;
    auto by_sat = [](const obs_record_t& a, const obs_record_t& b) { return a.sat < b.sat; };
    std::sort(rover.begin(), rover.end(), by_sat);
    std::sort(base.begin(), base.end(), by_sat);
    std::vector<obs_record_t> common_base;
    for (const obs_record_t& o : rover) {
        auto it =
            std::find_if(base.begin(), base.end(), [&](const obs_record_t& b) { return b.sat == o.sat; });
        if (it == base.end() || static_cast<int>(out.size()) == kSatellites) continue;
        out.push_back(o);
        common_base.push_back(*it);
    }
    out.insert(out.end(), common_base.begin(), common_base.end());
    return out;
}

void BM_RtkEpoch(benchmark::State& state) {
    engine_state_reset();
    ScenarioConfig c;
    c.duration = kWarmEpochs + 1;
    c.rover_velocity = {3.0, -2.0, 0.1};
    c.base = true;
    c.base_position = {c.rover[0], c.rover[1] + 2000.0 / (6378137.0 * std::cos(c.rover[0])),
                       c.rover[2] - 20.0};
    c.galileo_count = 36;
    c.qzss_count = 7;
    c.elevation_mask = 0.0;
    c.corrections = false;
    c.solid_tide = false;
    // The first hour of the day with 30 satellites seen by both receivers.
    for (int hour = 0; hour < 24; hour++) {
        c.start = gps_week_to_time(2400, 302400.0 + 3600.0 * hour);
        ScenarioConfig probe = c;
        probe.duration = 0.0;
        if (static_cast<int>(epoch_obs(korvane::scenario::generate_scenario(probe).epochs[0]).size()) >=
            2 * kSatellites)
            break;
    }
    const Scenario s = korvane::scenario::generate_scenario(c);

    std::vector<broadcast_eph_t> eph = s.ephemerides;
    auto nav = std::make_unique<nav_data_t>();
    nav->eph = eph.data();
    nav->n = nav->nmax = static_cast<int>(eph.size());
    std::copy(c.klobuchar.begin(), c.klobuchar.end(), nav->ion_gps);
    for (int sat = 1; sat <= SAT_COUNT; sat++)
        for (int f = 0; f < FREQ_SLOTS; f++) nav->lam[sat - 1][f] = wavelength_of_freq(sat, f);

    resetsysopts();
    proc_options_t opt;
    getsysopts(&opt, nullptr, nullptr);
    opt.posmode = PMODE_KINEMA;
    opt.frequency = 2;
    opt.dynamics = 1;
    opt.elmask = 0.0;
    opt.ionoopt = IONOOPT_BRDC;
    opt.tropopt = TROPOPT_SAAS;
    const double b[3] = {c.base_position[0], c.base_position[1], c.base_position[2]};
    geodetic_to_ecef(b, opt.rb);

    auto rtk = std::make_unique<rtk_state_t>();
    rtkinit(rtk.get(), &opt);
    std::vector<obs_record_t> obs;
    for (int k = 0; k < kWarmEpochs; k++) {
        obs = epoch_obs(s.epochs[k]);
        rtkpos(rtk.get(), obs.data(), static_cast<int>(obs.size()), nav.get());
    }
    obs = epoch_obs(s.epochs[kWarmEpochs]);
    if (static_cast<int>(obs.size()) < 2 * kSatellites) {
        state.SkipWithError(("common satellites: " + std::to_string(obs.size() / 2)).c_str());
        return;
    }

    // The state before the measured epoch, restored before each iteration.
    const int nx = rtk->nx;
    auto saved = std::make_unique<rtk_state_t>(*rtk);
    std::vector<double> x(rtk->x, rtk->x + nx), P(rtk->P, rtk->P + nx * nx);
    std::vector<double> xf(rtk->x_fix, rtk->x_fix + rtk->n_fix),
        Pf(rtk->P_fix, rtk->P_fix + rtk->n_fix * rtk->n_fix);
    int fixed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        double *px = rtk->x, *pP = rtk->P, *pxf = rtk->x_fix, *pPf = rtk->P_fix;
        *rtk = *saved;
        rtk->x = px;
        rtk->P = pP;
        rtk->x_fix = pxf;
        rtk->P_fix = pPf;
        std::copy(x.begin(), x.end(), px);
        std::copy(P.begin(), P.end(), pP);
        std::copy(xf.begin(), xf.end(), pxf);
        std::copy(Pf.begin(), Pf.end(), pPf);
        state.ResumeTiming();
        rtkpos(rtk.get(), obs.data(), static_cast<int>(obs.size()), nav.get());
        fixed += rtk->sol.stat == SOLQ_FIX;
    }
    state.counters["fixed"] = static_cast<double>(fixed) / static_cast<double>(state.iterations());
    state.counters["states"] = nx;
    state.counters["cycle_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCycleSeconds / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    rtkfree(rtk.get());
    engine_state_reset();
}
BENCHMARK(BM_RtkEpoch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
