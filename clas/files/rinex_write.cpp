/*
 * Writes RINEX observation and navigation files as fixed-column text, in the version 2 or version
 * 3 layout. A caller writes one header, then calls a record function per epoch or ephemeris with
 * the same options, because the header declares the observation types whose columns the records
 * fill. The options steer both: the version picks the layout, and the systems mask decides which
 * satellites are written. Small helpers each emit a piece of known width, so that header labels
 * start at column 61 and data fields line up. Navigation values pass through one 19-column number
 * format. Header and record functions return 1 after writing, and 0 when a record is skipped or a
 * checked write fails.
 */
#include "clas/files/rinex_write.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/files/rinex_read.h"
#include "clas/models/ephemeris.h"

namespace korvane::clas {

namespace {

// The position in this array is the slot number that also indexes type_count, obs_types and
// code_mask in the options, so reordering it changes which list a system uses.
constexpr int kSysBits[RNX_OUT_SYSTEMS] = {SYS_GPS, SYS_GLO, SYS_GAL, SYS_QZS, SYS_SBAS, SYS_CMP};
// Must stay in the same order as kSysBits: slot 2 is SYS_GAL and 'E'.
constexpr char kSysLetters[] = "GREJSC";
// Sizes the per-epoch arrays in outrnxobsb, whose loop stops once this many satellites are
// accepted.
constexpr int kMaxEpochSats = 1024;

// The threshold sits just below 3, so 3.00 selects the version 3 layout and 2.12 the version 2
// layout.
bool is_v3(const rinex_options_t* opt) { return opt->version > 2.99; }

// Versions compare as the two-decimal numbers they are written as.
bool at_least(const rinex_options_t* opt, double version) { return opt->version >= version - 1e-9; }

// Takes a single system bit. Zero or a combination of bits equals no entry and gives -1, which
// callers must test before indexing.
int system_slot(int sys) {
    for (int i = 0; i < RNX_OUT_SYSTEMS; i++) {
        if (kSysBits[i] == sys) return i;
    }
    return -1;
}

// The file's satellite id: "G 1" in version 2 files, "G01" in version 3. False without one.
bool sat_id(const rinex_options_t* opt, int sat, char* id) {
    if (!rinex_sat_id(sat, id)) return false;
    if (is_v3(opt) && id[1] == ' ') id[1] = '0';
    return true;
}

// Treats a negative count from put as a failed write, which the public functions turn into a 0
// result.
bool ok(int written) { return written >= 0; }

// The attribute makes the compiler check arguments against the format: parameter 2 is the format
// and 3 the first variable argument.
int put(FILE* fp, const char* format, ...) __attribute__((format(printf, 2, 3)));
int put(FILE* fp, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = text_vprint_file(fp, format, ap);
    va_end(ap);
    return n;
}

// "PGM / RUN BY / DATE" with the current time, then the comments.
void program_and_comments(FILE* fp, const rinex_options_t* opt) {
    gnss_time_t now = time_now();
    // With sec cleared, the seconds are whole; otherwise %02.0f could round 59.7 up to 60.
    now.sec = 0.0;
    double ep[6];
    time_to_calendar(now, ep);
    char date[32];
    // The text is 19 characters, 8 for the date, 6 for the time and 5 for the blank and " UTC"
    // less its leading blank, so it fits the 20-column field below.
    text_print(date, sizeof date, "%04.0f%02.0f%02.0f %02.0f%02.0f%02.0f UTC", ep[0], ep[1], ep[2], ep[3],
               ep[4], ep[5]);
    // Each %-20.20s both pads and cuts, so long option texts cannot push the label off column 61.
    put(fp, "%-20.20s%-20.20s%-20.20s%-20s\n", opt->program, opt->run_by, date, "PGM / RUN BY / DATE");
    for (const auto& comment : opt->comments) {
        // Empty comment entries produce no line.
        if (comment[0]) put(fp, "%-60.60s%-20s\n", comment, "COMMENT");
    }
}

const char* v3_system_text(int systems) {
    // Compares the whole mask, so a single system bit gets its own name, while a combination such
    // as SYS_GPS | SYS_GLO, or zero, falls to the mixed text.
    switch (systems) {
        case SYS_GPS:
            return "G: GPS";
        case SYS_SBAS:
            return "S: SBAS Payload";
        case SYS_GLO:
            return "R: GLONASS";
        case SYS_GAL:
            return "E: Galileo";
        case SYS_QZS:
            return "J: QZSS";
        case SYS_CMP:
            return "C: BeiDou";
        default:
            return "M: Mixed";
    }
}

// A position or offset component, or 0 when it is not a plausible number of metres.
double plausible(double v) { return std::fabs(v) < 1e8 ? v : 0.0; }

// Version 2 has one type list for all systems, kept in slot 0. A line holds a 6-column count or
// indent plus nine 6-column types, which makes 60 columns before the label.
void obs_types_v2(FILE* fp, const rinex_options_t* opt) {
    trace_log(3, "outobstype_ver2:\n");
    static const char kLabel[] = "# / TYPES OF OBSERV";
    const int n = opt->type_count[0];
    put(fp, "%6d", n);
    for (int i = 0; i < n; i++) {
        if (i > 0 && i % 9 == 0) put(fp, "      ");
        put(fp, "%6s", opt->obs_types[0][i]);
        if (i % 9 == 8) put(fp, "%-20s\n", kLabel);
    }
    // Pads a partly filled last line: 5 types leave (9 - 5) * 6 = 24 blanks, and 6 + 30 + 24 = 60.
    // A multiple of nine was already closed in the loop, but an empty list still needs its line
    // with the zero count.
    if (n == 0 || n % 9 > 0) put(fp, "%*s%-20s\n", (9 - n % 9) * 6, "", kLabel);
}

// Writes one block for each selected system that has types. A line is 6 columns of prefix,
// thirteen 4-column types and 2 blanks, again 60 before the label.
void obs_types_v3(FILE* fp, const rinex_options_t* opt) {
    trace_log(3, "outobstype_ver3:\n");
    static const char kLabel[] = "SYS / # / OBS TYPES";
    for (int i = 0; i < RNX_OUT_SYSTEMS; i++) {
        const int n = opt->type_count[i];
        if (!(opt->systems & kSysBits[i]) || n == 0) continue;
        put(fp, "%c  %3d", kSysLetters[i], n);
        for (int j = 0; j < n; j++) {
            if (j > 0 && j % 13 == 0) put(fp, "      ");
            put(fp, " %3s", opt->obs_types[i][j]);
            if (j % 13 == 12) put(fp, "  %-20s\n", kLabel);
        }
        // With 15 types the second line holds 2, so 11 * 4 = 44 blanks follow: 6 + 8 + 44 + 2 =
        // 60. Thirteen or 26 types need no padding because the loop closed the line.
        if (n % 13 > 0) put(fp, "%*s  %-20s\n", (13 - n % 13) * 4, "", kLabel);
    }
}

// The time is written as given and tagged GPS, so t must already be in GPS time.
void time_of_obs(FILE* fp, gnss_time_t t, const char* label) {
    double ep[6];
    time_to_calendar(t, ep);
    put(fp, "  %04.0f%6.0f%6.0f%6.0f%6.0f%13.7f     %-12s%-20s\n", ep[0], ep[1], ep[2], ep[3], ep[4], ep[5],
        "GPS", label);
}

// The list must end in nullptr, which is what stops the loop.
bool contains(const char* const* codes, const char* code) {
    for (; *codes; codes++) {
        if (!std::strcmp(*codes, code)) return true;
    }
    return false;
}

// A version 2 type ("C1", "L2") against a slot's code text ("1C", "2W").
bool matches_v2(const rinex_options_t* opt, int sys, const char* type, const char* code) {
    static const char* const kC1[] = {"1C", nullptr};
    static const char* const kP1[] = {"1P", "1W", "1Y", "1N", nullptr};
    static const char* const kC2[] = {"2S", "2L", "2X", nullptr};
    static const char* const kGloC2[] = {"2C", nullptr};
    static const char* const kP2[] = {"2D", "2P", "2W", "2Y", "2N", nullptr};
    static const char* const kB[] = {"1S", "1L", "1X", nullptr};
    static const char* const kBds2[] = {"1I", "1Q", "1X", nullptr};
    const bool v212 = at_least(opt, 2.12);
    // The specific rules come first and return at once, so the band comparison at the end sees
    // only what they leave. Galileo is absent here, so its "C1" reaches that comparison and
    // accepts any code text starting with '1'.
    if (!std::strcmp(type, "C1") && (sys & (SYS_GPS | SYS_GLO | SYS_QZS | SYS_SBAS | SYS_CMP))) {
        return contains(kC1, code);
    }
    if (!std::strcmp(type, "P1")) return contains(kP1, code);
    if (!std::strcmp(type, "C2") && (sys & (SYS_GPS | SYS_QZS))) return contains(kC2, code);
    if (!std::strcmp(type, "C2") && sys == SYS_GLO) return contains(kGloC2, code);
    if (!std::strcmp(type, "P2")) return contains(kP2, code);
    // From version 2.12 the second character may be a letter naming a signal group instead of a
    // band digit: "LA" matches "1C", while "LC" matches "2S", "2L" or "2X".
    if (v212 && type[1] == 'A') return contains(kC1, code);
    if (v212 && type[1] == 'B') return contains(kB, code);
    if (v212 && type[1] == 'C') return contains(kC2, code);
    if (v212 && type[1] == 'D' && sys == SYS_GLO) return contains(kGloC2, code);
    // BeiDou signals whose code text starts with '1' are listed under band digit 2 in version 2,
    // so comparing digits would miss them.
    if (type[1] == '2' && sys == SYS_CMP) return contains(kBds2, code);
    // Remaining types match on the band digit alone: "L2" accepts "2W" as well as "2X", and the
    // first such slot wins in obs_field.
    return code[0] == type[1];
}

// One observation field of 16 columns: the value of the first slot that matches type.
void obs_field(FILE* fp, const rinex_options_t* opt, const obs_record_t* d, int slot, const char* type) {
    const int sys = sat_system_of(d->sat, nullptr);
    for (int k = 0; k < FREQ_SLOTS; k++) {
        const int code = d->code[k];
        // The mask has one character per code, at position code - 1, and '0' turns that code off.
        // Codes past the end of the text stay enabled: "110" drops code 3 but keeps code 4.
        // strnlen keeps the length within the array even if no terminator is present.
        const char* mask = opt->code_mask[slot];
        if (code > 0 && code <= static_cast<int>(strnlen(mask, sizeof opt->code_mask[slot])) &&
            mask[code - 1] == '0') {
            continue;
        }
        if (code == 0) continue;
        const char* text = obs_code_to_text(code, nullptr);
        // A version 3 type is a letter plus the code text, so "C1C" is compared from its second
        // character with "1C".
        const bool match = is_v3(opt) ? !std::strcmp(type + 1, text) : matches_v2(opt, sys, type, text);
        if (!match) continue;
        double value;
        switch (type[0]) {
            case 'C':
            case 'P':
                value = d->P[k];
                break;
            case 'L':
                value = d->L[k];
                break;
            case 'D':
                value = d->D[k];
                break;
            case 'S':
                // SNR is held in quarter units: a stored 180 is written as 45.000.
                value = d->SNR[k] * 0.25;
                break;
            default:
                return;
        }
        // Zero stands for no measurement and becomes blanks, as does NaN. The 1e9 limit follows
        // from the width: sign, nine digits, point and three decimals fill 14 columns.
        if (value == 0.0 || value <= -1e9 || value >= 1e9 || std::isnan(value)) {
            put(fp, "%14s", "");
        } else {
            put(fp, "%14.3f", value);
        }
        // Only phase fields carry the loss-of-lock digit. Value, digit and one blank make up the
        // 16 columns, and other types get two blanks instead.
        if (type[0] == 'L' && d->LLI[k]) {
            put(fp, "%1.1d ", d->LLI[k]);
        } else {
            put(fp, "  ");
        }
        // The first matching slot decides the field, even when its value was written as blanks;
        // later slots are not tried.
        return;
    }
    // A type without a match still takes its 16 columns, so the following fields keep their
    // positions.
    put(fp, "%14s  ", "");
}

// Version 2 and version 3 navigation file type line.
void nav_version_line(FILE* fp, const rinex_options_t* opt, const char* type, const char* system) {
    put(fp, "%9.2f           %-20s%-20s%-20s\n", opt->version, type, system, "RINEX VERSION / TYPE");
}

int end_of_header(FILE* fp) { return ok(put(fp, "%60s%-20s\n", "", "END OF HEADER")) ? 1 : 0; }

// In version 3 the type text is fixed and only system3 is used; type2 and system2 apply to version
// 2 alone.
int simple_nav_header(FILE* fp, const rinex_options_t* opt, const char* type2, const char* system2,
                      const char* system3) {
    if (is_v3(opt)) {
        nav_version_line(fp, opt, "N: GNSS NAV DATA", system3);
    } else {
        nav_version_line(fp, opt, type2, system2);
    }
    program_and_comments(fp, opt);
    return end_of_header(fp);
}

void nav_number(FILE* fp, double value) {
    // Room for the 19-character field and its terminator, the same bound rinex_nav_number passes
    // to text_print.
    char text[20];
    rinex_nav_number(value, text);
    put(fp, "%s", text);
}

// A record's epoch line start: the version 3 id form, or the version 2 number form. Returns the
// blanks that start its continuation lines, or null when no id can be formed.
const char* nav_epoch(FILE* fp, const rinex_options_t* opt, int sat, gnss_time_t t, bool v3_form,
                      int v2_number) {
    double ep[6];
    time_to_calendar(t, ep);
    // The version 3 start is 23 columns and the version 2 start 22. The caller adds three
    // 19-column numbers on the same line, then indents later lines by the returned blanks, 4 or 3.
    if (v3_form) {
        char id[8];
        if (!sat_id(opt, sat, id)) return nullptr;
        put(fp, "%-3s %04.0f %2.0f %2.0f %2.0f %2.0f %2.0f", id, ep[0], ep[1], ep[2], ep[3], ep[4], ep[5]);
        return "    ";
    }
    // The year is cut to two digits, so 2024 is written as 24.
    put(fp, "%2d %02d %2.0f %2.0f %2.0f %2.0f %4.1f", v2_number, static_cast<int>(ep[0]) % 100, ep[1], ep[2],
        ep[3], ep[4], ep[5]);
    return "   ";
}

// Starts with the line break instead of ending with one, so each record function must write a
// final newline to close its last line.
void nav_line(FILE* fp, const char* sep, double a, double b, double c, double d) {
    put(fp, "\n%s", sep);
    nav_number(fp, a);
    nav_number(fp, b);
    nav_number(fp, c);
    nav_number(fp, d);
}

}  // namespace

// Formats a value as a fraction with 12 digits after a leading point: 1234.5 gives e = 4 and
// mantissa 123450000000, written as .123450000000E+04. The buffer must hold 20 bytes.
void rinex_nav_number(double value, char* out) {
    const double a = std::fabs(value);
    // Zero and tiny values take exponent 0, because log10(0) is minus infinity and smaller
    // exponents could need three digits.
    double e = a < 1e-99 ? 0.0 : std::floor(std::log10(a) + 1.0);
    double mantissa = a / std::pow(10.0, e - 12.0);
    // A mantissa that rounds up to 13 digits moves one place so the field stays 19 wide.
    if (std::nearbyint(mantissa) >= 1e12) {
        // For 9.9999999999999 the mantissa would round to 1000000000000; it becomes 100000000000
        // and the exponent goes from 1 to 2, which is the same value, 10.
        mantissa /= 10.0;
        e += 1.0;
    }
    text_print(out, 20, " %s.%012.0fE%+03.0f", value < 0.0 ? "-" : " ", mantissa, e);
}

int outrnxobsh(FILE* fp, const rinex_options_t* opt) {
    trace_log(3, "outrnxobsh:\n");
    const char* system;
    if (is_v3(opt)) {
        system = v3_system_text(opt->systems);
    } else {
        // The version 2 header distinguishes only GPS alone from everything else.
        system = opt->systems == SYS_GPS ? "G (GPS)" : "M (MIXED)";
    }
    put(fp, "%9.2f%-11s%-20s%-20s%-20s\n", opt->version, "", "OBSERVATION DATA", system,
        "RINEX VERSION / TYPE");
    program_and_comments(fp, opt);
    put(fp, "%-60.60s%-20s\n", opt->marker_name, "MARKER NAME");
    put(fp, "%-20.20s%-40.40s%-20s\n", opt->marker_number, "", "MARKER NUMBER");
    if (is_v3(opt)) put(fp, "%-20.20s%-40.40s%-20s\n", opt->marker_type, "", "MARKER TYPE");
    put(fp, "%-20.20s%-40.40s%-20s\n", opt->observer_agency[0], opt->observer_agency[1], "OBSERVER / AGENCY");
    put(fp, "%-20.20s%-20.20s%-20.20s%-20s\n", opt->receiver[0], opt->receiver[1], opt->receiver[2],
        "REC # / TYPE / VERS");
    put(fp, "%-20.20s%-20.20s%-20.20s%-20s\n", opt->antenna[0], opt->antenna[1], opt->antenna[2],
        "ANT # / TYPE");
    // plausible also turns NaN into 0, as its comparison fails. Its 1e8 limit keeps sign, eight
    // digits, point and four decimals within 14 columns.
    put(fp, "%14.4f%14.4f%14.4f%-18s%-20s\n", plausible(opt->approx_pos[0]), plausible(opt->approx_pos[1]),
        plausible(opt->approx_pos[2]), "", "APPROX POSITION XYZ");
    put(fp, "%14.4f%14.4f%14.4f%-18s%-20s\n", plausible(opt->antenna_delta[0]),
        plausible(opt->antenna_delta[1]), plausible(opt->antenna_delta[2]), "", "ANTENNA: DELTA H/E/N");
    if (!is_v3(opt)) put(fp, "%6d%6d%-48s%-20s\n", 1, 1, "", "WAVELENGTH FACT L1/2");
    if (is_v3(opt)) {
        obs_types_v3(fp, opt);
    } else {
        obs_types_v2(fp, opt);
    }
    // An interval of zero or less means the line is left out.
    if (opt->interval > 0.0) put(fp, "%10.3f%50s%-20s\n", opt->interval, "", "INTERVAL");
    time_of_obs(fp, opt->first_obs, "TIME OF FIRST OBS");
    time_of_obs(fp, opt->last_obs, "TIME OF LAST OBS");
    if (is_v3(opt) && at_least(opt, 3.01)) {
        for (int i = 0; i < RNX_OUT_SYSTEMS; i++) {
            // Uses the same test as obs_types_v3, so the systems listed here are the ones that
            // have a type list. No correction is given, only the system letter.
            if (!(opt->systems & kSysBits[i]) || opt->type_count[i] == 0) continue;
            put(fp, "%c %-58s%-20s\n", kSysLetters[i], "", "SYS / PHASE SHIFT");
        }
    }
    if (is_v3(opt) && at_least(opt, 3.02)) {
        // Declares zero GLONASS slots and leaves the eight 7-column places blank: 3 + 56 + 1 = 60.
        put(fp, "%3d", 0);
        for (int i = 0; i < 8; i++) put(fp, " %6s", "");
        put(fp, " %-20s\n", "GLONASS SLOT / FRQ #");
        // Four biases of 13 columns, all zero, plus 8 blanks fill the 60 columns.
        for (const char* code : {"C1C", "C1P", "C2C", "C2P"}) put(fp, " %3s %8.3f", code, 0.0);
        put(fp, "%8s%-20s\n", "", "GLONASS COD/PHS/BIS");
    }
    return end_of_header(fp);
}

int outrnxobsb(FILE* fp, const rinex_options_t* opt, const obs_record_t* data, int n, int flag, int digit) {
    trace_log(3, "outrnxobsb: n=%d\n", n);
    double ep[6];
    // The epoch time comes from the first record, before any filtering, so data must hold at least
    // one record and all n records should belong to the same epoch.
    time_to_calendar(data[0].time, ep);
    // Scratch arrays kept off the stack and separate for each thread. Each call refills entries 0
    // to ns - 1, so nothing carries over.
    static thread_local char ids[kMaxEpochSats][8];
    static thread_local int index[kMaxEpochSats], slots[kMaxEpochSats];
    int ns = 0;
    // Satellites are selected before anything is written because the epoch line states their
    // count. An id goes into ids[ns] before the last test, and a rejected one is overwritten since
    // ns has not moved.
    for (int i = 0; i < n && ns < kMaxEpochSats; i++) {
        const int sys = sat_system_of(data[i].sat, nullptr);
        const int slot = system_slot(sys);
        // The system tests come first, so a record with no or an unlisted system never reaches the
        // excluded lookup, which is indexed by sat - 1.
        if (!(opt->systems & sys) || slot < 0 || opt->excluded[data[i].sat - 1]) continue;
        if (!sat_id(opt, data[i].sat, ids[ns])) continue;
        if (opt->type_count[is_v3(opt) ? slot : 0] == 0) continue;
        index[ns] = i;
        slots[ns++] = slot;
    }
    if (is_v3(opt)) {
        put(fp, "> %04.0f %2.0f %2.0f %2.0f %2.0f%11.7f  %d%3d %1d%19s\n", ep[0], ep[1], ep[2], ep[3], ep[4],
            ep[5], flag, ns, digit, "");
        if (ns == 0) return 1;
    } else {
        put(fp, " %02d %2.0f %2.0f %2.0f %2.0f%11.7f  %d%3d", static_cast<int>(ep[0]) % 100, ep[1], ep[2],
            ep[3], ep[4], ep[5], flag, ns);
        for (int i = 0; i < ns; i++) {
            put(fp, "%-3s", ids[i]);
            // Twelve ids fit on a line, and the 32 blanks match the width of the epoch part before
            // the first id. The second condition avoids an empty continuation line when there are
            // exactly 12 or 24 satellites.
            if (i % 12 == 11 && i + 1 < ns) put(fp, "\n%32s", "");
        }
        if (ns == 0) return ok(put(fp, "\n")) ? 1 : 0;
    }
    for (int i = 0; i < ns; i++) {
        // Version 2 reads types from list 0 for every system, but obs_field still gets the real
        // slot, because the code masks remain per system.
        const int list = is_v3(opt) ? slots[i] : 0;
        if (is_v3(opt)) put(fp, "%-3s", ids[i]);
        for (int j = 0; j < opt->type_count[list]; j++) {
            // Breaks before each group of five 16-column fields. The break at j = 0 ends the
            // satellite list or the previous satellite's line, so one last newline is owed after
            // the loop.
            if (!is_v3(opt) && j % 5 == 0) put(fp, "\n");
            obs_field(fp, opt, &data[index[i]], slots[i], opt->obs_types[list][j]);
        }
        if (is_v3(opt) && !ok(put(fp, "\n"))) return 0;
    }
    if (is_v3(opt)) return 1;
    return ok(put(fp, "\n")) ? 1 : 0;
}

int outrnxnavh(FILE* fp, const rinex_options_t* opt, const nav_data_t* nav) {
    trace_log(3, "outrnxnavh:\n");
    if (is_v3(opt)) {
        nav_version_line(fp, opt, "N: GNSS NAV DATA", v3_system_text(opt->systems));
    } else {
        nav_version_line(fp, opt, "N: GPS NAV DATA", "");
    }
    program_and_comments(fp, opt);
    if (!is_v3(opt)) {
        // Version 2 has room for the GPS coefficients only; the systems mask is not consulted
        // here.
        if (opt->write_iono) {
            put(fp, "  %12.4E%12.4E%12.4E%12.4E%10s%-20s\n", nav->ion_gps[0], nav->ion_gps[1],
                nav->ion_gps[2], nav->ion_gps[3], "", "ION ALPHA");
            put(fp, "  %12.4E%12.4E%12.4E%12.4E%10s%-20s\n", nav->ion_gps[4], nav->ion_gps[5],
                nav->ion_gps[6], nav->ion_gps[7], "", "ION BETA");
        }
        if (opt->write_time_corr) {
            put(fp, "   ");
            nav_number(fp, nav->utc_gps[0]);
            nav_number(fp, nav->utc_gps[1]);
            put(fp, "%9.0f%9.0f %-20s\n", nav->utc_gps[2], nav->utc_gps[3], "DELTA-UTC: A0,A1,T,W");
        }
    } else {
        static const char kIono[] = "%s %12.4E%12.4E%12.4E%12.4E%7s%-20s\n";
        if (opt->write_iono) {
            const double* g = nav->ion_gps;
            const double* q = nav->ion_qzs;
            if (opt->systems & SYS_GPS) {
                put(fp, kIono, "GPSA", g[0], g[1], g[2], g[3], "", "IONOSPHERIC CORR");
                put(fp, kIono, "GPSB", g[4], g[5], g[6], g[7], "", "IONOSPHERIC CORR");
            }
            if (opt->systems & SYS_GAL) {
                // Galileo has three coefficients, so the fourth column is filled with zero.
                put(fp, kIono, "GAL ", nav->ion_gal[0], nav->ion_gal[1], nav->ion_gal[2], 0.0, "",
                    "IONOSPHERIC CORR");
            }
            if (opt->systems & SYS_QZS) {
                put(fp, kIono, "QZSA", q[0], q[1], q[2], q[3], "", "IONOSPHERIC CORR");
                put(fp, kIono, "QZSB", q[4], q[5], q[6], q[7], "", "IONOSPHERIC CORR");
            }
        }
        if (opt->write_time_corr) {
            static const char kCorr[] = "%s %17.10E%16.9E%7.0f%5.0f %-5s %-2s %-20s\n";
            const struct {
                int sys;
                const char* name;
                const double* u;
            } rows[] = {{SYS_GPS, "GPUT", nav->utc_gps},
                        {SYS_GAL, "GAUT", nav->utc_gal},
                        {SYS_QZS, "QZUT", nav->utc_qzs},
                        {SYS_CMP, "BDUT", nav->utc_cmp}};
            // Writes one line for each selected system in the table; GLONASS and SBAS have no row.
            for (const auto& r : rows) {
                if (opt->systems & r.sys)
                    put(fp, kCorr, r.name, r.u[0], r.u[1], r.u[2], r.u[3], "", "", "TIME SYSTEM CORR");
            }
        }
    }
    if (opt->write_leaps) put(fp, "%6d%54s%-20s\n", nav->leaps, "", "LEAP SECONDS");
    return end_of_header(fp);
}

int outrnxnavb(FILE* fp, const rinex_options_t* opt, const broadcast_eph_t* eph) {
    int prn;
    const int sys = sat_system_of(eph->sat, &prn);
    trace_log(3, "outrnxnavb: sat=%2d\n", eph->sat);
    // A satellite outside the systems mask gives 0, the same result as a failed write, so callers
    // cannot tell the two apart.
    if (!sys || !(opt->systems & sys)) return 0;
    // BeiDou epochs are written in BeiDou time, the others in the time scale they are stored in.
    const gnss_time_t toc = sys == SYS_CMP ? gpst_to_bdt(eph->toc) : eph->toc;
    // Galileo and BeiDou use the id form even in a version 2 file, since a bare number there would
    // not show the system.
    const bool v3_form = is_v3(opt) || sys == SYS_GAL || sys == SYS_CMP;
    const char* sep;
    // In version 2 files QZSS combines the letter id with the two-digit year. The id takes one
    // column more than a plain number, hence the four-blank indent.
    if (!v3_form && sys == SYS_QZS) {
        char id[8];
        if (!sat_id(opt, eph->sat, id)) return 0;
        double ep[6];
        time_to_calendar(toc, ep);
        put(fp, "%-3s %02d %2.0f %2.0f %2.0f %2.0f %4.1f", id, static_cast<int>(ep[0]) % 100, ep[1], ep[2],
            ep[3], ep[4], ep[5]);
        sep = "    ";
    } else {
        sep = nav_epoch(fp, opt, eph->sat, toc, v3_form, prn);
        if (!sep) return 0;
    }
    nav_number(fp, eph->f0);
    nav_number(fp, eph->f1);
    nav_number(fp, eph->f2);
    nav_line(fp, sep, eph->iode, eph->crs, eph->deln, eph->M0);
    nav_line(fp, sep, eph->cuc, eph->e, eph->cus, std::sqrt(eph->A));
    nav_line(fp, sep, eph->toes, eph->cic, eph->OMG0, eph->cis);
    nav_line(fp, sep, eph->i0, eph->crc, eph->omg, eph->OMGd);
    nav_line(fp, sep, eph->idot, eph->code, eph->week, eph->flag);
    const bool gal_or_bds = sys == SYS_GAL || sys == SYS_CMP;
    // The accuracy index is written as a standard deviation, the root of the variance. The last
    // column is a second group delay for Galileo and BeiDou; BeiDou's iodc moves to the final
    // line.
    nav_line(fp, sep, std::sqrt(var_uraeph(eph->sva, sys)), eph->svh, eph->tgd[0],
             gal_or_bds ? eph->tgd[1] : eph->iodc);
    int week;
    double ttr;
    if (sys == SYS_CMP) {
        ttr = time_to_bdt_week(gpst_to_bdt(eph->ttr), &week);
    } else {
        ttr = time_to_gps_week(eph->ttr, &week);
    }
    // Expresses the transmission time relative to the ephemeris week, so it may be negative:
    // second 604790 of the week before gives -10. For BeiDou the week was taken in BeiDou time
    // above.
    ttr += 604800.0 * (week - eph->week);
    put(fp, "\n%s", sep);
    nav_number(fp, ttr);
    if (sys == SYS_GPS || sys == SYS_QZS) {
        nav_number(fp, eph->fit);
    } else if (sys == SYS_CMP) {
        nav_number(fp, eph->iodc);
    } else {
        nav_number(fp, 0.0);
    }
    return ok(put(fp, "\n")) ? 1 : 0;
}

int outrnxgnavh(FILE* fp, const rinex_options_t* opt) {
    trace_log(3, "outrnxgnavh:\n");
    return simple_nav_header(fp, opt, "GLONASS NAV DATA", "", "R: GLONASS");
}

int outrnxgnavb(FILE* fp, const rinex_options_t* opt, const glonass_eph_t* geph) {
    trace_log(3, "outrnxgnavb: sat=%2d\n", geph->sat);
    int prn;
    if (sat_system_of(geph->sat, &prn) != SYS_GLO || !(opt->systems & SYS_GLO)) return 0;
    const char* sep = nav_epoch(fp, opt, geph->sat, gpst_to_utc(geph->toe), is_v3(opt), prn);
    if (!sep) return 0;
    double tof = time_to_gps_week(gpst_to_utc(geph->tof), nullptr);
    // Version 2 wants seconds of the day, version 3 seconds of the week: 176400 becomes 3600.
    if (!is_v3(opt)) tof = std::fmod(tof, 86400.0);
    // The clock bias is written with its sign reversed from the stored taun.
    nav_number(fp, -geph->taun);
    nav_number(fp, geph->gamn);
    nav_number(fp, tof);
    // Each of the three lines covers one axis. Dividing by 1e3 turns metres into kilometres, so
    // 25500000 is written as 25500.
    nav_line(fp, sep, geph->pos[0] / 1e3, geph->vel[0] / 1e3, geph->acc[0] / 1e3, geph->svh);
    nav_line(fp, sep, geph->pos[1] / 1e3, geph->vel[1] / 1e3, geph->acc[1] / 1e3, geph->frq);
    nav_line(fp, sep, geph->pos[2] / 1e3, geph->vel[2] / 1e3, geph->acc[2] / 1e3, geph->age);
    return ok(put(fp, "\n")) ? 1 : 0;
}

int outrnxhnavh(FILE* fp, const rinex_options_t* opt) {
    trace_log(3, "outrnxhnavh:\n");
    return simple_nav_header(fp, opt, "H: GEO NAV MSG DATA", "", "S: SBAS Payload");
}

int outrnxhnavb(FILE* fp, const rinex_options_t* opt, const sbas_eph_t* seph) {
    trace_log(3, "outrnxhnavb: sat=%2d\n", seph->sat);
    int prn;
    if (sat_system_of(seph->sat, &prn) != SYS_SBAS || !(opt->systems & SYS_SBAS)) return 0;
    // Version 2 has two columns for the number, so PRN 120 is written as 20. The version 3 form
    // ignores this argument and uses the id.
    const char* sep = nav_epoch(fp, opt, seph->sat, seph->t0, is_v3(opt), prn - 100);
    if (!sep) return 0;
    nav_number(fp, seph->af0);
    nav_number(fp, seph->af1);
    nav_number(fp, time_to_gps_week(seph->tof, nullptr));
    nav_line(fp, sep, seph->pos[0] / 1e3, seph->vel[0] / 1e3, seph->acc[0] / 1e3, seph->svh);
    nav_line(fp, sep, seph->pos[1] / 1e3, seph->vel[1] / 1e3, seph->acc[1] / 1e3,
             std::sqrt(var_uraeph(seph->sva, 0)));
    nav_line(fp, sep, seph->pos[2] / 1e3, seph->vel[2] / 1e3, seph->acc[2] / 1e3, 0.0);
    return ok(put(fp, "\n")) ? 1 : 0;
}

int outrnxlnavh(FILE* fp, const rinex_options_t* opt) {
    trace_log(3, "outrnxlnavh:\n");
    // The header names the system in version 2 as well, in keeping with outrnxnavb, which writes
    // Galileo records in the id form for both versions.
    return simple_nav_header(fp, opt, "N: GNSS NAV DATA", "E: Galileo", "E: Galileo");
}

int outrnxqnavh(FILE* fp, const rinex_options_t* opt) {
    trace_log(3, "outrnxqnavh:\n");
    return simple_nav_header(fp, opt, "N: GNSS NAV DATA", "J: QZSS", "J: QZSS");
}

int outrnxcnavh(FILE* fp, const rinex_options_t* opt) {
    trace_log(3, "outrnxcnavh:\n");
    return simple_nav_header(fp, opt, "N: GNSS NAV DATA", "C: BeiDou", "C: BeiDou");
}

}  // namespace korvane::clas
