// Standard Base64 (RFC 4648 alphabet, "=" padding), as HTTP Basic authorisation needs it.
#pragma once

#include <string>
#include <string_view>

namespace korvane::base {

// Encodes `data` 6 bits at a time from the most significant bit of each byte; the last
// group is zero-filled and the output padded with "=" to a multiple of 4 characters.
std::string base64Encode(std::string_view data);

}  // namespace korvane::base
