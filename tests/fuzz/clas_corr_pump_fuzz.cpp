// The engine's correction pump on arbitrary correction bytes: the receiver-frame parser, the record
// filters, the pattern statistics, bank choice, release and refill, per-PRN assembly and decoding on
// both channels, and the raw L6 path until the first record. The first byte chooses the options
// (bit 0: lock_prn 195; bit 1: a file source) and how far the clock moves per chunk (bits 2-7), so
// that the 5-second choice and the 10-second release and time-out paths are reached. The banks,
// candidates and assemblers must stay consistent, the current channel must be 0 after each poll,
// and the decoder must never read outside its bit buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "clas/base/engine_state.h"
#include "clas/codecs/rtcm.h"
#include "clas/cssr/cssr.h"
#include "clas/host/corr_pump.h"
#include "clas/host/prtk_api.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane::clas;

namespace {

int64_t g_clock_ms = 1797249600000LL;
int64_t fuzz_clock_ms() { return g_clock_ms; }

constexpr int kChunk = 300;

void check_consistent(const app_ctx_t* ctx) {
    const corr_pump_t& p = ctx->pump;
    FUZZ_CHECK((p.pending_bank == -1) == (p.pending_prn == -1));
    for (int k = 0; k < CORR_CHANNELS; ++k) {
        FUZZ_CHECK(p.bank_prn[k] >= -1 && p.bank_prn[k] < kL6Prns);
        FUZZ_CHECK(p.bank_ptn[k] >= -1 && p.bank_ptn[k] < kL6Patterns);
        if (p.bank_prn[k] >= 0)
            FUZZ_CHECK(p.prn_channel[p.bank_prn[k]] == 0 || p.prn_channel[p.bank_prn[k]] == 1);
    }
    for (int prn = 0; prn < kL6Prns; ++prn) {
        const int ch = p.prn_channel[prn];
        FUZZ_CHECK(ch >= -1 && ch <= 1);
        if (ch >= 0) FUZZ_CHECK(p.bank_prn[ch] == prn || p.bank_prn[1 - ch] == prn);
        FUZZ_CHECK(p.snr_ring[prn].filled >= 0 && p.snr_ring[prn].filled <= kSnrSamples);
        FUZZ_CHECK(ctx->l6_asm[prn].count >= 0 && ctx->l6_asm[prn].count < kL6SubframeMessages);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static app_ctx_t* ctx = [] {
        auto* c = new app_ctx_t{};
        strinit(&c->corr_stream);
        return c;
    }();
    if (size < 1) return 0;
    engine_state_reset();
    g_clock_ms = 1797249600000LL;
    engine_state().time.clock_ms = fuzz_clock_ms;
    ctx->opts.lock_prn = data[0] & 1 ? 195 : 0;
    ctx->strtype[2] = data[0] & 2 ? STR_FILE : STR_NONE;
    const int64_t step_ms = (data[0] >> 2) * 250;
    for (rtcm_ctl_t* b : {&ctx->cssr_merged, &ctx->cssr_ch[0], &ctx->cssr_ch[1]}) {
        free_rtcm(b);
        std::memset(static_cast<void*>(b), 0, sizeof *b);
        FUZZ_CHECK(init_rtcm(b) == 1);
        for (int k = 0; k < CSSR_SUBTYPES; ++k) b->week[k] = 2400;
        b->corr_mode = b->nav.corr_mode = CORR_MODE_CSSR;
    }
    std::memset(&ctx->l6_parser, 0, sizeof ctx->l6_parser);
    std::memset(ctx->l6_part_mask, 0, sizeof ctx->l6_part_mask);
    ctx->rx_frame_seen = 0;
    corr_pump_reset(ctx);
    set_cssr_channel(0);

    for (std::size_t at = 1; at < size; at += kChunk) {
        const int n = static_cast<int>(size - at < kChunk ? size - at : kChunk);
        FUZZ_CHECK(rtk_feed_corr(ctx, data + at, n) == n);
        FUZZ_CHECK(poll_corr(ctx) == n);
        FUZZ_CHECK(get_cssr_channel() == 0);
        check_consistent(ctx);
        g_clock_ms += step_ms;
    }
    FUZZ_CHECK(engine_state().cssr.stray_reads == 0);
    return 0;
}
