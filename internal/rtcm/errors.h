// Error values shared by the RTCM decoders.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace korvane::rtcm {

// The kind carried by the "unsupported RTCM message type: type %d" error; test with
// base::is(err, ErrUnsupportedMessageType).
inline constexpr std::string_view ErrUnsupportedMessageType = "unsupported RTCM message type";

inline base::Error unsupportedMessageType(std::int64_t type) {
    return base::Error(fmt::format("{}: type {}", ErrUnsupportedMessageType, type),
                       std::string(ErrUnsupportedMessageType));
}

inline base::Error nilMessage() { return base::Error("nil message"); }

}  // namespace korvane::rtcm
