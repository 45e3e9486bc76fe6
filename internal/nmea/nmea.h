// NMEA 0183 framing: "$", address, comma-separated fields, optional "*hh" checksum.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvane::nmea {

struct Sentence {
    std::string Raw;      // the line as given
    std::string Address;  // talker and type without "$", e.g. "GNGGA"
    // Fields after the address; the checksum part is cut off when it was checked.
    std::vector<std::string> Fields;
    bool Valid = false;
    // Everything after the last "*" when at least two characters follow it.
    std::string Checksum;
};

// The framing check. A sentence whose last "*" is followed by fewer than two characters
// is taken without a checksum check, and the "*" stays in its last field.
base::Result<Sentence> ParseNMEA(std::string_view s);

// XOR of all bytes of `s`, as two upper-case hexadecimal digits.
std::string CalculateNMEAChecksum(std::string_view s);

}  // namespace korvane::nmea
