// RTCM 3 output of broadcast ephemerides (1019 GPS, 1044 QZSS, 1045 and 1046 Galileo) and of
// SSR corrections (orbit, clock, code bias, orbit and clock, URA, high-rate clock).
//
// The layouts are those the engine's decoder reads (rtcm_decode_nav.cpp); a value beyond its
// field is written as its low bits, as the broadcast fields have no invalid value.
#include <cmath>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/rtcm.h"
#include "clas/codecs/rtcm_internal.h"

namespace korvane::clas::rtcm_detail {
namespace {

constexpr double kPi = 3.1415926535898;  // the value the broadcast orbit definitions use
// GLONASS time runs three hours ahead of UTC, 3 * 3600 = 10800 s.
constexpr double kMoscowOffset = 10800.0;

// Writers of scaled fields: the value times 2^e, an angle in semicircles times 2^e.
struct NavWriter : FieldWriter {
    // The reader of the field multiplies by 2^-e to get the value back. A clock offset of 1e-4 s
    // with e = 31 becomes 214748.36 and is sent as 214748.
    void scaled(int n, double v, int e) { put(n, nearest_wrapped(std::ldexp(v, e))); }
    // Angles are held in radians, so the division comes first: pi/2 rad is 0.5 semicircle, which
    // with e = 31 is sent as 2^30.
    void semicircles(int n, double rad, int e) { scaled(n, rad / kPi, e); }
};

// M0 to the rate of the right ascension, the part of the orbit that GPS, QZSS and Galileo share.
void put_kepler(NavWriter& w, const broadcast_eph_t& eph, int toe_bits, double toe_unit) {
    w.semicircles(32, eph.M0, 31);
    w.scaled(16, eph.cuc, 29);
    w.scaled(32, eph.e, 33);
    w.scaled(16, eph.cus, 29);
    // The field carries the square root of the semi-major axis. For A = 26560000 m the scaled
    // value is about 2.7e9, beyond a signed 32-bit integer, so it must pass through as unsigned.
    w.scaled(32, std::sqrt(eph.A), 19);
    w.put(toe_bits, nearest_wrapped(eph.toes / toe_unit));
    w.scaled(16, eph.cic, 29);
    w.semicircles(32, eph.OMG0, 31);
    w.scaled(16, eph.cis, 29);
    w.semicircles(32, eph.i0, 31);
    w.scaled(16, eph.crc, 5);
    w.semicircles(32, eph.omg, 31);
    w.semicircles(24, eph.OMGd, 43);
}

// The stored ephemeris of eph_sat when it is of the system, else null (with the trace).
const broadcast_eph_t* ephemeris_of(const rtcm_ctl_t* rtcm, int type, int sys, int* prn) {
    const int sat = rtcm->eph_sat;
    // The null and range tests must stay ahead of the read of eph[sat - 1]. The last test rejects
    // a slot whose entry belongs to another satellite or was not filled. The system test also sets
    // prn for the caller.
    if (sat_system_of(sat, prn) != sys || rtcm->nav.eph == nullptr || sat > rtcm->nav.n ||
        rtcm->nav.eph[sat - 1].sat != sat) {
        trace_log(2, "rtcm3 %d: no ephemeris of this system: sat=%d\n", type, sat);
        return nullptr;
    }
    // The pointer leads into the navigation array of rtcm, which keeps ownership.
    return &rtcm->nav.eph[sat - 1];
}

// Seconds into the GPS week, with the week number dropped. Tuesday 00:00 gives 172800, sent as
// 10800 in units of 16 s or 2880 in units of 60 s.
double toc_seconds(const broadcast_eph_t& eph) { return time_to_gps_week(eph.toc, nullptr); }

// Returns 0 before any bit is written when there is no ephemeris to send, else 1.
int encode_gps(rtcm_ctl_t* rtcm) {
    int prn = 0;
    const broadcast_eph_t* eph = ephemeris_of(rtcm, 1019, SYS_GPS, &prn);
    if (!eph) return 0;
    NavWriter w{{rtcm}};
    w.put(12, 1019);
    w.put(6, prn);
    // Ten bits hold the week modulo 1024, so week 2300 is sent as 252 and the receiver has to
    // resolve the cycle.
    w.put(10, eph->week % 1024);
    w.put(4, eph->sva);
    w.put(2, eph->code);
    w.semicircles(14, eph->idot, 43);
    w.put(8, eph->iode);
    w.put(16, nearest_wrapped(toc_seconds(*eph) / 16.0));
    w.scaled(8, eph->f2, 55);
    w.scaled(16, eph->f1, 43);
    w.scaled(22, eph->f0, 31);
    w.put(10, eph->iodc);
    w.scaled(16, eph->crs, 5);
    w.semicircles(16, eph->deln, 43);
    put_kepler(w, *eph, 16, 16.0);
    w.scaled(8, eph->tgd[0], 31);
    w.put(6, eph->svh);
    w.put(1, eph->flag);
    // One bit keeps only whether the fit interval is positive; its length is not sent.
    w.put(1, eph->fit > 0.0 ? 0 : 1);
    return 1;
}

int encode_qzss(rtcm_ctl_t* rtcm) {
    int prn = 0;
    const broadcast_eph_t* eph = ephemeris_of(rtcm, 1044, SYS_QZS, &prn);
    if (!eph) return 0;
    NavWriter w{{rtcm}};
    w.put(12, 1044);
    // QZSS satellites are numbered from 193, so 193 is sent as 1.
    w.put(4, prn - 192);
    w.put(16, nearest_wrapped(toc_seconds(*eph) / 16.0));
    w.scaled(8, eph->f2, 55);
    w.scaled(16, eph->f1, 43);
    w.scaled(22, eph->f0, 31);
    w.put(8, eph->iode);
    w.scaled(16, eph->crs, 5);
    w.semicircles(16, eph->deln, 43);
    put_kepler(w, *eph, 16, 16.0);
    // The QZSS layout has the inclination rate after the shared orbit part, where GPS and Galileo
    // have it before.
    w.semicircles(14, eph->idot, 43);
    w.put(2, eph->code);
    w.put(10, eph->week % 1024);
    w.put(4, eph->sva);
    w.put(6, eph->svh);
    w.scaled(8, eph->tgd[0], 31);
    w.put(10, eph->iodc);
    // Unlike the GPS message, the flag is 0 only for a fit interval of exactly 2.0.
    w.put(1, eph->fit == 2.0 ? 0 : 1);
    return 1;
}

int encode_galileo(rtcm_ctl_t* rtcm, int type) {
    int prn = 0;
    const broadcast_eph_t* eph = ephemeris_of(rtcm, type, SYS_GAL, &prn);
    if (!eph) return 0;
    NavWriter w{{rtcm}};
    w.put(12, type);
    w.put(6, prn);
    w.put(12, eph->week - 1024);  // Galileo weeks count from GPS week 1024
    w.put(10, eph->iode);
    w.put(8, eph->sva);
    w.semicircles(14, eph->idot, 43);
    w.put(14, nearest_wrapped(toc_seconds(*eph) / 60.0));
    w.scaled(6, eph->f2, 59);
    w.scaled(21, eph->f1, 46);
    w.scaled(31, eph->f0, 34);
    w.scaled(16, eph->crs, 5);
    w.semicircles(16, eph->deln, 43);
    put_kepler(w, *eph, 14, 60.0);
    w.scaled(10, eph->tgd[0], 32);
    // Both messages are the same up to the first group delay and differ in the signals whose state
    // they report.
    if (type == 1045) {
        // The shift moves the wanted bits of svh to the bottom and the field width drops those
        // above. With svh = 0x58, the shift by 4 gives 5, sent as 1, and the shift by 3 gives 11,
        // whose low bit is 1.
        w.put(2, eph->svh >> 4);  // E5a health
        w.put(1, eph->svh >> 3);  // E5a data validity
        // Filler bits that bring the message to 496 bits, 62 whole bytes.
        w.put(7, 0);
    } else {
        w.scaled(10, eph->tgd[1], 32);
        w.put(2, eph->svh >> 7);  // E5b health
        w.put(1, eph->svh >> 6);  // E5b data validity
        w.put(2, eph->svh >> 1);  // E1-B health
        w.put(1, eph->svh);       // E1-B data validity
    }
    return 1;
}

// ---- SSR ---------------------------------------------------------------------------------------

struct SsrSystem {
    int base;  // message number of subtype 0
    int id_bits, prn_offset;
    int iode_bits, iodcrc_bits;
};

// Each case fills *s and then yields true through the comma operator. For another system *s is
// left as it was.
bool ssr_system(int sys, SsrSystem* s) {
    switch (sys) {
        case SYS_GPS:
            return *s = {1056, 6, 0, 8, 0}, true;
        case SYS_GLO:
            return *s = {1062, 5, 0, 8, 0}, true;
        case SYS_GAL:
            return *s = {1239, 6, 0, 10, 0}, true;
        case SYS_QZS:
            return *s = {1245, 4, 192, 8, 0}, true;
        case SYS_SBAS:
            return *s = {1251, 6, 120, 9, 24}, true;
        case SYS_CMP:
            return *s = {1257, 6, 1, 10, 24}, true;
        default:
            return false;
    }
}

// The code is the index of the first limit that is not below u: 5 s gives 2, 7 s gives 3, and
// anything above 7200 s gives 15.
int update_interval_code(double u) {
    static const double kUpTo[15] = {1, 2, 5, 10, 15, 30, 60, 120, 240, 300, 600, 900, 1800, 3600, 7200};
    for (int k = 0; k < 15; ++k) {
        if (u <= kUpTo[k]) return k;
    }
    return 15;
}

// The kind of stored correction whose issue of data and update interval a subtype carries.
int ssr_kind(int subtype) {
    switch (subtype) {
        case 2:
            return SSR_CLOCK;
        case 3:
            return SSR_CBIAS;
        case 5:
            return SSR_URA;
        case 6:
            return SSR_HRCLOCK;
        default:
            return SSR_ORBIT;  // orbit, and orbit with clock
    }
}

}  // namespace

// Writes the part that precedes the satellites and returns the bit position after it, or 0 with
// nothing written for an unknown system. The message number is base plus subtype, so GPS orbit is
// 1056 + 1 = 1057.
int encode_ssr_head(int subtype, rtcm_ctl_t* rtcm, int sys, int nsat, int sync, int iod, double udint,
                    int refd) {
    SsrSystem s{};
    if (!ssr_system(sys, &s)) return 0;
    const int type = s.base + subtype;
    trace_log(4, "encode_ssr_head: type=%d sys=%d nsat=%d sync=%d iod=%d udint=%.0f\n", type, sys, nsat, sync,
              iod, udint);
    FieldWriter w{rtcm};
    w.put(12, type);
    // GLONASS sends the time of day in Moscow time, below 86400 and so within 17 bits; the others
    // send the time of week, below 604800, in 20 bits.
    if (sys == SYS_GLO) {
        const double tow =
            time_to_gps_week(time_add_seconds(gpst_to_utc(rtcm->time), kMoscowOffset), nullptr);
        w.put(17, nearest_wrapped(std::fmod(tow, 86400.0)));
    } else if (sys == SYS_CMP) {
        // BeiDou epochs are in BeiDou time, as the decoder reads them.
        w.put(20, nearest_wrapped(time_to_bdt_week(gpst_to_bdt(rtcm->time), nullptr)));
    } else {
        w.put(20, nearest_wrapped(time_to_gps_week(rtcm->time, nullptr)));
    }
    w.put(4, update_interval_code(udint));
    w.put(1, sync);
    // Only the messages with orbit corrections have the reference datum bit; sending it in others
    // would shift every later field.
    if (subtype == 1 || subtype == 4) w.put(1, refd);
    w.put(4, iod);
    w.put(16, 0);  // provider id
    w.put(4, 0);   // solution id
    w.put(sys == SYS_QZS ? 4 : 6, nsat);
    return rtcm->bit_pos;
}

// Gathers the satellites of the system marked as updated, writes the head with their count, then
// one block for each. With none it still writes a head with count 0 and returns 1. The update
// marks are not cleared here.
int encode_ssr(rtcm_ctl_t* rtcm, int subtype, int sys, int sync) {
    trace_log(3, "encode_ssr%d: sys=%d sync=%d\n", subtype, sys, sync);
    SsrSystem s{};
    if (subtype < 1 || subtype > 6 || !ssr_system(sys, &s)) return 0;
    uint8_t sats[SAT_COUNT];
    int nsat = 0;
    for (int sat = 1; sat <= SAT_COUNT; ++sat) {
        if (rtcm->ssr[sat - 1].update && sat_system_of(sat, nullptr) == sys)
            sats[nsat++] = static_cast<uint8_t>(sat);
    }
    const int kind = ssr_kind(subtype);
    int iod = 0, refd = 0;
    double udi = 0.0;
    if (nsat > 0) {
        // The head has room for one issue of data and one interval, taken from the last satellite
        // chosen, so all satellites sent together should share them.
        const ssr_sat_t& last = rtcm->ssr[sats[nsat - 1] - 1];
        iod = last.iod[kind];
        udi = last.udi[kind];
        if (subtype == 1 || subtype == 4) refd = last.refd;
    }
    encode_ssr_head(subtype, rtcm, sys, nsat, sync, iod, udi, refd);
    int nmodes = 0;
    const char* const* modes = ssr_signal_table(sys, &nmodes);
    // The write position lives in rtcm, so this new writer carries on right after the head.
    FieldWriter w{rtcm};
    auto put = [&w](int n, double v, double unit) { w.put(n, nearest_wrapped(v / unit)); };
    for (int j = 0; j < nsat; ++j) {
        int prn = 0;
        sat_system_of(sats[j], &prn);
        const ssr_sat_t& ssr = rtcm->ssr[sats[j] - 1];
        w.put(s.id_bits, prn - s.prn_offset);
        // Subtype 4 passes through this block and the clock block below, with the satellite id
        // written once for both.
        if (subtype == 1 || subtype == 4) {
            w.put(s.iode_bits, ssr.iode);
            if (s.iodcrc_bits) w.put(s.iodcrc_bits, ssr.iodcrc);
            // Radial values get a step four times finer than along-track and cross-track ones. Two
            // more bits keep the range alike, about 209.7 m either way.
            put(22, ssr.deph[0], 1e-4);
            put(20, ssr.deph[1], 4e-4);
            put(20, ssr.deph[2], 4e-4);
            put(21, ssr.ddeph[0], 1e-6);
            put(19, ssr.ddeph[1], 4e-6);
            put(19, ssr.ddeph[2], 4e-6);
        }
        if (subtype == 2 || subtype == 4) {
            put(22, ssr.dclk[0], 1e-4);
            put(21, ssr.dclk[1], 1e-6);
            put(27, ssr.dclk[2], 2e-8);
        }
        if (subtype == 3) {
            // The count goes out before the biases, so they are collected first. The id sent is
            // the position in the signal table, not the observation code, and must fit in 5 bits.
            float bias[32];
            int ids[32], nbias = 0;
            for (int id = 0; id < nmodes; ++id) {
                const int code = obs_code_from_text(modes[id], nullptr);
                // A bias of exactly zero counts as not present and is left out.
                if (code > 0 && ssr.cbias[code - 1] != 0.0f) {
                    ids[nbias] = id;
                    bias[nbias++] = ssr.cbias[code - 1];
                }
            }
            w.put(5, nbias);
            for (int k = 0; k < nbias; ++k) {
                w.put(5, ids[k]);
                put(14, bias[k], 0.01);
            }
        }
        if (subtype == 5) w.put(6, ssr.ura);
        if (subtype == 6) put(22, ssr.hrclk, 1e-4);
    }
    return 1;
}

// In the ephemeris encoders sync only reaches the trace, as these messages have no field for it.
int encode_type1019(rtcm_ctl_t* rtcm, int sync) {
    trace_log(3, "encode_type1019: sync=%d\n", sync);
    return encode_gps(rtcm);
}
int encode_type1044(rtcm_ctl_t* rtcm, int sync) {
    trace_log(3, "encode_type1044: sync=%d\n", sync);
    return encode_qzss(rtcm);
}
int encode_type1045(rtcm_ctl_t* rtcm, int sync) {
    trace_log(3, "encode_type1045: sync=%d\n", sync);
    return encode_galileo(rtcm, 1045);
}
int encode_type1046(rtcm_ctl_t* rtcm, int sync) {
    trace_log(3, "encode_type1046: sync=%d\n", sync);
    return encode_galileo(rtcm, 1046);
}

}  // namespace korvane::clas::rtcm_detail
