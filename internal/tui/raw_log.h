// The raw device log: every byte the receiver sends, exactly as received, appended to one file per
// connection, logs/rov_yyMMddHHmm.log. No header, separator or time stamp is added, so the file can be
// replayed into any tool that reads the receiver's stream.
//
// States: off (not wanted), armed (wanted, no file: the next link opens one), active (file open).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace korvane::tui {

// The directory the raw logs go to, relative to the working directory. It does not follow the
// "dir" setting of the log section, which belongs to the external PPP program.
inline constexpr const char* kRawLogDir = "logs";

class rawDeviceLogger {
  public:
    using SysTime = std::chrono::system_clock::time_point;
    // How the bytes reach the file; replaceable so that tests can make a write fail.
    using WriteFunc = std::function<base::Status(int fd, std::span<const std::uint8_t> bytes)>;

    struct Status {
        bool enabled = false;
        bool active = false;  // a file is open
        std::string path;     // empty when no file is open
    };

    rawDeviceLogger();
    ~rawDeviceLogger();
    rawDeviceLogger(const rawDeviceLogger&) = delete;
    rawDeviceLogger& operator=(const rawDeviceLogger&) = delete;

    Status state();
    // Switching on opens a file at once only while a link is up (else the next link opens it);
    // switching off closes the file. A failed open leaves the logger off.
    base::Status setEnabled(bool on, bool linkUp, SysTime now);
    // A link started: opens the file named by `now` when logging is wanted and none is open. A failed
    // open switches logging off.
    base::Status startConnection(SysTime now);
    // The link ended: closes the file; logging stays wanted for the next link.
    base::Status stopConnection();
    // Appends the bytes when a file is open. A failed write closes the file and switches logging off.
    base::Status write(std::span<const std::uint8_t> bytes);

    void setWriteFuncForTest(WriteFunc fn);

  private:
    base::Status openLocked(SysTime t);
    base::Status closeLocked();

    std::mutex mu;
    bool enabled = false;
    int file = -1;
    std::string path;
    WriteFunc writeFn_;
};

// "rov_" + the local time as yyMMddHHmm + ".log".
std::string rawLogFileName(std::chrono::system_clock::time_point t);

}  // namespace korvane::tui
