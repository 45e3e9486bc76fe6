// Double-difference residuals of the PPP-RTK filter: one reference satellite per group and slot,
// the estimated ionosphere, troposphere and phase biases taken out, and with two merged L6
// correction channels a per-pair choice of the channel whose residuals form the difference.
#include <cmath>
#include <cstring>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr_select.h"
#include "clas/filters/pntpos.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/vrs_rtk.h"

namespace korvane::clas {

namespace {

constexpr double kLambdaL1 = 0.19029367279836487;  // m
// The L2 carrier's phase noise relative to L1's.
constexpr double kSlot1PhaseScale = 2.7065556711758583;
// A clock correction older than this does not make a reference.
constexpr double kClockFreshness = 5.0;  // s

// Both residuals a double difference on slot index k needs: the measurement and, for a code, the
// phase of the same frequency.
bool has_residual(const double* y, int nf, int j, int k) {
    const double* row = y + static_cast<std::size_t>(2 * nf) * j;
    return row[k] != 0.0 && (k < nf || row[k - nf] != 0.0);
}

}  // namespace

int same_facility_now() { return current_facility(0) == current_facility(1) ? 1 : 0; }

int ppprtk_state_count(const proc_options_t* opt) { return ppprtk_nr(opt) + ppprtk_nb(opt); }

namespace {

// Phase-bias state changes waiting to be applied, one vector per correction channel laid out like
// x; entries go into xw (the same array the residuals read as x) when their satellite is used.
struct PendingBias {
    double* xw = nullptr;
    double* const* entries = nullptr;

    void apply(int ch, int index) const {
        if (!xw || !entries || !entries[ch]) return;
        xw[index] += entries[ch][index];
        entries[ch][index] = 0.0;
    }
};

// One formation's inputs and the settings each of its steps reads.
struct Epoch {
    rtk_state_t* rtk;
    const nav_data_t* nav;
    const double* x;
    const PendingBias* pending;
    const obs_record_t* obs;
    const double* ych[2];  // the zero-difference residuals per channel
    const double* e;
    const double* azel;
    int n = 0, nf = 0, nx = 0;
    bool merge = false;
    int pch = 0, samefac = 0, ntrop = 0;
    int niter = 0, attempt = 0;
    int kind = 0;
    char tstr[kTimeTextSize] = "";
    // Per observation: ionospheric mapping, slant wet delay and its partials.
    std::vector<double> mi{}, ti{}, dtdx{};
};

// The reference of one group and slot, and the channel it was found on.
struct Reference {
    int j = -1;         // observation
    int ch = -1;        // channel of its residual when both channels share a facility
    int onesided = -1;  // the only channel that had it, when both channels had none
};

// One satellite's pairing with the reference.
struct Pair {
    int ch = 0, a = 0;  // channels of the satellite's and of the reference's residual
    int sj = 0, sysi = 0, sysj = 0;
    double lami = 0.0, lamj = 0.0;
};

struct Row {
    double v, vr, vj;
};

// The channels of the last formation become the previous ones; residuals start from zero.
void start_tables(PppRtkDdTables& tab, rtk_state_t* rtk) {
    std::memcpy(tab.ch_select_prev, tab.ch_select, sizeof tab.ch_select);
    for (auto& row : tab.ch_select) {
        for (int& c : row) c = -1;
    }
    for (sat_status_t& ss : rtk->sat_status) {
        for (int f = 0; f < FREQ_SLOTS; f++) ss.code_resid[f] = ss.phase_resid[f] = 0.0;
    }
}

void atmosphere(Epoch& c, const double* pos) {
    const proc_options_t& opt = c.rtk->opt;
    c.mi.assign(c.n, 0.0);
    c.ti.assign(c.n, 0.0);
    c.dtdx.assign(3 * static_cast<std::size_t>(c.n), 0.0);
    for (int j = 0; j < c.n; j++) {
        if (opt.ionoopt > IONOOPT_EST - 1) c.mi[j] = iono_mapping_factor(pos, c.azel + 2 * j);
        if (opt.tropopt > TROPOPT_SBAS)
            c.ti[j] = trop_wet_delay(c.rtk->sol.time, pos, c.azel + 2 * j, &opt, c.x, &c.dtdx[3 * j]);
    }
}

int group_of(const Epoch& c, int j, int slot) {
    return ppprtk_dd_group(c.rtk->sat_status[c.obs[j].sat - 1].sys, c.obs[j].code[slot], &c.rtk->opt);
}

bool fresh(const Epoch& c, int j, int ch) {
    const gnss_time_t t0 = c.nav->ssr_ch[ch][c.obs[j].sat - 1].t0[SSR_CLOCK];
    return time_diff_seconds(c.obs[0].time, t0) < kClockFreshness;
}

// Satellites of group m with a fresh clock correction on the channels their residuals use. The
// freshness rule applies only when the group has more than one.
int fresh_clocks(const Epoch& c, int m) {
    int nfresh = 0;
    for (int j = 0; j < c.n; j++) {
        if (group_of(c, j, c.nf > 1 ? 1 : 0) != m) continue;
        const bool ok =
            c.samefac ? fresh(c, j, 0) || fresh(c, j, 1) : fresh(c, j, 0) && (!c.merge || fresh(c, j, 1));
        if (ok) nfresh++;
    }
    return nfresh;
}

// The highest satellite of group m with residuals on slot index k, left out those already tried as
// references in earlier attempts, and with fixed_only those whose ambiguity is not fixed. Two
// channels from different facilities first ask for residuals on both, then settle for either.
Reference pick_reference_among(const Epoch& c, const PppRtkDdTables& tab, int m, int k, int nfresh,
                               bool fixed_only) {
    const proc_options_t& opt = c.rtk->opt;
    const int nf = c.nf, slot = k % nf;
    Reference ref;
    for (int pass = 0; pass < 2 && ref.j < 0; pass++) {
        if (pass == 1 && !(c.merge && !c.samefac)) break;
        double best_el = -1e9;
        int best_ch = -1;
        for (int j = 0; j < c.n; j++) {
            const int sat = c.obs[j].sat;
            if (group_of(c, j, slot) != m) continue;
            if (fixed_only && c.rtk->sat_status[sat - 1].fix[slot] != 2) continue;
            bool used = false;
            for (int h = 0; h < c.attempt && !used; h++) used = tab.refsat_hist[m][h][k] == sat;
            if (used) continue;
            int ch;
            bool both = false;
            if (pass == 0 && !c.samefac) {
                if (!has_residual(c.ych[0], nf, j, k)) continue;
                if (c.merge && !has_residual(c.ych[1], nf, j, k)) continue;
                ch = 0;
                both = c.merge;
            } else if (opt.l6mrg == 1 && c.samefac) {
                ch = c.pch;
                if (!has_residual(c.ych[ch], nf, j, k)) continue;
            } else if (has_residual(c.ych[0], nf, j, k)) {
                ch = 0;
            } else if (c.merge && has_residual(c.ych[1], nf, j, k)) {
                ch = 1;
            } else {
                continue;
            }
            if (nfresh > 1 && !(fresh(c, j, ch) && (!both || fresh(c, j, 1)))) continue;
            if (opt.qzsarmode == 2 && opt.posopt[POSOPT_NO_QZS_REFERENCE] &&
                c.rtk->sat_status[sat - 1].sys == SYS_QZS)
                continue;
            if (c.azel[2 * j + 1] >= best_el) {
                best_el = c.azel[2 * j + 1];
                ref.j = j;
                best_ch = ch;
            }
        }
        if (ref.j >= 0) {
            if (c.samefac) ref.ch = best_ch;
            if (pass == 1) ref.onesided = best_ch;
        }
    }
    return ref;
}

// The reference of one group and slot index; the second check of a fixed state (kind 4) takes its
// phase references among the satellites whose ambiguity the fix resolved, where the group has one
// (dd_recheck_on_fixed_references).
Reference pick_reference(const Epoch& c, const PppRtkDdTables& tab, int m, int k, int nfresh) {
    if (c.kind == 4 && k < c.nf) {
        const Reference ref = pick_reference_among(c, tab, m, k, nfresh, true);
        if (ref.j >= 0) return ref;
    }
    return pick_reference_among(c, tab, m, k, nfresh, false);
}

// Keeps the reference for the next attempt and epoch; a phase reference takes its pending bias
// changes first, as its state enters every difference of the block.
void note_reference(const Epoch& c, PppRtkDdTables& tab, int m, int k, int sr) {
    const proc_options_t& opt = c.rtk->opt;
    const int slot = k % c.nf;
    if (k < c.nf) {
        c.pending->apply(0, bias_index(&opt, sr, k));
        if (c.merge) c.pending->apply(1, bias_index(&opt, sr, k));
        tab.ch_select[k][sr - 1] = 2;
        const int last = tab.refsat_last[m][k];
        if (last != 0 && last != sr)
            trace_log(2, "refsat changed2 %s L%d sat=%2d -> %2d\n", c.tstr, slot + 1, last, sr);
    }
    tab.refsat_last[m][k] = sr;
    tab.refsat_hist[m][c.attempt][k] = sr;
    if (c.attempt > 0) {
        trace_log(2, "refsat changed %s L%d sat=%2d -> %2d\n", c.tstr, slot + 1,
                  tab.refsat_hist[m][c.attempt - 1][k], sr);
    }
    trace_log(4, "refsat m:%d L%d %s: %d niter:%d\n", m, k + 1, c.tstr, sr, c.niter);
}

// The channel whose residual of observation j pairs with reference sr: the one-sided reference's,
// the chosen one when both channels are merged one to one, else the less used one, trying the other
// when it fails; false when no channel forms the pair.
bool pair_channel(const Epoch& c, const Reference& ref, int k, int j, int m, int sr, const int* count_ch,
                  Pair* p) {
    const proc_options_t& opt = c.rtk->opt;
    p->ch = 0;
    if (c.merge) {
        if (ref.onesided >= 0) {
            p->ch = ref.onesided;
            trace_log(2,
                      "even though it is a clas 2ch case, refsat is selected from one side "
                      "ch.(ch=%d).\n",
                      p->ch);
        } else if (opt.l6mrg == 1) {
            p->ch = c.pch;
        } else {
            p->ch = count_ch[1] < count_ch[0] ? 1 : 0;
        }
    }
    int ok = valid_dd_pair(c.rtk, c.obs, c.nav, c.ych[p->ch], c.nf, k, ref.j, j, m, sr, &p->sj, &p->sysi,
                           &p->sysj, &p->lami, &p->lamj);
    if (!ok && c.merge && ref.onesided < 0 && opt.l6mrg != 1) {
        p->ch = 1 - p->ch;
        ok = valid_dd_pair(c.rtk, c.obs, c.nav, c.ych[p->ch], c.nf, k, ref.j, j, m, sr, &p->sj, &p->sysi,
                           &p->sysj, &p->lami, &p->lamj);
    }
    if (!ok) return false;
    // The reference's own residual needs to exist on the channel it is read from.
    p->a = ref.ch >= 0 ? ref.ch : p->ch;
    return has_residual(c.ych[p->a], c.nf, ref.j, k);
}

// The double difference of one pair less the estimated states, its design row (h, when asked)
// and the variances of its two single differences.
Row form_row(const Epoch& c, int k, int ref, int j, int sr, const Pair& p, double* h) {
    const proc_options_t& opt = c.rtk->opt;
    const int nf = c.nf, sj = p.sj, ch = p.ch, a = p.a;
    const double* x = c.x;
    const double lami = p.lami, lamj = p.lamj;
    const double sigma = k < nf ? -1.0 : 1.0;
    const double ci = (lami / kLambdaL1) * (lami / kLambdaL1);
    const double cj = (lamj / kLambdaL1) * (lamj / kLambdaL1);
    const std::size_t row = static_cast<std::size_t>(2 * nf);
    double vv = c.ych[a][row * ref + k] - c.ych[ch][row * j + k];
    if (h) {
        for (int i = 0; i < c.nx; i++) h[i] = 0.0;
    }
    if (opt.ionoopt == IONOOPT_EST || opt.ionoopt == IONOOPT_EST_ADAPTIVE) {
        const int ii = iono_index(&opt, sr), ij = iono_index(&opt, sj);
        vv -= sigma * ci * c.mi[ref] * x[ii] - sigma * cj * c.mi[j] * x[ij];
        if (h) {
            h[ii] += sigma * ci * c.mi[ref];
            h[ij] -= sigma * cj * c.mi[j];
        }
    }
    if (c.ntrop > 0) {
        vv -= c.ti[ref] - c.ti[j];
        if (h) {
            for (int t = 0; t < c.ntrop; t++)
                h[trop_index(&opt) + t] = c.dtdx[3 * ref + t] - c.dtdx[3 * j + t];
        }
    }
    double vr, vj;
    sat_status_t& ssr = c.rtk->sat_status[sr - 1];
    sat_status_t& ssj = c.rtk->sat_status[sj - 1];
    if (k < nf) {
        const int br = bias_index(&opt, sr, k), bj = bias_index(&opt, sj, k);
        vv -= lami * x[br] - lamj * x[bj];
        if (h) {
            h[br] += lami;
            h[bj] -= lamj;
        }
        ssj.phase_resid[k] = vv;
        vr = phase_variance(p.sysi, c.azel[2 * ref + 1], &opt);
        vj = phase_variance(p.sysj, c.azel[2 * j + 1], &opt);
        if (k == 1) {
            vr *= kSlot1PhaseScale;
            vj *= kSlot1PhaseScale;
        }
        ssr.vsat[k] = ssj.vsat[k] = 1;
        ssr.corr_ch[k] = ssj.corr_ch[k] = static_cast<uint8_t>(ch);
    } else {
        ssj.code_resid[k - nf] = vv;
        vr = code_variance(p.sysi, c.azel[2 * ref + 1], &opt);
        vj = code_variance(p.sysj, c.azel[2 * j + 1], &opt);
    }
    if (h) {
        for (int t = 0; t < 3; t++) h[t] = c.e[3 * j + t] - c.e[3 * ref + t];
    }
    return {vv, vr, vj};
}

int form_ddres(rtk_state_t* rtk, const nav_data_t* nav, const double* x, const PendingBias& pending,
               const obs_record_t* obs, const double* y0, const double* y1, const double* e,
               const double* azel, int n, double* v, double* H, double* R, uint32_t* pair, int niter, int pch,
               int kind) {
    const proc_options_t& opt = rtk->opt;
    PppRtkDdTables& tab = engine_state().positioning.ppprtk_dd;
    const bool merge = opt.l6mrg != 0 && y1 != nullptr;
    Epoch c{rtk, nav, x, &pending, obs, {y0, merge ? y1 : y0}, e, azel, n, opt.frequency, rtk->nx, merge};
    c.attempt = niter < 0 ? 0 : niter >= PPPRTK_DD_ATTEMPTS ? PPPRTK_DD_ATTEMPTS - 1 : niter;
    c.niter = niter;
    c.kind = kind;
    c.pch = pch == 1 && merge ? 1 : 0;
    const int nf = c.nf;

    trace_log(3, "ddres   :niter=%2d nx=%d n=%d\n", niter, c.nx, n);
    double pos[3];
    ecef_to_geodetic(x, pos);
    start_tables(tab, rtk);
    if (n <= 0) return 0;
    trace_time_text(2, obs[0].time, c.tstr, 0);
    atmosphere(c, pos);
    c.samefac = merge && same_facility_now() ? 1 : 0;
    c.ntrop = opt.tropopt == TROPOPT_EST ? 1 : opt.tropopt == TROPOPT_ESTG ? 3 : 0;

    std::vector<double> Ri, Rj;
    int blocks[PPPRTK_DD_GROUPS * PPPRTK_DD_SLOTS] = {};
    int nblock = 0, nv = 0, count_ch[2] = {0, 0};
    for (int m = 0; m < PPPRTK_DD_GROUPS; m++) {
        const int nfresh = fresh_clocks(c, m);
        for (int k = opt.posmode <= PMODE_DGPS ? nf : 0; k < 2 * nf; k++) {
            const Reference ref = pick_reference(c, tab, m, k, nfresh);
            if (ref.j < 0) continue;
            const int sr = obs[ref.j].sat;
            note_reference(c, tab, m, k, sr);

            const int block_start = nv;
            for (int j = 0; j < n; j++) {
                Pair p;
                if (!pair_channel(c, ref, k, j, m, sr, count_ch, &p)) continue;
                if (k < nf) {
                    pending.apply(p.ch, bias_index(&opt, p.sj, k));
                    tab.ch_select[k][p.sj - 1] = p.ch;
                }
                double* h = H ? H + static_cast<std::size_t>(nv) * c.nx : nullptr;
                const Row r = form_row(c, k, ref.j, j, sr, p, h);
                v[nv] = r.v;
                Ri.push_back(r.vr);
                Rj.push_back(r.vj);
                pair[nv] = static_cast<uint32_t>(sr) << 16 | static_cast<uint32_t>(p.sj) << 8 |
                           (k < nf ? 0u : 0x10u) | static_cast<uint32_t>(k % nf);
                nv++;
                count_ch[p.ch]++;
            }
            blocks[nblock++] = nv - block_start;
        }
    }

    log_channel_selection(rtk, obs, n, kind, c.pch, c.samefac, 2);
    if (nv > 0) vrs::ddcov(blocks, nblock, Ri.data(), Rj.data(), nv, R);
    return nv;
}

}  // namespace

int ddres(rtk_state_t* rtk, const nav_data_t* nav, const double* x, const obs_record_t* obs, const double* y0,
          const double* y1, const double* e, const double* azel, int n, double* v, double* H, double* R,
          uint32_t* pair, int niter, int pch, int kind) {
    if (kind != 4) {
        return form_ddres(rtk, nav, x, PendingBias{}, obs, y0, y1, e, azel, n, v, H, R, pair, niter, pch,
                          kind);
    }
    // The second check may take other references than the update did; the next update compares
    // against the update's own tables, not the check's.
    PppRtkDdTables& tab = engine_state().positioning.ppprtk_dd;
    const PppRtkDdTables kept = tab;
    const int nv =
        form_ddres(rtk, nav, x, PendingBias{}, obs, y0, y1, e, azel, n, v, H, R, pair, niter, pch, kind);
    tab = kept;
    return nv;
}

int ddres_pending_bias(rtk_state_t* rtk, const nav_data_t* nav, double* x, double* const pending[2],
                       const obs_record_t* obs, const double* y0, const double* y1, const double* e,
                       const double* azel, int n, double* v, double* H, double* R, uint32_t* pair, int niter,
                       int pch, int kind) {
    return form_ddres(rtk, nav, x, PendingBias{x, pending}, obs, y0, y1, e, azel, n, v, H, R, pair, niter,
                      pch, kind);
}

void log_channel_selection(const rtk_state_t* rtk, const obs_record_t* obs, int n, int kind, int pch,
                           int samefac, int level) {
    const proc_options_t& opt = rtk->opt;
    if (opt.posmode <= PMODE_DGPS || kind != 3 || opt.frequency < 1 || n <= 0 || !trace_enabled(level))
        return;
    char tstr[kTimeTextSize];
    time_format(obs[0].time, tstr, 0);
    if (opt.l6mrg == 1) {
        trace_log(level, "--- ch select list ---  time:%s pch:%d\n", tstr, pch);
    } else {
        trace_log(level, "--- ch select list ---  time:%s\n", tstr);
    }
    char fac[64];
    if (opt.l6mrg) {
        ppprtk_format(fac, sizeof fac, "ch0:%d, ch1:%d", current_facility(0), current_facility(1));
    } else {
        ppprtk_format(fac, sizeof fac, "ch0:%d", current_facility(0));
    }
    trace_log(level, "l6mrg:%d, samefac:%d[%s]\n", opt.l6mrg, samefac, fac);
    for (int f = 0; f < opt.frequency && f < FREQ_SLOTS; f++) {
        char list[2][1024];
        int count[2] = {0, 0};
        for (int c = 0; c < 2; c++) ppprtk_format(list[c], sizeof list[c], "ch%d[L%d]:", c, f + 1);
        for (int i = 0; i < n; i++) {
            const sat_status_t& ss = rtk->sat_status[obs[i].sat - 1];
            if (ss.vsat[f] != 1) continue;
            const int c = ss.corr_ch[f] ? 1 : 0;
            append_sat_text(list[c], sizeof list[c], obs[i].sat, ",");
            count[c]++;
        }
        for (int c = 0; c < 2; c++) trace_log(level, "%s satnum=%d\n", list[c], count[c]);
    }
    trace_log(level, "----------------------\n");
}

}  // namespace korvane::clas
