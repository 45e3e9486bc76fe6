// The RTCM 3 message encoder: the dispatch, MSM1-7, the legacy observation messages and the
// station messages. Ephemerides and SSR corrections are in rtcm_encode_nav.cpp.
//
// Every field is written through FieldWriter, which never writes past the frame buffer, and
// every value reaches its field through a range check: a value that does not fit is sent as the
// field's invalid value (with a level-2 trace) or, where the field has none, the message is
// refused.
#include <bit>
#include <cmath>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/rtcm.h"
#include "clas/codecs/rtcm_internal.h"

namespace korvane::clas {

using namespace rtcm_detail;

namespace {

constexpr double kRoughRangeMax = 76447076.79;  // 255 ms of range (m)
constexpr double kFineRangeMax = 292.7;         // fine pseudorange (m)
constexpr double kFinePhaseMax = 1171.0;        // fine phase range (m)
constexpr double kFineRateMax = 1.6384;         // fine phase-range rate (m/s)
constexpr double kFineRateUnit = 0.0001;        // m/s
constexpr double kTwo24 = 16777216.0, kTwo29 = 536870912.0, kTwo31 = 2147483648.0;
constexpr double kMoscowOffset = 10800.0;  // Moscow time leads UTC by three hours
constexpr int kMsmMaxCells = 64;
constexpr int kMaxBody = 1023;  // bytes of a frame's body

double wavelength(int freq) {
    const double hz = carrier_frequency(freq);
    return hz > 0.0 ? SPEED_OF_LIGHT / hz : 0.0;
}

// The block's epoch as text for an overflow trace; only built when the trace is written.
const char* epoch_text(const rtcm_ctl_t* rtcm) { return trace_enabled(2) ? time_text(rtcm->time, 0) : ""; }

// Seconds of the GPS week of t.
double gps_seconds(gnss_time_t t) { return time_to_gps_week(t, nullptr); }

// Seconds of the day in Moscow time, and the day of the week, of a GPS time.
double moscow_seconds_of_day(gnss_time_t t, int* day_of_week) {
    const double tow = gps_seconds(time_add_seconds(gpst_to_utc(t), kMoscowOffset));
    const int day = static_cast<int>(std::floor(tow / 86400.0));
    if (day_of_week) *day_of_week = day;
    return tow - day * 86400.0;
}

// Milliseconds of an epoch field; a time that rounds past the field's top wraps like the
// week does.
int64_t epoch_ms(double seconds, int64_t period_ms) {
    int64_t ms = nearest_wrapped(seconds * 1000.0);
    return ms >= period_ms ? ms - period_ms : ms;
}

// ---- lock bookkeeping ----------------------------------------------------------------------

// Lock time (s) of a signal at the record's time: a lost lock (LLI bit 0) or a signal never
// seen before starts it anew.
double legacy_lock_time(rtcm_ctl_t* rtcm, const obs_record_t& rec, int slot) {
    gnss_time_t& start = rtcm->lock_time[rec.sat - 1][slot];
    if ((rec.LLI[slot] & 1) || start.time == 0) start = rec.time;
    return time_diff_seconds(rec.time, start);
}

}  // namespace

namespace rtcm_detail {

int lock_indicator_4bit(double t) {
    if (!(t >= 0.032)) return 0;
    for (int k = 1; k <= 14; ++k) {
        if (t < std::ldexp(0.032, k)) return k;
    }
    return 15;
}

int lock_indicator_10bit(double t) {
    if (!(t >= 0.0)) return 0;
    if (t >= 67108.864) return 704;
    const int64_t ms = static_cast<int64_t>(t * 1000.0);
    if (ms < 64) return static_cast<int>(ms);
    // Each doubling range [2^n, 2^(n+1)) ms holds 32 indicators of 2^(n-5) ms.
    const int n = std::bit_width(static_cast<uint64_t>(ms)) - 1;
    const int64_t step = int64_t{1} << (n - 5);
    return static_cast<int>((ms + (32 * (n - 4) - 32) * step) / step);
}

int lock_indicator_7bit(double t) {
    if (!(t >= 0.0)) return 0;
    if (t >= 937.0) return 127;
    const int s = static_cast<int>(t);
    if (s < 24) return s;
    if (s < 72) return (s + 24) / 2;
    if (s < 168) return (s + 120) / 4;
    if (s < 360) return (s + 408) / 8;
    if (s < 744) return (s + 1176) / 16;
    return (s + 3096) / 32;
}

int code_to_msm_signal(int sys, int code, int* freq) {
    if (freq) *freq = 0;
    const char* const* table = msm_signal_table(sys);
    int f = 0;
    const char* text = obs_code_to_text(code, &f);
    if (table == nullptr || text[0] == '\0') return 0;
    if (sys == SYS_GPS) {
        // Encrypted and military tracking of L1 and L2 goes out as the P-code signal.
        if (!std::strcmp(text, "1Y") || !std::strcmp(text, "1M") || !std::strcmp(text, "1N")) {
            text = "1P";
        } else if (!std::strcmp(text, "2D") || !std::strcmp(text, "2Y") || !std::strcmp(text, "2M") ||
                   !std::strcmp(text, "2N")) {
            text = "2P";
        }
    }
    if (sys == SYS_CMP) {
        if (f == 5) {
            f = 2;
        } else if (f == 4) {
            f = 3;
        }
    }
    for (int id = 1; id <= 32; ++id) {
        if (!std::strcmp(table[id - 1], text)) {
            if (freq) *freq = f;
            return id;
        }
    }
    return 0;
}

}  // namespace rtcm_detail

// ---- MSM -------------------------------------------------------------------------------------

namespace {

struct MsmSystemInfo {
    int base;        // message number of MSM0
    int prn_offset;  // PRN of satellite-mask position 0
};

bool msm_system_info(int sys, MsmSystemInfo* info) {
    switch (sys) {
        case SYS_GPS:
            return *info = {1070, 0}, true;
        case SYS_GLO:
            return *info = {1080, 0}, true;
        case SYS_GAL:
            return *info = {1090, 0}, true;
        case SYS_SBAS:
            return *info = {1100, 119}, true;
        case SYS_QZS:
            return *info = {1110, 192}, true;
        case SYS_CMP:
            return *info = {1120, 0}, true;
        default:
            return false;
    }
}

// Satellite-mask position 1-64 of a record of the system, 0 for another system or a PRN
// outside the mask.
int msm_position(const obs_record_t& rec, int sys, const MsmSystemInfo& info) {
    int prn = 0;
    if (sat_system_of(rec.sat, &prn) != sys) return 0;
    const int pos = prn - info.prn_offset;
    return pos >= 1 && pos <= 64 ? pos : 0;
}

uint32_t signal_bit(int id) { return 0x80000000u >> (id - 1); }  // id 1 is the first bit sent

// The signals of each satellite-mask position over the whole epoch: what splits an epoch of more
// than 64 cells into messages.
struct MsmEpoch {
    uint32_t sigs[65];  // by mask position, as sent (signal id 1 the top bit)
};

void msm_epoch(const rtcm_ctl_t* rtcm, int sys, const MsmSystemInfo& info, MsmEpoch* e) {
    std::memset(e->sigs, 0, sizeof e->sigs);
    for (int i = 0; i < rtcm->obs.n; ++i) {
        const obs_record_t& rec = rtcm->obs.data[i];
        const int pos = msm_position(rec, sys, info);
        if (pos == 0) continue;
        for (int f = 0; f < FREQ_SLOTS; ++f) {
            if (const int id = code_to_msm_signal(sys, rec.code[f], nullptr)) e->sigs[pos] |= signal_bit(id);
        }
    }
}

// The satellites, signals and cell values of one message (mask positions first..last).
struct MsmCells {
    int nsat, nsig, ncell;
    uint64_t sat_mask;
    uint32_t sig_mask;
    uint8_t cell_mask[kMsmMaxCells];  // by satellite number x nsig + signal number
    // per satellite number
    double rough_range[64];  // m, 0 = none
    double rough_rate[64];   // m/s, whole
    // per cell, in cell order
    double pr[kMsmMaxCells], cp[kMsmMaxCells], rr[kMsmMaxCells];
    bool pr_ok[kMsmMaxCells], cp_ok[kMsmMaxCells], rr_ok[kMsmMaxCells];
    double lock[kMsmMaxCells];  // s
    uint8_t half[kMsmMaxCells];
    double cnr[kMsmMaxCells];  // dB-Hz
};

// Fills the cells of the records of the system whose mask position lies in first..last.
void msm_fill_cells(rtcm_ctl_t* rtcm, int sys, const MsmSystemInfo& info, const MsmEpoch& e, int first,
                    int last, MsmCells* c) {
    int sat_number[65] = {};
    int sig_number[33] = {};
    c->nsat = c->nsig = c->ncell = 0;
    c->sat_mask = 0;
    c->sig_mask = 0;
    for (int pos = first; pos <= last; ++pos) {
        if (!e.sigs[pos]) continue;
        sat_number[pos] = ++c->nsat;
        c->sat_mask |= uint64_t{1} << (64 - pos);
        c->sig_mask |= e.sigs[pos];
    }
    for (int id = 1; id <= 32; ++id) {
        if (c->sig_mask & signal_bit(id)) sig_number[id] = ++c->nsig;
    }
    // The record and slot that make each cell: the first in record order.
    int16_t source[kMsmMaxCells];
    uint8_t source_slot[kMsmMaxCells];
    std::memset(c->cell_mask, 0, sizeof c->cell_mask);
    for (int j = 0; j < c->nsat; ++j) c->rough_range[j] = c->rough_rate[j] = 0.0;
    bool have_range[64] = {}, have_rate[64] = {};
    for (int i = 0; i < rtcm->obs.n; ++i) {
        const obs_record_t& rec = rtcm->obs.data[i];
        const int pos = msm_position(rec, sys, info);
        if (pos < first || pos > last || sat_number[pos] == 0) continue;
        const int j = sat_number[pos] - 1;
        for (int f = 0; f < FREQ_SLOTS; ++f) {
            int freq = 0;
            const int id = code_to_msm_signal(sys, rec.code[f], &freq);
            if (id == 0) continue;
            const int k = j * c->nsig + sig_number[id] - 1;
            if (!c->cell_mask[k]) {
                c->cell_mask[k] = 1;
                source[k] = static_cast<int16_t>(i);
                source_slot[k] = static_cast<uint8_t>(f);
            }
            int64_t q = 0;
            if (!have_range[j] && rec.P[f] != 0.0 &&
                nearest_in(rec.P[f] / kRangeMs * 1024.0, INT32_MIN, INT32_MAX, &q)) {
                c->rough_range[j] = static_cast<double>(q) * kRangeMs / 1024.0;
                have_range[j] = true;
            }
            const double lambda = wavelength(freq);
            if (!have_rate[j] && rec.D[f] != 0.0 &&
                nearest_in(-rec.D[f] * lambda, INT32_MIN, INT32_MAX, &q)) {
                c->rough_rate[j] = static_cast<double>(q);
                have_rate[j] = true;
            }
        }
    }
    for (int k = 0; k < c->nsat * c->nsig; ++k) {
        if (!c->cell_mask[k]) continue;
        const int cell = c->ncell++;
        const int j = k / c->nsig;
        obs_record_t& rec = rtcm->obs.data[source[k]];
        const int f = source_slot[k];
        int freq = 0;
        code_to_msm_signal(sys, rec.code[f], &freq);
        const double lambda = wavelength(freq);
        const double range = c->rough_range[j];
        c->pr_ok[cell] = rec.P[f] != 0.0;
        c->pr[cell] = rec.P[f] - range;
        const bool phase = rec.L[f] != 0.0 && lambda > 0.0 && std::isfinite(rec.L[f]);
        const double phi = phase ? rec.L[f] * lambda - range : 0.0;
        c->rr_ok[cell] = rec.D[f] != 0.0 && lambda > 0.0;
        c->rr[cell] = -rec.D[f] * lambda - c->rough_rate[j];

        // The phase range goes out relative to a whole-cycle offset that stays put while the
        // lock holds, so that the fine field keeps its range; a lost lock or a jump beyond the
        // field moves the offset and restarts the lock time.
        double& offset = rtcm->phase_prev[rec.sat - 1][f];
        gnss_time_t& start = rtcm->lock_time[rec.sat - 1][f];
        if ((rec.LLI[f] & 1) || !(std::fabs(phi - offset) <= kFinePhaseMax)) {
            int64_t cycles = 0;
            offset = lambda > 0.0 && nearest_in(phi / lambda, -(int64_t{1} << 52), int64_t{1} << 52, &cycles)
                         ? static_cast<double>(cycles) * lambda
                         : 0.0;
            start = rec.time;
        } else if (start.time == 0) {
            start = rec.time;
        }
        c->cp_ok[cell] = phase;
        c->cp[cell] = phi - offset;
        c->lock[cell] = time_diff_seconds(rec.time, start);
        c->half[cell] = (rec.LLI[f] & 2) ? 1 : 0;
        c->cnr[cell] = rec.SNR[f] * 0.25;
    }
}

struct MsmLayout {
    bool integer_ms, extended;  // satellite fields beyond the modulo
    int pr_bits, cp_bits, lock_bits;
    bool half;
    int cnr_bits;
    bool fine_rate;
};

// MSM1 to MSM7.
constexpr MsmLayout kMsmLayouts[8] = {
    {},
    {false, false, 15, 0, 0, false, 0, false},
    {false, false, 0, 22, 4, true, 0, false},
    {false, false, 15, 22, 4, true, 0, false},
    {true, false, 15, 22, 4, true, 6, false},
    {true, true, 15, 22, 4, true, 6, true},
    {true, false, 20, 24, 10, true, 10, false},
    {true, true, 20, 24, 10, true, 10, true},
};

// A fine value in units of `scale` per metre, or the field's invalid value when it is none, does
// not fit, or exceeds `limit` (the last two with the trace).
int64_t fine_field(const rtcm_ctl_t* rtcm, bool ok, double x, double scale, double limit, int bits,
                   const char* overflow_trace) {
    const int64_t invalid = -(int64_t{1} << (bits - 1));
    if (!ok) return invalid;
    int64_t v = 0;
    if (std::fabs(x) > limit || !nearest_in(x * scale, invalid + 1, -invalid - 1, &v)) {
        trace_log(2, overflow_trace, epoch_text(rtcm), x);
        return invalid;
    }
    return v;
}

void msm_body(rtcm_ctl_t* rtcm, int sys, const MsmLayout& m, const MsmCells& c) {
    FieldWriter w{rtcm};
    int64_t rough[64];
    bool rough_ok[64];
    for (int j = 0; j < c.nsat; ++j) {
        const double r = c.rough_range[j];
        rough_ok[j] =
            r > 0.0 && r <= kRoughRangeMax && nearest_in(r / kRangeMs * 1024.0, 0, 255 * 1024, &rough[j]);
        if (r != 0.0 && !rough_ok[j])
            trace_log(2, "msm rough range overflow %s rrng=%.3f\n", epoch_text(rtcm), r);
    }
    if (m.integer_ms) {
        for (int j = 0; j < c.nsat; ++j) w.put(8, rough_ok[j] ? rough[j] >> 10 : 255);
    }
    if (m.extended) {
        // The extended information carries a GLONASS frequency channel; no GLONASS satellite
        // has an index here, so GLONASS sends "unknown" (15).
        for (int j = 0; j < c.nsat; ++j) w.put(4, sys == SYS_GLO ? 15 : 0);
    }
    for (int j = 0; j < c.nsat; ++j) w.put(10, rough_ok[j] ? rough[j] & 0x3FF : 0);
    if (m.extended) {
        for (int j = 0; j < c.nsat; ++j) {
            int64_t rate = 0;
            if (!nearest_in(c.rough_rate[j], -8191, 8191, &rate)) {
                trace_log(2, "msm rough phase-range-rate overflow %s rrate=%.4f\n", epoch_text(rtcm),
                          c.rough_rate[j]);
                rate = -8192;
            }
            w.put(14, rate);
        }
    }
    const bool high = m.pr_bits == 20;
    if (m.pr_bits) {
        const double scale = (high ? kTwo29 : kTwo24) / kRangeMs;
        const char* trace = high ? "msm fine pseudorange ext overflow %s psrng=%.3f\n"
                                 : "msm fine pseudorange overflow %s psrng=%.3f\n";
        for (int k = 0; k < c.ncell; ++k)
            w.put(m.pr_bits, fine_field(rtcm, c.pr_ok[k], c.pr[k], scale, kFineRangeMax, m.pr_bits, trace));
    }
    if (m.cp_bits) {
        const double scale = (m.cp_bits == 24 ? kTwo31 : kTwo29) / kRangeMs;
        const char* trace = m.cp_bits == 24 ? "msm fine phase-range ext overflow %s phrng=%.3f\n"
                                            : "msm fine phase-range overflow %s phrng=%.3f\n";
        for (int k = 0; k < c.ncell; ++k)
            w.put(m.cp_bits, fine_field(rtcm, c.cp_ok[k], c.cp[k], scale, kFinePhaseMax, m.cp_bits, trace));
    }
    for (int k = 0; k < c.ncell && m.lock_bits; ++k)
        w.put(m.lock_bits,
              m.lock_bits == 4 ? lock_indicator_4bit(c.lock[k]) : lock_indicator_10bit(c.lock[k]));
    for (int k = 0; k < c.ncell && m.half; ++k) w.put(1, c.half[k]);
    if (m.cnr_bits) {
        // A strength beyond the field is sent as the field's top, never wrapped.
        const int64_t top = (int64_t{1} << m.cnr_bits) - 1;
        const double scale = m.cnr_bits == 10 ? 16.0 : 1.0;
        for (int k = 0; k < c.ncell; ++k) {
            int64_t v = 0;
            if (!nearest_in(c.cnr[k] * scale, 0, top, &v)) v = c.cnr[k] > 0.0 ? top : 0;
            w.put(m.cnr_bits, v);
        }
    }
    if (m.fine_rate) {
        for (int k = 0; k < c.ncell; ++k)
            w.put(15, fine_field(rtcm, c.rr_ok[k], c.rr[k], 1.0 / kFineRateUnit, kFineRateMax, 15,
                                 "msm fine phase-range-rate overflow %s rate=%.3f\n"));
    }
}

// Writes the header of one message of the epoch (mask positions first..last) and fills its
// cells; the bit after the header, 0 for a system without MSM.
int msm_header_cells(int msm, rtcm_ctl_t* rtcm, int sys, int sync, const MsmEpoch& e, int first, int last,
                     MsmCells* c) {
    MsmSystemInfo info{};
    if (!msm_system_info(sys, &info)) return 0;
    msm_fill_cells(rtcm, sys, info, e, first, last, c);
    int64_t epoch = 0;
    if (sys == SYS_GLO) {
        int day = 0;
        const double tod = moscow_seconds_of_day(rtcm->time, &day);
        epoch = (int64_t{day} << 27) + epoch_ms(tod, 86400000);
    } else if (sys == SYS_CMP) {
        epoch = epoch_ms(time_to_bdt_week(gpst_to_bdt(rtcm->time), nullptr), 604800000);
    } else {
        epoch = epoch_ms(gps_seconds(rtcm->time), 604800000);
    }
    FieldWriter w{rtcm};
    w.put(12, info.base + msm);
    w.put(12, rtcm->staid);
    w.put(30, epoch);
    w.put(1, sync);
    w.put(3, rtcm->seqno);
    w.put(7, 0);  // reserved
    w.put(2, 0);  // clock steering
    w.put(2, 0);  // external clock
    w.put(1, 0);  // divergence-free smoothing
    w.put(3, 0);  // smoothing interval
    w.put(32, static_cast<int64_t>(c->sat_mask >> 32));
    w.put(32, static_cast<int64_t>(c->sat_mask & 0xFFFFFFFFu));
    w.put(32, c->sig_mask);
    for (int k = 0; k < c->nsat * c->nsig; ++k) w.put(1, c->cell_mask[k]);
    return rtcm->bit_pos;
}

}  // namespace

namespace rtcm_detail {

int encode_msm(rtcm_ctl_t* rtcm, int msm, int sys, int sync) {
    trace_log(3, "encode_msm%d: sys=%d sync=%d\n", msm, sys, sync);
    MsmSystemInfo info{};
    if (msm < 1 || msm > 7 || !msm_system_info(sys, &info)) return 0;
    MsmEpoch e;
    msm_epoch(rtcm, sys, info, &e);
    // An epoch of more than 64 cells goes out as consecutive messages, satellites in mask order,
    // each with the signals of its own satellites; all but the last carry the multiple-message
    // flag. Every message but the last is framed here; gen_rtcm3 frames the last.
    MsmCells c;
    int first = 1;
    while (true) {
        uint32_t sigs = 0;
        int n = 0, last = first - 1, next = 65;
        for (int pos = first; pos <= 64; ++pos) {
            if (!e.sigs[pos]) continue;
            const uint32_t joined = sigs | e.sigs[pos];
            if ((n + 1) * std::popcount(joined) > kMsmMaxCells) {
                next = pos;
                break;
            }
            sigs = joined;
            ++n;
            last = pos;
        }
        const bool final = next == 65;
        if (final) last = 64;
        msm_header_cells(msm, rtcm, sys, final ? sync : 1, e, first, last, &c);
        msm_body(rtcm, sys, kMsmLayouts[msm], c);
        if (FieldWriter{rtcm}.overflowed() || (!final && !rtcm3_frame_close_at(rtcm, rtcm->frame_bytes))) {
            trace_log(2, "rtcm3 %d: the messages of the epoch do not fit the frame buffer\n",
                      info.base + msm);
            return 0;
        }
        if (final) return 1;
        rtcm3_frame_open(rtcm);
        first = next;
    }
}

int encode_msm1(rtcm_ctl_t* rtcm, int sys, int sync) { return encode_msm(rtcm, 1, sys, sync); }
int encode_msm2(rtcm_ctl_t* rtcm, int sys, int sync) { return encode_msm(rtcm, 2, sys, sync); }
int encode_msm3(rtcm_ctl_t* rtcm, int sys, int sync) { return encode_msm(rtcm, 3, sys, sync); }
int encode_msm4(rtcm_ctl_t* rtcm, int sys, int sync) { return encode_msm(rtcm, 4, sys, sync); }
int encode_msm5(rtcm_ctl_t* rtcm, int sys, int sync) { return encode_msm(rtcm, 5, sys, sync); }
int encode_msm6(rtcm_ctl_t* rtcm, int sys, int sync) { return encode_msm(rtcm, 6, sys, sync); }
int encode_msm7(rtcm_ctl_t* rtcm, int sys, int sync) { return encode_msm(rtcm, 7, sys, sync); }

}  // namespace rtcm_detail

// ---- legacy observations -----------------------------------------------------------------------

namespace rtcm_detail {

int encode_head(int type, rtcm_ctl_t* rtcm, int sys, int sync, int nsat) {
    trace_log(4, "encode_head: type=%d sync=%d sys=%d nsat=%d\n", type, sync, sys, nsat);
    FieldWriter w{rtcm};
    w.put(12, type);
    w.put(12, rtcm->staid);
    if (sys == SYS_GLO) {
        w.put(27, epoch_ms(moscow_seconds_of_day(rtcm->time, nullptr), 86400000));
    } else {
        w.put(30, epoch_ms(gps_seconds(rtcm->time), 604800000));
    }
    w.put(1, sync);
    w.put(5, nsat);
    w.put(1, 0);  // smoothing indicator
    w.put(3, 0);  // smoothing interval
    return rtcm->bit_pos;
}

}  // namespace rtcm_detail

namespace {

constexpr double kLegacyGpsUnit = kRangeMs;  // pseudorange ambiguity of GPS (m)
constexpr int kLegacyMaxSats = 31;           // the 5-bit satellite count

int l1_code_indicator(int code) {
    const char* t = obs_code_to_text(code, nullptr);
    return !std::strcmp(t, "1P") || !std::strcmp(t, "1W") || !std::strcmp(t, "1Y") || !std::strcmp(t, "1N");
}

int l2_code_indicator(int code) {
    static const struct {
        const char* text;
        int indicator;
    } kTable[] = {{"2D", 2}, {"2P", 1}, {"2W", 3}, {"2Y", 1}, {"2N", 3}};
    const char* t = obs_code_to_text(code, nullptr);
    for (const auto& row : kTable) {
        if (!std::strcmp(t, row.text)) return row.indicator;
    }
    return 0;
}

// Phase range minus the reconstructed pseudorange r, in 0.5 mm, taken into [-750, 750) cycles;
// the invalid value without a phase. The wrap is a floor modulo: a remainder keeping the sign
// of a negative difference would leave it outside the field.
int64_t phase_minus_range(double L, double r, double lambda) {
    const double x = L - r / lambda;
    const double cycles = x - 1500.0 * std::floor((x + 750.0) / 1500.0);
    int64_t v = 0;
    if (L == 0.0 || !nearest_in(cycles * lambda / 0.0005, -524287, 524287, &v)) return -524288;
    return v;
}

int encode_legacy_gps(rtcm_ctl_t* rtcm, int type, int sync) {
    const obs_record_t* recs[SAT_COUNT];
    int nsat = 0;
    for (int i = 0; i < rtcm->obs.n; ++i) {
        const obs_record_t& rec = rtcm->obs.data[i];
        if (sat_system_of(rec.sat, nullptr) != SYS_GPS) continue;
        if (nsat == kLegacyMaxSats) {
            trace_log(2, "rtcm3 %d: more than %d satellites do not fit the satellite count\n", type,
                      kLegacyMaxSats);
            return 0;
        }
        recs[nsat++] = &rec;
    }
    encode_head(type, rtcm, SYS_GPS, sync, nsat);
    FieldWriter w{rtcm};
    const bool dual = type == 1003 || type == 1004;
    const bool full = type == 1002 || type == 1004;
    const double lambda1 = wavelength(1), lambda2 = wavelength(2);
    for (int j = 0; j < nsat; ++j) {
        const obs_record_t& rec = *recs[j];
        int prn = 0;
        sat_system_of(rec.sat, &prn);
        int64_t amb = 0, pr1 = 0;
        bool valid = rec.P[0] != 0.0 && rec.code[0] != 0 &&
                     nearest_in(std::floor(rec.P[0] / kLegacyGpsUnit), 0, 255, &amb) &&
                     nearest_in((rec.P[0] - amb * kLegacyGpsUnit) / 0.02, 0, (1 << 24) - 1, &pr1);
        if (!valid) amb = pr1 = 0;
        const double r = amb * kLegacyGpsUnit + pr1 * 0.02;
        w.put(6, prn);
        w.put(1, l1_code_indicator(rec.code[0]));
        w.put(24, pr1);
        w.put(20, valid ? phase_minus_range(rec.L[0], r, lambda1) : -524288);
        w.put(7, lock_indicator_7bit(legacy_lock_time(rtcm, rec, 0)));
        if (full) {
            w.put(8, amb);
            w.put(8, rec.SNR[0]);
        }
        if (!dual) continue;
        int64_t pr21 = -8192;
        if (valid &&
            !(std::fabs(rec.P[1] - r) <= 163.82 && nearest_in((rec.P[1] - r) / 0.02, -8191, 8191, &pr21)))
            pr21 = -8192;
        w.put(2, l2_code_indicator(rec.code[1]));
        w.put(14, pr21);
        w.put(20, valid ? phase_minus_range(rec.L[1], r, lambda2) : -524288);
        w.put(7, lock_indicator_7bit(legacy_lock_time(rtcm, rec, 1)));
        if (full) w.put(8, rec.SNR[1]);
    }
    return 1;
}

// ---- station messages ---------------------------------------------------------------------------

// A coordinate in 0.1 mm, truncated downward. The small allowance absorbs the division's
// rounding, so that a position read from a 1005 (a whole number of 0.1 mm) is written back as
// it came.
bool coordinate_field(double m, int64_t* v) {
    const double units = std::floor(m / 0.0001 + 1e-4);
    const double limit = static_cast<double>(int64_t{1} << 37);
    if (!(units >= -limit && units < limit)) return false;
    *v = static_cast<int64_t>(units);
    return true;
}

bool epoch_carries(const rtcm_ctl_t* rtcm, int sys) {
    for (int i = 0; i < rtcm->obs.n; ++i) {
        if (sat_system_of(rtcm->obs.data[i].sat, nullptr) == sys) return true;
    }
    return false;
}

int encode_station_position(rtcm_ctl_t* rtcm, int type) {
    const station_info_t& sta = rtcm->station;
    int64_t xyz[3];
    for (int i = 0; i < 3; ++i) {
        if (!coordinate_field(sta.pos[i], &xyz[i])) {
            trace_log(2, "rtcm3 %d: station position out of range: %.4f %.4f %.4f\n", type, sta.pos[0],
                      sta.pos[1], sta.pos[2]);
            return 0;
        }
    }
    int64_t height = 0;
    if (type == 1006 &&
        !(sta.hgt >= 0.0 && sta.hgt <= 6.5535 && nearest_in(sta.hgt / 0.0001, 0, 65535, &height))) {
        // A height the field cannot carry would move the reference point: no message.
        trace_log(2, "antenna height error: h=%.4f\n", sta.hgt);
        return 0;
    }
    FieldWriter w{rtcm};
    w.put(12, type);
    w.put(12, rtcm->staid);
    w.put(6, 0);  // ITRF realisation year
    // The indicators describe the stream: the systems the epoch carries, and a computed
    // (virtual) reference station.
    w.put(1, epoch_carries(rtcm, SYS_GPS));
    w.put(1, 0);  // GLONASS: no GLONASS satellite has an index here
    w.put(1, epoch_carries(rtcm, SYS_GAL));
    w.put(1, 1);
    w.put38(xyz[0]);
    w.put(1, 1);  // single receiver oscillator
    w.put(1, 0);  // reserved
    w.put38(xyz[1]);
    w.put(2, 0);  // quarter-cycle indicator
    w.put38(xyz[2]);
    if (type == 1006) w.put(16, height);
    return 1;
}

void put_text(FieldWriter& w, const char* text, size_t capacity) {
    const size_t n = strnlen(text, capacity) < 31 ? strnlen(text, capacity) : 31;
    w.put(8, static_cast<int64_t>(n));
    for (size_t i = 0; i < n; ++i) w.put(8, static_cast<uint8_t>(text[i]));
}

int encode_station_texts(rtcm_ctl_t* rtcm, int type) {
    const station_info_t& sta = rtcm->station;
    FieldWriter w{rtcm};
    w.put(12, type);
    w.put(12, rtcm->staid);
    put_text(w, sta.antdes, sizeof sta.antdes);
    w.put(8, sta.antsetup);
    if (type == 1008 || type == 1033) put_text(w, sta.antsno, sizeof sta.antsno);
    if (type == 1033) {
        put_text(w, sta.rectype, sizeof sta.rectype);
        put_text(w, sta.recver, sizeof sta.recver);
        put_text(w, sta.recsno, sizeof sta.recsno);
    }
    return 1;
}

bool is_ssr(int type) { return (type >= 1057 && type <= 1068) || (type >= 1240 && type <= 1263); }

// System and subtype of an SSR message number.
void ssr_of(int type, int* sys, int* subtype) {
    static const int kSystems[6] = {SYS_GPS, SYS_GLO, SYS_GAL, SYS_QZS, SYS_SBAS, SYS_CMP};
    const int row = type <= 1068 ? (type - 1057) / 6 : 2 + (type - 1240) / 6;
    const int first = type <= 1068 ? 1057 + 6 * row : 1240 + 6 * (row - 2);
    *sys = kSystems[row];
    *subtype = type - first + 1;
}

bool is_msm_type(int type) { return type >= 1071 && type <= 1127 && type % 10 >= 1 && type % 10 <= 7; }

int msm_system_of(int type) {
    static const int kSystems[6] = {SYS_GPS, SYS_GLO, SYS_GAL, SYS_SBAS, SYS_QZS, SYS_CMP};
    return kSystems[(type - 1071) / 10];
}

}  // namespace

int encode_rtcm3(rtcm_ctl_t* rtcm, int type, int sync) {
    trace_log(3, "encode_rtcm3: type=%d sync=%d\n", type, sync);
    // The body starts at bit 24 of the buffer; an epoch split into several messages moves
    // frame_bytes past the frames it finishes.
    rtcm->frame_bytes = 0;
    rtcm->bit_pos = 24;
    int ok = 0;
    if (type >= 1001 && type <= 1012 && !(type >= 1005 && type <= 1008)) {
        trace_log(3, "encode_type%d: sync=%d\n", type, sync);
        // No GLONASS satellite has an index here: 1009-1012 carry no satellite.
        ok = type <= 1004 ? encode_legacy_gps(rtcm, type, sync)
                          : (encode_head(type, rtcm, SYS_GLO, sync, 0), 1);
    } else if ((type >= 1005 && type <= 1008) || type == 1033) {
        trace_log(3, "encode_type%d: sync=%d\n", type, sync);
        ok = type <= 1006 ? encode_station_position(rtcm, type) : encode_station_texts(rtcm, type);
    } else if (type == 1019) {
        ok = encode_type1019(rtcm, sync);
    } else if (type == 1044) {
        ok = encode_type1044(rtcm, sync);
    } else if (type == 1045) {
        ok = encode_type1045(rtcm, sync);
    } else if (type == 1046) {
        ok = encode_type1046(rtcm, sync);
    } else if (type == 1020 || type == 1042 || type == 63) {
        // GLONASS and BeiDou satellites have no index in this engine: there is never an
        // ephemeris of theirs to send.
        trace_log(2, "rtcm3 %d: no ephemeris of this system: sat=%d\n", type, rtcm->eph_sat);
    } else if (is_ssr(type)) {
        int sys = 0, subtype = 0;
        ssr_of(type, &sys, &subtype);
        ok = encode_ssr(rtcm, subtype, sys, sync);
    } else if (is_msm_type(type)) {
        static int (*const kMsm[8])(rtcm_ctl_t*, int, int) = {nullptr,     encode_msm1, encode_msm2,
                                                              encode_msm3, encode_msm4, encode_msm5,
                                                              encode_msm6, encode_msm7};
        ok = kMsm[type % 10](rtcm, msm_system_of(type), sync);
    }
    // A body the frame cannot carry is no message: it is neither framed nor counted.
    const int body = (rtcm->bit_pos - rtcm->frame_bytes * 8 - 24 + 7) / 8;
    if (ok && body > kMaxBody) {
        trace_log(2, "generate rtcm 3 message length error len=%d\n", body);
        ok = 0;
    }
    if (ok) {
        if (type >= 1001 && type <= 1263) {
            ++rtcm->count3[type - 1000];
        } else if (type == 63) {
            ++rtcm->count3[0];
        }
    }
    return ok;
}

}  // namespace korvane::clas
