// Base observations at the virtual reference station from the CLAS corrections of channel 0.
//
// A synthetic pseudorange is the geometric range from the reference position with the satellite
// clock, troposphere, relativity, antenna, code bias and ionosphere of the corrections; the
// carrier phase carries the phase bias, wind-up and ionospheric drift compensation instead. When
// the network's phase biases jump by 100 cycles (a bias re-alignment at the correction provider),
// a whole-cycle offset keeps the synthetic phase continuous, so the rover's ambiguities survive.
#include "clas/src/vrs_base_obs.h"

#include <cstring>
#include <vector>

#include "clas/src/atmosphere.h"
#include "clas/src/cssr.h"
#include "clas/src/cssr_grid.h"
#include "clas/src/cssr_select.h"
#include "clas/src/engine_state.h"
#include "clas/src/ephemeris.h"
#include "clas/src/frames.h"
#include "clas/src/geoid.h"
#include "clas/src/geometry.h"
#include "clas/src/gnss_time.h"
#include "clas/src/matrix.h"
#include "clas/src/numbering.h"
#include "clas/src/obs_utilities.h"
#include "clas/src/ssr2osr.h"
#include "clas/src/ssr_position.h"
#include "clas/src/tides.h"
#include "clas/src/trace.h"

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

}  // namespace

void select_channel_atmos_data(nav_data_t* nav, int ch) {
    if (ch < 0 || ch >= CORR_CHANNELS) return;
    nav->stec = nav->stec_ch[ch];
    nav->trop = nav->trop_ch[ch];
}

int gen_vrs_base_obs(const obs_record_t* obs, int n, nav_data_t* nav, rtk_state_t* rtk, obs_record_t* base,
                     double* rb, obs_record_t* rtcm, int* nrtcm) {
    const proc_options_t* opt = &rtk->opt;
    const double* rr = opt->rb;
    const bool want_rtcm = rtcm && nrtcm;
    if (nrtcm) *nrtcm = 0;
    if (vec_norm(rr, 3) <= 0.0) {
        trace_log(2, "gen_vrs_base_obs: reference position not set (rb=0)\n");
        return 0;
    }
    if (n <= 0) return 0;
    if (n > VRS_MAX_OBS) n = VRS_MAX_OBS;
    double pos[3];
    ecef_to_geodetic(rr, pos);

    grid_select_t grid{};
    grid.network = opt->netnum;
    if (get_grid(nav, pos[0], pos[1], &grid, opt) < 1) {
        trace_log(2, "gen_vrs_base_obs: grid index not found at rb\n");
        return 0;
    }
    const gnss_time_t time = obs[0].time;
    if (!select_close_cssr(time, grid.network, opt->l6mrg)) {
        trace_log(2, "gen_vrs_base_obs: CLAS not ready for VRS generation\n");
        return 0;
    }
    check_cssr_facility_change(nav, grid.network, opt->l6mrg);
    const bool reset = nav->filter_reset != 0;
    for (int ch = 0; ch < (opt->l6mrg ? 2 : 1); ch++) {
        nav->facility[ch] = current_facility(ch);
        for (int sat = 1; sat <= SAT_COUNT; sat++) update_global_cssr(&nav->ssr_ch[ch][sat - 1], sat, ch);
    }
    bank_audit_local(nav, opt->l6mrg);
    select_channel_atmos_data(nav, 0);

    double wet_scale = 0.0, hs_scale = 0.0;
    int trop_status = 0;
    if (!trop_grid_data(nav, grid.index, time, grid.count, grid.weight, grid.Gmat, grid.dgrid, &wet_scale,
                        &hs_scale, &trop_status)) {
        trace_log(2, "gen_vrs_base_obs: trop_grid_data failed at rb\n");
        return 0;
    }

    // In this mode nothing else tells the SSR satellite positions where the receiver is; without
    // it their line-of-sight checks would refuse every satellite.
    set_cssr_channel(0);
    saveposition(rr);
    std::vector<double> rs(6 * n), dts(2 * n), var(n), rs_b, dts_b;
    std::vector<int> svh(n), svh_b;
    satposs(time, obs, n, nav, opt->sateph, rs.data(), dts.data(), var.data(), svh.data());
    // The rover's pseudoranges carry its clock offset, so they place the satellites at a transmission
    // time that differs from the base's by that offset: satellites seen from the base with its own
    // pseudoranges, as the filter (and any receiver of the RTCM 3 output) will place them, keep a
    // rover clock of a few tenths of a millisecond from putting centimetres into the differences.
    // A station at the reference position moves with the Earth tide as any receiver there would; the
    // filter takes the displacement out of the base again (and a user of the RTCM 3 output does).
    double site[3] = {rr[0], rr[1], rr[2]};
    if (opt->tidecorr) {
        double disp[3];
        tidedisp(gpst_to_utc(time), rr, opt->tidecorr, &nav->erp, opt->odisp[1], nullptr, 0, 0, nullptr,
                 nullptr, nullptr, nullptr, disp);
        for (int k = 0; k < 3; k++) site[k] += disp[k];
    }
    std::vector<obs_record_t> at_base(obs, obs + n);
    for (int i = 0; i < n; i++) {
        double e[3];
        const double r = geometric_range(&rs[6 * i], site, e);
        if (r <= 0.0) continue;
        for (int f = 0; f < FREQ_SLOTS; f++) {
            if (at_base[i].P[f] == 0.0) continue;
            at_base[i].P[f] = r - SPEED_OF_LIGHT * dts[2 * i];
            break;
        }
    }
    satposs(time, at_base.data(), n, nav, opt->sateph, rs.data(), dts.data(), var.data(), svh.data());
    if (want_rtcm) {
        rs_b.resize(6 * n), dts_b.resize(2 * n), svh_b.resize(n);
        satposs(time, at_base.data(), n, nav, 0, rs_b.data(), dts_b.data(), var.data(), svh_b.data());
    }

    VrsSynthesisState& st = engine_state().cssr.vrs;
    const int nf = opt->frequency < FREQ_SLOTS ? opt->frequency : FREQ_SLOTS;
    const int facility = current_facility(0);
    int nb = 0, nr = 0;
    for (int i = 0; i < n; i++) {
        const int sat = obs[i].sat;
        const int sys = sat_system_of(sat, nullptr);
        obs_record_t rover = obs[i];
        double e[3], azel[2] = {};
        if (!(sys & opt->navsys)) continue;
        const double r = geometric_range(&rs[6 * i], site, e);
        if (r <= 0.0) continue;
        if (azimuth_elevation(pos, e, azel) < opt->elmask) continue;
        if (obs_sat_excluded(&rover, svh[i], opt)) continue;
        double r_b = 0.0, e_b[3];
        if (want_rtcm) {
            r_b = geometric_range(&rs_b[6 * i], site, e_b);
            if (r_b < 0.0) r_b = 0.0;
        }

        osr_record_t osr{};
        osr.time = obs[i].time;
        osr.sat = static_cast<uint8_t>(sat);
        if (opt->posopt[7]) osr.shapiro = shapiro_delay(&rs[6 * i], rr);
        osr.trop = scaled_trop(obs[i].time, pos, azel, wet_scale, hs_scale);
        sat_status_t& ss = rtk->sat_status[sat - 1];
        windupcorr(obs[i].time, &rs[6 * i], rr, &ss.phw);
        const sat_status_t ssat = ss;
        const int amb_reset[FREQ_SLOTS] = {};
        if (!corrmeas(&rover, nav, azel, opt, &grid, &ssat, &osr, amb_reset, 0)) continue;

        const gnss_time_t pbias_time = nav->ssr_ch[0][sat - 1].t0[SSR_PBIAS];
        gnss_time_t& last = st.vrs_pbias_time[sat - 1];
        const bool pbias_new =
            (last.time != 0 || last.sec != 0.0) && time_diff_seconds(last, pbias_time) != 0.0;
        last = pbias_time;
        double orbit = 0.0, clock = 0.0;
        sis_history_lookup(time_to_gps_week(obs[i].time, nullptr), sat, 0, &orbit, &clock);
        osr.orbit_los = orbit;
        osr.clock_term = clock;

        obs_record_t& b = base[nb];
        b = rover;
        b.rcv = 2;
        b.facility = facility;
        obs_record_t* o_b = nullptr;
        if (want_rtcm && r_b > 0.0) {
            o_b = &rtcm[nr];
            *o_b = rover;
            o_b->rcv = 2;
            o_b->facility = facility;
        }
        const double lam0 = nav->lam[sat - 1][0];
        for (int f = 0; f < nf; f++) {
            if (!slot_formable(sat, sys, f, nav, osr)) {
                clear_slot(&b, f);
                if (o_b) clear_slot(o_b, f);
                continue;
            }
            const double lam = nav->lam[sat - 1][f];
            const double I = osr.iono * kFreqL2 / kFreqL1 * (lam / lam0) * (lam / lam0);
            const double common = osr.trop + osr.shapiro + osr.ant_corr[f];
            const double phase_terms = osr.pbias[f] + osr.windup[f] + osr.iono_comp[f];
            const double rho = r - SPEED_OF_LIGHT * dts[2 * i] + common;
            const double Phi = rho - I + phase_terms;
            const double a = osr.orbit_los - osr.clock_term + common - I + phase_terms;
            double& ofst = st.pbias_ofst[f][sat - 1];
            double& prev = st.vrs_prev_phase_corr[f][sat - 1];
            b.P[f] = rho + I + osr.cbias[f];
            if (reset) {
                ofst = 0.0;
                b.L[f] = Phi / lam;
                b.LLI[f] = 1;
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
                b.L[f] = Phi / lam + ofst;
                b.LLI[f] = 0;
            }
            prev = a;
            if (o_b) {
                const double rho_b = r_b - SPEED_OF_LIGHT * dts_b[2 * i] + common;
                o_b->P[f] = rho_b + I + osr.cbias[f] + osr.clock_term;
                o_b->L[f] = (rho_b - I + osr.clock_term + phase_terms) / lam + ofst;
                o_b->LLI[f] = reset ? 1 : 0;
            }
        }
        for (int f = nf; f < FREQ_SLOTS; f++) {
            clear_slot(&b, f);
            if (o_b) clear_slot(o_b, f);
        }
        trace_log(3, "gen_vrs_base_obs: k=%d sat=%2d P0=%.3f L0=%.3f iono=%.3f trop=%.3f LLI=%d ofst0=%.0f\n",
                  nb, sat, b.P[0], b.L[0], osr.iono, osr.trop, b.LLI[0], st.pbias_ofst[0][sat - 1]);
        nb++;
        if (o_b) nr++;
    }
    if (rb) std::memcpy(rb, rr, 3 * sizeof(double));
    if (want_rtcm) *nrtcm = nr;
    trace_log(2, "gen_vrs_base_obs: nb=%d nb_rtcm=%d rb=(%.2f,%.2f,%.2f)\n", nb, want_rtcm ? nr : 0, rr[0],
              rr[1], rr[2]);
    return nb;
}

}  // namespace korvane::clas
