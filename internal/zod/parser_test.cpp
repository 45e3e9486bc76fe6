#include "internal/zod/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/zod/test_hex.h"
#include "internal/zod/zod_commands.h"

namespace korvane::zod {
namespace {

using testing::hexBytes;

struct Delivered {
    std::uint8_t group;
    std::uint8_t subId;
    Bytes payload;
    friend bool operator==(const Delivered&, const Delivered&) = default;
};

// Records every frame a parser delivers.
struct Recorder {
    std::vector<Delivered> frames;
    Parser parser{std::make_shared<HandlerFunc>([this](std::uint8_t g, std::uint8_t s, Bytes p) {
        frames.push_back({g, s, std::move(p)});
    })};

    void feed(const Bytes& bytes) {
        for (std::uint8_t b : bytes) parser.Feed(b);
    }
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kPollRate = hexBytes("F1 D9 06 44 00 00 4A E4");

TEST(ZodParser, FeedsByteSequences) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<Delivered> want;
    } cases[] = {
        {"repeated sync1 before sync2", hexBytes("F1 F1 D9 06 44 00 00 4A E4"), {{0x06, 0x44, {}}}},
        {"broken sync pair", hexBytes("F1 00 D9 06 44 00 00 4A E4"), {}},
        {"u-blox sync ignored", hexBytes("B5 62 06 44 00 00 4A E4"), {}},
        {"acknowledgement", hexBytes("F1 D9 05 01 02 00 06 44 52 7B"), {{0x05, 0x01, Bytes{0x06, 0x44}}}},
        {"payload", ConfigSave(), {{0x06, 0x09, hexBytes("00 00 00 00 07 00 00 00")}}},
        {"back to back",
         concat({ConfigSave(), kPollRate}),
         {{0x06, 0x09, hexBytes("00 00 00 00 07 00 00 00")}, {0x06, 0x44, {}}}},
        {"noise around",
         concat({hexBytes("00 D9 F1 24 47 50"), kPollRate, hexBytes("0D 0A F1")}),
         {{0x06, 0x44, {}}}},
        // The wrong CK_A byte is itself a sync1 in front of a good frame.
        {"bad CK_A is sync1",
         concat({hexBytes("F1 D9 06 44 00 00 F1"), Bytes(kPollRate.begin() + 1, kPollRate.end())}),
         {{0x06, 0x44, {}}}},
        // Same with the CK_B byte: the good frame behind the false start is not lost.
        {"bad CK_B is sync1",
         concat({hexBytes("F1 D9 06 44 00 00 4A F1"), Bytes(kPollRate.begin() + 1, kPollRate.end())}),
         {{0x06, 0x44, {}}}},
        {"bad checksum only", hexBytes("F1 D9 06 44 00 00 4A E5"), {}},
        {"incomplete frame waits", hexBytes("F1 D9 06 44 00 00 4A"), {}},
    };
    for (auto& c : cases) {
        Recorder r;
        r.feed(c.input);
        EXPECT_EQ(r.frames, c.want) << c.name;
    }
}

TEST(ZodParser, FrameSplitAcrossFeedsIsDeliveredOnceAtCKB) {
    Recorder r;
    const Bytes frame = ConfigSurvey(60, 10000);
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        r.parser.Feed(frame[i]);
        ASSERT_TRUE(r.frames.empty()) << "after byte " << i;
    }
    r.parser.Feed(frame.back());
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].payload, hexBytes("3C 00 00 00 10 27 00 00"));
}

TEST(ZodParser, WithoutHandlerFramesAreDropped) {
    Parser p = NewParser(nullptr);
    for (std::uint8_t b : concat({kPollRate, ConfigSave()})) p.Feed(b);
}

TEST(ZodParser, HandlerKeepsItsOwnPayload) {
    std::vector<Bytes> kept;
    Parser p(std::make_shared<HandlerFunc>(
        [&](std::uint8_t, std::uint8_t, Bytes pl) { kept.push_back(std::move(pl)); }));
    for (std::uint8_t b : concat({ConfigSave(), ConfigFactoryLoad()})) p.Feed(b);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], hexBytes("00 00 00 00 07 00 00 00"));
    EXPECT_EQ(kept[1], hexBytes("01 00 00 00 FF FF FF FF"));
}

// A stray F1 D9 whose "length" is large would swallow everything behind it until its
// checksum fails; the frames it covered must still come out, in order.
TEST(ZodParser, CorruptedLengthDoesNotLoseFramesBehindIt) {
    Recorder r;
    const Bytes falseStart = hexBytes("F1 D9 01 02 00 01");  // claims 256 payload bytes
    Bytes stream = falseStart;
    std::vector<Delivered> want;
    for (int i = 0; i < 30; ++i) {
        const Bytes f = ConfigMessage(static_cast<std::uint16_t>(0xF000 + i), 1, 0xFF);
        stream.insert(stream.end(), f.begin(), f.end());
        want.push_back({0x06, 0x01, Bytes{0xF0, static_cast<std::uint8_t>(i), 0x01, 0xFF}});
    }
    r.feed(stream);
    EXPECT_EQ(r.frames, want);
}

// After a failed false start releases a good frame, the bytes behind that frame are searched for a
// sync byte again: they are not taken as the start of another frame.
TEST(ZodParser, BytesAfterAReleasedFrameAreNotTakenAsAFrame) {
    Recorder r;
    r.feed(hexBytes("F1 D9 01 C2 13 00 08 F1 D9 05 01 02 00 06 44 52 7B 29 D9 05 01 02 00 06 44 52 7B"));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], (Delivered{0x05, 0x01, Bytes{0x06, 0x44}}));
}

TEST(ZodParser, MaximumLengthFalseStartReleasesFramesWhenItFails) {
    Recorder r;
    r.feed(hexBytes("F1 D9 01 02 FF FF"));
    r.feed(kPollRate);
    EXPECT_TRUE(r.frames.empty());  // still inside the false candidate
    r.feed(Bytes(65535 + 2 - kPollRate.size(), 0x00));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], (Delivered{0x06, 0x44, {}}));
}

TEST(ZodParser, LargestFrameIsDelivered) {
    Recorder r;
    Bytes payload(65535);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    r.feed(GenerateZODPacket(0x0102, payload));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].payload, payload);
}

// Good frames mixed with random noise (including stray sync pairs and false lengths)
// all come out in order once the stream has moved past the longest false candidate.
TEST(ZodParser, RandomNoiseBetweenFramesLosesNothing) {
    std::mt19937 rng(20240517);
    auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xFF); };
    for (int round = 0; round < 20; ++round) {
        Recorder r;
        std::vector<Delivered> want;
        Bytes stream;
        for (int i = 0; i < 40; ++i) {
            const int noise = static_cast<int>(rng() % 12);
            for (int k = 0; k < noise; ++k) {
                if (rng() % 4 == 0) {
                    stream.push_back(kSync1);
                    stream.push_back(kSync2);
                }
                stream.push_back(byte());
            }
            Bytes payload(rng() % 40);
            for (auto& b : payload) b = byte();
            const std::uint8_t group = byte(), sub = byte();
            const Bytes f = GenerateZODPacket(static_cast<std::uint16_t>(group << 8 | sub), payload);
            stream.insert(stream.end(), f.begin(), f.end());
            want.push_back({group, sub, payload});
        }
        r.feed(stream);
        r.feed(Bytes(65536 + 8, 0x00));
        ASSERT_EQ(r.frames, want) << "round " << round;
    }
}

}  // namespace
}  // namespace korvane::zod
