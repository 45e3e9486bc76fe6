// The run log: one plain-text file, run.log, in which the core worker records
// what it does, one time-stamped line per event, each flushed to disk before
// Logf returns. Trace levels 0 (nothing) to 5 (everything) filter Tracef lines;
// a filtered Tracef costs one atomic load and formats nothing.
//
// All functions are process-wide and safe from any thread. The log lock is
// innermost: Logf may be called while holding any other lock.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvane::logger {

namespace detail {

// The log lock held for one write; formatting happens while it is held.
class LockedLog {
  public:
    LockedLog();
    bool open() const;
    // Writes "[15:04:05.000] <message>\n" and flushes it to disk.
    void writeLine(std::string_view message);

  private:
    std::unique_lock<std::mutex> lock_;
};

// The current trace level, or -1 until the trace table is built.
extern std::atomic<int> traceLevel;
// Builds the trace table (once) and returns the current level.
int initTrace();
// The lower-case label of a level ("err" .. "trc"), empty when there is none.
std::string_view traceLabel(int level);
// Writes a formatted trace message with its label, trailing CR/LF removed.
void writeTrace(int level, std::string message);
// The level a KORV_TRACE_LEVEL text selects.
int parseTraceLevel(std::string_view text);
// Forgets the trace table so the next use reads the environment again (tests).
void resetTraceForTest();

}  // namespace detail

// Creates `dir` and its missing parents with permissions 0755; an existing directory is fine, any
// other existing file is an error. Also serves the other log files the program writes.
base::Status makeDirs(const std::filesystem::path& dir);

// Opens run.log in `dir` (created with 0755 when missing) for appending with
// permissions 0600 and writes the start banner. A run.log last modified more than
// 72 hours ago is replaced. A symbolic link named run.log is never followed: Init
// fails instead. On failure the log stays closed.
base::Status Init(std::string_view dir);

// Writes the end banner and closes the log; nothing when closed.
void Close();

// Appends one line "[time] message"; nothing (and no formatting) while closed.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
    detail::LockedLog log;
    if (!log.open()) return;
    log.writeLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logf for a message that is already formatted.
void LogLine(std::string_view message);

// True when 1 <= level <= the current trace level.
inline bool TraceEnabled(int level) {
    int current = detail::traceLevel.load(std::memory_order_acquire);
    if (current < 0) current = detail::initTrace();
    return level >= 1 && level <= current;
}

// Sets the current level, clamped to 0..5 (after the environment has been read).
void SetTraceLevel(int level);

// Appends "[time] [label] message" when TraceEnabled(level); otherwise returns
// before formatting anything.
template <typename... Args>
void Tracef(int level, fmt::format_string<Args...> format, Args&&... args) {
    if (!TraceEnabled(level)) return;
    detail::writeTrace(level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace korvane::logger
