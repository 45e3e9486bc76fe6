// The RTCM 3 framer on arbitrary traffic, each frame decoded as the core does. What it
// reports must be exactly what a plain scan of the whole input finds: at each 0xD3 either
// a zero length (reported, the three header bytes skipped), a complete frame with a good
// CRC (taken, the scan continues after it), or neither (the scan moves on one byte); a
// candidate that runs past the end holds everything behind it back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/rtcm/crc24q.h"
#include "internal/rtcm/decode.h"
#include "internal/rtcm/parser.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

namespace {

// One report of the framer: a frame's bytes, or nothing for the zero-length error.
using Report = std::optional<std::vector<std::uint8_t>>;

std::vector<Report> referenceReports(std::span<const std::uint8_t> data) {
    std::vector<Report> out;
    std::size_t i = 0;
    while (i < data.size()) {
        if (data[i] != 0xD3) {
            ++i;
            continue;
        }
        if (i + 3 > data.size()) break;
        const std::size_t length = (std::size_t{data[i + 1] & 0x03u} << 8) | data[i + 2];
        if (length == 0) {
            out.emplace_back(std::nullopt);
            i += 3;
            continue;
        }
        const std::size_t total = 3 + length + 3;
        if (i + total > data.size()) break;
        const auto* c = data.data() + i + 3 + length;
        const std::uint32_t got = (std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | c[2];
        if (rtcm::crc24q(data.subspan(i, 3 + length)) == got) {
            out.emplace_back(
                std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(i),
                                          data.begin() + static_cast<std::ptrdiff_t>(i + total)));
            i += total;
            continue;
        }
        ++i;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    std::vector<Report> got;
    rtcm::Parser parser;
    for (std::uint8_t b : input) {
        for (auto r = parser.Feed(b); r.complete || r.error; r = parser.Next()) {
            FUZZ_CHECK(r.complete != r.error.has_value());
            if (r.error) {
                got.emplace_back(std::nullopt);
                continue;
            }
            FUZZ_CHECK(r.message.has_value());
            rtcm::RTCMMessage& msg = *r.message;
            FUZZ_CHECK(msg.Length >= 1 && msg.Length <= 1023);
            FUZZ_CHECK(msg.Data.size() == static_cast<std::size_t>(msg.Length) + 6);
            (void)rtcm::DecodeRTCMMessage(&msg);
            FUZZ_CHECK(!msg.Summary.empty());
            got.emplace_back(std::move(msg.Data));
        }
    }
    FUZZ_CHECK(got == referenceReports(input));
    return 0;
}
