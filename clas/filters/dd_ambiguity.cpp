/*
 * Turns the float phase biases of a filter into double differences, applies the integers found for
 * them, and can feed these back into the float state. dd_pairs flags the usable satellites and
 * lists the pairs; after the caller's integer search, dd_fixed_solution corrects the states before
 * the biases and dd_fixed_state rebuilds the whole vector by walking the same flags. dd_partial_ar
 * repeats the search through a callback with satellites left out, and dd_fix_and_hold decides
 * whether dd_holdamb ties the float state to the result. The steps communicate through the fix and
 * vsat flags in rtk->sat_status, so their order matters.
 */
#include "clas/filters/dd_ambiguity.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/rtkpos.h"

namespace korvane::clas {

namespace {
constexpr int kArmodeFixAndHold = 3;
}  // namespace

int dd_system_group(int sys, const proc_options_t* opt) {
    switch (sys) {
        case SYS_GPS:
        case SYS_SBAS:
            return 0;
        case SYS_GLO:
            return 1;
        case SYS_GAL:
            return 2;
        case SYS_CMP:
            return 3;
        case SYS_QZS:
            return opt->qzsarmode == 2 ? 0 : 4;
        default:
            return -1;
    }
}

int dd_signal_group(int sys, int code, const proc_options_t* opt) {
    static const uint8_t code_2x = obs_code_from_text("2X", nullptr);
    return sys == SYS_GPS && code == code_2x ? 5 : dd_system_group(sys, opt);
}

void dd_covariance(const int* nb, int n, const double* Ri, const double* Rj, int nv, double* R) {
    trace_log(3, "ddcov   : n=%d\n", n);
    for (int i = 0; i < nv * nv; i++) R[i] = 0.0;
    for (int b = 0, k = 0; b < n; k += nb[b++]) {
        for (int i = 0; i < nb[b]; i++) {
            for (int j = 0; j < nb[b]; j++) {
                // Column-major. With nb = {2, 1} and nv = 3, rows 0 and 1 form one block with Ri +
                // Rj on the diagonal and Ri beside it, and row 2 stands alone. R is symmetric only
                // if Ri is the same throughout a block.
                R[k + i + (k + j) * nv] = Ri[k + i] + (i == j ? Rj[k + i] : 0.0);
            }
        }
    }
}

int dd_pairs(rtk_state_t* rtk, const DdBiases& biases, DdPair* pairs) {
    const proc_options_t& opt = rtk->opt;
    trace_log(3, "ddmat   :\n");
    // Flags of the last epoch must not survive, since dd_fixed_state and dd_holdamb pick
    // ambiguities by them.
    for (sat_status_t& ss : rtk->sat_status) ss.fix[0] = ss.fix[1] = ss.fix[2] = 0;

    int nb = 0;
    for (int m = 0; m < biases.groups; m++) {
        if (!(biases.searched & (1u << m))) continue;
        for (int f = 0; f < biases.nf; f++) {
            int ref = -1;
            for (int s = 1; s <= SAT_COUNT; s++) {
                sat_status_t& ss = rtk->sat_status[s - 1];
                const int b = biases.index(s, f);
                if (rtk->x[b] == 0.0 || biases.group(rtk, s, f) != m || !ss.vsat[f]) continue;
                if (!(ss.lock[f] > 0 && !(ss.slip[f] & 2) && ss.azel[1] >= opt.arelmask)) {
                    ss.fix[f] = 1;
                    continue;
                }
                ss.fix[f] = 2;
                if (ref < 0) {
                    ref = b;
                } else {
                    // Three qualifying satellites with states a, b and c give {a, b} and {a, c}. A
                    // lone one forms no pair but keeps flag 2.
                    pairs[nb++] = {ref, b};
                }
            }
        }
    }
    return nb;
}

void dd_dump_matrix(const rtk_state_t* rtk, const DdPair* pairs, int nb) {
    if (!trace_enabled(5)) return;
    const int nx = rtk->nx, n_fix = rtk->n_fix;
    std::vector<double> D(static_cast<size_t>(nx) * (n_fix + nb), 0.0);
    for (int i = 0; i < n_fix; i++) D[i + static_cast<size_t>(i) * nx] = 1.0;
    for (int b = 0; b < nb; b++) {
        D[pairs[b].ref + static_cast<size_t>(n_fix + b) * nx] = 1.0;
        D[pairs[b].other + static_cast<size_t>(n_fix + b) * nx] = -1.0;
    }
    trace_log(5, "D=\n");
    mat_dump(D.data(), nx, n_fix + nb, 2, 0);
}

void dd_trace_vector(int level, const char* label, const double* v, int n) {
    if (!trace_enabled(level)) return;
    trace_log(level, "%s", label);
    for (int i = 0; i < n; i++) trace_log(level, " %10.3f", v[i]);
    trace_log(level, "\n");
}

bool dd_fixed_solution(rtk_state_t* rtk, int nb, const double* F, double* y, double* Qb, const double* Qab,
                       double* bias) {
    const int nx = rtk->nx, na = rtk->n_fix;
    // x_fix and P_fix start as the float values because the products below add their corrections
    // to them.
    for (int i = 0; i < na; i++) {
        rtk->x_fix[i] = rtk->x[i];
        for (int j = 0; j < na; j++) rtk->P_fix[i + j * na] = rtk->P[i + static_cast<size_t>(j) * nx];
    }
    for (int i = 0; i < nb; i++) {
        bias[i] = F[i];
        y[i] -= F[i];
    }
    if (mat_invert(Qb, nb) != 0) return false;
    if (na > 0) {
        MatrixPtr db(mat_new(nb, 1)), QQ(mat_new(na, nb));
        // Example with single values: Qab 0.02, Qb 0.04, float 5.1 and integer 5 give db = 0.1 /
        // 0.04 = 2.5, so the state drops by 0.05 and its variance by 0.02 * 0.02 / 0.04 = 0.01.
        mat_product("NN", nb, 1, nb, 1.0, Qb, y, 0.0, db.get());
        mat_product("NN", na, 1, nb, -1.0, Qab, db.get(), 1.0, rtk->x_fix);
        mat_product("NN", na, nb, nb, 1.0, Qab, Qb, 0.0, QQ.get());
        mat_product("NT", na, na, nb, -1.0, QQ.get(), Qab, 1.0, rtk->P_fix);
    }
    return true;
}

void dd_fixed_state(rtk_state_t* rtk, const DdBiases& biases, const double* bias, double* xa) {
    trace_log(3, "restamb :\n");
    for (int i = 0; i < rtk->nx; i++) xa[i] = rtk->x[i];
    for (int i = 0; i < rtk->n_fix; i++) xa[i] = rtk->x_fix[i];

    // next walks bias in the order dd_pairs filled pairs, so the group, slot and satellite loops
    // must stay alike in both. The flags must not change in between either: dd_holdamb raises them
    // to 3, and this function looks for 2.
    int next = 0;
    for (int m = 0; m < biases.groups; m++) {
        for (int f = 0; f < biases.nf; f++) {
            int ref = -1;
            for (int s = 1; s <= SAT_COUNT; s++) {
                if (rtk->sat_status[s - 1].fix[f] != 2 || biases.group(rtk, s, f) != m) continue;
                const int b = biases.index(s, f);
                if (ref < 0) {
                    ref = b;
                    xa[b] = rtk->x[b];
                } else {
                    // With a float reference of 12.3 and an integer of 4 the other bias becomes
                    // 8.3, so the two differ by exactly that integer.
                    xa[b] = rtk->x[ref] - bias[next++];
                }
            }
        }
    }
}

int dd_partial_ar(rtk_state_t* rtk, const obs_record_t* obs, int n, int nf, const DdPdop& pdop,
                  const DdPartialRules& rules, double* bias, double* xa) {
    const proc_options_t& opt = rtk->opt;
    struct Cand {
        int sat;
        double el;
    };
    std::vector<Cand> list;
    for (int i = 0; i < n; i++) {
        const double el = rtk->sat_status[obs[i].sat - 1].azel[1];
        auto it = list.begin();
        while (it != list.end() && it->el <= el) ++it;
        list.insert(it, {obs[i].sat, el});
    }
    double best = 0.0;
    int dropped = 0;
    for (int l = 0; l < opt.armaxdelsat; l++) {
        if (rules.best_per_pass) best = 0.0;
        for (size_t i = 0; i < list.size(); i++) {
            const int s = list[i].sat;
            const double el = list[i].el;
            if (el <= opt.arelmask) continue;
            sat_status_t& ss = rtk->sat_status[s - 1];
            int bad = 0;
            for (int f = 0; f < nf; f++) {
                // With two or more slots, a satellite dropped in an earlier pass has its vsat
                // flags at 0 and is passed over by this count.
                if (!ss.vsat[f] || ss.lock[f] <= 0) bad++;
            }
            if (bad >= 2) continue;
            // Put back as it was: a slot without a double difference must not become usable.
            uint8_t kept[FREQ_SLOTS];
            for (int f = 0; f < nf; f++) kept[f] = ss.vsat[f], ss.vsat[f] = 0;
            const double p = pdop.at(rtk, opt.arelmask);
            if (rules.trace_pdop) {
                trace_log(2, "exclude sat: sys=%d, sat=%d, l=%d                    \n", ss.sys, s, l);
            }
            // A maxpdopar of 0.0 turns the gate off.
            if (opt.maxpdopar == 0.0 || p <= opt.maxpdopar) {
                const int nb = rules.resamb(rtk, bias, xa);
                if (nb > 1) {
                    if (rules.trace_pdop) {
                        trace_log(2,
                                  "PAR OK l=%d i=%2d nb=%2d obs=%.1f excluded sat=%2d el=%4.1f pdop=%4.1f "
                                  "ratio=%5.2f\n",
                                  l, static_cast<int>(i), nb, rules.tow, s, el * (180.0 / 3.1415926535897932),
                                  p, rtk->sol.ratio);
                    } else {
                        trace_log(2, "PAR OK l=%d i=%2d nb=%2d excluded sat=%2d el=%4.1f ratio=%5.2f\n", l,
                                  static_cast<int>(i), nb, s, el * 180.0 / 3.1415926535897932,
                                  rtk->sol.ratio);
                    }
                    return nb;
                }
            }
            for (int f = 0; f < nf; f++) ss.vsat[f] = kept[f];
            if (rtk->sol.ratio > best) {
                best = rtk->sol.ratio;
                dropped = s;
            }
        }
        if (dropped != 0) {
            // Drops add up over the passes: with armaxdelsat 2, the first pass tries each
            // satellite alone and the second tries the remaining ones together with the one
            // dropped here.
            for (int f = 0; f < nf; f++) rtk->sat_status[dropped - 1].vsat[f] = 0;
        }
    }
    return 0;
}

bool dd_fix_and_hold(rtk_state_t* rtk, const DdBiases& biases, const double* xa, const DdPdop& pdop,
                     bool errors_to_text) {
    const proc_options_t& opt = rtk->opt;
    // The negated form also refuses a NaN chi-square.
    if (!(rtk->sol.chisq < opt.rejionno[3])) return false;
    const double hp = pdop.at(rtk, opt.elmaskhold);
    // Counted before the test, so with arminfix 10 the tenth such epoch can already hold. The
    // count goes up even when the mode or the PDOP rules the hold out.
    rtk->fix_epochs++;
    if (rtk->fix_epochs >= opt.arminfix && opt.armode == kArmodeFixAndHold &&
        (opt.maxpdophold == 0.0 || hp <= opt.maxpdophold)) {
        return dd_holdamb(rtk, biases, xa, errors_to_text);
    }
    return false;
}

bool dd_holdamb(rtk_state_t* rtk, const DdBiases& biases, const double* xa, bool errors_to_text) {
    const proc_options_t& opt = rtk->opt;
    const int nx = rtk->nx, nf = biases.nf;
    trace_log(3, "holdamb :\n");
    auto held = [&](int s, int f) {
        const sat_status_t& ss = rtk->sat_status[s - 1];
        return ss.fix[f] == 2 && ss.vsat[f] && ss.azel[1] >= opt.elmaskhold;
    };
    // Counts satellites, not slots. It has to run before the loop below, which raises flags to 3,
    // after which held is false.
    int nsat = 0;
    for (int s = 1; s <= SAT_COUNT; s++) {
        for (int f = 0; f < nf; f++) {
            if (held(s, f)) {
                nsat++;
                break;
            }
        }
    }
    if (nsat < opt.arminfix) {
        trace_log(2, "holdamb skip: nsat=%d < minfix=%d\n", nsat, opt.arminfix);
        return false;
    }
    std::vector<double> v, H;
    for (int m = 0; m < biases.groups; m++) {
        for (int f = 0; f < nf; f++) {
            int ref = 0;
            for (int s = 1; s <= SAT_COUNT; s++) {
                if (biases.group(rtk, s, f) != m || !held(s, f)) continue;
                rtk->sat_status[s - 1].fix[f] = 3;
                if (ref == 0) {
                    // The first held satellite is the reference here and may differ from the one
                    // in dd_pairs. The integers still apply, because the biases of a group and
                    // slot in xa share one reference: others at r - 4 and r - 7 differ by the
                    // integer 3.
                    ref = s;
                    continue;
                }
                const int kr = biases.index(ref, f), ks = biases.index(s, f);
                // Fixed minus float double difference: 4 against 3.8 gives an innovation of 0.2.
                v.push_back((xa[kr] - xa[ks]) - (rtk->x[kr] - rtk->x[ks]));
                H.resize(H.size() + nx, 0.0);
                // Taken after the resize, which can move H. Each double difference adds nx
                // entries, so H is nx by nv with one column per measurement.
                double* row = H.data() + H.size() - nx;
                row[kr] = 1.0;
                row[ks] = -1.0;
            }
        }
    }
    const int nv = static_cast<int>(v.size());
    if (nv == 0) return false;
    std::vector<double> R(static_cast<size_t>(nv) * nv, 0.0);
    for (int i = 0; i < nv; i++) R[i + static_cast<size_t>(i) * nv] = opt.varholdamb;
    // Changes x and P in place: the float state itself is pulled towards the integers, more
    // tightly the smaller varholdamb is.
    const int info = kalman_update(rtk->x, rtk->P, H.data(), v.data(), R.data(), nx, nv);
    if (info == 0) return true;
    if (errors_to_text) {
        rtk_errmsg(rtk, "filter error (info=%d)\n", info);
    } else {
        trace_log(2, "filter error (info=%d)\n", info);
    }
    return false;
}

}  // namespace korvane::clas
