/*
 * Parses solution logs and solution status logs into buffers of records sorted by time. Bytes
 * collect in the buffer's line store until a line is complete; its first characters then choose
 * the header, NMEA or column decoder, and a time window and status filter decide whether the
 * record is kept. The column decoders depend on options found in the header lines, so a file is
 * read once for its header and again from the start for its records. The buffer also carries the
 * latest decoded time, which gives undated NMEA sentences their day. Status logs are read by whole
 * lines instead.
 */
#include "clas/codecs/solution_in.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/codecs/solution_out.h"
#include "clas/models/frames.h"
#include "clas/records/constants.h"

namespace korvane::clas {

namespace {

// Size of the arrays the field splitters fill; they stop at this count and ignore the rest of the
// line.
constexpr int kMaxFields = 64;
// Records allocated when a linear buffer first grows. Later growth doubles it: 8192, 16384, 32768.
constexpr int kGrowFirst = 8192;

// A whole field as a decimal number (blanks around it allowed); false for anything else.
bool to_number(const char* text, double* v) {
    int used = 0;
    // %n gives the number of characters used, so the text behind the number can be checked. The
    // isfinite test turns away "nan" and "inf", which %lf accepts.
    if (text_scan(text, "%lf%n", v, &used) < 1 || !std::isfinite(*v)) return false;
    // scanf takes "1.5e" whole; a number ends in a digit or its point.
    const char* end = text + used;
    if (end == text || (!std::isdigit(static_cast<unsigned char>(end[-1])) && end[-1] != '.')) return false;
    for (const char* p = end; *p; p++)
        if (!std::isspace(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Splits text at sep, skipping empty fields, and converts each; -1 when one is not a number.
int number_fields(const char* text, const char* sep, double* v) {
    const size_t seplen = std::strlen(sep);
    int n = 0;
    char field[kSolutionLineMax + 1];
    const char* p = text;
    while (*p && n < kMaxFields) {
        // An empty separator would match at every position without moving on, so the whole text
        // then counts as one field.
        const char* q = seplen ? std::strstr(p, sep) : nullptr;
        const size_t len = q ? static_cast<size_t>(q - p) : std::strlen(p);
        // There is room for one full line, so text must not be longer than kSolutionLineMax.
        std::memcpy(field, p, len);
        field[len] = '\0';
        bool blank = true;
        for (size_t i = 0; i < len && blank; i++) blank = std::isspace(static_cast<unsigned char>(field[i]));
        // Blank fields take no index, so a run of spaces between columns works as one separator.
        if (!blank) {
            if (!to_number(field, v + n)) return -1;
            n++;
        }
        if (!q) break;
        p = q + seplen;
    }
    return n;
}

// The time column of a solution line; the fields start at *rest. False when the line is dropped.
bool decode_soltime(const char* line, const sol_options_t* opt, const char* sep, gnss_time_t* t,
                    const char** rest) {
    trace_log(4, "decode_soltime:\n");
    double ep[6];
    const bool gsi = opt->solformat == SOLF_GSI;
    // The calendar form is tried first. A line with week and seconds has no slash after its first
    // number, so it falls through to the code below; GSI lines may also separate the date with
    // blanks.
    if (text_scan(line, "%lf/%lf/%lf %lf:%lf:%lf", ep, ep + 1, ep + 2, ep + 3, ep + 4, ep + 5) >= 6 ||
        (gsi &&
         text_scan(line, "%lf %lf %lf %lf:%lf:%lf", ep, ep + 1, ep + 2, ep + 3, ep + 4, ep + 5) >= 6)) {
        // Two-digit years cover 1980 to 2079: 79 becomes 2079 and 80 becomes 1980.
        if (ep[0] < 100.0) ep[0] += ep[0] < 80.0 ? 2000.0 : 1900.0;
        *t = calendar_to_time(ep);
        if (t->time == 0) return false;
        // Other time systems are brought to GPST here. JST is nine hours (32400 s) ahead of UTC,
        // so it goes back to UTC first and then through the same conversion.
        if (gsi) {
            *t = time_add_seconds(*t, -43200.0);
        } else if (opt->timesys == TIMES_UTC) {
            *t = utc_to_gpst(*t);
        } else if (opt->timesys == TIMES_JST) {
            *t = utc_to_gpst(time_add_seconds(*t, -32400.0));
        }
        // Finds the end of the time column by going past the second colon and over the digits of
        // the seconds, then skips one separator. The std::min keeps *rest inside the line when
        // less than a whole separator is left.
        const char* p = std::strchr(line, ':');
        p = p ? std::strchr(p + 1, ':') : nullptr;
        if (!p) return false;
        for (p++; std::isdigit(static_cast<unsigned char>(*p)) || *p == '.'; p++) {
        }
        *rest = *p ? p + std::min(std::strlen(sep), std::strlen(p)) : p;
        return true;
    }
    // Week and seconds: the first two fields at the separator.
    const size_t seplen = std::strlen(sep);
    const char* p = line;
    double v[2];
    int n = 0;
    char field[kSolutionLineMax + 1];
    while (n < 2 && *p) {
        const char* q = std::strstr(p, sep);
        const size_t len = q ? static_cast<size_t>(q - p) : std::strlen(p);
        std::memcpy(field, p, len);
        field[len] = '\0';
        p = q ? q + seplen : p + len;
        bool blank = true;
        for (size_t i = 0; i < len && blank; i++) blank = std::isspace(static_cast<unsigned char>(field[i]));
        // Padding in front of the week or between the two columns yields blank fields, which must
        // not count as values.
        if (blank) continue;
        if (!to_number(field, v + n)) return false;
        n++;
    }
    // Seconds of week must stay below 604800, the length of a week; the last second before
    // rollover is 604799.
    if (n < 2 || v[0] < 0.0 || v[0] > 3000.0 || v[1] < 0.0 || v[1] >= 604800.0) return false;
    *t = gps_week_to_time(static_cast<int>(v[0]), v[1]);
    *rest = p;
    return true;
}

// Turns a covariance in east, north, up axes at pos into ECEF and stores the six distinct elements
// in the order xx, yy, zz, xy, yz, zx.
void enu_cov_to_qr(const double* pos, const double* Q, float* qr) {
    double P[9];
    local_cov_to_ecef(pos, Q, P);
    qr[0] = static_cast<float>(P[0]);
    qr[1] = static_cast<float>(P[4]);
    qr[2] = static_cast<float>(P[8]);
    qr[3] = static_cast<float>(P[1]);
    qr[4] = static_cast<float>(P[5]);
    qr[5] = static_cast<float>(P[2]);
}

double squared(double sd) { return sd * sd; }
// Squares a covariance given as a signed root without losing its sign: -0.5 becomes -0.25, where a
// plain square would give +0.25.
double signed_square(double v) { return v * std::fabs(v); }

// Status, satellites, deviations, covariances, age and ratio from field i on.
// dev[0..5] receive the squared deviations and signed covariances when present.
void decode_tail(const double* v, int n, int i, int dev_after, solution_t* sol, double* dev, bool* has_dev,
                 bool* has_cov) {
    // Each value is optional. The index moves on even when a field is absent, so a short line
    // leaves the remaining members at their defaults. Values outside 0 to 255 become 0 before the
    // narrowing cast.
    if (i < n) sol->stat = static_cast<uint8_t>(v[i] < 0 || v[i] > 255 ? 0 : v[i]);
    i++;
    if (i < n) sol->ns = static_cast<uint8_t>(v[i] < 0 || v[i] > 255 ? 0 : v[i]);
    i++;
    *has_dev = *has_cov = false;
    // The number of values decides the layout. With dev_after = 8 and i now 5, a line of 13 values
    // has deviations in v[5..7], covariances in v[8..10], age in v[11] and ratio in v[12]. A line
    // of 7 values has neither, so age is v[5] and ratio v[6].
    if (n > dev_after) {
        for (int k = 0; k < 3; k++) dev[k] = squared(v[i + k]);
        i += 3;
        *has_dev = true;
        if (n > dev_after + 3) {
            for (int k = 0; k < 3; k++) dev[3 + k] = signed_square(v[i + k]);
            i += 3;
            *has_cov = true;
        }
    }
    if (i < n) sol->age = static_cast<float>(v[i]);
    i++;
    if (i < n) sol->ratio = static_cast<float>(v[i]);
}

bool decode_solpos(const char* line, const sol_options_t* opt, solution_t* sol) {
    trace_log(4, "decode_solpos: buff=%s\n", line);
    *sol = solution_t{};
    const char* sep = solution_separator(opt);
    const char* rest = nullptr;
    // NMEA sentences have their own decoder, and values above SOLF_GSI have no column layout here.
    if (opt->solformat == SOLF_NMEA || opt->solformat > SOLF_GSI) return false;
    if (!decode_soltime(line, opt, sep, &sol->time, &rest)) return false;
    double v[kMaxFields];
    const int n = number_fields(rest, opt->solformat == SOLF_GSI ? " " : sep, v);
    if (n < 0) return false;
    double dev[6] = {};
    bool has_dev = false, has_cov = false;
    switch (opt->solformat) {
        case SOLF_LLH: {
            trace_log(4, "decode_solllh:\n");
            const bool dms = opt->degform == 1;
            if (n < (dms ? 7 : 3)) return false;
            double pos[3];
            if (dms) {
                // The writer prints "-0" for angles between -1 and 0 degrees: the sign of a
                // zero degree field counts.
                const double lat = std::fabs(v[0]) + v[1] / 60.0 + v[2] / 3600.0;
                const double lon = std::fabs(v[3]) + v[4] / 60.0 + v[5] / 3600.0;
                // The parts are added as magnitudes and the sign is applied to the sum, so it
                // covers minutes and seconds too: "-0 30 0" gives -0.5 degrees.
                pos[0] = (std::signbit(v[0]) ? -lat : lat) * kDegToRad;
                pos[1] = (std::signbit(v[3]) ? -lon : lon) * kDegToRad;
                pos[2] = v[6];
            } else {
                pos[0] = v[0] * kDegToRad;
                pos[1] = v[1] * kDegToRad;
                pos[2] = v[2];
            }
            // Two angles of three fields each take four columns more than two decimal angles,
            // which moves all later columns by four.
            const int shift = dms ? 4 : 0;
            geodetic_to_ecef(pos, sol->rr);
            decode_tail(v, n, 3 + shift, 8 + shift, sol, dev, &has_dev, &has_cov);
            if (has_dev) {
                // The text lists north before east, while the matrix axes run east, north, up. So
                // the first deviation goes to element 4 and the second to element 0.
                double Q[9] = {};
                Q[4] = dev[0];  // north
                Q[0] = dev[1];  // east
                Q[8] = dev[2];  // up
                if (has_cov) {
                    Q[1] = Q[3] = dev[3];  // north-east
                    Q[2] = Q[6] = dev[4];  // east-up
                    Q[5] = Q[7] = dev[5];  // up-north
                }
                enu_cov_to_qr(pos, Q, sol->qr);
            }
            break;
        }
        case SOLF_XYZ:
        case SOLF_ENU:
            trace_log(4, opt->solformat == SOLF_XYZ ? "decode_solxyz:\n" : "decode_solenu:\n");
            if (n < 3) return false;
            for (int k = 0; k < 3; k++) sol->rr[k] = v[k];
            decode_tail(v, n, 3, 8, sol, dev, &has_dev, &has_cov);
            // The deviations already stand in the order of qr, so no rotation is needed; they are
            // zero when the line has none.
            for (int k = 0; k < 6; k++) sol->qr[k] = static_cast<float>(dev[k]);
            if (opt->solformat == SOLF_ENU) sol->type = 1;
            break;
        case SOLF_GSI:
            trace_log(4, "decode_solgsi:\n");
            if (n < 3) return false;
            for (int k = 0; k < 3; k++) sol->rr[k] = v[k];
            sol->stat = 1;
            break;
        default:
            return false;
    }
    // The status codes end at 7; anything higher is stored as 0, though the position is kept.
    if (sol->stat > 7) sol->stat = 0;
    return true;
}

// "ref pos" / "slave pos" header lines.
void decode_refpos(const char* line, const sol_options_t* opt, solution_buffer_t* buf) {
    // The position follows the first colon and is stored in ECEF in buf->rb. XYZ files give it
    // directly; for the others degform tells decimal degrees (three values) from degrees, minutes
    // and seconds (seven). With too few values rb keeps its earlier content.
    if (!std::strstr(line, "ref pos") && !std::strstr(line, "slave pos")) return;
    const char* p = std::strchr(line, ':');
    if (!p) return;
    trace_log(3, "decode_refpos: buff=%s\n", line);
    double v[kMaxFields];
    const int n = number_fields(p + 1, solution_separator(opt), v);
    if (n < 3) return;
    if (opt->solformat == SOLF_XYZ) {
        for (int k = 0; k < 3; k++) buf->rb[k] = v[k];
    } else if (opt->degform == 0) {
        const double pos[3] = {v[0] * kDegToRad, v[1] * kDegToRad, v[2]};
        geodetic_to_ecef(pos, buf->rb);
    } else if (n >= 7) {
        double lat[3] = {v[0], v[1], v[2]}, lon[3] = {v[3], v[4], v[5]};
        const double pos[3] = {dms_to_deg(lat) * kDegToRad, dms_to_deg(lon) * kDegToRad, v[6]};
        geodetic_to_ecef(pos, buf->rb);
    }
}

// NMEA fields split at "," and the last at "*"; field text pointers into work.
int nmea_fields(const char* line, char* work, char** f) {
    // The line is copied because the splitting writes terminators into it. work must hold the
    // whole line and outlive the pointers in f.
    std::strcpy(work, line);
    char* star = std::strrchr(work, '*');
    if (star) *star = '\0';
    int n = 0;
    for (char* p = work; n < kMaxFields;) {
        // Empty fields keep their place, unlike in number_fields, since NMEA fields are known by
        // position: "a,,b" gives three fields. f[0] is set even for an empty line.
        f[n++] = p;
        char* q = std::strchr(p, ',');
        if (!q) break;
        *q = '\0';
        p = q + 1;
    }
    return n;
}

bool nmea_number(const char* text, double* v) { return to_number(text, v); }

// ddmm.mmmm to degrees.
double nmea_degrees(double v) {
    // The last two digits before the point are whole minutes: 3530.5 is 35 degrees and 30.5
    // minutes, or 35.5083 degrees.
    const double deg = std::floor(v / 100.0);
    return deg + (v - deg * 100.0) / 60.0;
}

// Reads latitude, N or S, longitude, E or W from f[0..3]; the caller must have checked that these
// fields exist. The values carry no sign, so the letters supply it, and each must stand alone in
// its field.
bool nmea_position(char** f, double height, double* rr) {
    double lat, lon;
    if (!nmea_number(f[0], &lat) || !nmea_number(f[2], &lon)) return false;
    const char ns = f[1][0], ew = f[3][0];
    if ((ns != 'N' && ns != 'S') || f[1][1] || (ew != 'E' && ew != 'W') || f[3][1]) return false;
    const double pos[3] = {(ns == 'S' ? -1.0 : 1.0) * nmea_degrees(lat) * kDegToRad,
                           (ew == 'W' ? -1.0 : 1.0) * nmea_degrees(lon) * kDegToRad, height};
    geodetic_to_ecef(pos, rr);
    return true;
}

// Splits hhmmss.s: 123519.5 gives 12, 35 and 19.5. Seconds up to just below 61 are allowed, which
// admits a leap second.
bool split_hms(double v, double* ep) {
    if (v < 0.0 || v >= 240000.0) return false;
    ep[3] = std::floor(v / 10000.0);
    ep[4] = std::floor((v - ep[3] * 10000.0) / 100.0);
    ep[5] = v - ep[3] * 10000.0 - ep[4] * 100.0;
    return ep[4] < 60.0 && ep[5] < 61.0;
}

bool decode_nmearmc(char** f, int n, solution_t* sol) {
    double hms, date, ep[6];
    // The count comes first, so that the short-circuit protects the accesses to f[1] through f[9].
    // The sentence has no height, so the position is computed at height 0.
    const bool ok = n >= 10 && nmea_number(f[1], &hms) &&
                    (!std::strcmp(f[2], "A") || !std::strcmp(f[2], "V")) &&
                    nmea_position(f + 3, 0.0, sol->rr) && nmea_number(f[9], &date) && split_hms(hms, ep) &&
                    date >= 10100.0 && date < 320000.0;
    if (!ok) {
        trace_log(2, "invalid nmea gprmc format\n");
        return false;
    }
    // The date is ddmmyy: 230394 gives day 23, month 3 and year 94, which becomes 1994.
    const int d = static_cast<int>(date);
    ep[2] = d / 10000;
    ep[1] = d / 100 % 100;
    ep[0] = d % 100;
    ep[0] += ep[0] < 80.0 ? 2000.0 : 1900.0;
    const gnss_time_t utc = calendar_to_time(ep);
    if (utc.time == 0) {
        trace_log(2, "invalid nmea gprmc format\n");
        return false;
    }
    sol->time = utc_to_gpst(utc);
    // The mode field is optional; without it the solution counts as single.
    const char mode = n > 12 ? f[12][0] : '\0';
    sol->stat = mode == 'D' ? SOLQ_DGPS : SOLQ_SINGLE;
    trace_log(5, "decode_nmearmc: %s rr=%.3f %.3f %.3f stat=%d ns=%d mode=%c\n", time_text(sol->time, 0),
              sol->rr[0], sol->rr[1], sol->rr[2], sol->stat, sol->ns, mode ? mode : ' ');
    return true;
}

bool decode_nmeagga(char** f, int n, gnss_time_t last, solution_t* sol) {
    double hms, quality, ns, hdop, alt, geoid, ep[6];
    // hdop may be empty, but if present it must be a number. The count test guards the fields up
    // to f[11].
    const bool ok = n >= 12 && nmea_number(f[1], &hms) && split_hms(hms, ep) && nmea_number(f[6], &quality) &&
                    nmea_number(f[7], &ns) && nmea_number(f[9], &alt) && nmea_number(f[11], &geoid) &&
                    (!*f[8] || nmea_number(f[8], &hdop));
    // Altitude is above the geoid, so adding the geoid separation gives the ellipsoidal height the
    // conversion needs.
    if (!ok || !nmea_position(f + 2, alt + geoid, sol->rr)) {
        trace_log(2, "invalid nmea gpgga format\n");
        return false;
    }
    // The sentence carries only a time of day. Until a dated record has set the buffer's time, it
    // cannot be placed and is dropped.
    if (last.time == 0) {
        trace_log(2, "no date info for nmea gpgga\n");
        return false;
    }
    if (!*f[8]) hdop = 0.0;
    double day[6];
    // The day is taken in UTC because the sentence's time is UTC; near midnight the GPST date can
    // already be the next one.
    time_to_calendar(gpst_to_utc(last), day);
    ep[0] = day[0];
    ep[1] = day[1];
    ep[2] = day[2];
    gnss_time_t t = utc_to_gpst(calendar_to_time(ep));
    const double diff = time_diff_seconds(t, last);
    // Picks the day that puts the time within half a day of the last record. After 23:59:59, a
    // sentence at 00:00:00 first lands 86399 s too early, so a day is added.
    if (diff < -43200.0) t = time_add_seconds(t, 86400.0);
    if (diff > 43200.0) t = time_add_seconds(t, -86400.0);
    sol->time = t;
    static constexpr uint8_t kStatus[9] = {0, 5, 4, 6, 1, 2, 7, 0, 0};
    // Maps the receiver's quality number to the status codes used here: quality 4 becomes 1,
    // quality 5 becomes 2 and quality 1 becomes 5. Fractions and numbers outside 0 to 8 give 0.
    sol->stat = quality >= 0 && quality <= 8 && quality == std::floor(quality)
                    ? kStatus[static_cast<int>(quality)]
                    : 0;
    sol->ns = static_cast<uint8_t>(ns < 0 || ns > 255 ? 0 : ns);
    sol->dop[2] = hdop;
    trace_log(5, "decode_nmeagga: %s rr=%.3f %.3f %.3f stat=%d ns=%d hdop=%.1f\n", time_text(sol->time, 0),
              sol->rr[0], sol->rr[1], sol->rr[2], sol->stat, sol->ns, hdop);
    return true;
}

// 1 a record to store, 0 nothing (the buffer's last time may still move).
int decode_nmea(const char* line, const sol_options_t* opt, solution_buffer_t* buf, solution_t* sol) {
    trace_log(4, "decode_nmea: buff=%s\n", line);
    char work[kSolutionLineMax + 1];
    char* f[kMaxFields];
    const int n = nmea_fields(line, work, f);
    *sol = solution_t{};
    if (!std::strcmp(f[0], "$GPRMC")) {
        if (!decode_nmearmc(f, n, sol)) return 0;
        buf->time = sol->time;
        // In a file of another format this sentence only moves the buffer's time, which still
        // supplies the date for later GGA sentences.
        return opt->solformat == SOLF_NMEA;
    }
    if (!std::strcmp(f[0], "$GPGGA")) {
        if (!decode_nmeagga(f, n, buf->time, sol)) return 0;
        buf->time = sol->time;
        return 1;
    }
    return 0;
}

// Returns -1 on a disconnect line, 1 when a record was stored and 0 otherwise. The line is changed
// in place, and the disconnect text is compared before its line end is cut off.
int decode_line(char* line, gnss_time_t ts, gnss_time_t te, double tint, int qflag, const sol_options_t* opt,
                solution_buffer_t* buf) {
    if (!std::strcmp(line, "$_DISCONNECT\r\n")) {
        trace_log(3, "disconnect received\n");
        return -1;
    }
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    solution_t sol;
    if (line[0] == '%') {
        decode_refpos(line, opt, buf);
        return 0;
    }
    if (!std::strncmp(line, "$GP", 3)) {
        if (!decode_nmea(line, opt, buf, &sol)) return 0;
    } else {
        trace_log(4, "decode_sol: buff=%s\n", line);
        if (!decode_solpos(line, opt, &sol)) return 0;
        // Set before the filters below, so a record that is filtered out still moves the buffer's
        // time.
        buf->time = sol.time;
    }
    if (!time_in_window(sol.time, ts, te, tint)) return 0;
    if (qflag && qflag != sol.stat) return 0;
    return addsol(buf, &sol);
}

// Trims a linear buffer to its record count, sorts it by time and sets start and end to the first
// and last record. Not meant for a ring, whose oldest record need not be at index 0. Returns 0
// when empty or out of memory.
int sort_solbuf(solution_buffer_t* buf) {
    trace_log(4, "sort_solbuf: n=%d\n", buf->n);
    if (buf->n <= 0) return 0;
    auto* data = static_cast<solution_t*>(std::realloc(buf->data, sizeof(solution_t) * buf->n));
    if (!data) {
        trace_log(1, "sort_solbuf: memory allocation error\n");
        // A failed realloc leaves the old block alive, and buf->data still points to it, so it can
        // be released here.
        freesolbuf(buf);
        return 0;
    }
    std::qsort(data, static_cast<size_t>(buf->n), sizeof(solution_t), solution_compare);
    buf->data = data;
    buf->nmax = buf->n;
    buf->start = 0;
    buf->end = buf->n - 1;
    return 1;
}

}  // namespace

int solution_compare(const void* a, const void* b) {
    const double d =
        time_diff_seconds(static_cast<const solution_t*>(a)->time, static_cast<const solution_t*>(b)->time);
    // Returns only the sign; converting the difference to int would make records 0.4 s apart
    // compare equal.
    return d < 0.0 ? -1 : d > 0.0 ? 1 : 0;
}

// Overwrites the whole structure without freeing, so a buffer that holds records must go through
// freesolbuf first. A linear buffer gets its memory from addsol; a ring is allocated here, and its
// nmax stays 0 if that fails.
void initsolbuf(solution_buffer_t* buf, int cyclic, int nmax) {
    trace_log(3, "initsolbuf: cyclic=%d nmax=%d\n", cyclic, nmax);
    std::memset(buf, 0, sizeof *buf);
    buf->cyclic = cyclic;
    if (!cyclic) return;
    // The ring keeps one slot unused, so two slots are the least that can hold a record.
    if (nmax < 2) nmax = 2;
    buf->data = static_cast<solution_t*>(std::malloc(sizeof(solution_t) * nmax));
    if (!buf->data) {
        trace_log(1, "initsolbuf: memory allocation error\n");
        return;
    }
    buf->nmax = nmax;
}

void freesolbuf(solution_buffer_t* buf) {
    trace_log(3, "freesolbuf: n=%d\n", buf->n);
    std::free(buf->data);
    buf->data = nullptr;
    buf->n = buf->nmax = buf->start = buf->end = 0;
}

// Stores a copy of sol and returns 1, or 0 without memory. A ring overwrites its oldest record
// when full; a linear buffer grows, which can move the records and make pointers from getsol
// invalid.
int addsol(solution_buffer_t* buf, const solution_t* sol) {
    trace_log(4, "addsol:\n");
    if (buf->cyclic) {
        if (buf->nmax < 2) return 0;
        buf->data[buf->end] = *sol;
        if (++buf->end >= buf->nmax) buf->end = 0;
        // end is the next slot to write. When it meets start, the oldest record is given up and n
        // stays at nmax - 1. With nmax = 3, the third record goes to slot 2, end wraps to 0, start
        // becomes 1, and slots 1 and 2 remain.
        if (buf->end == buf->start) {
            if (++buf->start >= buf->nmax) buf->start = 0;
        } else {
            buf->n++;
        }
        return 1;
    }
    if (buf->n >= buf->nmax) {
        const int nmax = buf->nmax == 0 ? kGrowFirst : buf->nmax * 2;
        auto* data = static_cast<solution_t*>(std::realloc(buf->data, sizeof(solution_t) * nmax));
        if (!data) {
            trace_log(1, "addsol: memory allocation error\n");
            freesolbuf(buf);
            return 0;
        }
        buf->data = data;
        buf->nmax = nmax;
    }
    buf->data[buf->n++] = *sol;
    return 1;
}

// Index 0 is the oldest record in a ring and the first one in a linear buffer. The pointer refers
// to the buffer's own storage. With nmax = 3 and start = 2, index 1 gives 3 and wraps to slot 0.
solution_t* getsol(solution_buffer_t* buf, int index) {
    trace_log(4, "getsol: index=%d\n", index);
    if (index < 0 || index >= buf->n) return nullptr;
    int i = buf->start + index;
    if (buf->cyclic && i >= buf->nmax) i -= buf->nmax;
    return buf->data + i;
}

// Takes one byte at a time and returns 0 until a line is complete, then the result of decode_line.
// The partial line is kept in buf, so each stream needs its own buffer.
int inputsol(uint8_t data, gnss_time_t ts, gnss_time_t te, double tint, int qflag, const sol_options_t* opt,
             solution_buffer_t* buf) {
    trace_log(4, "inputsol: data=0x%02x\n", data);
    // A tab is a field separator of its own, so it belongs to the line like a printable one.
    if (data == '$' || (!std::isprint(data) && data != '\r' && data != '\n' && data != '\t')) buf->nb = 0;
    // Guards the write below against an index out of range.
    if (buf->nb < 0 || buf->nb >= kSolutionLineMax) buf->nb = 0;
    buf->buff[buf->nb++] = static_cast<char>(data);
    // A line that fills the store is decoded without waiting for its newline. The terminator then
    // goes to index kSolutionLineMax.
    if (data != '\n' && buf->nb < kSolutionLineMax) return 0;
    buf->buff[buf->nb] = '\0';
    buf->nb = 0;
    return decode_line(buf->buff, ts, te, tint, qflag, opt, buf);
}

// Changes only the options a header line names, so others keep the caller's values. Up to 100
// lines are examined, data lines included; a later header line overrides an earlier one.
void readsolopt(FILE* fp, sol_options_t* opt) {
    trace_log(3, "readsolopt:\n");
    char line[kSolutionLineMax + 1];
    for (int i = 0; i < 100 && std::fgets(line, sizeof line, fp); i++) {
        if (line[0] != '%' && line[0] != '+') continue;
        trace_log(4, "decode_solhead: buff=%s", line);
        if (std::strstr(line, "GPST")) {
            opt->timesys = TIMES_GPST;
        } else if (std::strstr(line, "UTC")) {
            opt->timesys = TIMES_UTC;
        } else if (std::strstr(line, "JST")) {
            opt->timesys = TIMES_JST;
        }
        struct Title {
            const char* text;
            int format, degform;
        };
        static constexpr Title kTitles[] = {
            {"x-ecef(m)", SOLF_XYZ, 0},
            {"latitude(d'\")", SOLF_LLH, 1},
            {"latitude(deg)", SOLF_LLH, 0},
            {"e-baseline(m)", SOLF_ENU, -1},
        };
        // The title of the first position column reveals the format, and the character right after
        // it is the separator. "latitude(deg)," means decimal degrees split at commas; a title at
        // the end of the line means blanks.
        for (const Title& t : kTitles) {
            const char* p = std::strstr(line, t.text);
            if (!p) continue;
            opt->solformat = t.format;
            // The baseline title says nothing about angles, so -1 leaves degform alone.
            if (t.degform >= 0) opt->degform = t.degform;
            const char c = p[std::strlen(t.text)];
            opt->fieldsep[0] = c == '\n' || c == '\0' ? ' ' : c;
            opt->fieldsep[1] = '\0';
            break;
        }
        if (std::strstr(line, "+SITE/INF")) {
            opt->solformat = SOLF_GSI;
            opt->timesys = TIMES_GPST;
            opt->degform = 0;
            std::strcpy(opt->fieldsep, " ");
        }
    }
}

// Reads all files into one linear buffer, then sorts it; 1 when records were found, 0 otherwise.
// Files that cannot be opened are skipped. The caller frees the records with freesolbuf.
int readsolt(const char* const* files, int nfile, gnss_time_t ts, gnss_time_t te, double tint, int qflag,
             solution_buffer_t* buf) {
    trace_log(3, "readsolt: nfile=%d\n", nfile);
    initsolbuf(buf, 0, 0);
    sol_options_t opt{};
    // Defaults for a file without header lines. opt lives outside the loop, so such a file also
    // inherits what an earlier file's header set.
    opt.solformat = SOLF_NMEA;
    opt.timesys = TIMES_GPST;
    opt.timeform = 1;
    opt.timendec = 3;
    std::strcpy(opt.fieldsep, ",");
    for (int i = 0; i < nfile; i++) {
        FILE* fp = open_setting_file(files[i], kDataFileMax);
        if (!fp) {
            trace_log(1, "readsolt: file open error %s\n", files[i]);
            continue;
        }
        readsolopt(fp, &opt);
        // The header search has consumed the first lines, which may hold data and the reference
        // position, so reading starts over.
        std::rewind(fp);
        trace_log(3, "readsoldata:\n");
        for (int c; (c = std::fgetc(fp)) != EOF;) {
            inputsol(static_cast<uint8_t>(c), ts, te, tint, qflag, &opt, buf);
        }
        std::fclose(fp);
        if (buf->n == 0) trace_log(1, "readsolt: no solution in %s\n", files[i]);
    }
    return sort_solbuf(buf);
}

// Zero times, interval and status are passed on to mean no selection.
int readsol(const char* const* files, int nfile, solution_buffer_t* buf) {
    return readsolt(files, nfile, gnss_time_t{}, gnss_time_t{}, 0.0, 0, buf);
}

namespace {

int status_compare(const void* a, const void* b) {
    const double d = time_diff_seconds(static_cast<const solution_status_t*>(a)->time,
                                       static_cast<const solution_status_t*>(b)->time);
    return d < 0.0 ? -1 : d > 0.0 ? 1 : 0;
}

// 1 appended, 0 allocation failure (the records are freed).
int addsolstat(solution_status_buffer_t* buf, const solution_status_t* stat) {
    trace_log(4, "addsolstat:\n");
    // Grows like a linear solution buffer. On failure the old block is still reachable through
    // buf, so freesolstatbuf releases it.
    if (buf->n >= buf->nmax) {
        const int nmax = buf->nmax == 0 ? kGrowFirst : buf->nmax * 2;
        auto* data =
            static_cast<solution_status_t*>(std::realloc(buf->data, sizeof(solution_status_t) * nmax));
        if (!data) {
            trace_log(1, "addsolstat: memory allocation error\n");
            freesolstatbuf(buf);
            return 0;
        }
        buf->data = data;
        buf->nmax = nmax;
    }
    buf->data[buf->n++] = *stat;
    return 1;
}

// Clamps instead of wrapping: a count of 70000 is stored as 65535 and -1 as 0.
uint16_t to_u16(int v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v); }
uint8_t to_u8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One "$SAT" line; false when it is not one or is malformed.
bool decode_solstat(char* line, solution_status_t* stat) {
    trace_log(4, "decode_solstat: buff=%s", line);
    if (std::strncmp(line, "$SAT", 4) != 0) return false;
    // Commas become blanks because %31s stops only at white space and would swallow the fields
    // after the satellite. This changes the caller's line.
    for (char* p = line; *p; p++)
        if (*p == ',') *p = ' ';
    int week, frq, vsat, fix, slip, lock, outc, slipc, rejc;
    int snr = 0;
    double tow, az, el, resp, resc;
    char id[32] = "";
    const int n = text_scan(line, "$SAT%d%lf%31s%d%lf%lf%lf%lf%d%d%d%d%d%d%d%d", &week, &tow, id, &frq, &az,
                            &el, &resp, &resc, &vsat, &snr, &fix, &slip, &lock, &outc, &slipc, &rejc);
    if (n < 15) {
        trace_log(2, "invalid format of solution status: %s", line);
        return false;
    }
    // The last counter is optional and is unset after a scan of 15 values.
    if (n < 16) rejc = 0;
    const int sat = sat_index_from_text(id);
    if (sat <= 0) {
        trace_log(2, "invalid satellite in solution status: %s", line);
        return false;
    }
    // The negated form also rejects a NaN time of week, for which both comparisons are false.
    if (week < 0 || week > 3000 || !(tow >= 0.0 && tow < 604800.0)) return false;
    *stat = solution_status_t{};
    stat->time = gps_week_to_time(week, tow);
    stat->sat = static_cast<uint8_t>(sat);
    stat->frq = to_u8(frq);
    stat->az = static_cast<float>(az * kDegToRad);
    stat->el = static_cast<float>(el * kDegToRad);
    stat->resp = static_cast<float>(resp);
    stat->resc = static_cast<float>(resc);
    // Packs three values into one byte: bit 5 valid, bits 4-3 slip, bits 2-0 fix. Valid 1, slip 2
    // and fix 3 give 32 + 16 + 3 = 51.
    stat->flag = static_cast<uint8_t>(((vsat & 1) << 5) | ((slip & 3) << 3) | (fix & 7));
    // Stored in steps of a quarter: 45 becomes 180, and values from 64 up are held at 255.
    stat->snr = to_u8(static_cast<int>(std::lround(snr * 4.0)));
    stat->lock = to_u16(lock);
    stat->outc = to_u16(outc);
    stat->slipc = to_u16(slipc);
    stat->rejc = to_u16(rejc);
    return true;
}

}  // namespace

void freesolstatbuf(solution_status_buffer_t* buf) {
    trace_log(3, "freesolstatbuf: n=%d\n", buf->n);
    std::free(buf->data);
    buf->data = nullptr;
    buf->n = buf->nmax = 0;
}

// Reads the status log beside each solution file, keeps the records in the time window and sorts
// them. *buf is cleared without freeing, so it must not own records on entry; afterwards
// freesolstatbuf releases them.
int readsolstatt(const char* const* files, int nfile, gnss_time_t ts, gnss_time_t te, double tint,
                 solution_status_buffer_t* buf) {
    trace_log(3, "readsolstatt: nfile=%d\n", nfile);
    *buf = solution_status_buffer_t{};
    for (int i = 0; i < nfile; i++) {
        char path[1100];
        // The suffix is added to the full name, so "a.pos" leads to "a.pos.stat".
        text_print(path, sizeof path, "%s.stat", files[i]);
        FILE* fp = open_setting_file(path, kDataFileMax);
        if (!fp) {
            trace_log(1, "readsolstatt: file open error %s\n", path);
            continue;
        }
        trace_log(3, "readsolstatdata:\n");
        char line[kSolutionLineMax + 1];
        solution_status_t stat;
        bool failed = false;
        while (!failed && std::fgets(line, sizeof line, fp)) {
            if (!decode_solstat(line, &stat) || !time_in_window(stat.time, ts, te, tint)) continue;
            failed = !addsolstat(buf, &stat);
        }
        std::fclose(fp);
        if (buf->n == 0) trace_log(1, "readsolt: no solution in %s\n", path);
    }
    trace_log(4, "sort_solstat: n=%d\n", buf->n);
    if (buf->n <= 0) return 0;
    // Gives back the spare capacity left by doubling before the sort.
    auto* data = static_cast<solution_status_t*>(std::realloc(buf->data, sizeof(solution_status_t) * buf->n));
    if (!data) {
        trace_log(1, "sort_solstat: memory allocation error\n");
        freesolstatbuf(buf);
        return 0;
    }
    std::qsort(data, static_cast<size_t>(buf->n), sizeof(solution_status_t), status_compare);
    buf->data = data;
    buf->nmax = buf->n;
    return 1;
}

int readsolstat(const char* const* files, int nfile, solution_status_buffer_t* buf) {
    return readsolstatt(files, nfile, gnss_time_t{}, gnss_time_t{}, 0.0, buf);
}

}  // namespace korvane::clas
