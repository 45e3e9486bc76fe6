// The contract of the shared records: every member that the CLAS corrections, the filters, the
// engine host and the file-format readers rely on, under its name and with its type. A renamed
// or retyped member fails to compile here before it fails anywhere else.
#include "clas/records/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvane::clas {
namespace {

#define MEMBER(T, m, type) \
    static_assert(std::is_same_v<decltype(std::declval<T>().m), type>, #T "::" #m " must be " #type)

using t3 = gnss_time_t;
using u8 = uint8_t;

TEST(RecordsContract, TimeObservationAndSolution) {
    MEMBER(gnss_time_t, time, int64_t);
    MEMBER(gnss_time_t, sec, double);

    MEMBER(obs_record_t, time, t3);
    MEMBER(obs_record_t, sat, u8);
    MEMBER(obs_record_t, rcv, u8);
    MEMBER(obs_record_t, SNR, u8[3]);
    MEMBER(obs_record_t, LLI, u8[3]);
    MEMBER(obs_record_t, code, u8[3]);
    MEMBER(obs_record_t, L, double[3]);
    MEMBER(obs_record_t, P, double[3]);
    MEMBER(obs_record_t, D, float[3]);
    MEMBER(obs_record_t, facility, int32_t);
    MEMBER(obs_set_t, n, int);
    MEMBER(obs_set_t, nmax, int);
    MEMBER(obs_set_t, data, obs_record_t*);

    MEMBER(solution_t, time, t3);
    MEMBER(solution_t, rr, double[6]);
    MEMBER(solution_t, qr, float[6]);
    MEMBER(solution_t, dtr, double[6]);
    MEMBER(solution_t, type, u8);
    MEMBER(solution_t, stat, u8);
    MEMBER(solution_t, ns, u8);
    MEMBER(solution_t, age, float);
    MEMBER(solution_t, ratio, float);
    MEMBER(solution_t, chisq, double);
    MEMBER(solution_t, dop, double[4]);
    MEMBER(solution_t, network, int);
    // The fields the Parts list come first, in their order.
    static_assert(offsetof(solution_t, time) == 0);
    static_assert(offsetof(solution_t, chisq) < offsetof(solution_t, dop));

    MEMBER(snr_mask_t, enable, int[2]);
    MEMBER(snr_mask_t, mask, double[3][9]);
}

TEST(RecordsContract, EphemeridesAndAlmanac) {
    MEMBER(broadcast_eph_t, sat, int);
    MEMBER(broadcast_eph_t, iode, int);
    MEMBER(broadcast_eph_t, iodc, int);
    MEMBER(broadcast_eph_t, sva, int);
    MEMBER(broadcast_eph_t, svh, int);
    MEMBER(broadcast_eph_t, week, int);
    MEMBER(broadcast_eph_t, code, int);
    MEMBER(broadcast_eph_t, flag, int);
    MEMBER(broadcast_eph_t, toe, t3);
    MEMBER(broadcast_eph_t, toc, t3);
    MEMBER(broadcast_eph_t, ttr, t3);
    MEMBER(broadcast_eph_t, A, double);
    MEMBER(broadcast_eph_t, e, double);
    MEMBER(broadcast_eph_t, i0, double);
    MEMBER(broadcast_eph_t, OMG0, double);
    MEMBER(broadcast_eph_t, omg, double);
    MEMBER(broadcast_eph_t, M0, double);
    MEMBER(broadcast_eph_t, deln, double);
    MEMBER(broadcast_eph_t, OMGd, double);
    MEMBER(broadcast_eph_t, idot, double);
    MEMBER(broadcast_eph_t, crc, double);
    MEMBER(broadcast_eph_t, crs, double);
    MEMBER(broadcast_eph_t, cuc, double);
    MEMBER(broadcast_eph_t, cus, double);
    MEMBER(broadcast_eph_t, cic, double);
    MEMBER(broadcast_eph_t, cis, double);
    MEMBER(broadcast_eph_t, toes, double);
    MEMBER(broadcast_eph_t, fit, double);
    MEMBER(broadcast_eph_t, f0, double);
    MEMBER(broadcast_eph_t, f1, double);
    MEMBER(broadcast_eph_t, f2, double);
    MEMBER(broadcast_eph_t, tgd, double[6]);

    MEMBER(glonass_eph_t, sat, int);
    MEMBER(glonass_eph_t, iode, int);
    MEMBER(glonass_eph_t, frq, int);
    MEMBER(glonass_eph_t, svh, int);
    MEMBER(glonass_eph_t, sva, int);
    MEMBER(glonass_eph_t, age, int);
    MEMBER(glonass_eph_t, toe, t3);
    MEMBER(glonass_eph_t, tof, t3);
    MEMBER(glonass_eph_t, pos, double[3]);
    MEMBER(glonass_eph_t, vel, double[3]);
    MEMBER(glonass_eph_t, acc, double[3]);
    MEMBER(glonass_eph_t, taun, double);
    MEMBER(glonass_eph_t, gamn, double);
    MEMBER(glonass_eph_t, dtaun, double);

    MEMBER(sbas_eph_t, sat, int);
    MEMBER(sbas_eph_t, t0, t3);
    MEMBER(sbas_eph_t, tof, t3);
    MEMBER(sbas_eph_t, sva, int);
    MEMBER(sbas_eph_t, svh, int);
    MEMBER(sbas_eph_t, pos, double[3]);
    MEMBER(sbas_eph_t, vel, double[3]);
    MEMBER(sbas_eph_t, acc, double[3]);
    MEMBER(sbas_eph_t, af0, double);
    MEMBER(sbas_eph_t, af1, double);

    MEMBER(almanac_t, sat, int);
    MEMBER(almanac_t, svh, int);
    MEMBER(almanac_t, svconf, int);
    MEMBER(almanac_t, week, int);
    MEMBER(almanac_t, toa, t3);
    MEMBER(almanac_t, A, double);
    MEMBER(almanac_t, e, double);
    MEMBER(almanac_t, i0, double);
    MEMBER(almanac_t, OMG0, double);
    MEMBER(almanac_t, omg, double);
    MEMBER(almanac_t, M0, double);
    MEMBER(almanac_t, OMGd, double);
    MEMBER(almanac_t, toas, double);
    MEMBER(almanac_t, f0, double);
    MEMBER(almanac_t, f1, double);

    MEMBER(lex_eph_t, toe, t3);
    MEMBER(lex_eph_t, tof, t3);
    MEMBER(lex_eph_t, sat, int);
    MEMBER(lex_eph_t, health, u8);
    MEMBER(lex_eph_t, ura, u8);
    MEMBER(lex_eph_t, pos, double[3]);
    MEMBER(lex_eph_t, vel, double[3]);
    MEMBER(lex_eph_t, acc, double[3]);
    MEMBER(lex_eph_t, jerk, double[3]);
    MEMBER(lex_eph_t, af0, double);
    MEMBER(lex_eph_t, af1, double);
    MEMBER(lex_eph_t, tgd, double);
    MEMBER(lex_eph_t, isc, double[8]);
    MEMBER(lex_iono_t, t0, t3);
    MEMBER(lex_iono_t, tspan, double);
    MEMBER(lex_iono_t, pos0, double[2]);
    MEMBER(lex_iono_t, coef, double[3][2]);

    MEMBER(sbas_sat_corr_t, sat, int);
    MEMBER(sbas_sat_corr_t, fcorr.t0, t3);
    MEMBER(sbas_sat_corr_t, fcorr.prc, double);
    MEMBER(sbas_sat_corr_t, fcorr.rrc, double);
    MEMBER(sbas_sat_corr_t, fcorr.dt, double);
    MEMBER(sbas_sat_corr_t, fcorr.iodf, int);
    MEMBER(sbas_sat_corr_t, fcorr.udre, int16_t);
    MEMBER(sbas_sat_corr_t, fcorr.ai, int16_t);
    MEMBER(sbas_sat_corr_t, lcorr.t0, t3);
    MEMBER(sbas_sat_corr_t, lcorr.iode, int);
    MEMBER(sbas_sat_corr_t, lcorr.dpos, double[3]);
    MEMBER(sbas_sat_corr_t, lcorr.dvel, double[3]);
    MEMBER(sbas_sat_corr_t, lcorr.daf0, double);
    MEMBER(sbas_sat_corr_t, lcorr.daf1, double);
    MEMBER(sbas_corr_t, iodp, int);
    MEMBER(sbas_corr_t, nsat, int);
    MEMBER(sbas_corr_t, tlat, int);
    MEMBER(sbas_corr_t, sat, sbas_sat_corr_t[81]);
    MEMBER(sbas_iono_band_t, iodi, int);
    MEMBER(sbas_iono_band_t, nigp, int);
    MEMBER(sbas_iono_band_t, igp, sbas_igp_t[201]);
    MEMBER(sbas_igp_t, t0, t3);
    MEMBER(sbas_igp_t, lat, int16_t);
    MEMBER(sbas_igp_t, lon, int16_t);
    MEMBER(sbas_igp_t, give, int16_t);
    MEMBER(sbas_igp_t, delay, float);
    MEMBER(sbas_msg_t, week, int);
    MEMBER(sbas_msg_t, tow, int);
    MEMBER(sbas_msg_t, prn, int);
    MEMBER(sbas_msg_t, msg, u8[29]);
    MEMBER(sbas_msg_list_t, n, int);
    MEMBER(sbas_msg_list_t, nmax, int);
    MEMBER(sbas_msg_list_t, msgs, sbas_msg_t*);

    MEMBER(peph_record_t, time, t3);
    MEMBER(peph_record_t, index, int);
    MEMBER(peph_record_t, pos, double[81][4]);
    MEMBER(peph_record_t, std, float[81][4]);
    MEMBER(pclk_record_t, time, t3);
    MEMBER(pclk_record_t, clk, double[81]);
    MEMBER(pclk_record_t, std, float[81]);
}

TEST(RecordsContract, SsrAntennaAndGrids) {
    MEMBER(ssr_sat_t, t0, t3[10]);
    MEMBER(ssr_sat_t, udi, double[10]);
    MEMBER(ssr_sat_t, iod, int[10]);
    MEMBER(ssr_sat_t, iode, int);
    MEMBER(ssr_sat_t, iodcrc, int);
    MEMBER(ssr_sat_t, ura, int);
    MEMBER(ssr_sat_t, refd, int);
    MEMBER(ssr_sat_t, deph, double[3]);
    MEMBER(ssr_sat_t, ddeph, double[3]);
    MEMBER(ssr_sat_t, dclk, double[3]);
    MEMBER(ssr_sat_t, hrclk, double);
    MEMBER(ssr_sat_t, cbias, float[48]);
    MEMBER(ssr_sat_t, pbias, float[48]);
    MEMBER(ssr_sat_t, disc, int[48]);
    MEMBER(ssr_sat_t, update, u8);
    MEMBER(ssr_sat_t, update_ura, u8);
    MEMBER(ssr_sat_t, orbit_upd, u8);
    MEMBER(ssr_sat_t, clock_upd, u8);
    MEMBER(ssr_sat_t, cbias_upd, u8);
    MEMBER(ssr_sat_t, pbias_upd, u8);
    MEMBER(ssr_sat_t, nsig, int);
    MEMBER(ssr_sat_t, sig_codes, int[48]);
    static_assert(SSR_STEC == 8 && SSR_KINDS == 10);

    MEMBER(sis_entry_t, currsis_tow, double);
    MEMBER(sis_entry_t, currsis, double);
    MEMBER(sis_entry_t, prevsis_tow, double);
    MEMBER(sis_entry_t, prevsis, double);
    MEMBER(sis_entry_t, iode, int);
    MEMBER(sis_entry_t, tow, double);
    MEMBER(sis_entry_t, orbit, double);
    MEMBER(sis_entry_t, clock, double);
    MEMBER(sis_entry_t, sat, int);

    MEMBER(tec_map_t, time, t3);
    MEMBER(tec_map_t, ndata, int[3]);
    MEMBER(tec_map_t, rb, double);
    MEMBER(tec_map_t, lats, double[3]);
    MEMBER(tec_map_t, lons, double[3]);
    MEMBER(tec_map_t, hgts, double[3]);
    MEMBER(tec_map_t, data, double*);
    MEMBER(tec_map_t, rms, float*);

    MEMBER(pcv_record_t, sat, int);
    MEMBER(pcv_record_t, type, char[64]);
    MEMBER(pcv_record_t, code, char[64]);
    MEMBER(pcv_record_t, ts, t3);
    MEMBER(pcv_record_t, te, t3);
    MEMBER(pcv_record_t, off, double[3][3]);
    MEMBER(pcv_record_t, var, double[3][19]);
    MEMBER(pcv_list_t, n, int);
    MEMBER(pcv_list_t, nmax, int);
    MEMBER(pcv_list_t, pcv, pcv_record_t*);

    MEMBER(blq_grid_t, n, int);
    MEMBER(blq_grid_t, pos, double[128][2]);
    MEMBER(blq_grid_t, odisp, double[128][66]);
    MEMBER(erp_record_t, mjd, double);
    MEMBER(erp_record_t, xp, double);
    MEMBER(erp_record_t, yp, double);
    MEMBER(erp_record_t, xpr, double);
    MEMBER(erp_record_t, ypr, double);
    MEMBER(erp_record_t, ut1_utc, double);
    MEMBER(erp_record_t, lod, double);
    MEMBER(erp_table_t, n, int);
    MEMBER(erp_table_t, nmax, int);
    MEMBER(erp_table_t, data, erp_record_t*);

    MEMBER(stec_grid_point_t, lat, double);
    MEMBER(stec_grid_point_t, lon, double);
    MEMBER(stec_grid_point_t, hgt, double);
    MEMBER(stec_grid_point_t, n, int);
    MEMBER(stec_grid_point_t, nmax, int);
    MEMBER(stec_grid_point_t, data, stec_record_t*);
    MEMBER(stec_record_t, time, t3);
    MEMBER(stec_record_t, sat, u8);
    MEMBER(stec_record_t, slip, u8);
    MEMBER(stec_record_t, iono, float);
    MEMBER(stec_record_t, rate, float);
    MEMBER(stec_record_t, aux, float);
    MEMBER(stec_record_t, rms, float);
    MEMBER(stec_record_t, valid, int);
    MEMBER(trop_grid_point_t, n, int);
    MEMBER(trop_grid_point_t, data, trop_record_t*);
    MEMBER(trop_grid_point_t, lat, float);
    MEMBER(trop_grid_point_t, lon, float);
    MEMBER(trop_grid_point_t, hgt, float);
    MEMBER(trop_grid_point_t, nmax, int);
    MEMBER(trop_record_t, time, t3);
    MEMBER(trop_record_t, flag, int);
    MEMBER(trop_record_t, aux, float);
    MEMBER(trop_record_t, acc, float);
    MEMBER(trop_record_t, wet, float);
    MEMBER(trop_record_t, total, float);

    MEMBER(isb_record_t, isb, double[3][3][2]);
    MEMBER(isb_record_t, rcv1, char[21]);
    MEMBER(isb_record_t, rcv2, char[21]);
    MEMBER(l2c_table_t, n, int);
    MEMBER(l2c_table_t, type, char[100][64]);
    MEMBER(l2c_table_t, shift, double[100]);
}

TEST(RecordsContract, NavigationData) {
    MEMBER(nav_data_t, n, int);
    MEMBER(nav_data_t, nmax, int);
    MEMBER(nav_data_t, eph, broadcast_eph_t*);
    MEMBER(nav_data_t, ng, int);
    MEMBER(nav_data_t, ngmax, int);
    MEMBER(nav_data_t, geph, glonass_eph_t*);
    MEMBER(nav_data_t, ns, int);
    MEMBER(nav_data_t, nsmax, int);
    MEMBER(nav_data_t, seph, sbas_eph_t*);
    MEMBER(nav_data_t, ne, int);
    MEMBER(nav_data_t, nemax, int);
    MEMBER(nav_data_t, peph, peph_record_t*);
    MEMBER(nav_data_t, nc, int);
    MEMBER(nav_data_t, ncmax, int);
    MEMBER(nav_data_t, pclk, pclk_record_t*);
    MEMBER(nav_data_t, na, int);
    MEMBER(nav_data_t, alm, almanac_t[81]);
    MEMBER(nav_data_t, nt, int);
    MEMBER(nav_data_t, tec, tec_map_t*);
    MEMBER(nav_data_t, nn, int);
    MEMBER(nav_data_t, blq_grid, blq_grid_t* [32]);
    MEMBER(nav_data_t, stec, stec_grid_point_t*);
    MEMBER(nav_data_t, trop, trop_grid_point_t*);
    MEMBER(nav_data_t, stec_ch, stec_grid_point_t* [2]);
    MEMBER(nav_data_t, trop_ch, trop_grid_point_t* [2]);
    MEMBER(nav_data_t, erp, erp_table_t);
    MEMBER(nav_data_t, utc_gps, double[4]);
    MEMBER(nav_data_t, utc_gal, double[4]);
    MEMBER(nav_data_t, utc_qzs, double[4]);
    MEMBER(nav_data_t, utc_cmp, double[4]);
    MEMBER(nav_data_t, utc_glo, double[4]);
    MEMBER(nav_data_t, ion_gps, double[8]);
    MEMBER(nav_data_t, ion_gal, double[4]);
    MEMBER(nav_data_t, ion_qzs, double[8]);
    MEMBER(nav_data_t, ion_cmp, double[8]);
    MEMBER(nav_data_t, leaps, int);
    MEMBER(nav_data_t, lam, double[81][3]);
    MEMBER(nav_data_t, cbias, double[81][3]);
    MEMBER(nav_data_t, wlbias, double[81]);
    MEMBER(nav_data_t, glo_cpbias, double[4]);
    MEMBER(nav_data_t, pcvs, pcv_record_t[81]);
    MEMBER(nav_data_t, sbas_corr, sbas_corr_t);
    MEMBER(nav_data_t, sbas_iono, sbas_iono_band_t[11]);
    MEMBER(nav_data_t, ssr, ssr_sat_t[81]);
    MEMBER(nav_data_t, ssr_ch, ssr_sat_t[2][81]);
    MEMBER(nav_data_t, lexeph, lex_eph_t[81]);
    MEMBER(nav_data_t, lexion, lex_iono_t);
    MEMBER(nav_data_t, corr_mode, int);
    MEMBER(nav_data_t, l2c, l2c_table_t);
    MEMBER(nav_data_t, isb_n, int);
    MEMBER(nav_data_t, isb_nmax, int);
    MEMBER(nav_data_t, isb, isb_record_t*);
    MEMBER(nav_data_t, rcv[0].bias.isb, double[3][3][2]);
    MEMBER(nav_data_t, facility, int[2]);
    MEMBER(nav_data_t, grid_changed, int);
    MEMBER(nav_data_t, filter_reset, int);
    MEMBER(nav_data_t, trop_grid_status, int);
    static_assert(CORR_MODE_CSSR == 5);

    // A channel's corrections move as one block copy.
    auto nav = std::unique_ptr<nav_data_t, decltype(&std::free)>(
        static_cast<nav_data_t*>(std::calloc(1, sizeof(nav_data_t))), &std::free);
    ASSERT_TRUE(nav);
    nav->ssr_ch[1][68].dclk[0] = 1.25;
    nav->ssr_ch[1][68].sig_codes[0] = 25;
    std::memcpy(nav->ssr, nav->ssr_ch[1], sizeof nav->ssr);
    EXPECT_EQ(nav->ssr[68].dclk[0], 1.25);
    EXPECT_EQ(nav->ssr[68].sig_codes[0], 25);
}

TEST(RecordsContract, Options) {
    MEMBER(option_entry_t, name, const char*);
    MEMBER(option_entry_t, type, int);
    MEMBER(option_entry_t, target, void*);
    MEMBER(option_entry_t, comment, const char*);

    MEMBER(proc_options_t, posmode, int);
    MEMBER(proc_options_t, soltype, int);
    MEMBER(proc_options_t, frequency, int);
    MEMBER(proc_options_t, navsys, int);
    MEMBER(proc_options_t, elmask, double);
    MEMBER(proc_options_t, snrmask, snr_mask_t);
    MEMBER(proc_options_t, sateph, int);
    MEMBER(proc_options_t, armode, int);
    MEMBER(proc_options_t, gloarmode, int);
    MEMBER(proc_options_t, qzsarmode, int);
    MEMBER(proc_options_t, aroutcnt, int);
    MEMBER(proc_options_t, arlockcnt, int);
    MEMBER(proc_options_t, arminfix, int);
    MEMBER(proc_options_t, armaxdelsat, int);
    MEMBER(proc_options_t, ionoopt, int);
    MEMBER(proc_options_t, tropopt, int);
    MEMBER(proc_options_t, dynamics, int);
    MEMBER(proc_options_t, tidecorr, int);
    MEMBER(proc_options_t, niter, int);
    MEMBER(proc_options_t, floatcnt, int);
    MEMBER(proc_options_t, base_pos_source, int);
    MEMBER(proc_options_t, rover_pos_source, int);
    MEMBER(proc_options_t, maxobsloss, double);
    MEMBER(proc_options_t, prnadpt, int);
    MEMBER(proc_options_t, eratio, double[4]);  // [3]: the leading code error factor
    MEMBER(proc_options_t, err, double[6]);     // errphase, errphaseel, errphasebl, errdoppler, ...
    MEMBER(proc_options_t, std, double[3]);
    MEMBER(proc_options_t, prn, double[8]);
    MEMBER(proc_options_t, clkstab, double);
    MEMBER(proc_options_t, arthres, double[4]);
    MEMBER(proc_options_t, arelmask, double);
    MEMBER(proc_options_t, elmaskhold, double);
    MEMBER(proc_options_t, varholdamb, double);
    MEMBER(proc_options_t, slipthres, double);
    MEMBER(proc_options_t, maxage, double);
    MEMBER(proc_options_t, rejionno, double[5]);
    MEMBER(proc_options_t, ru, double[3]);
    MEMBER(proc_options_t, rb, double[3]);
    MEMBER(proc_options_t, anttype, char[2][64]);
    MEMBER(proc_options_t, antdel, double[2][3]);
    MEMBER(proc_options_t, pcvr, pcv_record_t[2]);
    MEMBER(proc_options_t, exsats, u8[81]);
    MEMBER(proc_options_t, posopt, int[13]);
    MEMBER(proc_options_t, odisp, double[2][66]);
    MEMBER(proc_options_t, exterr, exterr_t);
    MEMBER(proc_options_t, rectype, char[2][64]);
    MEMBER(proc_options_t, isb, int);
    MEMBER(proc_options_t, phasshft, int);
    MEMBER(proc_options_t, tconstiono, double);
    MEMBER(proc_options_t, l6mrg, int);
    MEMBER(proc_options_t, known_pos, double[3]);
    static_assert(offsetof(proc_options_t, known_pos) + sizeof(double[3]) == sizeof(proc_options_t),
                  "the known rover position is the last member");
    MEMBER(exterr_t, ena, int[4]);
    MEMBER(exterr_t, cerr, double[4][6]);
    MEMBER(exterr_t, perr, double[4][6]);
    MEMBER(exterr_t, gpsglob, double[3]);
    MEMBER(exterr_t, gloicb, double[3]);

    MEMBER(sol_options_t, solformat, int);
    MEMBER(sol_options_t, trace, int);
    MEMBER(sol_options_t, nmeaintv, double[2]);
    MEMBER(sol_options_t, fieldsep, char[64]);
    MEMBER(sol_options_t, prog, char[64]);

    MEMBER(file_options_t, satantfile, char[1024]);
    MEMBER(file_options_t, rcvantfile, char[1024]);
    MEMBER(file_options_t, blqfile, char[1024]);
    MEMBER(file_options_t, tracefile, char[1024]);
    MEMBER(file_options_t, cssrgridfile, char[1024]);
    static_assert(sizeof(file_options_t) == 15 * 1024);
}

TEST(RecordsContract, FilterState) {
    MEMBER(rtk_state_t, sol, solution_t);
    MEMBER(rtk_state_t, rb, double[6]);
    MEMBER(rtk_state_t, nx, int);
    MEMBER(rtk_state_t, n_fix, int);
    MEMBER(rtk_state_t, tt, double);
    MEMBER(rtk_state_t, x, double*);
    MEMBER(rtk_state_t, P, double*);
    MEMBER(rtk_state_t, Q, double*);
    MEMBER(rtk_state_t, x_fix, double*);
    MEMBER(rtk_state_t, P_fix, double*);
    MEMBER(rtk_state_t, fix_epochs, int);
    MEMBER(rtk_state_t, bias_offset, double);
    MEMBER(rtk_state_t, amb_ctl, amb_ctl_t[81]);
    MEMBER(rtk_state_t, sat_status, sat_status_t[81]);
    MEMBER(rtk_state_t, error_len, int);
    MEMBER(rtk_state_t, error_text, char[4096]);
    MEMBER(rtk_state_t, opt, proc_options_t);
    static_assert(offsetof(rtk_state_t, sol) == 0, "the solution is the first member");

    MEMBER(sat_status_t, sys, u8);
    MEMBER(sat_status_t, spp_used, u8);
    MEMBER(sat_status_t, azel, double[2]);
    MEMBER(sat_status_t, code_resid, double[3]);
    MEMBER(sat_status_t, phase_resid, double[3]);
    MEMBER(sat_status_t, vsat, u8[3]);
    MEMBER(sat_status_t, corr_ch, u8[3]);
    MEMBER(sat_status_t, snr, u8[3]);
    MEMBER(sat_status_t, fix, u8[3]);
    MEMBER(sat_status_t, slip, u8[3]);
    MEMBER(sat_status_t, lock, int[3]);
    MEMBER(sat_status_t, outc, uint32_t[3]);
    MEMBER(sat_status_t, slip_count, uint32_t[3]);
    MEMBER(sat_status_t, reject_count, uint32_t[3]);
    MEMBER(sat_status_t, gf, double);
    MEMBER(sat_status_t, gf_l5, double);
    MEMBER(sat_status_t, phw, double);
    MEMBER(sat_status_t, phase_time, t3[2][3]);
    MEMBER(sat_status_t, phase_last, double[2][3]);
    MEMBER(sat_status_t, amb_reset, int[3]);
    MEMBER(sat_status_t, code, u8[3]);

    MEMBER(amb_ctl_t, epoch, t3[4]);
    MEMBER(amb_ctl_t, fix_count, int);
    MEMBER(amb_ctl_t, flags, u8[81]);
    MEMBER(amb_ctl_t, n, double[4]);
    MEMBER(amb_ctl_t, lc_mean, double[4]);
    MEMBER(amb_ctl_t, lc_var, double[4]);
}

TEST(RecordsContract, RtcmControlBlock) {
    MEMBER(rtcm_ctl_t, staid, int);
    MEMBER(rtcm_ctl_t, stah, int);
    MEMBER(rtcm_ctl_t, seqno, int);
    MEMBER(rtcm_ctl_t, msg_text_on, int);
    MEMBER(rtcm_ctl_t, time, t3);
    MEMBER(rtcm_ctl_t, start_time, t3);
    MEMBER(rtcm_ctl_t, obs, obs_set_t);
    MEMBER(rtcm_ctl_t, nav, nav_data_t);
    MEMBER(rtcm_ctl_t, station, station_info_t);
    MEMBER(rtcm_ctl_t, dgps_out, dgps_correction_t*);
    MEMBER(rtcm_ctl_t, ssr, ssr_sat_t[81]);
    MEMBER(rtcm_ctl_t, special_msg, char[128]);
    MEMBER(rtcm_ctl_t, msg_text, char[256]);
    MEMBER(rtcm_ctl_t, sig_text, char[6][128]);
    MEMBER(rtcm_ctl_t, obs_complete, int);
    MEMBER(rtcm_ctl_t, eph_sat, int);
    MEMBER(rtcm_ctl_t, phase_prev, double[81][3]);
    MEMBER(rtcm_ctl_t, lock_prev, uint16_t[81][3]);
    MEMBER(rtcm_ctl_t, loss_count, uint16_t[81][3]);
    MEMBER(rtcm_ctl_t, lock_time, t3[81][3]);
    MEMBER(rtcm_ctl_t, frame_bytes, int);
    MEMBER(rtcm_ctl_t, bit_pos, int);
    MEMBER(rtcm_ctl_t, len, int);
    MEMBER(rtcm_ctl_t, cssr_bits, int);
    MEMBER(rtcm_ctl_t, frame_buf, u8[1200]);
    MEMBER(rtcm_ctl_t, rtcm2_word, uint32_t);
    MEMBER(rtcm_ctl_t, count2, uint32_t[100]);
    MEMBER(rtcm_ctl_t, count3, uint32_t[300]);
    MEMBER(rtcm_ctl_t, rcv_opt, char[256]);
    MEMBER(rtcm_ctl_t, ctype, int);
    MEMBER(rtcm_ctl_t, subtype, int);
    MEMBER(rtcm_ctl_t, week, int[12]);
    MEMBER(rtcm_ctl_t, obstime, t3[12]);
    MEMBER(rtcm_ctl_t, prev_tow, int[12]);
    MEMBER(rtcm_ctl_t, hour_base, int);
    MEMBER(rtcm_ctl_t, stec_poly, stec_poly_t[32]);
    MEMBER(rtcm_ctl_t, atmos, atmos_record_t[32]);
    // The codec's fields come before the CSSR working area.
    static_assert(offsetof(rtcm_ctl_t, rcv_opt) < offsetof(rtcm_ctl_t, ctype));

    MEMBER(stec_poly_t, C00, double[32]);
    MEMBER(stec_poly_t, C01, double[32]);
    MEMBER(stec_poly_t, C10, double[32]);
    MEMBER(stec_poly_t, C11, double[32]);
    MEMBER(stec_poly_t, C02, double[32]);
    MEMBER(stec_poly_t, C20, double[32]);
    MEMBER(atmos_record_t, time, t3);
    MEMBER(atmos_record_t, ngp, int);
    MEMBER(atmos_record_t, grid, double[128][3]);
    MEMBER(atmos_record_t, total, float[128]);
    MEMBER(atmos_record_t, wet, float[128]);
    MEMBER(atmos_record_t, nsat, int[128]);
    MEMBER(atmos_record_t, sat, int[128][32]);
    MEMBER(atmos_record_t, stec0, float[128][32]);
    MEMBER(atmos_record_t, stec, float[128][32]);

    MEMBER(station_info_t, name, char[64]);
    MEMBER(station_info_t, marker, char[64]);
    MEMBER(station_info_t, antdes, char[64]);
    MEMBER(station_info_t, antsno, char[64]);
    MEMBER(station_info_t, rectype, char[64]);
    MEMBER(station_info_t, recver, char[64]);
    MEMBER(station_info_t, recsno, char[64]);
    MEMBER(station_info_t, antsetup, int);
    MEMBER(station_info_t, itrf, int);
    MEMBER(station_info_t, position_kind, int);
    MEMBER(station_info_t, delta_type, int);
    MEMBER(station_info_t, pos, double[3]);
    MEMBER(station_info_t, del, double[3]);
    MEMBER(station_info_t, hgt, double);
    MEMBER(station_info_t, bias, isb_block_t);
    MEMBER(station_info_t, phase_shift, phase_shift_table_t);
    MEMBER(phase_shift_table_t, n, int);
    MEMBER(phase_shift_table_t, nmax, int);
    MEMBER(phase_shift_table_t, data, phase_shift_record_t*);
    MEMBER(phase_shift_record_t, sys, int);
    MEMBER(phase_shift_record_t, code, u8);
    MEMBER(phase_shift_record_t, shift, double);
    MEMBER(phase_shift_record_t, nsat, int);
    MEMBER(phase_shift_record_t, sats, u8[32]);
    MEMBER(dgps_correction_t, t0, t3);
    MEMBER(dgps_correction_t, prc, double);
    MEMBER(dgps_correction_t, rrc, double);
    MEMBER(dgps_correction_t, iod, int);
    MEMBER(dgps_correction_t, udre, double);

    // A zeroed block on the heap is a valid empty decoder.
    auto rtcm = std::unique_ptr<rtcm_ctl_t, decltype(&std::free)>(
        static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t))), &std::free);
    ASSERT_TRUE(rtcm);
    EXPECT_EQ(rtcm->obs.n, 0);
    EXPECT_EQ(rtcm->nav.eph, nullptr);
    EXPECT_EQ(rtcm->dgps_out, nullptr);
}

}  // namespace
}  // namespace korvane::clas
