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

int form_ddres(rtk_state_t* rtk, const nav_data_t* nav, const double* x, const PendingBias& pending,
               const obs_record_t* obs, const double* y0, const double* y1, const double* e,
               const double* azel, int n, double* v, double* H, double* R, uint32_t* pair, int niter, int pch,
               int kind) {
    const proc_options_t& opt = rtk->opt;
    const int nf = opt.frequency;
    const int nx = rtk->nx;
    PppRtkDdTables& tab = engine_state().positioning.ppprtk_dd;
    const bool merge = opt.l6mrg != 0 && y1 != nullptr;
    const double* ych[2] = {y0, merge ? y1 : y0};
    const int attempt = niter < 0 ? 0 : niter >= PPPRTK_DD_ATTEMPTS ? PPPRTK_DD_ATTEMPTS - 1 : niter;
    pch = pch == 1 && merge ? 1 : 0;

    trace_log(3, "ddres   :niter=%2d nx=%d n=%d\n", niter, nx, n);
    double pos[3];
    ecef_to_geodetic(x, pos);
    std::memcpy(tab.ch_select_prev, tab.ch_select, sizeof tab.ch_select);
    for (auto& row : tab.ch_select) {
        for (int& c : row) c = -1;
    }
    for (sat_status_t& ss : rtk->sat_status) {
        for (int f = 0; f < FREQ_SLOTS; f++) ss.code_resid[f] = ss.phase_resid[f] = 0.0;
    }
    if (n <= 0) return 0;
    char tstr[kTimeTextSize];
    time_format(obs[0].time, tstr, 0);

    std::vector<double> mi(n, 0.0), ti(n, 0.0), dtdx(3 * static_cast<std::size_t>(n), 0.0);
    for (int j = 0; j < n; j++) {
        if (opt.ionoopt > IONOOPT_EST - 1) mi[j] = iono_mapping_factor(pos, azel + 2 * j);
        if (opt.tropopt > TROPOPT_SBAS)
            ti[j] = trop_wet_delay(rtk->sol.time, pos, azel + 2 * j, &opt, x, &dtdx[3 * j]);
    }
    const int samefac = merge && same_facility_now() ? 1 : 0;
    const int ntrop = opt.tropopt == TROPOPT_EST ? 1 : opt.tropopt == TROPOPT_ESTG ? 3 : 0;

    auto group_of = [&](int j, int slot) {
        return ppprtk_dd_group(rtk->sat_status[obs[j].sat - 1].sys, obs[j].code[slot], &opt);
    };
    auto fresh = [&](int j, int ch) {
        const gnss_time_t t0 = nav->ssr_ch[ch][obs[j].sat - 1].t0[SSR_CLOCK];
        return time_diff_seconds(obs[0].time, t0) < kClockFreshness;
    };

    std::vector<double> Ri, Rj;
    int blocks[PPPRTK_DD_GROUPS * PPPRTK_DD_SLOTS] = {};
    int nblock = 0, nv = 0, count_ch[2] = {0, 0};

    for (int m = 0; m < PPPRTK_DD_GROUPS; m++) {
        // The freshness rule applies only when the group has more than one fresh clock.
        int nfresh = 0;
        for (int j = 0; j < n; j++) {
            if (group_of(j, nf > 1 ? 1 : 0) != m) continue;
            const bool ok = samefac ? fresh(j, 0) || fresh(j, 1) : fresh(j, 0) && (!merge || fresh(j, 1));
            if (ok) nfresh++;
        }
        for (int k = opt.posmode <= PMODE_DGPS ? nf : 0; k < 2 * nf; k++) {
            const int slot = k % nf;
            int ref = -1, refch = -1, onesided = -1;
            for (int pass = 0; pass < 2 && ref < 0; pass++) {
                if (pass == 1 && !(merge && !samefac)) break;
                double best_el = -1e9;
                int best_ch = -1;
                for (int j = 0; j < n; j++) {
                    const int sat = obs[j].sat;
                    if (group_of(j, slot) != m) continue;
                    bool used = false;
                    for (int h = 0; h < attempt && !used; h++) used = tab.refsat_hist[m][h][k] == sat;
                    if (used) continue;
                    int ch;
                    bool both = false;
                    if (pass == 0 && !samefac) {
                        if (!has_residual(ych[0], nf, j, k)) continue;
                        if (merge && !has_residual(ych[1], nf, j, k)) continue;
                        ch = 0;
                        both = merge;
                    } else if (opt.l6mrg == 1 && samefac) {
                        ch = pch;
                        if (!has_residual(ych[ch], nf, j, k)) continue;
                    } else if (has_residual(ych[0], nf, j, k)) {
                        ch = 0;
                    } else if (merge && has_residual(ych[1], nf, j, k)) {
                        ch = 1;
                    } else {
                        continue;
                    }
                    if (nfresh > 1 && !(fresh(j, ch) && (!both || fresh(j, 1)))) continue;
                    if (opt.qzsarmode == 2 && opt.posopt[POSOPT_NO_QZS_REFERENCE] &&
                        rtk->sat_status[sat - 1].sys == SYS_QZS)
                        continue;
                    if (azel[2 * j + 1] >= best_el) {
                        best_el = azel[2 * j + 1];
                        ref = j;
                        best_ch = ch;
                    }
                }
                if (ref >= 0) {
                    if (samefac) refch = best_ch;
                    if (pass == 1) onesided = best_ch;
                }
            }
            if (ref < 0) continue;

            const int sr = obs[ref].sat;
            if (k < nf) {
                pending.apply(0, bias_index(&opt, sr, k));
                if (merge) pending.apply(1, bias_index(&opt, sr, k));
                tab.ch_select[k][sr - 1] = 2;
                const int last = tab.refsat_last[m][k];
                if (last != 0 && last != sr)
                    trace_log(2, "refsat changed2 %s L%d sat=%2d -> %2d\n", tstr, slot + 1, last, sr);
            }
            tab.refsat_last[m][k] = sr;
            tab.refsat_hist[m][attempt][k] = sr;
            if (attempt > 0) {
                trace_log(2, "refsat changed %s L%d sat=%2d -> %2d\n", tstr, slot + 1,
                          tab.refsat_hist[m][attempt - 1][k], sr);
            }
            trace_log(4, "refsat m:%d L%d %s: %d niter:%d\n", m, k + 1, tstr, sr, niter);

            const int block_start = nv;
            for (int j = 0; j < n; j++) {
                int ch = 0;
                if (merge) {
                    if (onesided >= 0) {
                        ch = onesided;
                        trace_log(2,
                                  "even though it is a clas 2ch case, refsat is selected from one side "
                                  "ch.(ch=%d).\n",
                                  ch);
                    } else if (opt.l6mrg == 1) {
                        ch = pch;
                    } else {
                        ch = count_ch[1] < count_ch[0] ? 1 : 0;
                    }
                }
                int sj, sysi, sysj;
                double lami, lamj;
                int ok = valid_dd_pair(rtk, obs, nav, ych[ch], nf, k, ref, j, m, sr, &sj, &sysi, &sysj, &lami,
                                       &lamj);
                if (!ok && merge && onesided < 0 && opt.l6mrg != 1) {
                    ch = 1 - ch;
                    ok = valid_dd_pair(rtk, obs, nav, ych[ch], nf, k, ref, j, m, sr, &sj, &sysi, &sysj, &lami,
                                       &lamj);
                }
                if (!ok) continue;
                // The reference's own residual needs to exist on the channel it is read from.
                const int a = refch >= 0 ? refch : ch;
                if (!has_residual(ych[a], nf, ref, k)) continue;
                if (k < nf) {
                    pending.apply(ch, bias_index(&opt, sj, k));
                    tab.ch_select[k][sj - 1] = ch;
                }

                const double sigma = k < nf ? -1.0 : 1.0;
                const double ci = (lami / kLambdaL1) * (lami / kLambdaL1);
                const double cj = (lamj / kLambdaL1) * (lamj / kLambdaL1);
                const std::size_t row = static_cast<std::size_t>(2 * nf);
                double vv = ych[a][row * ref + k] - ych[ch][row * j + k];
                double* h = H ? H + static_cast<std::size_t>(nv) * nx : nullptr;
                if (h) {
                    for (int i = 0; i < nx; i++) h[i] = 0.0;
                }
                if (opt.ionoopt == IONOOPT_EST || opt.ionoopt == IONOOPT_EST_ADAPTIVE) {
                    const int ii = iono_index(&opt, sr), ij = iono_index(&opt, sj);
                    vv -= sigma * ci * mi[ref] * x[ii] - sigma * cj * mi[j] * x[ij];
                    if (h) {
                        h[ii] += sigma * ci * mi[ref];
                        h[ij] -= sigma * cj * mi[j];
                    }
                }
                if (ntrop > 0) {
                    vv -= ti[ref] - ti[j];
                    if (h) {
                        for (int t = 0; t < ntrop; t++)
                            h[trop_index(&opt) + t] = dtdx[3 * ref + t] - dtdx[3 * j + t];
                    }
                }
                double vr, vj;
                sat_status_t& ssr = rtk->sat_status[sr - 1];
                sat_status_t& ssj = rtk->sat_status[sj - 1];
                if (k < nf) {
                    const int br = bias_index(&opt, sr, k), bj = bias_index(&opt, sj, k);
                    vv -= lami * x[br] - lamj * x[bj];
                    if (h) {
                        h[br] += lami;
                        h[bj] -= lamj;
                    }
                    ssj.phase_resid[k] = vv;
                    vr = phase_variance(sysi, azel[2 * ref + 1], &opt);
                    vj = phase_variance(sysj, azel[2 * j + 1], &opt);
                    if (k == 1) {
                        vr *= kSlot1PhaseScale;
                        vj *= kSlot1PhaseScale;
                    }
                    ssr.vsat[k] = ssj.vsat[k] = 1;
                    ssr.corr_ch[k] = ssj.corr_ch[k] = static_cast<uint8_t>(ch);
                } else {
                    ssj.code_resid[k - nf] = vv;
                    vr = code_variance(sysi, azel[2 * ref + 1], &opt);
                    vj = code_variance(sysj, azel[2 * j + 1], &opt);
                }
                if (h) {
                    for (int t = 0; t < 3; t++) h[t] = e[3 * j + t] - e[3 * ref + t];
                }
                v[nv] = vv;
                Ri.push_back(vr);
                Rj.push_back(vj);
                pair[nv] = static_cast<uint32_t>(sr) << 16 | static_cast<uint32_t>(sj) << 8 |
                           (k < nf ? 0u : 0x10u) | static_cast<uint32_t>(slot);
                nv++;
                count_ch[ch]++;
            }
            blocks[nblock++] = nv - block_start;
        }
    }

    log_channel_selection(rtk, obs, n, kind, pch, samefac, 2);
    if (nv > 0) vrs::ddcov(blocks, nblock, Ri.data(), Rj.data(), nv, R);
    return nv;
}

}  // namespace

int ddres(rtk_state_t* rtk, const nav_data_t* nav, const double* x, const obs_record_t* obs, const double* y0,
          const double* y1, const double* e, const double* azel, int n, double* v, double* H, double* R,
          uint32_t* pair, int niter, int pch, int kind) {
    return form_ddres(rtk, nav, x, PendingBias{}, obs, y0, y1, e, azel, n, v, H, R, pair, niter, pch, kind);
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
