// Every RTCM 3 message decoder on any payload of up to 1023 bytes. The input is the
// payload; the target frames it with a correct CRC and takes the message from the framer,
// so each decoder sees exactly what it would see from the wire, whatever the payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/rtcm/crc24q.h"
#include "internal/rtcm/decode.h"
#include "internal/rtcm/parser.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t length = std::min<std::size_t>(size, 1023);
    if (length == 0) return 0;
    std::vector<std::uint8_t> frame{0xD3, static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length & 0xFF)};
    frame.insert(frame.end(), data, data + length);
    const std::uint32_t crc = rtcm::crc24q(frame);
    frame.push_back(static_cast<std::uint8_t>(crc >> 16));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));

    rtcm::Parser parser;
    std::vector<rtcm::RTCMMessage> messages;
    for (std::uint8_t b : frame) {
        for (auto r = parser.Feed(b); r.complete || r.error; r = parser.Next()) {
            if (r.message) messages.push_back(std::move(*r.message));
        }
    }
    FUZZ_CHECK(messages.size() == 1);
    rtcm::RTCMMessage& msg = messages.front();
    FUZZ_CHECK(msg.Data == frame);

    auto decoded = rtcm::DecodeRTCMMessage(&msg);
    FUZZ_CHECK(!msg.Summary.empty());
    (void)rtcm::GetMessageTypeDescription(msg.Type);
    if (decoded) {
        (void)rtcm::decodedTimeText(msg, &*decoded);
        (void)rtcm::decodedSyncText(&*decoded);
    }
    return 0;
}
