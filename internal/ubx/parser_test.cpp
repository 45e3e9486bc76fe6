/*
 * Feeds byte streams to the u-blox parser one byte at a time and checks which frames reach the
 * handler. `ubxFrame` builds good frames and `Recorder` collects what is delivered. The later
 * tests put false starts in front of good frames, because the parser has to look again at bytes it
 * already took for part of a broken frame.
 */
#include "internal/ubx/parser.h"

#include <gtest/gtest.h>

#include "internal/zod/test_hex.h"
#include "internal/zod/zod_protocol.h"

namespace korvane::ubx {
namespace {

using zod::testing::hexBytes;

struct Delivered {
    std::uint8_t cls;
    std::uint8_t id;
    Bytes payload;
    friend bool operator==(const Delivered&, const Delivered&) = default;
};

struct Recorder {
    std::vector<Delivered> frames;
    // The lambda keeps this object's address, so a `Recorder` must stay where it was built; a
    // copy's parser would still append to the original's `frames`.
    Parser parser{std::make_shared<HandlerFunc>([this](std::uint8_t c, std::uint8_t i, Bytes p) {
        frames.push_back({c, i, std::move(p)});
    })};
    void feed(const Bytes& bytes) {
        for (std::uint8_t b : bytes) parser.Feed(b);
    }
};

// A u-blox frame: the ZOD layout with the u-blox sync bytes.
Bytes ubxFrame(std::uint8_t cls, std::uint8_t id, const Bytes& payload) {
    // The class goes into the high byte and the id into the low one: 0x05 and 0x01 make 0x0501.
    // Replacing the sync bytes afterwards works because the checksum does not cover them.
    Bytes f = zod::GenerateZODPacket(static_cast<std::uint16_t>(cls << 8 | id), payload);
    f[0] = kSync1;
    f[1] = kSync2;
    return f;
}

TEST(UbxParser, DeliversNavPVTFrame) {
    Bytes payload(92);
    // Each byte holds its own index, so a shifted, lost or repeated byte shows up in the
    // comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    Recorder r;
    r.feed(ubxFrame(0x01, 0x07, payload));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], (Delivered{0x01, 0x07, payload}));
}

TEST(UbxParser, FeedsByteSequences) {
    const Bytes ack = ubxFrame(0x05, 0x01, hexBytes("06 01"));  // B5 62 05 01 02 00 06 01 0F 38
    ASSERT_EQ(ack, hexBytes("B5 62 05 01 02 00 06 01 0F 38"));
    struct Case {
        const char* name;
        Bytes input;
        std::size_t want;
    } cases[] = {
        {"repeated sync1", hexBytes("B5 B5 62 05 01 02 00 06 01 0F 38"), 1},
        {"broken sync pair", hexBytes("B5 00 62 05 01 02 00 06 01 0F 38"), 0},
        {"ZOD sync ignored", hexBytes("F1 D9 05 01 02 00 06 01 0F 38"), 0},
        {"bad CK_A is sync1", hexBytes("B5 62 05 01 02 00 06 01 B5 62 05 01 02 00 06 01 0F 38"), 1},
        {"bad CK_B is sync1", hexBytes("B5 62 05 01 02 00 06 01 0F B5 62 05 01 02 00 06 01 0F 38"), 1},
        {"two frames", hexBytes("B5 62 05 01 02 00 06 01 0F 38 B5 62 05 01 02 00 06 01 0F 38"), 2},
        {"NMEA around", hexBytes("24 47 4E 0D 0A B5 62 05 01 02 00 06 01 0F 38 24"), 1},
    };
    // In the two bad checksum rows, the byte that fails the check is itself the B5 of the next
    // frame. A parser that discarded it would deliver nothing.
    for (const auto& c : cases) {
        Recorder r;
        r.feed(c.input);
        EXPECT_EQ(r.frames.size(), c.want) << c.name;
        for (const auto& f : r.frames) EXPECT_EQ(f, (Delivered{0x05, 0x01, hexBytes("06 01")})) << c.name;
    }
}

TEST(UbxParser, CorruptedLengthDoesNotLoseFramesBehindIt) {
    Recorder r;
    Bytes stream = hexBytes("B5 62 01 07 5C 00");  // a NAV-PVT header cut short
    const Bytes ack = ubxFrame(0x05, 0x01, hexBytes("06 8A"));
    // The cut header claims 92 payload bytes plus 2 of checksum, which swallows nine 10-byte
    // frames and 4 bytes of the tenth. The 120 bytes sent are enough to make that candidate fail,
    // and all twelve must then come out.
    for (int i = 0; i < 12; ++i) stream.insert(stream.end(), ack.begin(), ack.end());
    r.feed(stream);
    EXPECT_EQ(r.frames.size(), 12u);
}

// Bytes behind a frame released by a failed false start must not open a candidate of their own,
// which would hold back the good frame after them.
TEST(UbxParser, BytesAfterAReleasedFrameDoNotHoldBackTheNext) {
    Recorder r;
    // The first header claims 20 payload bytes, so the false frame spans all 28 bytes and fails at
    // its checksum. Inside lie two empty frames, each B5 62 and six zeros, with 03 62 00 between
    // them.
    r.feed(hexBytes("B5 62 60 6F 14 00 30 B5 62 00 00 00 00 00 00 03 62 00 B5 62 00 00 00 00 00 00 F4 E9"));
    EXPECT_EQ(r.frames.size(), 2u);
}

}  // namespace
}  // namespace korvane::ubx
