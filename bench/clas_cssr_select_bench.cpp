// The per-epoch correction selection of both channels against full banks, with the copy of
// every satellite's selected corrections into the navigation data; and the grid status check
// of both channels.
//
// Banks: 128 orbit, clock and bias slots per channel, networks 0-31 at four epochs 30 s apart,
// 30 satellites with three signals each; atmosphere of networks 1-31 at the same epochs, eight
// grid points each with 32 satellites. Satellites 70 and 71 have no valid STEC, so no candidate
// is taken early and all 31 networks are scored on every epoch (the slowest case).
//
// Reported: microseconds per rover epoch, and the heap allocations per epoch after the first
// (the sets and merged copies are fixed storage: 0 expected).
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/allocation_counter.h"
#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_select.h"

namespace {

namespace clas = korvane::clas;

constexpr int kWeek = 2400;
constexpr int kTow = 345600;
constexpr int kGridPoints = 8;

void fill_bank(int ch, clas::nav_data_t* nav, clas::atmos_record_t* rec) {
    clas::reset_cssr_channel(ch);
    for (int k = 0; k < clas::CSSR_BANK_SLOTS; ++k) {
        const clas::gnss_time_t t = clas::gps_week_to_time(kWeek, kTow + 30.0 * (k / 32));
        const int network = k % 32;
        clas::set_cssr_bank_orbit(t, nav, network);
        clas::set_cssr_bank_clock(t, nav, network);
        clas::set_cssr_bank_cbias(t, nav, network, 0);
        clas::set_cssr_bank_pbias(t, nav, network, 0);
    }
    clas::cssr_current_bank().combined_networks = 0xFFFFFFFFu;
    for (int e = 0; e < 4; ++e) {
        const clas::gnss_time_t t = clas::gps_week_to_time(kWeek, kTow + 30.0 * e);
        for (int n = 1; n <= 31; ++n) {
            rec->time = t;
            clas::set_cssr_latest_trop(t, rec, n);
            clas::set_cssr_bank_trop(t, rec, n);
        }
    }
}

struct Banks {
    Banks() {
        clas::engine_state_reset();
        auto nav = std::make_unique<clas::nav_data_t>();
        for (int sat = 1; sat <= 30; ++sat) {
            clas::ssr_sat_t& r = nav->ssr[sat - 1];
            r.orbit_upd = r.clock_upd = r.cbias_upd = r.pbias_upd = 1;
            r.deph[0] = 0.1;
            r.dclk[0] = 0.2;
            r.nsig = 3;
            for (int j = 0; j < 3; ++j) {
                r.sig_codes[j] = 1 + j * 7;
                r.cbias[r.sig_codes[j] - 1] = 0.5f;
                r.pbias[r.sig_codes[j] - 1] = 0.05f;
            }
        }
        auto rec = std::make_unique<clas::atmos_record_t>();
        rec->ngp = kGridPoints;
        for (int g = 0; g < kGridPoints; ++g) {
            rec->grid[g][0] = 0.6 + 0.001 * g;
            rec->grid[g][1] = 2.4 + 0.001 * g;
            rec->total[g] = 2.4f;
            rec->wet[g] = 0.1f;
            rec->nsat[g] = clas::CSSR_NET_SATS;
            for (int j = 0; j < clas::CSSR_NET_SATS; ++j) {
                const int sat = j < 30 ? j + 1 : 70 + (j - 30);
                rec->sat[g][j] = sat;
                rec->stec0[g][j] = 1.0f;
                rec->stec[g][j] = sat >= 70 ? static_cast<float>(clas::CSSR_INVALID) : 5.0f + j;
            }
        }
        fill_bank(0, nav.get(), rec.get());
        fill_bank(1, nav.get(), rec.get());
        clas::set_cssr_channel(0);
        out = std::make_unique<clas::nav_data_t>();
    }
    ~Banks() { clas::engine_state_reset(); }
    std::unique_ptr<clas::nav_data_t> out;
};

void BM_SelectAndPublishBothChannels(benchmark::State& state) {
    Banks banks;
    const clas::gnss_time_t epoch = clas::gps_week_to_time(kWeek, kTow + 95.0);
    clas::select_close_cssr(epoch, 0, 1);  // the merged copies take their room once
    const long before = korvane::bench::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(clas::select_close_cssr(epoch, 0, 1));
        for (int ch = 0; ch < clas::CORR_CHANNELS; ++ch) {
            for (int sat = 1; sat <= clas::SAT_COUNT; ++sat)
                clas::update_global_cssr(&banks.out->ssr_ch[ch][sat - 1], sat, ch);
        }
        benchmark::ClobberMemory();
    }
    state.counters["allocations_per_epoch"] =
        static_cast<double>(korvane::bench::allocations() - before) / static_cast<double>(state.iterations());
    if (clas::current_cssr_selection(1).valid != 1) state.SkipWithError("nothing was selected");
}
BENCHMARK(BM_SelectAndPublishBothChannels)->Unit(benchmark::kMicrosecond);

void BM_GridStatusBothChannels(benchmark::State& state) {
    Banks banks;
    const clas::gnss_time_t epoch = clas::gps_week_to_time(kWeek, kTow + 95.0);
    for (auto _ : state) {
        for (int ch = 0; ch < clas::CORR_CHANNELS; ++ch) {
            clas::set_cssr_channel(ch);
            clas::update_cssr_grid_status(nullptr, nullptr, epoch, clas::CORR_MODE_CSSR);
        }
        clas::set_cssr_channel(0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GridStatusBothChannels)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
