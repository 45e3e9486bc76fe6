// Cost of the PPP-RTK filter's per-epoch steps before its measurement update.
//
// BM_Zdres forms the zero-difference residuals of one correction channel for 30 GPS, Galileo and
// QZSS satellites with three frequencies, from a generated scenario's decoded and selected
// corrections (troposphere and STEC grid interpolation, tide, corrections per slot, residual
// vector); goal at most 0.5 ms. BM_UdstatePpp runs the time update of a 338-state filter (dynamics,
// estimated slant ionosphere, troposphere with gradients, three frequencies) on 30 observations;
// goal at most 1 ms. Each reports "cycle_pct", its time as a percentage of the 20 ms epoch cycle.
// bench-links: scenario
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/cssr/cssr_select.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/models/ephemeris.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/ssr2osr.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"

namespace {

using namespace korvane::clas;
using korvane::scenario::L6Host;

// Length of one epoch cycle in seconds, the base of the "cycle_pct" counter in both benchmarks.
constexpr double kCycleSeconds = 0.020;

// Everything up to the loop builds the inputs once, so the timed part is the zdres call alone. The
// setup order is fixed: corrections are fed, a grid and a network are chosen, the selected set is
// copied into the navigation data, and only then are satellite positions computed.
void BM_Zdres(benchmark::State& state) {
    engine_state_reset();
    korvane::scenario::ScenarioConfig c;
    // Week 2400, second 309593 of the week, with 45 s of data from there; the last of these epochs
    // is the one measured.
    c.start = gps_week_to_time(2400, 302400.0 + 7190.0 + 3.0);
    c.duration = 45.0;
    c.hold_corrections = true;
    c.elevation_mask = 5.0 * kDegToRad;
    const korvane::scenario::Scenario s = korvane::scenario::generate_scenario(c);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("korvane_ppprtk_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string err = korvane::scenario::write_scenario_files(s, dir.string(), "sc");
    // A failed write gives -1 without trying to read, so one check below covers both failures. The
    // directory is removed before that check, so the early return leaves nothing on disk.
    const int read = err.empty() ? read_grid_def((dir / "sc_grid.txt").c_str()) : -1;
    std::filesystem::remove_all(dir);
    if (read != 0) {
        state.SkipWithError("grid file");
        return;
    }
    int week = 0;
    time_to_gps_week(c.start, &week);
    L6Host host(week, c.start);
    nav_data_t& nav = host.nav();
    std::vector<broadcast_eph_t> eph = s.ephemerides;
    // nav only borrows the vector's storage, so eph must stay alive and must not be resized while
    // nav is in use. The copy exists because s is const and nav.eph needs a writable pointer.
    nav.eph = eph.data();
    nav.n = nav.nmax = static_cast<int>(eph.size());
    for (int sat = 1; sat <= SAT_COUNT; sat++)
        for (int f = 0; f < FREQ_SLOTS; f++) nav.lam[sat - 1][f] = wavelength_of_freq(sat, f);
    host.feed(0, s.l6);
    const korvane::scenario::Epoch& e = s.epochs.back();
    host.rover_epoch(e.time);
    // The defaults are reset before they are read into opt, so the overrides below start from a
    // known set and not from whatever an earlier benchmark left.
    resetsysopts();
    proc_options_t opt;
    getsysopts(&opt, nullptr, nullptr);
    opt.posmode = PMODE_PPP_RTK;
    opt.frequency = 3;
    opt.navsys = SYS_GPS | SYS_GAL | SYS_QZS;
    opt.elmask = 5.0 * kDegToRad;
    opt.tidecorr = 1;
    opt.posopt[POSOPT_NO_QZS_REFERENCE] = 1;
    grid_select_t sel{};
    // The order inside the condition matters: get_grid fills sel, and select_close_cssr needs
    // sel.network, so it runs only after get_grid has returned 4.
    if (get_grid(&nav, e.rover.geodetic[0], e.rover.geodetic[1], &sel, &opt) != 4 ||
        select_close_cssr(e.time, sel.network, 0) != 1) {
        state.SkipWithError("no correction set");
        return;
    }
    const cssr_selection_t& S = current_cssr_selection(0);
    for (int sat = 1; sat <= SAT_COUNT; sat++) {
        // Loads channel 0 with the selected corrections of each satellite that has an orbit
        // correction. This has to come before satposs, which is called with EPHOPT_SSRAPC.
        if (S.present[sat - 1][SSR_ORBIT]) update_global_cssr(&nav.ssr_ch[0][sat - 1], sat, 0);
    }
    // These point into the current selection and copy nothing, so the selection of channel 0 must
    // not be replaced while zdres runs. The const_casts are needed only because the nav fields are
    // pointers to non-const.
    nav.stec = const_cast<stec_grid_point_t*>(S.stec_gp);
    nav.trop = const_cast<trop_grid_point_t*>(S.trop_gp);
    std::vector<obs_record_t> obs;
    for (const obs_record_t& o : e.rover.obs) {
        // Uses the same flag as the loop that filled ssr_ch, so each observation kept has its
        // corrections loaded.
        if (S.present[o.sat - 1][SSR_ORBIT]) obs.push_back(o);
    }
    // With 15 or more, no satellite appears more than twice below: 15 are each doubled, while 20
    // have their first ten repeated.
    if (obs.size() < 15) {
        state.SkipWithError("fewer than 15 corrected satellites");
        return;
    }
    // Thirty satellites: the corrected ones, the first repeated to fill up.
    for (size_t i = 0; obs.size() < 30; i++) obs.push_back(obs[i]);
    // Has an effect only when more than 30 satellites were selected; the surplus is cut so that
    // the array sizes below hold.
    obs.resize(30);
    const int n = 30;
    // Each array is packed per satellite: six values of position and velocity, two of clock, three
    // of line of sight, two angles, and six residuals, which are phase and code on three
    // frequencies.
    std::vector<double> rs(6 * n), dts(2 * n), var(n), y(6 * n), los(3 * n), azel(2 * n);
    std::vector<int> svh(n);
    satposs(e.time, obs.data(), n, &nav, EPHOPT_SSRAPC, rs.data(), dts.data(), var.data(), svh.data());
    auto rtk = std::make_unique<rtk_state_t>();
    rtk->sol.time = e.time;
    double x[3] = {e.rover.position[0], e.rover.position[1], e.rover.position[2]};
    // These two arrays and rtk->sat_status live outside the loop, so only the first iteration
    // starts from zeros; later ones see what the previous call left there.
    double prev_phase_corr[FREQ_SLOTS][SAT_COUNT] = {};
    gnss_time_t prev_pbias_time[SAT_COUNT] = {};
    int nv = 0;
    for (auto _ : state) {
        nv = zdres(obs.data(), n, rs.data(), dts.data(), svh.data(), &nav, x, y.data(), los.data(),
                   azel.data(), 0, prev_phase_corr, prev_pbias_time, &sel, rtk->sat_status, &opt, rtk.get(),
                   0);
        benchmark::DoNotOptimize(y.data());
    }
    // 30 satellites with six residuals each give 180. A smaller count means some satellite was
    // passed over, and the time would then be that of a lighter load.
    if (nv != 6 * n) state.SkipWithError("a satellite without residuals");
    state.counters["residuals"] = nv;
    // kIsRate divides the value by the elapsed time and kInvert turns the result over, which
    // leaves time per iteration / 0.0002 s. For example, 0.5 ms gives 0.0005 / 0.0002 = 2.5
    // percent of the cycle.
    state.counters["cycle_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCycleSeconds / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    engine_state_reset();
}
BENCHMARK(BM_Zdres)->Unit(benchmark::kMicrosecond);

void BM_UdstatePpp(benchmark::State& state) {
    engine_state_reset();
    resetsysopts();
    proc_options_t opt;
    getsysopts(&opt, nullptr, nullptr);
    opt.posmode = PMODE_PPP_RTK;
    opt.dynamics = 1;
    opt.ionoopt = IONOOPT_EST;
    opt.tropopt = TROPOPT_ESTG;
    opt.gloarmode = 2;
    opt.frequency = 3;
    opt.tconstiono = 60.0;
    auto rtk = std::make_unique<rtk_state_t>();
    // The options must be complete before this call, because the filter is set up from them; the
    // resulting state count is reported as "nx".
    rtkinitppprtk(rtk.get(), &opt);
    auto nav = std::make_unique<nav_data_t>();
    for (int sat = 1; sat <= SAT_COUNT; sat++)
        for (int f = 0; f < FREQ_SLOTS; f++) nav->lam[sat - 1][f] = wavelength_of_freq(sat, f);
    std::vector<obs_record_t> obs(30);
    for (int i = 0; i < 30; i++) {
        obs_record_t& o = obs[i];
        // Gives satellite numbers 1 to 20 and then 53 to 62, so no satellite occurs twice.
        o.sat = static_cast<uint8_t>(i < 20 ? i + 1 : 33 + i);
        for (int f = 0; f < 3; f++) {
            // Ranges run from 20,000 km to 22,900 km. All three frequencies share one range, and
            // the phase is that range in cycles plus a constant 7, so code and phase differ by a
            // fixed offset only.
            o.P[f] = 2.0e7 + 1.0e5 * i;
            o.L[f] = o.P[f] / nav->lam[o.sat - 1][f] + 7.0;
        }
        // Elevations from 0.3 to 0.88 rad, about 17 to 50 degrees.
        rtk->sat_status[o.sat - 1].azel[1] = 0.3 + 0.02 * i;
    }
    const double rr[3] = {-3961904.0, 3348993.0, 3698211.0};
    // An Earth-fixed position about 6,371 km from the Earth's centre, so the receiver stands near
    // the ground.
    for (int i = 0; i < 3; i++) rtk->sol.rr[i] = rr[i];
    rtk->tt = 1.0;
    udstate_ppp(rtk.get(), obs.data(), 30, nav.get());  // every state set: the steady-state cost
    for (auto _ : state) {
        // Keep the position variance below its reset limit so each run propagates.
        for (int i = 0; i < 3; i++) rtk->P[i + i * rtk->nx] = 1.0;
        udstate_ppp(rtk.get(), obs.data(), 30, nav.get());
        benchmark::DoNotOptimize(rtk->P);
    }
    state.counters["nx"] = rtk->nx;
    state.counters["cycle_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCycleSeconds / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The unique_ptr releases only the record itself; the arrays set up by rtkinitppprtk have to
    // be released here first.
    rtkfreeppprtk(rtk.get());
    engine_state_reset();
}
BENCHMARK(BM_UdstatePpp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
