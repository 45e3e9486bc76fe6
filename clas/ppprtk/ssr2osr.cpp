// Observation-space corrections and the PPP-RTK zero-difference residuals.
#include "clas/ppprtk/ssr2osr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/cssr/ssr_position.h"
#include "clas/files/isb.h"
#include "clas/filters/solution_status.h"
#include "clas/models/antenna_pcv.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"
#include "clas/models/geoid.h"
#include "clas/models/geometry.h"
#include "clas/models/obs_utilities.h"
#include "clas/models/tides.h"
#include "clas/ppprtk/ppp_rtk.h"

namespace korvane::clas {

namespace {

constexpr double kL2OverL1 = 0.7792207792207793;  // 60/77: L2 / L1 carrier frequency
// Converts the STEC value to the delay on slot 0, from which the other slots scale by squared
// wavelength. A value of 1.0 is 0.779 m on L1 and 0.779 * (77/60)^2 = 1.283 m on L2.
constexpr double kIonoL1Scale = 1227600000.0 / 1575420000.0;
constexpr double kMaxDriftRate = 0.008;        // m/s of the ionosphere behind an accepted rate
constexpr double kMaxCorrectionSpread = 30.0;  // s between STEC, orbit and bias times
// A phase-bias step counts as a renumbering of whole cycles when its size lies between 95 and 105
// wavelengths. The state is then moved by exactly 100, and the remainder stays in the residual.
constexpr double kJumpCycles = 100.0;
constexpr double kJumpLow = 95.0, kJumpHigh = 105.0;

// Frequency slot (0-based) of an observation code; -1 for none.
int slot_of_code(int code) {
    // Starts at 0 so that a code for which no frequency is reported ends up as -1, which
    // signal_ratio rejects as outside the slots.
    int freq = 0;
    obs_code_to_text(code, &freq);
    return freq - 1;
}

// Family of the codes that share a bias signal: 1 L1 C/A, L1C; 2 L2C; 5 L5; 0 none.
int bias_family(const char* text) {
    static const char* const kL1[] = {"1C", "1S", "1L", "1X"};
    static const char* const kL2[] = {"2S", "2L", "2X"};
    static const char* const kL5[] = {"5I", "5Q", "5X"};
    for (const char* c : kL1) {
        if (std::strcmp(text, c) == 0) return 1;
    }
    for (const char* c : kL2) {
        if (std::strcmp(text, c) == 0) return 2;
    }
    for (const char* c : kL5) {
        if (std::strcmp(text, c) == 0) return 5;
    }
    // Codes outside the three lists, such as 2W, share their bias with no other code.
    // osr_bias_signal then asks for the identical code.
    return 0;
}

// The satellite's first entry in a STEC grid record; null without.
const stec_record_t* first_stec_entry(const stec_grid_point_t* gp, int sat) {
    if (gp == nullptr || gp->data == nullptr) return nullptr;
    for (int i = 0; i < gp->n; i++) {
        if (gp->data[i].sat == sat) return &gp->data[i];
    }
    return nullptr;
}

// Returns null for a missing table as well as for an index outside it, and first_stec_entry
// accepts that null, so callers can chain the two without a check.
const stec_grid_point_t* first_grid_point(const nav_data_t* nav, int grid0) {
    return nav->stec != nullptr && grid0 >= 0 && grid0 < GRID_POINTS ? &nav->stec[grid0] : nullptr;
}

double tow_of(gnss_time_t t) { return time_to_gps_week(t, nullptr); }

bool later(gnss_time_t a, gnss_time_t b) { return time_diff_seconds(a, b) > 0.0; }

// The k-th bias signal the SSR record lists (0-based, in message order); 0 past the last. The
// list may hold gaps where the mask has positions without a signal.
int listed_signal(const ssr_sat_t* ssr, int k) {
    for (int j = 0; j < OBS_CODE_COUNT; j++) {
        const int code = ssr->sig_codes[j];
        if (code <= 0 || code > OBS_CODE_COUNT) continue;
        // k counts down on valid codes alone, so a gap uses up no position: with the list {a, 0,
        // b}, k = 1 returns b.
        if (k-- == 0) return code;
    }
    return 0;
}

// Wavelength ratio squared (slot k over slot 0) of the pair slot 0 / slot k from the satellite's
// listed bias signals; false when a signal lies outside the three slots.
bool signal_ratio(const ssr_sat_t* ssr, int sat, int k, double* q) {
    // k is the position in the satellite's list, and the frequencies come from the listed codes
    // themselves. For GPS L1 and L2 the result is (77/60)^2 = 1.647.
    const int s0 = listed_signal(ssr, 0), sk = listed_signal(ssr, k);
    if (s0 == 0 || sk == 0) return false;
    const int f0 = slot_of_code(s0), fk = slot_of_code(sk);
    if (f0 < 0 || f0 >= FREQ_SLOTS || fk < 0 || fk >= FREQ_SLOTS) return false;
    const double l0 = wavelength_of_freq(sat, f0), lk = wavelength_of_freq(sat, fk);
    if (l0 <= 0.0 || lk <= 0.0) return false;
    *q = (lk / l0) * (lk / l0);
    return true;
}

// Drift from the SSR stream itself (option value 1). Two successive STEC and phase-bias updates
// give the rate at which the phase correction of slot 0 minus that of slot k changes, and the rate
// is extrapolated from the last update to the observation time. The references and rates persist
// per channel and satellite in the engine state, so calls must come in time order.
void drift_ssr(const nav_data_t* nav, const stec_record_t* entry, const obs_record_t* obs, int sat,
               double stec, const double* pbias, double* comp, const int* amb_reset, int nf, int ch) {
    IonoDriftState& d = engine_state().cssr.drift[ch][sat - 1];
    const ssr_sat_t* ssr = &nav->ssr_ch[ch][sat - 1];
    // The references move on a strictly newer STEC entry. Epochs between two entries skip this
    // block and reuse the stored rates with a growing dt.
    if (entry != nullptr && later(entry->time, d.drift_ref_time)) {
        d.drift_prev_time = d.drift_ref_time;
        d.drift_ref_time = entry->time;
        const double du = time_diff_seconds(d.drift_ref_time, d.drift_prev_time);
        int empty = -1;
        // A zero marks a reference that has not been filled. With two slots and nonzero values,
        // the first update fills slot 0, the second fills slot 1, and the third is the first to
        // compute a rate. Filling updates return early and leave comp untouched.
        if (d.drift_stec == 0.0) {
            empty = 0;
        } else {
            for (int f = 0; f < nf && empty < 0; f++) {
                if (d.drift_ref[f] == 0.0) empty = f;
            }
        }
        if (empty >= 0) {
            // One reference slot per update until every slot has one.
            d.drift_ref[empty] = pbias[empty];
            d.drift_stec = stec;
            return;
        }
        // The old STEC and old biases have to be saved before they are overwritten, because the
        // rate below is the new combination minus the old one.
        const double i0 = d.drift_stec;
        std::memcpy(d.drift_prev_ref, d.drift_ref, sizeof d.drift_ref);
        for (int f = 0; f < nf; f++) d.drift_ref[f] = pbias[f];
        d.drift_stec = stec;
        if (pbias[0] != SSR_INVALID) {
            for (int k = 1; k < nf; k++) {
                double q;
                if (pbias[k] == SSR_INVALID || stec == 0.0 || !signal_ratio(ssr, sat, k, &q)) continue;
                // c * stec is the ionospheric part of the slot 0 minus slot k phase correction,
                // with the same signs as in slot_corrections. For L1/L2, q = 1.647 and c = 0.647 *
                // 0.779 = 0.504.
                const double c = -(1.0 - q) * kL2OverL1;
                d.drift_rate[k - 1] = ((c * stec + d.drift_ref[0] - d.drift_ref[k]) -
                                       (c * i0 + d.drift_prev_ref[0] - d.drift_prev_ref[k])) /
                                      du;
            }
        }
    }
    const double dt = time_diff_seconds(obs->time, d.drift_ref_time);
    for (int k = 1; k < nf; k++) {
        const double r = d.drift_rate[k - 1];
        double q;
        if (!signal_ratio(ssr, sat, k, &q)) continue;
        // Dividing by the pair's factor turns the rate back into a rate of the STEC value, so one
        // limit serves every frequency pair. For L1/L2 it admits |r| up to 0.008 * 0.504 = 0.0040
        // m/s.
        if (std::fabs(r / ((1.0 - q) * kL2OverL1)) > kMaxDriftRate) continue;
        // After an ambiguity reset in either slot of the pair, this slot's rate is dropped and the
        // remaining slots get no compensation in this epoch. The cleared rate stays 0 until a
        // later STEC entry yields a new one.
        if (amb_reset[0] || amb_reset[k]) {
            d.drift_rate[k - 1] = 0.0;
            break;
        }
        // The first usable pair sets slot 0 and later pairs leave it alone. Example for L1/L2: r =
        // 0.00323 m/s and dt = 10 s give comp[0] = 0.0323 / -0.647 = -0.050 m and comp[1] = 1.647
        // * -0.050 = -0.082 m. The sign is that of a phase advance, so slot_corrections adds the
        // term to the phase correction.
        if (comp[0] == 0.0) comp[0] = r * dt / (1.0 - q);
        comp[k] = q * r * dt / (1.0 - q);
    }
}

// Drift from the receiver's own phases (option value 2). The change of the slot 0 minus slot k
// phase since the last STEC entry is put down to the ionosphere, which holds only while neither
// phase has slipped since then. No rate and no extrapolation are involved.
void drift_meas(const nav_data_t* nav, const stec_record_t* entry, const obs_record_t* obs, int sat,
                double* comp, const int* amb_reset, const sat_status_t* ssat, int nf, int ch) {
    IonoDriftState& d = engine_state().cssr.drift[ch][sat - 1];
    const double* lam = nav->lam[sat - 1];
    // A newer STEC entry already contains the ionosphere up to its time, so the phases of this
    // epoch become the new zero point and the remembered slips are forgotten.
    if (entry != nullptr && later(entry->time, d.drift_ref_time)) {
        for (int f = 0; f < nf; f++) {
            d.drift_ref[f] = lam[f] * obs->L[f];
            d.drift_slip[f] = 0;
        }
        d.drift_prev_time = d.drift_ref_time;
        d.drift_ref_time = entry->time;
    }
    for (int f = 0; f < nf; f++) {
        // A slip is remembered until the next STEC entry, since the stored reference phase no
        // longer matches the slipped one. This runs after the reset above, so a slip in the very
        // epoch of a new entry still blocks its slot.
        if (ssat->slip[f]) d.drift_slip[f] = 1;
    }
    // Slot 0 is part of every pair, so its slip rules out all of them.
    if (d.drift_slip[0]) return;
    for (int k = 1; k < nf; k++) {
        if (d.drift_slip[k]) continue;
        const double p0 = lam[0] * obs->L[0], pk = lam[k] * obs->L[k];
        if (p0 == 0.0 || pk == 0.0 || amb_reset[0] || amb_reset[k]) continue;
        const double q = (lam[k] / lam[0]) * (lam[k] / lam[0]);
        // A growth of the L1 delay by 0.05 m raises this difference by 0.647 * 0.05 = 0.032 m, and
        // dividing by 1 - q gives comp[0] = -0.05 m. The constant ambiguities cancel against the
        // reference.
        const double dd = (p0 - pk) - (d.drift_ref[0] - d.drift_ref[k]);
        if (comp[0] == 0.0) comp[0] = dd / (1.0 - q);
        comp[k] = q * dd / (1.0 - q);
    }
}

}  // namespace

void OsrWorkDelete::operator()(OsrWork* p) const noexcept { delete p; }

// The work records are created on first use and owned by the engine state. The reference stays
// valid until that state releases or replaces them, and zdres overwrites the records on each call.
OsrWork& osr_work() {
    auto& work = engine_state().cssr.osr_work;
    if (!work) work.reset(new OsrWork());
    return *work;
}

// Finds which listed signal carries the bias for a tracked code and returns its code, or 0 for
// none. The first listed member of the same family wins, so a tracked 2X takes the bias of a
// listed 2L, while 2W is satisfied by 2W alone.
int osr_bias_signal(const ssr_sat_t* ssr, int code) {
    if (code <= 0) return 0;
    const char* text = obs_code_to_text(code, nullptr);
    const int family = bias_family(text);
    for (int j = 0;; j++) {
        const int s = listed_signal(ssr, j);
        if (s == 0) break;
        if (family != 0 ? bias_family(obs_code_to_text(s, nullptr)) == family : s == code) return s;
    }
    return 0;
}

// Adds the ionosphere's change since the last STEC entry to comp, which the caller must have
// zeroed, because both variants treat comp[0] == 0 as not yet set. Option values other than 1 and
// 2 leave comp as it is. The reference time comes from the first selected grid point.
void iono_drift_comp(const nav_data_t* nav, int grid0, const obs_record_t* obs, int sat, double stec,
                     const double* pbias, double* comp, const int* amb_reset, const proc_options_t* opt,
                     const sat_status_t* ssat, int ch) {
    if (sat < 1 || sat > SAT_COUNT || ch < 0 || ch >= CORR_CHANNELS) return;
    const int nf = std::min(opt->frequency, FREQ_SLOTS);
    const stec_record_t* entry = first_stec_entry(first_grid_point(nav, grid0), sat);
    if (opt->posopt[POSOPT_IONO_DRIFT] == 1) {
        drift_ssr(nav, entry, obs, sat, stec, pbias, comp, amb_reset, nf, ch);
    } else if (opt->posopt[POSOPT_IONO_DRIFT] == 2) {
        drift_meas(nav, entry, obs, sat, comp, amb_reset, ssat, nf, ch);
    }
}

// Collects the SSR part of one satellite's corrections: biases for the tracked codes, interpolated
// STEC, drift compensation, receiver antenna and wind-up. Age and consistency are checked first
// and the record is written at the very end, so a return of 0 leaves osr unchanged. The
// satellite's SSR times can change even then.
int corrmeas(const obs_record_t* obs, nav_data_t* nav, const double* azel, const proc_options_t* opt,
             const grid_select_t* grid, const sat_status_t* ssat, osr_record_t* osr, const int* amb_reset,
             int ch) {
    const int sat = obs->sat;
    if (sat < 1 || sat > SAT_COUNT || ch < 0 || ch >= CORR_CHANNELS) return 0;
    const int nf = std::min(opt->frequency, FREQ_SLOTS);
    char ts[kTimeTextSize];
    trace_time_text(2, obs->time, ts, 2);
    trace_log(3, "corrmeas: time=%s, sat=%2d\n", ts, sat);
    double cbias[FREQ_SLOTS], pbias[FREQ_SLOTS], comp[FREQ_SLOTS] = {}, dant[FREQ_SLOTS] = {};
    // The marker keeps a signal without a bias distinct from a genuine bias of zero.
    // slot_phase_corrections and form_residuals test for it slot by slot, so one missing signal
    // does not cost the whole satellite.
    for (int f = 0; f < FREQ_SLOTS; f++) cbias[f] = pbias[f] = SSR_INVALID;

    ssr_sat_t* ssr = &nav->ssr_ch[ch][sat - 1];
    const double tc = time_diff_seconds(obs->time, ssr->t0[SSR_CBIAS]);
    const double tp = time_diff_seconds(obs->time, ssr->t0[SSR_PBIAS]);
    if (std::fabs(tc) > OSR_MAX_BIAS_AGE || std::fabs(tp) > OSR_MAX_BIAS_AGE) {
        trace_log(2, "age of ssr bias error: time=%s sat=%2d tc(cbias),tp(pbias)=%.0f,%.0f\n", ts, sat, tc,
                  tp);
        // Rejected until the selection publishes new biases.
        ssr->t0[SSR_CBIAS] = ssr->t0[SSR_PBIAS] = gnss_time_t{0, 0.0};
        return 0;
    }
    if (nav->corr_mode != CORR_MODE_CSSR) {
        trace_log(2, "not supported ssr format\n");
        return 0;
    }
    for (int f = 0; f < nf; f++) {
        const int code = osr_bias_signal(ssr, obs->code[f]);
        if (code == 0) continue;
        // The bias arrays are indexed by signal code minus one, not by frequency slot. The lookup
        // follows the code tracked in slot f of this observation.
        cbias[f] = static_cast<double>(ssr->cbias[code - 1]);
        pbias[f] = static_cast<double>(ssr->pbias[code - 1]);
    }
    double stec = 0.0, rate = 0.0, var = 0.0;
    int slip = 0;
    if (!stec_grid_data(nav, grid->index, obs->time, sat, grid->count, grid->weight, grid->Gmat, grid->dgrid,
                        &stec, &rate, &var, &slip)) {
        trace_log(2, "corrmea: iono correction error: time=%s sat=%2d ionoopt=%d\n", ts, sat, opt->ionoopt);
        return 0;
    }
    const stec_record_t* entry = first_stec_entry(first_grid_point(nav, grid->index[0]), sat);
    if (entry != nullptr) {
        // The entry of the first selected grid point stands for the time of the whole interpolated
        // STEC value. Without such an entry the two time checks below are skipped.
        ssr->t0[SSR_STEC] = entry->time;
        const double d1 = time_diff_seconds(entry->time, ssr->t0[SSR_PBIAS]);
        // The STEC value may be as old as the phase bias or newer by less than 30 s, but not
        // older: 0 s and 25 s pass, -5 s and 30 s are refused.
        if (d1 < 0.0 || d1 >= kMaxCorrectionSpread) {
            trace_log(2, "inconsist ssr correction (iono-pbias):time=%s sat=%2d dt=%.2f\n", ts, sat, d1);
            return 0;
        }
        const double d2 = time_diff_seconds(entry->time, ssr->t0[SSR_ORBIT]);
        // The orbit may differ from the STEC time in either direction, with both limits of 30 s
        // included.
        if (d2 < -kMaxCorrectionSpread || d2 > kMaxCorrectionSpread) {
            trace_log(2, "inconsist ssr correction (iono-orbit):time=%s sat=%2d dt=%.2f\n", ts, sat, d2);
            return 0;
        }
    }
    const double d3 = time_diff_seconds(ssr->t0[SSR_PBIAS], ssr->t0[SSR_CBIAS]);
    trace_log(5, "corrmeas(): pbias_tow=%.1f, cbias_tow=%.1f, dt=%.1f\n", tow_of(ssr->t0[SSR_PBIAS]),
              tow_of(ssr->t0[SSR_CBIAS]), d3);
    // With the option at 0, phase and code biases must carry the same time. Otherwise the phase
    // bias may be up to 30 s older than the code bias but not newer.
    const bool consistent =
        opt->posopt[POSOPT_NO_IODE_CONTINUITY] == 0 ? d3 == 0.0 : (d3 >= -kMaxCorrectionSpread && d3 <= 0.0);
    if (!consistent) {
        trace_log(2, "inconsist correction (pbias-cbias):time=%s sat=%2d dt=%.2f\n", ts, sat, d3);
        return 0;
    }
    gnss_time_t& last = engine_state().cssr.last_data_time_log;
    // The last logged time is shared by all satellites and channels, so the line is written once
    // per epoch, by the first satellite that gets this far.
    if (time_diff_seconds(obs->time, last) != 0.0) {
        trace_log(2, "data time, obs, %.1f, orbit, %.1f, clock, %.1f, pbias, %.1f, cbias, %.1f, iono, %.1f\n",
                  tow_of(obs->time), tow_of(ssr->t0[SSR_ORBIT]), tow_of(ssr->t0[SSR_CLOCK]),
                  tow_of(ssr->t0[SSR_PBIAS]), tow_of(ssr->t0[SSR_CBIAS]), entry ? tow_of(entry->time) : 0.0);
        last = obs->time;
    }
    // Placed after the checks because the compensation updates stored references. A satellite
    // refused above must not move them.
    if (opt->posopt[POSOPT_IONO_DRIFT] > 0) {
        iono_drift_comp(nav, grid->index[0], obs, sat, stec, pbias, comp, amb_reset, opt, ssat, ch);
    }
    antmodel(&opt->pcvr[0], opt->antdel[0], azel, opt->posopt[POSOPT_RCV_ANTENNA], dant);
    for (int f = 0; f < nf; f++) {
        osr->cbias[f] = cbias[f];
        osr->pbias[f] = pbias[f];
        osr->iono_comp[f] = comp[f];
        osr->ant_corr[f] = dant[f];
        // The accumulated wind-up is in cycles and each slot's wavelength turns it into metres.
        osr->windup[f] = ssat->phw * nav->lam[sat - 1][f];
    }
    // Stored as the unscaled STEC value. slot_corrections turns it into a delay for each
    // frequency.
    osr->iono = stec;
    return 1;
}

void log_slotdiag(const obs_record_t* obs, const osr_record_t* osr, const nav_data_t* nav, int ch, int sat) {
    if (!trace_enabled(2)) return;
    trace_log(2,
              "slotdiag ch=%d sat=%2d qj=%d code=[%u,%u,%u] P=[%.3f,%.3f,%.3f] L=[%.3f,%.3f,%.3f] "
              "pb=[%.3f,%.3f,%.3f] cb=[%.3f,%.3f,%.3f]\n",
              ch, sat, 0, obs->code[0], obs->code[1], obs->code[2], obs->P[0], obs->P[1], obs->P[2],
              obs->L[0], obs->L[1], obs->L[2], osr->pbias[0], osr->pbias[1], osr->pbias[2], osr->cbias[0],
              osr->cbias[1], osr->cbias[2]);
    const ssr_sat_t* ssr = &nav->ssr_ch[ch][sat - 1];
    trace_log(2, "slotdiag-ssr ch=%d sat=%2d nsig=%d t0_orb=%.1f t0_cb=%.1f t0_pb=%.1f\n", ch, sat, ssr->nsig,
              tow_of(ssr->t0[SSR_ORBIT]), tow_of(ssr->t0[SSR_CBIAS]), tow_of(ssr->t0[SSR_PBIAS]));
    for (int j = 0;; j++) {
        const int code = listed_signal(ssr, j);
        if (code == 0) break;
        const int f = code > 49 ? -1 : slot_of_code(code);
        const bool known = code > 0 && code <= OBS_CODE_COUNT;
        trace_log(2, "slotdiag-ssr ch=%d sat=%2d j=%d smode=%d f=%d rawpb=%.3f rawcb=%.3f\n", ch, sat, j,
                  code, f, known ? static_cast<double>(ssr->pbias[code - 1]) : 0.0,
                  known ? static_cast<double>(ssr->cbias[code - 1]) : 0.0);
    }
}

namespace {

// The carrier-phase and code corrections of slot f and the modelled observations, with the IODE
// continuity adjustment; false when the slot lacks a bias.
struct SatModel {
    double r;         // geometric range
    double dts;       // satellite clock (s)
    double rho;       // range - c dts, adjusted after an IODE change
    int iode_change;  // set by an adjuster for this or an earlier slot
    // Set once the range has been recomputed for this satellite. Later slots then reuse rho
    // instead of asking for the earlier ephemeris again.
    bool adjusted;
};

// Builds one slot's total phase and code corrections and modelled observations. The record must
// already hold the troposphere, Shapiro delay and the output of corrmeas, and both biases must be
// valid, because they are added without a test. m carries an IODE change from one slot to the
// next, so the slots of a satellite share one SatModel.
void slot_corrections(const obs_record_t* o, const nav_data_t* nav, const ssr_sat_t* ssr, const double* rr,
                      const proc_options_t* opt, int f, int ch, osr_record_t* r, SatModel* m) {
    const double* lam = nav->lam[o->sat - 1];
    const double base = r->trop + r->shapiro + r->ant_corr[f];
    // A STEC value of 2.0 gives 1.558 m on L1 and 1.558 * 1.647 = 2.567 m on L2.
    const double iono = lam[0] > 0.0 ? r->iono * kIonoL1Scale * (lam[f] / lam[0]) * (lam[f] / lam[0]) : 0.0;
    // The ionosphere delays the code and advances the phase, hence the opposite signs. Wind-up and
    // drift compensation belong to the phase and are left out of the code.
    r->prc[f] = r->cbias[f] + base + iono;
    r->cpc[f] = base - iono + r->pbias[f] + r->windup[f] + r->iono_comp[f];
    if (opt->posopt[POSOPT_NO_IODE_CONTINUITY] == 0) {
        int changed = 0;
        r->cpc[f] = adjust_cpc(o->time, o->sat, ssr, f, r->cpc[f], ch, &r->sis, &changed);
        m->iode_change |= changed;
        changed = 0;
        r->prc[f] = adjust_prc(o->time, o->sat, ssr, f, r->prc[f], ch, &r->sis, &changed);
        m->iode_change |= changed;
    }
    const double plain = m->r - SPEED_OF_LIGHT * m->dts;
    if (m->iode_change && !m->adjusted) {
        m->adjusted = true;
        double r_adj = -1.0, dts_adj = 0.0;
        // Signal transmission time from the slot 0 pseudorange: 24000 km puts it 0.080 s before
        // reception.
        const gnss_time_t tx = time_add_seconds(o->time, -o->P[0] / SPEED_OF_LIGHT);
        adjust_r_dts(o->time, o->sat, nav, rr, tx, ch, &r_adj, &dts_adj);
        trace_log(4, "adjust_r_dts: tow=%.1f, sat=%d, r=%.3f --> %.3f, dts=%.16f --> %.16f\n",
                  tow_of(o->time), o->sat, m->r, r_adj, m->dts, dts_adj);
        // Without the earlier ephemeris the range stays as it is.
        m->rho = r_adj > 0.0 ? r_adj - SPEED_OF_LIGHT * dts_adj : plain;
    }
    // The corrections carry the adjustment, so the model (plain range plus correction) is the
    // adjusted range plus the correction proper.
    if (m->adjusted) {
        // If the adjusted range minus clock term is 0.12 m above the plain one, both corrections
        // grow by 0.12 m, and the models below can keep using the plain value.
        r->cpc[f] += m->rho - plain;
        r->prc[f] += m->rho - plain;
    }
    r->model_phase[f] = plain + r->cpc[f];
    r->model_code[f] = plain + r->prc[f];
}

// The troposphere scales at the rover's grid selection and, with tides on, the rover position
// moved by the tide displacement (rr, pos); false when the troposphere cannot be obtained.
bool rover_site(nav_data_t* nav, const grid_select_t* grid, const proc_options_t* opt, gnss_time_t time,
                double* rr, double* pos, double* wet_scale, double* hs_scale) {
    int trop_status = 0;
    // Fetched before anything is changed: on failure rr, pos and the published troposphere status
    // keep their values, and zdres gives up the whole epoch.
    if (!trop_grid_data(nav, grid->index, time, grid->count, grid->weight, grid->Gmat, grid->dgrid, wet_scale,
                        hs_scale, &trop_status)) {
        trace_log(2, "trop correction error: time=%s \n", time_text(time, 2));
        return false;
    }
    if (opt->tidecorr != 0) {
        // The grid keeps its inverse design matrix by rows, the tide model reads it by columns.
        double Gt[16];
        for (int i = 0; i < 4; i++) {
            // Element (1,2), for instance, moves from Gmat[6] to Gt[9].
            for (int j = 0; j < 4; j++) Gt[i + 4 * j] = grid->Gmat[4 * i + j];
        }
        const int net = grid->network;
        const blq_grid_t* blq = net >= 0 && net < CLAS_NETWORKS ? nav->blq_grid[net] : nullptr;
        double dr[3] = {};
        tidedisp(gpst_to_utc(time), rr, opt->tidecorr, &nav->erp, opt->odisp[0], blq, net, grid->count,
                 grid->index, Gt, grid->dgrid, grid->weight, dr);
        for (int i = 0; i < 3; i++) rr[i] += dr[i];
        // The geodetic position has to follow the displaced rr, since elevation, troposphere and
        // geoid height are computed from pos afterwards.
        ecef_to_geodetic(rr, pos);
    }
    nav->trop_grid_status = trop_status;
    return true;
}

// Whether observation i is in view for residuals: its system is processed, its range positive,
// its elevation at or above the mask and the satellite not excluded. m gets range and clock.
bool satellite_geometry(obs_record_t* o, int i, int sys, const double* rs, const double* dts, const int* svh,
                        const double* rr, const double* pos, const proc_options_t* opt, double* e,
                        double* azel, SatModel* m) {
    const int sat = o->sat;
    if (!(sys & opt->navsys)) {
        trace_log(3, "zdres: skip unsupported sat sys=%d sat=%2d navsys=%d\n", sys, sat, opt->navsys);
        return false;
    }
    // The line of sight and the angles go to the satellite's own place i in e and azel. They are
    // written even if the mask or the exclusion test rejects it below.
    m->r = geometric_range(rs + 6 * i, rr, e + 3 * i);
    if (m->r <= 0.0) return false;
    const double el = azimuth_elevation(pos, e + 3 * i, azel + 2 * i);
    if (el < opt->elmask) {
        trace_log(3, "elevation mask rejection: sat=%2d,el=%4.1f\n", sat, el * kRadToDeg);
        return false;
    }
    if (obs_sat_excluded(o, svh[i], opt)) return false;
    m->dts = dts[2 * i];
    m->rho = m->r - SPEED_OF_LIGHT * m->dts;
    return true;
}

// The Shapiro delay and the slant troposphere of the record, the wind-up of the satellite's
// status, and the SSR part of the corrections (corrmeas); false when corrmeas refuses them.
bool satellite_corrections(const obs_record_t* o, int i, const double* rs, nav_data_t* nav, const double* rr,
                           const double* pos, const double* azel, double wet_scale, double hs_scale,
                           const grid_select_t* grid, sat_status_t* ssat, const proc_options_t* opt,
                           const rtk_state_t* rtk, int ch, osr_record_t* r) {
    const int sat = o->sat;
    if (opt->posopt[POSOPT_SHAPIRO]) r->shapiro = shapiro_delay(rs + 6 * i, rr);
    double zhd = 0.0, zwd = 0.0, mw = 0.0;
    // If the model fails, the troposphere stays at the 0 set by zdres and the satellite is still
    // processed.
    if (mops_trop_delay(o->time, pos[0], pos[2], geoid_height(pos), &zhd, &zwd) == 0) {
        // The return value maps the hydrostatic delay and mw the wet one, each multiplied by its
        // own grid scale.
        const double mh = tropmapf(o->time, pos, azel + 2 * i, &mw);
        r->trop = mh * zhd * hs_scale + mw * zwd * wet_scale;
    }
    // Updates the accumulated wind-up in the satellite's status in place. It has to precede the
    // copy below, because corrmeas reads the wind-up from that copy, and it precedes the refusals
    // in corrmeas, so a refused satellite still has its wind-up updated.
    windupcorr(rtk->sol.time, rs + 6 * i, rr, &ssat[sat - 1].phw);
    const sat_status_t status = ssat[sat - 1];
    return corrmeas(o, nav, azel + 2 * i, opt, grid, &status, r, status.amb_reset, ch) != 0;
}

// The corrections and models of every slot with both biases, and the 100-cycle phase-bias jump
// test against the channel's last total phase correction of the satellite: a jump shifts the
// phase-bias state by the opposite whole cycles.
void slot_phase_corrections(const obs_record_t* o, const nav_data_t* nav, const ssr_sat_t* ssr,
                            const double* rr, const proc_options_t* opt, int nf, int ch, double* x,
                            double (*prev_phase_corr)[SAT_COUNT], const gnss_time_t* prev_pbias_time,
                            osr_record_t* r, SatModel* m) {
    const int sat = o->sat;
    const double* lam = nav->lam[sat - 1];
    const double tow = tow_of(o->time);
    const double gap = time_diff_seconds(ssr->t0[SSR_PBIAS], prev_pbias_time[sat - 1]);
    // The test runs only when the phase bias is newer than the one used before, by less than the
    // allowed age, and the filter was not just reset. Otherwise the stored correction is no fit
    // basis for comparison.
    const bool jump_test = !nav->filter_reset && gap > 0.0 && gap < OSR_MAX_BIAS_AGE;
    for (int f = 0; f < nf; f++) {
        if (r->pbias[f] == SSR_INVALID || r->cbias[f] == SSR_INVALID) continue;
        slot_corrections(o, nav, ssr, rr, opt, f, ch, r, m);
        double orbit = 0.0, clock = 0.0;
        sis_history_lookup(tow, sat, ch, &orbit, &clock);
        r->orbit_los = orbit;
        r->clock_term = clock;
        // Orbit and clock terms are included so that a change split between them and the phase
        // bias is judged by its total effect.
        const double a = orbit - clock + r->cpc[f];
        if (jump_test && lam[f] > 0.0) {
            const double d = a - prev_phase_corr[f][sat - 1];
            double shift = 0.0;
            // On L1 with a wavelength of 0.1903 m the window runs from 18.08 m to 19.98 m. A
            // correction that rises by 100.3 cycles lowers the phase residual by as much, so the
            // bias state goes down by 100; a rise of 94 cycles is left alone.
            if (d >= kJumpLow * lam[f] && d < kJumpHigh * lam[f]) shift = -kJumpCycles;
            if (d > -kJumpHigh * lam[f] && d <= -kJumpLow * lam[f]) shift = kJumpCycles;
            if (shift != 0.0) {
                trace_log(2, "pbias slip detected t=%s sat=%2d f=%1d dcpc[cycle]=%.1f\n",
                          time_text(o->time, 2), sat, f, d / lam[f]);
                // An uninitialised bias state has nothing to shift.
                double& xb = x[bias_index(opt, sat, f)];
                if (xb != 0.0) xb += shift;
            }
        }
        // Stored whether or not the test ran, so the next bias update has a value to compare with.
        // Slots without biases keep their older value.
        prev_phase_corr[f][sat - 1] = a;
    }
}

// The inter-system biases of the satellite's system (pos2-isb 1): element 2f for the phase of
// slot f, 2f+1 for its code; with pos2-isbbyprn a known per-PRN value replaces the code's.
void inter_system_bias(const obs_record_t* ob, int sat, int sys, int nf, nav_data_t* nav,
                       const proc_options_t* opt, double* isb) {
    if (opt->isb != 1) return;
    // The receiver number is taken from the first observation, and one out of range falls back to
    // the first receiver entry.
    const int rcv = ob[0].rcv >= 1 && ob[0].rcv <= NAV_RECEIVERS ? ob[0].rcv - 1 : 0;
    isb_for_system(sys, opt, &nav->rcv[rcv], isb);
    double byprn[2] = {};
    if (opt->isbbyprn && isb_by_prn(sat, opt->rectype[0], byprn)) {
        // The per-PRN table supplies two values, so a third slot keeps the code bias of its
        // system.
        for (int f = 0; f < nf && f < 2; f++) isb[2 * f + 1] = byprn[f];
    }
}

// Cycles added to an L2C phase of slot 1 (pos2-phasshft 1) from the receiver type's entry of the
// phase-shift table; nothing loads the table, so it is 0.
double l2c_phase_shift(const obs_record_t* o, const nav_data_t* nav, const proc_options_t* opt, int nf) {
    double shift1 = 0.0;
    if (opt->phasshft == 1 && nf > 1 && code_is_l2c(o->code[1])) {
        for (int k = 0; k < nav->l2c.n && k < 100; k++) {
            // The loop does not stop at a match, so the last entry with the receiver's type
            // decides.
            if (std::strcmp(nav->l2c.type[k], opt->rectype[0]) == 0) shift1 = nav->l2c.shift[k];
        }
    }
    return shift1;
}

// The phase and code residuals of the observation's slots into yi (phases of slots 0..nf-1, then
// codes): a slot needs wavelength, phase and pseudorange, and passes the SNR mask; slot 1 of a
// Galileo satellite gets none; a missing bias leaves its residual 0 and shows the slot.
void form_residuals(const obs_record_t* o, const osr_record_t* r, const nav_data_t* nav, int sys, int nf,
                    double el, const double* isb, double shift1, const proc_options_t* opt, int ch,
                    sat_status_t* ssat, double* yi) {
    const int sat = o->sat;
    const double* lam = nav->lam[sat - 1];
    for (int f = 0; f < nf; f++) {
        if (lam[f] == 0.0 || o->L[f] == 0.0 || o->P[f] == 0.0) continue;
        // Signal strength is stored in quarter units, so 180 means 45.0. A stored 0 means no value
        // and bypasses the mask below.
        const double snr = o->SNR[f] * 0.25;
        if (o->SNR[f] != 0 && snr_mask_rejects(0, f, el, snr, &opt->snrmask)) {
            trace_log(2, "snr error: sat=%2d f=%d el=%.2f SNR=%.2f\n", sat, f, el * kRadToDeg, snr);
            continue;
        }
        // The shift is in cycles and must be added before the conversion to metres, while the
        // inter-system bias is already in metres.
        const double y_phase = lam[f] * (o->L[f] + (f == 1 ? shift1 : 0.0)) - isb[2 * f];
        const double y_code = o->P[f] - isb[2 * f + 1];
        ssat[sat - 1].code[f] = o->code[f];
        // Placed after the code is recorded, so the status still shows what was tracked in the
        // slot although both residuals stay 0.
        if (sys == SYS_GAL && f == 1) continue;
        // Both residuals need both biases, because slot_corrections is skipped if either is
        // missing and the models then remain 0. A missing phase bias therefore also suppresses the
        // code residual.
        const bool has_model = r->pbias[f] != SSR_INVALID && r->cbias[f] != SSR_INVALID;
        if (r->pbias[f] == SSR_INVALID) {
            trace_log(2, "invalid pbias sat=%2d f=%1d\n", sat, f);
            log_slotdiag(o, r, nav, ch, sat);
        } else if (has_model) {
            yi[f] = y_phase - r->model_phase[f];
        }
        if (r->cbias[f] == SSR_INVALID) {
            trace_log(2, "invalid cbias sat=%2d f=%1d \n", sat, f);
            log_slotdiag(o, r, nav, ch, sat);
        } else if (has_model) {
            // Codes follow all phases: with two slots the order is phase 0, phase 1, code 0, code
            // 1.
            yi[nf + f] = y_code - r->model_code[f];
        }
    }
}

// The OSRRES line of the record, with the orbit and clock terms refreshed, to the trace.
void trace_osrres(osr_record_t* r, int ch, double tow, int sys, int prn, const double* pos) {
    if (!trace_enabled(3)) return;
    // Looked up again because slot_phase_corrections sets these terms only for slots with both
    // biases, and a satellite may have had none.
    sis_history_lookup(tow, r->sat, ch, &r->orbit_los, &r->clock_term);
    char line[1024];
    format_osrres(line, sizeof line, ch, tow, sys, prn, r, pos);
    trace_log(3, "%s", line);
}

}  // namespace

// Computes undifferenced phase and code residuals for one epoch and correction channel. Each
// satellite passes through geometry, corrections, slot models and residuals, and dropping out at
// either of the first two steps leaves its part of y at 0. Besides y, e and azel, the call updates
// satellite status, bias history and possibly the phase-bias states in x, so repeating it for the
// same epoch is not neutral.
int zdres(const obs_record_t* obs, int n, const double* rs, const double* dts, const int* svh,
          nav_data_t* nav, double* x, double* y, double* e, double* azel, int osrres,
          double (*prev_phase_corr)[SAT_COUNT], gnss_time_t* prev_pbias_time, const grid_select_t* grid,
          sat_status_t* ssat, const proc_options_t* opt, rtk_state_t* rtk, int ch) {
    if (ch < 0 || ch >= CORR_CHANNELS) return 0;
    const int nf = std::min(opt->frequency, FREQ_SLOTS);
    const int nobs = std::min(std::max(n, 0), OSR_MAX_OBS);
    const int stride = 2 * nf;
    OsrWork& work = osr_work();
    if (nobs > 0) {
        // Records are indexed like the observations. Clearing them keeps a satellite rejected now
        // from showing its corrections of an earlier call, and gives the optional terms their 0.
        std::memset(static_cast<void*>(work.osr), 0, sizeof work.osr[0] * static_cast<std::size_t>(nobs));
        std::fill(y, y + static_cast<std::size_t>(stride) * nobs, 0.0);
    }
    trace_log(3, "zdres : n=%d\n", n);
    // An all-zero position means there is no approximate solution to linearise about.
    if (nobs <= 0 || x[0] * x[0] + x[1] * x[1] + x[2] * x[2] <= 0.0) return 0;
    obs_record_t* ob = work.obs;
    // The later steps work on this copy, so the caller's observations stay as they were.
    std::memcpy(static_cast<void*>(ob), obs, sizeof *ob * static_cast<std::size_t>(nobs));
    rtk->sol.network = grid->network;
    double rr[3] = {x[0], x[1], x[2]}, pos[3];
    ecef_to_geodetic(rr, pos);
    double wet_scale = 0.0, hs_scale = 0.0;
    if (!rover_site(nav, grid, opt, ob[0].time, rr, pos, &wet_scale, &hs_scale)) return 0;

    int count = 0;
    for (int i = 0; i < nobs; i++) {
        obs_record_t* o = &ob[i];
        osr_record_t* r = &work.osr[i];
        const int sat = o->sat;
        if (sat < 1 || sat > SAT_COUNT) continue;
        r->time = o->time;
        r->sat = static_cast<uint8_t>(sat);
        SatModel m{};
        int prn = 0;
        const int sys = sat_system_of(sat, &prn);
        if (!satellite_geometry(o, i, sys, rs, dts, svh, rr, pos, opt, e, azel, &m)) continue;
        if (!satellite_corrections(o, i, rs, nav, rr, pos, azel, wet_scale, hs_scale, grid, ssat, opt, rtk,
                                   ch, r))
            continue;

        const ssr_sat_t* ssr = &nav->ssr_ch[ch][sat - 1];
        slot_phase_corrections(o, nav, ssr, rr, opt, nf, ch, x, prev_phase_corr, prev_pbias_time, r, &m);
        double isb[6] = {};
        inter_system_bias(ob, sat, sys, nf, nav, opt, isb);
        // Must follow slot_phase_corrections, which compares against the previous time. Storing it
        // earlier would make the gap 0 and switch the jump test off.
        prev_pbias_time[sat - 1] = ssr->t0[SSR_PBIAS];
        const double shift1 = l2c_phase_shift(o, nav, opt, nf);
        form_residuals(o, r, nav, sys, nf, azel[2 * i + 1], isb, shift1, opt, ch, ssat,
                       y + static_cast<std::size_t>(stride) * i);
        // Counts the space of each processed satellite, including entries left at 0: 8 satellites
        // with two slots give 32. A nonzero return does not mean that every residual is filled.
        count += stride;
        // Galileo has no residual in slot 1, so the record is blanked there to keep the trace from
        // listing corrections that were not applied. This has to wait until the residuals are
        // formed.
        if (sys == SYS_GAL) r->ant_corr[1] = r->windup[1] = r->cpc[1] = r->prc[1] = 0.0;
        if (osrres) trace_osrres(r, ch, tow_of(o->time), sys, prn, pos);
    }
    return count;
}

}  // namespace korvane::clas
