// The correction log and its time-tag file: the caster's bytes exactly as received, and for
// every received chunk when it arrived and how far the log had grown, so that a correction
// stream can be replayed with its original timing.
//
// Time-tag file, little-endian:
//   0   64 bytes  "TIMETAG PRTK 1.0.0-rc01" padded with zero bytes
//   64  u32       start time, whole seconds since 1970-01-01 UTC (modulo 2^32)
//   68  f64       fraction of that second
//   76  records of 8 bytes: u32 milliseconds since the log was opened (modulo 2^32),
//                            u32 size of the log after the chunk (modulo 2^32)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace korvane::stream {

inline constexpr std::string_view kTimeTagHeader = "TIMETAG PRTK 1.0.0-rc01";
inline constexpr size_t kTimeTagHeaderSize = 76;

// "<dir>/correction_YYMMDDhhmmss.log" for `t` in local time.
std::filesystem::path correctionLogPath(std::chrono::system_clock::time_point t,
                                        const std::filesystem::path& dir = "logs");

class CorrectionLog {
  public:
    // Receives the log lines ("NTRIP: ..."); empty means the process text log.
    using LogSink = std::function<void(const std::string&)>;

    // Creates `dir` (mode 0755) and a new pair of files named after `now`. Every failure is
    // reported through `log` and leaves the object without the file that failed; the
    // session goes on either way. Files are created exclusively: an existing log is never
    // truncated, and a name already taken (two sessions in the same second) gets a "_2",
    // "_3", ... suffix.
    CorrectionLog(std::chrono::system_clock::time_point now, LogSink log,
                  const std::filesystem::path& dir = "logs");
    ~CorrectionLog();
    CorrectionLog(const CorrectionLog&) = delete;
    CorrectionLog& operator=(const CorrectionLog&) = delete;

    // Appends one chunk to the log and its tag record to the tag file.
    void write(std::span<const uint8_t> chunk);
    // Closes the tag file, then the log. Idempotent.
    void close();

    bool logOpen() const { return logFd_ >= 0; }
    bool tagOpen() const { return tagFd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

  private:
    void closeTag();
    void closeLog();

    LogSink log_;
    std::filesystem::path path_;
    int logFd_ = -1;
    int tagFd_ = -1;
    std::chrono::steady_clock::time_point opened_;
};

}  // namespace korvane::stream
