/*
 * Turns RINEX navigation and clock text into the growable ephemeris and precise clock tables of a
 * nav_data_t. Navigation lines are gathered into an array of numbers until a record is complete,
 * filtered by the -SYS= option, decoded into a broadcast orbit and appended. Clock lines are
 * grouped by epoch as they arrive; a separate merging step then sorts that table and joins equal
 * epochs, so it belongs after the last clock file. A table that cannot be grown is freed and its
 * counts zeroed, so records from earlier files go with it.
 */
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/files/rinex_read.h"
#include "clas/models/ephemeris.h"

namespace korvane::clas {

namespace {

constexpr double kHalfWeek = 302400.0;
constexpr int kTableStep = 1024;  // ephemeris and clock tables grow by this many records

// A time of the record's week moved by whole weeks to within half a week of toc, for
// records written near a week rollover.
gnss_time_t near_toc(gnss_time_t t, gnss_time_t toc) {
    const double dt = time_diff_seconds(t, toc);
    if (!std::isfinite(dt)) return t;
    // Rounds to the nearest whole week: a time 604790 s after toc gives weeks = 1 and comes back
    // 10 s before toc. Differences of up to 302400 s are left as they are, and so are absurd ones
    // of more than a million weeks.
    const double weeks = std::round(dt / (2.0 * kHalfWeek));
    if (std::fabs(dt) <= kHalfWeek || std::fabs(weeks) > 1e6) return t;
    return time_add_seconds(t, -weeks * 2.0 * kHalfWeek);
}

// Broadcast orbit from the 29 numbers of a GPS, QZSS or Galileo record in file order.
int decode_eph(double ver, int sat, gnss_time_t toc, const double* d, broadcast_eph_t* eph) {
    trace_log(4, "decode_eph: ver=%.2f sat=%2d\n", ver, sat);
    const int sys = sat_system_of(sat, nullptr);
    if (!(sys & (SYS_GPS | SYS_GAL | SYS_QZS))) {
        trace_log(2, "ephemeris error: invalid satellite sat=%2d\n", sat);
        return 0;
    }
    // Filled locally and copied out at the end, so *eph stays untouched when the satellite is
    // refused. Fields not assigned below, such as iodc for Galileo, remain zero.
    broadcast_eph_t e{};
    e.sat = sat;
    e.toc = toc;
    e.f0 = d[0];
    e.f1 = d[1];
    e.f2 = d[2];
    // The record holds the square root of the semi-major axis: 5153.6 becomes about 26.56 million
    // metres.
    e.A = d[10] * d[10];
    e.e = d[8];
    e.i0 = d[15];
    e.OMG0 = d[13];
    e.omg = d[17];
    e.M0 = d[6];
    e.deln = d[5];
    e.OMGd = d[18];
    e.idot = d[19];
    e.crc = d[16];
    e.crs = d[4];
    e.cuc = d[7];
    e.cus = d[9];
    e.cic = d[12];
    e.cis = d[14];
    e.iode = rinex_int(d[3]);
    e.toes = d[11];
    e.week = rinex_int(d[21]);
    e.code = rinex_int(d[20]);  // GPS codes on L2, Galileo data sources
    e.svh = rinex_int(d[24]);
    e.sva = ura_index(d[23], sys);
    e.tgd[0] = d[25];
    // If toc is the start of week 2001 but the record says week 2000 with d[11] = 0, the plain
    // conversion lands 604800 s early and near_toc moves it forward one week.
    e.toe = near_toc(gps_week_to_time(e.week, d[11]), toc);
    e.ttr = near_toc(gps_week_to_time(e.week, d[27]), toc);
    // The number at index 26 depends on the system: a second group delay for Galileo, the issue of
    // data clock for GPS and QZSS.
    if (sys == SYS_GAL) {
        e.tgd[1] = d[26];  // BGD E5b/E1
    } else {
        e.iodc = rinex_int(d[26]);
        e.flag = rinex_int(d[22]);
        e.fit = d[28];
    }
    // Out-of-range issue numbers are only logged; the orbit is still returned and stored.
    if (e.iode < 0 || e.iode > 1023) trace_log(2, "rinex nav invalid: sat=%2d iode=%d\n", sat, e.iode);
    if (e.iodc < 0 || e.iodc > 1023) trace_log(2, "rinex nav invalid: sat=%2d iodc=%d\n", sat, e.iodc);
    *eph = e;
    return 1;
}

// Makes room for one more record, returning 1 if n may be written. Growth can move the block, so
// references into the table must be taken after this call. T has to be copyable byte by byte
// because realloc moves it.
template <typename T>
int grow_table(T*& data, int& n, int& nmax, const char* what) {
    if (n < nmax) return 1;
    // The limit keeps nmax + kTableStep from overflowing int; -1 sends that case down the
    // allocation failure path.
    const int want = nmax <= INT_MAX - kTableStep ? nmax + kTableStep : -1;
    T* p = want > 0 ? static_cast<T*>(std::realloc(data, sizeof(T) * static_cast<size_t>(want))) : nullptr;
    if (!p) {
        trace_log(1, "%s: n=%d\n", what, want);
        // A failed realloc leaves the old block allocated, so it is released here before the
        // pointer is cleared.
        std::free(data);
        data = nullptr;
        n = nmax = 0;
        return 0;
    }
    data = p;
    nmax = want;
    return 1;
}

}  // namespace

int system_mask_from_options(const char* opt) {
    const char* p = opt ? std::strstr(opt, "-SYS=") : nullptr;
    // No option means no filtering. An option with no known letter, such as a bare "-SYS=", gives
    // 0 and rejects all systems.
    if (!p) return 255;
    int mask = 0;
    for (p += 5; *p && *p != ' '; p++) {
        switch (*p) {
            case 'G':
                mask |= SYS_GPS;
                break;
            case 'S':
                mask |= SYS_SBAS;
                break;
            case 'R':
                mask |= SYS_GLO;
                break;
            case 'E':
                mask |= SYS_GAL;
                break;
            case 'J':
                mask |= SYS_QZS;
                break;
            case 'C':
                mask |= SYS_CMP;
                break;
            default:
                break;
        }
    }
    return mask;
}

// " 1 20  1  1  0  0  0.0 1.1e-04 ..." (RINEX 2) or "G01 2020 01 01 00 00 00 ..." (RINEX 3):
// the epoch of clock and three numbers, then lines of four numbers of 19 columns.
int readrnxnavb(FILE* fp, const char* opt, double ver, int sys, int* type, broadcast_eph_t* eph,
                glonass_eph_t* /*geph*/, sbas_eph_t* /*seph*/) {
    trace_log(4, "readrnxnavb: ver=%.2f sys=%d\n", ver, sys);
    const int mask = system_mask_from_options(opt);
    char buff[RNX_LINE];
    double data[64];
    gnss_time_t toc{};
    // i counts the numbers stored so far, so 0 marks the first line of a record. sp is the column
    // where the numbers of later lines start, one further right when the line opens with a
    // three-character satellite id.
    int i = 0, sat = 0, sp = 3;
    while (rinex_line(buff, fp)) {
        if (i == 0) {
            if (ver >= 3.0 || sys == SYS_GAL || sys == SYS_QZS) {
                sat = rinex_sat_field(buff, 3);
                sp = 4;
                if (!sat) return 0;  // other systems: the rest of the record is skipped line by line
                if (ver >= 3.0) sys = sat_system_of(sat, nullptr);
            } else {
                const int prn = rinex_int(text_field_to_number(buff, 0, 2));
                if (sys == SYS_GLO || sys == SYS_SBAS) {
                    sat = 0;  // no index for these systems
                } else if (prn >= 93 && prn <= 97) {
                    // Two-digit numbers 93 to 97 stand for QZSS 193 to 197, so 93 is looked up as
                    // 193.
                    sat = sat_index_from_prn(SYS_QZS, prn + 100);
                } else {
                    sat = sat_index_from_prn(SYS_GPS, prn);
                }
                if (sat) sys = sat_system_of(sat, nullptr);
            }
            if (text_field_to_time(rinex_at(buff, sp), 0, 19, &toc)) {
                trace_log(2, "rinex nav toc error: %23.23s\n", buff);
                return 0;
            }
            // The 19-column epoch comes first; with sp = 3 the numbers start at columns 22, 41 and
            // 60.
            for (int j = 0; j < 3; j++) data[i++] = text_field_to_number(buff, sp + 19 + 19 * j, 19);
            continue;
        }
        for (int j = 0; j < 4; j++) data[i++] = text_field_to_number(buff, sp + 19 * j, 19);
        // Three numbers plus three lines of four make 15, which ends a GLONASS or SBAS record
        // here. It is consumed and reported but yields no orbit.
        if ((sys == SYS_GLO || sys == SYS_SBAS) && i >= 15) {
            if (!(mask & sys)) return 0;
            *type = sys == SYS_GLO ? 1 : 2;
            if (sys == SYS_GLO) {
                trace_log(2, "glonass ephemeris error: invalid satellite sat=%2d\n", sat);
            } else {
                trace_log(2, "geo ephemeris error: invalid satellite sat=%2d\n", sat);
            }
            return 0;
        }
        // Three numbers plus seven lines of four make 31, enough for the highest index decode_eph
        // reads, 28.
        if (i >= 31) {
            if (!(mask & sys)) return 0;
            *type = 0;
            return decode_eph(ver, sat, toc, data, eph);
        }
    }
    // Input that ends inside a record also gives -1, and the partial record is dropped.
    return -1;
}

int readrnxnav(FILE* fp, const char* opt, double ver, int sys, nav_data_t* nav) {
    trace_log(3, "readrnxnav: ver=%.2f sys=%d\n", ver, sys);
    if (!nav) return 0;
    broadcast_eph_t eph{};
    glonass_eph_t geph{};
    sbas_eph_t seph{};
    int type = 0, stat;
    while ((stat = readrnxnavb(fp, opt, ver, sys, &type, &eph, &geph, &seph)) >= 0) {
        // A 0 means only that this record gave nothing; reading goes on until the negative end
        // mark.
        if (stat == 0 || type != 0) continue;
        if (!grow_table(nav->eph, nav->n, nav->nmax, "decode_eph malloc error")) return 0;
        nav->eph[nav->n++] = eph;
    }
    // Looks at the whole tables, so records from an earlier file also count as success.
    return nav->n > 0 || nav->ng > 0 || nav->ns > 0;
}

// "AS G05  2020 01 01 00 00  0.000000  1    1.234567890123E-04  1.0E-11": satellite clock
// lines; receiver clocks and header-like lines are passed over.
int readrnxclk(FILE* fp, const char* opt, int index, nav_data_t* nav) {
    trace_log(3, "readrnxclk: index=%d\n", index);
    if (!nav) return 0;
    const int mask = system_mask_from_options(opt);
    char buff[RNX_LINE];
    while (rinex_line(buff, fp)) {
        gnss_time_t time{};
        if (text_field_to_time(buff, 8, 26, &time)) {
            trace_log(2, "rinex clk invalid epoch: %34.34s\n", buff);
            continue;
        }
        if (std::strncmp(buff, "AS", 2) != 0) continue;
        const int sat = rinex_sat_field(buff + 3, 4);
        if (!sat || !(sat_system_of(sat, nullptr) & mask)) continue;
        const double bias = text_field_to_number(buff, 40, 19);
        const double std = text_field_to_number(buff, 60, 19);
        // Successive satellites of one epoch share a record; only a time more than 1 ns from the
        // last record's opens a new one.
        if (nav->nc <= 0 || std::fabs(time_diff_seconds(time, nav->pclk[nav->nc - 1].time)) > 1e-9) {
            if (!grow_table(nav->pclk, nav->nc, nav->ncmax, "readrnxclk malloc error")) return -1;
            pclk_record_t& r = nav->pclk[nav->nc++];
            // Zero marks a satellite without a clock, which combpclk relies on when merging.
            std::memset(&r, 0, sizeof r);
            r.time = time;
            r.index = index;
        }
        pclk_record_t& r = nav->pclk[nav->nc - 1];
        r.clk[sat - 1] = bias;
        r.std[sat - 1] = static_cast<float>(std);
    }
    return nav->nc > 0;
}

// Orders by time, then by file index. The index must break ties because qsort does not keep equal
// elements in order, and combpclk lets the later one win.
int compare_precise_clocks(const pclk_record_t* a, const pclk_record_t* b) {
    const double dt = time_diff_seconds(a->time, b->time);
    if (dt < -1e-9) return -1;
    if (dt > 1e-9) return 1;
    return a->index - b->index;
}

int combpclk(nav_data_t* nav) {
    trace_log(3, "combpclk: nc=%d\n", nav->nc);
    if (nav->nc <= 0) return 0;
    std::qsort(nav->pclk, static_cast<size_t>(nav->nc), sizeof(pclk_record_t),
               [](const void* a, const void* b) {
                   return compare_precise_clocks(static_cast<const pclk_record_t*>(a),
                                                 static_cast<const pclk_record_t*>(b));
               });
    int i = 0;
    // Compacts in place: i is the last record kept, j the one examined. For epochs 0, 0, 30 the
    // second merges into the first, then the third is copied from place 2 to place 1. Sorting
    // first is what makes equal epochs adjacent.
    for (int j = 1; j < nav->nc; j++) {
        pclk_record_t& last = nav->pclk[i];
        const pclk_record_t& next = nav->pclk[j];
        if (std::fabs(time_diff_seconds(last.time, next.time)) < 1e-9) {
            for (int k = 0; k < SAT_COUNT; k++) {
                // A missing clock must not erase a value from a file with a lower index.
                if (next.clk[k] == 0.0) continue;
                last.clk[k] = next.clk[k];
                last.std[k] = next.std[k];
            }
        } else if (++i < j) {
            nav->pclk[i] = next;
        }
    }
    const int nc = i + 1;
    auto* p =
        static_cast<pclk_record_t*>(std::realloc(nav->pclk, sizeof(pclk_record_t) * static_cast<size_t>(nc)));
    if (!p) {
        trace_log(1, "combpclk malloc error nc=%d\n", 0);
        std::free(nav->pclk);
        nav->pclk = nullptr;
        nav->nc = nav->ncmax = 0;
        return 0;
    }
    nav->pclk = p;
    // Capacity now equals the count, so a later append has to go through grow_table first.
    nav->nc = nav->ncmax = nc;
    trace_log(4, "combpclk: nc=%d\n", nc);
    return nc;
}

}  // namespace korvane::clas
