// RTCM 3 ephemerides, reference-station messages and SSR corrections.
#include <cmath>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/rtcm.h"
#include "clas/codecs/rtcm_internal.h"

namespace korvane::clas::rtcm_detail {
namespace {

// Turns the body of an RTCM 3 frame in rtcm->frame_buf into satellite ephemerides,
// reference-station data and SSR corrections held in the same control structure. Three entry
// points, one per message family, check the frame length first and then take the fields in wire
// order through a small bit reader that does no bounds checks of its own. Ephemerides pass through
// a common store step that ranks sets by age, while SSR messages first resolve the epoch into
// rtcm->time, which then stamps each correction. Results are -1 for an error, 0 for nothing to
// report yet, 2 for an ephemeris, 5 for station data and 10 for a finished SSR epoch.
constexpr double kPi = 3.1415926535898;  // the value the broadcast orbit definitions use

// Sequential reader of a frame's fields.
struct FieldReader {
    const uint8_t* buf;
    // Bit offset from the start of the frame, header included, so it compares directly with
    // rtcm->len * 8. Nothing here stops it at the frame's end: the caller has to prove that the
    // bits exist before reading them.
    int pos;
    uint32_t u(int n) {
        const uint32_t v = bits_get_unsigned(buf, pos, n);
        pos += n;
        return v;
    }
    int32_t s(int n) {
        const int32_t v = bits_get_signed(buf, pos, n);
        pos += n;
        return v;
    }
    int i(int n) { return static_cast<int>(u(n)); }
    // Scaled fields: signed or unsigned value times 2^-e.
    double s2(int n, int e) { return std::ldexp(static_cast<double>(s(n)), -e); }
    double u2(int n, int e) { return std::ldexp(static_cast<double>(u(n)), -e); }
    // A semicircle field as radians.
    double sc(int n, int e) { return s2(n, e) * kPi; }
    // A 38-bit signed coordinate: signed high 32 bits times 64 plus the low 6 bits.
    double s38() {
        // The two reads stand in separate statements because the operands of + have no fixed
        // evaluation order, and the high part must come first. With all 38 bits set the result is
        // -1 * 64 + 63 = -1. A double holds 38 bits exactly.
        const double high = static_cast<double>(s(32)) * 64.0;
        return high + static_cast<double>(u(6));
    }
};

// ---- ephemerides -------------------------------------------------------------------------------

int min_ephemeris_bits(int type) {
    // Least frame length in bits, counted from the first header bit. For 1019 the reader starts at
    // bit 36 and takes 476 bits, which gives 512. The Galileo reads end at bit 513 for 1045 and
    // 526 for 1046, inside their limits of 520 and 528. A field added to a decoder has to stay
    // within its limit here.
    switch (type) {
        case 1019:
            return 512;
        case 1020:
            return 384;
        case 1044:
            return 509;
        case 1045:
            return 520;
        case 1046:
            return 528;
        default:
            return 535;  // 1042 and 63
    }
}

// The fields from M0 to Ω̇ that GPS, QZSS and Galileo broadcast alike, after Δn.
void read_kepler(FieldReader& r, broadcast_eph_t* eph, double* toes, int toe_bits, int toe_scale) {
    // These statements follow the wire order, so moving one shifts the fields after it. The block
    // takes 312 bits with a 16-bit toe and 310 with Galileo's 14-bit one. Angles arrive in
    // semicircles and are stored in radians.
    eph->M0 = r.sc(32, 31);
    eph->cuc = r.s2(16, 29);
    eph->e = r.u2(32, 33);
    eph->cus = r.s2(16, 29);
    // The message carries the square root of the semi-major axis, and eph->A keeps the axis itself
    // in metres.
    const double sqrt_a = r.u2(32, 19);
    eph->A = sqrt_a * sqrt_a;
    *toes = r.u(toe_bits) * static_cast<double>(toe_scale);
    eph->cic = r.s2(16, 29);
    eph->OMG0 = r.sc(32, 31);
    eph->cis = r.s2(16, 29);
    eph->i0 = r.sc(32, 31);
    eph->crc = r.s2(16, 5);
    eph->omg = r.sc(32, 31);
    eph->OMGd = r.sc(24, 43);
}

// Whether a slot holds this very set: the same IOD (and IODC where the message compares it) and the
// same time of ephemeris.
bool holds_set(const broadcast_eph_t& slot, const broadcast_eph_t& eph, bool with_iodc) {
    // The issue number alone is not enough, since its few bits come round again; the time of
    // ephemeris tells such sets apart. Exact equality works because both times are built from the
    // same whole-second fields.
    return slot.sat == eph.sat && slot.iode == eph.iode && (!with_iodc || slot.iodc == eph.iodc) &&
           time_diff_seconds(slot.toe, eph.toe) == 0.0;
}

// A satellite's newest set by time of ephemeris stays in the slot the encoders read, and the one
// before it beside it, where corrections that still cite it find it. Receivers repeat older sets
// (after a reconnection, or from a second source): a set already held is not stored again, and an
// older set never pushes a newer one aside.
int store_ephemeris(rtcm_ctl_t* rtcm, const broadcast_eph_t& eph, bool with_iodc) {
    const bool report_all = std::strstr(rtcm->rcv_opt, "-EPHALL") != nullptr;
    // The satellite index counts from 1, so callers must turn away index 0 before they get here.
    broadcast_eph_t& current = rtcm->nav.eph[eph.sat - 1];
    // The second bank starts SAT_COUNT entries after the first and is used only when nav.n says
    // the table is large enough. Without it, just the newest set is kept.
    broadcast_eph_t* before =
        rtcm->nav.n >= RTCM_EPH_SLOTS ? &rtcm->nav.eph[SAT_COUNT + eph.sat - 1] : nullptr;
    broadcast_eph_t* held = holds_set(current, eph, with_iodc)                        ? &current
                            : before != nullptr && holds_set(*before, eph, with_iodc) ? before
                                                                                      : nullptr;
    // A repeat normally ends here with 0 and leaves the slot as it was. With -EPHALL it overwrites
    // the matching slot, which also renews ttr, and is reported like a new set.
    if (held != nullptr) {
        if (!report_all) return 0;
        *held = eph;  // the same set, received again
    } else if (current.sat != eph.sat || time_diff_seconds(eph.toe, current.toe) >= 0.0) {
        // The current set has to move aside before the next line overwrites it. Say toe 7200 is
        // current and 14400 arrives: 7200 goes to the second bank and 14400 becomes current. A
        // late 10800 then replaces 7200, and a later 3600 is dropped. A different set with the
        // same toe as the current one counts as newer.
        if (before != nullptr && current.sat == eph.sat) *before = current;
        current = eph;
    } else if (before != nullptr &&
               (before->sat != eph.sat || time_diff_seconds(eph.toe, before->toe) > 0.0)) {
        *before = eph;  // late, but newer than the set kept beside the newest
    } else {
        return 0;  // older than every set held
    }
    // Tells the caller which satellite the result 2 refers to. It stays unchanged when a set is
    // dropped.
    rtcm->eph_sat = eph.sat;
    return 2;
}

int decode_gps_qzss_ephemeris(rtcm_ctl_t* rtcm, int type) {
    // Bit 36 is the first one after the 24-bit frame header and the 12-bit message number.
    FieldReader r{rtcm->frame_buf, 36};
    broadcast_eph_t eph{};
    int prn = 0, week = 0;
    double toc = 0.0;
    if (type == 1019) {
        prn = r.i(6);
        week = r.i(10);
        eph.sva = r.i(4);
        eph.code = r.i(2);
        eph.idot = r.sc(14, 43);
        eph.iode = r.i(8);
        toc = r.u(16) * 16.0;
        eph.f2 = r.s2(8, 55);
        eph.f1 = r.s2(16, 43);
        eph.f0 = r.s2(22, 31);
        eph.iodc = r.i(10);
        eph.crs = r.s2(16, 5);
        eph.deln = r.sc(16, 43);
        read_kepler(r, &eph, &eph.toes, 16, 16);
        eph.tgd[0] = r.s2(8, 31);
        eph.svh = r.i(6);
        eph.flag = r.i(1);
        // A clear flag stands for the nominal fit interval, 4 hours for GPS here and 2 hours for
        // QZSS below. A set flag means a longer interval of unstated length, stored as 0.
        eph.fit = r.u(1) ? 0.0 : 4.0;
    } else {  // 1044
        // 1044 carries much the same quantities as 1019 in another order, hence the separate
        // branch. Its 4-bit satellite number counts from 192, so 1 becomes PRN 193.
        prn = 192 + r.i(4);
        toc = r.u(16) * 16.0;
        eph.f2 = r.s2(8, 55);
        eph.f1 = r.s2(16, 43);
        eph.f0 = r.s2(22, 31);
        eph.iode = r.i(8);
        eph.crs = r.s2(16, 5);
        eph.deln = r.sc(16, 43);
        read_kepler(r, &eph, &eph.toes, 16, 16);
        eph.idot = r.sc(14, 43);
        eph.code = r.i(2);
        week = r.i(10);
        eph.sva = r.i(4);
        eph.svh = r.i(6);
        eph.tgd[0] = r.s2(8, 31);
        eph.iodc = r.i(10);
        eph.fit = r.u(1) ? 0.0 : 2.0;
    }
    trace_log(4, "decode_type%d: prn=%d iode=%d toe=%.0f\n", type, prn, eph.iode, eph.toes);
    text_append(rtcm,
                type == 1044 ? " prn=%3d iode=%3d iodc=%3d week=%d toe=%6.0f toc=%6.0f svh=%02X"
                             : " prn=%2d iode=%3d iodc=%3d week=%d toe=%6.0f toc=%6.0f svh=%02X",
                prn, eph.iode, eph.iodc, week, eph.toes, toc, eph.svh);
    int sys = type == 1044 ? SYS_QZS : SYS_GPS;
    // Numbers from 40 up in a 1019 stand for SBAS satellites: 40 becomes PRN 120 and 63, the
    // largest the field holds, becomes 143. The texts above were written before this step and show
    // the number as received.
    if (type == 1019 && prn >= 40) {
        sys = SYS_SBAS;
        prn += 80;
    }
    eph.sat = sat_index_from_prn(sys, prn);
    if (eph.sat == 0) {
        trace_log(2, "rtcm3 %d satellite number error: prn=%d\n", type, prn);
        return -1;
    }
    // The field holds the week modulo 1024, so the full week must be resolved before toe and toc
    // can be turned into absolute times.
    eph.week = resolve_gps_week(week);
    eph.toe = gps_week_to_time(eph.week, eph.toes);
    eph.toc = gps_week_to_time(eph.week, toc);
    eph.ttr = rtcm->time;
    // The IODC takes part in the comparison for 1044 only; a 1019 repeat is recognised by IODE and
    // toe.
    return store_ephemeris(rtcm, eph, type == 1044);
}

int decode_galileo_ephemeris(rtcm_ctl_t* rtcm, int type) {
    FieldReader r{rtcm->frame_buf, 36};
    broadcast_eph_t eph{};
    const int prn = r.i(6);
    const int week = r.i(12);
    eph.iode = r.i(10);
    eph.sva = r.i(8);
    eph.idot = r.sc(14, 43);
    const double toc = r.u(14) * 60.0;
    eph.f2 = r.s2(6, 59);
    eph.f1 = r.s2(21, 46);
    eph.f0 = r.s2(31, 34);
    eph.crs = r.s2(16, 5);
    eph.deln = r.sc(16, 43);
    read_kepler(r, &eph, &eph.toes, 14, 60);
    eph.tgd[0] = r.s2(10, 32);
    int e5a_hs = 0, e5a_dvs = 0, e5b_hs = 0, e5b_dvs = 0, e1_hs = 0, e1_dvs = 0;
    if (type == 1045) {
        e5a_hs = r.i(2);
        e5a_dvs = r.i(1);
        // Health and validity flags share one word, with E5a in bits 3 to 5. Status 2 with the
        // validity bit set gives 32 + 8 = 40.
        eph.svh = (e5a_hs << 4) + (e5a_dvs << 3);
        eph.code = 1;  // F/NAV
    } else {
        eph.tgd[1] = r.s2(10, 32);
        e5b_hs = r.i(2);
        e5b_dvs = r.i(1);
        e1_hs = r.i(2);
        e1_dvs = r.i(1);
        // E5b takes bits 6 to 8 and E1 bits 0 to 2, clear of the E5a bits used by 1045. An E5b
        // status of 1, an E1 status of 1 and the E1 validity bit give 128 + 2 + 1 = 131.
        eph.svh = (e5b_hs << 7) + (e5b_dvs << 6) + (e1_hs << 1) + e1_dvs;
        eph.code = 0;  // I/NAV
    }
    trace_log(4, "decode_type%d: prn=%d iode=%d toe=%.0f\n", type, prn, eph.iode, eph.toes);
    if (type == 1045) {
        text_append(rtcm, " prn=%2d iode=%3d week=%d toe=%6.0f toc=%6.0f hs=%d dvs=%d", prn, eph.iode, week,
                    eph.toes, toc, e5a_hs, e5a_dvs);
    } else {
        text_append(rtcm, " prn=%2d iode=%3d week=%d toe=%6.0f toc=%6.0f hs=%d %d dvs=%d %d", prn, eph.iode,
                    week, eph.toes, toc, e5b_hs, e1_hs, e5b_dvs, e1_dvs);
    }
    eph.sat = sat_index_from_prn(SYS_GAL, prn);
    if (eph.sat == 0) {
        trace_log(2, "rtcm3 %d satellite number error: prn=%d\n", type, prn);
        return -1;
    }
    eph.week = week + 1024;  // Galileo weeks count from GPS week 1024
    eph.toe = gps_week_to_time(eph.week, eph.toes);
    eph.toc = gps_week_to_time(eph.week, toc);
    eph.ttr = rtcm->time;
    return store_ephemeris(rtcm, eph, false);
}

}  // namespace

int decode_ephemeris(rtcm_ctl_t* rtcm, int type) {
    const int named = type == 63 ? 1042 : type;
    // This is the one length check on the ephemeris path, and it must precede the decoders, which
    // read without testing. Type 63 is measured as itself but named 1042 in the traces.
    if (rtcm->len * 8 < min_ephemeris_bits(type)) {
        trace_log(2, "rtcm3 %d length error: len=%d\n", named, rtcm->len);
        return -1;
    }
    switch (type) {
        case 1019:
        case 1044:
            return decode_gps_qzss_ephemeris(rtcm, type);
        case 1045:
        case 1046:
            return decode_galileo_ephemeris(rtcm, type);
        default: {
            // GLONASS (1020) and BeiDou (1042, 63) satellites have no index in this engine.
            const int prn = static_cast<int>(bits_get_unsigned(rtcm->frame_buf, 36, 6));
            trace_log(2, "rtcm3 %d satellite number error: prn=%d\n", named, prn);
            return -1;
        }
    }
}

// ---- station messages --------------------------------------------------------------------------

namespace {

constexpr int kMaxText = 31;

// A counted text: the count, then as many characters; true when all of it lies in the frame.
bool read_text(FieldReader& r, int bits, char* out) {
    // Both the count and the characters are tested before they are read, so a count running past
    // the frame fails with out untouched.
    if (r.pos + 8 > bits) return false;
    const int n = r.i(8);
    if (r.pos + n * 8 > bits) return false;
    const int kept = n < kMaxText ? n : kMaxText;
    // The loop consumes the whole text even when it keeps part of it, so that the next field
    // starts at the right bit. A count of 40 stores 31 characters, skips 9 and puts the terminator
    // in out[31].
    for (int k = 0; k < n; ++k) {
        const char c = static_cast<char>(r.u(8));
        if (k < kept) out[k] = c;
    }
    out[kept] = '\0';
    return true;
}

}  // namespace

int decode_station(rtcm_ctl_t* rtcm, int type) {
    const int bits = rtcm->len * 8;
    FieldReader r{rtcm->frame_buf, 36};
    station_info_t& sta = rtcm->station;
    if (type == 1005 || type == 1006) {
        // A 1005 has a fixed size: 24 header bits and 152 body bits make 22 bytes. A 1006 adds a
        // 16-bit height, which gives 192 bits, and may be longer.
        if ((type == 1005 && rtcm->len != 22) || (type == 1006 && bits < 192)) {
            trace_log(2, "rtcm3 %d length error: len=%d\n", type, rtcm->len);
            return -1;
        }
        const int staid = r.i(12);
        const int itrf = r.i(6);
        r.pos += 4;  // system and reference-station indicators
        const double x = r.s38();
        r.pos += 2;  // oscillator and reserved bits
        const double y = r.s38();
        r.pos += 2;  // quarter-cycle indicator
        const double z = r.s38();
        const double height = type == 1006 ? r.u(16) * 0.0001 : 0.0;
        text_append(rtcm, " staid=%4d", staid);
        // The station check comes before the first write to sta, so a message it rejects leaves
        // the stored station as it was.
        if (!test_staid(rtcm, staid)) return -1;
        sta.position_kind = type == 1005 ? 0 : 1;
        sta.itrf = itrf;
        // Coordinates arrive in units of 0.1 mm and are stored in metres.
        sta.pos[0] = x * 0.0001;
        sta.pos[1] = y * 0.0001;
        sta.pos[2] = z * 0.0001;
        sta.del[0] = sta.del[1] = sta.del[2] = 0.0;
        sta.hgt = height;
        return 5;
    }
    // 1007, 1008, 1033: counted texts; nothing is stored unless the whole message fits.
    char des[kMaxText + 1] = "", sno[kMaxText + 1] = "", rectype[kMaxText + 1] = "",
                        recver[kMaxText + 1] = "", recsno[kMaxText + 1] = "";
    int staid = 0, setup = 0;
    // From here on each read depends on fits, and && stops at the first failure, so no field is
    // read after one that did not fit. The order within each expression matters too, because
    // read_text moves r.pos before the next test uses it.
    bool fits = r.pos + 12 <= bits;
    if (fits) staid = r.i(12);
    fits = fits && read_text(r, bits, des) && r.pos + 8 <= bits;
    if (fits) setup = r.i(8);
    if (type == 1008 || type == 1033) fits = fits && read_text(r, bits, sno);
    if (type == 1033)
        fits =
            fits && read_text(r, bits, rectype) && read_text(r, bits, recver) && read_text(r, bits, recsno);
    if (!fits) {
        trace_log(2, "rtcm3 %d length error: len=%d\n", type, rtcm->len);
        return -1;
    }
    text_append(rtcm, " staid=%4d", staid);
    if (!test_staid(rtcm, staid)) return -1;
    // The copies take the full 32 bytes of each local buffer, so the station fields must be at
    // least that large. Raising kMaxText means enlarging them as well.
    std::memcpy(sta.antdes, des, sizeof des);
    std::memcpy(sta.antsno, sno, sizeof sno);
    sta.antsetup = setup;
    if (type == 1033) {
        std::memcpy(sta.rectype, rectype, sizeof rectype);
        std::memcpy(sta.recver, recver, sizeof recver);
        std::memcpy(sta.recsno, recsno, sizeof recsno);
        trace_log(3, "rtcm3 1033: ant=%s:%s rec=%s:%s:%s\n", des, sno, rectype, recver, recsno);
    }
    return 5;
}

// ---- SSR ---------------------------------------------------------------------------------------

namespace {

// Update interval in seconds, indexed by the header's 4-bit field; the 16 entries cover each value
// that field can take.
constexpr double kUpdateInterval[16] = {1,   2,   5,   10,  15,   30,   60,   120,
                                        240, 300, 600, 900, 1800, 3600, 7200, 10800};

// The order is that of the message numbers within a system's block, since ssr_system sets the kind
// to the offset from the block's first number. Reordering these would decode messages under the
// wrong layout.
enum SsrKind { kOrbit, kClock, kCodeBias, kCombined, kUra, kHighRateClock };

struct SsrSystem {
    int sys;
    int prn_bits;
    int prn_offset;
    int iode_bits;
    int iodcrc_bits;
    const char* const* modes;
    int nmodes;
};

bool ssr_system(int type, SsrSystem* out, int* kind) {
    static const SsrSystem kSystems[6] = {
        {SYS_GPS, 6, 0, 8, 0, nullptr, 0},     {SYS_GLO, 5, 0, 8, 0, nullptr, 0},
        {SYS_GAL, 6, 0, 10, 0, nullptr, 0},    {SYS_QZS, 4, 192, 8, 0, nullptr, 0},
        {SYS_SBAS, 6, 120, 9, 24, nullptr, 0}, {SYS_CMP, 6, 1, 10, 24, nullptr, 0},
    };
    int row = 0, first = 0;
    if (type >= 1057 && type <= 1062) {
        row = 0, first = 1057;
    } else if (type >= 1063 && type <= 1068) {
        row = 1, first = 1063;
    } else if (type >= 1240 && type <= 1263) {
        // Each system owns six consecutive numbers. For 1261 the row is 2 + 21 / 6 = 5, the block
        // starts at 1258 and the kind is 3, the combined orbit and clock message.
        row = 2 + (type - 1240) / 6;
        first = 1240 + (row - 2) * 6;
    } else {
        return false;
    }
    *out = kSystems[row];
    // The signal table is filled into the caller's copy on each call; the static rows keep their
    // null pointers.
    out->modes = ssr_signal_table(out->sys, &out->nmodes);
    *kind = type - first;
    return true;
}

struct SsrHead {
    int sync, iod, nsat, refd;
    double udi;
};

// The header of either form; the position of the first satellite block, or -1.
int decode_ssr_head(rtcm_ctl_t* rtcm, int type, const SsrSystem& system, bool orbit_form, SsrHead* h) {
    const int bits = rtcm->len * 8;
    const int epoch_bits = system.sys == SYS_GLO ? 17 : 20;
    const int nsat_bits = system.sys == SYS_QZS ? 4 : 6;
    // Size of the whole header in bits, checked before any of it is read. A GPS orbit message
    // needs 36 + 20 + 4 + 1 + 1 + 4 + 16 + 4 + 6 = 92 bits, thus at least 12 bytes.
    const int size = 36 + epoch_bits + 4 + 1 + (orbit_form ? 1 : 0) + 4 + 16 + 4 + nsat_bits;
    if (size > bits) {
        trace_log(2, "rtcm3 %d length error: len=%d\n", type, rtcm->len);
        return -1;
    }
    FieldReader r{rtcm->frame_buf, 36};
    const double epoch = r.u(epoch_bits);
    h->udi = kUpdateInterval[r.u(4)];
    h->sync = r.i(1);
    h->refd = orbit_form ? r.i(1) : 0;
    h->iod = r.i(4);
    const int provid = r.i(16);
    const int solid = r.i(4);
    h->nsat = r.i(nsat_bits);
    // The epoch must be resolved before header_time_text and stamp use rtcm->time. GLONASS sends a
    // time of day, the others a time of week, and BeiDou time runs 14 s behind GPS time.
    if (system.sys == SYS_GLO) {
        resolve_glonass_time(rtcm, epoch);
    } else {
        resolve_week_time(rtcm, system.sys == SYS_CMP ? epoch + 14.0 : epoch);
    }
    const char* tt = header_time_text(rtcm);
    trace_log(4,
              orbit_form ? "decode_ssr1_head: time=%s sys=%d nsat=%d sync=%d iod=%d provid=%d solid=%d\n"
                         : "decode_ssr2_head: time=%s sys=%d nsat=%d sync=%d iod=%d provid=%d solid=%d\n",
              tt, system.sys, h->nsat, h->sync, h->iod, provid, solid);
    text_append(rtcm, " %s nsat=%2d iod=%2d udi=%2d sync=%d", tt, h->nsat, h->iod, static_cast<int>(h->udi),
                h->sync);
    return r.pos;
}

// Each kind of correction keeps its own time, interval and issue, so orbits and clocks can age
// separately. The kind here is an SSR_ index into those arrays, not an SsrKind, and a combined
// message stamps two of them.
void stamp(rtcm_ctl_t* rtcm, ssr_sat_t& ssr, int kind, const SsrHead& h) {
    ssr.t0[kind] = rtcm->time;
    ssr.udi[kind] = h.udi;
    ssr.iod[kind] = h.iod;
    ssr.update = 1;
}

}  // namespace

int decode_ssr(rtcm_ctl_t* rtcm, int type) {
    SsrSystem system{};
    int kind = 0;
    if (!ssr_system(type, &system, &kind)) return 0;
    const bool orbit_form = kind == kOrbit || kind == kCombined;
    SsrHead h{};
    int i = decode_ssr_head(rtcm, type, system, orbit_form, &h);
    if (i < 0) return -1;
    const int bits = rtcm->len * 8;
    const int np = system.prn_bits;
    // The constant is the sum of the six orbit fields read below: 22 + 20 + 20 + 21 + 19 + 19 =
    // 121. In the same way the clock's 70 is 22 + 21 + 27. These sums have to change together with
    // the reads.
    const int orbit_bits = system.iode_bits + system.iodcrc_bits + 121;
    for (int j = 0; j < h.nsat; ++j) {
        int need = np;
        switch (kind) {
            case kOrbit:
                need += orbit_bits;
                break;
            case kClock:
                need += 70;
                break;
            case kCombined:
                need += orbit_bits + 70;
                break;
            case kUra:
                need += 6;
                break;
            case kHighRateClock:
                need += 22;
                break;
            default:  // code bias: its size depends on its count
                // The count itself must lie in the frame before it can size the block. A break
                // would leave just the switch, so the function returns here with the value it
                // gives at its end.
                if (i + np + 5 > bits) return h.sync ? 0 : 10;
                // Each bias takes 19 bits, 5 for the signal and 14 for the value; a count of 3
                // gives 5 + 57 = 62 bits after the satellite number.
                need += 5 + static_cast<int>(bits_get_unsigned(rtcm->frame_buf, i + np, 5)) * 19;
                break;
        }
        // A block cut off by the frame's end stops the loop, and the satellites already decoded
        // keep their new corrections.
        if (i + need > bits) break;
        FieldReader r{rtcm->frame_buf, i};
        // The position moves on before the satellite is looked up, so skipping an unknown one
        // still lands on the next block.
        i += need;
        const int prn = r.i(np) + system.prn_offset;
        const int sat = sat_index_from_prn(system.sys, prn);
        if (sat == 0) {
            trace_log(2, "rtcm3 %d satellite number error: prn=%d\n", type, prn);
            continue;
        }
        ssr_sat_t& ssr = rtcm->ssr[sat - 1];
        if (kind == kOrbit || kind == kCombined) {
            ssr.iode = r.i(system.iode_bits);
            ssr.iodcrc = r.i(system.iodcrc_bits);
            // Orbit corrections are stored in metres and their rates in metres per second; the
            // radial component has a step four times finer than the other two.
            ssr.deph[0] = r.s(22) * 1e-4;
            ssr.deph[1] = r.s(20) * 4e-4;
            ssr.deph[2] = r.s(20) * 4e-4;
            ssr.ddeph[0] = r.s(21) * 1e-6;
            ssr.ddeph[1] = r.s(19) * 4e-6;
            ssr.ddeph[2] = r.s(19) * 4e-6;
            ssr.refd = h.refd;
            stamp(rtcm, ssr, SSR_ORBIT, h);
        }
        // In a combined message the clock fields follow the orbit fields directly, so this block
        // must stay after the orbit block and share its reader.
        if (kind == kClock || kind == kCombined) {
            ssr.dclk[0] = r.s(22) * 1e-4;
            ssr.dclk[1] = r.s(21) * 1e-6;
            ssr.dclk[2] = r.s(27) * 2e-8;
            stamp(rtcm, ssr, SSR_CLOCK, h);
        }
        if (kind == kUra) {
            ssr.ura = r.i(6);
            stamp(rtcm, ssr, SSR_URA, h);
        }
        if (kind == kHighRateClock) {
            ssr.hrclk = r.s(22) * 1e-4;
            stamp(rtcm, ssr, SSR_HRCLOCK, h);
        }
        if (kind == kCodeBias) {
            const int nbias = r.i(5);
            // The message replaces the satellite's whole set of biases, so a signal it leaves out
            // falls back to 0 instead of keeping an old value.
            for (float& b : ssr.cbias) b = 0.0f;
            for (int k = 0; k < nbias; ++k) {
                const int mode = r.i(5);
                const double bias = r.s(14) * 0.01;
                // Both fields of the bias have been read by now, so skipping an unknown signal
                // keeps the reader aligned with the next one.
                if (mode >= system.nmodes) {
                    trace_log(2, "rtcm3 %d not supported mode: mode=%d\n", type, mode);
                    continue;
                }
                const int code = obs_code_from_text(system.modes[mode], nullptr);
                if (code > 0) ssr.cbias[code - 1] = static_cast<float>(bias);
            }
            stamp(rtcm, ssr, SSR_CBIAS, h);
        }
    }
    // A set sync bit announces further messages for the same epoch, so 10 is returned once the
    // last of them is in.
    return h.sync ? 0 : 10;
}

}  // namespace korvane::clas::rtcm_detail
