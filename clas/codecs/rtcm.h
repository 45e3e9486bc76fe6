// The engine's RTCM codec: the control block's set-up and release, the byte-fed RTCM 3 frame
// reader with its decoder (observations, ephemerides, station records, SSR corrections) and the
// frame wrapper of the encoder. RTCM 2 input shares the block.
//
// Results of the readers and decoders: -1 message rejected, 0 nothing to report, 1 observation
// epoch complete, 2 ephemeris stored, 5 station record updated, 10 SSR message set complete.
#pragma once

#include <cstdio>

#include "clas/records/records.h"

namespace korvane::clas {

// Broadcast ephemeris slots of a block: slot sat - 1 holds a satellite's newest set, slot
// SAT_COUNT + sat - 1 the set it replaced. Corrections cite a set by its IOD and reach the
// user after the satellite has begun to broadcast the next one, so both must be at hand.
constexpr int RTCM_EPH_SLOTS = 2 * SAT_COUNT;

// Zeroes the block's state and allocates its buffers (1024 observations, the ephemeris slots,
// empty GLONASS and SBAS arrays). 1, or 0 when an allocation failed (no buffers are then held).
// The block must start zeroed.
int init_rtcm(rtcm_ctl_t* rtcm);
void free_rtcm(rtcm_ctl_t* rtcm);

// One byte of an RTCM 3 stream. The reader resynchronises after a CRC failure by rescanning
// the bytes after the false preamble; a frame found that way is returned by a following call,
// before the byte of that call is looked at. Nothing is allocated.
int input_rtcm3(rtcm_ctl_t* rtcm, uint8_t data);
// Up to 4096 bytes of fp: the first non-zero result, -2 at end of file, else 0.
int input_rtcm3f(rtcm_ctl_t* rtcm, FILE* fp);

// Decodes the CRC-checked frame in frame_buf (len = header plus body bytes).
int decode_rtcm3(rtcm_ctl_t* rtcm);
// 1 when a message of station id staid is accepted, 0 when it is rejected.
int test_staid(rtcm_ctl_t* rtcm, int staid);

// RTCM 2 input: six-of-eight bytes assembled into parity-checked 30-bit words.
int input_rtcm2(rtcm_ctl_t* rtcm, uint8_t data);
int input_rtcm2f(rtcm_ctl_t* rtcm, FILE* fp);
// Decodes the assembled RTCM 2 message in frame_buf (len bytes, three per word, parity
// removed). Results as above, plus 6 time (message 14), 7 differential corrections (1, 9; stored
// only when dgps_out points to 81 records) and 9 text (16, in special_msg).
int decode_rtcm2(rtcm_ctl_t* rtcm);

// The message encoder behind gen_rtcm3: writes message `type` from bit 24 of frame_buf and
// leaves bit_pos after the body; 1, or 0 when it refuses the type.
int encode_rtcm3(rtcm_ctl_t* rtcm, int type, int sync);
// Finishes a frame whose body ends at bit_pos: zero padding, the length field and the CRC.
// 1 with frame_bytes set; 0 for a body above 1023 bytes (frame_bytes, len and bit_pos 0).
int rtcm3_frame_close(rtcm_ctl_t* rtcm);

// Builds one message into frame_buf and sets frame_bytes to its length. An MSM epoch of more
// cells than one message holds comes out as consecutive frames, back to back, frame_bytes
// covering them all. 1, or 0 on failure (frame_bytes then 0).
int gen_rtcm3(rtcm_ctl_t* rtcm, int type, int sync);
// There is no RTCM 2 output: always 0.
int gen_rtcm2(rtcm_ctl_t* rtcm, int type, int sync);

}  // namespace korvane::clas
