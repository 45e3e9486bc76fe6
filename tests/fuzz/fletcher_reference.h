// The frames a ZOD or u-blox framer must deliver for a whole input, found by the plainest
// possible scan: at each position either a complete frame with a good checksum starts
// (take it and continue after it) or it does not (move on one byte). A candidate whose
// header or payload runs past the end of the input holds everything behind it back.
// The byte-fed framers must agree with this scan exactly, however the bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/zod/zod_protocol.h"

namespace korvane::fuzz {

struct RefFrame {
    std::uint8_t id1 = 0;
    std::uint8_t id2 = 0;
    std::vector<std::uint8_t> payload;
    bool operator==(const RefFrame&) const = default;
};

inline std::vector<RefFrame> referenceFletcherFrames(std::span<const std::uint8_t> data, std::uint8_t sync1,
                                                     std::uint8_t sync2) {
    std::vector<RefFrame> out;
    std::size_t i = 0;
    while (i < data.size()) {
        if (data[i] != sync1) {
            ++i;
            continue;
        }
        if (i + 1 >= data.size()) break;
        if (data[i + 1] != sync2) {
            ++i;
            continue;
        }
        if (i + zod::kHeaderSize > data.size()) break;
        const std::size_t length = data[i + 4] | (std::size_t{data[i + 5]} << 8);
        if (i + length + zod::kFrameOverhead > data.size()) break;
        const zod::Checksum ck = zod::fletcherChecksum(data.subspan(i + 2, 4 + length));
        if (ck.a == data[i + zod::kHeaderSize + length] && ck.b == data[i + zod::kHeaderSize + length + 1]) {
            const auto* p = data.data() + i + zod::kHeaderSize;
            out.push_back({data[i + 2], data[i + 3], std::vector<std::uint8_t>(p, p + length)});
            i += length + zod::kFrameOverhead;
            continue;
        }
        ++i;
    }
    return out;
}

}  // namespace korvane::fuzz
