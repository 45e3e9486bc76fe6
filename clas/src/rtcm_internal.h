// Helpers shared by the RTCM 3 decoders of observations and of navigation messages.
#pragma once

#include "clas/src/records.h"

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

}  // namespace korvane::clas::rtcm_detail
