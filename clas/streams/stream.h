// The engine's stream layer: one non-blocking interface for every byte the engine reads or
// writes, over files (with time-tag files and periodic swap), downloads and, by kind, serial
// ports and network links. A read returns what is there now, a write puts what it can.
#pragma once

#include <cstdint>
#include <mutex>

#include "clas/records/records_base.h"

namespace korvane::clas {

// Stream kinds.
inline constexpr int STR_NONE = 0, STR_SERIAL = 1, STR_FILE = 2, STR_TCPSVR = 3, STR_TCPCLI = 4, STR_UDP = 5,
                     STR_NTRIPSVR = 6, STR_NTRIPCLI = 7, STR_FTP = 8, STR_HTTP = 9;
// Access mode bits.
inline constexpr int STR_MODE_R = 1, STR_MODE_W = 2, STR_MODE_RW = 3;

struct stream_ctl_t {
    int type = 0;
    int mode = 0;
    int state = 0;  // last open: -1 error, 0 closed or inert, 1 open
    uint32_t in_bytes = 0;
    int in_rate = 0;  // bit/s
    uint32_t out_bytes = 0;
    int out_rate = 0;
    uint32_t rate_tick = 0;    // start of the rate window, shared by both directions
    uint32_t active_tick = 0;  // last call that moved a byte
    uint32_t in_mark = 0;
    uint32_t out_mark = 0;
    // Recursive: a call made under the lock (strsendcmd writing lines) takes it again.
    std::recursive_mutex lock;
    void* port = nullptr;
    char path[1024] = {};
    char message[1024] = {};
};

// Makes sockets usable; 0 on success.
int strinitcom();
void strinit(stream_ctl_t* stream);
// 1 opened (or inert: types 0 and 5 and unknown ones); 0 failed, with state -1 and the
// reason in message.
int stropen(stream_ctl_t* stream, int type, int mode, const char* path);
void strclose(stream_ctl_t* stream);
int strread(stream_ctl_t* stream, uint8_t* buff, int n);
int strwrite(stream_ctl_t* stream, const uint8_t* buff, int n);
// -1 error, 0 closed, 1 waiting, 2 open, 3 active (data within 200 ms, or a download running).
int strstat(stream_ctl_t* stream, char* msg);
void strsum(stream_ctl_t* stream, int* inb, int* inr, int* outb, int* outr);
// Inactivity time-out, reconnect wait, rate window (ms), buffer size (bytes), swap margin (s);
// the last three are unused.
void strsetopt(const int* opt);
void strsettimeout(stream_ctl_t* stream, int toinact, int tirecon);
void strsetdir(const char* dir);
void strsetproxy(const char* addr);
// One GGA sentence for the ECEF position, as a single-point solution at the current time.
void strsendnmea(stream_ctl_t* stream, const double* pos);
// Receiver commands, one a line: "#..." ignored, "!WAIT ms", "!UBX ...", "!HEX xx xx ...";
// any other line is written with CR LF.
void strsendcmd(stream_ctl_t* stream, const char* cmd);
// Playback of stream 2 follows the timing of stream 1 (both tagged file streams).
void strpair(stream_ctl_t* stream1, stream_ctl_t* stream2);
void strenter(stream_ctl_t* stream);
void strleave(stream_ctl_t* stream);
// A playback's start time plus its start offset; otherwise the current GPS time.
gnss_time_t strplaytime(stream_ctl_t* stream);

// u-blox CFG command frame for "CFG-<name> <values...>" into buff (at least 138 bytes);
// the frame length, or 0 when the text names no CFG message the generator knows.
int gen_ubx(const char* msg, uint8_t* buff);
// Blank-separated hex bytes, at most 256.
int gen_hex(const char* msg, uint8_t* buff);

}  // namespace korvane::clas
