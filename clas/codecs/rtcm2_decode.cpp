// RTCM 2 message decoding: station coordinates and antenna data, GPS time, text, GPS
// ephemerides, uncorrected carrier phase and pseudorange, and differential corrections.
//
// The frame reader leaves the message without parity in frame_buf: three bytes per 30-bit word,
// the two header words first; len counts those bytes. Every field is read through a reader that
// refuses bits beyond len, so a message shorter than its type needs can never reach past it.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/rtcm.h"

namespace korvane::clas {
namespace {

constexpr double kPi = 3.1415926535898;  // the value the broadcast orbit definitions use
// Two header words of 24 data bits each, so the first field of a message body starts at this bit.
constexpr int kHeaderBits = 48;
// Counts characters without the terminator: decode_type16 writes special_msg up to index 90, which
// takes 91 bytes.
constexpr int kMaxText = 90;

// Observation code numbers of the GPS signals that messages 18 and 19 carry.
constexpr uint8_t kCodeL1C = 1, kCodeL1P = 2, kCodeL2C = 14, kCodeL2P = 19;

// Sequential reader of a message's fields. A field that does not lie wholly inside the message
// reads as 0 and marks the reader short; callers test a message's length before its fields, so
// this only guards against a length test that is missing.
struct Reader {
    const uint8_t* buf;
    int limit;  // bits in the message
    // Next bit to read. It moves on by the full width even when a field is refused, so the fields
    // behind it keep their offsets.
    int pos;
    bool short_read = false;

    uint32_t u(int n) {
        uint32_t v = 0;
        if (pos + n <= limit) {
            v = bits_get_unsigned(buf, pos, n);
        } else {
            short_read = true;
        }
        pos += n;
        return v;
    }
    int32_t s(int n) {
        int32_t v = 0;
        if (pos + n <= limit) {
            v = bits_get_signed(buf, pos, n);
        } else {
            short_read = true;
        }
        pos += n;
        return v;
    }
    int i(int n) { return static_cast<int>(u(n)); }
    // Scales a raw integer by 2^-e, the form in which the broadcast parameters are defined: a raw
    // -1456 with e = 5 gives -45.5.
    double s2(int n, int e) { return std::ldexp(static_cast<double>(s(n)), -e); }
    double u2(int n, int e) { return std::ldexp(static_cast<double>(u(n)), -e); }
    // For angles sent in semicircles; the factor kPi turns them into radians, and rates into
    // radians per second.
    double sc(int n, int e) { return s2(n, e) * kPi; }
};

// The reader borrows frame_buf and takes its limit from len at this moment, so it is good for the
// current message alone.
Reader reader_at(const rtcm_ctl_t* rtcm, int pos) { return Reader{rtcm->frame_buf, rtcm->len * 8, pos}; }

int message_bits(const rtcm_ctl_t* rtcm) { return rtcm->len * 8; }

// Gate for the messages with a fixed minimum layout. Their decoders call it before they store a
// field, so a short message leaves their output as it was.
bool long_enough(const rtcm_ctl_t* rtcm, int type, int bits) {
    if (message_bits(rtcm) >= bits) return true;
    trace_log(2, "rtcm2 %d length error: len=%d\n", type, rtcm->len);
    return false;
}

// Messages 1 and 9: differential corrections in 40-bit blocks.
int decode_type1(rtcm_ctl_t* rtcm) {
    trace_log(4, "decode_type1: len=%d\n", rtcm->len);
    // Blocks are 40 bits but words carry 24, so the body may end in fill bits. With one satellite
    // the message has 96 bits: the block at 48 ends at 88, and a next one would end at 128 and is
    // not read.
    for (int pos = kHeaderBits; pos + 40 <= message_bits(rtcm); pos += 40) {
        Reader r = reader_at(rtcm, pos);
        const int fact = r.i(1);
        const int udre = r.i(2);
        int prn = r.i(5);
        const int prc = r.s(16);
        const int rrc = r.s(8);
        const int iod = r.i(8);
        // Five bits cannot hold 32, so PRN 32 travels as 0.
        if (prn == 0) prn = 32;
        const int sat = sat_index_from_prn(SYS_GPS, prn);
        // Storing is optional: without a table, or for a satellite with no index, the block is
        // skipped and the message still reports 7.
        if (rtcm->dgps_out == nullptr || sat <= 0) continue;
        dgps_correction_t& c = rtcm->dgps_out[sat - 1];
        c.t0 = rtcm->time;
        // The factor bit selects a scale 16 times coarser for both values: a raw 100 is 2.0 m with
        // the bit clear and 32.0 m with it set.
        c.prc = prc * (fact ? 0.32 : 0.02);
        c.rrc = rrc * (fact ? 0.032 : 0.002);
        c.iod = iod;
        c.udre = udre;
    }
    return 7;
}

// Message 3: station coordinates.
int decode_type3(rtcm_ctl_t* rtcm) {
    trace_log(4, "decode_type3: len=%d\n", rtcm->len);
    // 48 header bits plus three coordinates of 32 bits.
    if (!long_enough(rtcm, 3, 144)) return -1;
    Reader r = reader_at(rtcm, kHeaderBits);
    for (double& p : rtcm->station.pos) p = r.s(32) * 0.01;
    return 5;
}

// Message 14: GPS week, hour and leap seconds.
int decode_type14(rtcm_ctl_t* rtcm, double zcnt) {
    trace_log(4, "decode_type14: len=%d\n", rtcm->len);
    if (!long_enough(rtcm, 14, 72)) return -1;
    Reader r = reader_at(rtcm, kHeaderBits);
    // Ten bits hold the week modulo 1024 (week 2448 arrives as 400); resolve_gps_week finds the
    // full number.
    const int week = resolve_gps_week(r.i(10));
    const int hour = r.i(8);
    const int leaps = r.i(6);
    // Replaces the time place_in_hour derived. The hour counts from the start of the week: hour 50
    // with a Z-count of 600 s is second 180600.
    rtcm->time = gps_week_to_time(week, hour * 3600.0 + zcnt);
    rtcm->nav.leaps = leaps;
    return 6;
}

// Message 16: special message text.
int decode_type16(rtcm_ctl_t* rtcm) {
    trace_log(4, "decode_type16: len=%d\n", rtcm->len);
    int n = 0;
    for (int pos = kHeaderBits; pos + 8 <= message_bits(rtcm) && n < kMaxText; pos += 8) {
        rtcm->special_msg[n++] = static_cast<char>(reader_at(rtcm, pos).u(8));
    }
    rtcm->special_msg[n] = '\0';
    trace_log(3, "rtcm2 16 message: %s\n", rtcm->special_msg);
    return 9;
}

// Message 17: GPS ephemeris.
int decode_type17(rtcm_ctl_t* rtcm) {
    trace_log(4, "decode_type17: len=%d\n", rtcm->len);
    // The fields take 477 bits after the header, 525 in all, which whole words round up to 528.
    if (!long_enough(rtcm, 17, 528)) return -1;
    broadcast_eph_t eph{};
    Reader r = reader_at(rtcm, kHeaderBits);
    // Each read advances the position, so the order and widths below are the wire layout and
    // cannot be rearranged.
    const int week = resolve_gps_week(r.i(10));
    eph.idot = r.sc(14, 43);
    eph.iode = r.i(8);
    const double toc = r.u(16) * 16.0;
    eph.f1 = r.s2(16, 43);
    eph.f2 = r.s2(8, 55);
    eph.crs = r.s2(16, 5);
    eph.deln = r.sc(16, 43);
    eph.cuc = r.s2(16, 29);
    eph.e = r.u2(32, 33);
    eph.cus = r.s2(16, 29);
    const double sqrt_a = r.u2(32, 19);
    eph.A = sqrt_a * sqrt_a;
    eph.toes = r.u(16) * 16.0;
    eph.OMG0 = r.sc(32, 31);
    eph.cic = r.s2(16, 29);
    eph.i0 = r.sc(32, 31);
    eph.cis = r.s2(16, 29);
    eph.omg = r.sc(32, 31);
    eph.crc = r.s2(16, 5);
    eph.OMGd = r.sc(24, 43);
    eph.M0 = r.sc(32, 31);
    eph.iodc = r.i(10);
    eph.f0 = r.s2(22, 31);
    int prn = r.i(5);
    // Three fill bits between the PRN and the group delay.
    r.pos += 3;
    eph.tgd[0] = r.s2(8, 31);
    eph.code = r.i(2);
    eph.sva = r.i(4);
    eph.svh = r.i(6);
    eph.flag = r.i(1);
    if (prn == 0) prn = 32;
    const int sat = sat_index_from_prn(SYS_GPS, prn);
    // The set is built in a local and copied only after these tests, so a rejected message leaves
    // the stored ephemeris whole.
    if (sat <= 0 || rtcm->nav.eph == nullptr || sat > rtcm->nav.nmax) return -1;
    eph.sat = sat;
    eph.week = week;
    eph.toe = gps_week_to_time(week, eph.toes);
    eph.toc = gps_week_to_time(week, toc);
    eph.ttr = rtcm->time;
    rtcm->nav.eph[sat - 1] = eph;
    rtcm->eph_sat = sat;
    return 2;
}

// Index of the record of sat in the observation set, appending one at time when absent; -1
// when the set is full.
int obs_index(rtcm_ctl_t* rtcm, gnss_time_t time, int sat) {
    obs_set_t& obs = rtcm->obs;
    for (int i = 0; i < obs.n; ++i) {
        if (obs.data[i].sat == sat) return i;
    }
    if (obs.n >= obs.nmax) return -1;
    obs_record_t& rec = obs.data[obs.n];
    // The slot may still hold a satellite of an earlier epoch; without clearing, its values on the
    // other frequency would pass as new.
    rec = obs_record_t{};
    rec.time = time;
    rec.sat = static_cast<uint8_t>(sat);
    return obs.n++;
}

// Messages 18 and 19: uncorrected carrier phase and pseudorange of one frequency.
int decode_type18_19(rtcm_ctl_t* rtcm, int type) {
    trace_log(4, type == 18 ? "decode_type18: len=%d\n" : "decode_type19: len=%d\n", rtcm->len);
    if (!long_enough(rtcm, type, 72)) return -1;
    Reader head = reader_at(rtcm, kHeaderBits);
    const int freq = head.i(2);
    head.pos += 2;
    const double usec = head.u(20);
    // 0 is L1 and goes to slot 0, 2 is L2 and goes to slot 1; odd values have no slot here.
    if (freq & 1) {
        trace_log(2, "rtcm2 %d not supported frequency: freq=%d\n", type, freq);
        return -1;
    }
    const int slot = freq / 2;
    int sync = 1;
    obs_set_t& obs = rtcm->obs;
    for (int pos = 72; pos + 48 <= message_bits(rtcm) && obs.n < obs.nmax; pos += 48) {
        Reader r = reader_at(rtcm, pos);
        sync = r.i(1);
        const int pcode = r.i(1);
        const int glonass = r.i(1);
        int prn = r.i(5);
        if (prn == 0) prn = 32;
        int loss = 0;
        double phase = 0.0, range = 0.0;
        if (type == 18) {
            r.pos += 3;  // data quality
            loss = r.i(5);
            // The raw phase has the opposite sign to L and counts 1/256 cycle: -2560 becomes 10.0
            // cycles.
            phase = -r.s(32) / 256.0;
        } else {
            r.pos += 8;  // data quality and multipath
            range = r.u(32) * 0.02;
        }
        const int sys = glonass ? SYS_GLO : SYS_GPS;
        const int sat = glonass ? 0 : sat_index_from_prn(SYS_GPS, prn);
        // GLONASS blocks end here too, but their sync flag has already been taken, so a skipped
        // block can still close the epoch.
        if (sat <= 0) {
            trace_log(2, "rtcm2 %d satellite number error: sys=%d prn=%d\n", type, sys, prn);
            continue;
        }
        const gnss_time_t time = time_add_seconds(rtcm->time, usec * 1e-6);
        // A new epoch starts after a completed one or when the time differs from the first
        // record's. Clearing the flag at once lets the following blocks of the same message join
        // the new set instead of emptying it again.
        if (rtcm->obs_complete ||
            (obs.n > 0 && std::fabs(time_diff_seconds(obs.data[0].time, time)) > 1e-9)) {
            obs.n = 0;
            rtcm->obs_complete = 0;
        }
        const int index = obs_index(rtcm, time, sat);
        if (index < 0) continue;
        obs_record_t& rec = obs.data[index];
        if (type == 18) {
            rec.L[slot] = phase;
            uint16_t& stored = rtcm->loss_count[sat - 1][slot];
            // The count is kept per satellite and frequency outside the observation set, so it
            // survives the change of epoch. It starts at 0, hence a first count other than 0 also
            // sets the indicator.
            rec.LLI[slot] = stored != loss ? 1 : 0;
            stored = static_cast<uint16_t>(loss);
        } else {
            rec.P[slot] = range;
        }
        rec.code[slot] = slot == 0 ? (pcode ? kCodeL1P : kCodeL1C) : (pcode ? kCodeL2P : kCodeL2C);
    }
    // The last block read decides: sync 0 means no further message belongs to this epoch. With no
    // block read, sync keeps its initial 1 and the epoch stays open.
    rtcm->obs_complete = sync == 0 ? 1 : 0;
    return rtcm->obs_complete;
}

// Message 22: extended station parameters (antenna phase-centre deltas and height).
int decode_type22(rtcm_ctl_t* rtcm) {
    trace_log(4, "decode_type22: len=%d\n", rtcm->len);
    if (!long_enough(rtcm, 22, 72)) return -1;
    Reader r = reader_at(rtcm, kHeaderBits);
    double del[3];
    for (double& d : del) d = r.s(8) / 25600.0;
    double hgt = 0.0;
    // The second data word is optional. It ends at bit 96: five bits are passed over from 72, then
    // come the no-height flag at 77 and 18 bits of height. Without it the stored height becomes 0.
    if (message_bits(rtcm) >= 96) {
        Reader h = reader_at(rtcm, 77);
        const int noh = h.i(1);
        const uint32_t height = h.u(18);
        if (noh == 0) hgt = height / 25600.0;
    }
    station_info_t& sta = rtcm->station;
    sta.delta_type = 1;
    for (int i = 0; i < 3; ++i) sta.del[i] = del[i];
    sta.hgt = hgt;
    return 5;
}

// Moves the block's time to the hour that holds the message's Z-count.
void place_in_hour(rtcm_ctl_t* rtcm, double zcnt) {
    // A Z-count gives only the time within an hour, so a block without a time yet takes its hour
    // from the clock.
    if (rtcm->time.time == 0) rtcm->time = utc_to_gpst(time_now());
    int week = 0;
    const double tow = time_to_gps_week(rtcm->time, &week);
    const double hour = std::floor(tow / 3600.0);
    const double sec = tow - hour * 3600.0;
    // Picks the hour that puts the message within 30 minutes of the current time. At 18 s past the
    // hour, a Z-count of 3599.4 becomes -0.6, the end of the hour before.
    if (zcnt < sec - 1800.0) {
        zcnt += 3600.0;
    } else if (zcnt > sec + 1800.0) {
        zcnt -= 3600.0;
    }
    rtcm->time = gps_week_to_time(week, hour * 3600.0 + zcnt);
}

void station_changed(rtcm_ctl_t* rtcm, int staid) {
    if (rtcm->staid != 0 && rtcm->staid != staid)
        trace_log(2, "rtcm2 station id changed: %d->%d\n", rtcm->staid, staid);
    rtcm->staid = staid;
}

}  // namespace

int decode_rtcm2(rtcm_ctl_t* rtcm) {
    // Read ahead of the length test only for the trace, hence its own guard; type 0 stands in when
    // there is no header.
    const int type = rtcm->len >= 6 ? static_cast<int>(bits_get_unsigned(rtcm->frame_buf, 8, 6)) : 0;
    trace_log(3, "decode_rtcm2: type=%2d len=%3d\n", type, rtcm->len);
    if (rtcm->len < 6 || rtcm->len > RTCM_FRAME_BUF) {
        trace_log(2, "rtcm2 header length error: len=%d\n", rtcm->len);
        return -1;
    }
    Reader h = reader_at(rtcm, 14);
    const int staid = h.i(10);
    const double zcnt = h.u(13) * 0.6;
    const int seqno = h.i(3);
    // Passes over the length field in bits 40 to 44; len already gives the size.
    h.pos = 45;
    const int stah = h.i(3);
    // Units of 0.6 s: 5999 gives 3599.4 and is the last value inside an hour, 6000 gives 3600.
    if (zcnt >= 3600.0) {
        trace_log(2, "rtcm2 modified z-count error: zcnt=%.1f\n", zcnt);
        return -1;
    }
    place_in_hour(rtcm, zcnt);
    // The number runs modulo 8, so 0 follows 7. A gap is traced but the message is still decoded.
    if (seqno != (rtcm->seqno + 1) % 8)
        trace_log(2, "rtcm2 message outage: seqno=%d->%d\n", rtcm->seqno, seqno);
    rtcm->seqno = seqno;
    rtcm->stah = stah;
    if (rtcm->msg_text_on) {
        std::snprintf(rtcm->msg_text, sizeof rtcm->msg_text, "RTCM %2d (%4d) zcnt=%7.1f staid=%3d seqno=%d",
                      type, rtcm->len, zcnt, staid, seqno);
    }

    int result = 0;
    // These station messages may switch the block to another station; the remaining types must
    // match the id already set. While it is 0, any station passes and the id stays 0.
    if (type == 3 || type == 22) {
        station_changed(rtcm, staid);
    } else if (type == 23 || type == 24) {
        station_changed(rtcm, staid);
        ++rtcm->count2[type];
        return 0;
    } else if (rtcm->staid != 0 && staid != rtcm->staid) {
        trace_log(2, "rtcm2 station id invalid: %d %d\n", staid, rtcm->staid);
        return -1;
    }
    switch (type) {
        case 1:
        case 9:
            result = decode_type1(rtcm);
            break;
        case 3:
            result = decode_type3(rtcm);
            break;
        case 14:
            result = decode_type14(rtcm, zcnt);
            break;
        case 16:
            result = decode_type16(rtcm);
            break;
        case 17:
            result = decode_type17(rtcm);
            break;
        case 18:
        case 19:
            result = decode_type18_19(rtcm, type);
            break;
        case 22:
            result = decode_type22(rtcm);
            break;
        default:
            break;
    }
    // Rejected messages are not counted. The type is six bits wide, so the index runs from 0 to
    // 63.
    if (result >= 0) ++rtcm->count2[type];
    return result;
}

}  // namespace korvane::clas
