/*
 * Turns one rover epoch of observations into residuals against the SSR corrections of channel 0,
 * without running a filter. An epoch resets the satellite status, chooses the rover position,
 * selects a correction set or restores the backup, and copies that set into nav. Satellite
 * positions and channel atmosphere data are then prepared from nav and handed to zdres. The grid
 * selection, backup flag and previous phase corrections persist between calls in one engine-wide
 * driver object, so epochs depend on the ones before them. Two independent model helpers follow: a
 * scaled slant troposphere and a frequency-combination chooser.
 */
#include "clas/ppprtk/ssr2osr_driver.h"

#include <algorithm>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_select.h"
#include "clas/cssr/ssr_position.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/pntpos.h"
#include "clas/models/atmosphere.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geoid.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/ssr2osr.h"
#include "clas/ppprtk/vrs_base_obs.h"

namespace korvane::clas {

namespace {

constexpr int kSlotL2 = 1, kSlotL5 = 2;

// The combination of a GPS or QZSS frequency setting (1 l1, 2 l1+l2, 3 l1+l5, 4 l1+l2+l5,
// 5 l1+l5 or else l1+l2).
int combination_of_setting(int setting, const obs_record_t* obs) {
    // Settings 3 and 4 return their combination without looking at the observation; only 2 and 5
    // depend on what was measured.
    switch (setting) {
        case 1:
            return 0;
        case 2:
            // A satellite without L2 phase still pairs with L2 by its pseudorange.
            return obs->L[kSlotL2] != 0.0 || obs->P[kSlotL2] != 0.0 ? 1 : 0;
        case 3:
            return 2;
        case 4:
            return 3;
        case 5:
            // Unlike setting 2, L5 needs both phase and pseudorange here: an L5 phase with a zero
            // L5 pseudorange yields 1, and L2 is not checked before that fallback.
            return obs->L[kSlotL5] != 0.0 && obs->P[kSlotL5] != 0.0 ? 2 : 1;
        default:
            return 1;
    }
}

// A correction set for the epoch at time t: selected for the rover's grid, saved as the backup;
// or, when none can be selected, the saved backup while it is fresh. false when neither.
bool select_corrections(Ssr2OsrDriver& d, nav_data_t* nav, const double* pos, gnss_time_t t,
                        const proc_options_t* opt) {
    // The grid persists between epochs, so its network is set back to the requested one before
    // each new selection.
    d.grid.network = d.requested_network;
    // The order matters: the set is selected with the network held in the grid after get_grid, and
    // is not attempted when no grid is found.
    if (get_grid(nav, pos[0], pos[1], &d.grid, opt) > 0 && select_close_cssr(t, d.grid.network, opt->l6mrg)) {
        save_backup_cssr(&d.grid, opt->l6mrg);
        d.backup_saved = 1;
        return true;
    }
    if (!d.backup_saved || !backup_cssr_is_fresh(t, opt->l6mrg)) return false;
    const gnss_time_t backup = backup_cssr_latest_time(0);
    trace_log(3, "use backup CSSR data: obs=%.1f, CSSR=%.1f, age=%.1f\n", time_to_gps_week(t, nullptr),
              time_to_gps_week(backup, nullptr), time_diff_seconds(t, backup));
    restore_current_cssr(t, &d.grid, opt->l6mrg);
    return true;
}

}  // namespace

void Ssr2OsrDriverDelete::operator()(Ssr2OsrDriver* p) const noexcept { delete p; }

// Created on first use and owned by the engine state, so the carried values start at zero and last
// as long as that state keeps the object.
Ssr2OsrDriver& ssr2osr_driver() {
    auto& d = engine_state().cssr.ssr2osr;
    if (!d) d.reset(new Ssr2OsrDriver());
    return *d;
}

int ssr2osr_epoch(rtk_state_t* rtk, const obs_record_t* obs, int n, nav_data_t* nav, const void* /*unused*/) {
    if (!rtk || !obs || n <= 0 || !nav || !rtk->x) return 0;
    // zdres moves phase-bias states on a bias jump: a shorter state vector would be written past.
    if (rtk->nx < ppprtk_nr(&rtk->opt) + ppprtk_nb(&rtk->opt)) {
        trace_log(2, "ssr2osr_epoch: state vector too short (nx=%d)\n", rtk->nx);
        return 0;
    }
    Ssr2OsrDriver& d = ssr2osr_driver();
    const proc_options_t* opt = &rtk->opt;
    // The clamp keeps every loop over f inside the per-slot arrays, whatever frequency count is
    // configured.
    const int nf = std::clamp(opt->frequency, 1, FREQ_SLOTS);
    const gnss_time_t t = obs[0].time;
    std::vector<double> rs(6 * n), dts(2 * n), var(n), y(2 * FREQ_SLOTS * n), e(3 * n), azel(2 * n);
    std::vector<int> svh(n);

    // Clears all satellites, not just the observed ones, so one that has dropped out keeps no SNR
    // or valid flag from the last epoch.
    for (int sat = 1; sat <= SAT_COUNT; sat++) {
        sat_status_t& s = rtk->sat_status[sat - 1];
        s.sys = static_cast<uint8_t>(sat_system_of(sat, nullptr));
        for (int f = 0; f < FREQ_SLOTS; f++) s.vsat[f] = s.snr[f] = 0;
        s.fix[0] = 0;
    }
    if (opt->posmode == PMODE_SSR2OSR_FIXED) {
        for (int i = 0; i < 3; i++) rtk->x[i] = opt->ru[i];
    } else if (vec_norm(rtk->sol.rr, 3) > 0.0) {
        for (int i = 0; i < 3; i++) rtk->x[i] = rtk->sol.rr[i];
    }
    d.requested_network = opt->netnum;
    double pos[3];
    ecef_to_geodetic(vec_norm(rtk->sol.rr, 3) > 0.0 ? rtk->sol.rr : rtk->x, pos);

    if (!select_corrections(d, nav, pos, t, opt)) {
        rtk->sol.stat = SOLQ_SINGLE;
        return 0;
    }
    // Runs before the loop below overwrites nav->facility.
    check_cssr_facility_change(nav, d.grid.network, opt->l6mrg);
    for (int ch = 0; ch < (opt->l6mrg ? CORR_CHANNELS : 1); ch++) {
        nav->facility[ch] = current_facility(ch);
        for (int sat = 1; sat <= SAT_COUNT; sat++) update_global_cssr(&nav->ssr_ch[ch][sat - 1], sat, ch);
    }
    bank_audit_local(nav, opt->l6mrg);

    // The smallest channel 0 clock-correction age counts: ages of 5, 10 and 30 s give 5. With no
    // valid satellite number the 10000 s start value remains.
    double age = 10000.0;
    for (int i = 0; i < std::min(n, OSR_MAX_OBS); i++) {
        if (obs[i].sat < 1 || obs[i].sat > SAT_COUNT) continue;
        age = std::min(age, time_diff_seconds(obs[i].time, nav->ssr_ch[0][obs[i].sat - 1].t0[SSR_CLOCK]));
    }
    rtk->sol.age = static_cast<float>(age);

    saveposition(rtk->x);
    set_cssr_channel(0);
    satposs(t, obs, n, nav, EPHOPT_SSRAPC, rs.data(), dts.data(), var.data(), svh.data());
    for (int sat = 1; sat <= SAT_COUNT; sat++) satpos_ssr_sis(t, t, sat, opt, nav, 0);
    select_channel_atmos_data(nav, 0);

    const int nv =
        zdres(obs, n, rs.data(), dts.data(), svh.data(), nav, rtk->x, y.data(), e.data(), azel.data(), 1,
              d.prev_phase_corr, d.prev_pbias_time, &d.grid, rtk->sat_status, opt, rtk, 0);
    if (nv == 0) trace_log(2, "rover initial position error\n");

    // Phases are stored only after zdres has run, so during that call the status still holds the
    // earlier ones. A zero phase leaves the stored time and value untouched, while SNR is copied
    // regardless.
    for (int i = 0; i < n; i++) {
        const int sat = obs[i].sat, r = obs[i].rcv - 1;
        if (sat < 1 || sat > SAT_COUNT) continue;
        sat_status_t& s = rtk->sat_status[sat - 1];
        for (int f = 0; f < nf; f++) {
            if (obs[i].L[f] != 0.0 && r >= 0 && r < 2) {
                s.phase_time[r][f] = obs[i].time;
                s.phase_last[r][f] = obs[i].L[f];
            }
            s.snr[f] = obs[i].SNR[f];
        }
    }
    for (sat_status_t& s : rtk->sat_status) {
        for (int f = 0; f < nf; f++) {
            if (s.fix[f] == 2) s.fix[f] = 1;
            if (s.slip[f] & 1) s.slip_count[f] = 1;
        }
    }
    return nv;
}

double trop_scaled_delay(gnss_time_t time, const double* pos, const double* azel, double s_w, double s_h) {
    double zhd = 0.0, zwd = 0.0;
    // A model failure returns 0.0, which a caller cannot tell from a real zero delay.
    if (mops_trop_delay(time, pos[0], pos[2], geoid_height(pos), &zhd, &zwd) != 0) return 0.0;
    double m_w = 0.0;
    const double m_h = tropmapf(time, pos, azel, &m_w);
    // With both scales 1, both mapping factors 2, ZWD 0.1 m and ZHD 2.3 m, the result is 0.2 + 4.6
    // = 4.8 m.
    return s_w * m_w * zwd + s_h * m_h * zhd;
}

int freq_combination(int sat, const proc_options_t* opt, const obs_record_t* obs) {
    switch (sat_system_of(sat, nullptr)) {
        case SYS_GPS:
            return combination_of_setting(opt->posopt[POSOPT_GPS_FREQUENCIES], obs);
        case SYS_QZS:
            return combination_of_setting(opt->posopt[POSOPT_QZS_FREQUENCIES], obs);
        case SYS_GAL:
            // Galileo ignores the configured settings: either an L5-slot phase or pseudorange is
            // enough for L1+L5, otherwise L1 only.
            return obs->L[kSlotL5] != 0.0 || obs->P[kSlotL5] != 0.0 ? 2 : 0;
        default:
            return 1;
    }
}

}  // namespace korvane::clas
