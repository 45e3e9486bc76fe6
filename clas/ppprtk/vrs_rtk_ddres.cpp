// The VRS-RTK double differences: per group and frequency index a reference satellite, and for
// every other satellite the correction channel whose base observation its single difference uses.
// The measurement update, the post-fit check and the fixed-state check form them the same way;
// they differ only in whether a channel move re-initialises a phase bias and in the trace.
#include <cmath>
#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/pntpos.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/vrs_rtk.h"

namespace korvane::clas::vrs {

namespace {

constexpr int kGroups = 6;
constexpr double kLambdaL1 = 0.19029367279836487;
// The code-to-phase error ratio squared of the second component, applied to index 1 whatever it
// stands for.
constexpr double kSecondFactor = 2.7065556711758583;

enum class Op { kUpdate, kPostfit, kFixed };

// Entry of satellite s in a common list, or -1.
int find_entry(const int* sat, int n, int s) {
    for (int k = 0; k < n; k++) {
        if (sat[k] == s) return k;
    }
    return -1;
}

// Per channel and list entry: ionospheric mapping, troposphere delays and their partials.
struct EntryModel {
    double im[CORR_CHANNELS][SAT_COUNT] = {};
    double tropu[CORR_CHANNELS][SAT_COUNT] = {};
    double tropr[CORR_CHANNELS][SAT_COUNT] = {};
    double dtdxu[CORR_CHANNELS][SAT_COUNT][3] = {};
    double dtdxr[CORR_CHANNELS][SAT_COUNT][3] = {};
};

int form(rtk_state_t* rtk, const nav_data_t* nav, const double* dt, const double* x, const obs_record_t* obs,
         int nu, const int (*sat)[SAT_COUNT], const double* y, const double* e, const double* azel,
         const int (*iu)[SAT_COUNT], const int (*ir)[SAT_COUNT], const int* ns, double* v, double* H,
         double* R, uint32_t* pair_codes, int pass, Op op, int stage) {
    const proc_options_t& opt = rtk->opt;
    VrsDdTables& tab = engine_state().positioning.vrs_dd;
    const Layout l = layout(opt);
    const int nf = frequencies(opt);
    const int nc = 2 * nf;
    const int nx = rtk->nx;
    const bool merge = opt.l6mrg != 0;
    const int nch = merge ? 2 : 1;
    const bool est_iono = opt.ionoopt == IONOOPT_EST || opt.ionoopt == IONOOPT_EST_ADAPTIVE;
    const bool est_trop = opt.tropopt == TROPOPT_EST || opt.tropopt == TROPOPT_ESTG;
    const bool reinit_allowed = op == Op::kUpdate || (op == Op::kFixed && stage == 1);
    const int pass_row = pass < 0 ? 0 : (pass > 2 ? 2 : pass);

    const double tow = nu > 0 ? time_to_gps_week(obs[0].time, nullptr) : 0.0;
    if (merge) {
        trace_log(2, "ddres   : tow=%.1f dt[0]=%.1f dt[1]=%.1f nx=%d ns=%d %d\n", tow, dt[0], dt[1], nx,
                  ns[0], ns[1]);
    } else {
        trace_log(2, "ddres   : tow=%.1f dt[0]=%.1f dt[1]=%.1f nx=%d ns=%d\n", tow, dt[0], dt[1], nx, ns[0]);
    }

    double d[3];
    for (int k = 0; k < 3; k++) d[k] = x[k] - rtk->rb[k];
    const double bl = vec_norm(d, 3);
    double posu[3], posr[3];
    ecef_to_geodetic(x, posu);
    ecef_to_geodetic(rtk->rb, posr);

    for (int f = 0; f < FREQ_SLOTS; f++) {
        for (int s = 0; s < SAT_COUNT; s++) {
            tab.dd_channel_prev[f][s] = tab.dd_channel[f][s];
            tab.dd_channel[f][s] = -1;
        }
    }
    for (auto& ss : rtk->sat_status) {
        for (int f = 0; f < FREQ_SLOTS; f++) ss.code_resid[f] = ss.phase_resid[f] = 0.0;
    }

    auto model = std::make_unique<EntryModel>();
    for (int ch = 0; ch < nch; ch++) {
        for (int k = 0; k < ns[ch]; k++) {
            const double* azu = azel + 2 * iu[ch][k];
            const double* azr = azel + 2 * ir[ch][k];
            if (est_iono) {
                model->im[ch][k] = 0.5 * (iono_mapping_factor(posu, azu) + iono_mapping_factor(posr, azr));
            }
            if (est_trop) {
                model->tropu[ch][k] =
                    trop_state_delay(rtk->sol.time, posu, 0, azu, &opt, x, model->dtdxu[ch][k]);
                model->tropr[ch][k] =
                    trop_state_delay(rtk->sol.time, posr, 1, azr, &opt, x, model->dtdxr[ch][k]);
            }
        }
    }

    const bool same_facility =
        merge && ns[0] > 0 && ns[1] > 0 && obs[ir[1][0]].facility == obs[ir[0][0]].facility;
    const int preferred_channel = merge && ns[1] > ns[0] ? 1 : 0;

    const int ncap = (ns[0] + (merge ? ns[1] : 0)) * nc + 2;
    std::vector<double> Ri(ncap), Rj(ncap);
    int nb[kGroups * 6] = {};
    int nblocks = 0;
    int nv = 0;

    for (int m = 0; m < kGroups; m++) {
        for (int f = 0; f < nc; f++) {
            const int fq = f % nf;
            const bool code = f >= nf;
            int sati = 0, cand_i = -1;
            int refsatch = -1, oneside = -1;
            for (int h = 0; h < 2; h++) {
                bool stop = false;
                for (int i = 0; i < nu; i++) {
                    const int s = obs[i].sat;
                    if (s < 1 || s > SAT_COUNT || dd_group(rtk, s, fq) != m) continue;
                    if (stop) continue;
                    if (pass >= 1 &&
                        (s == tab.refsat_iter[m][0][f] || (pass >= 2 && s == tab.refsat_iter[m][1][f]))) {
                        stop = true;
                        continue;
                    }
                    const int j0 = find_entry(sat[0], ns[0], s);
                    const int j1 = merge ? find_entry(sat[1], ns[1], s) : -1;
                    if (j0 < 0 && j1 < 0) continue;
                    const int ok0 = j0 >= 0 && zd_residuals_valid(iu[0], ir[0], j0, f, nf, y);
                    const int ok1 = j1 >= 0 && zd_residuals_valid(iu[1], ir[1], j1, f, nf, y);
                    int ch;
                    if (!same_facility && h == 0) {
                        if (!ok0 || (merge && !ok1)) continue;
                        ch = 0;
                    } else {
                        trace_log(5, "h:%d sati:%d v0:%d v1:%d ir[0][j0]:%d\n", h, s, ok0, ok1,
                                  j0 >= 0 ? ir[0][j0] : ir[0][j1]);
                        if (!ok0 && !ok1) continue;
                        ch = ok0 ? 0 : 1;
                    }
                    if (opt.qzsarmode == 2 && opt.posopt[POSOPT_NO_QZS_REFERENCE] &&
                        rtk->sat_status[s - 1].sys == SYS_QZS)
                        continue;
                    if (cand_i < 0 || azel[1 + 2 * i] >= azel[1 + 2 * cand_i]) {
                        cand_i = i;
                        if (same_facility) refsatch = ch;
                        if (h == 1) oneside = ch;
                        trace_log(5, "refsatroop m:%d i:%d sat:%d azel:%f\n", m, i, s, azel[1 + 2 * i]);
                    }
                }
                if (cand_i >= 0 || !(merge && h == 0 && !same_facility)) break;
            }
            if (cand_i < 0) continue;
            sati = obs[cand_i].sat;

            bool ref_changed = false;
            if (!code) {
                tab.dd_channel[f][sati - 1] = 2;
                const int prev = tab.refsat_prev[m][f];
                if (prev != 0 && prev != sati) {
                    ref_changed = true;
                    trace_log(2, "refsat changed2 %s L%d sat=%2d -> %2d\n", time_text(rtk->sol.time, 0),
                              fq + 1, prev, sati);
                }
            }
            tab.refsat_prev[m][f] = sati;
            tab.refsat_iter[m][pass_row][f] = sati;
            if (pass_row >= 1) {
                trace_log(2, "refsat changed %s L%d sat=%2d -> %2d\n", time_text(rtk->sol.time, 0), fq + 1,
                          tab.refsat_iter[m][pass_row - 1][f], sati);
            }
            trace_log(4, "refsat m:%d L%d %s: %d niter:%d refsatch:%d\n", m, f + 1,
                      time_text(rtk->sol.time, 0), sati, pass, refsatch);
            const double sigma = code ? 1.0 : -1.0;

            const int ur_sat = sati;
            for (int j = 0; j < nu; j++) {
                int rch = same_facility ? refsatch : (oneside >= 0 ? oneside : preferred_channel);
                int fqo = 0, satj = 0, jj = -1, sysi = 0, sysj = 0;
                double lami = 0.0, lamj = 0.0;
                auto pair = [&](int ch) {
                    return dd_entry_usable_ch(rtk, obs, nav, y, nf, f, j, m, ch, ur_sat, iu, ir, sat, &fqo,
                                              ns, &satj, &jj, &sysi, &sysj, &lami, &lamj);
                };
                int ch;
                if (!merge) {
                    ch = 0;
                    if (!pair(0)) continue;
                } else if (oneside >= 0) {
                    trace_log(
                        3,
                        "even though it is a clas 2ch case, refsat is selected from one side ch.(ch=%d).\n",
                        oneside);
                    ch = oneside;
                    if (!pair(ch)) continue;
                } else {
                    ch = preferred_channel;
                    if (!pair(ch)) {
                        ch = 1 - preferred_channel;
                        if (!pair(ch)) continue;
                        if (!same_facility) rch = ch;
                    }
                }
                const int jr = find_entry(sat[rch], ns[rch], sati);
                // A reference without a single difference in that channel cannot anchor the pair.
                if (jr < 0) continue;
                if (!code) {
                    tab.dd_channel[f][satj - 1] = ch;
                    if (reinit_allowed && merge && !same_facility &&
                        (tab.dd_channel_prev[f][satj - 1] != ch ||
                         (ref_changed && tab.dd_channel_prev[f][sati - 1] != ch))) {
                        set_init_pb(rtk, nav, obs, nu, f, satj);
                    }
                }
                const int ur = iu[rch][jr], br = ir[rch][jr];
                const int uj = iu[ch][jj], bj = ir[ch][jj];
                double vi = (y[f + ur * nc] - y[f + br * nc]) - (y[f + uj * nc] - y[f + bj * nc]);
                if (reinit_allowed)
                    trace_log(5, "dd_res sati:%d satj:%d rch:%d ch:%d v:%f\n", sati, satj, rch, ch, vi);

                double* Hi = H ? H + static_cast<size_t>(nv) * nx : nullptr;
                if (Hi) {
                    for (int k = 0; k < nx; k++) Hi[k] = 0.0;
                    for (int k = 0; k < 3; k++) Hi[k] = e[k + uj * 3] - e[k + ur * 3];
                }
                if (est_iono) {
                    const double di = sigma * (lami / kLambdaL1) * (lami / kLambdaL1) * model->im[rch][jr];
                    const double dj = sigma * (lamj / kLambdaL1) * (lamj / kLambdaL1) * model->im[ch][jj];
                    vi -= di * x[l.ii(sati)] - dj * x[l.ii(satj)];
                    if (Hi) {
                        Hi[l.ii(sati)] = di;
                        Hi[l.ii(satj)] = -dj;
                    }
                }
                if (est_trop) {
                    vi -= (model->tropu[rch][jr] - model->tropu[ch][jj]) -
                          (model->tropr[rch][jr] - model->tropr[ch][jj]);
                    if (Hi) {
                        const int nt = opt.tropopt == TROPOPT_ESTG ? 3 : 1;
                        const int t0 = l.it(0, opt.tropopt), t1 = l.it(1, opt.tropopt);
                        for (int k = 0; k < nt; k++) {
                            Hi[t0 + k] = model->dtdxu[rch][jr][k] - model->dtdxu[ch][jj][k];
                            Hi[t1 + k] = -(model->dtdxr[rch][jr][k] - model->dtdxr[ch][jj][k]);
                        }
                    }
                }
                if (!code) {
                    const int bi = l.ib(sati, fq), bjx = l.ib(satj, fq);
                    if (opt.ionoopt == IONOOPT_IFLC) {
                        vi -= x[bi] - x[bjx];
                        if (Hi) {
                            Hi[bi] = 1.0;
                            Hi[bjx] = -1.0;
                        }
                    } else {
                        vi -= lami * x[bi] - lamj * x[bjx];
                        if (Hi) {
                            Hi[bi] = lami;
                            Hi[bjx] = -lamj;
                        }
                    }
                }
                sat_status_t& sj = rtk->sat_status[satj - 1];
                if (code) {
                    sj.code_resid[f - nf] = vi;
                } else {
                    sj.phase_resid[f] = vi;
                }
                double ri =
                    meas_error_var(rtk->sat_status[sati - 1].sys, azel[1 + 2 * ur], bl, dt[rch], f, &opt);
                double rj = meas_error_var(sj.sys, azel[1 + 2 * uj], bl, dt[ch], f, &opt);
                if (f == 1) {
                    ri *= kSecondFactor;
                    rj *= kSecondFactor;
                }
                if (!code) {
                    sj.vsat[f] = 1;
                    rtk->sat_status[sati - 1].vsat[f] = 1;
                }
                trace_log(4, "sat=%3d-%3d %s%d v=%13.3f R=%8.6f %8.6f\n", sati, satj, code ? "P" : "L",
                          fq + 1, vi, ri, rj);
                v[nv] = vi;
                Ri[nv] = ri;
                Rj[nv] = rj;
                pair_codes[nv] = (static_cast<uint32_t>(sati) << 16) | (static_cast<uint32_t>(satj) << 8) |
                                 (code ? 16u : 0u) | static_cast<uint32_t>(fq);
                nb[nblocks]++;
                nv++;
            }
            nblocks++;
        }
    }
    if (nv > 0) ddcov(nb, nblocks, Ri.data(), Rj.data(), nv, R);
    return nv;
}

}  // namespace

int ddres(rtk_state_t* rtk, const nav_data_t* nav, const double* dt, const double* x, const obs_record_t* obs,
          int nu, const int (*sat)[SAT_COUNT], const double* y, const double* e, const double* azel,
          const int (*iu)[SAT_COUNT], const int (*ir)[SAT_COUNT], const int* ns, double* v, double* H,
          double* R, uint32_t* pair_codes, int pass) {
    return form(rtk, nav, dt, x, obs, nu, sat, y, e, azel, iu, ir, ns, v, H, R, pair_codes, pass, Op::kUpdate,
                0);
}

int ddres_postfit(rtk_state_t* rtk, const nav_data_t* nav, const double* dt, const double* x,
                  const obs_record_t* obs, int nu, const int (*sat)[SAT_COUNT], const double* y,
                  const double* e, const double* azel, const int (*iu)[SAT_COUNT], const int (*ir)[SAT_COUNT],
                  const int* ns, double* v, double* H, double* R, uint32_t* pair_codes, int pass) {
    return form(rtk, nav, dt, x, obs, nu, sat, y, e, azel, iu, ir, ns, v, H, R, pair_codes, pass,
                Op::kPostfit, 0);
}

int ddres_fixed(rtk_state_t* rtk, const nav_data_t* nav, const double* dt, const double* x,
                const obs_record_t* obs, int nu, const int (*sat)[SAT_COUNT], const double* y,
                const double* e, const double* azel, const int (*iu)[SAT_COUNT], const int (*ir)[SAT_COUNT],
                const int* ns, double* v, double* H, double* R, uint32_t* pair_codes, int pass, int stage) {
    return form(rtk, nav, dt, x, obs, nu, sat, y, e, azel, iu, ir, ns, v, H, R, pair_codes, pass, Op::kFixed,
                stage);
}

}  // namespace korvane::clas::vrs
