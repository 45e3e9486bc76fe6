// Process-wide values of the engine's stream layer and of the external programs it starts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

struct msghdr;

namespace korvane::clas {

// Options that every stream opened afterwards uses (strsetopt clamps them).
struct StreamOptions {
    int toinact = 10000;      // ms of silence before a TCP or NTRIP link is dropped; <= 0 none
    int tirecon = 10000;      // ms to wait before reconnecting
    int rate_window = 1000;   // ms over which bit rates are measured
    int buffer_size = 32768;  // bytes of serial write ring and socket buffers
    int swap_margin = 30;     // s that two swap periods' files overlap
};

struct StreamState {
    StreamOptions options;
    char download_dir[1024] = {};
    char proxy[256] = {};
    // The last record tick a leading playback stream reached; followers read it without a lock.
    uint32_t lead_tick = 0;
    // Host name lookup for TCP and NTRIP links (IPv4, network order into addr; 0 on success,
    // else an error number). Null: the system resolver. Tests put a fixed table here.
    int (*resolve)(const char* host, uint32_t* addr) = nullptr;
    // The gathered send of TCP and NTRIP links, as sendmsg. Null: the system's. Tests put one
    // here that takes fewer bytes than offered, as a congested link does.
    ssize_t (*send)(int sock, const msghdr* mh, int flags) = nullptr;
    // How long a named pipe opened as an input may wait for its writer: the run's own limit in
    // ms (< 0: none), and the run's stop flag, which ends the wait as soon as it is set.
    int64_t pipe_wait_limit_ms = -1;
    const std::atomic<bool>* pipe_wait_stop = nullptr;
};

// External programs (gzip, tar, wget, the RINEX converter) are looked up only in these
// folders, never through PATH or the working directory, and are killed after the limit.
struct ExternalProgramState {
    static constexpr int kMaxDirs = 8;
    char dirs[kMaxDirs][256] = {"/usr/local/bin", "/usr/bin", "/bin"};
    int time_limit_ms = 600000;
};

}  // namespace korvane::clas
