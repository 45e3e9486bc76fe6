// The process log: the process-wide text logger for lines the operator sees.
// Every line is handed whole (stamp, message and a final line feed) to the
// current sink in one call, unbuffered. The sink is called without any lock
// held, so a sink may wait for other work that itself logs.
//
// Initial form: date and time stamp ("2006/01/02 15:04:05 "), standard error.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace korvane::base {

using LogSink = std::function<void(std::string_view line)>;

enum class LogStamp {
    none,
    dateTime,   // "2006/01/02 15:04:05 " local time
    timeOfDay,  // "15:04:05 " local time
};

// Replaces the sink; an empty function means standard error.
void setSink(LogSink sink);
void resetToStdout();
void resetToStderr();
// A fixed text written before the stamp of every line.
void setPrefix(std::string prefix);
void setStamp(LogStamp stamp);

// Writes one line: prefix, stamp, `message`, and a line feed unless it ends in one.
void plog(std::string_view message);

template <typename... Args>
void plogf(fmt::format_string<Args...> format, Args&&... args) {
    plog(fmt::format(format, std::forward<Args>(args)...));
}

// Writes all of `data` to a file descriptor, retrying short writes; false on error.
bool writeAllFd(int fd, std::string_view data);

}  // namespace korvane::base
