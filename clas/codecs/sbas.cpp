// SBAS messages: 250-bit frames of an 8-bit preamble, a 6-bit type, 212 data bits and a
// CRC-24Q. Field positions below count from the first preamble bit (bit 0). A PRN mask (type 1:
// GPS 1, 5, 7, 9, 10, GLONASS slot 1, QZSS 193; IODP 2) as the message log line writes it:
//   2300 345600 129  1 : 53062B0000001000000000000000000000000000000000000002000080
//
// Checked against: messages of types 1, 2-5, 6, 7, 9, 18, 24, 25 and 26 written bit by bit by
// the test oracle from the message layouts, and their CRC-24Q from crcmod. No receiver capture
// at hand holds SBAS frames, so no real frame has been decoded yet.
#include "clas/codecs/sbas.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/file_lists.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/checksums.h"
#include "clas/models/atmosphere.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

constexpr int kMaxFiles = 1024;
// Capacity of the first allocation in add_message. Later ones double it, so a list grows 1024,
// 2048, 4096 and so on.
constexpr int kFirstMessages = 1024;
constexpr double kPrcUnit = 0.125;        // m, fast and mixed corrections
constexpr double kIonoDelayUnit = 0.125;  // m, IGP vertical delay
constexpr int kIonoDelayNone = 511;       // "do not use"
// Seconds. sbssatcorr compares the absolute age with it, so a correction used before its own
// reference time is limited in the same way, and an age of exactly 1800 s still passes.
constexpr double kLongTermMaxAge = 1800.0;
// Seconds, compared with the age of the fast correction after the system latency has been added.
constexpr double kFastMaxAge = 30.0;
// Seconds. Two fast corrections further apart than this give a range rate of zero instead of a
// difference quotient.
constexpr double kRrcMaxInterval = 18.0;
constexpr int kSbasPrnMin = 120, kSbasPrnMax = 158;
// The band field of types 18 and 26 is four bits wide and can hold up to 15, so both decoders test
// it against this before using it as an index.
constexpr int kIgpBands = 11;

// sigma^2 UDRE (m^2) of UDREI 0-13.
constexpr double kUdreVariance[14] = {0.0520, 0.0924, 0.1444, 0.2830, 0.4678,  0.8315,   1.2992,
                                      1.8709, 2.5465, 3.3260, 5.1968, 20.7870, 230.9661, 2078.695};
// sigma^2 GIVE (m^2) of GIVEI 0-14.
constexpr double kGiveVariance[15] = {0.0084, 0.0333, 0.0749, 0.1331, 0.2079, 0.2994, 0.4075,  0.5322,
                                      0.6735, 0.8315, 1.1974, 1.8709, 3.3260, 20.787, 187.0826};
// Fast-correction degradation factor a (m/s^2) by code; code 0 takes the largest, as codes
// past 15 do.
constexpr double kDegradation[16] = {0.0058,  0.00005, 0.00009, 0.00012, 0.00015, 0.00020, 0.00030, 0.00045,
                                     0.00060, 0.00090, 0.00150, 0.00210, 0.00270, 0.00330, 0.00460, 0.00580};

// Whole degrees, longitude from -180 up to but not including 180. find_igp compares them as
// integers.
struct IgpPosition {
    int16_t lat, lon;
};
// Bit i of a type 18 mask, counted from 1, stands for igp[i - 1], so the order of the entries
// matters as much as their values. Bands 0-7 fill all 201 places, band 8 fills 200, and bands 9
// and 10 fill 192.
struct IgpBand {
    int n;
    IgpPosition igp[201];
};

// The IGPs of bands 0-10 in mask order. Bands 0-8 run in 40-degree longitude blocks of eight
// columns from 180 W, each column south to north; which latitudes a column holds depends on its
// longitude (the 85-degree rows hold IGPs 90 degrees apart). Bands 9 and 10 run in latitude
// rows west to east: 60, 65, 70, 75 and 85 north, and the same south.
struct IgpBands {
    IgpBand band[kIgpBands];
    // The zero initialisation matters: every append below counts up from n = 0.
    IgpBands() : band{} {
        for (int b = 0; b < 9; b++) {
            IgpBand& out = band[b];
            for (int c = 0; c < 8; c++) {
                // Band 4, column 4 gives -180 + 160 + 20 = 0, the Greenwich column.
                const int lon = -180 + 40 * b + 5 * c;
                // The remainder of a negative longitude is negative in C++ (-175 % 10 is -5), so
                // the test is for non-zero and not for 5.
                const bool odd = lon % 10 != 0;
                const bool north85 = lon == -180 || lon == -90 || lon == 0 || lon == 90;
                const bool south85 = lon == -140 || lon == -50 || lon == 40 || lon == 130;
                auto add = [&](int lat) {
                    out.igp[out.n++] = {static_cast<int16_t>(lat), static_cast<int16_t>(lon)};
                };
                // The calls from here to the 85-degree north point must stay in rising latitude,
                // because the mask bits of a column run from south to north.
                if (south85) add(-85);
                if (!odd) {
                    add(-75);
                    add(-65);
                }
                for (int lat = -55; lat <= 55; lat += 5) add(lat);
                if (!odd) {
                    add(65);
                    add(75);
                }
                if (north85) add(85);
            }
        }
        for (int b = 9; b < 11; b++) {
            // Band 10 mirrors the latitudes of band 9. Its 85-degree row differs in longitude as
            // well: it starts at 170 W instead of 180 W.
            const int sign = b == 9 ? 1 : -1;
            IgpBand& out = band[b];
            auto row = [&](int lat, int first, int step) {
                for (int lon = first; lon < 180; lon += step) {
                    out.igp[out.n++] = {static_cast<int16_t>(sign * lat), static_cast<int16_t>(lon)};
                }
            };
            row(60, -180, 5);
            row(65, -180, 10);
            row(70, -180, 10);
            row(75, -180, 10);
            row(85, b == 9 ? -180 : -170, 30);
        }
    }
};

const IgpBands& igp_bands() {
    // Built on the first call and constant afterwards. Initialisation of a function-local static
    // is thread-safe in C++11 and later.
    static const IgpBands bands;
    return bands;
}

// Positions count from the preamble, so the type is at bit 8 and the first data bit is bit 14.
uint32_t u(const sbas_msg_t* m, int pos, int len) { return bits_get_unsigned(m->msg, pos, len); }
int32_t s(const sbas_msg_t* m, int pos, int len) { return bits_get_signed(m->msg, pos, len); }

gnss_time_t message_time(const sbas_msg_t* m) { return gps_week_to_time(m->week, m->tow); }

// A 13-bit time of day (16 s units) placed within half a day of the message time.
gnss_time_t time_of_day(const sbas_msg_t* m, uint32_t field) {
    const gnss_time_t t = message_time(m);
    const double tod_msg = std::fmod(static_cast<double>(m->tow), 86400.0);
    // Near midnight the field and the message can fall on different days. With tow 86410 the
    // message is 10 s into its day; field 5399 is 86384 s, so dt is 86374 and becomes -26 after
    // the wrap, placing the result late on the day before.
    double dt = field * 16.0 - tod_msg;
    if (dt < -43200.0) {
        dt += 86400.0;
    } else if (dt > 43200.0) {
        dt -= 86400.0;
    }
    return time_add_seconds(t, dt);
}

// Builds the slot table that the other corrections refer to. Each set mask bit takes the next
// slot, whatever satellite it names. With the message in the header comment, slots 0-4 are GPS 1,
// 5, 7, 9 and 10, slot 5 is the GLONASS bit with satellite 0, and slot 6 is QZSS 193, so nsat is
// 7.
int decode_sbstype1(const sbas_msg_t* m, sbas_corr_t* c) {
    trace_log(4, "decode_sbstype1:\n");
    int n = 0;
    for (int i = 1; i <= 210 && n < SAT_COUNT; i++) {
        if (!u(m, 13 + i, 1)) continue;
        int sat = 0;
        if (i <= 37) {
            sat = sat_index_from_prn(SYS_GPS, i);
        } else if (i >= 193 && i <= 202) {
            sat = sat_index_from_prn(SYS_QZS, i);
        }
        // GLONASS slots (38-61) and SBAS PRNs (120-138, 183-192) hold a mask place without a
        // satellite index here.
        c->sat[n++].sat = sat;
    }
    c->nsat = n;
    // Types 2-5, 7, 24 and 25 are matched against this value, so corrections made for another mask
    // are not applied to these slots.
    c->iodp = static_cast<int>(u(m, 224, 2));
    trace_log(5, "decode_sbstype1: nprn=%d iodp=%d\n", n, c->iodp);
    return 1;
}

int decode_sbstype2(const sbas_msg_t* m, sbas_corr_t* c) {
    trace_log(4, "decode_sbstype2:\n");
    // A different IODP means that the slot numbers refer to another mask, so nothing is stored.
    if (c->iodp != static_cast<int>(u(m, 16, 2))) return 0;
    const int type = static_cast<int>(u(m, 8, 6));
    const int iodf = static_cast<int>(u(m, 14, 2));
    // Each type covers 13 slots: type 2 starts at slot 0, type 3 at 13, type 4 at 26 and type 5 at
    // 39. Type 0 is read with the layout of type 2.
    const int first = type == 0 ? 0 : 13 * (type - 2);
    const gnss_time_t t0 = message_time(m);
    for (int k = 0; k < 13; k++) {
        const int j = first + k;
        // The mask has fewer satellites than the message has places, and the remaining places
        // belong to no slot.
        if (j >= c->nsat || j >= SAT_COUNT) break;
        sbas_fast_corr_t& f = c->sat[j].fcorr;
        // The old time and correction must be saved before they are overwritten below, since the
        // range rate is the difference between the two messages.
        const gnss_time_t t0_past = f.t0;
        const double prc_past = f.prc;
        // Stored as UDREI + 1, which leaves 0 for a slot that has had no message. UDREI 14 and 15
        // become 15 and 16, and sbssatcorr refuses both.
        f.udre = static_cast<int16_t>(u(m, 174 + 4 * k, 4) + 1);
        f.prc = s(m, 18 + 12 * k, 12) * kPrcUnit;
        f.t0 = t0;
        const double dt = time_diff_seconds(t0, t0_past);
        // No rate is formed for a first correction, a repeated or earlier time, too long a gap, or
        // degradation code 0. Otherwise a change from 1.000 m to 1.125 m in 6 s gives about 0.021
        // m/s.
        if (t0_past.time == 0 || dt <= 0.0 || dt > kRrcMaxInterval || f.ai == 0) {
            f.rrc = 0.0;
            f.dt = 0.0;
        } else {
            f.rrc = (f.prc - prc_past) / dt;
            f.dt = dt;
        }
        f.iodf = iodf;
    }
    trace_log(5, "decode_sbstype2: type=%d iodf=%d\n", type, iodf);
    return 1;
}

// Refreshes the UDRE of slots 0-50 without touching the corrections themselves. The message
// carries one IODF for each block of 13 slots.
int decode_sbstype6(const sbas_msg_t* m, sbas_corr_t* c) {
    trace_log(4, "decode_sbstype6:\n");
    int iodf[4];
    for (int i = 0; i < 4; i++) iodf[i] = static_cast<int>(u(m, 14 + 2 * i, 2));
    for (int i = 0; i < c->nsat && i < 51; i++) {
        // The new UDRE belongs to one particular issue of the fast correction. A slot holding
        // another issue keeps its old value. Slot 27, for example, is checked against iodf[2].
        if (c->sat[i].fcorr.iodf != iodf[i / 13]) continue;
        c->sat[i].fcorr.udre = static_cast<int16_t>(u(m, 22 + 4 * i, 4) + 1);
    }
    trace_log(5, "decode_sbstype6: iodf=%d %d %d %d\n", iodf[0], iodf[1], iodf[2], iodf[3]);
    return 1;
}

int decode_sbstype7(const sbas_msg_t* m, sbas_corr_t* c) {
    trace_log(4, "decode_sbstype7\n");
    if (c->iodp != static_cast<int>(u(m, 18, 2))) return 0;
    // System latency in seconds. sbssatcorr adds it to the age of every fast correction, so it
    // affects both the age limit and the degradation term.
    c->tlat = static_cast<int>(u(m, 14, 4));
    // The code stored here selects the entry of kDegradation, and a zero code also keeps
    // decode_sbstype2 from forming a range rate.
    for (int i = 0; i < c->nsat && i < 51; i++)
        c->sat[i].fcorr.ai = static_cast<int16_t>(u(m, 22 + 4 * i, 4));
    return 1;
}

// A GEO ephemeris could only be used by a satellite index, and SBAS satellites have none here:
// the message is checked and not kept.
int decode_sbstype9(const sbas_msg_t* m) {
    trace_log(4, "decode_sbstype9:\n");
    if (m->prn < kSbasPrnMin || m->prn > kSbasPrnMax) {
        trace_log(2, "invalid prn in sbas type 9: prn=%3d\n", m->prn);
        return 0;
    }
    trace_log(3, "decode_sbstype9: geo ephemeris not kept: prn=%d\n", m->prn);
    return 1;
}

// Replaces the grid mask of one band. The monitored points are packed to the front in mask order,
// and type 26 later addresses them by that packed position. In band 0, mask bits 1, 3 and 4 become
// points 0, 1 and 2, at 75 S, 55 S and 50 S on the 180 W column.
int decode_sbstype18(const sbas_msg_t* m, sbas_iono_band_t* bands) {
    trace_log(4, "decode_sbstype18:\n");
    const int band = static_cast<int>(u(m, 18, 4));
    if (band >= kIgpBands) return 0;
    const IgpBand& def = igp_bands().band[band];
    sbas_iono_band_t& out = bands[band];
    // decode_sbstype26 accepts delays for this band when they carry the same IODI.
    out.iodi = static_cast<int>(u(m, 22, 2));
    int n = 0;
    for (int i = 1; i <= 201; i++) {
        // Bits beyond the number of points defined for the band have no position and are skipped,
        // as bit 201 is in band 8.
        if (!u(m, 23 + i, 1) || i > def.n) continue;
        // Clears the old delay, time and GIVE. With give at 0, find_igp passes over the point
        // until a type 26 message fills it.
        out.igp[n] = sbas_igp_t{};
        out.igp[n].lat = def.igp[i - 1].lat;
        out.igp[n].lon = def.igp[i - 1].lon;
        n++;
    }
    out.nigp = n;
    trace_log(5, "decode_sbstype18: band=%d nigp=%d\n", band, n);
    return 1;
}

// Long-term correction with velocity code 0 (position and clock offsets only) at bit p.
int decode_longcorr0(const sbas_msg_t* m, int p, sbas_corr_t* c) {
    trace_log(4, "decode_longcorr0:\n");
    // A mask place counted from 1. Zero marks an empty place and is reported as 0, the same result
    // as a number too large for the table.
    const int n = static_cast<int>(u(m, p, 6));
    if (n == 0 || n > SAT_COUNT) return 0;
    sbas_long_corr_t& l = c->sat[n - 1].lcorr;
    l.iode = static_cast<int>(u(m, p + 6, 8));
    for (int i = 0; i < 3; i++) {
        // Nine signed bits at 0.125 m cover -32 m to 31.875 m.
        l.dpos[i] = s(m, p + 14 + 9 * i, 9) * 0.125;
        l.dvel[i] = 0.0;
    }
    // One step of 2^-31 s is about 0.14 m of range.
    l.daf0 = s(m, p + 41, 10) * std::ldexp(1.0, -31);
    l.daf1 = 0.0;
    // This layout has no time field, so the offsets count from the time of the message.
    l.t0 = message_time(m);
    trace_log(5, "decode_longcorr0:sat=%2d\n", c->sat[n - 1].sat);
    return 1;
}

// Long-term correction with velocity code 1 (offsets and their rates) at bit p.
int decode_longcorr1(const sbas_msg_t* m, int p, sbas_corr_t* c) {
    trace_log(4, "decode_longcorr1:\n");
    const int n = static_cast<int>(u(m, p, 6));
    if (n == 0 || n > SAT_COUNT) return 0;
    sbas_long_corr_t& l = c->sat[n - 1].lcorr;
    l.iode = static_cast<int>(u(m, p + 6, 8));
    for (int i = 0; i < 3; i++) {
        // The wider fields of this layout take the whole half message: offsets at 14-46, clock
        // offset at 47-57, rates at 58-81, clock rate at 82-89 and time of day at 90-102, all
        // relative to p.
        l.dpos[i] = s(m, p + 14 + 11 * i, 11) * 0.125;
        l.dvel[i] = s(m, p + 58 + 8 * i, 8) * std::ldexp(1.0, -11);
    }
    l.daf0 = s(m, p + 47, 11) * std::ldexp(1.0, -31);
    l.daf1 = s(m, p + 82, 8) * std::ldexp(1.0, -39);
    l.t0 = time_of_day(m, u(m, p + 90, 13));
    trace_log(5, "decode_longcorr1: sat=%2d\n", c->sat[n - 1].sat);
    return 1;
}

// Half a message of long-term corrections at bit p.
int decode_longcorrh(const sbas_msg_t* m, int p, sbas_corr_t* c) {
    trace_log(4, "decode_longcorrh:\n");
    // The first bit is the velocity code. With code 0 the half holds two 51-bit corrections, at p
    // + 1 and p + 52; with code 1 it holds a single 103-bit correction. The IODP follows directly
    // in both cases, hence p + 103 and p + 104.
    if (u(m, p, 1) == 0) {
        if (c->iodp != static_cast<int>(u(m, p + 103, 2))) return 0;
        const int first = decode_longcorr0(m, p + 1, c);
        const int second = decode_longcorr0(m, p + 52, c);
        // Both corrections have already been decoded here, so an empty second place does not lose
        // the first. A result of 0 therefore does not mean that nothing was stored.
        return first && second;
    }
    if (c->iodp != static_cast<int>(u(m, p + 104, 2))) return 0;
    return decode_longcorr1(m, p + 1, c);
}

int decode_sbstype24(const sbas_msg_t* m, sbas_corr_t* c) {
    trace_log(4, "decode_sbstype24:\n");
    if (c->iodp != static_cast<int>(u(m, 110, 2))) return 0;
    const int block = static_cast<int>(u(m, 112, 2));
    const int iodf = static_cast<int>(u(m, 114, 2));
    for (int k = 0; k < 6; k++) {
        // The block number selects the same groups of 13 slots as types 2-5, but just the first
        // six of a group fit here: block 2 covers slots 26-31.
        const int j = 13 * block + k;
        if (j >= c->nsat) break;
        sbas_fast_corr_t& f = c->sat[j].fcorr;
        f.udre = static_cast<int16_t>(u(m, 86 + 4 * k, 4) + 1);
        f.prc = s(m, 14 + 12 * k, 12) * kPrcUnit;
        f.t0 = message_time(m);
        f.iodf = iodf;
    }
    // The result is that of the long-term half alone. The fast corrections above are stored even
    // when this returns 0.
    return decode_longcorrh(m, 120, c);
}

int decode_sbstype25(const sbas_msg_t* m, sbas_corr_t* c) {
    trace_log(4, "decode_sbstype25:\n");
    // The two halves are 106 bits each and carry their own IODP. Both are decoded before the
    // results are combined, so a failure in the first does not skip the second.
    const int first = decode_longcorrh(m, 14, c);
    const int second = decode_longcorrh(m, 120, c);
    return first && second;
}

int decode_sbstype26(const sbas_msg_t* m, sbas_iono_band_t* bands) {
    trace_log(4, "decode_sbstype26:\n");
    const int band = static_cast<int>(u(m, 14, 4));
    // The band test must come first, because it guards the index in the IODI test. A different
    // IODI means that the delays were numbered for another grid mask.
    if (band >= kIgpBands || bands[band].iodi != static_cast<int>(u(m, 217, 2))) return 0;
    const int block = static_cast<int>(u(m, 18, 4));
    sbas_iono_band_t& b = bands[band];
    for (int k = 0; k < 15; k++) {
        // Fifteen points to a block, counted over the packed points of the mask: block 2 holds
        // points 30-44.
        const int j = 15 * block + k;
        if (j >= b.nigp) break;
        const int delay = static_cast<int>(u(m, 22 + 13 * k, 9));
        const int give = static_cast<int>(u(m, 31 + 13 * k, 4)) + 1;
        b.igp[j].t0 = message_time(m);
        b.igp[j].delay = delay == kIonoDelayNone ? 0.0f : static_cast<float>(delay * kIonoDelayUnit);
        // Stored as GIVEI + 1, like the UDRE. GIVEI 15 gives 16 and is stored as 0, which makes
        // find_igp treat the point as not monitored.
        b.igp[j].give = static_cast<int16_t>(give > 15 ? 0 : give);
    }
    trace_log(5, "decode_sbstype26: band=%d block=%d\n", band, block);
    return 1;
}

// ---- Message logs ----------------------------------------------------------------------------

// The text after the n-th comma from p, or null.
const char* after_commas(const char* p, int n) {
    // Empty fields count like any others. The null test in the loop condition lets callers ask for
    // more commas than the text has.
    for (int i = 0; i < n && p; i++) {
        p = std::strchr(p, ',');
        if (p) p++;
    }
    return p;
}

bool has_log_extension(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = path.substr(dot);
    return ext == ".sbs" || ext == ".SBS" || ext == ".ems" || ext == ".EMS";
}

int hex_digit(char ch) {
    // Any other character gives -1, including the terminating zero, and read_log relies on that to
    // stop at the end of a short line.
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Appends a copy, growing the array by realloc, so the owner of the list must release msgs with
// free. A null array with nmax 0 is a valid start.
bool add_message(sbas_msg_list_t* list, const sbas_msg_t& msg) {
    if (list->n >= list->nmax) {
        const int nmax = list->nmax <= 0 ? kFirstMessages : list->nmax * 2;
        auto* grown = static_cast<sbas_msg_t*>(std::realloc(list->msgs, sizeof(sbas_msg_t) * nmax));
        if (!grown) {
            trace_log(1, "readsbsmsg malloc error: nmax=%d\n", nmax);
            // A failed realloc leaves the old block allocated, so it is freed here. The list
            // becomes empty, and messages read before are lost with it.
            std::free(list->msgs);
            list->msgs = nullptr;
            list->n = list->nmax = 0;
            return false;
        }
        list->msgs = grown;
        list->nmax = nmax;
    }
    list->msgs[list->n++] = msg;
    return true;
}

// Week, time of week, PRN and the hex text of one log line in any of the four forms; null
// text when the line is none of them.
const char* parse_log_line(const char* line, int* week, double* tow, int* prn) {
    int type = 0;
    double ep[6];
    const char* p = nullptr;
    // The form that sbsoutmsg writes. A line of the second form also begins with three numbers, so
    // it is the search for ": " that tells them apart.
    if (text_scan(line, "%d %lf %d", week, tow, prn) == 3 && (p = std::strstr(line, ": "))) return p + 2;
    if (text_scan(line, "%d %lf %lf %lf %lf %lf %lf %d", prn, ep, ep + 1, ep + 2, ep + 3, ep + 4, ep + 5,
                  &type) == 8) {
        // Two-digit years: 69 becomes 2069 and 70 becomes 1970.
        ep[0] += ep[0] < 70.0 ? 2000.0 : 1900.0;
        *tow = time_to_gps_week(calendar_to_time(ep), week);
        const size_t column = type < 10 ? 24 : 25;
        // A line shorter than the fixed column yields its terminating zero, so the pointer stays
        // inside the line.
        return std::strlen(line) >= column ? line + column : line + std::strlen(line);
    }
    if (!std::strncmp(line, "#RAWWAASFRAMEA", 14)) {
        int channel = 0;
        if (!(p = after_commas(line, 5)) || text_scan(p, "%d,%lf", week, tow) < 2) return nullptr;
        if (!(p = std::strchr(p, ';')) || text_scan(p + 1, "%d,%d", &channel, prn) < 2) return nullptr;
        // Counted from the channel number after the semicolon: the channel, the PRN and one more
        // field come before the hex text.
        return after_commas(p + 1, 3);
    }
    if (!std::strncmp(line, "$FRMA", 5)) {
        if (!(p = after_commas(line, 1)) || text_scan(p, "%d,%lf,%d", week, tow, prn) < 3) return nullptr;
        // GPS broadcasts the week modulo 1024, so a small number is moved up by one cycle: 700
        // becomes 1724.
        if (*week < 1024) *week += 1024;
        return after_commas(p, 5);
    }
    return nullptr;
}

void read_log(const char* file, int sel, gnss_time_t ts, gnss_time_t te, sbas_msg_list_t* list) {
    trace_log(3, "readmsgs: file=%s sel=%d\n", file, sel);
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (!fp) {
        trace_log(2, "sbas message file open error: %s\n", file);
        return;
    }
    char line[257];
    while (read_text_line(fp, line, sizeof line)) {
        int week = 0, prn = 0;
        double tow = 0.0;
        const char* hex = parse_log_line(line, &week, &tow, &prn);
        if (!hex) continue;
        // A time of week outside the week (or not a number) is no message time.
        if (!(tow >= 0.0 && tow <= 604800.0)) continue;
        // A selection of 0 takes messages of all PRNs.
        if (sel != 0 && sel != prn) continue;
        if (!time_in_window(gps_week_to_time(week, tow), ts, te, 0.0)) continue;
        sbas_msg_t msg{};
        msg.week = week;
        msg.tow = static_cast<int>(std::floor(tow + 0.5));
        msg.prn = prn;
        // The second digit is read only if the first was valid, which keeps the loop from going
        // past the end of the text. Bytes that are not reached stay zero.
        for (int i = 0; i < 29; i++) {
            const int hi = hex_digit(hex[2 * i]);
            const int lo = hi < 0 ? -1 : hex_digit(hex[2 * i + 1]);
            if (lo < 0) break;
            msg.msg[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        // The frame without its CRC is 226 bits, or 28 bytes and two bits, so only the top two
        // bits of the last byte belong to the message.
        msg.msg[28] &= 0xC0;
        if (!add_message(list, msg)) break;
    }
    std::fclose(fp);
}

// ---- Ionospheric grid -------------------------------------------------------------------------

const sbas_igp_t* find_igp(const sbas_iono_band_t* bands, int lat, int lon) {
    // The band tables hold the date line as -180. A pierce point at 177 E has its east corners at
    // 175 + 5 = 180, which would otherwise match nothing.
    if (lon == 180) lon = -180;
    for (int b = 0; b < kIgpBands; b++) {
        for (int i = 0; i < bands[b].nigp && i < 201; i++) {
            const sbas_igp_t& g = bands[b].igp[i];
            if (g.lat == lat && g.lon == lon && g.give > 0) return &g;
        }
    }
    return nullptr;
}

// The four IGPs around the pierce point (posp in rad) in the order south-west, south-east,
// north-west, north-east (null where none is monitored), and the point's position x (east),
// y (north) in the cell.
void searchigp(const double* posp, const sbas_iono_band_t* bands, const sbas_igp_t** igp, double* x,
               double* y) {
    const double lat = posp[0] * kRadToDeg;
    double lon = posp[1] * kRadToDeg;
    trace_log(4, "searchigp: pos=%.3f %.3f\n", lat, lon);
    // Brings the longitude into the range of the grid tables, which ends just before 180.
    if (lon >= 180.0) lon -= 360.0;
    double latp[2], lonp[4];  // lonp: south-west, south-east, north-west, north-east
    if (-55.0 <= lat && lat < 55.0) {
        // For latitude 47.3 and longitude -3.2 the cell is 45 to 50 and -5 to 0, with x = 1.8 / 5
        // = 0.36 and y = 2.3 / 5 = 0.46. floor, unlike a cast, rounds negative longitudes
        // westward.
        latp[0] = std::floor(lat / 5.0) * 5.0;
        latp[1] = latp[0] + 5.0;
        lonp[0] = lonp[2] = std::floor(lon / 5.0) * 5.0;
        lonp[1] = lonp[3] = lonp[0] + 5.0;
        *x = (lon - lonp[0]) / 5.0;
        *y = (lat - latp[0]) / 5.0;
    } else {
        // Cells here are 10 degrees wide with edges at 55, 65, 75 and 85. The shift by 5 puts them
        // there: latitude 62 gives floor(5.7) * 10 + 5 = 55.
        latp[0] = std::floor((lat - 5.0) / 10.0) * 10.0 + 5.0;
        latp[1] = latp[0] + 10.0;
        lonp[0] = lonp[2] = std::floor(lon / 10.0) * 10.0;
        lonp[1] = lonp[3] = lonp[0] + 10.0;
        *x = (lon - lonp[0]) / 10.0;
        *y = (lat - latp[0]) / 10.0;
        // The 85-degree rows hold IGPs 90 degrees apart (offset by 40 degrees in the south).
        if (75.0 <= lat && lat < 85.0) {
            // Only the northern corners change. At 78 N, 33 E the southern corners stay at 30 and
            // 40, while the northern ones are at 0 and 90.
            lonp[2] = std::floor(lon / 90.0) * 90.0;
            lonp[3] = lonp[2] + 90.0;
        } else if (-85.0 <= lat && lat < -75.0) {
            lonp[0] = std::floor((lon - 50.0) / 90.0) * 90.0 + 40.0;
            lonp[1] = lonp[0] + 90.0;
        } else if (lat >= 85.0) {
            for (double& l : lonp) l = std::floor(lon / 90.0) * 90.0;
        } else if (lat < -85.0) {
            for (double& l : lonp) l = std::floor((lon - 50.0) / 90.0) * 90.0 + 40.0;
        }
    }
    const double corner_lat[4] = {latp[0], latp[0], latp[1], latp[1]};
    for (int i = 0; i < 4; i++) {
        igp[i] = find_igp(bands, static_cast<int>(corner_lat[i]), static_cast<int>(lonp[i]));
    }
}

}  // namespace

int sbsdecodemsg(gnss_time_t time, int prn, const uint32_t* words, sbas_msg_t* sbsmsg) {
    trace_log(5, "sbsdecodemsg: prn=%d\n", prn);
    // A zero time means that no time is known. The message is left untouched in this case, unlike
    // after a CRC mismatch, where it has already been filled.
    if (time.time == 0) return 0;
    const double tow = time_to_gps_week(time, &sbsmsg->week);
    // The small offset keeps a time just below a whole second from being cut to the second before:
    // 345599.996 becomes 345600.
    sbsmsg->tow = static_cast<int>(tow + 0.005);
    sbsmsg->prn = prn;
    for (int i = 0; i < 7; i++) {
        // The first bit of the frame is the top bit of words[0], so each word is unpacked from its
        // highest byte down.
        for (int j = 0; j < 4; j++) sbsmsg->msg[i * 4 + j] = static_cast<uint8_t>(words[i] >> ((3 - j) * 8));
    }
    // The last word holds two message bits at 25-24 and the CRC in the 24 bits below. The shift
    // moves the two message bits to the top of the byte.
    sbsmsg->msg[28] = static_cast<uint8_t>((words[7] >> 18) & 0xC0);
    // The CRC runs over the 226 message bits right-aligned in 29 bytes.
    uint8_t f[29];
    // 226 bits are 28 bytes and two bits, so the first byte carries just the first two message
    // bits and each later byte joins six bits of one message byte to two of the next.
    f[0] = static_cast<uint8_t>(sbsmsg->msg[0] >> 6);
    for (int i = 1; i < 29; i++)
        f[i] = static_cast<uint8_t>((sbsmsg->msg[i - 1] << 2) | (sbsmsg->msg[i] >> 6));
    return crc24q(f, 29) == (words[7] & 0xFFFFFF) ? 1 : 0;
}

void sbsoutmsg(FILE* fp, const sbas_msg_t* msg) {
    trace_log(4, "sbsoutmsg:\n");
    // The type is in the upper six bits of the second byte. The colon and space are what
    // parse_log_line looks for, so changing this format would stop these logs from being read
    // back.
    text_print_file(fp, "%4d %6d %3d %2d : ", msg->week, msg->tow, msg->prn, msg->msg[1] >> 2);
    for (int i = 0; i < 29; i++) text_print_file(fp, "%02X", msg->msg[i]);
    text_print_file(fp, "\n");
}

// Appends to what the list already holds, sorts the whole list and returns its total length, so
// the caller must pass an initialised list.
int sbsreadmsgt(const char* file, int sel, gnss_time_t ts, gnss_time_t te, sbas_msg_list_t* sbss) {
    trace_log(3, "sbsreadmsgt: file=%s sel=%d\n", file, sel);
    for (const std::string& path : expand_file_list(file, kMaxFiles)) {
        if (has_log_extension(path)) read_log(path.c_str(), sel, ts, te, sbss);
    }
    if (sbss->n > 0) {
        // The stable sort keeps messages with equal week, second and PRN in the order in which
        // they were read.
        std::stable_sort(sbss->msgs, sbss->msgs + sbss->n, [](const sbas_msg_t& a, const sbas_msg_t& b) {
            if (a.week != b.week) return a.week < b.week;
            if (a.tow != b.tow) return a.tow < b.tow;
            return a.prn < b.prn;
        });
    }
    return sbss->n;
}

int sbsreadmsg(const char* file, int sel, sbas_msg_list_t* sbss) {
    return sbsreadmsgt(file, sel, gnss_time_t{}, gnss_time_t{}, sbss);
}

// Applies one message to the stored corrections. The order of messages matters: a type 1 mask must
// come before the corrections that refer to its IODP, and a type 18 mask before the type 26 delays
// of its band.
int sbsupdatecorr(const sbas_msg_t* msg, nav_data_t* nav) {
    const int type = static_cast<int>(u(msg, 8, 6));
    trace_log(3, "sbsupdatecorr: type=%d\n", type);
    // Week 0 marks a message without a time, which the corrections need as their reference.
    if (msg->week == 0) return -1;
    int ok = 1;
    switch (type) {
        case 0:
        case 2:
        case 3:
        case 4:
        case 5:
            ok = decode_sbstype2(msg, &nav->sbas_corr);
            break;
        case 1:
            ok = decode_sbstype1(msg, &nav->sbas_corr);
            break;
        case 6:
            ok = decode_sbstype6(msg, &nav->sbas_corr);
            break;
        case 7:
            ok = decode_sbstype7(msg, &nav->sbas_corr);
            break;
        case 9:
            ok = decode_sbstype9(msg);
            break;
        case 18:
            ok = decode_sbstype18(msg, nav->sbas_iono);
            break;
        case 24:
            ok = decode_sbstype24(msg, &nav->sbas_corr);
            break;
        case 25:
            ok = decode_sbstype25(msg, &nav->sbas_corr);
            break;
        case 26:
            ok = decode_sbstype26(msg, nav->sbas_iono);
            break;
        // Types without a decoder change nothing and are still returned as their number.
        default:
            break;
    }
    // Type 0 is a valid result, so callers must test for a negative value and not for zero.
    return ok ? type : -1;
}

// Adds the corrections to the position rs in metres and the clock dts in seconds. Both parts are
// looked up and checked first, so a return of 0 leaves rs and dts unchanged.
int sbssatcorr(gnss_time_t time, int sat, const nav_data_t* nav, double* rs, double* dts, double* var) {
    trace_log(3, "sbssatcorr : sat=%2d\n", sat);
    const sbas_corr_t& c = nav->sbas_corr;
    const int nsat = std::min(c.nsat, SAT_COUNT);

    // Long-term corrections of orbit and clock.
    trace_log(3, "sbslongcorr: sat=%2d\n", sat);
    double drs[3] = {}, dclk = 0.0;
    const sbas_long_corr_t* l = nullptr;
    for (int i = 0; i < nsat; i++) {
        if (c.sat[i].sat == sat && c.sat[i].lcorr.t0.time != 0) {
            l = &c.sat[i].lcorr;
            break;
        }
    }
    if (l) {
        const double t = time_diff_seconds(time, l->t0);
        if (std::fabs(t) > kLongTermMaxAge) {
            trace_log(2, "sbas long-term correction expired: %s sat=%2d t=%5.0f\n", time_text(time, 0), sat,
                      t);
            return 0;
        }
        // t is signed, so the offsets are extrapolated in either direction from the reference
        // time: 1.25 m with 0.001 m/s gives 1.37 m after 120 s.
        for (int i = 0; i < 3; i++) drs[i] = l->dpos[i] + l->dvel[i] * t;
        dclk = l->daf0 + l->daf1 * t;
        trace_log(5, "sbslongcorr: sat=%2d drs=%7.2f%7.2f%7.2f ddts=%7.2f\n", sat, drs[0], drs[1], drs[2],
                  dclk * kSpeedOfLight);
    } else if (sat_system_of(sat, nullptr) != SYS_SBAS) {
        trace_log(2, "no sbas long-term correction: %s sat=%2d\n", time_text(time, 0), sat);
        return 0;
    }

    // Fast correction of the range.
    trace_log(3, "sbsfastcorr: sat=%2d\n", sat);
    const sbas_fast_corr_t* f = nullptr;
    for (int i = 0; i < nsat; i++) {
        if (c.sat[i].sat == sat) {
            f = &c.sat[i].fcorr;
            break;
        }
    }
    // A correction 12 s old with a latency of 4 s counts as 16 s old.
    const double t = f ? time_diff_seconds(time, f->t0) + c.tlat : 0.0;
    if (!f || f->t0.time == 0 || std::fabs(t) > kFastMaxAge || f->udre > 14) {
        trace_log(2, "no sbas fast correction: %s sat=%2d\n", time_text(time, 0), sat);
        return 0;
    }
    const double udre_var = f->udre >= 1 && f->udre <= 14 ? kUdreVariance[f->udre - 1] : 0.0;
    // The degradation grows with the square of the age. UDREI 5 with code 2 at 16 s gives 0.8315 +
    // 0.5 * 0.00009 * 256, or about 0.843 m^2.
    const double a = f->ai >= 0 && f->ai <= 15 ? kDegradation[f->ai] : kDegradation[15];
    *var = udre_var + 0.5 * a * t * t;
    trace_log(5, "sbsfastcorr: sat=%3d prc=%7.2f sig=%7.2f t=%5.0f\n", sat, f->prc, std::sqrt(*var), t);

    for (int i = 0; i < 3; i++) rs[i] += drs[i];
    // The fast correction is a range in metres, so dividing by the speed of light turns it into
    // clock time: 3 m is about 10 ns.
    dts[0] += dclk + f->prc / kSpeedOfLight;
    trace_log(5, "sbssatcorr: sat=%2d drs=%6.3f %6.3f %6.3f dclk=%.3f %.3f var=%.3f\n", sat, drs[0], drs[1],
              drs[2], dclk, f->prc / kSpeedOfLight, *var);
    return 1;
}

int sbsioncorr(gnss_time_t time, const nav_data_t* nav, const double* pos, const double* azel, double* delay,
               double* var) {
    trace_log(4, "sbsioncorr: pos=%.3f %.3f azel=%.3f %.3f\n", pos[0] * kRadToDeg, pos[1] * kRadToDeg,
              azel[0] * kRadToDeg, azel[1] * kRadToDeg);
    *delay = *var = 0.0;
    // Below -100 m or with the satellite not above the horizon, the correction is zero and still
    // counts as a success.
    if (pos[2] < -100.0 || azel[1] <= 0.0) return 1;

    double posp[3];
    // Earth radius and shell height in km. The returned factor converts vertical to slant delay,
    // so it multiplies the delay once and the variance twice at the end.
    const double fs = iono_pierce_point(pos, azel, 6378.1363, 350.0, posp);
    const sbas_igp_t* igp[4];
    double x = 0.0, y = 0.0;
    searchigp(posp, nav->sbas_iono, igp, &x, &y);

    // Corners south-west, south-east, north-west, north-east at (0,0), (1,0), (0,1), (1,1).
    static constexpr int kCornerX[4] = {0, 1, 0, 1}, kCornerY[4] = {0, 0, 1, 1};
    // In the corner index, bit 0 means east and bit 1 means north. The triangle case relies on
    // this to find its neighbours by XOR.
    double w[4] = {};
    int found = 0, missing = -1;
    for (int i = 0; i < 4; i++) {
        if (igp[i]) {
            found++;
        } else {
            // Meaningful when exactly one corner is absent; with more, it merely holds the last
            // one.
            missing = i;
        }
    }
    if (found == 4) {
        // Bilinear weights, which add up to 1. For x = 0.36 and y = 0.46 they are 0.3456, 0.1944,
        // 0.2944 and 0.1656.
        w[0] = (1.0 - x) * (1.0 - y);
        w[1] = x * (1.0 - y);
        w[2] = (1.0 - x) * y;
        w[3] = x * y;
    } else if (found == 3) {
        // Triangle of the three IGPs: the corner opposite the missing one holds the right angle.
        const int right = 3 - missing;
        const double dx = std::fabs(x - kCornerX[right]), dy = std::fabs(y - kCornerY[right]);
        // Beyond the diagonal the point lies outside the triangle, and the weight of the
        // right-angle corner would turn negative.
        if (dx + dy > 1.0) {
            trace_log(2, "no sbas iono correction: lat=%3.0f lon=%4.0f\n", posp[0] * kRadToDeg,
                      posp[1] * kRadToDeg);
            return 0;
        }
        // With the north-east corner missing, the right angle is in the south-west, and x = 0.36,
        // y = 0.46 give it 0.18, the south-east 0.36 and the north-west 0.46.
        w[right] = 1.0 - dx - dy;
        w[right ^ 1] = dx;  // the corner across in longitude
        w[right ^ 2] = dy;  // the corner across in latitude
    } else {
        // Two corners or fewer do not enclose the point. The outputs stay at the zeros set above.
        trace_log(2, "no sbas iono correction: lat=%3.0f lon=%4.0f\n", posp[0] * kRadToDeg,
                  posp[1] * kRadToDeg);
        return 0;
    }
    for (int i = 0; i < 4; i++) {
        if (!igp[i]) continue;
        const double t = time_diff_seconds(time, igp[i]->t0);
        const int give = igp[i]->give;
        const double give_var = give >= 1 && give <= 15 ? kGiveVariance[give - 1] : 0.0;
        *delay += w[i] * igp[i]->delay;
        *var += w[i] * give_var * 9e-8 * std::fabs(t);
    }
    *delay *= fs;
    *var *= fs * fs;
    trace_log(5, "sbsioncorr: dion=%7.2f sig=%7.2f\n", *delay, std::sqrt(*var));
    return 1;
}

double sbstropcorr(gnss_time_t time, const double* pos, const double* azel, double* var) {
    trace_log(4, "sbstropcorr: pos=%.3f %.3f azel=%.3f %.3f\n", pos[0] * kRadToDeg, pos[1] * kRadToDeg,
              azel[0] * kRadToDeg, azel[1] * kRadToDeg);
    if (pos[2] < -100.0 || pos[2] > 10000.0 || azel[1] <= 0.0) {
        *var = 0.0;
        return 0.0;
    }
    // The zenith delays are kept in the shared engine state, so repeated calls for other
    // satellites at the same receiver position just redo the mapping to their elevation.
    AtmosphereState& cache = engine_state().atmosphere;
    // A zenith delay of 0 means that nothing has been computed yet. The horizontal limit of 1e-7
    // rad is about 0.6 m on the ground, and the height limit is 1 m.
    if (cache.sbas_trop_zh == 0.0 || std::fabs(pos[0] - cache.sbas_trop_pos[0]) > 1e-7 ||
        std::fabs(pos[1] - cache.sbas_trop_pos[1]) > 1e-7 ||
        std::fabs(pos[2] - cache.sbas_trop_pos[2]) > 1.0) {
        constexpr double k1 = 77.604, rd = 287.054, gm = 9.784, g = 9.80665;
        constexpr double k2rd = 109.654628;  // 1e-6 k2 Rd with k2 = 3.82e5
        double met[5];
        // The seasonal term is counted from day 28 in the northern hemisphere and day 211 in the
        // southern. The latitude is passed as an absolute value, so the hemisphere enters only
        // through that day.
        mops_met_interpolate(std::fabs(pos[0] * kRadToDeg), time_day_of_year(time),
                             pos[0] >= 0.0 ? 28.0 : 211.0, met);
        const double p = met[0], temp = met[1], e = met[2], beta = met[3], lambda = met[4];
        // Ratio of the temperature at the receiver height to that at sea level. It is 1 at height
        // 0, where both powers below become 1 and the sea-level delays remain.
        const double base = 1.0 - beta * pos[2] / temp;
        // Hydrostatic part in metres: a sea-level pressure of 1013.25 hPa at height 0 gives about
        // 2.307 m.
        cache.sbas_trop_zh = 1e-6 * k1 * rd * p / gm * std::pow(base, g / (rd * beta));
        cache.sbas_trop_zw = k2rd / (gm * (lambda + 1.0) - rd * beta) * e / temp *
                             std::pow(base, (lambda + 1.0) * g / (rd * beta) - 1.0);
        for (int i = 0; i < 3; i++) cache.sbas_trop_pos[i] = pos[i];
    }
    const double sinel = std::sin(azel[1]);
    // Mapping from zenith to slant, shared by both parts. It is 1 at the zenith, since 1.001
    // squared is 1.002001, and about 10.2 at 5 degrees. The constant under the root keeps it
    // finite near the horizon.
    const double m = 1.001 / std::sqrt(0.002001 + sinel * sinel);
    *var = 0.12 * 0.12 * m * m;
    return (cache.sbas_trop_zh + cache.sbas_trop_zw) * m;
}

}  // namespace korvane::clas
