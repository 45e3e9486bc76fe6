// Garbled input: random bytes through the framer and the decoders. Every decoder must stay inside
// the frame whatever the payload says (counts, masks, lengths); run this binary under
// AddressSanitizer to check that, since a read past the end need not crash a plain build.
#include <gtest/gtest.h>

#include <random>

#include "internal/rtcm/crc24q.h"
#include "internal/rtcm/decode.h"
#include "internal/rtcm/test_support.h"

namespace korvane::rtcm {
namespace {

// Numbers with a decoder, plus neighbours without one.
std::vector<int> interestingNumbers() {
    std::vector<int> v = {1005, 1006, 1007, 1008, 1019, 1020, 1033, 1042, 1044, 1045, 1046, 0, 4095};
    for (int t = 1001; t <= 1012; ++t) v.push_back(t);
    for (int t = 1057; t <= 1068; ++t) v.push_back(t);
    for (int t = 1071; t <= 1137; ++t) v.push_back(t);
    for (int t = 1265; t <= 1270; ++t) v.push_back(t);
    return v;
}

RTCMMessage randomMessage(std::mt19937& rng, int type, std::size_t length) {
    std::vector<std::uint8_t> payload(length);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    // Bias towards "everything set", which makes counts and masks as large as they go.
    if (rng() % 4 == 0) std::fill(payload.begin(), payload.end(), 0xFF);
    if (length >= 2) {
        payload[0] = static_cast<std::uint8_t>(type >> 4);
        payload[1] = static_cast<std::uint8_t>((type & 0x0F) << 4 | (payload[1] & 0x0F));
    }
    return testing::parseFrame(testing::frame(payload));
}

TEST(RtcmRobustness, RandomPayloadsOfEveryNumber) {
    std::mt19937 rng(20240611);
    const auto numbers = interestingNumbers();
    for (int iter = 0; iter < 20000; ++iter) {
        const int type = numbers[rng() % numbers.size()];
        const std::size_t length = 1 + (rng() % 3 == 0 ? rng() % 1023 : rng() % 80);
        RTCMMessage msg = randomMessage(rng, type, length);
        auto r = DecodeRTCMMessage(&msg);
        ASSERT_FALSE(msg.Summary.empty());
        ASSERT_EQ(msg.Summary.rfind("RTCM ", 0), 0u);
        if (r) {
            if (const auto* m = std::get_if<MSMData>(&*r)) {
                ASSERT_EQ(static_cast<std::int64_t>(m->Signals.size()), m->Header.NumCells);
                ASSERT_EQ(static_cast<std::int64_t>(m->Satellites.size()), m->Header.NumSatellites);
            }
        }
    }
}

// Messages whose Length and Data disagree (made by hand, not by the framer) are read only as far
// as both allow.
TEST(RtcmRobustness, InconsistentLengthAndData) {
    std::mt19937 rng(5);
    const auto numbers = interestingNumbers();
    for (const int type : numbers) {
        for (const std::int64_t length : {-5LL, 0LL, 1LL, 200LL, 1023LL, 5000LL}) {
            RTCMMessage msg;
            msg.Type = type;
            msg.Length = length;
            msg.Data.resize(rng() % 40);
            for (auto& b : msg.Data) b = 0xFF;
            (void)DecodeRTCMMessage(&msg);
            EXPECT_FALSE(msg.Summary.empty());
        }
    }
}

TEST(RtcmRobustness, RandomStreamThroughFramer) {
    std::mt19937 rng(99);
    std::vector<std::uint8_t> stream(300000);
    for (auto& b : stream) b = static_cast<std::uint8_t>(rng() % 8 == 0 ? 0xD3 : rng());
    Parser p;
    for (const auto& o : testing::feedAll(p, stream)) {
        if (!o.message) continue;
        RTCMMessage m = *o.message;
        ASSERT_EQ(m.Data.size(), static_cast<std::size_t>(m.Length) + 6);
        const std::uint32_t crc = (std::uint32_t{m.Data[m.Data.size() - 3]} << 16) |
                                  (std::uint32_t{m.Data[m.Data.size() - 2]} << 8) | m.Data.back();
        ASSERT_EQ(crc24q(Bytes(m.Data.data(), m.Data.size() - 3)), crc);
        (void)DecodeRTCMMessage(&m);
    }
}

}  // namespace
}  // namespace korvane::rtcm
