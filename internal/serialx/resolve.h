// Name lookup with a deadline, for the TCP dialer.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace korvane::serialx::detail {

struct SockAddr {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = 0;
};

// The stream addresses of host and service, in resolver order. Waits at most until `deadline`
// (error of kind kTimeout) or until `stopFd` becomes readable (kind kCanceled).
base::Result<std::vector<SockAddr>> resolveTcp(const std::string& host, const std::string& service,
                                               std::chrono::steady_clock::time_point deadline, int stopFd);

}  // namespace korvane::serialx::detail
