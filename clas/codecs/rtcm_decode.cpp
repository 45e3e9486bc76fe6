// RTCM 3 dispatch, the station-id test, time resolution and the observation messages (legacy
// GPS and GLONASS, MSM1-7).
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/rtcm.h"
#include "clas/codecs/rtcm_internal.h"

namespace korvane::clas {
namespace rtcm_detail {

// Appends to the text already in msg_text, finding the end with strlen, so the buffer must hold a
// terminated string; decode_rtcm3 starts a new one for each message when the text is on.
void text_append(rtcm_ctl_t* rtcm, const char* format, ...) {
    if (!rtcm->msg_text_on) return;
    const size_t used = std::strlen(rtcm->msg_text);
    // With room for the terminator alone there is nothing left to write. Longer text is cut by
    // vsnprintf, which still terminates it.
    if (used + 1 >= sizeof rtcm->msg_text) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(rtcm->msg_text + used, sizeof rtcm->msg_text - used, format, args);
    va_end(args);
}

// Formats the time only when level 4 tracing or the message text will use it, and otherwise
// returns a null pointer. Call it after the time has been resolved, since it prints rtcm->time.
const char* header_time_text(const rtcm_ctl_t* rtcm) {
    return trace_enabled(4) || rtcm->msg_text_on ? time_text(rtcm->time, 2) : nullptr;
}

namespace {
// Moscow time leads UTC by three hours.
constexpr double kMoscowOffset = 10800.0;

// A zero time means none is known yet. The system clock then supplies the approximate time that
// the week and day resolution below needs.
void ensure_time(rtcm_ctl_t* rtcm) {
    if (rtcm->time.time == 0) rtcm->time = utc_to_gpst(time_now());
}
}  // namespace

// RTCM sends only the time of week, so the week comes from the current rtcm->time, taking the
// candidate within half a week of it. With tow_now = 604799 and tow = 1, tow becomes 604801, which
// is second 1 of the next week. The result replaces rtcm->time and is the reference for the next
// message.
void resolve_week_time(rtcm_ctl_t* rtcm, double tow) {
    ensure_time(rtcm);
    int week = 0;
    const double tow_now = time_to_gps_week(rtcm->time, &week);
    if (tow < tow_now - 302400.0) {
        tow += 604800.0;
    } else if (tow > tow_now + 302400.0) {
        tow -= 604800.0;
    }
    rtcm->time = gps_week_to_time(week, tow);
}

// The same idea for a time of day: GLONASS sends Moscow time, so the reference goes from GPS time
// to UTC to Moscow time and back at the end. The nearest day wins: with tod_now = 86395 and tod =
// 5, tod becomes 86405, five seconds into the next day.
void resolve_glonass_time(rtcm_ctl_t* rtcm, double tod) {
    ensure_time(rtcm);
    gnss_time_t moscow = time_add_seconds(gpst_to_utc(rtcm->time), kMoscowOffset);
    int week = 0;
    const double tow = time_to_gps_week(moscow, &week);
    const double tod_now = std::fmod(tow, 86400.0);
    if (tod < tod_now - 43200.0) {
        tod += 86400.0;
    } else if (tod > tod_now + 43200.0) {
        tod -= 86400.0;
    }
    // tow - tod_now is the start of the current Moscow day within the week; adding tod may pass
    // the end of the day or week, which the conversion to time carries over.
    moscow = gps_week_to_time(week, tow - tod_now + tod);
    rtcm->time = utc_to_gpst(time_add_seconds(moscow, -kMoscowOffset));
}

}  // namespace rtcm_detail

using namespace rtcm_detail;

namespace {

constexpr double kP2_10 = 1.0 / 1024.0;
constexpr double kP2_24 = 1.0 / 16777216.0;
constexpr double kP2_29 = 1.0 / 536870912.0;
constexpr double kP2_31 = 1.0 / 2147483648.0;
constexpr double kAbsent = -1e16;   // an invalid fine value
// A threshold rather than an equality test, so no exact floating-point match with kAbsent is
// needed. Real fine values are at most some hundreds of metres in size, far above it.
constexpr double kPresent = -1e12;  // values above this are present
// The limit on satellites times signals in one MSM. It sizes all the per-cell arrays, so
// decode_msm_head must enforce it before filling any of them.
constexpr int kMsmMaxCells = 64;

constexpr double kLambdaL1 = SPEED_OF_LIGHT / 1575.42e6;
constexpr double kLambdaL2 = SPEED_OF_LIGHT / 1227.60e6;

// What differs between constellations in an MSM. The signals table is indexed by signal id minus
// 1, and an empty text marks an id without a known signal.
struct MsmSystem {
    int sys;
    int text_row;  // row of sig_text
    const char* const* signals;
};

// Each constellation has a block of ten message numbers starting at 1071: 1077 gives 6 / 10 = 0
// (GPS) and 1124 gives 53 / 10 = 5 (BeiDou). The text rows do not follow that order: SBAS uses row
// 4 and QZSS row 3.
MsmSystem msm_system(int type) {
    switch ((type - 1071) / 10) {
        case 0:
            return {SYS_GPS, 0, msm_signal_table(SYS_GPS)};
        case 1:
            return {SYS_GLO, 1, msm_signal_table(SYS_GLO)};
        case 2:
            return {SYS_GAL, 2, msm_signal_table(SYS_GAL)};
        case 3:
            return {SYS_SBAS, 4, msm_signal_table(SYS_SBAS)};
        case 4:
            return {SYS_QZS, 3, msm_signal_table(SYS_QZS)};
        default:
            return {SYS_CMP, 5, msm_signal_table(SYS_CMP)};
    }
}

// Bit positions count from the start of the frame, so the message number follows the 24 bits of
// preamble, reserved bits and length.
int get_type(const rtcm_ctl_t* rtcm) { return static_cast<int>(bits_get_unsigned(rtcm->frame_buf, 24, 12)); }

// Index of the satellite's record in the epoch buffer, starting a new epoch when the last one
// was complete or had another time; -1 when the buffer is full.
int obs_index(rtcm_ctl_t* rtcm, int sat) {
    obs_set_t& obs = rtcm->obs;
    // Clearing is delayed until the next observation arrives, so a finished epoch stays readable
    // by the caller after the decoder has returned.
    if (rtcm->obs_complete ||
        (obs.n > 0 && std::fabs(time_diff_seconds(obs.data[0].time, rtcm->time)) > 1e-9)) {
        rtcm->obs_complete = 0;
        obs.n = 0;
    }
    // A satellite already in this epoch keeps its record, so further messages of the same epoch
    // add to it instead of creating a duplicate.
    for (int i = 0; i < obs.n; ++i) {
        if (obs.data[i].sat == sat) return i;
    }
    if (obs.n >= RTCM_OBS_CAPACITY) return -1;
    obs_record_t& rec = obs.data[obs.n];
    // The slot may still hold an older epoch's values, because starting an epoch only resets the
    // count.
    rec = obs_record_t{};
    rec.time = rtcm->time;
    rec.sat = static_cast<uint8_t>(sat);
    return obs.n++;
}

// Returns 1 when the lock indicator went down, or when it is zero twice running: from 5 to 3 gives
// 1, from 3 to 5 gives 0. It stores the new value, so call it once per satellite and slot for each
// observation; a second call would compare the value with itself.
uint8_t loss_of_lock(rtcm_ctl_t* rtcm, int sat, int slot, unsigned lock) {
    uint16_t& prev = rtcm->lock_prev[sat - 1][slot];
    const uint8_t lli = ((lock == 0 && prev == 0) || lock < prev) ? 1 : 0;
    prev = static_cast<uint16_t>(lock);
    return lli;
}

// Keeps a legacy phase-minus-range value continuous across its 1500-cycle rollover.
double adjust_phase(rtcm_ctl_t* rtcm, int sat, int slot, double cp) {
    double& prev = rtcm->phase_prev[sat - 1][slot];
    // Zero stands for no earlier phase, so the first value is taken as it is. Afterwards, with
    // prev = 700 and cp = -780, cp is below -50 and becomes 720.
    if (prev != 0.0) {
        if (cp < prev - 750.0) {
            cp += 1500.0;
        } else if (cp > prev + 750.0) {
            cp -= 1500.0;
        }
    }
    prev = cp;
    return cp;
}

uint8_t snr_byte(double cnr) {
    return (cnr <= 0.0 || cnr >= 255.5) ? 0 : static_cast<uint8_t>(cnr * 4.0 + 0.5);
}

// ---- legacy messages -----------------------------------------------------------------------

// Header of 1001-1004 (gps) or 1009-1012: the satellite count, or -1.
int decode_legacy_head(rtcm_ctl_t* rtcm, bool gps, int* sync) {
    const int type = get_type(rtcm);
    // The header sizes include the 24 frame bits: 64 header bits for GPS and 61 for GLONASS, whose
    // epoch field is three bits shorter. That difference also moves the fields after it.
    const int need = gps ? 88 : 85;
    if (frame_bits(rtcm) < need) {
        trace_log(2, "rtcm3 %d length error: len=%d\n", type, rtcm->len);
        return -1;
    }
    const uint8_t* buf = rtcm->frame_buf;
    const int staid = static_cast<int>(bits_get_unsigned(buf, 36, 12));
    const double t = bits_get_unsigned(buf, 48, gps ? 30 : 27) * 0.001;
    *sync = static_cast<int>(bits_get_unsigned(buf, gps ? 78 : 75, 1));
    const int nsat = static_cast<int>(bits_get_unsigned(buf, gps ? 79 : 76, 5));
    // The station is tested before the time is resolved, so a message from a rejected station
    // leaves rtcm->time alone.
    if (!test_staid(rtcm, staid)) return -1;
    if (gps) {
        resolve_week_time(rtcm, t);
    } else {
        resolve_glonass_time(rtcm, t);
    }
    const char* tt = header_time_text(rtcm);
    trace_log(
        4, gps ? "decode_head1001: time=%s nsat=%d sync=%d\n" : "decode_head1009: time=%s nsat=%d sync=%d\n",
        tt, nsat, *sync);
    text_append(rtcm, " staid=%4d %s nsat=%2d sync=%d", staid, tt, nsat, *sync);
    return nsat;
}

// Returns -1 on a header error, 0 when the sync flag announces more messages for the epoch, and 1
// otherwise. Only 1002 and 1004 have their satellite blocks stored; for 1001 and 1003 just the
// header is read.
int decode_legacy_gps(rtcm_ctl_t* rtcm, int type) {
    int sync = 0;
    const int nsat = decode_legacy_head(rtcm, true, &sync);
    if (nsat < 0) return -1;
    if (type == 1002 || type == 1004) {
        static const char* const kL2Code[4] = {"2X", "2P", "2D", "2W"};
        const bool dual = type == 1004;
        // One satellite takes 74 bits for L1 (6+1+24+20+7+8+8), and 1004 adds 51 for L2
        // (2+14+20+7+8).
        const int block = dual ? 125 : 74;
        const uint8_t* buf = rtcm->frame_buf;
        int i = 88;
        // The satellite count comes from the message, so each block is also checked against the
        // frame length; a short frame yields the blocks that fit.
        for (int j = 0; j < nsat && rtcm->obs.n < RTCM_OBS_CAPACITY && i + block <= frame_bits(rtcm);
             ++j, i += block) {
            int k = i;
            int prn = static_cast<int>(bits_get_unsigned(buf, k, 6));
            const int code1 = static_cast<int>(bits_get_unsigned(buf, k + 6, 1));
            const double pr1_raw = bits_get_unsigned(buf, k + 7, 24) * 0.02;
            const int ppr1 = bits_get_signed(buf, k + 31, 20);
            const unsigned lock1 = bits_get_unsigned(buf, k + 51, 7);
            const int amb = static_cast<int>(bits_get_unsigned(buf, k + 58, 8));
            const double cnr1 = bits_get_unsigned(buf, k + 66, 8) * 0.25;
            k += 74;
            int sys = SYS_GPS;
            // Numbers from 40 up carry SBAS satellites: 40 stands for PRN 120.
            if (prn >= 40) {
                sys = SYS_SBAS;
                prn += 80;
            }
            const int sat = sat_index_from_prn(sys, prn);
            if (sat == 0) {
                if (dual) {
                    trace_log(2, "rtcm3 1004 satellite number error: sys=%d prn=%d\n", sys, prn);
                } else {
                    trace_log(2, "rtcm3 1002 satellite number error: prn=%d\n", prn);
                }
                continue;
            }
            const int index = obs_index(rtcm, sat);
            if (index < 0) continue;
            obs_record_t& rec = rtcm->obs.data[index];
            // The pseudorange field is only the remainder within one light-millisecond; amb counts
            // the whole milliseconds to add.
            const double pr1 = pr1_raw + amb * kRangeMs;
            // -524288 is the lowest 20-bit value and marks an invalid phase. P[0] and L[0] are
            // then both left at zero, while the lock, signal strength and code are still stored.
            if (ppr1 != -524288) {
                rec.P[0] = pr1;
                // The phase is sent as a difference from the pseudorange in steps of 0.5 mm. It is
                // turned into cycles first, because adjust_phase works in cycles, and then added
                // to the pseudorange in cycles.
                rec.L[0] = pr1 / kLambdaL1 + adjust_phase(rtcm, sat, 0, ppr1 * 0.0005 / kLambdaL1);
            }
            rec.LLI[0] = loss_of_lock(rtcm, sat, 0, lock1);
            rec.SNR[0] = snr_byte(cnr1);
            rec.code[0] = obs_code_from_text(code1 ? "1P" : "1C", nullptr);
            if (!dual) continue;
            const int code2 = static_cast<int>(bits_get_unsigned(buf, k, 2));
            const int pr21 = bits_get_signed(buf, k + 2, 14);
            const int ppr2 = bits_get_signed(buf, k + 16, 20);
            const unsigned lock2 = bits_get_unsigned(buf, k + 36, 7);
            const double cnr2 = bits_get_unsigned(buf, k + 43, 8) * 0.25;
            // The L2 pseudorange is sent as a difference from L1 in steps of 0.02 m, with -8192,
            // the lowest 14-bit value, marking it invalid. The L2 phase below is likewise relative
            // to the L1 pseudorange, not to L2.
            if (pr21 != -8192) rec.P[1] = pr1 + pr21 * 0.02;
            if (ppr2 != -524288)
                rec.L[1] = pr1 / kLambdaL2 + adjust_phase(rtcm, sat, 1, ppr2 * 0.0005 / kLambdaL2);
            rec.LLI[1] = loss_of_lock(rtcm, sat, 1, lock2);
            rec.SNR[1] = snr_byte(cnr2);
            rec.code[1] = obs_code_from_text(kL2Code[code2], nullptr);
        }
        if (dual) rtcm->obs_complete = !sync;
    }
    return sync ? 0 : 1;
}

// GLONASS observations have no satellite index: the blocks are checked and dropped.
int decode_legacy_glonass(rtcm_ctl_t* rtcm, int type) {
    int sync = 0;
    const int nsat = decode_legacy_head(rtcm, false, &sync);
    if (nsat < 0) return -1;
    if (type == 1010 || type == 1012) {
        // Block sizes of the extended messages, 79 bits for L1 only and 130 with L2. They are
        // needed here only to step from one satellite number to the next.
        const int block = type == 1012 ? 130 : 79;
        int i = 85;
        for (int j = 0; j < nsat && i + block <= frame_bits(rtcm); ++j, i += block) {
            const int prn = static_cast<int>(bits_get_unsigned(rtcm->frame_buf, i, 6));
            if (type == 1012) {
                trace_log(2, "rtcm3 1012 satellite number error: sys=%d prn=%d\n", SYS_GLO, prn);
            } else {
                trace_log(2, "rtcm3 1010 satellite number error: prn=%d\n", prn);
            }
        }
        if (type == 1012) rtcm->obs_complete = !sync;
    }
    return sync ? 0 : 1;
}

// ---- MSM ----------------------------------------------------------------------------------

struct MsmHead {
    int sync;
    int nsat, nsig, ncell;
    uint8_t sats[64];  // satellite ids 1-64, mask order
    uint8_t sigs[32];  // signal ids 1-32, mask order
    uint8_t cellmask[kMsmMaxCells];
    int body;  // first bit after the cell mask
};

int decode_msm_head(rtcm_ctl_t* rtcm, const MsmSystem& system, MsmHead* h) {
    const int type = get_type(rtcm);
    const uint8_t* buf = rtcm->frame_buf;
    // The fixed header and the satellite and signal masks end at bit 192, so at least 193 bits are
    // needed before any of them is read.
    if (frame_bits(rtcm) <= 192) {
        trace_log(2, "rtcm3 %d length error: len=%d\n", type, rtcm->len);
        return -1;
    }
    const int staid = static_cast<int>(bits_get_unsigned(buf, 36, 12));
    if (system.sys == SYS_GLO) {
        // The GLONASS epoch field begins with a three-bit day of the week. It is skipped, and the
        // 27 bits after it hold the time of day in milliseconds.
        resolve_glonass_time(rtcm, bits_get_unsigned(buf, 51, 27) * 0.001);
    } else {
        double tow = bits_get_unsigned(buf, 48, 30) * 0.001;
        if (system.sys == SYS_CMP) tow += 14.0;  // BeiDou time runs 14 s behind GPS time
        // The added 14 s may pass the end of the week, which resolve_week_time absorbs: 604790
        // becomes 604804, and with tow_now = 3 that turns into second 4 of the current week.
        resolve_week_time(rtcm, tow);
    }
    h->sync = static_cast<int>(bits_get_unsigned(buf, 78, 1));
    const int iod = static_cast<int>(bits_get_unsigned(buf, 79, 3));
    h->nsat = h->nsig = h->ncell = 0;
    // The masks are read a word at a time: bit by bit they would cost more than the cells.
    for (int w = 0; w < 3; ++w) {
        // Words 0 and 1 are the 64-bit satellite mask and word 2 is the signal mask. The top bit
        // of each word is its lowest id, so ids come out in ascending order.
        const uint32_t mask = bits_get_unsigned(buf, 97 + 32 * w, 32);
        for (int k = 0; k < 32; ++k) {
            if (!(mask & (0x80000000u >> k))) continue;
            if (w < 2) {
                h->sats[h->nsat++] = static_cast<uint8_t>(32 * w + k + 1);
            } else {
                h->sigs[h->nsig++] = static_cast<uint8_t>(k + 1);
            }
        }
    }
    if (!test_staid(rtcm, staid)) return -1;
    // The masks alone could give up to 64 * 32 cells. This test must come before the cell mask is
    // read, since cellmask and the arrays of MsmValues hold only 64.
    if (h->nsat * h->nsig > kMsmMaxCells) {
        trace_log(2, "rtcm3 %d number of sats and sigs error: nsat=%d nsig=%d\n", type, h->nsat, h->nsig);
        return -1;
    }
    if (frame_bits(rtcm) < 193 + h->nsat * h->nsig) {
        trace_log(2, "rtcm3 %d length error: len=%d nsat=%d nsig=%d\n", type, rtcm->len, h->nsat, h->nsig);
        return -1;
    }
    const int ncells = h->nsat * h->nsig;
    for (int k = 0; k < ncells; k += 32) {
        // The last read takes just the bits that remain: 40 cells are read as 32 and then 8. The
        // first cell of a group is its highest bit, hence the shift by n - 1 - b.
        const int n = ncells - k < 32 ? ncells - k : 32;
        const uint32_t mask = bits_get_unsigned(buf, 193 + k, n);
        for (int b = 0; b < n; ++b) {
            h->cellmask[k + b] = static_cast<uint8_t>((mask >> (n - 1 - b)) & 1u);
            h->ncell += h->cellmask[k + b];
        }
    }
    h->body = 193 + h->nsat * h->nsig;
    const char* tt = header_time_text(rtcm);
    trace_log(4, "decode_head_msm: time=%s sys=%d staid=%d nsat=%d nsig=%d sync=%d iod=%d ncell=%d\n", tt,
              system.sys, staid, h->nsat, h->nsig, h->sync, iod, h->ncell);
    text_append(rtcm, " staid=%4d %s nsat=%2d nsig=%2d iod=%2d ncell=%2d sync=%d", staid, tt, h->nsat,
                h->nsig, iod, h->ncell, h->sync);
    return 0;
}

// The MSM data fields in physical units. Per-satellite arrays follow the order of MsmHead::sats;
// per-cell arrays hold only the cells set in the mask, packed, so their index is not the index
// into cellmask.
struct MsmValues {
    double range[64];  // per satellite: rough range (m), 0 when invalid
    double rate[64];   // per satellite: rough phase-range rate (m/s)
    double pr[kMsmMaxCells], cp[kMsmMaxCells], rr[kMsmMaxCells], cnr[kMsmMaxCells];
    unsigned lock[kMsmMaxCells];
    uint8_t half[kMsmMaxCells];
};

// Rewrites the constellation's row of sig_text with a list such as "L1C,L2W". An id without a
// known signal appears as its number in brackets.
void build_signal_text(rtcm_ctl_t* rtcm, int type, const MsmSystem& system, const MsmHead& h) {
    char* text = rtcm->sig_text[system.text_row];
    const size_t cap = sizeof rtcm->sig_text[0];
    size_t used = 0;
    text[0] = '\0';
    for (int k = 0; k < h.nsig; ++k) {
        const char* code = system.signals[h.sigs[k] - 1];
        // Built by hand: this runs for every MSM, and a formatted print per signal would cost
        // more than the rest of the decoding.
        char entry[8];
        size_t n = 0;
        if (k > 0) entry[n++] = ',';
        if (code[0] != '\0') {
            entry[n++] = 'L';
            entry[n++] = code[0];
            entry[n++] = code[1];
        } else {
            const int id = h.sigs[k];
            entry[n++] = '(';
            if (id >= 10) entry[n++] = static_cast<char>('0' + id / 10);
            entry[n++] = static_cast<char>('0' + id % 10);
            entry[n++] = ')';
            trace_log(2, "rtcm3 %d: unknown signal id=%2d\n", type, id);
        }
        // An entry that would not leave room for the terminator is dropped whole, so the text
        // never ends in half a code.
        if (used + n > cap - 1) continue;
        std::memcpy(text + used, entry, n);
        used += n;
        text[used] = '\0';
    }
    trace_log(3, "rtcm3 %d: signals=%s\n", type, text);
}

void store_msm_cells(rtcm_ctl_t* rtcm, int type, const MsmSystem& system, const MsmHead& h,
                     const MsmValues& v) {
    build_signal_text(rtcm, type, system, h);

    // One slot per frequency number 1-3; the highest-priority code of each takes it.
    uint8_t code[32] = {};
    int slot[32];
    double lambda[32] = {};
    int best[FREQ_SLOTS] = {0, 0, 0};
    int holder[FREQ_SLOTS] = {-1, -1, -1};
    for (int k = 0; k < h.nsig; ++k) {
        // A slot of -1 means the signal is not stored. It stays that way for an unknown code, a
        // frequency number outside the slots, or a priority that does not beat the current holder.
        slot[k] = -1;
        int freq = 0;
        code[k] = obs_code_from_text(system.signals[h.sigs[k] - 1], &freq);
        if (code[k] == 0) continue;
        const double hz = carrier_frequency(freq);
        if (hz > 0.0) lambda[k] = SPEED_OF_LIGHT / hz;
        // BeiDou frequency numbers 5 and 4 are moved to slots 2 and 3. This comes after the
        // wavelength is computed, which needs the original number.
        if (system.sys == SYS_CMP) {
            if (freq == 5) {
                freq = 2;
            } else if (freq == 4) {
                freq = 3;
            }
        }
        if (freq < 1 || freq > FREQ_SLOTS) continue;
        const int prio = obs_code_priority(system.sys, code[k], rtcm->rcv_opt);
        // Best starts at 0, so a signal of priority 0 gets no slot, and on equal priority the
        // earlier signal stays. The loser's slot is set back to -1, so two signals cannot write to
        // the same place.
        if (prio > best[freq - 1]) {
            if (holder[freq - 1] >= 0) slot[holder[freq - 1]] = -1;
            holder[freq - 1] = k;
            best[freq - 1] = prio;
            slot[k] = freq - 1;
        }
    }
    for (int k = 0; k < h.nsig; ++k) {
        if (code[k] != 0 && slot[k] < 0) {
            trace_log(2, "rtcm msm: no space in obs data sys=%d code=%d\n", system.sys, code[k]);
        }
    }

    int cell = 0;
    for (int j = 0; j < h.nsat; ++j) {
        // QZSS satellite ids start at 1 in the mask but at PRN 193 in the numbering.
        const int prn = h.sats[j] + (system.sys == SYS_QZS ? 192 : 0);
        const int sat = sat_index_from_prn(system.sys, prn);
        int index = -1;
        if (sat == 0) {
            trace_log(2, "rtcm3 %d satellite error: prn=%d\n", type, prn);
        } else {
            index = obs_index(rtcm, sat);
        }
        for (int k = 0; k < h.nsig; ++k) {
            if (!h.cellmask[j * h.nsig + k]) continue;
            // The counter must advance for every cell in the mask, even one that is then skipped.
            // Otherwise the later cells would take their neighbours' values.
            const int c = cell++;
            if (index < 0 || slot[k] < 0) continue;
            obs_record_t& rec = rtcm->obs.data[index];
            const int s = slot[k];
            const double range = v.range[j];
            if (range != 0.0 && v.pr[c] > kPresent) rec.P[s] = range + v.pr[c];
            if (range != 0.0 && v.cp[c] > kPresent && lambda[k] > 0.0)
                rec.L[s] = (range + v.cp[c]) / lambda[k];
            if (v.rr[c] > kPresent && lambda[k] > 0.0) {
                // A growing range means a negative Doppler shift, hence the minus sign on the
                // rate.
                rec.D[s] = static_cast<float>(-(v.rate[j] + v.rr[c]) / lambda[k]);
            }
            // Bit 0 of LLI reports the loss of lock and bit 1 the half-cycle ambiguity flag.
            rec.LLI[s] = static_cast<uint8_t>(loss_of_lock(rtcm, sat, s, v.lock[c]) | (v.half[c] ? 2 : 0));
            // The widest field gives 1023 * 0.0625 * 4 = 255.75, which is cut to 255 and fits the
            // byte.
            rec.SNR[s] = static_cast<uint8_t>(v.cnr[c] * 4.0);
            rec.code[s] = code[k];
        }
    }
}

// MSM4 to MSM7 share one layout that differs in field widths: 6 and 7 have finer resolution, 5 and
// 7 add the rates. For MSM1 to MSM3 only the header is decoded and no observations are stored.
int decode_msm(rtcm_ctl_t* rtcm, int type) {
    const MsmSystem system = msm_system(type);
    const int msm = type % 10;
    MsmHead h;
    if (decode_msm_head(rtcm, system, &h) < 0) return -1;
    if (msm >= 4) {
        const bool extended = msm == 5 || msm == 7;
        const bool high = msm >= 6;
        // Per satellite there are 8 + 10 bits, plus 4 + 14 when extended. Per cell there are
        // 15+22+4+1+6 = 48, or 20+24+10+1+10 = 65 for high resolution, plus 15 for the rate.
        const int sat_bits = extended ? 36 : 18;
        const int cell_bits = (high ? 65 : 48) + (extended ? 15 : 0);
        // Checks the whole body once, so the reads below need no length tests of their own. The
        // widths above must therefore stay in step with those reads.
        if (h.body + h.nsat * sat_bits + h.ncell * cell_bits > frame_bits(rtcm)) {
            trace_log(2, "rtcm3 %d length error: nsat=%d ncell=%d len=%d\n", type, h.nsat, h.ncell,
                      rtcm->len);
            return -1;
        }
        const uint8_t* buf = rtcm->frame_buf;
        MsmValues v;
        // The data is sent field by field, not satellite by satellite: each loop reads one field
        // for all satellites or cells and leaves i at the start of the next, so the order of the
        // loops is the layout.
        int i = h.body;
        for (int j = 0; j < h.nsat; ++j, i += 8) {
            const unsigned ms = bits_get_unsigned(buf, i, 8);
            // The rough range is whole milliseconds here and 1/1024 milliseconds below: 70 and 512
            // give 70.5 ms. 255 marks it invalid; the resulting zero keeps the fraction from being
            // added and later blocks the range and phase.
            v.range[j] = ms != 255 ? ms * kRangeMs : 0.0;
            v.rate[j] = 0.0;
        }
        if (extended) i += 4 * h.nsat;  // extended satellite info: GLONASS channels, not used here
        for (int j = 0; j < h.nsat; ++j, i += 10) {
            const unsigned frac = bits_get_unsigned(buf, i, 10);
            if (v.range[j] != 0.0) v.range[j] += frac * kP2_10 * kRangeMs;
        }
        if (extended) {
            for (int j = 0; j < h.nsat; ++j, i += 14) {
                const int rate = bits_get_signed(buf, i, 14);
                if (rate != -8192) v.rate[j] = rate;
            }
        }
        const int pr_bits = high ? 20 : 15, cp_bits = high ? 24 : 22, lock_bits = high ? 10 : 4;
        const int cnr_bits = high ? 10 : 6;
        const double pr_scale = high ? kP2_29 : kP2_24, cp_scale = high ? kP2_31 : kP2_29;
        const double cnr_scale = high ? 0.0625 : 1.0;
        // The most negative value of a field marks it invalid, so it depends on the width: -16384
        // for 15 bits and -524288 for 20.
        const int pr_invalid = -(1 << (pr_bits - 1)), cp_invalid = -(1 << (cp_bits - 1));
        for (int c = 0; c < h.ncell; ++c, i += pr_bits) {
            const int pr = bits_get_signed(buf, i, pr_bits);
            v.pr[c] = pr != pr_invalid ? pr * pr_scale * kRangeMs : kAbsent;
        }
        for (int c = 0; c < h.ncell; ++c, i += cp_bits) {
            const int cp = bits_get_signed(buf, i, cp_bits);
            v.cp[c] = cp != cp_invalid ? cp * cp_scale * kRangeMs : kAbsent;
        }
        for (int c = 0; c < h.ncell; ++c, i += lock_bits) v.lock[c] = bits_get_unsigned(buf, i, lock_bits);
        for (int c = 0; c < h.ncell; ++c, ++i) v.half[c] = static_cast<uint8_t>(bits_get_unsigned(buf, i, 1));
        for (int c = 0; c < h.ncell; ++c, i += cnr_bits)
            v.cnr[c] = bits_get_unsigned(buf, i, cnr_bits) * cnr_scale;
        // Marks all the rates absent first, so messages without them, and single invalid cells,
        // store no Doppler.
        for (int c = 0; c < h.ncell; ++c) v.rr[c] = kAbsent;
        if (extended) {
            for (int c = 0; c < h.ncell; ++c, i += 15) {
                const int rr = bits_get_signed(buf, i, 15);
                if (rr != -16384) v.rr[c] = rr * 0.0001;
            }
        }
        store_msm_cells(rtcm, type, system, h, v);
    }
    rtcm->obs_complete = !h.sync;
    return h.sync ? 0 : 1;
}

// The last digit picks MSM1 to MSM7, so numbers between the blocks, such as 1078 to 1080, are
// refused.
bool is_msm(int type) {
    if (type < 1071 || type > 1127) return false;
    const int n = type % 10;
    return n >= 1 && n <= 7;
}

bool is_unsupported(int type) {
    return (type >= 1021 && type <= 1027) || (type >= 1030 && type <= 1032) || type == 1034 || type == 1035 ||
           (type >= 1037 && type <= 1039) || type == 1230;
}

// Replaces the reference time with the system clock, cut to a whole second. decode_rtcm3 does this
// before dispatch, so the week and day are resolved against the clock and not the previous
// message.
void set_realtime_input(rtcm_ctl_t* rtcm) {
    int week = 0;
    const double tow = time_to_gps_week(utc_to_gpst(time_now()), &week);
    rtcm->time = gps_week_to_time(week, std::floor(tow));
}

}  // namespace

// Returns 1 to accept the message and 0 to refuse it. The -STA= option is checked first, so a
// station it filters out cannot change rtcm->staid.
int test_staid(rtcm_ctl_t* rtcm, int staid) {
    const int type = get_type(rtcm);
    if (const char* p = std::strstr(rtcm->rcv_opt, "-STA=")) {
        int wanted = 0;
        if (std::sscanf(p, "-STA=%d", &wanted) == 1 && staid != wanted) return 0;
    }
    // A station is adopted when none is set or the last epoch is complete, so a change of station
    // cannot mix two stations in one epoch.
    if (rtcm->staid == 0 || rtcm->obs_complete) {
        rtcm->staid = staid;
    } else if (staid != rtcm->staid) {
        trace_log(2, "rtcm3 %d staid invalid id=%d %d\n", type, staid, rtcm->staid);
        // The message that does not match is refused, but forgetting the station lets the next
        // message set a new one.
        rtcm->staid = 0;
        return 0;
    }
    return 1;
}

// Passes one frame to the decoder for its message number and returns that decoder's result, where
// a negative value means an error. Unsupported and unknown types return 0.
int decode_rtcm3(rtcm_ctl_t* rtcm) {
    if (rtcm->len < 5) {
        // The body cannot hold a message number: reading one would take the CRC bytes.
        trace_log(2, "rtcm3 length error: len=%d\n", rtcm->len);
        return -1;
    }
    const int type = get_type(rtcm);
    trace_log(3, "decode_rtcm3: len=%3d type=%d\n", rtcm->len, type);
    if (rtcm->msg_text_on)
        std::snprintf(rtcm->msg_text, sizeof rtcm->msg_text, "RTCM %4d (%4d):", type, rtcm->len);
    if (std::strstr(rtcm->rcv_opt, "-RT_INP")) set_realtime_input(rtcm);

    int result = 0;
    if (type >= 1001 && type <= 1004) {
        result = decode_legacy_gps(rtcm, type);
    } else if (type >= 1009 && type <= 1012) {
        result = decode_legacy_glonass(rtcm, type);
    } else if (is_msm(type)) {
        result = decode_msm(rtcm, type);
    } else if ((type >= 1005 && type <= 1008) || type == 1033) {
        result = decode_station(rtcm, type);
    } else if (type == 1019 || type == 1020 || type == 1042 || type == 1044 || type == 1045 || type == 1046 ||
               type == 63) {
        result = decode_ephemeris(rtcm, type);
    } else if ((type >= 1057 && type <= 1068) || (type >= 1240 && type <= 1263)) {
        result = decode_ssr(rtcm, type);
    } else if (is_unsupported(type)) {
        trace_log(2, "rtcm3 %d: not supported message\n", type);
    }
    if (result >= 0) {
        if (type >= 1001 && type <= 1299) {
            // Messages 1001 to 1299 are counted at index 1 to 299, and other numbers, such as 63,
            // share index 0. Messages that failed to decode are not counted.
            ++rtcm->count3[type - 1000];
        } else {
            ++rtcm->count3[0];
        }
    }
    return result;
}

}  // namespace korvane::clas
