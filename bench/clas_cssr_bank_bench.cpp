// The four correction bank queries of one rover epoch (orbit, clock, code bias, phase bias) for
// each of the 31 networks, against full rings: 128 slots per kind, the networks 0-31 in turn,
// every network combined, 30 satellites with three signals each in every slot.
//
// Reported: microseconds per epoch (31 networks x 4 queries).
#include <benchmark/benchmark.h>

#include <memory>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/cssr/cssr.h"

namespace {

namespace clas = korvane::clas;

constexpr int kWeek = 2400;
constexpr int kTow = 345600;

void BM_BankQueriesPerEpoch(benchmark::State& state) {
    clas::engine_state_reset();
    clas::reset_cssr_channel(0);
    auto nav = std::make_unique<clas::nav_data_t>();
    *nav = clas::nav_data_t{};
    for (int sat = 1; sat <= 30; ++sat) {
        clas::ssr_sat_t& r = nav->ssr[sat - 1];
        r.orbit_upd = r.clock_upd = r.cbias_upd = r.pbias_upd = 1;
        r.deph[0] = 0.1;
        r.dclk[0] = 0.2;
        r.nsig = 3;
        for (int j = 0; j < 3; ++j) r.sig_codes[j] = 1 + j * 7;
    }
    for (int k = 0; k < clas::CSSR_BANK_SLOTS; ++k) {
        const clas::gnss_time_t t = clas::gps_week_to_time(kWeek, kTow + 5.0 * (k / 32));
        const int network = k % 32;
        clas::set_cssr_bank_orbit(t, nav.get(), network);
        clas::set_cssr_bank_clock(t, nav.get(), network);
        clas::set_cssr_bank_cbias(t, nav.get(), network, 0);
        clas::set_cssr_bank_pbias(t, nav.get(), network, 0);
    }
    clas::cssr_current_bank().combined_networks = 0xFFFFFFFFu;
    const clas::gnss_time_t epoch = clas::gps_week_to_time(kWeek, kTow + 16.0);
    for (auto _ : state) {
        for (int n = 1; n <= 31; ++n) {
            benchmark::DoNotOptimize(clas::get_close_orbit_correction(epoch, n));
            benchmark::DoNotOptimize(clas::get_close_clock_correction(epoch, epoch, n));
            benchmark::DoNotOptimize(clas::get_close_cbias_correction(epoch, n));
            benchmark::DoNotOptimize(clas::get_close_pbias_correction(epoch, n));
        }
    }
    clas::engine_state_reset();
}
BENCHMARK(BM_BankQueriesPerEpoch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
