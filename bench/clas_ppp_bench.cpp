// Cost of the PPP filter and its status output.
//
// BM_PppEpoch runs the PPP filter's epoch (time update, satellite positions, measurement update,
// post-fit residuals, solution) on 30 GPS, Galileo and QZSS satellites of a generated scenario with
// the ionosphere-free combination and the estimated troposphere; goal at most 2 ms.
// BM_PppAmbiguityIls resolves 12 GPS satellites by the integer search (wide-lane pairs, narrow-lane
// floats, search, ratio and the constrained update), the restore of the states included; goal at
// most 1 ms. BM_SolutionStatusLevel2 writes one epoch of status lines with the satellite lines of
// 30 satellites on two frequencies to /dev/null.
// bench-links: scenario
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/ppp.h"
#include "clas/filters/rtkpos.h"
#include "clas/filters/solution_status.h"
#include "clas/models/geometry.h"
#include "clas/records/constants.h"
#include "tests/scenario/scenario_generator.h"

namespace {

using namespace korvane::clas;

proc_options_t ppp_options(int posmode) {
    resetsysopts();
    proc_options_t opt;
    getsysopts(&opt, nullptr, nullptr);
    opt.posmode = posmode;
    opt.frequency = 2;
    opt.ionoopt = IONOOPT_IFLC;
    opt.tropopt = TROPOPT_EST;
    opt.posopt[POSOPT_WINDUP] = 1;
    opt.elmask = 0.0;
    return opt;
}

void BM_PppEpoch(benchmark::State& state) {
    korvane::scenario::ScenarioConfig c;
    c.start = gps_week_to_time(2400, 302400.0 + 3600.0);
    c.duration = 120.0;
    c.interval = 30.0;
    c.elevation_mask = 0.0;
    c.galileo_count = 36;  // full Galileo and QZSS sets, so that 30 satellites are in view
    c.qzss_count = 10;
    c.broadcast_truth = true;
    c.bias_scale = 0.0;
    c.corrections = false;
    const korvane::scenario::Scenario s = korvane::scenario::generate_scenario(c);
    std::vector<broadcast_eph_t> eph = s.ephemerides;
    auto nav = std::make_unique<nav_data_t>();
    nav->eph = eph.data();
    nav->n = nav->nmax = static_cast<int>(eph.size());
    for (int sat = 1; sat <= SAT_COUNT; sat++)
        for (int f = 0; f < FREQ_SLOTS; f++) nav->lam[sat - 1][f] = wavelength_of_freq(sat, f);
    const proc_options_t opt = ppp_options(PMODE_PPP_KINEMA);
    auto rtk = std::make_unique<rtk_state_t>();
    rtkinit(rtk.get(), &opt);
    std::vector<obs_record_t> obs;
    for (const auto& e : s.epochs) {
        obs = e.rover.obs;
        rtkpos(rtk.get(), obs.data(), static_cast<int>(obs.size()), nav.get());
    }
    if (obs.size() < 30) {
        state.SkipWithError(("only " + std::to_string(obs.size()) + " satellites in view").c_str());
        return;
    }
    obs.resize(30);
    for (auto _ : state) {
        pppos(rtk.get(), obs.data(), 30, nav.get());
        benchmark::DoNotOptimize(rtk->sol.stat);
    }
    if (rtk->sol.stat != SOLQ_PPP) state.SkipWithError("no PPP solution");
    rtkfree(rtk.get());
}
BENCHMARK(BM_PppEpoch)->Unit(benchmark::kMicrosecond);

void BM_PppAmbiguityIls(benchmark::State& state) {
    constexpr double kLamWL = 0.8619184003220056, kLamNL = 0.10695337814214669;
    constexpr double kC1Lam1 = 0.48443588923207603, kC2Lam2 = -0.3774825110899294;
    proc_options_t opt = ppp_options(PMODE_PPP_STATIC);
    opt.armode = 5;
    auto rtk = std::make_unique<rtk_state_t>();
    rtkinit(rtk.get(), &opt);
    nav_data_t nav{};
    const gnss_time_t t = gps_week_to_time(2400, 400000.0);
    constexpr int kSats = 12;
    obs_record_t obs[kSats] = {};
    double azel[2 * kSats];
    for (int k = 0; k < kSats; k++) {
        const int sat = k + 1, w = 3 + k, n = 11 + 2 * k;
        obs[k].sat = static_cast<uint8_t>(sat);
        obs[k].time = t;
        azel[2 * k] = 0.5 * k;
        azel[2 * k + 1] = (30.0 + 4.0 * k) * kDegToRad;
        amb_ctl_t& a = rtk->amb_ctl[sat - 1];
        a.epoch[0] = t;
        a.n[0] = 100.0;
        a.lc_mean[0] = w * kLamWL;
        a.lc_var[0] = 1e-6;
        const int j = ppp_bias_index(&opt, sat);
        rtk->x[j] = kC1Lam1 * n + kC2Lam2 * (n - w) + 0.01 * ((k % 5) - 2) * kLamNL;
        rtk->P[j + j * rtk->nx] = 2.5e-5;
        rtk->sat_status[sat - 1].vsat[0] = 1;
    }
    const std::vector<double> x(rtk->x, rtk->x + rtk->nx), P(rtk->P, rtk->P + rtk->nx * rtk->nx);
    int fixed = 0;
    for (auto _ : state) {
        std::memcpy(rtk->x, x.data(), sizeof(double) * x.size());
        std::memcpy(rtk->P, P.data(), sizeof(double) * P.size());
        fixed = pppamb(rtk.get(), obs, kSats, &nav, azel);
        benchmark::DoNotOptimize(fixed);
    }
    if (!fixed) state.SkipWithError("no fix");
    rtkfree(rtk.get());
}
BENCHMARK(BM_PppAmbiguityIls)->Unit(benchmark::kMicrosecond);

void BM_SolutionStatusLevel2(benchmark::State& state) {
    proc_options_t opt = ppp_options(PMODE_KINEMA);
    opt.ionoopt = IONOOPT_BRDC;
    opt.dynamics = 1;
    auto rtk = std::make_unique<rtk_state_t>();
    rtkinit(rtk.get(), &opt);
    rtk->sol.time = gps_week_to_time(2400, 400000.0);
    rtk->sol.stat = SOLQ_FIX;
    const double rr[3] = {-3961904.9, 3348993.8, 3698211.8};
    for (int i = 0; i < 3; i++) rtk->sol.rr[i] = rtk->x[i] = rr[i];
    for (int sat = 1; sat <= 30; sat++) {
        sat_status_t& ss = rtk->sat_status[sat - 1];
        ss.spp_used = 1;
        ss.azel[0] = 0.1 * sat;
        ss.azel[1] = 0.02 * sat;
        for (int f = 0; f < 2; f++) {
            ss.code_resid[f] = 0.123 * f;
            ss.phase_resid[f] = -0.0042;
            ss.snr[f] = 170;
            ss.lock[f] = 100 + sat;
        }
    }
    if (!rtkopenstat("/dev/null", 2)) {
        state.SkipWithError("no status file");
        return;
    }
    for (auto _ : state) outsolstat(rtk.get());
    rtkclosestat();
    rtkfree(rtk.get());
}
BENCHMARK(BM_SolutionStatusLevel2)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
