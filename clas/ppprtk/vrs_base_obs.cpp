// Base observations at the virtual reference station from the CLAS corrections of channel 0.
//
// A synthetic pseudorange is the geometric range from the reference position with the satellite
// clock, troposphere, relativity, antenna, code bias and ionosphere of the corrections; the
// carrier phase carries the phase bias, wind-up and ionospheric drift compensation instead. When
// the network's phase biases jump by 100 cycles (a bias re-alignment at the correction provider),
// a whole-cycle offset keeps the synthetic phase continuous, so the rover's ambiguities survive.
#include "clas/ppprtk/vrs_base_obs.h"

#include <cstring>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/cssr/cssr_select.h"
#include "clas/cssr/ssr_position.h"
#include "clas/estimation/matrix.h"
#include "clas/models/atmosphere.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geoid.h"
#include "clas/models/geometry.h"
#include "clas/models/obs_utilities.h"
#include "clas/models/tides.h"
#include "clas/ppprtk/ssr2osr.h"

namespace korvane::clas {

namespace {

constexpr double kFreqL1 = 1575420000.0;
constexpr double kFreqL2 = 1227600000.0;
constexpr double kJumpCycles = 100.0;  // size of a phase-bias re-alignment
constexpr double kJumpLow = 95.0, kJumpHigh = 105.0;

// Slant troposphere at the reference position from the MOPS zenith delays and the grid scales.
double scaled_trop(gnss_time_t time, const double* pos, const double* azel, double wet_scale,
                   double hs_scale) {
    double zhd = 0.0, zwd = 0.0;
    if (mops_trop_delay(time, pos[0], pos[2], geoid_height(pos), &zhd, &zwd) != 0) return 0.0;
    double m_w = 0.0;
    const double m_h = tropmapf(time, pos, azel, &m_w);
    return m_h * zhd * hs_scale + m_w * zwd * wet_scale;
}

// A slot that cannot be synthesised: nothing observed on it.
void clear_slot(obs_record_t* o, int f) {
    o->P[f] = 0.0;
    o->L[f] = 0.0;
    o->LLI[f] = 0;
    o->code[f] = 0;
}

bool slot_formable(int sat, int sys, int f, const nav_data_t* nav, const osr_record_t& osr) {
    return nav->lam[sat - 1][f] != 0.0 && !(f == 1 && sys == SYS_GAL) && osr.pbias[f] != SSR_INVALID &&
           osr.cbias[f] != SSR_INVALID;
}

// What the synthesis of one epoch works with once its corrections are chosen.
struct VrsEpoch {
    const proc_options_t* opt;
    nav_data_t* nav;
    rtk_state_t* rtk;
    const double* rr;  // the reference position (ECEF)
    double pos[3];     // the same, geodetic
    gnss_time_t time;  // of the first rover observation
    bool want_rtcm;
    grid_select_t grid{};
    bool reset = false;  // the navigation data's filter-reset flag of this epoch
    double wet_scale = 0.0, hs_scale = 0.0;
    double site[3] = {};  // where the satellites are seen from: the reference position, tide included
    std::vector<double> rs, dts, var, rs_b, dts_b;
    std::vector<int> svh, svh_b;
};

// The grid at the reference position, a consistent CLAS correction set published into the
// navigation data, and the troposphere scales there; false, with its reason traced, when any of
// them is missing.
bool select_corrections(VrsEpoch& ep) {
    const proc_options_t* opt = ep.opt;
    nav_data_t* nav = ep.nav;
    ep.grid.network = opt->netnum;
    if (get_grid(nav, ep.pos[0], ep.pos[1], &ep.grid, opt) < 1) {
        trace_log(2, "gen_vrs_base_obs: grid index not found at rb\n");
        return false;
    }
    if (!select_close_cssr(ep.time, ep.grid.network, opt->l6mrg)) {
        trace_log(2, "gen_vrs_base_obs: CLAS not ready for VRS generation\n");
        return false;
    }
    check_cssr_facility_change(nav, ep.grid.network, opt->l6mrg);
    ep.reset = nav->filter_reset != 0;
    for (int ch = 0; ch < (opt->l6mrg ? 2 : 1); ch++) {
        nav->facility[ch] = current_facility(ch);
        for (int sat = 1; sat <= SAT_COUNT; sat++) update_global_cssr(&nav->ssr_ch[ch][sat - 1], sat, ch);
    }
    bank_audit_local(nav, opt->l6mrg);
    select_channel_atmos_data(nav, 0);

    int trop_status = 0;
    if (!trop_grid_data(nav, ep.grid.index, ep.time, ep.grid.count, ep.grid.weight, ep.grid.Gmat,
                        ep.grid.dgrid, &ep.wet_scale, &ep.hs_scale, &trop_status)) {
        trace_log(2, "gen_vrs_base_obs: trop_grid_data failed at rb\n");
        return false;
    }
    return true;
}

// Satellite positions, clocks and health for the n rover observations as the base sees them, and
// the broadcast-only ones for the RTCM set when it is asked for.
void place_satellites(VrsEpoch& ep, const obs_record_t* obs, int n) {
    const proc_options_t* opt = ep.opt;
    nav_data_t* nav = ep.nav;
    const double* rr = ep.rr;
    // In this mode nothing else tells the SSR satellite positions where the receiver is; without
    // it their line-of-sight checks would refuse every satellite.
    set_cssr_channel(0);
    saveposition(rr);
    ep.rs.resize(6 * n), ep.dts.resize(2 * n), ep.var.resize(n), ep.svh.resize(n);
    satposs(ep.time, obs, n, nav, opt->sateph, ep.rs.data(), ep.dts.data(), ep.var.data(), ep.svh.data());
    // The rover's pseudoranges carry its clock offset, so they place the satellites at a transmission
    // time that differs from the base's by that offset: satellites seen from the base with its own
    // pseudoranges, as the filter (and any receiver of the RTCM 3 output) will place them, keep a
    // rover clock of a few tenths of a millisecond from putting centimetres into the differences.
    // A station at the reference position moves with the Earth tide as any receiver there would; the
    // filter takes the displacement out of the base again (and a user of the RTCM 3 output does).
    for (int k = 0; k < 3; k++) ep.site[k] = rr[k];
    if (opt->tidecorr) {
        double disp[3];
        tidedisp(gpst_to_utc(ep.time), rr, opt->tidecorr, &nav->erp, opt->odisp[1], nullptr, 0, 0, nullptr,
                 nullptr, nullptr, nullptr, disp);
        for (int k = 0; k < 3; k++) ep.site[k] += disp[k];
    }
    std::vector<obs_record_t> at_base(obs, obs + n);
    for (int i = 0; i < n; i++) {
        double e[3];
        const double r = geometric_range(&ep.rs[6 * i], ep.site, e);
        if (r <= 0.0) continue;
        for (int f = 0; f < FREQ_SLOTS; f++) {
            if (at_base[i].P[f] == 0.0) continue;
            at_base[i].P[f] = r - SPEED_OF_LIGHT * ep.dts[2 * i];
            break;
        }
    }
    satposs(ep.time, at_base.data(), n, nav, opt->sateph, ep.rs.data(), ep.dts.data(), ep.var.data(),
            ep.svh.data());
    if (ep.want_rtcm) {
        ep.rs_b.resize(6 * n), ep.dts_b.resize(2 * n), ep.svh_b.resize(n);
        satposs(ep.time, at_base.data(), n, nav, 0, ep.rs_b.data(), ep.dts_b.data(), ep.var.data(),
                ep.svh_b.data());
    }
}

// The observation-space corrections of rover observation i at the reference position: false when
// the satellite is skipped (system, range, elevation, exclusion, or corrmeas refusing it). r gets
// the geometric range; r_b the broadcast one when the RTCM set is asked for (0 otherwise).
bool satellite_corrections(const VrsEpoch& ep, obs_record_t* rover, int i, osr_record_t* osr, double* r,
                           double* r_b) {
    const proc_options_t* opt = ep.opt;
    const int sat = rover->sat;
    double e[3], azel[2] = {};
    if (!(sat_system_of(sat, nullptr) & opt->navsys)) return false;
    *r = geometric_range(&ep.rs[6 * i], ep.site, e);
    if (*r <= 0.0) return false;
    if (azimuth_elevation(ep.pos, e, azel) < opt->elmask) return false;
    if (obs_sat_excluded(rover, ep.svh[i], opt)) return false;
    *r_b = 0.0;
    if (ep.want_rtcm) {
        double e_b[3];
        *r_b = geometric_range(&ep.rs_b[6 * i], ep.site, e_b);
        if (*r_b < 0.0) *r_b = 0.0;
    }

    *osr = osr_record_t{};
    osr->time = rover->time;
    osr->sat = static_cast<uint8_t>(sat);
    if (opt->posopt[POSOPT_SHAPIRO]) osr->shapiro = shapiro_delay(&ep.rs[6 * i], ep.rr);
    osr->trop = scaled_trop(rover->time, ep.pos, azel, ep.wet_scale, ep.hs_scale);
    sat_status_t& ss = ep.rtk->sat_status[sat - 1];
    windupcorr(rover->time, &ep.rs[6 * i], ep.rr, &ss.phw);
    const sat_status_t ssat = ss;
    const int amb_reset[FREQ_SLOTS] = {};
    return corrmeas(rover, ep.nav, azel, opt, &ep.grid, &ssat, osr, amb_reset, 0) != 0;
}

// Whether the satellite's channel-0 phase bias is new since its last synthesis (never on the
// first), remembering its time; the orbit and clock terms of the record from the SIS history.
bool phase_bias_update(const VrsEpoch& ep, VrsSynthesisState& st, const obs_record_t& rover,
                       osr_record_t* osr) {
    const int sat = rover.sat;
    const gnss_time_t pbias_time = ep.nav->ssr_ch[0][sat - 1].t0[SSR_PBIAS];
    gnss_time_t& last = st.vrs_pbias_time[sat - 1];
    const bool pbias_new = (last.time != 0 || last.sec != 0.0) && time_diff_seconds(last, pbias_time) != 0.0;
    last = pbias_time;
    double orbit = 0.0, clock = 0.0;
    sis_history_lookup(time_to_gps_week(rover.time, nullptr), sat, 0, &orbit, &clock);
    osr->orbit_los = orbit;
    osr->clock_term = clock;
    return pbias_new;
}

// The terms of slot f that the base record and the broadcast record share.
struct SlotTerms {
    double lam;
    double iono;         // I_f
    double common;       // troposphere, Shapiro delay and antenna
    double phase_terms;  // phase bias, wind-up and ionospheric drift compensation
};

SlotTerms slot_terms(const nav_data_t* nav, int sat, int f, const osr_record_t& osr) {
    const double lam0 = nav->lam[sat - 1][0];
    const double lam = nav->lam[sat - 1][f];
    return {lam, osr.iono * kFreqL2 / kFreqL1 * (lam / lam0) * (lam / lam0),
            osr.trop + osr.shapiro + osr.ant_corr[f], osr.pbias[f] + osr.windup[f] + osr.iono_comp[f]};
}

// A record of the virtual station from the satellite's rover record: receiver 2, channel 0's
// facility, each slot below nf filled by form(f, terms) or cleared when it cannot be synthesised,
// and the slots from nf on cleared.
template <class Form>
void synthesise_record(const VrsEpoch& ep, const obs_record_t& rover, const osr_record_t& osr, int facility,
                       obs_record_t* o, Form&& form) {
    const int sat = rover.sat;
    const int sys = sat_system_of(sat, nullptr);
    const int nf = ep.opt->frequency < FREQ_SLOTS ? ep.opt->frequency : FREQ_SLOTS;
    *o = rover;
    o->rcv = 2;
    o->facility = facility;
    for (int f = 0; f < nf; f++) {
        if (!slot_formable(sat, sys, f, ep.nav, osr)) {
            clear_slot(o, f);
            continue;
        }
        form(f, slot_terms(ep.nav, sat, f, osr));
    }
    for (int f = nf; f < FREQ_SLOTS; f++) clear_slot(o, f);
}

// The base record: per slot the synthetic pseudorange and carrier phase, the phase kept continuous
// over the provider's 100-cycle bias re-alignments.
void synthesise_base(const VrsEpoch& ep, VrsSynthesisState& st, const obs_record_t& rover, double r,
                     double dts, const osr_record_t& osr, bool pbias_new, int facility, obs_record_t* b) {
    const int sat = rover.sat;
    synthesise_record(ep, rover, osr, facility, b, [&](int f, const SlotTerms& t) {
        const double lam = t.lam;
        const double rho = r - SPEED_OF_LIGHT * dts + t.common;
        const double Phi = rho - t.iono + t.phase_terms;
        const double a = osr.orbit_los - osr.clock_term + t.common - t.iono + t.phase_terms;
        double& ofst = st.pbias_ofst[f][sat - 1];
        double& prev = st.vrs_prev_phase_corr[f][sat - 1];
        b->P[f] = rho + t.iono + osr.cbias[f];
        if (ep.reset) {
            ofst = 0.0;
            b->L[f] = Phi / lam;
            b->LLI[f] = 1;
        } else {
            if (pbias_new && prev != 0.0) {
                const double d = a - prev;
                if (kJumpLow * lam <= d && d < kJumpHigh * lam) {
                    ofst -= kJumpCycles;
                    trace_log(2, "pbias_ofst: +100cyc slip sat=%2d f=%d dcpc=%.1f ofst=%.0f\n", sat, f,
                              d / lam, ofst);
                } else if (-kJumpHigh * lam < d && d <= -kJumpLow * lam) {
                    ofst += kJumpCycles;
                    trace_log(2, "pbias_ofst: -100cyc slip sat=%2d f=%d dcpc=%.1f ofst=%.0f\n", sat, f,
                              d / lam, ofst);
                }
            }
            b->L[f] = Phi / lam + ofst;
            b->LLI[f] = 0;
        }
        prev = a;
    });
}

// The record of the RTCM set: the same slots from the broadcast range and clock, with the SIS
// clock term and the offsets the base record has just settled.
void synthesise_broadcast(const VrsEpoch& ep, const VrsSynthesisState& st, const obs_record_t& rover,
                          double r_b, double dts_b, const osr_record_t& osr, int facility, obs_record_t* o) {
    const int sat = rover.sat;
    synthesise_record(ep, rover, osr, facility, o, [&](int f, const SlotTerms& t) {
        const double rho_b = r_b - SPEED_OF_LIGHT * dts_b + t.common;
        o->P[f] = rho_b + t.iono + osr.cbias[f] + osr.clock_term;
        o->L[f] = (rho_b - t.iono + osr.clock_term + t.phase_terms) / t.lam + st.pbias_ofst[f][sat - 1];
        o->LLI[f] = ep.reset ? 1 : 0;
    });
}

}  // namespace

void select_channel_atmos_data(nav_data_t* nav, int ch) {
    if (ch < 0 || ch >= CORR_CHANNELS) return;
    nav->stec = nav->stec_ch[ch];
    nav->trop = nav->trop_ch[ch];
}

int gen_vrs_base_obs(const obs_record_t* obs, int n, nav_data_t* nav, rtk_state_t* rtk, obs_record_t* base,
                     double* rb, obs_record_t* rtcm, int* nrtcm) {
    VrsEpoch ep{};
    ep.opt = &rtk->opt;
    ep.nav = nav;
    ep.rtk = rtk;
    ep.rr = ep.opt->rb;
    ep.want_rtcm = rtcm && nrtcm;
    const double* rr = ep.rr;
    if (nrtcm) *nrtcm = 0;
    if (vec_norm(rr, 3) <= 0.0) {
        trace_log(2, "gen_vrs_base_obs: reference position not set (rb=0)\n");
        return 0;
    }
    if (n <= 0) return 0;
    if (n > VRS_MAX_OBS) n = VRS_MAX_OBS;
    ecef_to_geodetic(rr, ep.pos);
    ep.time = obs[0].time;
    if (!select_corrections(ep)) return 0;
    place_satellites(ep, obs, n);

    VrsSynthesisState& st = engine_state().cssr.vrs;
    const int facility = current_facility(0);
    int nb = 0, nr = 0;
    for (int i = 0; i < n; i++) {
        obs_record_t rover = obs[i];
        osr_record_t osr{};
        double r = 0.0, r_b = 0.0;
        if (!satellite_corrections(ep, &rover, i, &osr, &r, &r_b)) continue;
        const bool pbias_new = phase_bias_update(ep, st, rover, &osr);
        obs_record_t& b = base[nb];
        synthesise_base(ep, st, rover, r, ep.dts[2 * i], osr, pbias_new, facility, &b);
        const bool broadcast = ep.want_rtcm && r_b > 0.0;
        if (broadcast) synthesise_broadcast(ep, st, rover, r_b, ep.dts_b[2 * i], osr, facility, &rtcm[nr]);
        trace_log(3, "gen_vrs_base_obs: k=%d sat=%2d P0=%.3f L0=%.3f iono=%.3f trop=%.3f LLI=%d ofst0=%.0f\n",
                  nb, rover.sat, b.P[0], b.L[0], osr.iono, osr.trop, b.LLI[0],
                  st.pbias_ofst[0][rover.sat - 1]);
        nb++;
        if (broadcast) nr++;
    }
    if (rb) std::memcpy(rb, rr, 3 * sizeof(double));
    if (ep.want_rtcm) *nrtcm = nr;
    trace_log(2, "gen_vrs_base_obs: nb=%d nb_rtcm=%d rb=(%.2f,%.2f,%.2f)\n", nb, ep.want_rtcm ? nr : 0, rr[0],
              rr[1], rr[2]);
    return nb;
}

}  // namespace korvane::clas
