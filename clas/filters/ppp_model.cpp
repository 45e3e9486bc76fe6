// The measurement side of the PPP filter: corrected undifferenced measurements, the estimated
// troposphere and the residuals of one epoch.
#include <cmath>
#include <cstring>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/sbas.h"
#include "clas/estimation/matrix.h"
#include "clas/files/ionex.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/ppp.h"
#include "clas/models/antenna_pcv.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/models/obs_utilities.h"
#include "clas/models/zd_site.h"

namespace korvane::clas {
namespace {

constexpr double kVarCodeModel = 0.3 * 0.3;   // code bias and multipath of the corrected code (m²)
constexpr double kVarIonoNone = 10.0 * 10.0;  // single frequency without an ionosphere model (m²)
constexpr double kVarTropEst = 0.01 * 0.01;   // estimated troposphere model (m²)
constexpr double kHumiditySaas = 0.7;
constexpr double kVarTropSaas = 0.3 * 0.3;
constexpr int kCodeL1C = 1;   // C/A on L1: gets the P1-C1 bias
constexpr int kCodeL2C = 14;  // the L2 code number that gets the P2-C2 bias
// Caps how many observations res_ppp turns into residuals; entries past this index are not visited
// by its satellite loop.
constexpr int kMaxObs = 1024;

// The stored signal strength counts in steps of 0.25, so a stored 160 is tested against the mask
// as 40. The mask also depends on the elevation in azel[1].
bool snr_rejects(const obs_record_t* obs, int slot, const double* azel, const proc_options_t* opt) {
    return snr_mask_rejects(0, slot, azel[1], obs->SNR[slot] * 0.25, &opt->snrmask) != 0;
}

// Ionosphere-free phase and code.
int ifmeas(const obs_record_t* obs, const nav_data_t* nav, const double* azel, const proc_options_t* opt,
           const double* dantr, const double* dants, double phw, double* meas, double* var) {
    trace_log(4, "ifmeas  :\n");
    const int sat = obs->sat;
    // Galileo combines slot 0 with slot 2, the other systems combine slot 0 with slot 1. The same
    // index i must pick wavelength, phase, code, code type and antenna offset, or the combination
    // mixes frequencies.
    const int i = sat_system_of(sat, nullptr) == SYS_GAL ? 2 : 1;
    const double* lam = nav->lam[sat - 1];
    if (lam[0] == 0.0 || lam[i] == 0.0) return 0;
    if (snr_rejects(obs, 0, azel, opt) || snr_rejects(obs, i, azel, opt)) return 0;
    // gamma is the squared wavelength ratio, by which the ionospheric delay grows from the first
    // frequency to the second. Since c1 + c2 = 1 the range is kept, and since c1 + c2 * gamma = 0
    // the first-order delay cancels. For GPS L1/L2, gamma is about 1.647, which gives c1 = 2.546
    // and c2 = -1.546.
    const double gamma = (lam[i] / lam[0]) * (lam[i] / lam[0]);
    const double c1 = gamma / (gamma - 1.0), c2 = -1.0 / (gamma - 1.0);
    const double L1 = obs->L[0] * lam[0], Li = obs->L[i] * lam[i];
    double P1 = obs->P[0], Pi = obs->P[i];
    // An exact zero marks a missing phase or code. All four values are needed, so the test comes
    // before the biases are added, which would hide a zero code.
    if (L1 == 0.0 || Li == 0.0 || P1 == 0.0 || Pi == 0.0) return 0;
    const double* cb = nav->cbias[sat - 1];
    if (obs->code[0] == kCodeL1C) P1 += cb[1];
    if (obs->code[i] == kCodeL2C) Pi += cb[2];
    // Wind-up shifts both carriers by the same number of cycles, so it turns into metres through
    // the same combination of the two wavelengths. The code is not affected by it.
    meas[0] = c1 * L1 + c2 * Li - (c1 * lam[0] + c2 * lam[i]) * phw;
    meas[1] = c1 * P1 + c2 * Pi;
    var[1] = kVarCodeModel;
    // The phase brings no variance of its own here; its noise enters through the elevation model
    // in residual_variance.
    var[0] = 0.0;
    if (opt->sateph == SATEPH_BRDC_SBAS) meas[1] -= cb[1];
    // The antenna offsets differ by frequency and so go through the same c1 and c2 as the
    // measurements. Either pointer may be null, which leaves that antenna uncorrected.
    for (const double* d : {dants, dantr}) {
        if (!d) continue;
        const double dd = c1 * d[0] + c2 * d[i];
        meas[0] -= dd;
        meas[1] -= dd;
    }
    return 1;
}

// The first record of the satellite in array order is taken, whatever its age. Without one the
// result is 0, and sfmeas then applies no group delay.
double first_tgd(const nav_data_t* nav, int sat) {
    for (int i = 0; i < nav->n; i++) {
        if (nav->eph[i].sat == sat) return nav->eph[i].tgd[0];
    }
    return 0.0;
}

// L1 phase and code with an ionosphere model.
int sfmeas(const obs_record_t* obs, const nav_data_t* nav, const double* pos, const double* azel,
           const proc_options_t* opt, const double* dantr, const double* dants, double phw, double* meas,
           double* var) {
    const int sat = obs->sat;
    const double* lam = nav->lam[sat - 1];
    if (lam[0] == 0.0 || obs->L[0] == 0.0 || obs->P[0] == 0.0) return 0;
    if (snr_rejects(obs, 0, azel, opt)) return 0;
    // A zero second wavelength makes gamma 0, so the divisions by 1 - gamma below stay defined.
    const double gamma = (lam[1] / lam[0]) * (lam[1] / lam[0]);
    double p1p2 = nav->cbias[sat - 1][0];
    const int sys = sat_system_of(sat, nullptr);
    // A P1-P2 bias of exactly zero counts as not loaded, and the broadcast group delay stands in
    // for it. The factor 1 - gamma put in here is divided out again in pc, so the code is reduced
    // by c times the delay: 5 ns takes off about 1.5 m.
    if (p1p2 == 0.0 && (sys == SYS_GPS || sys == SYS_GAL || sys == SYS_QZS)) {
        p1p2 = SPEED_OF_LIGHT * first_tgd(nav, sat) * (1.0 - gamma);
    }
    const double pc =
        obs->P[0] + (obs->code[0] == kCodeL1C ? nav->cbias[sat - 1][1] : 0.0) - p1p2 / (1.0 - gamma);

    double ion = 0.0, vion = 0.0;
    int ok = 1;
    switch (opt->ionoopt) {
        case IONOOPT_BRDC:
            ion = klobuchar_delay(obs->time, nav->ion_gps, pos, azel);
            // The broadcast model is trusted to half of its own value: a delay of 4 m gets a
            // variance of 2² = 4 m².
            vion = (0.5 * ion) * (0.5 * ion);
            break;
        case IONOOPT_SBAS:
            ok = sbsioncorr(obs->time, nav, pos, azel, &ion, &vion);
            break;
        case IONOOPT_TEC:
            ok = iontec(obs->time, nav, pos, azel, 1, &ion, &vion);
            break;
        // Without a model the delay stays 0 and the measurement is kept, but its variance of 100
        // m² gives it little weight.
        default:
            vion = kVarIonoNone;
            break;
    }
    if (!ok) {
        trace_log(2, "iono correction error: time=%s sat=%2d ionoopt=%d\n", time_text(obs->time, 2), sat,
                  opt->ionoopt);
        return 0;
    }
    // The ionosphere advances the phase and delays the code by the same amount, hence the opposite
    // signs of ion.
    meas[0] = obs->L[0] * lam[0] + ion - phw * lam[0];
    meas[1] = pc - ion;
    // Both variances are added to what is already there, so they depend on corrmeas having zeroed
    // var. With vion = 4 m² the phase ends at 4 and the code at 4.09.
    var[0] += vion;
    var[1] += kVarCodeModel + vion;
    for (const double* d : {dants, dantr}) {
        if (!d) continue;
        meas[0] -= d[0];
        meas[1] -= d[0];
    }
    return 1;
}

}  // namespace

// Writes phase to index 0 and code to index 1, both in metres, and returns 0 when the satellite
// can't be used this epoch. The outputs are zeroed first because the single-frequency branch
// accumulates its variances.
int corrmeas(const obs_record_t* obs, const nav_data_t* nav, const double* pos, const double* azel,
             const proc_options_t* opt, const double* dantr, const double* dants, double phw, double* meas,
             double* var) {
    trace_log(4, "corrmeas:\n");
    meas[0] = meas[1] = var[0] = var[1] = 0.0;
    if (opt->ionoopt == IONOOPT_IFLC) return ifmeas(obs, nav, azel, opt, dantr, dants, phw, meas, var);
    return sfmeas(obs, nav, pos, azel, opt, dantr, dants, phw, meas, var);
}

// x[0] is the total zenith delay in metres, and x[1] and x[2] are the north and east gradients,
// read only with TROPOPT_ESTG. The hydrostatic part comes from the model and the remainder x[0] -
// zhd is treated as wet. With x[0] = 2.40, zhd = 2.30 and both mapping factors 2.0, the slant
// delay is 4.6 + 0.2 = 4.8 m.
double ppp_trop_delay(gnss_time_t time, const double* pos, const double* azel, const proc_options_t* opt,
                      const double* x, double* dtdx, double* var) {
    const double zazel[2] = {0.0, kPi / 2.0};
    // Zero humidity at an elevation of 90 degrees leaves just the hydrostatic zenith delay.
    const double zhd = trop_delay_model(time, pos, zazel, 0.0);
    double m_w = 0.0;
    const double m_h = tropmapf(time, pos, azel, &m_w);
    // The elevation must be above zero because the cotangent has no finite value at the horizon.
    // Without gradients dtdx[1] and dtdx[2] are not written, so the caller has to clear them.
    if (opt->tropopt == TROPOPT_ESTG && azel[1] > 0.0) {
        const double cotz = 1.0 / std::tan(azel[1]);
        const double grad_n = m_w * cotz * std::cos(azel[0]);
        const double grad_e = m_w * cotz * std::sin(azel[0]);
        m_w += grad_n * x[1] + grad_e * x[2];
        // The gradients act through the wet mapping, so their partials scale with the wet zenith
        // delay and vanish when x[0] equals zhd.
        dtdx[1] = grad_n * (x[0] - zhd);
        dtdx[2] = grad_e * (x[0] - zhd);
    }
    // Set after the gradient step, because the partial against the zenith delay is the full wet
    // mapping including the gradients.
    dtdx[0] = m_w;
    *var = kVarTropEst;
    return m_h * zhd + m_w * (x[0] - zhd);
}

namespace {

// The troposphere of one satellite by the model the options name; dtdx takes the partials of an
// estimated one against its states.
double model_trop(gnss_time_t time, const double* pos, const double* az, const proc_options_t* opt,
                  const double* xt, double* dtdx, double* var) {
    // The default case leaves var and dtdx as they came in; res_ppp passes both zeroed, so no
    // troposphere means no delay and no added variance. The partials are filled in by the two
    // estimating options alone.
    switch (opt->tropopt) {
        case TROPOPT_SAAS:
            *var = kVarTropSaas;
            return trop_delay_model(time, pos, az, kHumiditySaas);
        case TROPOPT_SBAS:
            return sbstropcorr(time, pos, az, var);
        case TROPOPT_EST:
        case TROPOPT_ESTG:
            return ppp_trop_delay(time, pos, az, opt, xt, dtdx, var);
        default:
            return 0.0;
    }
}

// Phase-centre offsets of the satellite's and the receiver's antenna by frequency slot, each as
// the switches allow.
void antenna_offsets(const nav_data_t* nav, const proc_options_t* opt, int sat, const double* rs,
                     const double* rr, const double* az, double* dants, double* dantr) {
    // When the switch is off dants is not touched, so the zeros set by the caller stand for no
    // correction.
    if (opt->posopt[POSOPT_SAT_ANTENNA]) {
        double rsr[3] = {rr[0] - rs[0], rr[1] - rs[1], rr[2] - rs[2]};
        const double nr = vec_norm(rsr, 3), ns = vec_norm(rs, 3);
        // This is the cosine of the nadir angle at the satellite, between the direction to the
        // earth's centre (-rs) and the direction to the receiver (rsr).
        double cosa = -(rsr[0] * rs[0] + rsr[1] * rs[1] + rsr[2] * rs[2]) / (nr * ns);
        // Rounding can push the quotient just past ±1, where acos would return NaN.
        cosa = cosa < -1.0 ? -1.0 : (cosa > 1.0 ? 1.0 : cosa);
        antmodel_s(&nav->pcvs[sat - 1], std::acos(cosa), dants);
    }
    antmodel(&opt->pcvr[0], opt->antdel[0], az, opt->posopt[POSOPT_RCV_ANTENNA], dantr);
}

// Variance of one residual (type 0 phase, 1 code): the elevation model of the measurement error,
// the measurement's own, the satellite's and the troposphere's.
double residual_variance(const proc_options_t* opt, int type, double sinel, double varm, double vare,
                         double vart) {
    // fact scales the standard deviation, so it enters squared. With a = b = 0.003, eratio 100,
    // the ionosphere-free option and 30 degrees elevation, the phase gets 9 * (9e-6 + 36e-6) =
    // 4.05e-4 m² and the code 10000 times that, 4.05 m², before the added terms.
    double fact = type == 0 ? 1.0 : opt->eratio[0];
    if (opt->ionoopt == IONOOPT_IFLC) fact *= 3.0;
    const double a = opt->err[0], b = opt->err[1];
    return fact * fact * (a * a + b * b / (sinel * sinel)) + varm + vare + vart;
}

// One residual (type 0 phase, 1 code) and its design-matrix row h: position, receiver clock,
// estimated troposphere and, for the phase, the satellite's bias.
double residual_row(const proc_options_t* opt, int sat, int type, double meas, double r, double dts,
                    double dtrp, const double* e, const double* dtdx, const double* x, int nx, double* h) {
    const int np = ppp_position_count(opt);
    const int it = ppp_trop_index(opt);
    // The row may still hold a residual that was rejected as an outlier, since res_ppp reuses its
    // place, so it is cleared before filling.
    std::memset(h, 0, sizeof(double) * nx);
    // dts is in seconds and is scaled to metres here, whereas the receiver clock x[np] is already
    // in metres and is subtracted unscaled.
    double vi = meas - (r - SPEED_OF_LIGHT * dts + dtrp);
    // e points from the receiver to the satellite, so moving along it shortens the range; hence
    // the minus sign.
    for (int k = 0; k < 3; k++) h[k] = -e[k];
    vi -= x[np];
    h[np] = 1.0;
    // Only the partials go in here; the delay at the current state is already part of dtrp.
    if (opt->tropopt == TROPOPT_EST) {
        h[it] = dtdx[0];
    } else if (opt->tropopt == TROPOPT_ESTG) {
        for (int k = 0; k < 3; k++) h[it + k] = dtdx[k];
    }
    if (type == 0) {
        const int ib = ppp_bias_index(opt, sat);
        vi -= x[ib];
        h[ib] = 1.0;
    }
    return vi;
}

void trace_model(const double* x, const double* v, const double* H, const double* R, int nx, int nv) {
    if (!trace_enabled(5)) return;
    trace_log(5, "x=\n");
    trace_matrix(5, x, 1, nx, 8, 3);
    trace_log(5, "v=\n");
    trace_matrix(5, v, 1, nv, 8, 3);
    trace_log(5, "H=\n");
    trace_matrix(5, H, nx, nv, 8, 3);
    trace_log(5, "R=\n");
    trace_matrix(5, R, nv, nv, 8, 5);
}

}  // namespace

// Returns the number nv of residuals kept, at most two per satellite. Each row of H takes nx
// consecutive values and R is packed as nv × nv, so the caller must provide room for the largest
// possible nv.
int res_ppp(const obs_record_t* obs, int n, const double* rs, const double* dts, const double* vare,
            const int* svh, const nav_data_t* nav, const double* x, rtk_state_t* rtk, double* v, double* H,
            double* R, double* azel) {
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx;
    const int it = ppp_trop_index(opt);
    trace_log(3, "res_ppp : n=%d nx=%d\n", n, nx);
    // Cleared for all satellites, so that one missing from this epoch doesn't keep its earlier
    // valid flag.
    for (int i = 0; i < SAT_COUNT; i++) rtk->sat_status[i].vsat[0] = 0;

    double rr[3];
    // The tide displacement is applied to a copy, so the state itself stays free of it.
    for (int i = 0; i < 3; i++) rr[i] = x[i];
    tide_displaced(obs, n, nav, opt, 0, rr);
    double pos[3];
    ecef_to_geodetic(rr, pos);

    int nv = 0;
    std::vector<double> vars;
    vars.reserve(2 * static_cast<size_t>(n < kMaxObs ? n : kMaxObs));
    const int nobs = n < kMaxObs ? n : kMaxObs;
    for (int i = 0; i < nobs; i++) {
        const int sat = obs[i].sat;
        sat_status_t& ss = rtk->sat_status[sat - 1];
        // Satellites that the single-point solution did not use are left out here too.
        if (!sat_system_of(sat, nullptr) || !ss.spp_used) continue;
        double e[3];
        const double r = geometric_range(rs + i * 6, rr, e);
        if (r <= 0.0) continue;
        double* az = azel + i * 2;
        if (azimuth_elevation(pos, e, az) < opt->elmask) continue;
        if (sat_excluded(sat, svh[i], opt)) continue;

        double dtdx[3] = {0.0, 0.0, 0.0}, vart = 0.0;
        const double dtrp = model_trop(obs[i].time, pos, az, opt, x + it, dtdx, &vart);
        double dants[FREQ_SLOTS] = {0}, dantr[FREQ_SLOTS] = {0};
        antenna_offsets(nav, opt, sat, rs + i * 6, rr, az, dants, dantr);
        // phw lives in the satellite's status and is handed over by pointer, so its value outlasts
        // the epoch.
        if (opt->posopt[POSOPT_WINDUP]) windupcorr(rtk->sol.time, rs + i * 6, rr, &ss.phw);

        double meas[2], varm[2];
        if (!corrmeas(obs + i, nav, pos, az, opt, dantr, dants, ss.phw, meas, varm)) continue;
        trace_log(5, "sat=%2d azel=%6.1f %5.1f dtrp=%.3f dantr=%6.3f %6.3f dants=%6.3f %6.3f phw=%6.3f\n",
                  sat, az[0] * kRadToDeg, az[1] * kRadToDeg, dtrp, dantr[0], dantr[1], dants[0], dants[1],
                  ss.phw);

        const double sinel = std::sin(az[1]);
        for (int type = 0; type < 2; type++) {
            if (meas[type] == 0.0) continue;
            double* h = H + static_cast<size_t>(nv) * nx;
            const double vi =
                residual_row(opt, sat, type, meas[type], r, dts[i * 2], dtrp, e, dtdx, x, nx, h);
            const double vr = residual_variance(opt, type, sinel, varm[type], vare[i], vart);
            if (type == 0) {
                // The residual is recorded before the outlier test, so a rejected one still shows
                // in the status.
                ss.phase_resid[0] = vi;
            } else {
                ss.code_resid[0] = vi;
            }
            // A limit of zero or less turns the test off. Phase and code are tested separately:
            // with a limit of 30 m, a code residual of 42 m is dropped while the phase of the same
            // satellite can stay.
            if (opt->rejionno[0] > 0.0 && std::fabs(vi) > opt->rejionno[0]) {
                trace_log(2, "ppp outlier rejected %s sat=%2d type=%d v=%.3f\n", time_text(obs[i].time, 0),
                          sat, type, vi);
                ss.reject_count[0]++;
                continue;
            }
            v[nv] = vi;
            vars.push_back(vr);
            nv++;
            if (type == 0) ss.vsat[0] = 1;
        }
    }
    // R can be laid out only once nv is final, which is why the variances wait in vars. Only the
    // diagonal is filled, so the residuals are treated as uncorrelated.
    std::memset(R, 0, sizeof(double) * nv * nv);
    for (int i = 0; i < nv; i++) R[i + i * nv] = vars[i];
    trace_model(x, v, H, R, nx, nv);
    return nv;
}

}  // namespace korvane::clas
