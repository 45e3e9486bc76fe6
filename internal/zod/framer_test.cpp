#include "internal/zod/framer.h"

#include <gtest/gtest.h>

#include "internal/zod/zod_protocol.h"

namespace korvane::zod {
namespace {

// A stream made only of false starts that each claim the largest payload: the framer must
// keep at most one candidate's worth of bytes and still look at each byte a bounded
// number of times (a quadratic rescan would not finish this test).
TEST(FletcherFramer, FalseStartsKeepMemoryBounded) {
    FletcherFramer framer(kSync1, kSync2);
    const std::uint8_t falseStart[] = {kSync1, kSync2, 0x00, 0x00, 0xFF, 0xFF};
    std::size_t delivered = 0;
    std::size_t maxPending = 0;
    for (int i = 0; i < 400'000; ++i) {
        for (std::uint8_t b : falseStart) framer.feed(b, [&](const FrameView&) { ++delivered; });
        maxPending = std::max(maxPending, framer.pending());
    }
    EXPECT_EQ(delivered, 0u);
    EXPECT_LE(maxPending, 65535 + kFrameOverhead);
}

TEST(FletcherFramer, OtherSyncBytes) {
    FletcherFramer framer(0xB5, 0x62);
    const std::uint8_t frame[] = {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06, 0x01, 0x0F, 0x38};
    int count = 0;
    for (std::uint8_t b : frame) {
        framer.feed(b, [&](const FrameView& f) {
            ++count;
            EXPECT_EQ(f.id1, 0x05);
            EXPECT_EQ(f.id2, 0x01);
            ASSERT_EQ(f.payload.size(), 2u);
            EXPECT_EQ(f.payload[0], 0x06);
        });
    }
    EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace korvane::zod
