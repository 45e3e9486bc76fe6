// Navigation frame decoders of Galileo I/NAV, BeiDou D1 and GLONASS strings, and the
// GLONASS Hamming check.
#include <cmath>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/raw.h"

namespace korvane::clas {
namespace {

// The broadcast angles are defined with this shortened pi, so a longer value would shift them
// slightly.
constexpr double kSemicircle = 3.1415926535898;
constexpr double kHalfWeek = 302400.0;
// GLONASS time runs three hours ahead of UTC; subtracting this gives UTC seconds of the day.
constexpr double kGloDayShift = 10800.0;

double p2(int n) { return std::ldexp(1.0, n); }
uint32_t getu(const uint8_t* b, int pos, int len) { return bits_get_unsigned(b, pos, len); }
int32_t gets(const uint8_t* b, int pos, int len) { return bits_get_signed(b, pos, len); }

// A sign bit followed by the magnitude.
double getsm(const uint8_t* b, int pos, int len) {
    // Sign and magnitude is not two's complement: the 5-bit field 10011 gives -3 here, where gets
    // would return -13.
    double v = getu(b, pos + 1, len - 1);
    return getu(b, pos, 1) ? -v : v;
}

// A signed field split over two parts, the sign in the most significant part.
int32_t gets2(const uint8_t* b, int p1, int l1, int p2_, int l2) {
    // Only the high part is sign-extended. The shift is done unsigned because the value may be
    // negative: high part 1111 and low part 111110 give -64 | 62 = -2.
    return static_cast<int32_t>(static_cast<uint32_t>(gets(b, p1, l1)) << l2 | getu(b, p2_, l2));
}
// The unsigned counterpart of gets2; the two lengths together must not exceed 32 bits.
uint32_t getu2(const uint8_t* b, int p1, int l1, int p2_, int l2) {
    return getu(b, p1, l1) << l2 | getu(b, p2_, l2);
}

}  // namespace

// Reads words kept in 16-byte slots by type. The type, time, issue and satellite checks all come
// before the first write, so a return of 0 leaves eph unchanged.
int decode_gal_inav(const uint8_t* words, broadcast_eph_t* eph) {
    const uint8_t* w0 = words;
    const uint8_t* w1 = words + 16;
    const uint8_t* w2 = words + 32;
    const uint8_t* w3 = words + 48;
    const uint8_t* w4 = words + 64;
    const uint8_t* w5 = words + 80;
    int type[5];
    for (int i = 0; i < 5; i++) type[i] = static_cast<int>(getu(words + 16 * i, 0, 6));
    if (type[0] != 0 || type[1] != 1 || type[2] != 2 || type[3] != 3 || type[4] != 4) {
        trace_log(3, "decode_gal_inav error: type=%d %d %d %d %d\n", type[0], type[1], type[2], type[3],
                  type[4]);
        return 0;
    }
    int time_field = static_cast<int>(getu(w0, 6, 2));
    // Only the value 2 says that word 0 really carries the week and time of week read further
    // down.
    if (time_field != 2) {
        trace_log(3, "decode_gal_inav error: word0-time=%d\n", time_field);
        return 0;
    }
    int iod[4] = {static_cast<int>(getu(w1, 6, 10)), static_cast<int>(getu(w2, 6, 10)),
                  static_cast<int>(getu(w3, 6, 10)), static_cast<int>(getu(w4, 6, 10))};
    // Words 1 to 4 each repeat the issue number; a difference means they belong to different
    // ephemerides and cannot be combined.
    if (iod[0] != iod[1] || iod[0] != iod[2] || iod[0] != iod[3]) {
        trace_log(3, "decode_gal_inav error: ionav=%d %d %d %d\n", iod[0], iod[1], iod[2], iod[3]);
        return 0;
    }
    int svid = static_cast<int>(getu(w4, 16, 6));
    int sat = sat_index_from_prn(SYS_GAL, svid);
    if (!sat) {
        trace_log(2, "decode_gal_inav svid error: svid=%d\n", svid);
        return 0;
    }
    eph->sat = sat;
    eph->iode = eph->iodc = iod[0];
    eph->toes = getu(w1, 16, 14) * 60.0;
    eph->M0 = gets(w1, 30, 32) * p2(-31) * kSemicircle;
    eph->e = getu(w1, 62, 32) * p2(-33);
    double sqrt_a = getu(w1, 94, 32) * p2(-19);
    eph->A = sqrt_a * sqrt_a;
    eph->OMG0 = gets(w2, 16, 32) * p2(-31) * kSemicircle;
    eph->i0 = gets(w2, 48, 32) * p2(-31) * kSemicircle;
    eph->omg = gets(w2, 80, 32) * p2(-31) * kSemicircle;
    eph->idot = gets(w2, 112, 14) * p2(-43) * kSemicircle;
    eph->OMGd = gets(w3, 16, 24) * p2(-43) * kSemicircle;
    eph->deln = gets(w3, 40, 16) * p2(-43) * kSemicircle;
    eph->cuc = gets(w3, 56, 16) * p2(-29);
    eph->cus = gets(w3, 72, 16) * p2(-29);
    eph->crc = gets(w3, 88, 16) * p2(-5);
    eph->crs = gets(w3, 104, 16) * p2(-5);
    eph->sva = static_cast<int>(getu(w3, 120, 8));
    eph->cic = gets(w4, 22, 16) * p2(-29);
    eph->cis = gets(w4, 38, 16) * p2(-29);
    double toc = getu(w4, 54, 14) * 60.0;
    eph->f0 = gets(w4, 68, 31) * p2(-34);
    eph->f1 = gets(w4, 99, 21) * p2(-46);
    eph->f2 = gets(w4, 120, 6) * p2(-59);
    eph->tgd[0] = gets(w5, 47, 10) * p2(-32);
    eph->tgd[1] = gets(w5, 57, 10) * p2(-32);
    int e5b_hs = static_cast<int>(getu(w5, 67, 2));
    int e1b_hs = static_cast<int>(getu(w5, 69, 2));
    int e5b_dvs = static_cast<int>(getu(w5, 71, 1));
    int e1b_dvs = static_cast<int>(getu(w5, 72, 1));
    // Packs both signals into one health word: E1-B in bits 0 to 2, E5b in bits 6 to 8, and bits 3
    // to 5 left zero. For example, E5b status 1 and E1-B status 2 with its validity bit set give
    // 128 + 4 + 1 = 133.
    eph->svh = e5b_hs << 7 | e5b_dvs << 6 | e1b_hs << 1 | e1b_dvs;
    eph->code = 1;

    int week = static_cast<int>(getu(w0, 96, 12));
    double tow = getu(w0, 108, 20);
    eph->ttr = gst_week_to_time(week, tow);
    // The transmitted week belongs to tow, not to toe. With tow = 100 and toes = 604200 the
    // difference is 604100 s, more than half a week, so toe falls in the week before. ttr is
    // already stored and keeps the transmitted week.
    double dt = time_diff_seconds(gst_week_to_time(week, eph->toes), eph->ttr);
    if (dt > kHalfWeek)
        week--;
    else if (dt < -kHalfWeek)
        week++;
    eph->toe = gst_week_to_time(week, eph->toes);
    eph->toc = gst_week_to_time(week, toc);
    // Galileo week 0 is GPS week 1024, so the stored week follows GPS numbering.
    eph->week = week + 1024;
    return 1;
}

// Takes three 38-byte subframe slots. Unlike decode_gal_inav it fills eph first and checks
// afterwards, so after a return of 0 the fields are already overwritten and must not be used.
int decode_bds_d1(const uint8_t* store, broadcast_eph_t* eph) {
    trace_log(3, "decode_bds_d1:\n");
    const uint8_t* s1 = store;
    const uint8_t* s2 = store + 38;
    const uint8_t* s3 = store + 76;
    // Bit positions below count over the 30-bit words with their parity bits.
    int frn[3] = {static_cast<int>(getu(s1, 15, 3)), static_cast<int>(getu(s2, 15, 3)),
                  static_cast<int>(getu(s3, 15, 3))};
    uint32_t sow[3];
    // The second of week straddles a parity group, with 8 bits before it and 12 after. The many
    // two-part reads below have the same cause.
    for (int i = 0; i < 3; i++) sow[i] = getu2(store + 38 * i, 18, 8, 30, 12);

    eph->svh = static_cast<int>(getu(s1, 42, 1));
    eph->iodc = static_cast<int>(getu(s1, 43, 5));
    eph->sva = static_cast<int>(getu(s1, 48, 4));
    int week = static_cast<int>(getu(s1, 60, 13));
    double toc = getu2(s1, 73, 9, 90, 8) * 8.0;
    // The group delays are sent in units of 0.1 ns, not in a power of two like the other fields.
    eph->tgd[0] = gets(s1, 98, 10) * 0.1e-9;
    eph->tgd[1] = gets2(s1, 108, 4, 120, 6) * 0.1e-9;
    eph->f2 = gets(s1, 214, 11) * p2(-66);
    eph->f0 = gets2(s1, 225, 7, 240, 17) * p2(-33);
    eph->f1 = gets2(s1, 257, 5, 270, 17) * p2(-50);
    eph->iode = static_cast<int>(getu(s1, 287, 5));

    eph->deln = gets2(s2, 42, 10, 60, 6) * p2(-43) * kSemicircle;
    eph->cuc = gets2(s2, 66, 16, 90, 2) * p2(-31);
    eph->M0 = gets2(s2, 92, 20, 120, 12) * p2(-31) * kSemicircle;
    eph->e = getu2(s2, 132, 10, 150, 22) * p2(-33);
    eph->cus = gets(s2, 180, 18) * p2(-31);
    eph->crc = gets2(s2, 198, 4, 210, 14) * p2(-6);
    eph->crs = gets2(s2, 224, 8, 240, 10) * p2(-6);
    double sqrt_a = getu2(s2, 250, 12, 270, 20) * p2(-19);
    eph->A = sqrt_a * sqrt_a;
    uint32_t toe1 = getu(s2, 290, 2);

    uint32_t toe2 = getu2(s3, 42, 10, 60, 5);
    // The reference time spans two subframes: two high bits in the second and 15 low bits in the
    // third. With parts 1 and 5 it is (32768 + 5) * 8 = 262184 s.
    eph->toes = static_cast<double>(toe1 << 15 | toe2) * 8.0;
    eph->i0 = gets2(s3, 65, 17, 90, 15) * p2(-31) * kSemicircle;
    eph->cic = gets2(s3, 105, 7, 120, 11) * p2(-31);
    eph->OMGd = gets2(s3, 131, 11, 150, 13) * p2(-43) * kSemicircle;
    eph->cis = gets2(s3, 163, 9, 180, 9) * p2(-31);
    eph->idot = gets2(s3, 189, 13, 210, 1) * p2(-43) * kSemicircle;
    eph->OMG0 = gets2(s3, 211, 21, 240, 11) * p2(-31) * kSemicircle;
    eph->omg = gets2(s3, 251, 11, 270, 21) * p2(-31) * kSemicircle;

    if (frn[0] != 1 || frn[1] != 2 || frn[2] != 3) {
        trace_log(3, "decode_bds_d1 error: frn=%d %d %d\n", frn[0], frn[1], frn[2]);
        return 0;
    }
    // Consecutive subframes start 6 s apart, so any other spacing means the slots come from
    // different frames.
    if (sow[1] != sow[0] + 6 || sow[2] != sow[0] + 12) {
        trace_log(3, "decode_bds_d1 error: sow=%d %d %d\n", static_cast<int>(sow[0]),
                  static_cast<int>(sow[1]), static_cast<int>(sow[2]));
        return 0;
    }
    // Both values are whole multiples of 8 s and exact as doubles, so a plain comparison works. A
    // mismatch shows that the clock and orbit parts are not from one set.
    if (toc != eph->toes) {
        trace_log(3, "decode_bds_d1 error: toe=%.0f toc=%.0f\n", eph->toes, toc);
        return 0;
    }
    // ttr is built before the week is adjusted, because the transmitted week goes with sow. The
    // half-week constant makes the comparisons below run in double, so the unsigned sow cannot
    // wrap below zero.
    eph->ttr = bdt_to_gpst(bdt_week_to_time(week, sow[0]));
    if (eph->toes < sow[0] - kHalfWeek)
        week++;
    else if (eph->toes > sow[0] + kHalfWeek)
        week--;
    // This stays the BeiDou week number; only the times toe and toc are converted to GPS time.
    eph->week = week;
    eph->toe = bdt_to_gpst(bdt_week_to_time(week, eph->toes));
    eph->toc = bdt_to_gpst(bdt_week_to_time(week, toc));
    return 1;
}

// Reads strings 1 to 4 from 10-byte slots. geph->tof must hold the reception time on entry, since
// the strings give only times within a day; on success it is replaced by the frame time. Fields
// are written before the checks, so a return of 0 leaves geph partly changed. The check bits are
// not examined here.
int decode_glostr(const uint8_t* strings, glonass_eph_t* geph) {
    trace_log(3, "decode_glostr:\n");
    const uint8_t* s1 = strings;
    const uint8_t* s2 = strings + 10;
    const uint8_t* s3 = strings + 20;
    const uint8_t* s4 = strings + 30;
    int frn[4];
    for (int i = 0; i < 4; i++) frn[i] = static_cast<int>(getu(strings + 10 * i, 1, 4));

    int p1 = static_cast<int>(getu(s1, 7, 2));
    int tk_h = static_cast<int>(getu(s1, 9, 5));
    int tk_m = static_cast<int>(getu(s1, 14, 6));
    int tk_s = static_cast<int>(getu(s1, 20, 1));
    // The message uses kilometres, so the factor 1e3 brings velocity, acceleration and position to
    // metres.
    geph->vel[0] = getsm(s1, 21, 24) * p2(-20) * 1e3;
    geph->acc[0] = getsm(s1, 45, 5) * p2(-30) * 1e3;
    geph->pos[0] = getsm(s1, 50, 27) * p2(-11) * 1e3;
    geph->svh = static_cast<int>(getu(s2, 5, 3));
    int p2_flag = static_cast<int>(getu(s2, 8, 1));
    int tb = static_cast<int>(getu(s2, 9, 7));
    geph->vel[1] = getsm(s2, 21, 24) * p2(-20) * 1e3;
    geph->acc[1] = getsm(s2, 45, 5) * p2(-30) * 1e3;
    geph->pos[1] = getsm(s2, 50, 27) * p2(-11) * 1e3;
    int p3 = static_cast<int>(getu(s3, 5, 1));
    geph->gamn = getsm(s3, 6, 11) * p2(-40);
    int p = static_cast<int>(getu(s3, 18, 2));
    int ln = static_cast<int>(getu(s3, 20, 1));
    geph->vel[2] = getsm(s3, 21, 24) * p2(-20) * 1e3;
    geph->acc[2] = getsm(s3, 45, 5) * p2(-30) * 1e3;
    geph->pos[2] = getsm(s3, 50, 27) * p2(-11) * 1e3;
    geph->taun = getsm(s4, 5, 22) * p2(-30);
    geph->dtaun = getsm(s4, 27, 5) * p2(-30);
    geph->age = static_cast<int>(getu(s4, 32, 5));
    int p4 = static_cast<int>(getu(s4, 51, 1));
    geph->sva = static_cast<int>(getu(s4, 52, 4));
    int nt = static_cast<int>(getu(s4, 59, 11));
    int slot = static_cast<int>(getu(s4, 70, 5));
    int m = static_cast<int>(getu(s4, 75, 2));

    if (frn[0] != 1 || frn[1] != 2 || frn[2] != 3 || frn[3] != 4) {
        trace_log(3, "decode_glostr error: frn=%d %d %d %d\n", frn[0], frn[1], frn[2], frn[3]);
        trace_log(3, "decode_glostr error: P1=%d P2=%d P3=%d P=%d P4=%d M=%d NT=%d ln=%d\n", p1, p2_flag, p3,
                  p, p4, m, nt, ln);
        return 0;
    }
    int sat = sat_index_from_prn(SYS_GLO, slot);
    if (!sat) {
        trace_log(2, "decode_glostr error: slot=%d\n", slot);
        return 0;
    }
    geph->sat = sat;
    // Strings 1 to 4 carry no frequency channel number, so the field is reset to 0.
    geph->frq = 0;
    // The quarter-hour index of the reference time doubles as the issue number, so it changes
    // whenever toe does.
    geph->iode = tb;
    double tow = time_to_gps_week(gpst_to_utc(geph->tof), nullptr);
    int week = 0;
    time_to_gps_week(gpst_to_utc(geph->tof), &week);
    double tod = fmod(tow, 86400.0);
    // From here tow is the start of the UTC day of reception, and tod the time within that day.
    tow -= tod;
    // Moves a time of day to the day that puts it within 12 hours of reception. A frame time of
    // 01:00 gives 3600 - 10800 = -7200; received at 22:00 UTC (79200), it is below 36000 and
    // becomes 79200.
    auto day_wrap = [tod](double t) {
        if (t < tod - 43200.0) return t + 86400.0;
        if (t > tod + 43200.0) return t - 86400.0;
        return t;
    };
    double tof = day_wrap(tk_h * 3600.0 + tk_m * 60.0 + tk_s * 30.0 - kGloDayShift);
    geph->tof = utc_to_gpst(gps_week_to_time(week, tow + tof));
    // tb counts 15-minute steps: 90 gives 81000 - 10800 = 70200, which is 19:30 UTC.
    double toe = day_wrap(tb * 900.0 - kGloDayShift);
    geph->toe = utc_to_gpst(gps_week_to_time(week, tow + toe));
    return 1;
}

namespace {

// 85 bits need 11 bytes; the last three bits are in none of the masks, so their content does not
// matter.
constexpr int kGloStringBytes = 11;

// Check masks of the GLONASS Hamming code over the 85-bit string (bit 85 first, in bit
// position 0; check bits b8..b1 in positions 77-84). Data bits b9..b85 take the positions
// of an extended Hamming code that are not powers of two, from 3 upwards; check k covers the
// data bits whose code position has bit k - 1 set, and check 8 covers every bit.
struct HammingMasks {
    uint8_t mask[8][kGloStringBytes];
};

constexpr HammingMasks make_masks() {
    HammingMasks m{};
    int code_pos = 3;
    for (int b = 9; b <= 85; b++) {
        while ((code_pos & (code_pos - 1)) == 0) code_pos++;
        // b9 has code position 3 (binary 11) and so enters checks 1 and 2. It lies at bit 85 - 9 =
        // 76, which is mask 0x08 of byte 9. The 77 data bits end at code position 84, so seven
        // checks are enough.
        int pos = 85 - b;
        for (int k = 0; k < 7; k++) {
            if (code_pos >> k & 1)
                m.mask[k][pos / 8] = static_cast<uint8_t>(m.mask[k][pos / 8] | 0x80 >> (pos % 8));
        }
        code_pos++;
    }
    // Each of the first seven checks also includes its own check bit, which makes the parity of an
    // intact string even.
    for (int k = 0; k < 7; k++) {
        int pos = 85 - (k + 1);  // check bit b(k+1)
        m.mask[k][pos / 8] = static_cast<uint8_t>(m.mask[k][pos / 8] | 0x80 >> (pos % 8));
    }
    for (int pos = 0; pos < 85; pos++)
        m.mask[7][pos / 8] = static_cast<uint8_t>(m.mask[7][pos / 8] | 0x80 >> (pos % 8));
    return m;
}

constexpr HammingMasks kMasks = make_masks();

}  // namespace

// Accepts a string when all parities are even, or when exactly one of the first seven checks fails
// along with the overall one. The latter is a single wrong bit among b1 to b7, which leaves the
// data intact. A wrong data bit has a code position with at least two bits set, so it fails three
// or more checks and is rejected. Nothing is corrected.
int glostr_hamming_ok(const uint8_t* string) {
    int failed = 0;
    bool overall = false;
    for (int k = 0; k < 8; k++) {
        int parity = 0;
        // XOR of the byte parities equals the parity of all masked bits together.
        for (int i = 0; i < kGloStringBytes; i++) parity ^= __builtin_parity(string[i] & kMasks.mask[k][i]);
        if (parity) {
            failed++;
            if (k == 7) overall = true;
        }
    }
    return failed == 0 || (failed == 2 && overall) ? 1 : 0;
}

}  // namespace korvane::clas
