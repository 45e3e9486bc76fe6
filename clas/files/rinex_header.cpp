/*
 * Reads a RINEX header of version 2 or 3, line by line, up to END OF HEADER, and leaves fp at the
 * first line of the body. readrnxh finds a line's label from column 60; the version line has to
 * come first, because its type letter selects the observation or navigation decoder for the lines
 * after it. Observation types of both versions end up as three-character codes in one list per
 * satellite system, version 2 names by way of convcode. The decoders share one line buffer, and
 * those with lists replace its contents when they read continuation lines.
 */
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/files/rinex_read.h"

namespace korvane::clas {

namespace {

// A letter's position is its slot in tobs, kSlotSys and kDefaultAttr, so these must all keep one
// order: G is 0, C is 5.
constexpr char kSysLetters[] = "GREJSC";  // system slots of the type table
constexpr int kSlotSys[RNX_SYSTEMS] = {SYS_GPS, SYS_GLO, SYS_GAL, SYS_QZS, SYS_SBAS, SYS_CMP};
// The position here picks the column of kDefaultAttr: for GPS, '5' is column 2 of "CWX   ", so C5
// becomes C5X.
constexpr char kFreqChars[] = "125678";
// Attribute given to a two-character RINEX 3 type, by system slot and frequency character.
constexpr const char* kDefaultAttr[RNX_SYSTEMS] = {"CWX   ", "CC    ", "X XXXX",
                                                   "CXXX  ", "C X   ", "X  XX "};
constexpr int kPhaseShiftFirst = 16;  // the phase-shift table starts small and doubles

double num(const char* s, int i, int n) { return text_field_to_number(s, i, n); }

// Room goes 16, 32, 64 and so on. If it cannot grow, the table is freed and emptied, earlier
// records included, and the result is -1.
int add_phase_shift(phase_shift_table_t* t, const phase_shift_record_t& r) {
    if (t->n >= t->nmax) {
        const int want = t->nmax <= 0 ? kPhaseShiftFirst : t->nmax <= INT_MAX / 2 ? t->nmax * 2 : -1;
        auto* p = want > 0 ? static_cast<phase_shift_record_t*>(std::realloc(
                                 t->data, sizeof(phase_shift_record_t) * static_cast<size_t>(want)))
                           : nullptr;
        if (!p) {
            trace_log(1, "addsftdata: memalloc error n=%dx%d\n",
                      static_cast<int>(sizeof(phase_shift_record_t)), want);
            std::free(t->data);
            t->data = nullptr;
            t->n = t->nmax = 0;
            return -1;
        }
        t->data = p;
        t->nmax = want;
    }
    t->data[t->n++] = r;
    return 1;
}

// "G    8 C1C L1C D1C S1C C2W L2W D2W S2W                      SYS / # / OBS TYPES"
void decode_types_v3(char* buff, FILE* fp, rinex_obs_types_t tobs) {
    // strchr would also find the terminating null and give slot 6, one past the table, hence the
    // test for an empty first character.
    const char* p = buff[0] ? std::strchr(kSysLetters, buff[0]) : nullptr;
    if (!p) {
        trace_log(2, "invalid system code: sys=%c\n", buff[0]);
        return;
    }
    const int s = static_cast<int>(p - kSysLetters);
    const int n = rinex_int(num(buff, 3, 3));
    int nt = 0;
    // Codes stand every four columns from 7 to 55, thirteen to a line; the fourteenth would start
    // at 59 and so calls for a new line.
    for (int j = 0, k = 7; j < n; j++, k += 4) {
        if (k > 58) {
            if (!rinex_line(buff, fp)) break;
            k = 7;
        }
        // The last entry is kept for the empty string that ends the list. Codes beyond it are
        // dropped, yet their continuation lines are still read.
        if (nt < RNX_TYPES - 1) rinex_field_text(tobs[s][nt++], rinex_at(buff, k), 3);
    }
    tobs[s][nt][0] = '\0';
    for (int j = 0; j < nt; j++) {
        char* t = tobs[s][j];
        // Done before the default attribute is looked up, so a BeiDou C2 becomes C1 and then C1X.
        if (s == 5 && t[1] == '2') t[1] = '1';  // B1-2 is written as 2 in RINEX 3.02
        if (t[1] == '\0' || t[2] != '\0') continue;
        const char* f = std::strchr(kFreqChars, t[1]);
        if (!f) continue;
        t[2] = kDefaultAttr[s][f - kFreqChars];
        t[3] = '\0';
        trace_log(2, "set default for unknown code: sys=%c code=%s\n", kSysLetters[s], t);
    }
}

// "     5    C1    P1    L1    L2    P2                        # / TYPES OF OBSERV"
void decode_types_v2(char* buff, FILE* fp, double ver, rinex_obs_types_t tobs) {
    const int n = rinex_int(num(buff, 0, 6));
    int nt = 0;
    for (int i = 0, j = 10; i < n; i++, j += 6) {
        if (j > 58) {
            if (!rinex_line(buff, fp)) break;
            j = 10;
        }
        // Skips the name but stays in the loop: the remaining continuation lines must still be
        // consumed, or they would be taken for header lines.
        if (nt >= RNX_TYPES - 1 || ver > 2.99) continue;
        char str[4];
        rinex_field_text(str, rinex_at(buff, j), 2);
        // Version 2 has one list for all systems, so each name is converted for every slot at the
        // same index. A system without the name gets three blanks there, which keeps the columns
        // in step.
        for (int s = 0; s < RNX_SYSTEMS; s++) convcode(ver, kSlotSys[s], str, tobs[s][nt]);
        nt++;
    }
    for (int s = 0; s < RNX_SYSTEMS; s++) tobs[s][nt][0] = '\0';
}

// "G L2X  0.25000  32 G01 G02 ... (ten ids a line)                 SYS / PHASE SHIFT"
void decode_phase_shift(char* buff, FILE* fp, double ver, station_info_t* sta) {
    int sys;
    if (buff[0] == 'G') {
        sys = SYS_GPS;
    } else if (buff[0] == 'J') {
        sys = SYS_QZS;
    } else {
        trace_log(2, "invalid system code: sys=%c\n", buff[0]);
        return;
    }
    char code[8];
    if (ver <= 2.99) {
        char str[4];
        rinex_field_text(str, buff + 2, 2);
        convcode(ver, sys, str, code);
    } else {
        rinex_field_text(code, buff + 2, 3);
    }
    phase_shift_record_t r{};
    r.sys = sys;
    // Skips the observation letter, so L2X is looked up as 2X.
    r.code = code[0] ? obs_code_from_text(code + 1, nullptr) : 0;
    r.shift = num(buff, 6, 8);
    r.nsat = rinex_int(num(buff, 16, 2));
    // Number of satellites stored at most; ids past it are read over so that the lines stay in
    // step.
    const int keep = sys == SYS_GPS ? 31 : 12;
    for (int i = 0, j = 19; i < r.nsat; i++, j += 4) {
        // With 23 satellites, new lines are read before the 11th and the 21st id.
        if (i > 0 && i % 10 == 0) {
            if (!rinex_line(buff, fp)) break;
            j = 19;
        }
        if (i < keep) r.sats[i] = static_cast<uint8_t>(rinex_sat_field(rinex_at(buff, j), 3));
    }
    if (r.nsat >= 1) add_phase_shift(&sta->phase_shift, r);
}

void decode_obsh(FILE* fp, char* buff, double ver, int* tsys, rinex_obs_types_t tobs, nav_data_t* nav,
                 station_info_t* sta) {
    trace_log(4, "decode_obsh: ver=%.2f\n", ver);
    const char* label = buff + 60;
    // Labels match by substring, so order counts: SYS / PHASE SHIFTS has to be caught ahead of SYS
    // / PHASE SHIFT, which it contains. Branches without a body are labels known and passed over.
    auto has = [label](const char* s) { return std::strstr(label, s) != nullptr; };
    if (has("MARKER NAME")) {
        if (sta) rinex_field_text(sta->name, buff, 60);
    } else if (has("MARKER NUMBER")) {
        if (sta) rinex_field_text(sta->marker, buff, 20);
    } else if (has("MARKER TYPE") || has("OBSERVER / AGENCY")) {
    } else if (has("REC # / TYPE / VERS")) {
        if (sta) {
            rinex_field_text(sta->recsno, buff, 20);
            rinex_field_text(sta->rectype, buff + 20, 20);
            rinex_field_text(sta->recver, buff + 40, 20);
        }
    } else if (has("ANT # / TYPE")) {
        if (sta) {
            rinex_field_text(sta->antsno, buff, 20);
            rinex_field_text(sta->antdes, buff + 20, 20);
        }
    } else if (has("APPROX POSITION XYZ")) {
        if (sta) {
            for (int i = 0; i < 3; i++) sta->pos[i] = num(buff, i * 14, 14);
        }
    } else if (has("ANTENNA: DELTA H/E/N")) {
        if (sta) {
            const double del[3] = {num(buff, 0, 14), num(buff, 14, 14), num(buff, 28, 14)};
            sta->del[2] = del[0];  // h
            sta->del[0] = del[1];  // e
            sta->del[1] = del[2];  // n
        }
    } else if (has("ANTENNA: DELTA X/Y/Z") || has("ANTENNA: PHASECENTER") || has("ANTENNA: B.SIGHT XYZ") ||
               has("ANTENNA: ZERODIR AZI") || has("ANTENNA: ZERODIR XYZ") || has("CENTER OF MASS: XYZ")) {
    } else if (has("SYS / # / OBS TYPES")) {
        decode_types_v3(buff, fp, tobs);
    } else if (has("WAVELENGTH FACT L1/2")) {
    } else if (has("# / TYPES OF OBSERV")) {
        decode_types_v2(buff, fp, ver, tobs);
    } else if (has("SIGNAL STRENGTH UNIT") || has("INTERVAL")) {
    } else if (has("TIME OF FIRST OBS")) {
        // The time system named here replaces the one set by the version line; a blank or other
        // name leaves it. GLO stands for UTC, and readrnxobs shifts such epochs to GPS time.
        if (!std::strncmp(buff + 48, "GPS", 3))
            *tsys = RNX_TSYS_GPS;
        else if (!std::strncmp(buff + 48, "GLO", 3))
            *tsys = RNX_TSYS_UTC;
        else if (!std::strncmp(buff + 48, "GAL", 3))
            *tsys = RNX_TSYS_GAL;
        else if (!std::strncmp(buff + 48, "QZS", 3))
            *tsys = RNX_TSYS_QZS;
        else if (!std::strncmp(buff + 48, "BDT", 3))
            *tsys = RNX_TSYS_BDS;
    } else if (has("TIME OF LAST OBS") || has("RCV CLOCK OFFS APPL") || has("SYS / DCBS APPLIED") ||
               has("SYS / PCVS APPLIED") || has("SYS / SCALE FACTOR") || has("SYS / PHASE SHIFTS") ||
               has("GLONASS SLOT / FRQ #")) {
    } else if (has("GLONASS COD/PHS/BIS")) {
        if (!nav) return;
        static constexpr const char* kCodes[4] = {"C1C", "C1P", "C2C", "C2P"};
        // Four fields of 13 columns, code at 1 and value at 5 within each: the second has its code
        // at 14 and its value at 18. The code decides the slot, so the order in the line is free.
        for (int j = 0; j < 4; j++) {
            char code[4];
            rinex_field_text(code, buff + j * 13 + 1, 3);
            for (int k = 0; k < 4; k++) {
                if (!std::strcmp(code, kCodes[k])) nav->glo_cpbias[k] = num(buff, j * 13 + 5, 8);
            }
        }
    } else if (has("LEAP SECONDS")) {
        if (nav) nav->leaps = rinex_int(num(buff, 0, 6));
    } else if (has("# OF SALTELLITES") || has("PRN / # OF OBS")) {
    } else if (has("SYS / PHASE SHIFT")) {
        if (sta) decode_phase_shift(buff, fp, ver, sta);
    }
}

// Four numbers of 12 columns from column i.
void four(const char* buff, int i, double* out) {
    for (int k = 0; k < 4; k++) out[k] = num(buff, i + k * 12, 12);
}

void decode_navh(const char* buff, nav_data_t* nav) {
    trace_log(4, "decode_navh:\n");
    if (!nav) return;
    const char* label = buff + 60;
    if (std::strstr(label, "ION ALPHA")) {
        four(buff, 2, nav->ion_gps);
    } else if (std::strstr(label, "ION BETA")) {
        four(buff, 2, nav->ion_gps + 4);
    } else if (std::strstr(label, "DELTA-UTC: A0,A1,T,W")) {
        nav->utc_gps[0] = num(buff, 3, 19);
        nav->utc_gps[1] = num(buff, 22, 19);
        nav->utc_gps[2] = num(buff, 41, 9);
        nav->utc_gps[3] = num(buff, 50, 9);
    } else if (std::strstr(label, "IONOSPHERIC CORR")) {
        // Several systems share this label: the first columns name the set, and the numbers start
        // at column 5 instead of 2. An A set fills elements 0 to 3 and a B set 4 to 7; GAL has a
        // single set.
        if (!std::strncmp(buff, "GPSA", 4))
            four(buff, 5, nav->ion_gps);
        else if (!std::strncmp(buff, "GPSB", 4))
            four(buff, 5, nav->ion_gps + 4);
        else if (!std::strncmp(buff, "GAL", 3))
            four(buff, 5, nav->ion_gal);
        else if (!std::strncmp(buff, "QZSA", 4))
            four(buff, 5, nav->ion_qzs);
        else if (!std::strncmp(buff, "QZSB", 4))
            four(buff, 5, nav->ion_qzs + 4);
        else if (!std::strncmp(buff, "BDSA", 4))
            four(buff, 5, nav->ion_cmp);
        else if (!std::strncmp(buff, "BDSB", 4))
            four(buff, 5, nav->ion_cmp + 4);
    } else if (std::strstr(label, "TIME SYSTEM CORR")) {
        double v[4] = {num(buff, 5, 17), num(buff, 22, 16), num(buff, 38, 7), num(buff, 45, 5)};
        double* to = nullptr;
        // Lowered to 2 for GLUT, so only the first two numbers reach utc_glo.
        int n = 4;
        if (!std::strncmp(buff, "GPUT", 4))
            to = nav->utc_gps;
        else if (!std::strncmp(buff, "GLUT", 4))
            to = nav->utc_glo, n = 2;
        else if (!std::strncmp(buff, "GAUT", 4))
            to = nav->utc_gal;
        else if (!std::strncmp(buff, "QZUT", 4))
            to = nav->utc_qzs;
        else if (!std::strncmp(buff, "BDUT", 4))
            to = nav->utc_cmp;
        // SBAS network time has no slot of its own and must not overwrite BeiDou's.
        if (to) std::memcpy(to, v, sizeof(double) * static_cast<size_t>(n));
    } else if (std::strstr(label, "LEAP SECONDS")) {
        nav->leaps = rinex_int(num(buff, 0, 6));
    }
}

}  // namespace

// Returns null at the end of the file. A line longer than the buffer comes in pieces, each as a
// line of its own. CR LF becomes a bare newline, so lengths measured later agree for both line
// endings.
char* rinex_line(char* buff, FILE* fp) {
    if (!std::fgets(buff, RNX_LINE, fp)) return nullptr;
    const size_t n = std::strlen(buff);
    if (n >= 2 && buff[n - 2] == '\r' && buff[n - 1] == '\n') {
        buff[n - 2] = '\n';
        buff[n - 1] = '\0';
    }
    return buff;
}

// Clamps i to the line, so a field past a short line's end reads as empty: with "G01" and i = 7
// the result points at the terminator.
const char* rinex_at(const char* buff, int i) {
    const size_t n = std::strlen(buff);
    return buff + (i > 0 && static_cast<size_t>(i) < n ? static_cast<size_t>(i) : i > 0 ? n : 0);
}

// out needs n + 1 bytes. Copying stops at the terminator, then trailing blanks and line ends go;
// leading blanks stay.
void rinex_field_text(char* out, const char* p, int n) {
    int k = 0;
    for (; k < n && p[k]; k++) out[k] = p[k];
    while (k > 0 && (out[k - 1] == ' ' || out[k - 1] == '\n' || out[k - 1] == '\r')) k--;
    out[k] = '\0';
}

int rinex_sat_field(const char* p, int n) {
    char id[16];
    rinex_field_text(id, p, n < 15 ? n : 15);
    return sat_index_from_text(id);
}

int rinex_int(double v) {
    // Written as a negated range so that NaN, which fails both comparisons, gives 0 too;
    // converting a double outside the int range is undefined.
    if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;
    return static_cast<int>(v);
}

// Turns a version 2 name into a three-character code, or three blanks when the system has no such
// signal; type needs four bytes. Whole names are tried first, then the second character as band.
// For GPS, L1 gives L1C before 2.12 and L1W from 2.12 on, and L2 gives L2W in either.
void convcode(double ver, int sys, const char* str, char* type) {
    std::strcpy(type, "   ");
    const bool v212 = ver >= 2.12;
    const char x = str[0], f = str[0] ? str[1] : '\0';
    auto set = [type](char a, char b, char c) {
        type[0] = a;
        type[1] = b;
        type[2] = c;
    };
    const bool gps = sys == SYS_GPS, glo = sys == SYS_GLO, gal = sys == SYS_GAL, qzs = sys == SYS_QZS,
               sbs = sys == SYS_SBAS, cmp = sys == SYS_CMP;
    if (!std::strcmp(str, "P1")) {
        if (gps)
            std::strcpy(type, "C1W");
        else if (glo)
            std::strcpy(type, "C1P");
    } else if (!std::strcmp(str, "P2")) {
        if (gps)
            std::strcpy(type, "C2W");
        else if (glo)
            std::strcpy(type, "C2P");
    } else if (!std::strcmp(str, "C1")) {
        // From 2.12 on C1 stays blank; being caught here, it cannot reach the '1' branch below and
        // become C1W.
        if (v212) {
        } else if (gps || glo || qzs || sbs)
            std::strcpy(type, "C1C");
        else if (gal)
            std::strcpy(type, "C1X");
    } else if (!std::strcmp(str, "C2")) {
        if (gps)
            std::strcpy(type, v212 ? "C2W" : "C2X");
        else if (glo)
            std::strcpy(type, "C2C");
        else if (qzs)
            std::strcpy(type, "C2X");
        else if (cmp)
            std::strcpy(type, "C1X");
    } else if (v212 && f == 'A') {
        // From 2.12 on a letter as second character names band and signal together: for GPS, CA
        // becomes C1C, LB L1X and LC L2X.
        if (gps || glo || qzs || sbs) set(x, '1', 'C');
    } else if (v212 && f == 'B') {
        if (gps || qzs) set(x, '1', 'X');
    } else if (v212 && f == 'C') {
        if (gps || qzs) set(x, '2', 'X');
    } else if (v212 && f == 'D') {
        if (glo) set(x, '2', 'C');
    } else if (v212 && f == '1') {
        if (gps)
            set(x, '1', 'W');
        else if (glo)
            set(x, '1', 'P');
        else if (gal || cmp)
            set(x, '1', 'X');
    } else if (!v212 && f == '1') {
        if (gps || glo || qzs || sbs)
            set(x, '1', 'C');
        else if (gal)
            set(x, '1', 'X');
    } else if (f == '2') {
        if (gps)
            set(x, '2', 'W');
        else if (glo)
            set(x, '2', 'P');
        else if (qzs)
            set(x, '2', 'X');
        else if (cmp)
            set(x, '1', 'X');
    } else if (f == '5') {
        if (gps || gal || qzs || sbs) set(x, '5', 'X');
    } else if (f == '6') {
        if (gal || qzs || cmp) set(x, '6', 'X');
    } else if (f == '7') {
        // A system without a branch for the band keeps the blanks: L7 gives L7X for Galileo and
        // BeiDou, nothing for GPS.
        if (gal || cmp) set(x, '7', 'X');
    } else if (f == '8') {
        if (gal) set(x, '8', 'X');
    }
    trace_log(3, "convcode: ver=%.2f sys=%2d type= %s -> %s\n", ver, sys, str, type);
}

// Returns 1 at END OF HEADER, 0 when the file ends first or does not look like RINEX. The outputs
// get defaults at once: version 2.10, GPS, and a blank type that means no version line yet.
int readrnxh(FILE* fp, double* ver, char* type, int* sys, int* tsys, rinex_obs_types_t tobs, nav_data_t* nav,
             station_info_t* sta) {
    trace_log(3, "readrnxh:\n");
    *ver = 2.10;
    *type = ' ';
    *sys = SYS_GPS;
    *tsys = RNX_TSYS_GPS;
    char buff[RNX_LINE];
    int counted = 0;
    bool wide_lane = false;
    while (rinex_line(buff, fp)) {
        // Without text past column 60 there is no label; the test also ensures that the fixed
        // columns read below exist.
        if (std::strlen(buff) <= 60) continue;
        const char* label = buff + 60;
        if (std::strstr(label, "RINEX VERSION / TYPE")) {
            *ver = num(buff, 0, 9);
            *type = buff[20];
            // Sets the default time system along with the satellite system; a mixed file starts
            // from GPS time. An unknown letter leaves both as they were.
            switch (buff[40]) {
                case ' ':
                case 'G':
                    *sys = SYS_GPS, *tsys = RNX_TSYS_GPS;
                    break;
                case 'R':
                    *sys = SYS_GLO, *tsys = RNX_TSYS_UTC;
                    break;
                case 'E':
                    *sys = SYS_GAL, *tsys = RNX_TSYS_GAL;
                    break;
                case 'S':
                    *sys = SYS_SBAS, *tsys = RNX_TSYS_GPS;
                    break;
                case 'J':
                    *sys = SYS_QZS, *tsys = RNX_TSYS_QZS;
                    break;
                case 'C':
                    *sys = SYS_CMP, *tsys = RNX_TSYS_BDS;
                    break;
                case 'M':
                    *sys = SYS_NONE, *tsys = RNX_TSYS_GPS;
                    break;
                default:
                    trace_log(2, "not supported satellite system: %c\n", buff[40]);
                    break;
            }
            continue;
        }
        if (std::strstr(label, "PGM / RUN BY / DATE")) continue;
        if (std::strstr(label, "COMMENT")) {
            // Wide-lane biases travel in COMMENT lines: after either spelling of the title, later
            // comments are tried as bias lines until the header ends.
            if (std::strstr(buff, "WIDELANE SATELLITE FRACTIONAL BIASES") ||
                std::strstr(buff, "WIDELANE SATELLITE FRACTIONNAL BIASES")) {
                wide_lane = true;
            } else if (wide_lane) {
                // "WL G05                                  0.12345" or " G05  0.12345"
                double bias = 0.0;
                int sat = 0;
                if (!std::strncmp(buff, "WL", 2)) {
                    // A satellite id with no readable number after it sets no bias.
                    if ((sat = rinex_sat_field(buff + 3, 3)) && text_scan(buff + 40, "%lf", &bias) != 1)
                        sat = 0;
                } else if ((sat = rinex_sat_field(buff + 1, 3)) && text_scan(buff + 6, "%lf", &bias) != 1) {
                    sat = 0;
                }
                if (sat && nav) nav->wlbias[sat - 1] = bias;
            }
            continue;
        }
        switch (*type) {
            case 'O':
                decode_obsh(fp, buff, *ver, tsys, tobs, nav, sta);
                break;
            case 'N':
            case 'J':
            case 'L':
                decode_navh(buff, nav);
                break;
            case 'G':
            case 'H':
                if (nav && std::strstr(label, "LEAP SECONDS")) nav->leaps = rinex_int(num(buff, 0, 6));
                break;
            default:
                break;
        }
        // A type list may have read continuation lines into buff: look at the line now there.
        if (std::strstr(rinex_at(buff, 60), "END OF HEADER")) return 1;
        // Version, program and comment lines do not count towards this limit, nor do lines too
        // short for a label.
        if (++counted >= 1024 && *type == ' ') return 0;  // not a RINEX file
    }
    return 0;
}

}  // namespace korvane::clas
