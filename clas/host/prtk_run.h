// The engine's stand-alone run modes (rtk_run): a raw capture of a live correction stream into a
// dump file, and the L6 test, which measures how soon a correction source delivers what
// positioning needs for a test position. Both run on the caller's thread; all messages go to the
// error output.
#pragma once

#include <cstdint>

#include "clas/base/host_message.h"
#include "clas/cssr/l6_record.h"
#include "clas/host/l6_test_stats.h"
#include "clas/host/prtk_context.h"

namespace korvane::clas {

inline constexpr int kRunReadChunk = 16384;
inline constexpr int kRefSegmentBytes = 1200;  // 9600 bits: five data parts fit

// Capture-only mode: 0, or -30 (file source), -31 (no dump path), -32 (dump not writable).
int run_capture_only(app_ctx_t* ctx, const rtk_opts_t* opts);
// L6 test mode: 0 COMPLETE, 2 INCOMPLETE, -20/-21 grid file, -22 dump file, -23 no memory.
int run_l6_test(app_ctx_t* ctx, const rtk_opts_t* opts);

// The dump file of the raw correction bytes: created or emptied, never through a link.
FILE* open_corr_dump(const char* path);

// Progress callbacks of the library's long readers; the stand-alone host shows no progress.
void show_time_span(gnss_time_t ts, gnss_time_t te);
void show_time(gnss_time_t time);

// The data parts of one PRN's current compact SSR message run, decoded message by message.
struct l6_ref_segment_t {
    int active;
    int messages;  // data parts in the segment, 1-5
    int bits;
    uint8_t buf[kRefSegmentBytes];
    cssr_decoder_t decoder;  // the masks of this PRN's messages, kept across segments
};

// Subtype of a compact SSR message at bit pos, or -1 (negative position, fewer than 16 bits, not
// message 4073, or its time field and the 4 bits after it beyond nbits).
int cssr_peek_header(const uint8_t* buf, int nbits, int pos);

// Reference decoding of one 250-byte L6 message of PRN p on its own control block and segment;
// counts the decoded messages into s.
void l6_raw_prn_decode(rtcm_ctl_t* rtcm, l6_ref_segment_t* seg, const uint8_t* message, l6_test_stats_t* s);

// The memory of the 256 reference control blocks (calloc-compatible); tests install one that
// fails. Not reset with the engine state.
extern void* (*g_l6_ref_allocate)(std::size_t count, std::size_t size);

}  // namespace korvane::clas
