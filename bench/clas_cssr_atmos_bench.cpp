// The atmospheric part of the correction bank: what both channels' subsystem state holds on
// the heap once every ring is full (128 epochs of 12 networks x 30 grid points x 20
// satellites, orbit, clock and bias rings of 30 satellites with three signals), how long
// reset_cssr_channel takes on such a bank, and the decoding of one subtype 12 message of 30
// grid points x 20 satellites into the bank.
//
// Reported: MB held (mallinfo2, before and after), microseconds per reset and per message.
// bench-links: scenario
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_grid.h"
#include "tests/scenario/cssr_messages.h"

namespace {

namespace clas = korvane::clas;
namespace sc = korvane::scenario;

constexpr int kWeek = 2400;
// 345600 is 96 x 3600, an exact hour, so the decoding benchmark can also use it as hour_base.
constexpr int kTow = 345600;
constexpr int kNetworks = 12, kPoints = 30, kSats = 20;

size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    // Blocks that malloc maps directly with mmap are counted in hblkhd, not in uordblks; without
    // the sum, large bank allocations would be missed.
    return m.uordblks + m.hblkhd;
}

void define_grid() {
    clas::grid_definition_t& def = clas::cssr_grid().def;
    // Networks are numbered from 1, so row 0 of the grid tables is left alone.
    for (int n = 1; n <= kNetworks; ++n) {
        for (int g = 0; g < kPoints; ++g) {
            // The 30 points form 5 rows of 6: in network 1, point 0 lies at 31.0, 130.0 and point
            // 29 at 32.0, 131.0.
            def.pos[n][g][0] = 30.0 + n + 0.2 * (g % 6);
            def.pos[n][g][1] = 130.0 + 0.25 * (g / 6);
            def.pos[n][g][2] = 0.0;
        }
        def.count[n] = kPoints;
    }
}

// Every ring of the current channel full.
void fill_channel(int ch, clas::atmos_record_t* rec, clas::nav_data_t* nav) {
    clas::reset_cssr_channel(ch);
    for (int k = 0; k < clas::CSSR_BANK_SLOTS; ++k) {
        // Each slot gets its own epoch, 30 s after the last; slot 127 lies 3810 s after kTow.
        const clas::gnss_time_t t = clas::gps_week_to_time(kWeek, kTow + 30.0 * k);
        // The orbit, clock and bias entries cycle through networks 0 to 31, one per epoch, while
        // the troposphere entries below cover all 12 networks at every epoch.
        clas::set_cssr_bank_orbit(t, nav, k % 32);
        clas::set_cssr_bank_clock(t, nav, k % 32);
        clas::set_cssr_bank_cbias(t, nav, k % 32, 0);
        clas::set_cssr_bank_pbias(t, nav, k % 32, 0);
        for (int n = 1; n <= kNetworks; ++n) {
            rec->time = t;
            clas::set_cssr_latest_trop(t, rec, n);
            clas::set_cssr_bank_trop(t, rec, n);
        }
    }
}

struct Inputs {
    std::unique_ptr<clas::atmos_record_t> rec = std::make_unique<clas::atmos_record_t>();
    std::unique_ptr<clas::nav_data_t> nav = std::make_unique<clas::nav_data_t>();
    Inputs() {
        rec->ngp = kPoints;
        for (int g = 0; g < kPoints; ++g) {
            rec->total[g] = 2.4f;
            rec->wet[g] = 0.1f;
            rec->nsat[g] = kSats;
            for (int j = 0; j < kSats; ++j) {
                // Satellite numbers start at 1, so index 0 holds satellite 1.
                rec->sat[g][j] = j + 1;
                rec->stec0[g][j] = 10.0f;
                rec->stec[g][j] = 10.5f + j;
            }
        }
        for (int sat = 1; sat <= 30; ++sat) {
            clas::ssr_sat_t& r = nav->ssr[sat - 1];
            r.orbit_upd = r.clock_upd = r.cbias_upd = r.pbias_upd = 1;
            r.deph[0] = 0.1;
            r.dclk[0] = 0.2;
            r.nsig = 3;
            // Gives the three distinct codes 1, 8 and 15.
            for (int j = 0; j < 3; ++j) r.sig_codes[j] = 1 + j * 7;
        }
    }
};

void BM_FullBanksMemory(benchmark::State& state) {
    Inputs in;
    double mb = 0.0;
    for (auto _ : state) {
        clas::engine_state_reset();
        // Taken after the inputs exist and the engine is reset, so that the difference covers the
        // grid and the two channels, not the source records.
        const size_t before = heap_in_use();
        define_grid();
        fill_channel(0, in.rec.get(), in.nav.get());
        fill_channel(1, in.rec.get(), in.nav.get());
        mb = (heap_in_use() - before) / 1e6;
    }
    state.counters["subsystem9_MB"] = mb;
    clas::engine_state_reset();
}
// One pass is enough, as the result is a heap size and not a time.
BENCHMARK(BM_FullBanksMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ResetFullChannel(benchmark::State& state) {
    Inputs in;
    clas::engine_state_reset();
    define_grid();
    for (auto _ : state) {
        state.PauseTiming();
        // The timed reset empties the channel, so it is refilled before each iteration, off the
        // clock.
        fill_channel(0, in.rec.get(), in.nav.get());
        state.ResumeTiming();
        clas::reset_cssr_channel(0);
    }
    clas::engine_state_reset();
}
// The count is fixed because the library would otherwise choose it from the short timed part and
// repeat the costly untimed fill far more often.
BENCHMARK(BM_ResetFullChannel)->Iterations(20)->Unit(benchmark::kMicrosecond);

void BM_DecodeAtmosMessage(benchmark::State& state) {
    clas::engine_state_reset();
    define_grid();
    clas::reset_cssr_channel(0);
    auto rtcm = std::make_unique<clas::rtcm_ctl_t>();
    rtcm->subtype = 12;
    rtcm->hour_base = kTow;
    // The array is indexed by subtype less one: 11 belongs to subtype 12.
    rtcm->week[11] = kWeek;
    clas::cssr_decoder_t& dec = clas::cssr_channel_state(0).decoder;
    // Sets the top 20 of 40 mask bits, 0xFFFFF00000, the first satellite being the highest bit.
    // This stands in for decoding a mask message first.
    dec.sat_mask[0] = ((uint64_t{1} << kSats) - 1) << (40 - kSats);
    // Must agree with the iod in the message header below.
    dec.iod = 1;
    dec.mask_facility = clas::cssr_channel_state(0).l6_facility;
    sc::AtmosSpec a;
    a.trop_avail = 3;
    a.stec_avail = 3;
    a.network = 5;
    a.ngrid = kPoints;
    a.trop_type = 2;
    a.trop_residual_size = 1;
    a.trop_residual.assign(kPoints, 7);
    a.mask.assign(kSats, true);
    for (int k = 0; k < kSats; ++k) {
        sc::AtmosSat s;
        s.poly = {1, 3, 100 + k, 3, -4, 5, 6, -7};
        s.residual_size = 3;
        // One residual per grid point, the same at all points of a satellite: from -10 for the
        // first to 9 for the last.
        s.residual.assign(kPoints, k - 10);
        a.sats.push_back(s);
    }
    sc::CssrHead h;
    h.epoch = 30;
    h.iod = 1;
    const sc::CssrMessage m = sc::build_atmos(h, a);
    const auto& bytes = m.bits.bytes();
    std::copy(bytes.begin(), bytes.end(), rtcm->frame_buf);
    // The length is in bits, while the copy above works in bytes.
    rtcm->cssr_bits = m.bits.size();
    // The same message is decoded each time, with no reset of the bank or decoder between
    // iterations.
    for (auto _ : state) {
        benchmark::DoNotOptimize(clas::decode_cssr_atmos(rtcm.get(), &dec, 16, nullptr, nullptr));
    }
    clas::engine_state_reset();
}
BENCHMARK(BM_DecodeAtmosMessage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
