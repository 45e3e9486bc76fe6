// TCP links to receivers and serial servers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/serialx/stream.h"

namespace korvane::serialx {

class TcpConn : public Stream {
  public:
    using Clock = std::chrono::steady_clock;
    // A read waiting past `deadline` fails with kind kTimeout; none clears the deadline.
    virtual void setReadDeadline(std::optional<Clock::time_point> deadline) = 0;
};

// Connects to "host:port" within `timeout` (zero or below: 10 s), name lookup included.
// When `ctx` (may be null) is done first, the attempt ends with an error of kind kCanceled.
base::Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, std::chrono::nanoseconds timeout,
                                               const base::ContextPtr& ctx = nullptr);

}  // namespace korvane::serialx
