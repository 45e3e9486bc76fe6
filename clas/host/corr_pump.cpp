#include "clas/host/corr_pump.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/l6_record.h"
#include "clas/streams/stream.h"

namespace korvane::clas {

namespace {

// More messages than a subframe's bits could hold: a decoder that keeps moving past this is broken.
constexpr int kDrainGuard = CSSR_SUBFRAME_BITS / 16 + 2;

bool is_file_source(const app_ctx_t* ctx) { return ctx->strtype[2] == STR_FILE; }

void push_snr(snr_ring_t* ring, int cn0) {
    ring->samples[ring->next] = cn0;
    ring->next = (ring->next + 1) % kSnrSamples;
    if (ring->filled < kSnrSamples) ++ring->filled;
}

// Delivery patterns with a count for any PRN.
int patterns_seen(const corr_pump_t* p) {
    int n = 0;
    for (int ptn = 0; ptn < kL6Patterns; ++ptn) {
        for (int prn = 0; prn < kL6Prns; ++prn) {
            if (p->ptn_snr_count[prn][ptn]) {
                ++n;
                break;
            }
        }
    }
    return n;
}

bool mean_too_low(const corr_pump_t* p, int prn) {
    const int mean = pump_mean_snr(p, prn);
    return p->snr_ring[prn].filled > 0 && mean >= 1 && mean < kBankMinSnr;
}

// Bank release by signal or silence, bank 0 first.
void evict_weak_banks(app_ctx_t* ctx, int64_t now) {
    corr_pump_t& p = ctx->pump;
    for (int k = 0; k < CORR_CHANNELS; ++k) {
        const int prn = p.bank_prn[k];
        if (prn < 0) continue;
        if (mean_too_low(&p, prn)) {
            evict_bank(ctx, k, "snr<39");
        } else if (p.last_seen[prn] != 0 && static_cast<double>(now - p.last_seen[prn]) > kBankStale) {
            evict_bank(ctx, k, "stale");
        }
    }
}

// A record of a PRN that holds a bank, on to its assembler; a completed subframe goes to the
// bank's channel and is decoded at once.
void assemble(app_ctx_t* ctx, int prn, int ptn) {
    corr_pump_t& p = ctx->pump;
    const l6_record_parser_t& rec = ctx->l6_parser;
    const int ch = p.prn_channel[prn];
    if (ch != 0 && ch != 1) {
        trace_log(4, "pump_corr_stream: PRN=%d has no assigned bank, skip\n", prn);
        return;
    }
    trace_log(4, "pump_corr_stream: PRN=%d ch=%d ptn=%d msgid=0x%02x reaches assembler\n", prn, ch, ptn,
              rec.message[5]);
    if (ptn != p.bank_ptn[ch]) {
        trace_log(3, "drop packet: PRN %d mapped ch%d expects ptn=%d but got ptn=%d\n", prn, ch,
                  p.bank_ptn[ch] + 1, ptn + 1);
        return;
    }
    l6_message_record_t r;
    l6_current_record(&rec, &r);
    l6_prn_assembler_t* a = &ctx->l6_asm[prn];
    if (!l6_prn_asm(a, &r)) return;
    const int target = a->channel;
    if (target == 0 || target == 1) {
        l6_subframe_handoff(a, &ctx->cssr_ch[target], &ctx->l6_part_mask[target], &ctx->cssr_dump);
        drain_cssr_channel_all(ctx, target);
    }
    l6_prn_asm_reset(a);
}

// One good record that passed the filters.
void accept_record(app_ctx_t* ctx) {
    corr_pump_t& p = ctx->pump;
    const l6_record_parser_t& rec = ctx->l6_parser;
    const int prn = rec.prn;
    const int64_t now = calendar_seconds();
    const int ptn = l6_message_ptn(rec.message);
    push_snr(&p.snr_ring[prn], rec.cn0);
    p.last_ptn[prn] = ptn;
    p.last_seen[prn] = now;
    if (!p.banks_assigned) {
        p.ptn_snr_sum[prn][ptn] += rec.cn0;
        p.ptn_snr_count[prn][ptn] += 1;
        // A file gives its records faster than any clock: two patterns are enough to choose. A
        // live source chooses once its statistics have run their time, here as at the next poll.
        const bool due =
            is_file_source(ctx)
                ? patterns_seen(&p) >= 2
                : p.first_poll_time != 0 && static_cast<double>(now - p.first_poll_time) >= kBankAssignDelay;
        if (due) assign_banks(ctx);
        // The record that completed the choice is data like any other: dropping it would lose the
        // subframe it starts, and with that subframe's mask the first correction cycle.
        if (!p.banks_assigned) return;
    }
    evict_weak_banks(ctx, now);
    bank_fill(ctx, prn, l6_message_si(rec.message), now);
    assemble(ctx, prn, ptn);
}

// A byte of a source without receiver frames: channel 0's synchroniser takes it after whatever it
// completed before is decoded.
void raw_l6_byte(app_ctx_t* ctx, uint8_t b) {
    while (drain_cssr_channel(ctx, 0) > 0) {
    }
    set_cssr_channel(0);
    input_cssr(&ctx->cssr_ch[0], b, &ctx->l6_part_mask[0], &ctx->cssr_dump);
}

}  // namespace

int pump_mean_snr(const corr_pump_t* pump, int prn) {
    const snr_ring_t& r = pump->snr_ring[prn];
    if (r.filled <= 0) return 0;
    int sum = 0;
    for (int i = 0; i < r.filled; ++i) sum += r.samples[i];
    return sum / r.filled;
}

void corr_pump_reset(app_ctx_t* ctx) {
    corr_pump_t& p = ctx->pump;
    std::memset(static_cast<void*>(&p), 0, sizeof p);
    for (int i = 0; i < kL6Prns; ++i) {
        p.prn_channel[i] = -1;
        p.last_ptn[i] = -1;
    }
    for (int k = 0; k < CORR_CHANNELS; ++k) {
        p.bank_prn[k] = -1;
        p.bank_ptn[k] = -1;
    }
    p.pending_bank = -1;
    p.pending_prn = -1;
    std::memset(static_cast<void*>(ctx->l6_asm), 0, sizeof ctx->l6_asm);
    reset_cssr_channel(0);
    reset_cssr_channel(1);
}

int poll_corr(app_ctx_t* ctx) {
    corr_pump_t& p = ctx->pump;
    const int64_t now = calendar_seconds();
    if (p.first_poll_time == 0) p.first_poll_time = now;
    if (!p.banks_assigned && !is_file_source(ctx) &&
        static_cast<double>(now - p.first_poll_time) >= kBankAssignDelay) {
        assign_banks(ctx);
    }
    uint8_t buf[kFeedChunk];
    int total = 0;
    // A pipe's writer may send as fast as the pump takes it: a stop request ends this loop too.
    for (int n; !ctx->stop_request.load() && (n = strread(&ctx->corr_stream, buf, kFeedChunk)) > 0;) {
        {
            std::lock_guard lock(ctx->mutex);
            ctx->corr_bytes += static_cast<uint32_t>(n);
        }
        total += n;
        pump_corr_stream(ctx, buf, n);
    }
    // A feeder as fast as the pump would keep this loop going for ever: a stop request ends it
    // between chunks.
    for (int n; !ctx->stop_request.load() &&
                (n = feed_ring_take_counted(ctx, &ctx->corr_ring, buf, kFeedChunk, &ctx->corr_bytes)) > 0;) {
        total += n;
        pump_corr_stream(ctx, buf, n);
    }
    drain_cssr_channel_all(ctx, 0);
    drain_cssr_channel_all(ctx, 1);
    set_cssr_channel(0);
    return total;
}

void pump_corr_stream(app_ctx_t* ctx, const uint8_t* data, int n) {
    for (int i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        if (l6_record_parse(&ctx->l6_parser, b) != 1) {
            if (!ctx->rx_frame_seen) raw_l6_byte(ctx, b);
            continue;
        }
        ctx->rx_frame_seen = 1;
        const l6_record_parser_t& rec = ctx->l6_parser;
        if (rec.flags != 0) {
            trace_log(3, "drop packet: PRN %d flag=0x%02x (RS/week/TOW error)\n", rec.prn, rec.flags);
            continue;
        }
        const int prn = rec.prn;
        const int lock = ctx->opts.lock_prn;
        if ((lock >= 1 && prn != lock) || prn >= kL6Prns || (prn >= L6E_PRN_MIN && prn <= L6E_PRN_MAX))
            continue;
        accept_record(ctx);
    }
}

void assign_banks(app_ctx_t* ctx) {
    corr_pump_t& p = ctx->pump;
    for (int k = 0; k < CORR_CHANNELS; ++k) p.bank_prn[k] = p.bank_ptn[k] = -1;
    for (int& ch : p.prn_channel) ch = -1;

    struct Candidate {
        int ptn;
        int prn;
        double mean;
    };
    Candidate list[kL6Patterns];
    int n = 0;
    for (int ptn = 0; ptn < kL6Patterns; ++ptn) {
        int best = -1;
        double best_mean = 0.0;
        for (int prn = 0; prn < kL6Prns; ++prn) {
            const uint32_t count = p.ptn_snr_count[prn][ptn];
            if (count == 0) continue;
            const double mean = static_cast<double>(p.ptn_snr_sum[prn][ptn]) / count;
            if (best < 0 || mean > best_mean) {
                best = prn;
                best_mean = mean;
            }
        }
        if (best < 0) continue;
        const uint32_t count = p.ptn_snr_count[best][ptn];
        if (best_mean < kBankMinSnr) {
            trace_log(2, "assign_banks: ptn=%d PRN%d avg_snr=%.1f<39, skip\n", ptn + 1, best, best_mean);
            continue;
        }
        if (count < kSnrSamples && best_mean < kBankMinSnrFew) {
            trace_log(2, "assign_banks: ptn=%d PRN%d avg_snr=%.1f cnt=%d<5, skip\n", ptn + 1, best, best_mean,
                      static_cast<int>(count));
            continue;
        }
        list[n++] = {ptn, best, best_mean};
    }
    if (n == 0) return;
    // Only the first two places matter: each takes the strongest of what follows it.
    for (int pos = 0; pos < 2 && pos < n; ++pos) {
        for (int j = pos + 1; j < n; ++j) {
            if (list[j].mean > list[pos].mean) std::swap(list[pos], list[j]);
        }
    }
    for (int k = 0; k < CORR_CHANNELS && k < n; ++k) {
        const Candidate& c = list[k];
        p.bank_prn[k] = c.prn;
        p.bank_ptn[k] = c.ptn;
        p.prn_channel[c.prn] = k;
        ctx->l6_asm[c.prn].channel = k;
        ctx->l6_asm[c.prn].assigned = 1;
        trace_log(1, "CSSR bank assign[ch:%d] PRN=%d ptn=%d snr=%.1f\n", k, c.prn, c.ptn + 1, c.mean);
    }
    p.banks_assigned = 1;
}

void evict_bank(app_ctx_t* ctx, int bank, const char* reason) {
    corr_pump_t& p = ctx->pump;
    const int prn = p.bank_prn[bank];
    if (prn < 0) {
        trace_log(2, "evict_bank: bank%d PRN%d ptn=%d avg_snr=%d reason=%s\n", bank, prn,
                  p.bank_ptn[bank] + 1, 0, reason);
    } else {
        trace_log(2, "evict_bank: bank%d PRN%d ptn=%d avg_snr=%d reason=%s\n", bank, prn,
                  p.bank_ptn[bank] + 1, pump_mean_snr(&p, prn), reason);
        l6_prn_asm_reset(&ctx->l6_asm[prn]);
        ctx->l6_asm[prn].channel = -1;
        p.prn_channel[prn] = -1;
    }
    p.bank_prn[bank] = -1;
    p.bank_ptn[bank] = -1;
}

void bank_fill(app_ctx_t* ctx, int prn, int si, int64_t now) {
    corr_pump_t& p = ctx->pump;
    if (p.pending_prn != -1) {
        const int cand = p.pending_prn;
        const char* reason = nullptr;
        if (cand < 0 || cand >= kL6Prns) {
            reason = "invalid-prn";
        } else if (static_cast<double>(now - p.pending_since) > kBankStale) {
            reason = "timeout";
        } else if (static_cast<double>(now - p.last_seen[cand]) > kBankStale) {
            reason = "stale";
        } else if (mean_too_low(&p, cand)) {
            reason = "snr<39";
        }
        if (reason) {
            if (p.bank_prn[p.pending_bank] < 0) p.bank_ptn[p.pending_bank] = -1;
            trace_log(2, "bank_fill: cancel pending bank%d PRN%d reason=%s\n", p.pending_bank, cand, reason);
            p.pending_bank = p.pending_prn = -1;
            p.pending_since = 0;
        }
    }
    if (p.pending_prn == -1) {
        for (int k = 0; k < CORR_CHANNELS && p.pending_prn == -1; ++k) {
            if (p.bank_prn[k] >= 0) continue;
            const int other_ptn = p.bank_ptn[1 - k];
            int best = -1, best_mean = -1;
            for (int j = 0; j < kL6Prns; ++j) {
                if (p.prn_channel[j] != -1 || p.last_ptn[j] < 0 || p.snr_ring[j].filled == 0) continue;
                if (other_ptn >= 0 && p.last_ptn[j] == other_ptn) continue;
                // A PRN gone silent keeps its mean: chosen again after every "stale" cancel, it
                // would hold the bank empty for good.
                if (static_cast<double>(now - p.last_seen[j]) > kBankStale) continue;
                const int mean = pump_mean_snr(&p, j);
                const int need = p.snr_ring[j].filled == kSnrSamples ? kBankMinSnr : kBankMinSnrFew;
                if (mean >= need && mean > best_mean) {
                    best = j;
                    best_mean = mean;
                }
            }
            if (best < 0) continue;
            p.pending_bank = k;
            p.pending_prn = best;
            p.pending_since = now;
            p.bank_ptn[k] = p.last_ptn[best];
            trace_log(2, "bank_fill: bank%d candidate PRN%d ptn=%d snr=%d, waiting SI=1\n", k, best,
                      p.last_ptn[best] + 1, best_mean);
        }
    }
    if (p.pending_prn != -1 && prn == p.pending_prn && si == 1) {
        const int k = p.pending_bank;
        const int replaced = p.bank_prn[k];
        p.bank_prn[k] = prn;
        p.prn_channel[prn] = k;
        ctx->l6_asm[prn].channel = k;
        ctx->l6_asm[prn].assigned = 1;
        p.pending_bank = p.pending_prn = -1;
        p.pending_since = 0;
        trace_log(1, "CSSR bank assign[ch:%d] PRN=%d ptn=%d snr=%d (replaced PRN=%d)\n", k, prn,
                  p.bank_ptn[k] + 1, pump_mean_snr(&p, prn), replaced);
        l6_prn_asm_reset(&ctx->l6_asm[prn]);
    }
}

int drain_cssr_channel(app_ctx_t* ctx, int ch) {
    rtcm_ctl_t& from = ctx->cssr_ch[ch];
    set_cssr_channel(ch);
    const int r = cssr_decode_message(&from, &ctx->l6_part_mask[ch], &ctx->cssr_dump);
    if (r > 0) {
        rtcm_ctl_t& to = ctx->cssr_merged;
        std::memcpy(to.nav.ssr_ch[ch], from.nav.ssr, sizeof to.nav.ssr_ch[ch]);
        to.nav.corr_mode = from.nav.corr_mode;
        to.time = from.time;
        to.subtype = from.subtype;
        to.corr_mode = from.corr_mode;
        trace_log(2, "pump_corr_stream: cssr decoded subtype=%d tow=%.1f ch=%d\n", from.subtype,
                  time_to_gps_week(from.time, nullptr), ch);
    }
    return r;
}

// The decoder reports a decoded message only when it closes its set; the messages before it move
// the bit position without a result. Stopping at the first of those would leave the rest of the
// subframe to later polls, and the next subframe of the channel restarts the bit buffer: every
// complete message is decoded now.
void drain_cssr_channel_all(app_ctx_t* ctx, int ch) {
    const rtcm_ctl_t& block = ctx->cssr_ch[ch];
    for (int guard = 0; guard < kDrainGuard; ++guard) {
        const int before = block.bit_pos;
        if (drain_cssr_channel(ctx, ch) <= 0 && block.bit_pos == before) break;
    }
}

}  // namespace korvane::clas
