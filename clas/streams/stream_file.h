// File streams: a data file (standard input or output for the empty path) and, with the
// option "T", a time-tag file beside it that records when each write happened, so that a
// recording plays back with its original timing. Output files can be split into periods
// named by the path's time keywords ("S=hours").
//
// Path: path[::T][::+start][::xspeed][::S=hours], options in any order.
//
// Tag file, little-endian:
//   0   64 bytes  "TIMETAG PRTK 1.0.0", zero-padded; bytes 60-63: u32 tick at open
//   64  u32       start time, GPS seconds since 1970 (low 32 bits)
//   68  f64       fraction of that second
//   76  records:  u32 ms since open, u64 data-file size after the write (written), or
//                 u32 ms, u32 size (read too; detected at open)
#pragma once

#include <cstdint>
#include <cstdio>

#include "clas/records/records_base.h"

namespace korvane::clas {

inline constexpr int kTagHeaderSize = 76;

struct file_stream_t {
    FILE* fp = nullptr;
    FILE* fp_tag = nullptr;
    FILE* fp_tmp = nullptr;      // previous period's data file during the swap overlap
    FILE* fp_tag_tmp = nullptr;  // previous period's tag file
    char path[1024] = {};        // without options
    char open_path[1024] = {};   // after keyword replacement
    int mode = 0;
    int use_tags = 0;
    int follower = 0;
    int tick_offset = 0;
    gnss_time_t start_time{};
    gnss_time_t write_time{};
    uint32_t tick_open = 0;
    uint32_t tick_file = 0;
    int64_t fpos = 0;
    int fpos_size = 8;
    int rec = 12;
    double start_offset = 0.0;
    double speed = 0.0;
    double swap_interval = 0.0;  // hours
    uint64_t size = 0;           // bytes written to fp since it was opened ("wb" truncates)
    uint64_t size_tmp = 0;       // the same for fp_tmp
    int pipe = 0;                // fp reads a named pipe, without blocking
};

file_stream_t* openfile(const char* path, int mode, char* msg);
void closefile(file_stream_t* file);
// The bytes read (at most n); 0 with "end" in msg once the file or pipe has ended, 0 without it
// when nothing is there yet (a tagged recording's next bytes not yet due, or a named pipe whose
// writer holds it open with nothing to send: that read returns at once).
int readfile(file_stream_t* file, uint8_t* buff, int n, char* msg);
int writefile(file_stream_t* file, const uint8_t* buff, int n, char* msg);
// Opens the data and tag files for time t. 1 ok, 0 failed (reason in msg).
int openfile_(file_stream_t* file, gnss_time_t t, char* msg);
// Moves to the file of the period of t, keeping the old one open for the swap margin.
void swapfile(file_stream_t* file, gnss_time_t t, char* msg);
// Stream 2 follows stream 1's playback; both need tag files.
void syncfile(file_stream_t* file1, file_stream_t* file2);

}  // namespace korvane::clas
