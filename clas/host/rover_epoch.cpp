#include "clas/host/rover_epoch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/rtcm.h"
#include "clas/codecs/solution_out.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_select.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/host/corr_pump.h"
#include "clas/models/ocean_loading.h"
#include "clas/ppprtk/vrs_base_obs.h"
#include "clas/streams/stream.h"

namespace korvane::clas {

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr int kSolutionText = 8192;

double norm3(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

char system_letter(int sys) {
    switch (sys) {
        case SYS_GPS:
            return 'G';
        case SYS_SBAS:
            return 'S';
        case SYS_GLO:
            return 'R';
        case SYS_GAL:
            return 'E';
        case SYS_QZS:
            return 'J';
        case SYS_CMP:
            return 'C';
        case SYS_IRN:
            return 'I';
        default:
            return '?';
    }
}

// Frequency slots of the filter's options that the snapshot and table look at, 0-3.
int slots_in_use(const app_ctx_t* ctx) { return std::clamp(ctx->rtk.opt.frequency, 0, 3); }

// The rover station's own ocean-loading record, once its name is known (never retried).
void load_station_blq(app_ctx_t* ctx) {
    const char* blq = ctx->fopt.blqfile;
    const char* sta = ctx->rov_rtcm.station.name;
    if (ctx->station_blq_loaded || ctx->station_blq_failed || ctx->popt.posmode == 0 || !blq[0] ||
        ctx->popt.tidecorr != 2 || !sta[0]) {
        return;
    }
    if (read_blq_station(blq, sta, ctx->popt.odisp[0])) {
        std::snprintf(ctx->station_blq_name, sizeof ctx->station_blq_name, "%s", sta);
        ctx->station_blq_loaded = 1;
        filter_station_models(ctx);
        trace_log(2, "station blq loaded: sta=%s file=%s\n", ctx->station_blq_name, blq);
    } else {
        trace_log(2, "station blq read error: file=%s sta=%s\n", blq, sta);
        ctx->station_blq_failed = 1;
    }
}

// The merged corrections into the navigation data positioning reads, and the grid status of both
// channels, which also marks the networks the grid search may use.
void corrections_for_epoch(app_ctx_t* ctx, gnss_time_t time) {
    std::memcpy(ctx->rov_rtcm.nav.ssr_ch, ctx->cssr_merged.nav.ssr_ch, sizeof ctx->rov_rtcm.nav.ssr_ch);
    ctx->rov_rtcm.corr_mode = CORR_MODE_CSSR;
    ctx->rov_rtcm.nav.corr_mode = CORR_MODE_CSSR;
    for (int ch = 0; ch < CORR_CHANNELS; ++ch) {
        set_cssr_channel(ch);
        update_cssr_grid_status(nullptr, nullptr, time, CORR_MODE_CSSR);
    }
    set_cssr_channel(0);
    trace_log(2, "process_rover_epoch: cssr ch=%d time=%.1f\n", 0, time_to_gps_week(time, nullptr));
}

// The reference position taken from the previous epoch's solution once it has held still.
// The wait is kept for the status the host shows: a moving rover never gets a virtual base, and
// the user should hear why (and that PPP-RTK serves it).
void vrs_position_freeze(app_ctx_t* ctx) {
    const bool vrs = ctx->popt.posmode == PMODE_VRS_RTK;
    if (!ctx->opts.vrs_pos || ctx->vrs_frozen) {
        ctx->vrs_wait = kVrsNoWait;
        return;
    }
    if (vrs && ctx->vrs_wait == kVrsNoWait) ctx->vrs_wait = kVrsWaitSettling;
    const double* pos = ctx->rtk.sol.rr;
    if (norm3(pos) == 0.0) return;
    if (norm3(ctx->vrs_prev) != 0.0) {
        const double d[3] = {pos[0] - ctx->vrs_prev[0], pos[1] - ctx->vrs_prev[1], pos[2] - ctx->vrs_prev[2]};
        const double dr = norm3(d);
        if (dr < kVrsStableDistance) {
            ++ctx->vrs_stable;
            if (vrs) ctx->vrs_wait = kVrsWaitSettling;
        } else {
            ctx->vrs_stable = 0;
            if (vrs) ctx->vrs_wait = kVrsWaitMoving;
            trace_log(3, "vrs-pos: unstable pos dr=%.1fm, reset count\n", dr);
        }
    }
    std::memcpy(ctx->vrs_prev, pos, sizeof ctx->vrs_prev);
    if (ctx->vrs_stable < kVrsStableEpochs) {
        trace_log(3, "vrs-pos: waiting for stable pos, count=%d/%d\n", ctx->vrs_stable, kVrsStableEpochs);
        return;
    }
    ctx->vrs_frozen = 1;
    ctx->vrs_wait = kVrsNoWait;
    std::memcpy(ctx->popt.rb, pos, sizeof ctx->popt.rb);
    std::memcpy(ctx->rtk.opt.rb, pos, sizeof ctx->rtk.opt.rb);
    trace_log(2, "vrs-pos: base position frozen at (%.3f,%.3f,%.3f) after %d stable epochs\n", pos[0], pos[1],
              pos[2], ctx->vrs_stable);
    engine_print(stderr, "vrs-pos: base position frozen at (%.3f,%.3f,%.3f)\n", pos[0], pos[1], pos[2]);
}

// vrs-rtk mode: the virtual base after the rover's observations, and its RTCM 3 output. The new
// number of records.
int add_virtual_base(app_ctx_t* ctx, int n) {
    int nb_rtcm = 0;
    double rb_used[3] = {};
    const bool rtcm = ctx->rtcm3_opened != 0;
    const int nb = gen_vrs_base_obs(ctx->proc_obs, n, &ctx->rov_rtcm.nav, &ctx->rtk, ctx->vrs_base_obs,
                                    rb_used, rtcm ? ctx->vrs_rtcm_obs : nullptr, rtcm ? &nb_rtcm : nullptr);
    if (nb >= 1 && rtcm)
        std::memcpy(ctx->rtcm3_out.station.pos, ctx->popt.rb, sizeof ctx->rtcm3_out.station.pos);
    if (rtcm && nb_rtcm >= 1) write_vrs_rtcm(ctx, ctx->vrs_rtcm_obs, nb_rtcm);
    for (int i = 0; i < nb && n < EPOCH_OBS_CAPACITY; ++i) ctx->proc_obs[n++] = ctx->vrs_base_obs[i];
    trace_log(2, "process_rover_epoch: vrs inline nb=%d total_n=%d\n", nb, n);
    return n;
}

void write_outputs(app_ctx_t* ctx, const char* text, int len) {
    if (len <= 0) return;
    for (int i = 0; i < 2; ++i) {
        if (ctx->out_opened[i]) strwrite(&ctx->out_stream[i], reinterpret_cast<const uint8_t*>(text), len);
    }
}

void fill_row(const app_ctx_t* ctx, const obs_record_t& o, int nf, rtk_sat_t* row) {
    std::memset(row, 0, sizeof *row);
    int prn = 0;
    const int sys = sat_system_of(o.sat, &prn);
    sat_index_to_text(o.sat, row->id);
    row->system[0] = system_letter(sys);
    row->prn = prn;
    const sat_status_t& ss = ctx->rtk.sat_status[o.sat - 1];
    row->elevation = ss.azel[1] * kRadToDeg;
    row->azimuth = ss.azel[0] * kRadToDeg;
    row->valid = ss.spp_used || row->elevation != 0.0 ? 1 : 0;
    for (int f = 0; f < nf && row->nsig < 3; ++f) {
        if (o.code[f] == 0) continue;
        rtk_sig_t& sig = row->signals[row->nsig++];
        int freq = 0;
        const char* code = obs_code_to_text(o.code[f], &freq);
        std::snprintf(sig.code, sizeof sig.code, "%.3s", code);
        band_name(sys, freq, sig.band, sizeof sig.band);
        sig.snr = o.SNR[f] * 0.25;
        sig.used = signal_in_solution(ss, f, ctx->rtk.sol.stat) ? 1 : 0;
    }
    row->used = sat_in_solution(ss, nf, ctx->rtk.sol.stat) ? 1 : 0;
}

// The wait starts at the first fixed epoch (start 0); true once the fix has been held sec seconds.
bool fix_held_for(int64_t* start, int64_t now, int sec) {
    if (*start == 0) {
        *start = now;
        return false;
    }
    return now - *start >= sec;
}

}  // namespace

bool signal_in_solution(const sat_status_t& ss, int f, int sol_stat) {
    if (f < 0 || f >= FREQ_SLOTS || sol_stat == SOLQ_NONE) return false;
    if (sol_stat == SOLQ_SINGLE) return f == 0 && ss.spp_used;
    return ss.vsat[f] != 0;
}

bool sat_in_solution(const sat_status_t& ss, int nf, int sol_stat) {
    for (int f = 0; f < nf && f < FREQ_SLOTS; ++f) {
        if (signal_in_solution(ss, f, sol_stat)) return true;
    }
    return false;
}

void band_name(int sys, int freq, char* out, int size) {
    static constexpr const char* kOther[] = {"L1", "L2", "L5", "L6", "L7", "L8"};
    static constexpr const char* kGalileo[] = {"E1", "E5B", "E5A", "E6", "L7", "L8"};
    if (freq >= 1 && freq <= 6) {
        std::snprintf(out, static_cast<size_t>(size), "%s", (sys == SYS_GAL ? kGalileo : kOther)[freq - 1]);
    } else {
        std::snprintf(out, static_cast<size_t>(size), "F%d", freq);
    }
}

void write_vrs_rtcm(app_ctx_t* ctx, const obs_record_t* obs, int n) {
    rtcm_ctl_t& enc = ctx->rtcm3_out;
    if (n < 1 || enc.obs.data == nullptr) return;
    const int m = std::min(n, enc.obs.nmax);
    enc.staid = 0;
    enc.time = obs[0].time;
    std::copy(obs, obs + m, enc.obs.data);
    enc.obs.n = m;
    int systems = 0;
    for (int i = 0; i < m; ++i) systems |= sat_system_of(obs[i].sat, nullptr);
    int types[4], nt = 0;
    if (systems & SYS_GPS) types[nt++] = 1074;
    if (systems & SYS_GAL) types[nt++] = 1094;
    if (systems & SYS_QZS) types[nt++] = 1114;
    types[nt++] = 1005;
    for (int i = 0; i < nt; ++i) {
        // The multiple-message flag tells the receiver another MSM of this epoch follows.
        const int more = types[i] != 1005 && i + 1 < nt && types[i + 1] != 1005 ? 1 : 0;
        if (gen_rtcm3(&enc, types[i], more)) strwrite(&ctx->rtcm3_stream, enc.frame_buf, enc.frame_bytes);
    }
}

void publish_epoch(app_ctx_t* ctx, int n, gnss_time_t time) {
    const solution_t& sol = ctx->rtk.sol;
    const int nf = slots_in_use(ctx);
    std::lock_guard lock(ctx->mutex);
    status_snapshot_t& s = ctx->snapshot;
    s.sol_stat = sol.stat;
    std::memcpy(s.rr, sol.rr, sizeof s.rr);
    std::memcpy(s.qr, sol.qr, sizeof s.qr);
    s.age = sol.age;
    s.ratio = sol.ratio;
    s.time = time;
    s.vrs_wait = ctx->vrs_wait;
    ctx->epochs++;
    int nobs = 0;
    for (const sat_status_t& ss : ctx->rtk.sat_status) {
        for (int f = 0; f < nf; ++f) nobs += ss.vsat[f] ? 1 : 0;
    }
    s.nobs = nobs;

    // Rows of the rover's records only: a virtual base record of the same satellite would repeat it.
    // The satellites used are the rows marked used, one count for the status, the table and every
    // solution output (GGA, solution lines). For a filter's solution they are the satellites with a
    // signal it marked valid as the epoch ended: in a VRS-RTK FLOAT epoch those the float took,
    // whatever the search for a fix cleared on the way. The solution's own count is not it: PPP-RTK
    // leaves the single point step's there, and the other filters count a satellite by its first
    // signal only, fewer by each satellite they took on a later signal alone.
    int rows = 0, used = 0;
    for (int i = 0; i < n && rows < SAT_COUNT; ++i) {
        const obs_record_t& o = ctx->proc_obs[i];
        if (o.sat < 1 || o.sat > SAT_COUNT || o.rcv != 1) continue;
        fill_row(ctx, o, nf, &ctx->sats[rows]);
        used += ctx->sats[rows++].used;
    }
    ctx->nsats = rows;
    s.ns = used;
    s.state = 2;

    if (sol.stat == SOLQ_NONE) return;
    if (used != 0) {
        solution_t out = sol;
        out.ns = static_cast<uint8_t>(std::min(used, 255));
        char text[kSolutionText];
        write_outputs(ctx, text, outsols(text, sizeof text, &out, ctx->rtk.rb, &ctx->sopt));
        write_outputs(ctx, text, outsolexs(text, sizeof text, &out, ctx->rtk.sat_status, &ctx->sopt));
    }
    ctx->sols++;
}

void apply_periodic_resets(app_ctx_t* ctx, int sol_stat, int64_t now) {
    const int cssr_sec = ctx->opts.reset_cssr_sec, rtk_sec = ctx->opts.reset_rtk_sec;
    if (cssr_sec < 1 && rtk_sec < 1) return;
    const bool fixed = sol_stat == SOLQ_FIX;
    if (cssr_sec >= 1) {
        if (!fixed) {
            ctx->cssr_fix_start = 0;
            if (rtk_sec >= 1) ctx->rtk_fix_start = 0;
            return;
        }
        if (fix_held_for(&ctx->cssr_fix_start, now, cssr_sec)) {
            engine_print(stderr, "[reset-cssr] round %d: resetting CSSR banks (full cold-start)...\n",
                         ctx->cssr_resets + 1);
            corr_pump_reset(ctx);
            set_cssr_channel(0);
            engine_print(stderr, "[reset-cssr] done, waiting for next CSSR acquisition...\n");
            ctx->cssr_resets++;
            ctx->cssr_fix_start = 0;
        }
    }
    if (rtk_sec < 1) return;
    if (cssr_sec < 1 && !fixed) {
        ctx->rtk_fix_start = 0;
        return;
    }
    if (fix_held_for(&ctx->rtk_fix_start, now, rtk_sec)) {
        engine_print(stderr, "[reset-rtk] round %d: resetting RTK engine (Kalman/ambiguity)...\n",
                     ctx->rtk_resets + 1);
        filter_free(ctx);
        filter_init(ctx);
        engine_print(stderr, "[reset-rtk] done, solution will restart from scratch\n");
        ctx->rtk_resets++;
        ctx->rtk_fix_start = 0;
    }
}

void (*g_process_rover_epoch_probe)(app_ctx_t* ctx, const rover_epoch_t* epoch) = nullptr;

void process_rover_epoch(app_ctx_t* ctx, const rover_epoch_t* epoch) {
    if (g_process_rover_epoch_probe) g_process_rover_epoch_probe(ctx, epoch);
    if (epoch->n <= 0) return;
    const gnss_time_t time = epoch->obs[0].time;
    if (!load_antenna_models_if_needed(ctx, time)) return;
    load_station_blq(ctx);

    int n = 0;
    for (int i = 0; i < epoch->n && n < EPOCH_OBS_CAPACITY; ++i) {
        if (epoch->obs[i].sat == 0) continue;
        ctx->proc_obs[n] = epoch->obs[i];
        ctx->proc_obs[n++].rcv = 1;
    }
    if (n == 0) return;
    trace_log(2, "process_rover_epoch: n=%d first_sat=%d first_rcv=%d\n", n, ctx->proc_obs[0].sat,
              ctx->proc_obs[0].rcv);

    corrections_for_epoch(ctx, time);
    vrs_position_freeze(ctx);
    if (ctx->popt.posmode == PMODE_VRS_RTK) n = add_virtual_base(ctx, n);
    if (trace_enabled(2)) {
        for (int i = 0; i < n; ++i)
            trace_log(2, "pre_rtkpos obs[%d]: sat=%d rcv=%d\n", i, ctx->proc_obs[i].sat,
                      ctx->proc_obs[i].rcv);
    }
    if (!rtkpos(&ctx->rtk, ctx->proc_obs, n, &ctx->rov_rtcm.nav)) return;
    publish_epoch(ctx, n, time);
    apply_periodic_resets(ctx, ctx->rtk.sol.stat, calendar_seconds());
}

}  // namespace korvane::clas
