// Precise orbits and clocks interpolated from epoch records of precise products.
#include <cmath>

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/models/ephemeris.h"

namespace korvane::clas {
namespace {

// The window runs five epochs each side of a centre, so the 5s that choose it in pephpos have to
// change together with this number. It is also the fewest epochs pephpos accepts.
constexpr int kInterpPoints = 11;            // degree-10 polynomial
constexpr double kMaxExtrapolation = 900.0;  // s beyond the first or last epoch
constexpr double kExtrapolationErr = 5e-7;   // m/s² growth of the orbit error outside the epochs
constexpr double kClockDriftErr = 1e-3;      // m/s growth of the clock error from an epoch
constexpr double kOmge = 7.2921151467e-5;

// Neville's scheme: value at 0 of the polynomial through (x[i], y[i]); y is overwritten.
double interpolate(const double* x, double* y, int n) {
    // Pass j leaves in y[i] the value at 0 of the polynomial through points i to i+j. Going upward
    // in i reads y[i + 1] before it is overwritten. With x = {-1, 1} and y = {2, 4} the single
    // pass gives (1*2 + 1*4) / 2 = 3. The x values must differ, or the division is by zero.
    for (int j = 1; j < n; j++) {
        for (int i = 0; i < n - j; i++) y[i] = (x[i + j] * y[i] - x[i] * y[i + 1]) / (x[i + j] - x[i]);
    }
    return y[0];
}

// Index of the last epoch before time (0 when none) among n epochs.
template <typename Record>
int epoch_before(gnss_time_t time, const Record* r, int n) {
    // The search needs records in ascending time and finds the first one not earlier than time, or
    // the last record if there is none. For epochs 0, 900 and 1800 s, time 900 stops at 1 and
    // returns 0, while time 2000 stops at 2 and returns 1, so the result and its successor are
    // still a usable pair.
    int lo = 0, hi = n - 1;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (time_diff_seconds(r[mid].time, time) < 0.0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo <= 0 ? 0 : lo - 1;
}

}  // namespace

// Fits the position over eleven epochs but the clock over just two. Returns 0 with rs and dts
// zeroed when the position can't be formed; a missing clock alone still returns 1 with dts[0] at
// 0, so callers must test for that.
int pephpos(gnss_time_t time, int sat, const nav_data_t* nav, double* rs, double* dts, double* vare,
            double* varc) {
    if (trace_enabled(4)) trace_log(4, "pephpos : time=%s sat=%2d\n", time_text(time, 3), sat);
    rs[0] = rs[1] = rs[2] = dts[0] = 0.0;
    const int ne = nav->ne;
    // The count is tested before peph[0] and peph[ne - 1] are read, which keeps an empty table
    // from being indexed.
    if (sat < 1 || sat > SAT_COUNT || ne < kInterpPoints ||
        time_diff_seconds(time, nav->peph[0].time) < -kMaxExtrapolation ||
        time_diff_seconds(time, nav->peph[ne - 1].time) > kMaxExtrapolation) {
        trace_log(2, "no prec ephem %s sat=%2d\n", time_text(time, 0), sat);
        return 0;
    }
    const int index = epoch_before(time, nav->peph, ne);
    // Near either end the window slides inward to stay within the table. With ne = 13, index 3
    // starts at 0, index 6 at 1 and index 9 at 2.
    const int first = index < 5 ? 0 : index + 5 >= ne ? ne - kInterpPoints : index - 5;
    double t[kInterpPoints], p[3][kInterpPoints];
    for (int j = 0; j < kInterpPoints; j++) {
        const peph_record_t& r = nav->peph[first + j];
        // Times are taken relative to the asked one because interpolate evaluates at 0.
        t[j] = time_diff_seconds(r.time, time);
        const double* pos = r.pos[sat - 1];
        // An all-zero position marks a satellite absent from that epoch. One such epoch in the
        // window would bend the whole polynomial, so the call fails.
        if (std::sqrt(pos[0] * pos[0] + pos[1] * pos[1] + pos[2] * pos[2]) <= 0.0) {
            trace_log(2, "prec ephem outage %s sat=%2d\n", time_text(time, 0), sat);
            return 0;
        }
        // Each epoch's position is turned into the Earth-fixed frame at the asked time.
        const double a = kOmge * t[j], sina = std::sin(a), cosa = std::cos(a);
        // For an epoch 900 s after the asked time the angle is about 0.0656 rad.
        p[0][j] = cosa * pos[0] - sina * pos[1];
        p[1][j] = sina * pos[0] + cosa * pos[1];
        p[2][j] = pos[2];
    }
    for (int i = 0; i < 3; i++) rs[i] = interpolate(t, p[i], kInterpPoints);

    if (vare) {
        const float* sd = nav->peph[index].std[sat - 1];
        double s = std::sqrt(double(sd[0]) * sd[0] + double(sd[1]) * sd[1] + double(sd[2]) * sd[2]);
        // The earliest window epoch lies after the asked time only ahead of the whole table. At
        // 600 s ahead, the added deviation is 5e-7 * 360000 / 2 = 0.09 m.
        if (t[0] > 0.0) {
            s += kExtrapolationErr * t[0] * t[0] / 2.0;
        } else if (t[kInterpPoints - 1] < 0.0) {
            s += kExtrapolationErr * t[kInterpPoints - 1] * t[kInterpPoints - 1] / 2.0;
        }
        *vare = s * s;
    }
    // Clock: linear between the epochs around the time.
    const peph_record_t& r0 = nav->peph[index];
    const peph_record_t& r1 = nav->peph[index + 1 < ne ? index + 1 : index];
    const double ta = time_diff_seconds(time, r0.time), tb = time_diff_seconds(time, r1.time);
    const double k0 = r0.pos[sat - 1][3], k1 = r1.pos[sat - 1][3];
    double std = 0.0;
    // True just at or before the first epoch. Its clock is held rather than extrapolated, and
    // since ta is not positive, subtracting the drift term enlarges the deviation.
    if (ta <= 0.0) {
        dts[0] = k0;
        std = r0.std[sat - 1][3] * SPEED_OF_LIGHT - kClockDriftErr * ta;
    } else if (tb >= 0.0) {
        dts[0] = k1;
        std = r1.std[sat - 1][3] * SPEED_OF_LIGHT + kClockDriftErr * tb;
    } else if (k0 != 0.0 && k1 != 0.0) {
        // With ta = 300 and tb = -600 this is (300 k1 + 600 k0) / 900, so the nearer epoch weighs
        // two thirds.
        dts[0] = (k1 * ta - k0 * tb) / (ta - tb);
        const bool first_nearer = ta < -tb;
        std = (first_nearer ? r0.std[sat - 1][3] : r1.std[sat - 1][3]) * SPEED_OF_LIGHT +
              kClockDriftErr * std::fabs(first_nearer ? ta : tb);
    } else {
        dts[0] = 0.0;
    }
    if (varc) *varc = std * std;
    return 1;
}

// Replaces the clock from pephpos when clock records cover the time. Outside their reach it
// returns 1 without touching dts or varc, so both must already be filled in. A missing clock
// within reach returns 0.
int pephclk(gnss_time_t time, int sat, const nav_data_t* nav, double* dts, double* varc) {
    if (trace_enabled(4)) trace_log(4, "pephclk : time=%s sat=%2d\n", time_text(time, 3), sat);
    const int nc = nav->nc;
    if (sat < 1 || sat > SAT_COUNT || nc < 2 ||
        time_diff_seconds(time, nav->pclk[0].time) < -kMaxExtrapolation ||
        time_diff_seconds(time, nav->pclk[nc - 1].time) > kMaxExtrapolation) {
        trace_log(3, "no prec clock %s sat=%2d\n", time_text(time, 0), sat);
        return 1;  // the orbit's clock stands
    }
    const int i = epoch_before(time, nav->pclk, nc);
    const pclk_record_t& c0 = nav->pclk[i];
    const pclk_record_t& c1 = nav->pclk[i + 1 < nc ? i + 1 : i];
    const double ta = time_diff_seconds(time, c0.time), tb = time_diff_seconds(time, c1.time);
    const double k0 = c0.clk[sat - 1], k1 = c1.clk[sat - 1];
    double std;
    if (ta <= 0.0) {
        // Zero stands for a missing clock, and dts[0] has already been overwritten when this
        // fails.
        if ((dts[0] = k0) == 0.0) return 0;
        std = c0.std[sat - 1] * SPEED_OF_LIGHT - kClockDriftErr * ta;
    } else if (tb >= 0.0) {
        if ((dts[0] = k1) == 0.0) return 0;
        std = c1.std[sat - 1] * SPEED_OF_LIGHT + kClockDriftErr * tb;
    } else if (k0 != 0.0 && k1 != 0.0) {
        dts[0] = (k1 * ta - k0 * tb) / (ta - tb);
        const bool first_nearer = ta < -tb;
        std = (first_nearer ? c0.std[sat - 1] : c1.std[sat - 1]) * SPEED_OF_LIGHT +
              kClockDriftErr * std::fabs(first_nearer ? ta : tb);
    } else {
        trace_log(3, "prec clock outage %s sat=%2d\n", time_text(time, 0), sat);
        return 0;
    }
    if (varc) *varc = std * std;
    return 1;
}

int peph2pos(gnss_time_t time, int sat, const nav_data_t* nav, int opt, double* rs, double* dts,
             double* var) {
    if (trace_enabled(4)) trace_log(4, "peph2pos: time=%s sat=%2d opt=%d\n", time_text(time, 3), sat, opt);
    if (sat < 1 || sat > SAT_COUNT) return 0;
    double rss[3], rst[3], dtss[1], dtst[1], vare = 0.0, varc = 0.0;
    // pephpos must run first: pephclk may leave its clock and variance in place.
    if (!pephpos(time, sat, nav, rss, dtss, &vare, &varc) || !pephclk(time, sat, nav, dtss, &varc)) return 0;
    // A second solution 1 ms later supplies velocity and clock drift by differencing.
    const gnss_time_t tt = time_add_seconds(time, 1e-3);
    if (!pephpos(tt, sat, nav, rst, dtst, nullptr, nullptr) || !pephclk(tt, sat, nav, dtst, nullptr))
        return 0;
    double dant[3] = {};
    if (opt) satantoff(time, rss, sat, nav, dant);
    for (int i = 0; i < 3; i++) {
        rs[i] = rss[i] + dant[i];
        // The difference uses the positions without the antenna offset, which therefore affects
        // rs[0] to rs[2] alone.
        rs[i + 3] = (rst[i] - rss[i]) / 1e-3;
    }
    if (dtss[0] != 0.0) {
        // Relativistic correction of the clock from the orbit itself.
        dts[0] =
            dtss[0] - 2.0 * (rs[0] * rs[3] + rs[1] * rs[4] + rs[2] * rs[5]) / SPEED_OF_LIGHT / SPEED_OF_LIGHT;
        dts[1] = (dtst[0] - dtss[0]) / 1e-3;
    } else {
        dts[0] = dts[1] = 0.0;
    }
    *var = vare + varc;
    return 1;
}

}  // namespace korvane::clas
