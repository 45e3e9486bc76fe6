// The receiver raw-data control record and the GPS/QZSS LNAV subframe decoder.
#include "clas/codecs/raw.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"

namespace korvane::clas {
namespace {

static_assert(std::is_trivially_copyable_v<raw_ctl_t>, "raw_ctl_t is zeroed as plain memory");

constexpr double kSemicircle = 3.1415926535898;  // the interface documents' pi
// Two times of week more than this far apart are taken to lie in neighbouring weeks.
constexpr double kHalfWeek = 302400.0;
constexpr double kWeek = 604800.0;
constexpr int kGpsSats = 32;

// ldexp gives exact powers of two, so scaling a raw integer field by one adds no rounding error.
double p2(int n) { return std::ldexp(1.0, n); }

uint32_t getu(const uint8_t* b, int pos, int len) { return bits_get_unsigned(b, pos, len); }
int32_t gets(const uint8_t* b, int pos, int len) { return bits_get_signed(b, pos, len); }

// The full GPS week nearest the week of time (the clock when time is zero) with these low
// 8 bits.
int widen_week8(int week8, gnss_time_t time) {
    if (time.time == 0) time = time_now();
    int week = 0;
    time_to_gps_week(time, &week);
    // With week 2300 (low bits 252) and week8 = 3 this gives 2048 + 3 = 2051, which is below 2300
    // - 128, so 256 is added and the result is 2307.
    int w = week - (week & 0xFF) + week8;
    if (w < week - 128) w += 256;
    if (w > week + 128) w -= 256;
    return w;
}

// Bit positions count data bits only, 24 to a word, so word 3 starts at 48 and word 8 at 168. The
// week, ttr and toc stored here are provisional: decode_subfrm3 reads them back and settles them
// once toes is known.
void decode_subfrm1(const uint8_t* buff, broadcast_eph_t* eph) {
    trace_log(4, "decode_subfrm1:\n");
    if (trace_enabled(5)) {
        trace_log(5, "decode_subfrm1: buff=");
        trace_hex(5, buff, 30);
    }
    double tow = getu(buff, 24, 17) * 6.0;
    int week = resolve_gps_week(static_cast<int>(getu(buff, 48, 10)));
    eph->code = static_cast<int>(getu(buff, 58, 2));
    eph->sva = static_cast<int>(getu(buff, 60, 4));
    eph->svh = static_cast<int>(getu(buff, 64, 6));
    // The 10-bit issue number is split, with its two high bits at the end of word 3 and its low
    // eight in word 8. decode_subfrm3 compares the low eight with iode.
    eph->iodc = static_cast<int>(getu(buff, 70, 2) << 8 | getu(buff, 168, 8));
    eph->flag = static_cast<int>(getu(buff, 72, 1));
    int tgd = gets(buff, 160, 8);
    // The most negative code is stored as no delay; scaled like the others it would read as about
    // -60 ns.
    eph->tgd[0] = tgd == -128 ? 0.0 : tgd * p2(-31);
    double toc = getu(buff, 176, 16) * 16.0;
    eph->f2 = gets(buff, 192, 8) * p2(-55);
    eph->f1 = gets(buff, 200, 16) * p2(-43);
    eph->f0 = gets(buff, 216, 22) * p2(-31);
    eph->week = week;
    eph->ttr = gps_week_to_time(week, tow);
    eph->toc = gps_week_to_time(week, toc);
}

// Leaves toe unset, because placing toes in a week needs the values of subframe 1. iode and toes
// wait in eph until decode_subfrm3 uses them.
void decode_subfrm2(const uint8_t* buff, broadcast_eph_t* eph) {
    trace_log(4, "decode_subfrm2:\n");
    if (trace_enabled(5)) {
        trace_log(5, "decode_subfrm2: buff=");
        trace_hex(5, buff, 30);
    }
    eph->iode = static_cast<int>(getu(buff, 48, 8));
    eph->crs = gets(buff, 56, 16) * p2(-5);
    eph->deln = gets(buff, 72, 16) * p2(-43) * kSemicircle;
    eph->M0 = gets(buff, 88, 32) * p2(-31) * kSemicircle;
    eph->cuc = gets(buff, 120, 16) * p2(-29);
    eph->e = getu(buff, 136, 32) * p2(-33);
    eph->cus = gets(buff, 168, 16) * p2(-29);
    // The message carries the square root of the semi-major axis, hence the squaring when A is
    // stored.
    double sqrt_a = getu(buff, 184, 32) * p2(-19);
    eph->toes = getu(buff, 216, 16) * 16.0;
    eph->fit = getu(buff, 232, 1) ? 0.0 : 4.0;
    eph->A = sqrt_a * sqrt_a;
}

// Completes the set, so subframes 1 and 2 must already have been decoded into the same eph. The
// orbit fields are written before the issue check, so after a return of 0 eph holds a mixture and
// must not be used as an ephemeris.
int decode_subfrm3(const uint8_t* buff, broadcast_eph_t* eph) {
    trace_log(4, "decode_subfrm3:\n");
    if (trace_enabled(5)) {
        trace_log(5, "decode_subfrm3: buff=");
        trace_hex(5, buff, 30);
    }
    eph->cic = gets(buff, 48, 16) * p2(-29);
    eph->OMG0 = gets(buff, 64, 32) * p2(-31) * kSemicircle;
    eph->cis = gets(buff, 96, 16) * p2(-29);
    eph->i0 = gets(buff, 112, 32) * p2(-31) * kSemicircle;
    eph->crc = gets(buff, 144, 16) * p2(-5);
    eph->omg = gets(buff, 160, 32) * p2(-31) * kSemicircle;
    eph->OMGd = gets(buff, 192, 24) * p2(-43) * kSemicircle;
    int iode = static_cast<int>(getu(buff, 216, 8));
    eph->idot = gets(buff, 224, 14) * p2(-43) * kSemicircle;

    // A set mixed from two issues of data is no ephemeris.
    if (iode != eph->iode || iode != (eph->iodc & 0xFF)) return 0;

    int week = 0;
    double tow = time_to_gps_week(eph->ttr, &week);
    double toc = time_to_gps_week(eph->toc, nullptr);
    // Chooses the week that puts toe nearest to the transmission time. With tow = 603000 and toes
    // = 7200, toes is below 300600, so the week goes up by one and tow becomes -1800. Changing
    // both keeps ttr at the same instant.
    if (eph->toes < tow - kHalfWeek) {
        week++;
        tow -= kWeek;
    } else if (eph->toes > tow + kHalfWeek) {
        week--;
        tow += kWeek;
    }
    eph->week = week;
    eph->toe = gps_week_to_time(week, eph->toes);
    eph->toc = gps_week_to_time(week, toc);
    eph->ttr = gps_week_to_time(week, tow);
    return 3;
}

// The entry must already have its reference week from set_almanac_week, otherwise the page is
// dropped. The range test also catches index 0, which the numbering gives for a satellite it does
// not know.
void decode_almanac(const uint8_t* buff, int sat, almanac_t* alm) {
    trace_log(4, "decode_almanac: sat=%2d\n", sat);
    if (!alm || sat <= 0 || sat > SAT_COUNT) return;
    almanac_t* a = &alm[sat - 1];
    if (a->week == 0) return;  // the reference week comes with page 25

    a->sat = sat;
    a->e = getu(buff, 56, 16) * p2(-21);
    a->toas = getu(buff, 72, 8) * 4096.0;
    // The inclination is sent as an offset from 0.3 semicircles, that is 54 degrees.
    a->i0 = (0.3 + gets(buff, 80, 16) * p2(-19)) * kSemicircle;
    a->OMGd = gets(buff, 96, 16) * p2(-38) * kSemicircle;
    a->svh = static_cast<int>(getu(buff, 112, 8));
    double sqrt_a = getu(buff, 120, 24) * p2(-11);
    a->A = sqrt_a * sqrt_a;
    a->OMG0 = gets(buff, 144, 24) * p2(-23) * kSemicircle;
    a->omg = gets(buff, 168, 24) * p2(-23) * kSemicircle;
    a->M0 = gets(buff, 192, 24) * p2(-23) * kSemicircle;
    // The 11-bit clock offset is split into eight high bits and three low bits, with the drift
    // between them. Joining them loses the sign, so bit 10 is tested by hand: 0x7FF becomes 0x7FF
    // - 0x800 = -1.
    int32_t af0 = static_cast<int32_t>(getu(buff, 216, 8) << 3 | getu(buff, 235, 3));
    if (af0 & 0x400) af0 -= 0x800;
    a->f0 = af0 * p2(-20);
    a->f1 = gets(buff, 224, 11) * p2(-38);

    double dt = time_diff_seconds(gps_week_to_time(a->week, a->toas), a->toa);
    if (dt < -kHalfWeek) a->week--;
    if (dt > kHalfWeek) a->week++;
    a->toa = gps_week_to_time(a->week, a->toas);
}

// Either output may be null and is then skipped. In the message the UTC rate comes before the
// offset, so utc[1] is read ahead of utc[0]. The week in utc[3] stays the raw 8-bit number;
// widen_week8 is not applied to it.
void decode_ion_utc(const uint8_t* buff, double* ion, double* utc) {
    if (ion) {
        ion[0] = gets(buff, 56, 8) * p2(-30);
        ion[1] = gets(buff, 64, 8) * p2(-27);
        ion[2] = gets(buff, 72, 8) * p2(-24);
        ion[3] = gets(buff, 80, 8) * p2(-24);
        ion[4] = gets(buff, 88, 8) * p2(11);
        ion[5] = gets(buff, 96, 8) * p2(14);
        ion[6] = gets(buff, 104, 8) * p2(16);
        ion[7] = gets(buff, 112, 8) * p2(16);
    }
    if (utc) {
        utc[1] = gets(buff, 120, 24) * p2(-50);
        utc[0] = gets(buff, 144, 32) * p2(-30);
        utc[2] = getu(buff, 176, 8) * 4096.0;
        utc[3] = getu(buff, 184, 8);
    }
}

// Seeds an entry with the reference week and time. Until this has run with a nonzero week,
// decode_almanac refuses the satellite's orbit pages.
void set_almanac_week(almanac_t* a, int sat, int week, double toas) {
    a->sat = sat;
    a->week = week;
    a->toas = toas;
    a->toa = gps_week_to_time(week, toas);
}

// Serves subframes 4 and 5 alike for data id 3, so a page is accepted in either one. Satellite
// numbers 1 to 5 on the page stand for PRN 193 to 197.
void qzss_almanac_page(const uint8_t* buff, almanac_t* alm, double* ion, double* utc, gnss_time_t time) {
    int svid = static_cast<int>(getu(buff, 50, 6));
    trace_log(4, "qzss_almanac_page: svid=%d\n", svid);
    if (svid >= 1 && svid <= 5) {
        int sat = sat_index_from_prn(SYS_QZS, 192 + svid);
        if (sat) decode_almanac(buff, sat, alm);
    } else if (svid == 51) {
        if (!alm) return;
        double toas = getu(buff, 56, 8) * 4096.0;
        int week = widen_week8(static_cast<int>(getu(buff, 64, 8)), time);
        for (int i = 0; i < 5; i++) {
            int sat = sat_index_from_prn(SYS_QZS, 193 + i);
            // Index 0 means the numbering has no such satellite, and using it would address the
            // record before the array.
            if (!sat) continue;
            set_almanac_week(&alm[sat - 1], sat, week, toas);
            alm[sat - 1].svh = static_cast<int>(getu(buff, 72 + 6 * i, 6));
        }
    } else if (svid == 56) {
        decode_ion_utc(buff, ion, utc);
    }
}

// Data id 1 selects the GPS pages and 3 the QZSS ones. The result is 4 even when the page is
// ignored or its outputs are null, so it names the subframe and does not promise that anything was
// stored.
int decode_subfrm4(const uint8_t* buff, almanac_t* alm, double* ion, double* utc, int* leaps,
                   gnss_time_t time) {
    int dataid = static_cast<int>(getu(buff, 48, 2));
    trace_log(4, "decode_subfrm4: dataid=%d\n", dataid);
    if (trace_enabled(5)) {
        trace_log(5, "decode_subfrm4: buff=");
        trace_hex(5, buff, 30);
    }
    int svid = static_cast<int>(getu(buff, 50, 6));
    if (dataid == 1) {
        if (svid >= 25 && svid <= 32) {
            decode_almanac(buff, sat_index_from_prn(SYS_GPS, svid), alm);
        } else if (svid == 63) {
            if (alm) {
                for (int prn = 1; prn <= kGpsSats; prn++) {
                    int sat = sat_index_from_prn(SYS_GPS, prn);
                    // Four bits for each satellite from bit 56 on: PRN 32 is read at 56 + 124 =
                    // 180. The 6-bit health values below start at 186, after two skipped bits.
                    alm[sat - 1].svconf = static_cast<int>(getu(buff, 56 + 4 * (prn - 1), 4));
                }
                for (int prn = 25; prn <= kGpsSats; prn++) {
                    int sat = sat_index_from_prn(SYS_GPS, prn);
                    alm[sat - 1].svh = static_cast<int>(getu(buff, 186 + 6 * (prn - 25), 6));
                }
            }
        } else if (svid == 56) {
            decode_ion_utc(buff, ion, utc);
            // The count is a signed field, and the QZSS pages leave leaps as it was.
            if (leaps) *leaps = gets(buff, 192, 8);
        }
    } else if (dataid == 3) {
        qzss_almanac_page(buff, alm, ion, utc, time);
    }
    return 4;
}

// Like decode_subfrm4, returns its number whatever the page held. The GPS reference page handled
// here is what lets the orbit pages of both subframes through decode_almanac.
int decode_subfrm5(const uint8_t* buff, almanac_t* alm, double* ion, double* utc, gnss_time_t time) {
    int dataid = static_cast<int>(getu(buff, 48, 2));
    trace_log(4, "decode_subfrm5: dataid=%d\n", dataid);
    if (trace_enabled(5)) {
        trace_log(5, "decode_subfrm5: buff=");
        trace_hex(5, buff, 30);
    }
    int svid = static_cast<int>(getu(buff, 50, 6));
    if (dataid == 1) {
        if (svid >= 1 && svid <= 24) {
            decode_almanac(buff, sat_index_from_prn(SYS_GPS, svid), alm);
        } else if (svid == 51 && alm) {
            double toas = getu(buff, 56, 8) * 4096.0;
            int week = widen_week8(static_cast<int>(getu(buff, 64, 8)), time);
            for (int prn = 1; prn <= 24; prn++) {
                alm[sat_index_from_prn(SYS_GPS, prn) - 1].svh =
                    static_cast<int>(getu(buff, 72 + 6 * (prn - 1), 6));
            }
            // The reference week goes to all 32 GPS entries although this page has health for PRN
            // 1 to 24 only; the other eight get theirs from page 63 in decode_subfrm4.
            for (int prn = 1; prn <= kGpsSats; prn++) {
                int sat = sat_index_from_prn(SYS_GPS, prn);
                set_almanac_week(&alm[sat - 1], sat, week, toas);
            }
        }
    } else if (dataid == 3) {
        qzss_almanac_page(buff, alm, ion, utc, time);
    }
    return 5;
}

}  // namespace

// Subframes 1 to 3 build one ephemeris across three calls, so pass the same eph each time and
// treat it as complete only when 3 comes back. A null eph makes those three return 0, while
// subframes 4 and 5 never touch it.
int decodefrm(const uint8_t* buff, broadcast_eph_t* eph, almanac_t* alm, double* ion, double* utc, int* leaps,
              gnss_time_t time) {
    int id = static_cast<int>(getu(buff, 43, 3));
    trace_log(3, "decodefrm: id=%d\n", id);
    switch (id) {
        case 1:
            if (!eph) return 0;
            decode_subfrm1(buff, eph);
            return 1;
        case 2:
            if (!eph) return 0;
            decode_subfrm2(buff, eph);
            return 2;
        case 3:
            return eph ? decode_subfrm3(buff, eph) : 0;
        case 4:
            return decode_subfrm4(buff, alm, ion, utc, leaps, time);
        case 5:
            return decode_subfrm5(buff, alm, ion, utc, time);
    }
    return 0;
}

int init_raw(raw_ctl_t* raw) {
    trace_log(3, "init_raw:\n");
    // Clearing comes first so that a failed allocation can go through free_raw with each pointer
    // either null or owned. On a record already in use it would lose the buffers, so free_raw has
    // to run before a second init_raw.
    memset(raw, 0, sizeof *raw);
    raw->epoch_obs.data = static_cast<obs_record_t*>(calloc(RAW_OBS_MAX, sizeof(obs_record_t)));
    raw->spare_obs.data = static_cast<obs_record_t*>(calloc(RAW_OBS_MAX, sizeof(obs_record_t)));
    raw->nav.eph = static_cast<broadcast_eph_t*>(calloc(SAT_COUNT, sizeof(broadcast_eph_t)));
    if (!raw->epoch_obs.data || !raw->spare_obs.data || !raw->nav.eph) {
        free_raw(raw);
        return 0;
    }
    raw->epoch_obs.nmax = raw->spare_obs.nmax = RAW_OBS_MAX;
    raw->nav.n = raw->nav.nmax = SAT_COUNT;
    raw->nav.na = raw->nav.namax = SAT_COUNT;
    for (int i = 0; i < SAT_COUNT; i++) {
        // A decoded iode lies in 0 to 255, so -1 can never match one and decode_subfrm3 rejects a
        // set whose subframe 2 has not arrived.
        raw->nav.eph[i].iode = raw->nav.eph[i].iodc = -1;
        raw->nav.alm[i].svh = -1;
        if (!sat_system_of(i + 1, nullptr)) continue;
        for (int f = 0; f < FREQ_SLOTS; f++) {
            double freq = carrier_frequency(f + 1);
            // Slots without a carrier frequency get wavelength 0 instead of a division by zero.
            raw->nav.lam[i][f] = freq > 0.0 ? SPEED_OF_LIGHT / freq : 0.0;
        }
    }
    return 1;
}

// Releases what the record owns but not the record itself, which stays with the caller. Pointers
// and counts are reset, so a second call only frees null pointers; init_raw relies on this when an
// allocation fails.
void free_raw(raw_ctl_t* raw) {
    trace_log(3, "free_raw:\n");
    free(raw->epoch_obs.data);
    free(raw->spare_obs.data);
    free(raw->nav.eph);
    free(raw->nav.geph);
    free(raw->nav.seph);
    raw->epoch_obs = obs_set_t{};
    raw->spare_obs = obs_set_t{};
    raw->nav.eph = nullptr;
    raw->nav.geph = nullptr;
    raw->nav.seph = nullptr;
    raw->nav.n = raw->nav.nmax = raw->nav.ng = raw->nav.ngmax = raw->nav.ns = raw->nav.nsmax = 0;
    raw->nav.na = raw->nav.namax = 0;
}

int input_raw(raw_ctl_t* raw, int format, uint8_t data) {
    trace_log(5, "input_raw: format=%d data=0x%02x\n", format, data);
    return format == RAW_FORMAT_UBX ? input_ubx(raw, data) : 0;
}

int input_rawf(raw_ctl_t* raw, int format, FILE* fp) {
    trace_log(4, "input_rawf: format=%d\n", format);
    // An unknown format reports end of file, so a loop reading until then stops; input_raw returns
    // 0 for the same case, meaning no message yet.
    return format == RAW_FORMAT_UBX ? input_ubxf(raw, fp) : RAW_END_OF_FILE;
}

}  // namespace korvane::clas
