/*
 * Computes signal delays in the ionosphere and troposphere from time, receiver position and
 * satellite direction, with constant tables as the only shared data. For slant wet delays,
 * slant_wet_delay asks tropmapf for a mapping factor; tropmapf checks the height and hands over to
 * niell_mapping, which feeds latitude-interpolated coefficients to the Marini fraction. For zenith
 * delays, mops_trop_delay gets reference weather from mops_met_params and carries it to the
 * receiver's height. Both paths go through latitude_interpolate, so a change there moves both. The
 * Klobuchar and Saastamoinen functions stand alone and return 0 for geometry outside their range.
 */
#include "clas/models/atmosphere.h"

#include <algorithm>
#include <cmath>

#include "clas/base/gnss_time.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

// Broadcast parameters used when a receiver has none: alpha 0-3 (s, s/semicircle^n), beta 0-3.
constexpr double kKlobucharDefault[8] = {1.118e-08, -7.451e-09, -5.961e-08, 1.192e-07,
                                         1.167e5,   -2.294e5,   -1.311e5,   1.049e6};

// Niell (1996) coefficients at latitudes 15, 30, 45, 60, 75 degrees: hydrostatic averages and
// seasonal amplitudes of a, b, c, and the wet a, b, c.
constexpr double kNiellHydroAverage[3][5] = {
    {1.2769934e-3, 1.2683230e-3, 1.2465397e-3, 1.2196049e-3, 1.2045996e-3},
    {2.9153695e-3, 2.9152299e-3, 2.9288445e-3, 2.9022565e-3, 2.9024912e-3},
    {62.610505e-3, 62.837393e-3, 63.721774e-3, 63.824265e-3, 64.258455e-3}};
// The 15-degree column is zero, so at or below that latitude the hydrostatic coefficients have no
// seasonal part.
constexpr double kNiellHydroAmplitude[3][5] = {{0.0, 1.2709626e-5, 2.6523662e-5, 3.4000452e-5, 4.1202191e-5},
                                               {0.0, 2.1414979e-5, 3.0160779e-5, 7.2562722e-5, 11.723375e-5},
                                               {0.0, 9.0128400e-5, 4.3497037e-5, 84.795348e-5, 170.37206e-5}};
constexpr double kNiellWet[3][5] = {{5.8021897e-4, 5.6794847e-4, 5.8118019e-4, 5.9727542e-4, 6.1641693e-4},
                                    {1.4275268e-3, 1.5138625e-3, 1.4572752e-3, 1.5007428e-3, 1.7599082e-3},
                                    {4.3472961e-2, 4.6729510e-2, 4.3908931e-2, 4.4626982e-2, 5.4736038e-2}};
constexpr double kNiellHeight[3] = {2.53e-5, 5.49e-3, 1.14e-3};

// Value at latitude latd (degrees) of a row tabulated at 15, 30, ..., 75: constant outside,
// linear in between.
double latitude_interpolate(const double* row, double latd) {
    if (latd <= 15.0) return row[0];
    if (latd >= 75.0) return row[4];
    // For latd = 50, i is 3 and a is 1/3, giving two thirds of row[2] (45 degrees) plus one third
    // of row[3] (60 degrees). The two returns above keep i within 1..4.
    const int i = static_cast<int>(latd / 15.0);  // 1..4: between rows i-1 and i
    const double a = (latd - i * 15.0) / 15.0;
    return row[i - 1] * (1.0 - a) + row[i] * a;
}

// Marini's continued fraction normalised to 1 at the zenith.
double marini(double el, double a, double b, double c) {
    // At the horizon the denominator is still a * c / b, so the factor stays finite where a plain
    // 1 / sin(el) would not.
    const double sinel = std::sin(el);
    return (1.0 + a / (1.0 + b / (1.0 + c))) / (sinel + (a / (sinel + b / (sinel + c))));
}

}  // namespace

const MopsMetRow kMopsMetAverage[5] = {{{1013.25, 299.65, 26.31, 6.30e-3, 2.77}},
                                       {{1017.25, 294.15, 21.79, 6.05e-3, 3.15}},
                                       {{1015.75, 283.15, 11.66, 5.58e-3, 2.57}},
                                       {{1011.75, 272.15, 6.78, 5.39e-3, 1.81}},
                                       {{1013.00, 263.65, 4.11, 4.53e-3, 1.55}}};
// These are subtracted when the season cosine is +1, so positive entries lower the value around
// day dmin and raise it half a year later.
const MopsMetRow kMopsMetSeasonal[5] = {{{0.00, 0.00, 0.00, 0.00e-3, 0.00}},
                                        {{-3.75, 7.00, 8.85, 0.25e-3, 0.33}},
                                        {{-2.25, 11.00, 7.24, 0.32e-3, 0.46}},
                                        {{-1.75, 15.00, 5.36, 0.81e-3, 0.74}},
                                        {{-0.50, 14.50, 3.39, 0.62e-3, 0.30}}};

double klobuchar_delay(gnss_time_t t, const double* ion, const double* pos, const double* azel) {
    double norm = 0.0;
    for (int i = 0; i < 8; i++) norm += ion[i] * ion[i];
    // The negated test also sends a NaN among the parameters to the defaults.
    if (!(std::sqrt(norm) > 0.0)) ion = kKlobucharDefault;
    if (pos[2] < -1e3 || azel[1] <= 0.0) return 0.0;

    // Semicircles throughout, as the broadcast model is defined.
    const double el = azel[1] / kPi;
    // Earth-centred angle between the receiver and the pierce point: at 30 degrees elevation, el =
    // 1/6 and psi is about 0.0275 semicircles, or 5 degrees.
    const double psi = 0.0137 / (el + 0.11) - 0.022;
    double phi = pos[0] / kPi + psi * std::cos(azel[0]);
    // The limit of 0.416 semicircles, about 75 degrees, also keeps the cosine that divides in the
    // next step away from zero.
    phi = std::clamp(phi, -0.416, 0.416);
    const double lam = pos[1] / kPi + psi * std::sin(azel[0]) / std::cos(phi * kPi);
    const double phim = phi + 0.064 * std::cos((lam - 1.617) * kPi);

    // Local time at the pierce point: one semicircle of longitude is 43200 s, so 90 degrees east
    // adds 6 hours.
    double tt = 43200.0 * lam + time_to_gps_week(t, nullptr);
    // Using floor brings negative times into the day as well: -3600 s becomes 82800 s.
    tt -= std::floor(tt / 86400.0) * 86400.0;

    // Slant factor, about 1.0004 at the zenith and rising to about 3.4 near the horizon.
    const double f = 1.0 + 16.0 * std::pow(0.53 - el, 3.0);
    double amp = ion[0] + phim * (ion[1] + phim * (ion[2] + phim * ion[3]));
    double per = ion[4] + phim * (ion[5] + phim * (ion[6] + phim * ion[7]));
    amp = amp < 0.0 ? 0.0 : amp;
    per = per < 72000.0 ? 72000.0 : per;
    // Phase from the daily peak at 50400 s, 14:00 local time. With the shortest period of 72000 s,
    // the cosine part below lasts about 5 hours to either side.
    const double x = 2.0 * kPi * (tt - 50400.0) / per;
    // The polynomial is the cosine series up to x^4, used only within about a quarter period of
    // the peak; beyond that the constant 5 ns, about 1.5 m, remains.
    if (std::fabs(x) < 1.57) return kSpeedOfLight * f * (5e-9 + amp * (1.0 + x * x * (-0.5 + x * x / 24.0)));
    return kSpeedOfLight * f * 5e-9;
}

double iono_mapping_factor(const double* pos, const double* azel) {
    if (pos[2] >= 350000.0) return 1.0;
    // 6728137 m is the 6378137 m earth radius plus the 350 km layer. From height 0 the factor runs
    // from 1 at the zenith to about 3.14 at the horizon.
    return 1.0 / std::cos(std::asin((6378137.0 + pos[2]) / 6728137.0 * std::sin(kPi / 2.0 - azel[1])));
}

double iono_pierce_point(const double* pos, const double* azel, double re, double hion, double* posp) {
    const double h = pos[2] / 1000.0;
    const double cosaz = std::cos(azel[0]);
    // rp is the sine of the zenith angle at the layer. Capping the height at hion keeps the ratio
    // at or below 1, inside the domain of asin; a receiver above the layer gets ap = 0, so its
    // pierce point has its own latitude and longitude.
    const double rp = (re + std::min(h, hion)) / (re + hion) * std::cos(azel[1]);
    const double ap = kPi / 2.0 - azel[1] - std::asin(rp);
    const double sinap = std::sin(ap), tanap = std::tan(ap);

    posp[0] = std::asin(std::sin(pos[0]) * std::cos(ap) + std::cos(pos[0]) * sinap * cosaz);
    // Near a pole the line of sight may pass over it: the pierce point lies on the far side.
    if ((pos[0] > 70.0 / kRadToDeg && tanap * cosaz > std::tan(kPi / 2.0 - pos[0])) ||
        (pos[0] < -70.0 / kRadToDeg && -tanap * cosaz > std::tan(kPi / 2.0 + pos[0]))) {
        // asin reaches only a quarter turn either way, so a point beyond the pole needs the
        // supplementary angle.
        posp[1] = pos[1] + kPi - std::asin(sinap * std::sin(azel[0]) / std::cos(posp[0]));
    } else {
        posp[1] = pos[1] + std::asin(sinap * std::sin(azel[0]) / std::cos(posp[0]));
    }
    posp[2] = hion;
    return 1.0 / std::sqrt(1.0 - rp * rp);
}

double trop_delay_model(gnss_time_t, const double* pos, const double* azel, double humi) {
    if (pos[2] < -100.0 || pos[2] > 1e4 || azel[1] <= 0.0) return 0.0;
    // Heights from -100 m up to 0 are accepted but take the sea-level atmosphere.
    const double hgt = pos[2] < 0.0 ? 0.0 : pos[2];
    const double pres = 1013.25 * std::pow(1.0 - 2.2557e-5 * hgt, 5.2568);
    const double temp = 15.0 - 6.5e-3 * hgt + 273.16;
    // Water-vapour pressure scales with humi, so a humidity of 0 removes the wet part altogether.
    const double e = 6.108 * humi * std::exp((17.15 * temp - 4684.0) / (temp - 38.45));
    const double z = kPi / 2.0 - azel[1];
    const double trph =
        0.0022768 * pres / (1.0 - 0.00266 * std::cos(2.0 * pos[0]) - 0.00028 * hgt / 1e3) / std::cos(z);
    const double trpw = 0.002277 * (1255.0 / temp + 0.05) * e / std::cos(z);
    return trph + trpw;
}

void mops_met_interpolate(double latd, double doy, double dmin, double* out) {
    const double season = std::cos(2.0 * kPi * (doy - dmin) / 365.25);
    for (int k = 0; k < 5; k++) {
        double avg[5], var[5];
        // The tables are stored by latitude, while latitude_interpolate wants one quantity across
        // the five latitudes, so column k is gathered first.
        for (int i = 0; i < 5; i++) {
            avg[i] = kMopsMetAverage[i].value[k];
            var[i] = kMopsMetSeasonal[i].value[k];
        }
        // At 45 degrees with doy equal to dmin, the temperature is 283.15 - 11.00 = 272.15 K; half
        // a year later it is about 294.15 K.
        out[k] = latitude_interpolate(avg, latd) - latitude_interpolate(var, latd) * season;
    }
}

int mops_met_params(double lat, double doy, double* pres, double* temp, double* wvp, double* beta,
                    double* lambda) {
    const double latd = lat * kRadToDeg;
    // NaN would pass both limit tests in latitude_interpolate and reach the conversion to int,
    // which is undefined for it. The outputs are left unwritten on this return.
    if (std::isnan(latd)) {
        text_print_out("latm = %f\n", latd);
        return 1;
    }
    // The latitude keeps its sign: southern latitudes take the 15-degree row.
    double met[5];
    mops_met_interpolate(latd, doy, 28.0, met);
    *pres = met[0];
    *temp = met[1];
    *wvp = met[2];
    *beta = met[3];
    *lambda = met[4];
    return 0;
}

int mops_trop_delay(gnss_time_t time, double lat, double hgt, double geoid_hgt, double* zhd, double* zwd) {
    constexpr double g = 9.80665, rd = 287.0537625;
    double p0, t0, e0, beta, lambda;
    if (mops_met_params(lat, time_day_of_year(time), &p0, &t0, &e0, &beta, &lambda)) return 1;
    // The weather values refer to the geoid, so the ellipsoidal height is first reduced to a
    // height above it.
    const double dh = hgt - geoid_hgt;
    const double temp = t0 - beta * dh;
    // base is the ratio temp / t0. At 15 degrees latitude and dh = 1000 m it is about 0.979, which
    // brings 1013.25 hPa down to about 903 hPa.
    const double base = 1.0 - beta * dh / t0;
    const double pfac = std::pow(base, g / (rd * beta));
    // The extra factor lambda + 1 makes water vapour fall off faster with height than pressure.
    const double efac = std::pow(base, (lambda + 1.0) * g / (rd * beta));
    *zhd = 0.001 * 2.2768 * p0 * pfac / (1.0 - 0.00266 * std::cos(2.0 * lat) - 2.8e-7 * hgt);
    // Saturation pressure at the receiver's temperature; it caps the extrapolated vapour pressure
    // below.
    const double esat = 6.11 * std::pow(temp / 273.15, -5.3) * std::exp(25.2 * (temp - 273.15) / temp);
    *zwd = 0.001 * 2.2768 * (1255.0 / temp + 0.05) * std::min(esat, e0 * efac);
    return 0;
}

double niell_mapping(gnss_time_t time, const double* pos, const double* azel, double* mapfw) {
    const double el = azel[1];
    // Stops before the division by sin(el), and still sets the wet output.
    if (el <= 0.0) {
        if (mapfw) *mapfw = 0.0;
        return 0.0;
    }
    // The seasons of the southern hemisphere run half a year behind.
    const double y = (time_day_of_year(time) - 28.0) / 365.25 + (pos[0] < 0.0 ? 0.5 : 0.0);
    const double cosy = std::cos(2.0 * kPi * y);
    // The tables are the same for both hemispheres; the sign of the latitude has already been used
    // in the half-year shift.
    const double lat = std::fabs(pos[0] * kRadToDeg);

    double ah[3], aw[3];
    for (int i = 0; i < 3; i++) {
        ah[i] = latitude_interpolate(kNiellHydroAverage[i], lat) -
                latitude_interpolate(kNiellHydroAmplitude[i], lat) * cosy;
        aw[i] = latitude_interpolate(kNiellWet[i], lat);
    }
    // Height correction for the hydrostatic factor, per kilometre. It vanishes at the zenith,
    // where both terms are 1, and grows towards the horizon.
    const double dm =
        (1.0 / std::sin(el) - marini(el, kNiellHeight[0], kNiellHeight[1], kNiellHeight[2])) * pos[2] / 1e3;
    if (mapfw) *mapfw = marini(el, aw[0], aw[1], aw[2]);
    return marini(el, ah[0], ah[1], ah[2]) + dm;
}

double tropmapf(gnss_time_t time, const double* pos, const double* azel, double* mapfw) {
    trace_log(4, "tropmapf: pos=%10.6f %11.6f %6.1f azel=%5.1f %4.1f\n", pos[0] * kRadToDeg,
              pos[1] * kRadToDeg, pos[2], azel[0] * kRadToDeg, azel[1] * kRadToDeg);
    // This height gate is what tropmapf adds to niell_mapping, which does not check the height
    // itself.
    if (pos[2] < -1000.0 || pos[2] > 20000.0) {
        if (mapfw) *mapfw = 0.0;
        return 0.0;
    }
    return niell_mapping(time, pos, azel, mapfw);
}

double slant_wet_delay(gnss_time_t time, const double* pos, const double* azel, bool gradients,
                       const double* xt, double* dtdx) {
    double m_w = 0.0;
    // Only the wet factor is wanted, so the returned hydrostatic one is dropped.
    tropmapf(time, pos, azel, &m_w);
    if (gradients && azel[1] > 0.0) {
        const double cotz = 1.0 / std::tan(azel[1]);
        const double grad_n = m_w * cotz * std::cos(azel[0]);
        const double grad_e = m_w * cotz * std::sin(azel[0]);
        // Both gradient terms must be formed before m_w changes here, as they build on the plain
        // wet factor. The delay is then m_w * (1 + cotz * (cos(az) * xt[1] + sin(az) * xt[2])) *
        // xt[0], and the dtdx entries are its partials.
        m_w += grad_n * xt[1] + grad_e * xt[2];
        dtdx[1] = grad_n * xt[0];
        dtdx[2] = grad_e * xt[0];
    } else {
        dtdx[1] = dtdx[2] = 0.0;
    }
    dtdx[0] = m_w;
    return m_w * xt[0];
}

}  // namespace korvane::clas
