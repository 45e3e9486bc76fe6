/*
 * Formats solution records, satellite status and processing options as text: position lines with
 * their headers, NMEA sentences and an option listing. The buffer writers assemble their output
 * through one bounded text builder and return its length, or 0 with an empty string when there is
 * nothing to write or it does not fit. The file writers run them on a stack buffer and pass the
 * result to fwrite. Times and angles are rounded before they are split into fields, so no field
 * shows 60. The course over ground is kept in the engine state between RMC sentences, so their
 * order matters.
 */
#include "clas/codecs/solution_out.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/models/frames.h"
#include "clas/models/geoid.h"
#include "clas/models/geometry.h"
#include "clas/records/constants.h"

namespace korvane::clas {

namespace {

constexpr double kKnot = 0.514444444;  // m/s
constexpr int kNmeaMaxSat = 12;        // satellites of one system in GSA and GSV

// Appends formatted text to a caller's buffer. Once something does not fit, the whole text
// is given up: the writer returns 0 and leaves an empty string.
class TextOut {
  public:
    // The string is emptied at once, so a writer that returns 0 early, without calling finish,
    // still leaves an empty string behind.
    TextOut(char* buff, size_t size) : buff_(buff), size_(size) {
        if (size_ > 0) buff_[0] = '\0';
    }
    // Subtracting length() from this gives the start of the buffer, which is how the sentence
    // writers hand nmea_end its base.
    char* cursor() { return buff_ + len_; }
    size_t room() const { return size_ - len_; }
    // The attribute counts the implicit object as argument 1, so the format is 2 and its values
    // start at 3. Once the text is full, later calls do nothing, and callers need not check after
    // each piece.
    __attribute__((format(printf, 2, 3))) void print(const char* format, ...) {
        if (full_) return;
        va_list ap;
        va_start(ap, format);
        const int n = text_vprint_full(buff_ + len_, size_ - len_, format, ap);
        va_end(ap);
        // A length equal to the room left is already too much, because the terminator needs a
        // byte: with 10 bytes left, 9 characters fit. len_ does not advance on failure, so it
        // stays below size_ for any buffer that is not empty.
        if (n < 0 || static_cast<size_t>(n) >= size_ - len_) {
            full_ = true;
            return;
        }
        len_ += static_cast<size_t>(n);
    }
    size_t length() const { return len_; }
    bool full() const { return full_; }
    // Turns the sticky overflow flag into the result. Text that was partly written is wiped, so a
    // caller never sees a cut line; it gets the full length or 0.
    int finish(const char* who) {
        if (!full_) return static_cast<int>(len_);
        trace_log(2, "%s: output buffer too small (%zu bytes)\n", who, size_);
        if (size_ > 0) buff_[0] = '\0';
        len_ = 0;
        return 0;
    }

  private:
    char* buff_;
    size_t size_;
    size_t len_ = 0;
    bool full_ = false;
};

#define OUT(o, ...) (o).print(__VA_ARGS__)

// "*hh\r\n" after the sentence that starts at start (its "$").
void nmea_end(TextOut& o, size_t start, const char* base) {
    // An overflowed text is going to be discarded, so it needs no checksum.
    if (o.full()) return;
    uint8_t sum = 0;
    // The checksum is the XOR of the characters between "$" and "*", both left out; "$AB" gives 41
    // xor 42 = 03 in hexadecimal. Starting at the sentence and not at the buffer lets several
    // sentences share one buffer.
    for (const char* p = base + start + 1; p < base + o.length(); p++) sum ^= static_cast<uint8_t>(*p);
    OUT(o, "*%02X%c%c", sum, '\r', '\n');
}

// Limits the requested decimals to 0..20: -1 becomes 0 and 25 becomes 20.
int clamp_decimals(const sol_options_t* opt) {
    return opt->timendec < 0 ? 0 : opt->timendec > 20 ? 20 : opt->timendec;
}

// time_format prints at most 12 decimals; the header reserves the same width.
int calendar_decimals(const sol_options_t* opt) {
    const int n = clamp_decimals(opt);
    return n > 12 ? 12 : n;
}

bool finite_all(const double* v, int n) {
    for (int i = 0; i < n; i++)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Everything a writer prints from the solution record must be a number.
bool solution_finite(const solution_t* sol, const char* who) {
    // The six values of rr are position and velocity. The check does not depend on the format, so
    // a velocity or DOP that is not a number also suppresses a line that would not print it.
    bool ok = finite_all(sol->rr, 6) && std::isfinite(sol->age) && std::isfinite(sol->ratio) &&
              std::isfinite(sol->dop[2]);
    for (int i = 0; i < 6 && ok; i++) ok = std::isfinite(sol->qr[i]);
    if (!ok) trace_log(2, "%s: solution not finite, nothing written\n", who);
    return ok;
}

// Rotating a covariance can leave a variance slightly below zero; it prints as 0 where a square
// root would give NaN.
double sd_of_variance(double v) { return v < 0.0 ? 0.0 : std::sqrt(v); }
// A signed root: a covariance of -0.04 prints as -0.2, so the sign of the correlation is kept.
double sd_of_covariance(double k) { return k < 0.0 ? -std::sqrt(-k) : std::sqrt(k); }

// Expands the six stored values, ordered xx, yy, zz, xy, yz, zx, into a full symmetric 3 × 3
// matrix.
void cov_matrix(const float* qr, double* P) {
    P[0] = qr[0];
    P[4] = qr[1];
    P[8] = qr[2];
    P[1] = P[3] = qr[3];
    P[5] = P[7] = qr[4];
    P[2] = P[6] = qr[5];
}

// An angle's magnitude split into whole degrees and a remainder counted in units of 1/scale
// of a degree, rounded once at that resolution so that a carry reaches the degrees.
struct AngleUnits {
    // Taken from the angle before rounding, so it is kept when degrees is 0.
    bool negative;
    int64_t degrees;
    int64_t rest;  // 0 .. scale - 1
};

// Rounding comes before the split. At a scale of 360000000, 10.99999999999 degrees becomes
// 3960000000 units, hence 11 degrees and rest 0, where splitting first would print 10 degrees, 59
// minutes and 60.00000 seconds.
AngleUnits angle_units(double deg, double scale) {
    const auto units = static_cast<int64_t>(std::llround(std::fabs(deg) * scale));
    const auto whole = static_cast<int64_t>(scale);
    return {deg < 0.0, units / whole, units % whole};
}

// Degrees, minutes (2 digits) and seconds ("%08.5f"), each after a separator; the degree
// field carries the sign even when it is zero.
void out_dms(TextOut& o, double deg, const char* sep) {
    // One unit is 0.00001 arc second, so a minute is 6000000 units. For -0.5 degrees the rest is
    // 180000000, which gives "-0", 30 and 00.00000.
    const AngleUnits a = angle_units(deg, 3600.0 * 1e5);
    const int64_t min = a.rest / 6000000, sec = a.rest % 6000000;
    char d[32];
    // The sign is printed as text because an integer zero cannot carry one.
    text_print(d, sizeof d, "%s%lld", a.negative ? "-" : "", static_cast<long long>(a.degrees));
    OUT(o, "%s%4s%s%02lld%s%02lld.%05lld", sep, d, sep, static_cast<long long>(min), sep,
        static_cast<long long>(sec / 100000), static_cast<long long>(sec % 100000));
}

// NMEA degrees and minutes ("%02.0f%010.7f" or "%03.0f%010.7f") and the hemisphere letter.
void out_nmea_angle(TextOut& o, double deg, int degree_digits, char positive, char negative) {
    // One unit is 0.0000001 minute. With two degree digits, 35.681236 gives 35 degrees and
    // 40.87416 minutes, printed as 3540.8741600. The sign appears only as the hemisphere letter.
    const AngleUnits a = angle_units(deg, 60.0 * 1e7);
    OUT(o, ",%0*lld%02lld.%07lld,%c", degree_digits, static_cast<long long>(a.degrees),
        static_cast<long long>(a.rest / 10000000), static_cast<long long>(a.rest % 10000000),
        a.negative ? negative : positive);
}

// UTC of the solution with its fraction carried into the second at 0.995 s, as calendar.
void nmea_utc(gnss_time_t t, double* ep) {
    t = gpst_to_utc(t);
    // Seconds are printed with two decimals, so a fraction from 0.995 up would show as the next
    // second, or as 60.00 at the end of a minute. Carrying before the calendar split moves minute,
    // hour and date along: 23:59:59.997 becomes 00:00:00.00 of the next day.
    if (t.sec >= 0.995) {
        t.time++;
        t.sec = 0.0;
    }
    time_to_calendar(t, ep);
}

void out_time(TextOut& o, gnss_time_t t, const sol_options_t* opt, const char* sep) {
    // JST passes this test too: it is first brought to UTC and then moved 9 hours ahead.
    if (opt->timesys >= TIMES_UTC) t = gpst_to_utc(t);
    if (opt->timesys == TIMES_JST) t = time_add_seconds(t, 9 * 3600.0);
    if (opt->timeform) {
        char text[kTimeTextSize];
        time_format(t, text, calendar_decimals(opt));
        OUT(o, "%s", text);
        return;
    }
    const int n = clamp_decimals(opt);
    int week;
    double tow = time_to_gps_week(t, &week);
    // Seconds that would round up to 604800 belong to the next week. With 3 decimals, 604799.9996
    // is 0.0004 short of the end, less than the half step of 0.0005, so the next week is printed
    // with 0.000.
    if (86400.0 * 7 - tow < 0.5 / std::pow(10.0, n)) {
        week++;
        tow = 0.0;
    }
    // Six digits, the point and n decimals need n + 7 characters; without decimals the point goes
    // and 6 are enough.
    OUT(o, "%4d%s%*.*f", week, sep, opt->timendec < 1 ? 6 : n + 7, n, tow);
}

// Prints the part that all position formats share and ends the line. The six deviations go out in
// the order received, so each caller must arrange them to match its column titles.
void out_tail(TextOut& o, const solution_t* sol, const double* sd, const char* sep) {
    OUT(o, "%s%3d%s%3d%s%8.4f%s%8.4f%s%8.4f%s%8.4f%s%8.4f%s%8.4f%s%6.2f%s%6.1f\n", sep, sol->stat, sep,
        sol->ns, sep, sd[0], sep, sd[1], sep, sd[2], sep, sd[3], sep, sd[4], sep, sd[5], sep,
        static_cast<double>(sol->age), sep, static_cast<double>(sol->ratio));
}

void outpos(TextOut& o, const solution_t* sol, const sol_options_t* opt, const char* sep) {
    trace_log(3, "outpos  :\n");
    double pos[3], P[9], Q[9];
    ecef_to_geodetic(sol->rr, pos);
    cov_matrix(sol->qr, P);
    ecef_cov_to_local(pos, P, Q);
    // The geoid height is subtracted only after the covariance has been rotated with the unchanged
    // position; option value 1 asks for height above the geoid.
    if (opt->height == 1) pos[2] -= geoid_height(pos);
    if (opt->degform == 1) {
        out_dms(o, pos[0] * kRadToDeg, sep);
        out_dms(o, pos[1] * kRadToDeg, sep);
    } else {
        OUT(o, "%s%14.9f%s%14.9f", sep, pos[0] * kRadToDeg, sep, pos[1] * kRadToDeg);
    }
    OUT(o, "%s%10.4f", sep, pos[2]);
    // The rotated matrix is in east, north, up order, while the columns start with north. Hence
    // indices 4, 0, 8 for the variances, then 1, 2, 5 for north-east, east-up and up-north.
    const double sd[6] = {sd_of_variance(Q[4]),   sd_of_variance(Q[0]),   sd_of_variance(Q[8]),
                          sd_of_covariance(Q[1]), sd_of_covariance(Q[2]), sd_of_covariance(Q[5])};
    out_tail(o, sol, sd, sep);
}

void out_xyz_like(TextOut& o, const solution_t* sol, const double* v, const double* sd, const char* sep) {
    OUT(o, "%s%14.4f%s%14.4f%s%14.4f", sep, v[0], sep, v[1], sep, v[2]);
    out_tail(o, sol, sd, sep);
}

void outecef(TextOut& o, const solution_t* sol, const char* sep) {
    trace_log(3, "outecef:\n");
    // The stored covariance is already in ECEF axes and in column order, so no rotation is needed.
    const double sd[6] = {sd_of_variance(sol->qr[0]),   sd_of_variance(sol->qr[1]),
                          sd_of_variance(sol->qr[2]),   sd_of_covariance(sol->qr[3]),
                          sd_of_covariance(sol->qr[4]), sd_of_covariance(sol->qr[5])};
    out_xyz_like(o, sol, sol->rr, sd, sep);
}

// rb must be a valid position; outsols checks this before calling.
void outenu(TextOut& o, const solution_t* sol, const double* rb, const char* sep) {
    trace_log(3, "outenu  :\n");
    double pos[3], d[3], enu[3], P[9], Q[9];
    for (int i = 0; i < 3; i++) d[i] = sol->rr[i] - rb[i];
    // The local axes are those at the base, and the covariance is rotated with the same position,
    // so baseline and deviations share one frame.
    ecef_to_geodetic(rb, pos);
    ecef_to_local(pos, d, enu);
    cov_matrix(sol->qr, P);
    ecef_cov_to_local(pos, P, Q);
    // These columns run east, north, up and then en, nu, ue, so indices 5 and 2 are swapped
    // compared with outpos.
    const double sd[6] = {sd_of_variance(Q[0]),   sd_of_variance(Q[4]),   sd_of_variance(Q[8]),
                          sd_of_covariance(Q[1]), sd_of_covariance(Q[5]), sd_of_covariance(Q[2])};
    out_xyz_like(o, sol, enu, sd, sep);
}

// The epoch lies on the NMEA interval (0 every epoch; negative never).
bool nmea_due(gnss_time_t t, double interval) {
    if (interval < 0.0) return false;
    if (interval == 0.0) return true;
    // Accepts epochs within about 5 ms of a multiple of the interval, on either side. For 30 s,
    // 29.998 becomes 30.003 and leaves 0.003, which is due; 30.006 leaves 0.011, which is not.
    return std::fmod(time_to_gps_week(t, nullptr) + 0.005, interval) <= 0.01;
}

void rmc(TextOut& o, const solution_t* sol) {
    const size_t start = o.length();
    // Without a solution the sentence still goes out, with empty fields and a checksum.
    if (sol->stat == SOLQ_NONE) {
        OUT(o, "$GPRMC,,,,,,,,,,,,");
        nmea_end(o, start, o.cursor() - o.length());
        return;
    }
    double ep[6], pos[3], enu[3];
    nmea_utc(sol->time, ep);
    ecef_to_geodetic(sol->rr, pos);
    ecef_to_local(pos, sol->rr + 3, enu);
    // The vertical rate counts towards this speed, both in the printed value and in the 1 m/s test
    // below.
    const double speed = std::sqrt(enu[0] * enu[0] + enu[1] * enu[1] + enu[2] * enu[2]);
    // A reference into the engine state, so the course outlasts this call. Below 1 m/s the
    // previous course is printed again, since a slow velocity gives no steady direction.
    double& last_course = engine_state().solution_out.last_course;
    if (speed >= 1.0) {
        // East over north gives an angle clockwise from north. Motion due west yields -90, which
        // becomes 270.
        double course = std::atan2(enu[0], enu[1]) * kRadToDeg;
        if (course < 0.0) course += 360.0;
        last_course = course;
    }
    const char* mode = sol->stat == SOLQ_FIX || sol->stat == SOLQ_FLOAT || sol->stat == SOLQ_DGPS ? "D" : "A";
    OUT(o, "$GPRMC,%02.0f%02.0f%05.2f,A", ep[3], ep[4], ep[5]);
    out_nmea_angle(o, pos[0] * kRadToDeg, 2, 'N', 'S');
    out_nmea_angle(o, pos[1] * kRadToDeg, 3, 'E', 'W');
    // The date is day, month and two-digit year, so 15 March 2024 prints as 150324. Speed is
    // converted from m/s to knots.
    OUT(o, ",%4.2f,%4.2f,%02.0f%02.0f%02d,%.1f,%s,%s", speed / kKnot, last_course, ep[2], ep[1],
        static_cast<int>(ep[0]) % 100, 0.0, "E", mode);
    nmea_end(o, start, o.cursor() - o.length());
}

void gga(TextOut& o, const solution_t* sol) {
    const size_t start = o.length();
    if (sol->stat == SOLQ_NONE) {
        OUT(o, "$GPGGA,,,,,,,,,,,,,,");
        nmea_end(o, start, o.cursor() - o.length());
        return;
    }
    // Indexed by solution status: fix (1) becomes 4, float (2) becomes 5, DGPS (4) becomes 2 and
    // single (5) becomes 1. A status of 8 or more gives 0 without touching the table.
    static constexpr int kQuality[8] = {0, 4, 5, 0, 2, 1, 3, 6};
    const int quality = sol->stat < 8 ? kQuality[sol->stat] : 0;
    double ep[6], pos[3];
    nmea_utc(sol->time, ep);
    ecef_to_geodetic(sol->rr, pos);
    // The ellipsoidal height is split into height above the geoid and the geoid height; a reader
    // adds the two fields to get it back.
    const double h = geoid_height(pos);
    OUT(o, "$GPGGA,%02.0f%02.0f%05.2f", ep[3], ep[4], ep[5]);
    out_nmea_angle(o, pos[0] * kRadToDeg, 2, 'N', 'S');
    out_nmea_angle(o, pos[1] * kRadToDeg, 3, 'E', 'W');
    OUT(o, ",%d,%02d,%.1f,%.3f,M,%.3f,M,%.1f,", quality, sol->ns, sol->dop[2], pos[2] - h, h,
        static_cast<double>(sol->age));
    nmea_end(o, start, o.cursor() - o.length());
}

// The NMEA systems in sentence order, with their talkers, GSA system ids, GSV signal ids and
// the number added to the PRN.
struct NmeaSystem {
    int sys;
    const char* talker;
    int system_id;
    int signal_id;
    int prn_offset;
};
// GLONASS number 1 is printed as 65. Systems missing from this table get no GSA or GSV sentence.
constexpr NmeaSystem kNmeaSystems[] = {
    {SYS_GPS, "GP", 1, 1, 0},
    {SYS_GLO, "GL", 2, 1, 64},
    {SYS_GAL, "GA", 3, 7, 0},
};

// The first (at most 12) satellites of a system, in satellite-index order, whose status is
// valid and which are above the horizon.
int nmea_satellites(const NmeaSystem& s, const sat_status_t* ssat, int* sats, int* prns) {
    int n = 0;
    for (int sat = 1; sat < SAT_COUNT && n < kNmeaMaxSat; sat++) {
        int prn;
        if (sat_system_of(sat, &prn) != s.sys) continue;
        // Satellite indices start at 1, the status array at 0.
        const sat_status_t& st = ssat[sat - 1];
        if (!st.spp_used || st.azel[1] <= 0.0) continue;
        sats[n] = sat;
        prns[n++] = prn + s.prn_offset;
    }
    return n;
}

void gsa_full(TextOut& o, const solution_t* sol, const sat_status_t* ssat) {
    for (const NmeaSystem& s : kNmeaSystems) {
        int sats[kNmeaMaxSat], prns[kNmeaMaxSat];
        const int n = nmea_satellites(s, ssat, sats, prns);
        // A system with no usable satellite gets no sentence, so the output can be empty even with
        // a solution.
        if (n == 0) continue;
        double azel[2 * kNmeaMaxSat], dop[4];
        for (int i = 0; i < n; i++) {
            azel[2 * i] = ssat[sats[i] - 1].azel[0];
            azel[2 * i + 1] = ssat[sats[i] - 1].azel[1];
        }
        // The DOP values come from the satellites listed for this system alone, not from the whole
        // solution.
        dop_compute(n, azel, 0.0, dop);
        const size_t start = o.length();
        OUT(o, "$%sGSA,A,%d", s.talker, sol->stat ? 3 : 1);
        // Twelve slots are printed however many are used, because the DOP fields after them are
        // found by position.
        for (int i = 0; i < kNmeaMaxSat; i++) {
            if (i < n) {
                OUT(o, ",%02d", prns[i]);
            } else {
                OUT(o, ",");
            }
        }
        OUT(o, ",%3.1f,%3.1f,%3.1f,%d", dop[1], dop[2], dop[3], s.system_id);
        nmea_end(o, start, o.cursor() - o.length());
    }
}

void gsv_full(TextOut& o, const sat_status_t* ssat) {
    for (const NmeaSystem& s : kNmeaSystems) {
        int sats[kNmeaMaxSat], prns[kNmeaMaxSat];
        const int n = nmea_satellites(s, ssat, sats, prns);
        if (n == 0) continue;
        // Four satellites go into one sentence, rounded up: 5 need 2 sentences and 12 need 3.
        const int m = (n - 1) / 4 + 1;
        for (int k = 1; k <= m; k++) {
            const size_t start = o.length();
            OUT(o, "$%sGSV,%d,%d,%02d", s.talker, m, k, n);
            for (int j = 0; j < 4; j++) {
                const int i = 4 * (k - 1) + j;
                // Unused places keep their four empty fields, so the signal id stays in the same
                // position. With 5 satellites the second sentence has one filled place and three
                // empty ones.
                if (i >= n) {
                    OUT(o, ",,,,");
                    continue;
                }
                const sat_status_t& st = ssat[sats[i] - 1];
                double az = st.azel[0] * kRadToDeg;
                // Azimuth may come in as -180..180 degrees; the sentence wants 0..360.
                if (az < 0.0) az += 360.0;
                // Signal strength is stored in quarters of a dB-Hz: 168 prints as 42.
                OUT(o, ",%02d,%02.0f,%03.0f,%02.0f", prns[i], st.azel[1] * kRadToDeg, az, st.snr[0] * 0.25);
            }
            OUT(o, ",%d", s.signal_id);
            nmea_end(o, start, o.cursor() - o.length());
        }
    }
}

// Without a solution one blank GPS sentence is written and ssat is not read; otherwise there is
// one sentence for each system in use.
void gsa_part(TextOut& o, const solution_t* sol, const sat_status_t* ssat) {
    trace_log(3, "outnmea_gsa:\n");
    if (sol->stat != SOLQ_NONE) {
        gsa_full(o, sol, ssat);
        return;
    }
    const size_t start = o.length();
    OUT(o, "$GPGSA,A,1,,,,,,,,,,,,,,,");
    nmea_end(o, start, o.cursor() - o.length());
}

void gsv_part(TextOut& o, const solution_t* sol, const sat_status_t* ssat) {
    trace_log(3, "outnmea_gsv:\n");
    if (sol->stat != SOLQ_NONE) {
        gsv_full(o, ssat);
        return;
    }
    const size_t start = o.length();
    OUT(o, "$GPGSV,1,1,0,,,,,,,,,,,,,,,,");
    nmea_end(o, start, o.cursor() - o.length());
}

}  // namespace

// An empty option means a single space, and the two characters backslash and t mean a tab.
// Otherwise the result points into opt, so it is valid only as long as opt is.
const char* solution_separator(const sol_options_t* opt) {
    if (opt->fieldsep[0] == '\0') return " ";
    if (std::strcmp(opt->fieldsep, "\\t") == 0) return "\t";
    return opt->fieldsep;
}

int outsolheads(char* buff, size_t size, const sol_options_t* opt) {
    trace_log(3, "outsolheads:\n");
    TextOut o(buff, size);
    // NMEA output has no header; the buffer is already empty at this point.
    if (opt->solformat == SOLF_NMEA) return 0;
    const char* sep = solution_separator(opt);
    // This option controls only the legend line; the column titles below are written either way.
    if (opt->outhead) {
        OUT(o, "%s (", "%");
        if (opt->solformat == SOLF_XYZ) {
            OUT(o, "x/y/z-ecef=WGS84");
        } else if (opt->solformat == SOLF_ENU) {
            OUT(o, "e/n/u-baseline=WGS84");
        } else {
            OUT(o, "lat/lon/height=%s/%s", opt->datum == 0 ? "WGS84" : "Tokyo",
                opt->height == 0 ? "ellipsoidal" : "geodetic");
        }
        OUT(o, ",Q=1:fix,2:float,3:sbas,4:dgps,5:single,6:ppp,ns=# of satellites)\n");
    }
    static constexpr const char* kTimeSystems[] = {"GPST", "UTC ", "JST "};
    const char* ts = opt->timesys >= 0 && opt->timesys <= 2 ? kTimeSystems[opt->timesys] : "";
    // Makes the title as wide as the time that out_time prints, counting the percent sign and two
    // spaces before it. With 3 decimals a calendar time has 23 characters, 3 + 20; week, separator
    // and seconds have 15, 3 + 12.
    const int width = opt->timeform ? calendar_decimals(opt) + 17 : clamp_decimals(opt) + 9;
    OUT(o, "%s  %-*s%s", "%", width, ts, sep);

    // Titles are right-aligned to the field widths used in the line writers, so a width changed
    // there has to change here as well.
    struct Title {
        const char* text;
        int width;
    };
    static constexpr Title kTail[] = {{"Q", 3},      {"ns", 3},      {"sdn(m)", 8},  {"sde(m)", 8},
                                      {"sdu(m)", 8}, {"sdne(m)", 8}, {"sdeu(m)", 8}, {"sdun(m)", 8},
                                      {"age(s)", 6}, {"ratio", 6}};
    static constexpr Title kLlhDeg[] = {{"latitude(deg)", 14}, {"longitude(deg)", 14}, {"height(m)", 10}};
    // 16 characters cover the degrees (4), minutes (2) and seconds (8) of out_dms with the two
    // separators between them.
    static constexpr Title kLlhDms[] = {{"latitude(d'\")", 16}, {"longitude(d'\")", 16}, {"height(m)", 10}};
    static constexpr Title kXyz[] = {{"x-ecef(m)", 14}, {"y-ecef(m)", 14}, {"z-ecef(m)", 14}, {"Q", 3},
                                     {"ns", 3},         {"sdx(m)", 8},     {"sdy(m)", 8},     {"sdz(m)", 8},
                                     {"sdxy(m)", 8},    {"sdyz(m)", 8},    {"sdzx(m)", 8},    {"age(s)", 6},
                                     {"ratio", 6}};
    static constexpr Title kEnu[] = {
        {"e-baseline(m)", 14}, {"n-baseline(m)", 14}, {"u-baseline(m)", 14}, {"Q", 3},       {"ns", 3},
        {"sde(m)", 8},         {"sdn(m)", 8},         {"sdu(m)", 8},         {"sden(m)", 8}, {"sdnu(m)", 8},
        {"sdue(m)", 8},        {"age(s)", 6},         {"ratio", 6}};
    // Puts a separator after each title, but ends the line after the final one when last is set.
    // The LLH layout passes false first because its shared tail follows.
    auto titles = [&](const Title* t, int n, bool last) {
        for (int i = 0; i < n; i++) {
            const bool end = last && i == n - 1;
            OUT(o, "%*s%s", t[i].width, t[i].text, end ? "\n" : sep);
        }
    };
    if (opt->solformat == SOLF_LLH) {
        titles(opt->degform == 0 ? kLlhDeg : kLlhDms, 3, false);
        titles(kTail, 10, true);
    } else if (opt->solformat == SOLF_XYZ) {
        titles(kXyz, 13, true);
    } else if (opt->solformat == SOLF_ENU) {
        titles(kEnu, 13, true);
    }
    return o.finish("outsolheads");
}

int outsols(char* buff, size_t size, const solution_t* sol, const double* rb, const sol_options_t* opt) {
    trace_log(3, "outsols :\n");
    TextOut o(buff, size);
    // The interval applies to NMEA only; the other formats print every epoch they are given.
    if (opt->solformat == SOLF_NMEA && !nmea_due(sol->time, opt->nmeaintv[0])) return 0;
    if (sol->stat == SOLQ_NONE) return 0;
    // A baseline needs a reference, and a null or all-zero one counts as not set. The null test
    // must come before finite_all reads rb; for the other formats rb may be null.
    if (opt->solformat == SOLF_ENU && (!rb || (rb[0] == 0.0 && rb[1] == 0.0 && rb[2] == 0.0))) return 0;
    if (!solution_finite(sol, "outsols")) return 0;
    if (opt->solformat == SOLF_ENU && !finite_all(rb, 3)) return 0;
    const char* sep = solution_separator(opt);
    switch (opt->solformat) {
        case SOLF_LLH:
            out_time(o, sol->time, opt, sep);
            outpos(o, sol, opt, sep);
            break;
        case SOLF_XYZ:
            out_time(o, sol->time, opt, sep);
            outecef(o, sol, sep);
            break;
        case SOLF_ENU:
            out_time(o, sol->time, opt, sep);
            outenu(o, sol, rb, sep);
            break;
        case SOLF_NMEA:
            // RMC goes first because it carries the date, which GGA lacks and a reader has to know
            // beforehand.
            trace_log(3, "outnmea_rmc:\n");
            rmc(o, sol);
            trace_log(3, "outnmea_gga:\n");
            gga(o, sol);
            break;
        default:
            return 0;
    }
    return o.finish("outsols");
}

int outsolexs(char* buff, size_t size, const solution_t* sol, const sat_status_t* ssat,
              const sol_options_t* opt) {
    trace_log(3, "outsolexs:\n");
    TextOut o(buff, size);
    if (opt->solformat != SOLF_NMEA || !nmea_due(sol->time, opt->nmeaintv[1])) return 0;
    // Unlike outsols, this writes blank sentences when there is no solution. They use none of the
    // numbers, so the check is needed only with one. The interval is the second one, separate from
    // that of RMC and GGA.
    if (sol->stat != SOLQ_NONE && !solution_finite(sol, "outsolexs")) return 0;
    gsa_part(o, sol, ssat);
    gsv_part(o, sol, ssat);
    return o.finish("outsolexs");
}

int outnmea_rmc(char* buff, size_t size, const solution_t* sol) {
    trace_log(3, "outnmea_rmc:\n");
    TextOut o(buff, size);
    // Called directly, RMC follows no interval. A record without a solution skips the check
    // because only empty fields are printed.
    if (sol->stat != SOLQ_NONE && !solution_finite(sol, "outnmea_rmc")) return 0;
    rmc(o, sol);
    return o.finish("outnmea_rmc");
}

int outnmea_gga(char* buff, size_t size, const solution_t* sol) {
    trace_log(3, "outnmea_gga:\n");
    TextOut o(buff, size);
    if (sol->stat != SOLQ_NONE && !solution_finite(sol, "outnmea_gga")) return 0;
    gga(o, sol);
    return o.finish("outnmea_gga");
}

int outnmea_gsa(char* buff, size_t size, const solution_t* sol, const sat_status_t* ssat) {
    TextOut o(buff, size);
    // Only the status is read from the solution here, so no check for finite numbers is made.
    gsa_part(o, sol, ssat);
    return o.finish("outnmea_gsa");
}

int outnmea_gsv(char* buff, size_t size, const solution_t* sol, const sat_status_t* ssat) {
    TextOut o(buff, size);
    gsv_part(o, sol, ssat);
    return o.finish("outnmea_gsv");
}

// Skips the blank sentence of gsa_part: the result is 0 when no satellite qualifies, and with no
// solution the listed satellites are printed with fix type 1.
int outnmea_gsa_full(char* buff, size_t size, const solution_t* sol, const sat_status_t* ssat) {
    TextOut o(buff, size);
    gsa_full(o, sol, ssat);
    return o.finish("outnmea_gsa");
}

// The solution is not read; the satellites alone decide what is written.
int outnmea_gsv_full(char* buff, size_t size, const solution_t*, const sat_status_t* ssat) {
    TextOut o(buff, size);
    gsv_full(o, ssat);
    return o.finish("outnmea_gsv");
}

namespace {

// An option value outside its table prints as an empty label and does not read past the array.
const char* label(const char* const* labels, int count, int i) {
    return i >= 0 && i < count ? labels[i] : "";
}

// Takes the count from the array type, so it cannot drift from the table when labels are added.
template <int N>
const char* label(const char* const (&labels)[N], int i) {
    return label(labels, N, i);
}

}  // namespace

int outprcopts(char* buff, size_t size, const proc_options_t* opt) {
    trace_log(3, "outprcopts:\n");
    // The label tables are indexed by the raw option values, so their order has to follow those
    // values.
    static constexpr const char* kModes[] = {"single",      "dgps",    "kinematic",     "static",
                                             "moving-base", "fixed",   "ppp-kinematic", "ppp-static",
                                             "ppp-fixed",   "ppp-rtk", "ssr2osr",       "ssr2osr-fixed"};
    static constexpr const char* kFreqs[] = {"L1",          "L1+L2",          "L1+L2+L5",
                                             "L1+L2+L5+L6", "L1+L2+L5+L6+L7", "L1+L2+L5+L6+L7+L8"};
    static constexpr const char* kSolTypes[] = {"forward", "backward", "combined"};
    static constexpr const char* kIono[] = {"off",        "broadcast", "sbas", "iono-free",
                                            "estimation", "ionex tec", "qzs",  "lex",
                                            "vtec_sf",    "vtec_ef",   "gtec"};
    static constexpr const char* kTropo[] = {"off", "saastamoinen", "sbas", "est ztd", "est ztd+grad"};
    static constexpr const char* kEph[] = {"broadcast",         "precise",           "broadcast+sbas",
                                           "broadcast+ssr apc", "broadcast+ssr com", "qzss lex"};
    static constexpr const char* kArMode[] = {"off", "continuous", "instantaneous", "fix and hold"};
    static constexpr const char* kGloAr[] = {"off", "on", "auto calib", "external calib"};
    static constexpr struct {
        int sys;
        const char* name;
    } kSystems[] = {
        {SYS_GPS, "gps"}, {SYS_GLO, "glonass"}, {SYS_GAL, "galileo"}, {SYS_QZS, "qzss"}, {SYS_SBAS, "sbas"}};

    TextOut o(buff, size);
    const char* p = "%";
    const int mode = opt->posmode;
    OUT(o, "%s pos mode  : %s\n", p, label(kModes, mode));
    // frequency counts from 1: a value of 3 selects "L1+L2+L5".
    if (mode >= 1 && mode <= 5) OUT(o, "%s freqs     : %s\n", p, label(kFreqs, opt->frequency - 1));
    if (mode > 0) OUT(o, "%s solution  : %s\n", p, label(kSolTypes, opt->soltype));
    OUT(o, "%s elev mask : %.1f deg\n", p, opt->elmask * kRadToDeg);
    if (mode == 0) {
        OUT(o, "%s ionos opt : %s\n", p, label(kIono, opt->ionoopt));
    } else {
        OUT(o, "%s dynamics  : %s\n", p, opt->dynamics ? "on" : "off");
        OUT(o, "%s tidecorr  : %s\n", p, opt->tidecorr ? "on" : "off");
        if (mode < 6) OUT(o, "%s ionos opt : %s\n", p, label(kIono, opt->ionoopt));
    }
    OUT(o, "%s tropo opt : %s\n", p, label(kTropo, opt->tropopt));
    OUT(o, "%s ephemeris : %s\n", p, label(kEph, opt->sateph));
    // The system list is left out when GPS is the only system; otherwise each name whose bit is
    // set is added to the line.
    if (opt->navsys != SYS_GPS) {
        OUT(o, "%s navi sys  :", p);
        for (const auto& s : kSystems)
            if (opt->navsys & s.sys) OUT(o, " %s", s.name);
        OUT(o, "\n");
    }
    if (mode >= 2 && mode <= 5) {
        OUT(o, "%s amb res   : %s\n", p, label(kArMode, opt->armode));
        if (opt->navsys & SYS_GLO) OUT(o, "%s amb glo   : %s\n", p, label(kGloAr, opt->gloarmode));
        if (opt->arthres[0] > 0.0) OUT(o, "%s val thres : %.1f\n", p, opt->arthres[0]);
        if (mode == 4 && opt->baselen > 0.0)
            OUT(o, "%s baseline  : %.4f %.4f m\n", p, opt->baselen, opt->basesig);
    }
    // No antenna line for mode 0, two for the relative modes 1 to 5, and one for the higher modes.
    const int antennas = mode == 0 ? 0 : mode >= 1 && mode <= 5 ? 2 : 1;
    for (int i = 0; i < antennas; i++) {
        OUT(o, "%s antenna%d  : %-21s (%7.4f %7.4f %7.4f)\n", p, i + 1, opt->anttype[i], opt->antdel[i][0],
            opt->antdel[i][1], opt->antdel[i][2]);
    }
    return o.finish("outprcopts");
}

namespace {

// Nothing is written for an empty text. Otherwise the result is what fwrite took, which is less
// than n when the write falls short.
int write_text(FILE* fp, const char* text, int n) {
    if (n <= 0) return n;
    return static_cast<int>(std::fwrite(text, 1, static_cast<size_t>(n), fp));
}

}  // namespace

int outprcopt(FILE* fp, const proc_options_t* opt) {
    trace_log(3, "outprcopt:\n");
    // The text is built completely before the file is touched, so one that exceeds this buffer
    // writes nothing at all.
    char buff[kSolutionTextSize];
    return write_text(fp, buff, outprcopts(buff, sizeof buff, opt));
}

int outsolhead(FILE* fp, const sol_options_t* opt) {
    trace_log(3, "outsolhead:\n");
    char buff[kSolutionTextSize];
    return write_text(fp, buff, outsolheads(buff, sizeof buff, opt));
}

// A result of 0 can mean that no sentence was due, that there is no solution, or that the write
// failed.
int outsol(FILE* fp, const solution_t* sol, const double* rb, const sol_options_t* opt) {
    trace_log(3, "outsol  :\n");
    char buff[kSolutionTextSize];
    return write_text(fp, buff, outsols(buff, sizeof buff, sol, rb, opt));
}

int outsolex(FILE* fp, const solution_t* sol, const sat_status_t* ssat, const sol_options_t* opt) {
    trace_log(3, "outsolex:\n");
    char buff[kSolutionTextSize];
    return write_text(fp, buff, outsolexs(buff, sizeof buff, sol, ssat, opt));
}

}  // namespace korvane::clas
