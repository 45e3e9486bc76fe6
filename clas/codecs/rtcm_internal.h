// Helpers shared by the RTCM 3 decoders of observations and of navigation messages.
#pragma once

#include <cmath>
#include <cstdint>

#include "clas/codecs/bits.h"
#include "clas/records/records.h"

namespace korvane::clas::rtcm_detail {

constexpr double kRangeMs = SPEED_OF_LIGHT * 0.001;  // one light-millisecond (m)

// Bits of the frame (header plus body; the CRC is not counted).
inline int frame_bits(const rtcm_ctl_t* rtcm) { return rtcm->len * 8; }

// The block's time as text for a header's trace (level 4) or summary, or null when neither is
// written: formatting it costs more than decoding a small message.
const char* header_time_text(const rtcm_ctl_t* rtcm);

// Appends to msg_text while msg_text_on is set, cutting at the buffer's end.
void text_append(rtcm_ctl_t* rtcm, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Places a time of week (s) within half a week of the block's time and makes it the block's
// time; a block without a time first takes the current GPS time.
void resolve_week_time(rtcm_ctl_t* rtcm, double tow);
// The same for a GLONASS time of day (s, Moscow time), placed within half a day.
void resolve_glonass_time(rtcm_ctl_t* rtcm, double tod);

// Decoders of the navigation messages, by group; each returns the dispatcher's result.
int decode_ephemeris(rtcm_ctl_t* rtcm, int type);
int decode_station(rtcm_ctl_t* rtcm, int type);
int decode_ssr(rtcm_ctl_t* rtcm, int type);

// MSM signal ids 1-32 to code texts ("" for an unassigned id) of a system; null for a system
// without MSM.
const char* const* msm_signal_table(int sys);
// SSR code-bias signal ids 0..n-1 to code texts of a system; null and n = 0 for another system.
const char* const* ssr_signal_table(int sys, int* n);

// ---- encoder ------------------------------------------------------------------------------------

// floor(x + 0.5), the encoders' rounding, or false when x is not finite or the result lies
// outside [lo, hi]: the caller then sends the field's invalid value or refuses.
inline bool nearest_in(double x, int64_t lo, int64_t hi, int64_t* out) {
    const double r = std::floor(x + 0.5);
    if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi))) return false;
    *out = static_cast<int64_t>(r);
    return true;
}

// floor(x + 0.5) for a field written as its low bits; a value no integer type holds (not
// finite, or beyond 2^62) is written as 0.
inline int64_t nearest_wrapped(double x) {
    int64_t v = 0;
    return nearest_in(x, -(int64_t{1} << 62), int64_t{1} << 62, &v) ? v : 0;
}

// Sequential writer of a message's fields from bit_pos on, most significant bit first. A field
// that would run into the room kept for the CRC at the end of the frame buffer is counted but
// not written: bit_pos then shows the frame writer a body too long to send, and it refuses.
struct FieldWriter {
    static constexpr int kWritableBits = (RTCM_FRAME_BUF - 3) * 8;
    rtcm_ctl_t* rtcm;

    // The low n bits (1-32) of v, two's complement for a negative v.
    void put(int n, int64_t v) {
        if (rtcm->bit_pos + n <= kWritableBits)
            bits_put_unsigned(rtcm->frame_buf, rtcm->bit_pos, n, static_cast<uint32_t>(v));
        rtcm->bit_pos += n;
    }
    // A 38-bit signed value as its signed high 32 bits and unsigned low 6 bits.
    void put38(int64_t v) {
        put(32, v >> 6);  // arithmetic shift: floor(v / 64)
        put(6, v & 63);
    }
    bool overflowed() const { return rtcm->bit_pos > kWritableBits; }
};

// Starts a frame at byte frame_bytes of frame_buf (behind the frames finished there): the
// preamble and an empty length field; bit_pos is left at its first body bit.
void rtcm3_frame_open(rtcm_ctl_t* rtcm);
// Finishes the frame that starts at byte `start` and whose body ends at bit_pos (see
// rtcm3_frame_close); frame_bytes becomes the end of that frame.
int rtcm3_frame_close_at(rtcm_ctl_t* rtcm, int start);

// MSM signal id 1-32 of an observation code of a system, with the frequency number the id
// stands for in *freq; 0 when the system has no such signal.
int code_to_msm_signal(int sys, int code, int* freq);

// Lock-time indicators of a lock time t (s): the 4-bit one of MSM2-5, the 10-bit one of MSM6
// and MSM7, the 7-bit one of the legacy observation messages.
int lock_indicator_4bit(double t);
int lock_indicator_10bit(double t);
int lock_indicator_7bit(double t);

// MSM1-7 of the observations of one system in the block (SYS_*); 0 for another system or when
// the messages of the epoch do not fit the frame buffer.
int encode_msm(rtcm_ctl_t* rtcm, int msm, int sys, int sync);
int encode_msm1(rtcm_ctl_t* rtcm, int sys, int sync);
int encode_msm2(rtcm_ctl_t* rtcm, int sys, int sync);
int encode_msm3(rtcm_ctl_t* rtcm, int sys, int sync);
int encode_msm4(rtcm_ctl_t* rtcm, int sys, int sync);
int encode_msm5(rtcm_ctl_t* rtcm, int sys, int sync);
int encode_msm6(rtcm_ctl_t* rtcm, int sys, int sync);
int encode_msm7(rtcm_ctl_t* rtcm, int sys, int sync);

// Legacy observation header of 1001-1004 (SYS_GPS) or 1009-1012; the bit after it.
int encode_head(int type, rtcm_ctl_t* rtcm, int sys, int sync, int nsat);

// Ephemeris messages of satellite eph_sat; 0 when it is not of the message's system or has no
// stored ephemeris.
int encode_type1019(rtcm_ctl_t* rtcm, int sync);
int encode_type1044(rtcm_ctl_t* rtcm, int sync);
int encode_type1045(rtcm_ctl_t* rtcm, int sync);
int encode_type1046(rtcm_ctl_t* rtcm, int sync);
// SSR subtype 1-6 (orbit, clock, code bias, orbit and clock, URA, high-rate clock) of the
// updated satellites of one system; 0 for a system without SSR messages.
int encode_ssr(rtcm_ctl_t* rtcm, int subtype, int sys, int sync);
// The SSR header of a subtype; the bit after it, 0 for a system without SSR messages.
int encode_ssr_head(int subtype, rtcm_ctl_t* rtcm, int sys, int nsat, int sync, int iod, double udint,
                    int refd);

}  // namespace korvane::clas::rtcm_detail
