// What the stand-alone L6 test measures of a correction source, and how it reports it: per-frame
// segment statistics, per-PRN packet and time-tag counters, the reference and pipeline decoding
// counters, the periodic status block of live sources, the final console report and the Markdown
// summary file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "clas/records/records_base.h"

namespace korvane::clas {

inline constexpr int kL6TestPrns = 256;
inline constexpr int kL6TestSubtypes = 16;
inline constexpr int kL6RequiredCount = 7;
inline constexpr int kL6Required[kL6RequiredCount] = {1, 2, 3, 4, 6, 11, 12};
inline constexpr int kL6SegmentFrames = 5;

// Segment statistics of the L6 frames as they arrive, before any assembly.
struct l6_frame_stats_t {
    uint32_t frames_total;
    uint32_t frames_alert;
    uint32_t frames[kL6TestPrns];
    uint32_t alert[kL6TestPrns];
    uint32_t seg_start[kL6TestPrns];
    uint32_t seg_complete[kL6TestPrns];
    uint32_t seg_incomplete[kL6TestPrns];
    uint32_t orphan[kL6TestPrns];
    uint32_t length_hist[kL6TestPrns][kL6SegmentFrames + 1];  // closed segments by length 1-5
    uint32_t overflow[kL6TestPrns];
    uint8_t seg_active[kL6TestPrns];
    uint8_t seg_length[kL6TestPrns];
};

// One L6 frame (preamble first; byte 4 PRN, bit 0 of byte 5 SI, bit 7 of byte 6 alert).
void l6_frame_stats_add(l6_frame_stats_t* stats, const uint8_t* frame);
// Closes every open segment as incomplete; the end of a test.
void l6_frame_stats_close(l6_frame_stats_t* stats);

// Everything one test run counts and reports, zero at its start.
struct l6_test_stats_t {
    l6_frame_stats_t frame;
    // Record handling, per PRN.
    uint32_t pkt[kL6TestPrns];
    uint32_t start[kL6TestPrns];
    uint32_t subframes[kL6TestPrns];
    uint32_t first_tag[kL6TestPrns];
    uint32_t last_tag[kL6TestPrns];
    uint8_t has_tag[kL6TestPrns];
    uint32_t gaps[kL6TestPrns];
    uint32_t pkt_at_status[kL6TestPrns];
    // Reference decoding.
    uint32_t ref_total;
    uint32_t ref_st[kL6TestSubtypes];
    uint32_t ref_prn[kL6TestPrns];
    uint32_t ref_prn_st[kL6TestPrns][kL6TestSubtypes];
    // Pipeline (readiness passes).
    uint32_t pipe_total;
    uint32_t pipe_st[kL6TestSubtypes];
    gnss_time_t expiry[kL6TestSubtypes];  // unset = 0
    uint32_t grid_hits[kL6TestPrns];      // per network 0-255
    uint32_t ready_hits;
    uint32_t area[kL6TestPrns][kL6TestSubtypes];  // per network and subtype
    long first_complete;                          // seconds since start, -1 = not yet
    // Status block.
    long status_prev_t;
    int status_count;
    int ready_state;  // -1 undetermined, 0 WAIT, 1 READY
};

// Zeroes a test's counters (first-complete time -1, readiness undetermined).
void l6_test_stats_reset(l6_test_stats_t* s);

// A handled record's time tag (receiver-frame mode): first, later increasing tags, and steps of
// more than 2000 ms between them.
void l6_time_tag_add(l6_test_stats_t* s, int prn, uint32_t tag_ms);

// The test position and the text inputs of the reports.
struct l6_report_context_t {
    double llh[3];          // deg, deg, m
    int area_grid;          // -1 none
    int preheat_sec;        // status block: "(preheat)" below it
    int diag_topn;          // 0: no diagnostics
    const char* grid_path;  // re-read for the nearest grid points; may be null
    const char* corr_path;  // may be null
    const char* stop_reason;
};

// 1 when area_grid is a network and all seven required subtypes counted there.
int l6_area_complete(const l6_test_stats_t* s, int area_grid);

// The status block at t seconds since start with now the current GPS time; prints the READY or
// WAIT events on changes.
void l6_status_block(FILE* out, l6_test_stats_t* s, const l6_report_context_t& rc, long t, gnss_time_t now);

// The final console report after elapsed seconds.
void l6_final_report(FILE* out, const l6_test_stats_t* s, const l6_report_context_t& rc, long elapsed);

// Writes test/summary/summary_<local time>_<ms>.md below the working directory; the path
// printed on out. Any failure only suppresses the file. unix_ms is the current UTC time in
// milliseconds, gps_now the current GPS time.
void l6_write_summary(FILE* out, const l6_test_stats_t* s, const l6_report_context_t& rc, long elapsed,
                      int64_t unix_ms, gnss_time_t gps_now);

}  // namespace korvane::clas
