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

// One formation's inputs and the settings each of its steps reads.
struct Epoch {
    rtk_state_t* rtk;
    const nav_data_t* nav;
    const double* dt;
    const double* x;
    const obs_record_t* obs;
    int nu;
    const int (*sat)[SAT_COUNT];
    const double* y;
    const double* e;
    const double* azel;
    const int (*iu)[SAT_COUNT];
    const int (*ir)[SAT_COUNT];
    const int* ns;
    Layout l;
    int nf = 0, nc = 0, nx = 0;
    bool merge = false, est_iono = false, est_trop = false;
    bool reinit_allowed = false;
    bool fixed_state = false;
    // Both channels' base observations come from one facility, so either anchors a reference.
    bool same_facility = false;
    int preferred_channel = 0;
    double bl = 0.0;  // baseline length, m
};

// The reference of one group and component, and the channel it was found on.
struct Reference {
    int i = -1;        // rover observation
    int ch = -1;       // channel of its difference when both channels share a facility
    int oneside = -1;  // the only channel that had it, when both channels had none
};

// One satellite's pairing with the reference: the channels and list entries of both differences.
struct Pair {
    int ch = 0, rch = 0, jr = -1, jj = -1;
    int satj = 0, fqo = 0, sysi = 0, sysj = 0;
    double lami = 0.0, lamj = 0.0;
};

struct Row {
    double v, ri, rj;
};

// The channels of the last formation become the previous ones, against which a channel move is
// told; residuals start from zero.
void start_tables(VrsDdTables& tab, rtk_state_t* rtk) {
    for (int f = 0; f < FREQ_SLOTS; f++) {
        for (int s = 0; s < SAT_COUNT; s++) {
            tab.dd_channel_prev[f][s] = tab.dd_channel[f][s];
            tab.dd_channel[f][s] = -1;
        }
    }
    for (auto& ss : rtk->sat_status) {
        for (int f = 0; f < FREQ_SLOTS; f++) ss.code_resid[f] = ss.phase_resid[f] = 0.0;
    }
}

std::unique_ptr<EntryModel> entry_model(const Epoch& c) {
    const proc_options_t& opt = c.rtk->opt;
    double posu[3], posr[3];
    ecef_to_geodetic(c.x, posu);
    ecef_to_geodetic(c.rtk->rb, posr);
    auto model = std::make_unique<EntryModel>();
    for (int ch = 0; ch < (c.merge ? 2 : 1); ch++) {
        for (int k = 0; k < c.ns[ch]; k++) {
            const double* azu = c.azel + 2 * c.iu[ch][k];
            const double* azr = c.azel + 2 * c.ir[ch][k];
            if (c.est_iono) {
                model->im[ch][k] = 0.5 * (iono_mapping_factor(posu, azu) + iono_mapping_factor(posr, azr));
            }
            if (c.est_trop) {
                model->tropu[ch][k] =
                    trop_state_delay(c.rtk->sol.time, posu, 0, azu, &opt, c.x, model->dtdxu[ch][k]);
                model->tropr[ch][k] =
                    trop_state_delay(c.rtk->sol.time, posr, 1, azr, &opt, c.x, model->dtdxr[ch][k]);
            }
        }
    }
    return model;
}

// The highest satellite of group m with residuals on component f, left out those already tried as
// references in earlier passes, and with fixed_only those whose ambiguity is not fixed. Two
// channels from different facilities first ask for residuals on both, then settle for either.
Reference pick_reference_among(const Epoch& c, const VrsDdTables& tab, int m, int f, int pass,
                               bool fixed_only) {
    const proc_options_t& opt = c.rtk->opt;
    const int fq = f % c.nf;
    Reference ref;
    for (int h = 0; h < 2; h++) {
        bool stop = false;
        for (int i = 0; i < c.nu; i++) {
            const int s = c.obs[i].sat;
            if (s < 1 || s > SAT_COUNT || dd_group(c.rtk, s, fq) != m) continue;
            if (stop) continue;
            if (fixed_only && c.rtk->sat_status[s - 1].fix[fq] != 2) continue;
            if (pass >= 1 &&
                (s == tab.refsat_iter[m][0][f] || (pass >= 2 && s == tab.refsat_iter[m][1][f]))) {
                stop = true;
                continue;
            }
            const int j0 = find_entry(c.sat[0], c.ns[0], s);
            const int j1 = c.merge ? find_entry(c.sat[1], c.ns[1], s) : -1;
            if (j0 < 0 && j1 < 0) continue;
            const int ok0 = j0 >= 0 && zd_residuals_valid(c.iu[0], c.ir[0], j0, f, c.nf, c.y);
            const int ok1 = j1 >= 0 && zd_residuals_valid(c.iu[1], c.ir[1], j1, f, c.nf, c.y);
            int ch;
            if (!c.same_facility && h == 0) {
                if (!ok0 || (c.merge && !ok1)) continue;
                ch = 0;
            } else {
                trace_log(5, "h:%d sati:%d v0:%d v1:%d ir[0][j0]:%d\n", h, s, ok0, ok1,
                          j0 >= 0 ? c.ir[0][j0] : c.ir[0][j1]);
                if (!ok0 && !ok1) continue;
                ch = ok0 ? 0 : 1;
            }
            if (opt.qzsarmode == 2 && opt.posopt[POSOPT_NO_QZS_REFERENCE] &&
                c.rtk->sat_status[s - 1].sys == SYS_QZS)
                continue;
            if (ref.i < 0 || c.azel[1 + 2 * i] >= c.azel[1 + 2 * ref.i]) {
                ref.i = i;
                if (c.same_facility) ref.ch = ch;
                if (h == 1) ref.oneside = ch;
                trace_log(5, "refsatroop m:%d i:%d sat:%d azel:%f\n", m, i, s, c.azel[1 + 2 * i]);
            }
        }
        if (ref.i >= 0 || !(c.merge && h == 0 && !c.same_facility)) break;
    }
    return ref;
}

// The reference of one group and component; the second check of a fixed state (stage 4) takes its
// phase references among the satellites whose ambiguity the fix resolved, where the group has one
// (dd_recheck_on_fixed_references).
Reference pick_reference(const Epoch& c, const VrsDdTables& tab, int m, int f, int pass) {
    if (c.fixed_state && f < c.nf) {
        const Reference ref = pick_reference_among(c, tab, m, f, pass, true);
        if (ref.i >= 0) return ref;
    }
    return pick_reference_among(c, tab, m, f, pass, false);
}

// Keeps the reference for the next pass and epoch; true when a phase reference changed since the
// last formation.
bool note_reference(const Epoch& c, VrsDdTables& tab, int m, int f, int pass, int sati, int refsatch) {
    const int fq = f % c.nf;
    const int pass_row = pass < 0 ? 0 : (pass > 2 ? 2 : pass);
    bool ref_changed = false;
    if (f < c.nf) {
        tab.dd_channel[f][sati - 1] = 2;
        const int prev = tab.refsat_prev[m][f];
        if (prev != 0 && prev != sati) {
            ref_changed = true;
            trace_log(2, "refsat changed2 %s L%d sat=%2d -> %2d\n", time_text(c.rtk->sol.time, 0), fq + 1,
                      prev, sati);
        }
    }
    tab.refsat_prev[m][f] = sati;
    tab.refsat_iter[m][pass_row][f] = sati;
    if (pass_row >= 1) {
        trace_log(2, "refsat changed %s L%d sat=%2d -> %2d\n", time_text(c.rtk->sol.time, 0), fq + 1,
                  tab.refsat_iter[m][pass_row - 1][f], sati);
    }
    trace_log(4, "refsat m:%d L%d %s: %d niter:%d refsatch:%d\n", m, f + 1, time_text(c.rtk->sol.time, 0),
              sati, pass, refsatch);
    return ref_changed;
}

// The channel whose single difference of rover observation j pairs with reference sati, and the
// reference's entry on the channel it is read from; false when no channel forms the pair.
bool pair_channel(const Epoch& c, int f, int j, int m, int sati, const Reference& ref, Pair* p) {
    p->rch = c.same_facility ? ref.ch : (ref.oneside >= 0 ? ref.oneside : c.preferred_channel);
    auto usable = [&](int ch) {
        return dd_entry_usable_ch(c.rtk, c.obs, c.nav, c.y, c.nf, f, j, m, ch, sati, c.iu, c.ir, c.sat,
                                  &p->fqo, c.ns, &p->satj, &p->jj, &p->sysi, &p->sysj, &p->lami, &p->lamj);
    };
    if (!c.merge) {
        p->ch = 0;
        if (!usable(0)) return false;
    } else if (ref.oneside >= 0) {
        trace_log(3, "even though it is a clas 2ch case, refsat is selected from one side ch.(ch=%d).\n",
                  ref.oneside);
        p->ch = ref.oneside;
        if (!usable(p->ch)) return false;
    } else {
        p->ch = c.preferred_channel;
        if (!usable(p->ch)) {
            p->ch = 1 - c.preferred_channel;
            if (!usable(p->ch)) return false;
            if (!c.same_facility) p->rch = p->ch;
        }
    }
    p->jr = find_entry(c.sat[p->rch], c.ns[p->rch], sati);
    // A reference without a single difference in that channel cannot anchor the pair.
    return p->jr >= 0;
}

// Records the phase pair's channel. A pair that moved to another channel, or whose reference did,
// restarts its phase bias, as the two channels' biases are not the same.
void note_channel(const Epoch& c, VrsDdTables& tab, int f, int sati, int satj, int ch, bool ref_changed) {
    tab.dd_channel[f][satj - 1] = ch;
    if (c.reinit_allowed && c.merge && !c.same_facility &&
        (tab.dd_channel_prev[f][satj - 1] != ch || (ref_changed && tab.dd_channel_prev[f][sati - 1] != ch))) {
        set_init_pb(c.rtk, c.nav, c.obs, c.nu, f, satj);
    }
}

// The double difference of one pair less the estimated states, its design row (Hi, when asked)
// and the variances of its two single differences.
Row form_row(const Epoch& c, const EntryModel& model, int f, int sati, const Pair& p, double* Hi) {
    const proc_options_t& opt = c.rtk->opt;
    const Layout& l = c.l;
    const double* x = c.x;
    const double* y = c.y;
    const int nc = c.nc, nf = c.nf;
    const int fq = f % nf;
    const bool code = f >= nf;
    const double sigma = code ? 1.0 : -1.0;
    const int ch = p.ch, rch = p.rch, jr = p.jr, jj = p.jj, satj = p.satj;
    const double lami = p.lami, lamj = p.lamj;
    const int ur = c.iu[rch][jr], br = c.ir[rch][jr];
    const int uj = c.iu[ch][jj], bj = c.ir[ch][jj];
    double vi = (y[f + ur * nc] - y[f + br * nc]) - (y[f + uj * nc] - y[f + bj * nc]);
    if (c.reinit_allowed) trace_log(5, "dd_res sati:%d satj:%d rch:%d ch:%d v:%f\n", sati, satj, rch, ch, vi);

    if (Hi) {
        for (int k = 0; k < c.nx; k++) Hi[k] = 0.0;
        for (int k = 0; k < 3; k++) Hi[k] = c.e[k + uj * 3] - c.e[k + ur * 3];
    }
    if (c.est_iono) {
        const double di = sigma * (lami / kLambdaL1) * (lami / kLambdaL1) * model.im[rch][jr];
        const double dj = sigma * (lamj / kLambdaL1) * (lamj / kLambdaL1) * model.im[ch][jj];
        vi -= di * x[l.ii(sati)] - dj * x[l.ii(satj)];
        if (Hi) {
            Hi[l.ii(sati)] = di;
            Hi[l.ii(satj)] = -dj;
        }
    }
    if (c.est_trop) {
        vi -= (model.tropu[rch][jr] - model.tropu[ch][jj]) - (model.tropr[rch][jr] - model.tropr[ch][jj]);
        if (Hi) {
            const int nt = opt.tropopt == TROPOPT_ESTG ? 3 : 1;
            const int t0 = l.it(0, opt.tropopt), t1 = l.it(1, opt.tropopt);
            for (int k = 0; k < nt; k++) {
                Hi[t0 + k] = model.dtdxu[rch][jr][k] - model.dtdxu[ch][jj][k];
                Hi[t1 + k] = -(model.dtdxr[rch][jr][k] - model.dtdxr[ch][jj][k]);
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
    sat_status_t& si = c.rtk->sat_status[sati - 1];
    sat_status_t& sj = c.rtk->sat_status[satj - 1];
    if (code) {
        sj.code_resid[f - nf] = vi;
    } else {
        sj.phase_resid[f] = vi;
    }
    double ri = meas_error_var(si.sys, c.azel[1 + 2 * ur], c.bl, c.dt[rch], f, &opt);
    double rj = meas_error_var(sj.sys, c.azel[1 + 2 * uj], c.bl, c.dt[ch], f, &opt);
    if (f == 1) {
        ri *= kSecondFactor;
        rj *= kSecondFactor;
    }
    if (!code) {
        sj.vsat[f] = 1;
        si.vsat[f] = 1;
    }
    trace_log(4, "sat=%3d-%3d %s%d v=%13.3f R=%8.6f %8.6f\n", sati, satj, code ? "P" : "L", fq + 1, vi, ri,
              rj);
    return {vi, ri, rj};
}

int form(rtk_state_t* rtk, const nav_data_t* nav, const double* dt, const double* x, const obs_record_t* obs,
         int nu, const int (*sat)[SAT_COUNT], const double* y, const double* e, const double* azel,
         const int (*iu)[SAT_COUNT], const int (*ir)[SAT_COUNT], const int* ns, double* v, double* H,
         double* R, uint32_t* pair_codes, int pass, Op op, int stage) {
    const proc_options_t& opt = rtk->opt;
    VrsDdTables& tab = engine_state().positioning.vrs_dd;
    Epoch c{rtk, nav, dt, x, obs, nu, sat, y, e, azel, iu, ir, ns, layout(opt)};
    c.nf = frequencies(opt);
    c.nc = 2 * c.nf;
    c.nx = rtk->nx;
    c.merge = opt.l6mrg != 0;
    c.est_iono = opt.ionoopt == IONOOPT_EST || opt.ionoopt == IONOOPT_EST_ADAPTIVE;
    c.est_trop = opt.tropopt == TROPOPT_EST || opt.tropopt == TROPOPT_ESTG;
    c.reinit_allowed = op == Op::kUpdate || (op == Op::kFixed && stage == 1);
    c.fixed_state = op == Op::kFixed && stage == 4;

    const double tow = nu > 0 ? time_to_gps_week(obs[0].time, nullptr) : 0.0;
    if (c.merge) {
        trace_log(2, "ddres   : tow=%.1f dt[0]=%.1f dt[1]=%.1f nx=%d ns=%d %d\n", tow, dt[0], dt[1], c.nx,
                  ns[0], ns[1]);
    } else {
        trace_log(2, "ddres   : tow=%.1f dt[0]=%.1f dt[1]=%.1f nx=%d ns=%d\n", tow, dt[0], dt[1], c.nx,
                  ns[0]);
    }
    double d[3];
    for (int k = 0; k < 3; k++) d[k] = x[k] - rtk->rb[k];
    c.bl = vec_norm(d, 3);

    start_tables(tab, rtk);
    const std::unique_ptr<EntryModel> model = entry_model(c);
    c.same_facility = c.merge && ns[0] > 0 && ns[1] > 0 && obs[ir[1][0]].facility == obs[ir[0][0]].facility;
    c.preferred_channel = c.merge && ns[1] > ns[0] ? 1 : 0;

    const int ncap = (ns[0] + (c.merge ? ns[1] : 0)) * c.nc + 2;
    std::vector<double> Ri(ncap), Rj(ncap);
    int nb[kGroups * 6] = {};
    int nblocks = 0;
    int nv = 0;
    for (int m = 0; m < kGroups; m++) {
        for (int f = 0; f < c.nc; f++) {
            const Reference ref = pick_reference(c, tab, m, f, pass);
            if (ref.i < 0) continue;
            const int sati = obs[ref.i].sat;
            const bool ref_changed = note_reference(c, tab, m, f, pass, sati, ref.ch);
            const bool code = f >= c.nf;
            for (int j = 0; j < nu; j++) {
                Pair p;
                if (!pair_channel(c, f, j, m, sati, ref, &p)) continue;
                if (!code) note_channel(c, tab, f, sati, p.satj, p.ch, ref_changed);
                double* Hi = H ? H + static_cast<size_t>(nv) * c.nx : nullptr;
                const Row r = form_row(c, *model, f, sati, p, Hi);
                v[nv] = r.v;
                Ri[nv] = r.ri;
                Rj[nv] = r.rj;
                pair_codes[nv] = (static_cast<uint32_t>(sati) << 16) | (static_cast<uint32_t>(p.satj) << 8) |
                                 (code ? 16u : 0u) | static_cast<uint32_t>(f % c.nf);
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
    if (stage != 4) {
        return form(rtk, nav, dt, x, obs, nu, sat, y, e, azel, iu, ir, ns, v, H, R, pair_codes, pass,
                    Op::kFixed, stage);
    }
    // The second check may take other references than the update did; the next update tells
    // reference and channel moves against its own last picture, not the check's.
    VrsDdTables& tab = engine_state().positioning.vrs_dd;
    const VrsDdTables kept = tab;
    const int nv = form(rtk, nav, dt, x, obs, nu, sat, y, e, azel, iu, ir, ns, v, H, R, pair_codes, pass,
                        Op::kFixed, stage);
    tab = kept;
    return nv;
}

}  // namespace korvane::clas::vrs
