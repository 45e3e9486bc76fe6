// The PPP filter's epoch: time update of every state group with slip, outage and phase-code jump
// handling, the eclipse test, the measurement update and the solution.
#include <cmath>
#include <cstring>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/sbas.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/ppp.h"
#include "clas/filters/solution_status.h"
#include "clas/filters/state_init.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

// Size of the fixed bias array in udbias_ppp. Loops that index that array must take their bound
// from obs_count.
constexpr int kMaxObs = 1024;
constexpr double kVarPosInit = 100.0 * 100.0;               // m²
// A standard deviation of 0.1 mm, which in effect holds the position at its given coordinates.
constexpr double kVarPosFixed = 1e-8;                       // m²
constexpr double kVarClock = 100.0 * 100.0;                 // m²
constexpr double kVarBiasInit = 100.0 * 100.0;              // m²
constexpr double kGradientInit = 1e-6;                      // m, and m² as its variance
// Half a millisecond of light travel, about 149,896 m, so a clock jump of a full millisecond
// (299,792 m) exceeds it.
constexpr double kPhaseCodeJump = 0.0005 * SPEED_OF_LIGHT;  // m
constexpr double kEarthRadius = 6378137.0;                  // m

int obs_count(int n) { return n < kMaxObs ? n : kMaxObs; }

// Fixed mode rewrites the known coordinates every epoch. Static mode seeds the position once from
// sol.rr and then carries it over with no noise added here. The remaining modes reseed it from
// sol.rr every epoch with a 100 m standard deviation, so no position memory is kept. sol.rr must
// therefore hold an approximate position before pppos runs.
void udpos_ppp(rtk_state_t* rtk) {
    trace_log(3, "udpos_ppp:\n");
    const proc_options_t* opt = &rtk->opt;
    if (opt->posmode == PMODE_PPP_FIXED) {
        for (int i = 0; i < 3; i++) init_state(rtk, opt->ru[i], kVarPosFixed, i);
        return;
    }
    // Three exact zeros mean the position was never started.
    if (rtk->x[0] == 0.0 && rtk->x[1] == 0.0 && rtk->x[2] == 0.0) {
        for (int i = 0; i < 3; i++) init_state(rtk, rtk->sol.rr[i], kVarPosInit, i);
    }
    if (opt->posmode == PMODE_PPP_STATIC) return;
    for (int i = 0; i < 3; i++) init_state(rtk, rtk->sol.rr[i], kVarPosInit, i);
}

// Restarts the three clock states every epoch, since a receiver clock is too erratic to predict.
// States are in metres: a dtr of 1 microsecond becomes about 299.8 m.
void udclk_ppp(rtk_state_t* rtk) {
    trace_log(3, "udclk_ppp:\n");
    const int np = ppp_position_count(&rtk->opt);
    for (int j = 0; j < 3; j++) {
        double dtr = rtk->sol.dtr[0];
        // sol.dtr[1] and sol.dtr[2] are offsets relative to dtr[0], so they are added to it. With
        // precise ephemerides all three states start from dtr[0] alone.
        if (j > 0 && rtk->opt.sateph != EPHOPT_PREC) dtr += rtk->sol.dtr[j];
        init_state(rtk, SPEED_OF_LIGHT * dtr, kVarClock, np + j);
    }
}

// A zero state marks the delay as not started: it then takes the model's value and variance. Later
// epochs leave the value alone and only widen its variance as a random walk.
void udtrop_ppp(rtk_state_t* rtk) {
    trace_log(3, "udtrop_ppp:\n");
    const proc_options_t* opt = &rtk->opt;
    const int it = ppp_trop_index(opt);
    const int nx = rtk->nx;
    if (rtk->x[it] == 0.0) {
        double pos[3], var = 0.0;
        // Elevation of 90 degrees, so the model's slant delay is the zenith delay itself.
        const double azel[2] = {0.0, kPi / 2.0};
        ecef_to_geodetic(rtk->sol.rr, pos);
        const double ztd = sbstropcorr(rtk->sol.time, pos, azel, &var);
        init_state(rtk, ztd, var, it);
        if (opt->tropopt == TROPOPT_ESTG) {
            for (int i = it + 1; i < it + 3; i++) init_state(rtk, kGradientInit, kGradientInit, i);
        }
        return;
    }
    // Variance grows with elapsed time, whichever way time runs. With prn[2] = 1e-4 and 30 s, q is
    // 3e-7 m², and each gradient gets a hundredth of that.
    const double q = opt->prn[2] * opt->prn[2] * std::fabs(rtk->tt);
    rtk->P[it + it * nx] += q;
    if (opt->tropopt == TROPOPT_ESTG) {
        for (int i = it + 1; i < it + 3; i++) rtk->P[i + i * nx] += 0.01 * q;
    }
}

void detslp_ll(rtk_state_t* rtk, const obs_record_t* obs, int n) {
    trace_log(3, "detslp_ll: n=%d\n", n);
    for (int i = 0; i < obs_count(n); i++) {
        for (int f = 0; f < rtk->opt.frequency; f++) {
            // Only the two low bits of the indicator count: values 1, 2 and 3 flag a slip, while 4
            // does not. Without a phase there is nothing to flag.
            if (obs[i].L[f] == 0.0 || !(obs[i].LLI[f] & 3)) continue;
            trace_log(3, "detslp_ll: slip detected sat=%2d f=%d\n", obs[i].sat, f + 1);
            rtk->sat_status[obs[i].sat - 1].slip[f] = 1;
        }
    }
}

// Compares each satellite's geometry-free phase with the last one stored, which may be several
// epochs old because epochs without both phases leave it untouched. One cycle lost on both GPS
// carriers still shows, as 0.190 - 0.244 = -0.054 m.
void detslp_gf(rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav) {
    trace_log(3, "detslp_gf: n=%d\n", n);
    for (int i = 0; i < obs_count(n); i++) {
        const double g1 = ppp_geometry_free(obs + i, nav);
        if (g1 == 0.0) continue;
        sat_status_t& ss = rtk->sat_status[obs[i].sat - 1];
        const double g0 = ss.gf;
        // Stored before the test, so after a slip the new level becomes the reference and the same
        // jump is not reported again next epoch.
        ss.gf = g1;
        trace_log(4, "detslip_gf: sat=%2d gf0=%8.3f gf1=%8.3f\n", obs[i].sat, g0, g1);
        if (g0 != 0.0 && std::fabs(g1 - g0) > rtk->opt.slipthres) {
            trace_log(3, "detslip_gf: slip detected sat=%2d gf=%8.3f->%8.3f\n", obs[i].sat, g0, g1);
            // The combination can't tell which carrier slipped, so every frequency is flagged.
            for (int f = 0; f < rtk->opt.frequency; f++) ss.slip[f] |= 1;
        }
    }
}

// Works in a fixed order: slips are cleared and detected afresh, long-unseen biases dropped, a
// jump common to all satellites absorbed, and only then are missing or slipped biases restarted.
// Absorbing the jump first keeps the carried biases, which would otherwise all disagree with the
// new code level.
void udbias_ppp(rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav) {
    trace_log(3, "udbias  : n=%d\n", n);
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx;
    for (sat_status_t& ss : rtk->sat_status) {
        for (int f = 0; f < opt->frequency; f++) ss.slip[f] = 0;
    }
    detslp_ll(rtk, obs, n);
    detslp_gf(rtk, obs, n, nav);

    for (int sat = 1; sat <= SAT_COUNT; sat++) {
        // Every satellite's counter goes up here and pppos zeroes it for those used. With aroutcnt
        // = 5, the sixth epoch after the last use finds 6 > 5 and clears the bias, so a returning
        // satellite starts afresh below.
        if (++rtk->sat_status[sat - 1].outc[0] > static_cast<uint32_t>(opt->aroutcnt)) {
            init_state(rtk, 0.0, 0.0, ppp_bias_index(opt, sat));
        }
    }

    double pos[3];
    ecef_to_geodetic(rtk->sol.rr, pos);
    const int m = obs_count(n);
    double bias[kMaxObs];
    double offset = 0.0;
    int count = 0;
    for (int i = 0; i < m; i++) {
        const int sat = obs[i].sat;
        const sat_status_t& ss = rtk->sat_status[sat - 1];
        double meas[2], var[2];
        // Zero stands for no usable measurement, and the last loop relies on it to skip the
        // restart.
        bias[i] = 0.0;
        if (!corrmeas(obs + i, nav, pos, ss.azel, opt, nullptr, nullptr, 0.0, meas, var)) continue;
        bias[i] = meas[0] - meas[1];
        const double xb = rtk->x[ppp_bias_index(opt, sat)];
        // Unstarted or slipped biases are left out of the average, as their difference would not
        // reflect a common jump.
        if (xb == 0.0 || ss.slip[0] || ss.slip[1]) continue;
        offset += bias[i] - xb;
        count++;
    }
    // At least two satellites must contribute, so a single bad one cannot shift the whole set.
    if (count >= 2 && std::fabs(offset / count) > kPhaseCodeJump) {
        const double mean = offset / count;
        for (int sat = 1; sat <= SAT_COUNT; sat++) {
            const int j = ppp_bias_index(opt, sat);
            // Biases of satellites not observed now are shifted too, keeping them level with the
            // rest. Zeros are skipped because they mean unstarted.
            if (rtk->x[j] != 0.0) rtk->x[j] += mean;
        }
        trace_log(2, "phase-code jump corrected: %s n=%2d dt=%12.9fs\n", time_text(rtk->sol.time, 0), count,
                  mean / SPEED_OF_LIGHT);
    }
    for (int i = 0; i < m; i++) {
        const int sat = obs[i].sat;
        const int j = ppp_bias_index(opt, sat);
        const sat_status_t& ss = rtk->sat_status[sat - 1];
        rtk->P[j + j * nx] += opt->prn[0] * opt->prn[0] * std::fabs(rtk->tt);
        // Keeps a running bias that has no slip on the first two frequencies. Anything else
        // restarts from this epoch's phase minus code, provided there is one.
        if ((rtk->x[j] != 0.0 && !ss.slip[0] && !ss.slip[1]) || bias[i] == 0.0) continue;
        init_state(rtk, bias[i], kVarBiasInit, j);
        trace_log(5, "udbias_ppp: sat=%2d bias=%.3f\n", sat, bias[i]);
    }
}

void udstate_ppp(rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav) {
    trace_log(3, "udstate_ppp: n=%d\n", n);
    udpos_ppp(rtk);
    udclk_ppp(rtk);
    if (rtk->opt.tropopt == TROPOPT_EST || rtk->opt.tropopt == TROPOPT_ESTG) udtrop_ppp(rtk);
    udbias_ppp(rtk, obs, n, nav);
}

// Drops (zeroes the position of) satellites of the old GPS blocks inside the Earth's shadow.
void testeclipse(const obs_record_t* obs, int n, const nav_data_t* nav, double* rs) {
    trace_log(3, "testeclipse:\n");
    if (n <= 0) return;
    double rsun[3], esun[3];
    const double erp[3] = {0.0, 0.0, 0.0};
    sunmoonpos(gpst_to_utc(obs[0].time), erp, rsun, nullptr, nullptr);
    vec_unit3(rsun, esun);
    for (int i = 0; i < n; i++) {
        const char* type = nav->pcvs[obs[i].sat - 1].type;
        // A satellite with no block type goes through the shadow test as well; only a known type
        // other than BLOCK IIA is spared.
        if (type[0] != '\0' && !std::strstr(type, "BLOCK IIA")) continue;
        double* r = rs + i * 6;
        const double rn = vec_norm(r, 3);
        if (rn <= 0.0) continue;
        double cosa = vec_dot(r, esun, 3) / rn;
        // Rounding can push the cosine just past 1, for which acos would return NaN.
        cosa = cosa < -1.0 ? -1.0 : (cosa > 1.0 ? 1.0 : cosa);
        const double ang = std::acos(cosa);
        // The shadow is taken as a cylinder of Earth's radius behind the Earth, and rn * sin(ang)
        // is the distance from its axis. At a GPS orbit radius of about 26,560 km, only angles
        // beyond roughly 166 degrees from the Sun fall inside.
        if (ang < kPi / 2.0 || rn * std::sin(ang) > kEarthRadius) continue;
        trace_log(2, "eclipsing sat excluded %s sat=%2d\n", time_text(obs[0].time, 0), obs[i].sat);
        for (int j = 0; j < 3; j++) r[j] = 0.0;
    }
}

void trace_states(int level, const char* head, const rtk_state_t* rtk, const double* x) {
    if (!trace_enabled(level)) return;
    trace_log(level, "%s", head);
    // The index of the first satellite's bias equals the number of states before it, so the biases
    // are not printed.
    trace_matrix(level, x, 1, ppp_bias_index(&rtk->opt, 1), 8, 3);
}

}  // namespace

// Difference of the first two phases in metres. Range, clocks and troposphere cancel, leaving the
// ionosphere and the ambiguities. Zero means a phase or wavelength is missing, and callers must
// treat it as no data.
double ppp_geometry_free(const obs_record_t* obs, const nav_data_t* nav) {
    const double* lam = nav->lam[obs->sat - 1];
    if (lam[0] == 0.0 || lam[1] == 0.0 || obs->L[0] == 0.0 || obs->L[1] == 0.0) return 0.0;
    return lam[0] * obs->L[0] - lam[1] * obs->L[1];
}

// Runs one epoch: time update, satellite positions, iterated measurement update, optional
// ambiguity fix, then the solution and per-satellite counters. It expects sol to hold this epoch's
// time with an approximate position and clock, and tt the time step. If no iteration succeeds it
// returns early, with the states already moved to the new epoch but the solution fields left as
// they were.
void pppos(rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav) {
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx;
    trace_log(3, "pppos   : nx=%d n=%d\n", nx, n);
    const size_t nn = static_cast<size_t>(n > 0 ? n : 0);
    std::vector<double> rs(nn * 6), dts(nn * 2), var(nn), azel(nn * 2);
    std::vector<int> svh(nn);
    // Cleared for every satellite up front, so an early return does not leave last epoch's fix
    // flags standing.
    for (sat_status_t& ss : rtk->sat_status) ss.fix[0] = 0;

    udstate_ppp(rtk, obs, n, nav);
    trace_states(4, "x(0)=\n", rtk, rtk->x);
    if (n > 0) satposs(obs[0].time, obs, n, nav, opt->sateph, rs.data(), dts.data(), var.data(), svh.data());
    if (opt->posopt[POSOPT_ECLIPSE]) testeclipse(obs, n, nav, rs.data());

    // Room for a phase and a code row per satellite and frequency: two frequencies and 10
    // satellites give 40 rows.
    const size_t nvmax = static_cast<size_t>(opt->frequency) * 2 * nn;
    std::vector<double> v(nvmax), H(nvmax * nx), R(nvmax * nvmax);
    MatrixPtr xp(mat_new(nx, 1)), Pp(mat_new(nx, nx));
    mat_copy(xp.get(), rtk->x, nx, 1);
    bool updated = false;
    for (int iter = 0; iter < opt->niter; iter++) {
        const int nv = res_ppp(obs, n, rs.data(), dts.data(), var.data(), svh.data(), nav, xp.get(), rtk,
                               v.data(), H.data(), R.data(), azel.data());
        if (nv == 0) break;
        // Each pass starts again from the predicted covariance while xp carries over. Reusing the
        // updated covariance would count the same measurements more than once. The copy follows
        // the nv test, so running out of rows keeps the covariance of the last update.
        mat_copy(Pp.get(), rtk->P, nx, nx);
        const int info = kalman_update(xp.get(), Pp.get(), H.data(), v.data(), R.data(), nx, nv);
        if (info) {
            trace_log(2, "ppp filter error %s info=%d\n", time_text(rtk->sol.time, 0), info);
            break;
        }
        char head[32];
        std::snprintf(head, sizeof head, "x(%d)=\n", iter + 1);
        trace_states(4, head, rtk, xp.get());
        updated = true;
    }
    if (!updated) return;

    // Evaluates the residuals once more at the final states. The matrices are not used again, but
    // azel goes on to pppamb.
    res_ppp(obs, n, rs.data(), dts.data(), var.data(), svh.data(), nav, xp.get(), rtk, v.data(), H.data(),
            R.data(), azel.data());
    mat_copy(rtk->x, xp.get(), nx, 1);
    mat_copy(rtk->P, Pp.get(), nx, nx);
    uint8_t stat = SOLQ_PPP;
    // pppamb reads and corrects rtk's own states, so the float result must be copied there first.
    if ((opt->armode == 4 || opt->armode == 5) && pppamb(rtk, obs, n, nav, azel.data())) stat = SOLQ_FIX;

    solution_t& sol = rtk->sol;
    sol.ns = 0;
    for (int i = 0; i < obs_count(n); i++) {
        sat_status_t& ss = rtk->sat_status[obs[i].sat - 1];
        if (!ss.vsat[0]) continue;
        ss.lock[0]++;
        // Undoes the increment made in udbias_ppp, which is what keeps the bias of a satellite in
        // use from being dropped.
        ss.outc[0] = 0;
        ss.fix[0] = 4;
        sol.ns++;
    }
    sol.stat = stat;
    for (int i = 0; i < 3; i++) {
        sol.rr[i] = rtk->x[i];
        sol.qr[i] = static_cast<float>(rtk->P[i + i * nx]);
    }
    // Covariances follow in the order xy, yz, zx, taken from the column-major matrix.
    sol.qr[3] = static_cast<float>(rtk->P[1]);
    sol.qr[4] = static_cast<float>(rtk->P[2 + nx]);
    sol.qr[5] = static_cast<float>(rtk->P[2]);
    // The receiver clocks of a solution are seconds; the states are metres.
    const int np = ppp_position_count(opt);
    sol.dtr[0] = rtk->x[np] / SPEED_OF_LIGHT;
    // Stored relative to the first clock, matching udclk_ppp, which adds it back.
    sol.dtr[1] = (rtk->x[np + 1] - rtk->x[np]) / SPEED_OF_LIGHT;
    for (int i = 0; i < n; i++) {
        sat_status_t& ss = rtk->sat_status[obs[i].sat - 1];
        // The weaker of the two signals is kept, so a missing one, recorded as zero, gives zero.
        ss.snr[0] = obs[i].SNR[0] < obs[i].SNR[1] ? obs[i].SNR[0] : obs[i].SNR[1];
    }
    for (sat_status_t& ss : rtk->sat_status) {
        if (ss.slip[0] & 3) ss.slip_count[0]++;
    }
}

// Level 1 writes the receiver's states, and level 2 adds a line per satellite used in the single
// point solution, provided there is a solution. Columns passed as 0.0 are constants, not
// estimates.
void pppoutsolstat(rtk_state_t* rtk, int level, FILE* fp) {
    if (level < 1 || !fp) return;
    trace_log(3, "pppoutsolstat:\n");
    const proc_options_t* opt = &rtk->opt;
    const double* x = rtk->x;
    int week;
    const double tow = time_to_gps_week(rtk->sol.time, &week);
    const int stat = rtk->sol.stat;
    const int np = ppp_position_count(opt);
    solstat_write(fp, "$POS,%d,%.3f,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n", week, tow, stat, x[0], x[1], x[2],
                  0.0, 0.0, 0.0);
    if (opt->dynamics) {
        double pos[3], vel[3], acc[3];
        ecef_to_geodetic(rtk->sol.rr, pos);
        // Velocity and acceleration are read from states 3 to 8, right after the position, and
        // turned into the local frame at the solution's position.
        ecef_to_local(pos, x + 3, vel);
        ecef_to_local(pos, x + 6, acc);
        solstat_write(fp, "$VELACC,%d,%.3f,%d,%.4f,%.4f,%.4f,%.5f,%.5f,%.5f,%.4f,%.4f,%.4f,%.5f,%.5f,%.5f\n",
                      week, tow, stat, vel[0], vel[1], vel[2], acc[0], acc[1], acc[2], 0.0, 0.0, 0.0, 0.0,
                      0.0, 0.0);
    }
    // Metres become nanoseconds: 299.792 m prints as 1000. The second clock is written in full
    // here, not as the difference kept in sol.dtr[1].
    solstat_write(fp, "$CLK,%d,%.3f,%d,%d,%.3f,%.3f,%.3f,%.3f\n", week, tow, stat, 1,
                  x[np] * 1e9 / SPEED_OF_LIGHT, x[np + 1] * 1e9 / SPEED_OF_LIGHT, 0.0, 0.0);
    if (opt->tropopt == TROPOPT_EST || opt->tropopt == TROPOPT_ESTG) {
        const int it = ppp_trop_index(opt);
        solstat_write(fp, "$TROP,%d,%.3f,%d,%d,%.4f,%.4f\n", week, tow, stat, 1, x[it], 0.0);
        if (opt->tropopt == TROPOPT_ESTG) {
            solstat_write(fp, "$TRPG,%d,%.3f,%d,%d,%.5f,%.5f,%.5f,%.5f\n", week, tow, stat, 1, x[it + 1],
                          x[it + 2], 0.0, 0.0);
        }
    }
    if (stat == SOLQ_NONE || level < 2) return;
    for (int sat = 1; sat <= SAT_COUNT; sat++) {
        const sat_status_t& ss = rtk->sat_status[sat - 1];
        if (!ss.spp_used) continue;
        char id[16];
        sat_index_to_text(sat, id);
        // SNR is stored in quarter units, so 180 prints as 45.
        solstat_write_sat(fp, week, tow, id, 1, ss.azel[0] * kRadToDeg, ss.azel[1] * kRadToDeg,
                          ss.code_resid[0], ss.phase_resid[0], ss.vsat[0], ss.snr[0] * 0.25, ss.fix[0],
                          ss.slip[0] & 3, ss.lock[0], static_cast<int>(ss.outc[0]),
                          static_cast<int>(ss.slip_count[0]), static_cast<int>(ss.reject_count[0]));
    }
}

}  // namespace korvane::clas
