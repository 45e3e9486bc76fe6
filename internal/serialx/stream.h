// The byte stream a receiver link is used through: a serial port or a TCP connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/socket.h"

namespace korvane::serialx {

// Error kinds a caller of read() tells apart with base::is(). TCP links are the platform's sockets, so
// time-outs, closing and cancellation carry the platform's kinds for serial ports too.
inline constexpr std::string_view kEndOfStream = "serialx.eof";      // peer closed, port hung up or unplugged
inline constexpr std::string_view kTimeout = platform::kErrTimeout;  // a deadline passed (TCP read, dial)
inline constexpr std::string_view kClosed = platform::kErrClosed;    // the stream was closed by its owner
inline constexpr std::string_view kCanceled = platform::kErrCancelled;  // the caller asked to stop (dial)

class Stream {
  public:
    virtual ~Stream() = default;

    // Reads up to buf.size() bytes. Zero bytes without an error means a serial port's read
    // time-out passed without data; the end of the stream is an error of kind kEndOfStream.
    virtual base::Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
    // Writes all of data, waiting while the device is busy; returns data.size() or an error.
    virtual base::Result<std::size_t> write(std::span<const std::uint8_t> data) = 0;
    // Wakes any read or write blocked on the stream, waits until they have left and releases the
    // device. Safe to call from another task and more than once.
    virtual base::Status close() = 0;
};

}  // namespace korvane::serialx
