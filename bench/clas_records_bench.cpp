// Memory of the engine's shared records: prints sizeof of every record, then checks the goal for
// five RTCM control blocks with their navigation data (the engine host's five blocks, the CLAS
// working area at the end of each excluded) against 8 MB of the 64 MB per engine context.
// A block's own allocations count too: 1,024 observation records and 81 ephemerides.
//
// BM_ZeroFiveBlocks: allocating and zeroing the five whole blocks (CLAS area included), which
// the host does once per engine creation; "MB" is their total size.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clas/records/records.h"

namespace {

using namespace korvane::clas;

#define SIZE_ROW(T) std::printf("  %-22s %10zu\n", #T, sizeof(T))

void print_sizes() {
    std::printf("sizeof of the shared records (bytes):\n");
    SIZE_ROW(gnss_time_t);
    SIZE_ROW(obs_record_t);
    SIZE_ROW(obs_set_t);
    SIZE_ROW(solution_t);
    SIZE_ROW(snr_mask_t);
    SIZE_ROW(pcv_record_t);
    SIZE_ROW(pcv_list_t);
    SIZE_ROW(blq_grid_t);
    SIZE_ROW(erp_record_t);
    SIZE_ROW(erp_table_t);
    SIZE_ROW(broadcast_eph_t);
    SIZE_ROW(glonass_eph_t);
    SIZE_ROW(sbas_eph_t);
    SIZE_ROW(almanac_t);
    SIZE_ROW(ssr_sat_t);
    SIZE_ROW(sis_entry_t);
    SIZE_ROW(tec_map_t);
    SIZE_ROW(isb_record_t);
    SIZE_ROW(l2c_table_t);
    SIZE_ROW(peph_record_t);
    SIZE_ROW(pclk_record_t);
    SIZE_ROW(lex_eph_t);
    SIZE_ROW(lex_iono_t);
    SIZE_ROW(sbas_msg_t);
    SIZE_ROW(sbas_corr_t);
    SIZE_ROW(sbas_iono_band_t);
    SIZE_ROW(stec_record_t);
    SIZE_ROW(stec_grid_point_t);
    SIZE_ROW(trop_grid_point_t);
    SIZE_ROW(nav_data_t);
    SIZE_ROW(option_entry_t);
    SIZE_ROW(proc_options_t);
    SIZE_ROW(sol_options_t);
    SIZE_ROW(file_options_t);
    SIZE_ROW(station_info_t);
    SIZE_ROW(dgps_correction_t);
    SIZE_ROW(stec_poly_t);
    SIZE_ROW(atmos_record_t);
    SIZE_ROW(rtcm_ctl_t);
    SIZE_ROW(sat_status_t);
    SIZE_ROW(amb_ctl_t);
    SIZE_ROW(rtk_state_t);

    const size_t codec_part = offsetof(rtcm_ctl_t, ctype);
    const size_t buffers = RTCM_OBS_CAPACITY * sizeof(obs_record_t) + SAT_COUNT * sizeof(broadcast_eph_t);
    const size_t five = 5 * (codec_part + buffers);
    const size_t goal = size_t{8} << 20;
    std::printf(
        "five RTCM control blocks with navigation data, CLAS area excluded: %zu bytes "
        "(%.2f MB of the 8 MB goal): %s\n",
        five, static_cast<double>(five) / (1 << 20), five <= goal ? "within" : "OVER");
    std::printf("CLAS working area per block: %zu bytes\n\n", sizeof(rtcm_ctl_t) - codec_part);
}

void BM_ZeroFiveBlocks(benchmark::State& state) {
    for (auto _ : state) {
        rtcm_ctl_t* blocks[5];
        for (auto*& b : blocks) {
            // The host clears each block completely before setting it up.
            b = static_cast<rtcm_ctl_t*>(std::malloc(sizeof(rtcm_ctl_t)));
            benchmark::DoNotOptimize(b);
            std::memset(static_cast<void*>(b), 0, sizeof(rtcm_ctl_t));
            benchmark::ClobberMemory();
        }
        for (auto* b : blocks) std::free(b);
    }
    state.counters["MB"] = 5.0 * sizeof(rtcm_ctl_t) / (1 << 20);
}
BENCHMARK(BM_ZeroFiveBlocks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    print_sizes();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
