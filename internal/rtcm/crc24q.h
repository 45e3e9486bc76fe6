// CRC-24Q as RTCM 3 frames carry it: polynomial 0x1864CFB, initial value 0, most significant
// bit first, no reflection, no final XOR. CRC-24Q("123456789") = 0xCDE703.
#pragma once

#include <cstdint>

#include "internal/rtcm/bits.h"

namespace korvane::rtcm {

std::uint32_t crc24q(Bytes data);

}  // namespace korvane::rtcm
