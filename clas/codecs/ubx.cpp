// The u-blox UBX reader: framing and checksum, receiver time, raw measurements, and the
// navigation pages of each system gathered in the frame store until a set decodes.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/checksums.h"
#include "clas/codecs/raw.h"
#include "clas/codecs/sbas.h"

namespace korvane::clas {
namespace {

// Both readers find a frame by sliding one byte at a time through frame_buf[0] and frame_buf[1]
// until the two hold this pair.
constexpr uint8_t kSync1 = 0xB5;
constexpr uint8_t kSync2 = 0x62;
// Payload pointers start at frame_buf + kHeader, while frame_len also counts the two checksum
// bytes. A decoder that needs 12 payload bytes therefore asks for kHeader + 12 + 2 = 20.
constexpr int kHeader = 6;  // sync, class, id, length
// Bounds the bytes input_ubxf reads in one call without finding a sync pair, so that a long
// stretch of foreign data still hands control back to the caller.
constexpr int kMaxSyncHunt = 4097;
// These carriers in Hz turn a time-tag shift in seconds into cycles of phase.
constexpr double kFreqL1 = 1575420000.0;
constexpr double kFreqB1 = 1561098000.0;
constexpr double kFreqG1 = 1602000000.0;
constexpr double kFreqG1Step = 562500.0;
constexpr double kHalfWeek = 302400.0;

// Each id is the class byte shifted up by eight plus the message byte, as decode_ubx builds it
// from b[2] and b[3]: class 0x02 with message 0x15 gives 0x0215.
constexpr int ID_NAVSOL = 0x0106;
constexpr int ID_NAVTIME = 0x0120;
constexpr int ID_RXMRAW = 0x0210;
constexpr int ID_RXMSFRB = 0x0211;
constexpr int ID_RXMSFRBX = 0x0213;
constexpr int ID_RXMRAWX = 0x0215;
constexpr int ID_TRKD5 = 0x030A;
constexpr int ID_TRKSFRBX = 0x030F;
constexpr int ID_TRKMEAS = 0x0310;

// Little-endian payload values; callers check the offsets against the frame length first.
uint8_t u1(const uint8_t* p) { return p[0]; }
int8_t i1(const uint8_t* p) { return static_cast<int8_t>(p[0]); }
// Putting values together byte by byte makes the readers independent of host byte order and of the
// alignment of fields inside the payload.
uint16_t u2(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
int16_t i2(const uint8_t* p) { return static_cast<int16_t>(u2(p)); }
// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t u4(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
int32_t i4(const uint8_t* p) { return static_cast<int32_t>(u4(p)); }
float r4(const uint8_t* p) {
    uint32_t v = u4(p);
    float f;
    // memcpy carries the bit pattern over without breaking the aliasing rules a pointer cast
    // would; the host's float must be 32-bit IEEE, as in the message.
    memcpy(&f, &v, sizeof f);
    return f;
}
double r8(const uint8_t* p) {
    uint64_t v = static_cast<uint64_t>(u4(p)) | static_cast<uint64_t>(u4(p + 4)) << 32;
    double d;
    memcpy(&d, &v, sizeof d);
    return d;
}

// Signal strength is kept in quarter dB-Hz in one byte, so 45 dB-Hz is stored as 180. The negated
// test also sends NaN to 0, and the cap at 255 is needed because converting a larger double to
// uint8_t is undefined.
uint8_t snr_units(double quarter_dbhz) {
    if (!(quarter_dbhz > 0.0)) return 0;
    return quarter_dbhz >= 255.0 ? 255 : static_cast<uint8_t>(quarter_dbhz);
}

// u-blox gnssId to the engine's system; SYS_NONE when there is none.
int ubx_system(int gnss_id) {
    switch (gnss_id) {
        case 0:
            return SYS_GPS;
        case 1:
            return SYS_SBAS;
        case 2:
            return SYS_GAL;
        case 3:
            return SYS_CMP;
        case 5:
            return SYS_QZS;
        case 6:
            return SYS_GLO;
    }
    return SYS_NONE;
}

// QZSS satellites are numbered from 193 in the engine, so sv_id 1 becomes 193; the other systems
// keep the receiver's number.
int ubx_prn(int sys, int sv_id) { return sys == SYS_QZS ? sv_id + 192 : sv_id; }

// The three codes are looked up once, on the first call, and kept. The rawx argument matters for
// Galileo alone: 1X from RXM-RAWX, 1C from the other measurement messages.
uint8_t code_of(int sys, bool rawx) {
    static const uint8_t c1c = obs_code_from_text("1C", nullptr);
    static const uint8_t c1i = obs_code_from_text("1I", nullptr);
    static const uint8_t c1x = obs_code_from_text("1X", nullptr);
    if (sys == SYS_CMP) return c1i;
    if (sys == SYS_GAL && rawx) return c1x;
    return c1c;
}

void describe(raw_ctl_t* raw, const char* format, ...) __attribute__((format(printf, 2, 3)));
void describe(raw_ctl_t* raw, const char* format, ...) {
    // Leaving early saves the formatting work on every frame when nobody asked for the text.
    if (!raw->want_type_text) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(raw->msg_type, sizeof raw->msg_type, format, ap);
    va_end(ap);
}

// This is a plain substring search, so a new option name must not occur inside another one, or
// setting the longer one would switch on both.
bool has_option(const raw_ctl_t* raw, const char* name) { return strstr(raw->options, name) != nullptr; }

// The number has to follow the name directly: "-TADJ=0.1" gives 0.1. A missing option or
// unreadable number leaves 0.0, which time_tag_offset takes as no adjustment.
double option_double(const raw_ctl_t* raw, const char* name) {
    const char* p = strstr(raw->options, name);
    double v = 0.0;
    if (p) sscanf(p + strlen(name), "%lf", &v);
    return v;
}

int option_int(const raw_ctl_t* raw, const char* name) {
    const char* p = strstr(raw->options, name);
    int v = 0;
    if (p) sscanf(p + strlen(name), "%d", &v);
    return v;
}

// The offset moving the epoch to the nearest multiple of the interval (0 without one).
double time_tag_offset(gnss_time_t time, double interval) {
    if (interval <= 0.0) return 0.0;
    // Works on the time of week. With an interval of 0.1 s and a time of 100.003 s, n is 1000.03,
    // the nearest whole number is 1000, and the offset is 0.03 * 0.1 = 0.003 s, which callers
    // subtract from the time.
    double n = time_to_gps_week(time, nullptr) / interval;
    return (n - floor(n + 0.5)) * interval;
}

void clear_obs(obs_record_t* obs) { memset(obs, 0, sizeof *obs); }

// Yields no record of its own: it sets msg_time, from which later messages take their week, slip
// interval or time stamp, and returns 0.
int decode_navsol(raw_ctl_t* raw) {
    const uint8_t* p = raw->frame_buf + kHeader;
    trace_log(4, "decode_navsol: len=%d\n", raw->frame_len);
    describe(raw, "UBX NAV-SOL   (%4d):", raw->frame_len);
    if (raw->frame_len < kHeader + 12 + 2) {
        trace_log(2, "ubx navsol length error: len=%d\n", raw->frame_len);
        return -1;
    }
    // Both bits of the mask must be set before the time is taken over; otherwise msg_time keeps
    // its earlier value.
    if ((u1(p + 11) & 0x0C) == 0x0C) {
        // The nanosecond part is signed and may pull the time back: 100000 ms with -250 ns gives
        // 99.99999975 s.
        raw->msg_time = gps_week_to_time(i2(p + 8), u4(p) * 0.001 + i4(p + 4) * 1e-9);
    }
    return 0;
}

int decode_navtime(raw_ctl_t* raw) {
    const uint8_t* p = raw->frame_buf + kHeader;
    trace_log(4, "decode_navtime: len=%d\n", raw->frame_len);
    describe(raw, "UBX NAV-TIME  (%4d):", raw->frame_len);
    if (raw->frame_len < kHeader + 12 + 2) {
        trace_log(2, "ubx navtime length error: len=%d\n", raw->frame_len);
        return -1;
    }
    // The time fields sit where NAV-SOL has them, but the validity bits are the two lowest of the
    // flag byte.
    if ((u1(p + 11) & 0x03) == 0x03) {
        raw->msg_time = gps_week_to_time(i2(p + 8), u4(p) * 0.001 + i4(p + 4) * 1e-9);
    }
    return 0;
}

int decode_rxmraw(raw_ctl_t* raw) {
    const uint8_t* p = raw->frame_buf + kHeader;
    int len = raw->frame_len;
    trace_log(4, "decode_rxmraw: len=%d\n", len);
    // The count is read only when its block lies within the frame. A shorter frame gets nsat = 0
    // and then fails the length test below, which still asks for the 8-byte block and the
    // checksum.
    int nsat = len >= kHeader + 8 ? u1(p + 6) : 0;
    describe(raw, "UBX RXM-RAW   (%4d): nsat=%d", len, nsat);
    if (len < kHeader + 8 + 24 * nsat + 2) {
        trace_log(2, "ubx rxmraw length error: len=%d nsat=%d\n", len, nsat);
        return -1;
    }
    int week = i2(p + 4);
    // Week 0 is taken as no usable receiver time: the message is dropped without an error, and
    // msg_time and the last epoch stay as they were.
    if (week == 0) {
        trace_log(3, "ubx rxmraw week=0 error: len=%d nsat=%d\n", len, nsat);
        return 0;
    }
    gnss_time_t time = gps_week_to_time(week, i4(p) * 0.001);
    double toff = time_tag_offset(time, option_double(raw, "-TADJ="));
    time = time_add_seconds(time, -toff);
    // Must be taken before msg_time is overwritten at the end, since it measures the gap to the
    // previous epoch for the lock time.
    double dt = time_diff_seconds(time, raw->msg_time);
    bool invert = has_option(raw, "-INVCP");

    int n = 0;
    // n counts accepted satellites and i counts records, so a skipped record leaves no hole in
    // epoch_obs.data, and nmax limits what is stored rather than what is read.
    for (int i = 0; i < nsat && n < raw->epoch_obs.nmax; i++) {
        const uint8_t* r = p + 8 + 24 * i;
        int prn = u1(r + 20);
        int sys = prn <= 32 ? SYS_GPS : SYS_SBAS;
        int sat = sat_index_from_prn(sys, prn);
        if (!sat) {
            trace_log(2, "ubx rxmraw sat number error: prn=%d\n", prn);
            continue;
        }
        obs_record_t* obs = &raw->epoch_obs.data[n];
        clear_obs(obs);
        obs->time = time;
        obs->sat = static_cast<uint8_t>(sat);
        // Moving the time tag by toff means moving the measurements with it, phase by toff times
        // the carrier and range by toff times the speed of light. An offset of 0.001 s takes
        // 1575420 cycles off the phase.
        double phase = r8(r) - toff * kFreqL1;
        obs->L[0] = invert ? -phase : phase;
        obs->P[0] = r8(r + 8) - toff * SPEED_OF_LIGHT;
        obs->D[0] = r4(r + 16);
        obs->SNR[0] = snr_units(i1(r + 22) * 4.0 + 0.5);
        obs->LLI[0] = u1(r + 23);
        obs->code[0] = code_of(sys, false);
        double& lock = raw->lock_time[sat - 1][0];
        // Adds up seconds of unbroken lock: 20 s stored and 5 s since the last epoch give 25 s. A
        // slip flag, or a gap outside 1 to 10 s, starts again from zero.
        lock = (obs->LLI[0] & 1) || dt < 1.0 || dt > 10.0 ? 0.0 : lock + dt;
        n++;
    }
    raw->epoch_obs.n = n;
    raw->msg_time = time;
    return 1;
}

int decode_rxmrawx(raw_ctl_t* raw) {
    const uint8_t* p = raw->frame_buf + kHeader;
    int len = raw->frame_len;
    trace_log(4, "decode_rxmrawx: len=%d\n", len);
    int nmeas = len >= kHeader + 16 ? u1(p + 11) : 0;
    // The 24 is the 6-byte header, the 16-byte block and the 2-byte checksum. Ten measurements
    // need 24 + 320 = 344 bytes.
    if (len < 24 + 32 * nmeas) {
        trace_log(2, "ubx rxmrawx length error: len=%d nsat=%d\n", len, nmeas);
        return -1;
    }
    int week = u2(p + 8);
    if (week == 0) {
        trace_log(3, "ubx rxmrawx week=0 error: len=%d nsat=%d\n", len, nmeas);
        return 0;
    }
    gnss_time_t time = gps_week_to_time(week, r8(p));
    if (raw->want_type_text) {
        char text[64];
        time_format(time, text, 2);
        describe(raw, "UBX RXM-RAWX  (%4d): time=%s nsat=%d", len, text, nmeas);
    }
    double toff = time_tag_offset(time, option_double(raw, "-TADJ="));
    bool std_slip = option_int(raw, "-STD_SLIP=") > 0;
    time = time_add_seconds(time, -toff);

    int n = 0;
    for (int i = 0; i < nmeas && n < raw->epoch_obs.nmax; i++) {
        const uint8_t* r = p + 16 + 32 * i;
        int sys = ubx_system(u1(r + 20));
        if (sys == SYS_NONE) {
            trace_log(2, "ubx rxmrawx: system error\n");
            continue;
        }
        int prn = ubx_prn(sys, u1(r + 21));
        int sat = sat_index_from_prn(sys, prn);
        if (!sat) {
            trace_log(2, "ubx rxmrawx sat number error: sys=%2d prn=%2d\n", sys, prn);
            continue;
        }
        int trk = u1(r + 30);
        // Zero stands for a missing range or phase from here on, which is why the shifts below
        // pass over zeros: shifting one would turn a gap into a measurement.
        double pr = (trk & 1) ? r8(r) : 0.0;
        double cp = (trk & 2) ? r8(r + 8) : 0.0;
        // Phase is also dropped when it is exactly -0.5 or when the low four bits of the deviation
        // byte exceed 5; the pseudorange of the same record is kept.
        if (cp == -0.5 || (u1(r + 28) & 0x0F) > 5) cp = 0.0;
        if (toff != 0.0) {
            // The phase shift needs the satellite's own carrier. GLONASS channels are sent with 7
            // added, so byte value 8 means channel 1, 1602.5625 MHz.
            double freq = sys == SYS_CMP   ? kFreqB1
                          : sys == SYS_GLO ? kFreqG1 + (u1(r + 23) - 7) * kFreqG1Step
                                           : kFreqL1;
            if (pr != 0.0) pr -= toff * SPEED_OF_LIGHT;
            if (cp != 0.0) cp -= toff * freq;
        }
        // The slot is filled only after system and satellite have been resolved, because the skips
        // above must not use up an entry.
        obs_record_t* obs = &raw->epoch_obs.data[n];
        clear_obs(obs);
        obs->time = time;
        obs->sat = static_cast<uint8_t>(sat);
        obs->P[0] = pr;
        obs->L[0] = cp;
        obs->D[0] = r4(r + 16);
        obs->SNR[0] = snr_units(u1(r + 26) * 4.0);
        obs->code[0] = code_of(sys, true);
        if (!std_slip && cp != 0.0) {
            double lock = u2(r + 24);
            uint8_t half = (trk & 8) ? 1 : 0;
            // The receiver's lock counter grows while tracking holds, so a smaller value than last
            // time means it restarted: 5000 followed by 200 is a slip. A changed half-cycle bit is
            // a slip too, as the phase then jumps by half a cycle.
            if (lock == 0.0 || lock < raw->lock_time[sat - 1][0] || half != raw->half_cycle[sat - 1][0]) {
                obs->LLI[0] |= 1;
            }
            // The second LLI bit tells users that the half-cycle ambiguity of this phase is still
            // open.
            if (!(trk & 4)) obs->LLI[0] |= 2;
            // State moves on only in epochs that have phase, so after a gap the comparison is with
            // the last usable phase. The counter is kept here as sent, whereas decode_rxmraw keeps
            // summed seconds in the same slot.
            raw->lock_time[sat - 1][0] = lock;
            raw->half_cycle[sat - 1][0] = half;
        }
        n++;
    }
    raw->epoch_obs.n = n;
    raw->msg_time = time;
    return 1;
}

// Stores an ephemeris unless it equals the stored one (and "-EPHALL" is absent).
int store_eph(raw_ctl_t* raw, int sat, broadcast_eph_t* eph, bool same) {
    // Satellites repeat an unchanged ephemeris for a long time; returning 0 for a repeat keeps
    // callers from handling it as news.
    if (same && !has_option(raw, "-EPHALL")) return 0;
    // The satellite index is set before the copy, so the stored entry carries it whatever the
    // decoder left there.
    eph->sat = sat;
    raw->nav.eph[sat - 1] = *eph;
    raw->eph_sat = sat;
    return 2;
}

int decode_ephem(raw_ctl_t* raw, int sat) {
    trace_log(4, "decode_ephem: sat=%2d\n", sat);
    const uint8_t* store = raw->frame_store[sat - 1];
    broadcast_eph_t eph{};
    // The slots are 30 bytes apart, one for each subframe of ten 24-bit words. decodefrm has to
    // answer 1, 2 and 3 in turn, so a slot not yet filled with its own subframe ends the attempt
    // quietly.
    if (decodefrm(store, &eph, nullptr, nullptr, nullptr, nullptr) != 1 ||
        decodefrm(store + 30, &eph, nullptr, nullptr, nullptr, nullptr) != 2 ||
        decodefrm(store + 60, &eph, nullptr, nullptr, nullptr, nullptr) != 3) {
        return 0;
    }
    const broadcast_eph_t& old = raw->nav.eph[sat - 1];
    // Equal IODE and IODC mark the set as the one already stored.
    return store_eph(raw, sat, &eph, eph.iode == old.iode && eph.iodc == old.iodc);
}

// The GPS week an 8-bit UTC reference week is placed next to. The receiver's time, once a
// solution or raw epoch gave it; before that the week of the satellite's own subframe 1 (its
// 10-bit week resolved against the clock), so that a recording replayed years later still gets
// its own week; else the clock.
int utc_reference_week(const raw_ctl_t* raw, int sat) {
    int week = 0;
    if (raw->msg_time.time != 0) {
        time_to_gps_week(raw->msg_time, &week);
        return week;
    }
    const uint8_t* sf1 = raw->frame_store[sat - 1];
    // Words are stored without parity, 24 bits each, so the subframe id lies at bit 24 + 19 = 43
    // and the third word, which opens with the week, at bit 48. An id of 1 shows that the slot has
    // been filled.
    if (bits_get_unsigned(sf1, 43, 3) == 1) {
        return resolve_gps_week(static_cast<int>(bits_get_unsigned(sf1, 48, 10)));
    }
    time_to_gps_week(utc_to_gpst(time_now()), &week);
    return week;
}

// Decodes subframe 4 or 5 (sf) of sat with its ionosphere and UTC parameters into ion and utc.
// The page decoder writes utc only when the page carries it, with the bare 8-bit week: decoding
// into a copy whose week is marked tells a fresh week from one placed before, so that each
// broadcast week is placed exactly once.
void decode_almanac_page(raw_ctl_t* raw, int sat, const uint8_t* sf, double* ion, double* utc) {
    nav_data_t* nav = &raw->nav;
    // A broadcast 8-bit week is never negative, so -1 surviving the decode means that the page
    // carried no UTC set.
    double fresh[4] = {0.0, 0.0, 0.0, -1.0};
    if (utc) fresh[0] = utc[0], fresh[1] = utc[1], fresh[2] = utc[2];
    decodefrm(sf, nullptr, nav->alm, ion, utc ? fresh : nullptr, utc ? &nav->leaps : nullptr, raw->msg_time);
    if (utc == nullptr || fresh[3] < 0.0) return;
    const int w = utc_reference_week(raw, sat);
    // Picks the week with the same low eight bits that lies closest to w. For w = 2200 the block
    // starts at 2048; a broadcast 10 gives 2058, which is more than 128 weeks back, so 256 is
    // added and the result is 2314.
    double wnt = fresh[3] + w - (w % 256);
    if (wnt < w - 128)
        wnt += 256;
    else if (wnt > w + 128)
        wnt -= 256;
    fresh[3] = wnt;
    // The stored set is replaced only after its week has been placed, so nav never holds the bare
    // 8-bit value.
    for (int i = 0; i < 4; i++) utc[i] = fresh[i];
}

int decode_alm1(raw_ctl_t* raw, int sat) {
    trace_log(4, "decode_alm1 : sat=%2d\n", sat);
    int sys = sat_system_of(sat, nullptr);
    // Offset 90 is the fourth 30-byte slot, where the caller has just put subframe 4.
    const uint8_t* sf = raw->frame_store[sat - 1] + 90;
    nav_data_t* nav = &raw->nav;
    if (sys == SYS_GPS) {
        decode_almanac_page(raw, sat, sf, nav->ion_gps, nav->utc_gps);
    } else if (sys == SYS_QZS) {
        decode_almanac_page(raw, sat, sf, nav->ion_qzs, nav->utc_qzs);
    }
    // Subframe 4 is reported as 9 whatever its page held, while decode_alm2 returns 0 after
    // subframe 5.
    return 9;
}

int decode_alm2(raw_ctl_t* raw, int sat) {
    trace_log(4, "decode_alm2 : sat=%2d\n", sat);
    int sys = sat_system_of(sat, nullptr);
    const uint8_t* sf = raw->frame_store[sat - 1] + 120;
    nav_data_t* nav = &raw->nav;
    if (sys == SYS_GPS) {
        // For GPS, subframe 5 may update the almanac only, so no ionosphere or UTC target is
        // passed; QZSS pages may carry both sets here as well.
        decode_almanac_page(raw, sat, sf, nullptr, nullptr);
    } else if (sys == SYS_QZS) {
        decode_almanac_page(raw, sat, sf, nav->ion_qzs, nav->utc_qzs);
    }
    return 0;
}

// Subframe id 1-5 of 24-bit words: stores it and decodes a completed set.
int store_lnav_subframe(raw_ctl_t* raw, int sat, int id) {
    // The caller must already have written the subframe to its slot. Subframes 1 and 2 return 0
    // and wait; subframe 3 closes the set and starts the ephemeris decode.
    switch (id) {
        case 3:
            return decode_ephem(raw, sat);
        case 4:
            return decode_alm1(raw, sat);
        case 5:
            return decode_alm2(raw, sat);
    }
    return 0;
}

int ubx_sfrbx_gps(raw_ctl_t* raw, int sat, int off) {
    const uint8_t* p = raw->frame_buf + kHeader + off;
    if (raw->frame_len < 48 + off) {
        trace_log(2, "ubx rawsfrbx length error: sat=%d len=%d\n", sat, raw->frame_len);
        return -1;
    }
    uint32_t data[10];
    // Each 32-bit word holds a 30-bit navigation word in its low bits. The shift drops the six
    // parity bits and the mask the two unused top bits, leaving 24 data bits.
    for (int i = 0; i < 10; i++) data[i] = (u4(p + 4 * i) >> 6) & 0xFFFFFF;
    int id = static_cast<int>((data[1] >> 2) & 7);
    if (id < 1 || id > 5) {
        trace_log(2, "ubx rawsfrbx subfrm id error: sat=%2d\n", sat);
        return -1;
    }
    // The slot follows from the id, so subframe 3 goes to byte 60, where decode_ephem looks for
    // it. A newer subframe overwrites the older one.
    uint8_t* sf = raw->frame_store[sat - 1] + 30 * (id - 1);
    for (int i = 0; i < 10; i++) bits_put_unsigned(sf, 24 * i, 24, data[i]);
    return store_lnav_subframe(raw, sat, id);
}

int ubx_sfrbx_galileo(raw_ctl_t* raw, int sat, int off) {
    const uint8_t* p = raw->frame_buf + kHeader + off;
    if (raw->frame_len < 44 + off) {
        trace_log(2, "ubx rawsfrbx length error: sat=%d len=%d\n", sat, raw->frame_len);
        return -1;
    }
    uint8_t page[32];
    for (int i = 0; i < 8; i++) bits_put_unsigned(page, 32 * i, 32, u4(p + 4 * i));
    // Eight words make two 16-byte halves, the even page part first and the odd part second.
    const uint8_t* even = page;
    const uint8_t* odd = page + 16;
    if (bits_get_unsigned(even, 1, 1) || bits_get_unsigned(odd, 1, 1)) return 0;  // alert pages
    if (bits_get_unsigned(even, 0, 1) != 0 || bits_get_unsigned(odd, 0, 1) != 1) {
        trace_log(2, "ubx rawsfrbx gal page even/odd error: sat=%2d\n", sat);
        return -1;
    }
    // The CRC covers 114 bits of the even part and 82 of the odd, 196 in all. Four leading zero
    // bits fill them up to 25 whole bytes, and zeros in front do not alter a CRC-24Q, which starts
    // from zero.
    uint8_t crc_in[25] = {};
    for (int i = 0; i < 14; i++) bits_put_unsigned(crc_in, 4 + 8 * i, 8, bits_get_unsigned(even, 8 * i, 8));
    bits_put_unsigned(crc_in, 4 + 112, 2, bits_get_unsigned(even, 112, 2));
    for (int i = 0; i < 10; i++) bits_put_unsigned(crc_in, 118 + 8 * i, 8, bits_get_unsigned(odd, 8 * i, 8));
    bits_put_unsigned(crc_in, 198, 2, bits_get_unsigned(odd, 80, 2));
    if (crc24q(crc_in, 25) != bits_get_unsigned(odd, 82, 24)) {
        trace_log(2, "ubx rawsfrbx gal page crc error: sat=%2d\n", sat);
        return -1;
    }
    int type = static_cast<int>(bits_get_unsigned(even, 2, 6));
    if (type > 6) return 0;
    uint8_t* store = raw->frame_store[sat - 1];
    // Word type 2 opens a new gathering: clearing the flags makes the set wait until all the other
    // words have arrived again, instead of joining them with words from before.
    if (type == 2) store[RAW_GAL_FLAGS] = 0;
    uint8_t* word = store + 16 * type;
    // The 128-bit word is split over the page: 112 bits follow the two leading bits of the even
    // part, and the last 16 follow those of the odd part.
    for (int i = 0; i < 14; i++) word[i] = static_cast<uint8_t>(bits_get_unsigned(even, 2 + 8 * i, 8));
    for (int i = 0; i < 2; i++) word[14 + i] = static_cast<uint8_t>(bits_get_unsigned(odd, 2 + 8 * i, 8));
    store[RAW_GAL_FLAGS] = static_cast<uint8_t>(store[RAW_GAL_FLAGS] | 1 << type);
    // 0x7F has one bit for each word type 0 to 6. The flags stay full until the next type 2, so
    // later words decode the set again and store_eph filters out the repeats.
    if (store[RAW_GAL_FLAGS] != 0x7F) return 0;

    broadcast_eph_t eph{};
    if (!decode_gal_inav(store, &eph)) return 0;
    // The satellite number inside the data must agree with the one the receiver named, or the
    // ephemeris would be filed under the wrong satellite.
    if (eph.sat != sat) {
        trace_log(2, "ubx rawsfrbx gal svid error: sat=%2d %2d\n", sat, eph.sat);
        return -1;
    }
    const broadcast_eph_t& old = raw->nav.eph[sat - 1];
    bool same = eph.iode == old.iode && time_diff_seconds(eph.toe, old.toe) == 0.0 &&
                time_diff_seconds(eph.toc, old.toc) == 0.0;
    return store_eph(raw, sat, &eph, same);
}

int ubx_sfrbx_beidou(raw_ctl_t* raw, int sat, int prn, int off) {
    const uint8_t* p = raw->frame_buf + kHeader + off;
    if (raw->frame_len < 48 + off) {
        trace_log(2, "ubx rawsfrbx length error: sat=%d len=%d\n", sat, raw->frame_len);
        return -1;
    }
    uint32_t words[10];
    // Unlike the GPS path, the full 30 bits are kept, parity included, because the BeiDou slots
    // hold whole words.
    for (int i = 0; i < 10; i++) words[i] = u4(p + 4 * i) & 0x3FFFFFFF;
    int id = static_cast<int>((words[0] >> 12) & 7);
    if (id < 1 || id > 5) {
        trace_log(2, "ubx rawsfrbx subfrm id error: sat=%2d\n", sat);
        return -1;
    }
    uint8_t* store = raw->frame_store[sat - 1];
    broadcast_eph_t eph{};
    // PRN 1 to 5 send the D2 format, gathered by page; higher numbers send D1, gathered by
    // subframe.
    if (prn > 5) {
        // Ten 30-bit words take 300 bits, or 37.5 bytes, hence slots of 38 bytes.
        uint8_t* sf = store + 38 * (id - 1);
        for (int i = 0; i < 10; i++) bits_put_unsigned(sf, 30 * i, 30, words[i]);
        if (id != 3 || !decode_bds_d1(store, &eph)) return 0;
    } else {
        if (id != 1) return 0;
        int page = static_cast<int>((words[1] >> 14) & 0xF);
        if (page < 1 || page > 10) {
            trace_log(2, "ubx rawsfrbx page number error: sat=%2d\n", sat);
            return -1;
        }
        uint8_t* pg = store + 38 * (page - 1);
        for (int i = 0; i < 10; i++) bits_put_unsigned(pg, 30 * i, 30, words[i]);
        return 0;  // D2 pages are kept; their ephemeris decoder is not built yet
    }
    const broadcast_eph_t& old = raw->nav.eph[sat - 1];
    bool same = time_diff_seconds(eph.toe, old.toe) == 0.0 && eph.iode == old.iode && eph.iodc == old.iodc;
    return store_eph(raw, sat, &eph, same);
}

int ubx_sfrbx_sbas(raw_ctl_t* raw, int prn, int off) {
    const uint8_t* p = raw->frame_buf + kHeader + off;
    if (raw->frame_len < 40 + off) {
        trace_log(2, "ubx rawsfrbx snav length error: len=%d\n", raw->frame_len);
        return -1;
    }
    int week = 0;
    double tow = time_to_gps_week(raw->msg_time, &week);
    raw->sbas_msg.week = week;
    // The message is stamped one second before the receiver's latest time, with the fraction cut
    // off.
    raw->sbas_msg.tow = static_cast<int>(tow) - 1;
    raw->sbas_msg.prn = prn;
    uint8_t bytes[32];
    for (int i = 0; i < 8; i++) bits_put_unsigned(bytes, 32 * i, 32, u4(p + 4 * i));
    memcpy(raw->sbas_msg.msg, bytes, 29);
    // The data before the parity is 226 bits, which is 28 bytes and two bits; the mask clears the
    // rest of the last byte.
    raw->sbas_msg.msg[28] &= 0xC0;
    return 3;
}

int ubx_sfrbx_glonass(raw_ctl_t* raw, int sat, int off, int freq_id) {
    const uint8_t* p = raw->frame_buf + kHeader + off;
    if (raw->frame_len < 24 + off) {
        trace_log(2, "ubx rawsfrbx gnav length error: len=%d\n", raw->frame_len);
        return -1;
    }
    uint8_t string[16];
    for (int i = 0; i < 4; i++) bits_put_unsigned(string, 32 * i, 32, u4(p + 4 * i));
    // Checked before anything is stored, so a damaged string cannot replace a good one in the
    // frame store.
    if (!glostr_hamming_ok(string)) {
        trace_log(2, "ubx rawsfrbx glo string hamming error: sat=%2d\n", sat);
        return -1;
    }
    int m = static_cast<int>(bits_get_unsigned(string, 1, 4));
    if (m < 1 || m > 15) {
        trace_log(2, "ubx rawsfrbx glo string no error: sat=%2d\n", sat);
        return -1;
    }
    uint8_t* store = raw->frame_store[sat - 1];
    // Bytes 12 and 13 identify the frame a string came from. When they change, the slots of
    // strings 1 to 4 are cleared, so that an ephemeris is never joined from two frames.
    if (memcmp(store + RAW_GLO_FRAME_ID, string + 12, 2) != 0) {
        memset(store, 0, 40);
        memcpy(store + RAW_GLO_FRAME_ID, string + 12, 2);
    }
    memcpy(store + 10 * (m - 1), string, 10);
    // String 4 completes the ephemeris; the others just wait in their 10-byte slots.
    if (m != 4) return 0;
    glonass_eph_t geph{};
    geph.tof = raw->msg_time;
    if (!decode_glostr(store, &geph) || geph.sat != sat) return 0;
    // The receiver sends the channel with 7 added, so 7 means channel 0 and 1 means channel -6.
    geph.frq = freq_id - 7;
    int slot = 0;
    sat_system_of(sat, &slot);
    // GLONASS ephemerides are indexed by slot number, not by satellite index, so the slot must fit
    // the nav.ng entries of geph before it is used.
    if (slot < 1 || slot > raw->nav.ng) return 0;
    glonass_eph_t& old = raw->nav.geph[slot - 1];
    if (geph.iode == old.iode && !has_option(raw, "-EPHALL")) return 0;
    old = geph;
    raw->eph_sat = sat;
    return 2;
}

// The words of one navigation page to the handler of its system.
int decode_nav_page(raw_ctl_t* raw, const char* name, int gnss_id, int sv_id, int freq_id, int off) {
    // off is the length of the message's own fields before the navigation words, 8 for RXM-SFRBX
    // and 13 for TRK-SFRBX. The handlers add it both to the payload pointer and to their length
    // limit.
    int sys = ubx_system(gnss_id);
    if (sys == SYS_NONE) {
        trace_log(2, "ubx %s sys id error: sys=%d\n", name, gnss_id);
        return -1;
    }
    int prn = ubx_prn(sys, sv_id);
    int sat = sat_index_from_prn(sys, prn);
    if (!sat) {
        trace_log(2, "ubx %s sat number error: sys=%d prn=%d\n", name, gnss_id, prn);
        return -1;
    }
    switch (sys) {
        case SYS_GPS:
        case SYS_QZS:
            return ubx_sfrbx_gps(raw, sat, off);
        case SYS_GAL:
            return ubx_sfrbx_galileo(raw, sat, off);
        case SYS_CMP:
            return ubx_sfrbx_beidou(raw, sat, prn, off);
        case SYS_SBAS:
            return ubx_sfrbx_sbas(raw, prn, off);
        case SYS_GLO:
            return ubx_sfrbx_glonass(raw, sat, off, freq_id);
    }
    return 0;
}

int decode_rxmsfrbx(raw_ctl_t* raw) {
    const uint8_t* p = raw->frame_buf + kHeader;
    trace_log(4, "decode_rxmsfrbx: len=%d\n", raw->frame_len);
    // Covers only the fields read here; how many words must follow depends on the system and is
    // checked by its handler.
    if (raw->frame_len < kHeader + 8 + 2) {
        trace_log(2, "ubx rxmsfrbx length error: len=%d\n", raw->frame_len);
        return -1;
    }
    describe(raw, "UBX RXM-SFRBX (%4d): sys=%d prn=%3d", raw->frame_len, u1(p), u1(p + 1));
    return decode_nav_page(raw, "rxmsfrbx", u1(p), u1(p + 1), u1(p + 3), 8);
}

int decode_trksfrbx(raw_ctl_t* raw) {
    const uint8_t* p = raw->frame_buf + kHeader;
    trace_log(4, "decode_trksfrbx: len=%d\n", raw->frame_len);
    if (raw->frame_len < kHeader + 13 + 2) {
        trace_log(2, "ubx trksfrbx length error: len=%d\n", raw->frame_len);
        return -1;
    }
    describe(raw, "UBX TRK-SFRBX (%4d): sys=%d prn=%3d", raw->frame_len, u1(p + 1), u1(p + 2));
    return decode_nav_page(raw, "trksfrbx", u1(p + 1), u1(p + 2), u1(p + 4), 13);
}

int decode_rxmsfrb(raw_ctl_t* raw) {
    const uint8_t* p = raw->frame_buf + kHeader;
    trace_log(4, "decode_rxmsfrb: len=%d\n", raw->frame_len);
    // The 42 bytes are two leading bytes and ten 4-byte words.
    if (raw->frame_len < kHeader + 42 + 2) {
        trace_log(2, "ubx rxmsfrb length error: len=%d\n", raw->frame_len);
        return -1;
    }
    int prn = u1(p + 1);
    describe(raw, "UBX RXM-SFRB  (%4d): prn=%2d", raw->frame_len, prn);
    int sys = prn <= 32 ? SYS_GPS : SYS_SBAS;
    int sat = sat_index_from_prn(sys, prn);
    if (!sat) {
        trace_log(2, "ubx rxmsfrb satellite number error: prn=%d\n", prn);
        return -1;
    }
    uint32_t words[10];
    for (int i = 0; i < 10; i++) words[i] = u4(p + 2 + 4 * i);
    if (sys == SYS_GPS) {
        int id = static_cast<int>((words[1] >> 2) & 7);
        trace_log(4, "save_subfrm: sat=%2d id=%d\n", sat, id);
        if (id < 1 || id > 5) return 0;
        uint8_t* sf = raw->frame_store[sat - 1] + 30 * (id - 1);
        // Here the receiver has already removed the parity, so the low 24 bits are the data and no
        // shift by six is needed as in ubx_sfrbx_gps.
        for (int i = 0; i < 10; i++) bits_put_unsigned(sf, 24 * i, 24, words[i] & 0xFFFFFF);
        return store_lnav_subframe(raw, sat, id);
    }
    // The words go to the SBAS decoder as received, and 3 is returned only if it accepts them.
    return sbsdecodemsg(raw->msg_time, prn, words, &raw->sbas_msg) ? 3 : 0;
}

// The tracking messages, decoded below.
int decode_trkd5(raw_ctl_t* raw);
int decode_trkmeas(raw_ctl_t* raw);

}  // namespace

// Expects a whole frame in frame_buf with frame_len set, at least 8 bytes long, as frame_length
// ensures. Returns -1 for an error, 0 for nothing to report, 1 for an epoch of observations, 2 for
// an ephemeris, 3 for an SBAS message and 9 for subframe 4.
int decode_ubx(raw_ctl_t* raw) {
    const uint8_t* b = raw->frame_buf;
    int len = raw->frame_len;
    int type = b[2] << 8 | b[3];
    trace_log(3, "decode_ubx: type=%04x len=%d\n", type, len);
    uint8_t ck_a = 0, ck_b = 0;
    // Two running sums modulo 256 cover everything from the class byte to the end of the payload.
    // For the bytes 1 and 2, ck_a ends at 3 and ck_b at 1 + 3 = 4, so swapped bytes change ck_b
    // even though ck_a stays the same.
    for (int i = 2; i < len - 2; i++) {
        ck_a = static_cast<uint8_t>(ck_a + b[i]);
        ck_b = static_cast<uint8_t>(ck_b + ck_a);
    }
    if (ck_a != b[len - 2] || ck_b != b[len - 1]) {
        trace_log(2, "ubx checksum error: type=%04x len=%d\n", type, len);
        return -1;
    }
    switch (type) {
        case ID_NAVSOL:
            return decode_navsol(raw);
        case ID_NAVTIME:
            return decode_navtime(raw);
        case ID_RXMRAW:
            return decode_rxmraw(raw);
        case ID_RXMSFRB:
            return decode_rxmsfrb(raw);
        case ID_RXMSFRBX:
            return decode_rxmsfrbx(raw);
        case ID_RXMRAWX:
            return decode_rxmrawx(raw);
        case ID_TRKD5:
            return decode_trkd5(raw);
        case ID_TRKSFRBX:
            return decode_trksfrbx(raw);
        case ID_TRKMEAS:
            return decode_trkmeas(raw);
    }
    // An unknown type with a good checksum is no error: it is named in the text and passed over.
    describe(raw, "UBX 0x%02X 0x%02X (%4d)", b[2], b[3], len);
    return 0;
}

namespace {

// Frame length from the header in frame_buf; -1 (with the trace) when it cannot fit.
int frame_length(raw_ctl_t* raw) {
    // The length field counts the payload alone; the 8 adds the six header bytes and the two
    // checksum bytes. A field of 52 makes a frame of 60.
    int len = u2(raw->frame_buf + 4) + 8;
    if (len > RAW_FRAME_BUF) {
        trace_log(2, "ubx length error: len=%d\n", len);
        // Going back to zero makes the next call hunt for a new sync pair instead of filling the
        // buffer with a frame that cannot fit.
        raw->byte_count = 0;
        return -1;
    }
    return len;
}

}  // namespace

int input_ubx(raw_ctl_t* raw, uint8_t data) {
    trace_log(5, "input_ubx: data=%02x\n", data);
    // A byte_count of zero means hunting for sync; from 2 on it is the place in frame_buf for the
    // next byte.
    if (raw->byte_count == 0) {
        raw->frame_buf[0] = raw->frame_buf[1];
        raw->frame_buf[1] = data;
        if (raw->frame_buf[0] == kSync1 && raw->frame_buf[1] == kSync2) raw->byte_count = 2;
        return 0;
    }
    raw->frame_buf[raw->byte_count++] = data;
    // The length is checked at the moment the header is complete, before any payload byte is
    // written, which keeps byte_count within the buffer.
    if (raw->byte_count == kHeader) {
        int len = frame_length(raw);
        if (len < 0) {
            raw->frame_buf[1] = 0;
            return -1;
        }
        raw->frame_len = len;
    }
    // Until the header is complete frame_len still belongs to the previous frame, so the header
    // test has to stand beside the length test.
    if (raw->byte_count < kHeader || raw->byte_count < raw->frame_len) return 0;
    // The state is reset before decoding, so the next byte starts a new hunt whatever the decoder
    // returns. Decoding reads frame_buf from index 2 on and is not touched by the cleared byte.
    raw->byte_count = 0;
    raw->frame_buf[1] = 0;
    return decode_ubx(raw);
}

int input_ubxf(raw_ctl_t* raw, FILE* fp) {
    trace_log(4, "input_ubxf:\n");
    if (raw->byte_count == 0) {
        int i = 0;
        for (; i < kMaxSyncHunt; i++) {
            int c = fgetc(fp);
            if (c == EOF) return RAW_END_OF_FILE;
            raw->frame_buf[0] = raw->frame_buf[1];
            raw->frame_buf[1] = static_cast<uint8_t>(c);
            if (raw->frame_buf[0] == kSync1 && raw->frame_buf[1] == kSync2) break;
        }
        // No pair within the limit: 0 is returned, and the last byte stays in frame_buf[1], so a
        // pair split between two calls is still found.
        if (i >= kMaxSyncHunt) return 0;
        raw->byte_count = 2;
    }
    if (fread(raw->frame_buf + 2, 1, 4, fp) < 4) {
        raw->byte_count = 0;
        return RAW_END_OF_FILE;
    }
    int len = frame_length(raw);
    if (len < 0) return -1;
    raw->frame_len = len;
    // Reset before the body is read, so a file ending inside a frame leaves the reader in the
    // hunting state as well.
    raw->byte_count = 0;
    if (fread(raw->frame_buf + kHeader, 1, static_cast<size_t>(len - kHeader), fp) <
        static_cast<size_t>(len - kHeader)) {
        return RAW_END_OF_FILE;
    }
    return decode_ubx(raw);
}

}  // namespace korvane::clas

namespace korvane::clas {
namespace {

constexpr double kTrkTimeUnit = 1.0 / 4294967296.0 / 1000.0;  // 2^-32 ms in seconds
constexpr double kGloDayShift = 10800.0;                      // GLONASS time runs 3 h ahead of UTC

// The epoch of a tracking message from its largest transmission time tr (s of week).
gnss_time_t trk_epoch(const raw_ctl_t* raw, double tr) {
    // Adds 80 ms for the signal's travel and rounds to the nearest 0.1 s. A largest transmission
    // time of 100.925 s becomes 101.005 and then 101.0, which leaves that satellite a travel time
    // of 75 ms.
    tr = floor((tr + 0.08) / 0.1 + 0.5) * 0.1;
    int week = 0;
    double ts = time_to_gps_week(raw->msg_time, &week);
    // The week comes from msg_time and is moved when the two times of week lie more than half a
    // week apart: with msg_time at 604799.9 s and tr at 0.0 s, the epoch belongs to the next week.
    if (tr < ts - kHalfWeek)
        week++;
    else if (tr > ts + kHalfWeek)
        week--;
    return gps_week_to_time(week, tr);
}

double travel_time(double tr, double t) {
    double tau = tr - t;
    if (tau < -kHalfWeek)
        tau += 2 * kHalfWeek;
    else if (tau > kHalfWeek)
        tau -= 2 * kHalfWeek;
    return tau;
}

// Negative while GPS time is ahead of UTC. With 18 leap seconds it is -18, so a GLONASS time is
// brought to GPS time by subtracting 10800 - 18 = 10782 s.
double utc_minus_gps(gnss_time_t t) { return time_diff_seconds(gpst_to_utc(t), t); }

// The halves are joined as unsigned, so the shift cannot run into a sign bit, and the sign is
// taken on at the end.
int64_t i8(const uint8_t* p) {
    return static_cast<int64_t>(static_cast<uint64_t>(u4(p)) | static_cast<uint64_t>(u4(p + 4)) << 32);
}

int decode_trkd5(raw_ctl_t* raw) {
    const uint8_t* p = raw->frame_buf + kHeader;
    int len = raw->frame_len;
    trace_log(4, "decode_trkd5: len=%d\n", len);
    describe(raw, "UBX TRK-D5    (%4d):", len);
    // The records give no week, so nothing can be dated until another message has set msg_time.
    if (raw->msg_time.time == 0 || len < kHeader + 1 + 2) return 0;
    int type = u1(p);
    // Where the records start and how long they are depends on the type byte; type 6 has longer
    // records that also name the system.
    int first = (type == 3 || type == 6) ? 80 : 72;
    int size = type == 6 ? 64 : 56;
    int end = len - kHeader - 2;  // records lie wholly before the checksum
    double u = utc_minus_gps(raw->msg_time);

    // The first pass finds the latest transmission time, that of the satellite with the shortest
    // path, because the epoch must be known before any travel time can be formed.
    double tr = -1.0;
    for (int j = first; j + size <= end; j += size) {
        const uint8_t* r = p + j;
        if ((u1(r + 41) & 7) < 4) continue;
        double t = i8(r) * kTrkTimeUnit;
        if (type == 6 && ubx_system(u1(r + 56)) == SYS_GLO) t -= kGloDayShift + u;
        if (t > tr) tr = t;
    }
    if (tr < 0.0) return 0;
    gnss_time_t time = trk_epoch(raw, tr);
    // From here tr is the reception time of week of the rounded epoch, no longer a transmission
    // time.
    tr = time_to_gps_week(time, nullptr);
    trace_log(4, "time=%s\n", time_text(time, 0));

    int n = 0;
    for (int j = first; j + size <= end && n < raw->epoch_obs.nmax; j += size) {
        const uint8_t* r = p + j;
        int qi = u1(r + 41) & 7;
        if (qi < 4) continue;
        int sys, prn;
        if (type == 6) {
            sys = ubx_system(u1(r + 56));
            if (sys == SYS_NONE) {
                trace_log(2, "ubx trkd5: system error\n");
                continue;
            }
            prn = ubx_prn(sys, u1(r + 57));
        } else {
            prn = u1(r + 34);
            sys = prn <= 32 ? SYS_GPS : SYS_SBAS;
        }
        int sat = sat_index_from_prn(sys, prn);
        if (!sat) {
            trace_log(2, "ubx trkd5 sat number error: sys=%2d prn=%2d\n", sys, prn);
            continue;
        }
        double t = i8(r) * kTrkTimeUnit;
        if (sys == SYS_GLO) t -= kGloDayShift + u;
        int flag = u1(r + 54);
        // Phase is used only at quality 6 or 7 and is otherwise zero. The count is in units of
        // 2^-32 cycle, and the flag bit adds half a cycle.
        double adr = (qi == 6 || qi == 7) ? i8(r + 8) * std::ldexp(1.0, -32) + ((flag & 1) ? 0.5 : 0.0) : 0.0;
        double dop = i4(r + 16) * std::ldexp(1.0, -12);
        double snr = u2(r + 32) / 256.0;
        // The second lock_time entry is a pending slip mark. It is set even when the record is
        // skipped just below, and waits for the next observation that is stored.
        if (snr <= 10.0) raw->lock_time[sat - 1][1] = 1.0;
        if (!(flag & 8)) continue;
        obs_record_t* obs = &raw->epoch_obs.data[n];
        clear_obs(obs);
        obs->time = time;
        obs->sat = static_cast<uint8_t>(sat);
        obs->P[0] = travel_time(tr, t) * SPEED_OF_LIGHT;
        obs->L[0] = -adr;
        obs->D[0] = static_cast<float>(dop);
        obs->SNR[0] = snr_units(snr * 4.0);
        obs->code[0] = code_of(sys, false);
        // Reports the pending slip with this observation; clearing the mark afterwards makes each
        // slip show up once.
        obs->LLI[0] = raw->lock_time[sat - 1][1] > 0.0 ? 1 : 0;
        raw->lock_time[sat - 1][1] = 0.0;
        n++;
    }
    // With no observation stored, msg_time and the previous epoch are left alone.
    if (n == 0) return 0;
    raw->epoch_obs.n = n;
    raw->msg_time = time;
    return 1;
}

int decode_trkmeas(raw_ctl_t* raw) {
    const uint8_t* p = raw->frame_buf + kHeader;
    int len = raw->frame_len;
    trace_log(4, "decode_trkmeas: len=%d\n", len);
    describe(raw, "UBX TRK-MEAS  (%4d):", len);
    if (raw->msg_time.time == 0) return 0;
    int nch = len >= kHeader + 3 ? u1(p + 2) : 0;
    // The 112 is the 6-byte header, the 104 bytes before the first record and the checksum.
    if (len < 112 + 56 * nch) {
        trace_log(2, "decode_trkmeas: length error len=%d nch=%2d\n", len, nch);
        return -1;
    }
    if (nch == 0) return 0;

    double tr = -1.0;
    for (int i = 0; i < nch; i++) {
        const uint8_t* r = p + 104 + 56 * i;
        // Only GPS satellites set the epoch, as their times need no shift between time systems.
        // Without one of good quality, no epoch comes out of the message.
        if (u1(r + 1) < 4 || ubx_system(u1(r + 4)) != SYS_GPS) continue;
        double t = i8(r + 24) * kTrkTimeUnit;
        if (t > tr) tr = t;
    }
    if (tr < 0.0) return 0;
    gnss_time_t time = trk_epoch(raw, tr);
    tr = time_to_gps_week(time, nullptr);
    // Taken from the epoch just found, whereas decode_trkd5 needs it earlier and takes it from
    // msg_time.
    double u = utc_minus_gps(time);

    int n = 0;
    for (int i = 0; i < nch && n < raw->epoch_obs.nmax; i++) {
        const uint8_t* r = p + 104 + 56 * i;
        int qi = u1(r + 1);
        if (qi < 4 || qi > 7) continue;
        int sys = ubx_system(u1(r + 4));
        if (sys == SYS_NONE) {
            trace_log(2, "ubx trkmeas: system error\n");
            continue;
        }
        int prn = ubx_prn(sys, u1(r + 5));
        int sat = sat_index_from_prn(sys, prn);
        if (!sat) {
            trace_log(2, "ubx trkmeas sat number error: sys=%2d prn=%2d\n", sys, prn);
            continue;
        }
        double t = i8(r + 24) * kTrkTimeUnit;
        // All transmission times must be in GPS time before they are subtracted from tr: BeiDou
        // time runs 14 s behind it, and GLONASS time differs by three hours and the leap seconds.
        if (sys == SYS_CMP)
            t += 14.0;
        else if (sys == SYS_GLO)
            t -= kGloDayShift + u;
        int lock = u1(r + 17);
        // A counter at zero or below its last value means tracking restarted. Mark and counter are
        // updated before the flag test, so a loss of lock in a record that is skipped still
        // reaches the next one stored.
        if (lock == 0 || lock < raw->lock_time[sat - 1][0]) raw->lock_time[sat - 1][1] = 1.0;
        raw->lock_time[sat - 1][0] = lock;
        int flag = u1(r + 8);
        if (!(flag & 0x20)) continue;
        double adr = i8(r + 32) * std::ldexp(1.0, -32) + ((flag & 0x40) ? 0.5 : 0.0);
        obs_record_t* obs = &raw->epoch_obs.data[n];
        clear_obs(obs);
        obs->time = time;
        obs->sat = static_cast<uint8_t>(sat);
        obs->P[0] = travel_time(tr, t) * SPEED_OF_LIGHT;
        // The receiver's count has the opposite sign to the engine's phase, so it is turned round
        // here as in decode_trkd5.
        obs->L[0] = -adr;
        obs->D[0] = static_cast<float>(i4(r + 40) * 10.0 / 1024.0);
        obs->SNR[0] = snr_units(u2(r + 20) / 256.0 * 4.0);
        obs->code[0] = code_of(sys, false);
        obs->LLI[0] = raw->lock_time[sat - 1][1] > 0.0 ? 1 : 0;
        // Sets the half-cycle bit of LLI. SBAS is judged by its lock counter, still open up to
        // 142, and the other systems by the flag bit 0x80.
        if (sys == SYS_SBAS ? lock <= 142 : !(flag & 0x80)) obs->LLI[0] |= 2;
        raw->lock_time[sat - 1][1] = 0.0;
        n++;
    }
    if (n == 0) return 0;
    raw->epoch_obs.n = n;
    raw->msg_time = time;
    return 1;
}

}  // namespace
}  // namespace korvane::clas
