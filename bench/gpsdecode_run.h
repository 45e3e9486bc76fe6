// Runs gpsd's `gpsdecode -m` (an independent program: framing and checksums of every packet, no
// output) on a file, for the benchmarks that compare our decoders with it on the same bytes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace korvane::bench {

struct ProgramTimes {
    double wall = -1;  // seconds; negative when the program could not run
    double cpu = 0;    // user + system seconds
};

inline double secondsOf(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// CPU time of the calling thread, seconds.
inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `gpsdecode -m` with stdin from `path`, output discarded.
inline ProgramTimes timeGpsdecode(const std::string& path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char prog[] = "gpsdecode";
    char flag[] = "-m";
    char* argv[] = {prog, flag, nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, prog, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return {};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    ProgramTimes t;
    t.wall = WIFEXITED(status) && WEXITSTATUS(status) == 0
                 ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                 : -1;
    t.cpu = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    return t;
}

}  // namespace korvane::bench
