#include "internal/rtcm/parser.h"

#include <gtest/gtest.h>
#include <time.h>

#include <random>

#include "internal/rtcm/test_support.h"

namespace korvane::rtcm {
namespace {

using testing::BitWriter;
using testing::feedAll;
using testing::frame;
using Frame = std::vector<std::uint8_t>;

Frame operator+(Frame a, const Frame& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A small 1005-like frame whose payload bytes contain no 0xD3.
Frame stationFrame(int station) {
    BitWriter w;
    w.u(1005, 12).u(station, 12).u(0x1122334455ull, 40).u(0x66778899ull, 40).u(0x0102030405ull, 40).u(0, 8);
    return frame(w);
}

Frame filler(std::size_t n) { return Frame(n, 0x00); }

// The clock the framer stamps frames with: the real-time clock to the kernel's tick.
std::chrono::system_clock::time_point coarseNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec})};
}

std::vector<std::int64_t> stationsOf(const std::vector<testing::Outcome>& outcomes) {
    std::vector<std::int64_t> s;
    for (const auto& o : outcomes) {
        if (o.message) s.push_back(o.message->StationID);
    }
    return s;
}

TEST(RtcmParser, CompletesValidFrame) {
    const Frame f = stationFrame(2003);
    Parser p;
    const auto before = coarseNow();
    const auto out = feedAll(p, f);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].message);
    const RTCMMessage& m = *out[0].message;
    EXPECT_EQ(out[0].byteIndex, f.size() - 1);  // on the last CRC byte
    EXPECT_EQ(m.Type, 1005);
    EXPECT_EQ(m.StationID, 2003);
    EXPECT_EQ(m.Length, static_cast<std::int64_t>(f.size()) - 6);
    EXPECT_EQ(m.Data, f);
    EXPECT_TRUE(m.Summary.empty());
    EXPECT_GE(m.Timestamp, before);
    EXPECT_LE(m.Timestamp, coarseNow());
}

TEST(RtcmParser, ZeroLengthIsReportedAndNextByteIsAPreamble) {
    const Frame stream = Frame{0xD3, 0x00, 0x00} + stationFrame(1);
    Parser p;
    const auto out = feedAll(p, stream);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].byteIndex, 2u);
    EXPECT_EQ(out[0].error, "invalid rtcm payload length 0");
    EXPECT_FALSE(out[0].message);
    ASSERT_TRUE(out[1].message);
    EXPECT_EQ(out[1].message->StationID, 1);
}

TEST(RtcmParser, ReservedLengthBitsAreIgnored) {
    Frame f(3 + 0x310, 0x5A);  // 784 payload bytes
    f[0] = 0xD3;
    f[1] = 0xFF;
    f[2] = 0x10;
    const std::uint32_t crc = testing::crc24qBitwise(f);  // the CRC covers the reserved bits as sent
    f.push_back(static_cast<std::uint8_t>(crc >> 16));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc));
    Parser p;
    const auto out = feedAll(p, f);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].message);
    EXPECT_EQ(out[0].message->Length, 784);
    EXPECT_EQ(out[0].message->Data.size(), 790u);
}

TEST(RtcmParser, ShortAndLongestPayloads) {
    for (const std::size_t len : {1u, 2u, 3u, 1023u}) {
        SCOPED_TRACE(len);
        Frame payload(len, 0x3E);
        const Frame f = frame(payload);
        Parser p;
        const auto out = feedAll(p, f);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(out[0].message);
        EXPECT_EQ(out[0].message->Length, static_cast<std::int64_t>(len));
        EXPECT_EQ(out[0].message->Data.size(), len + 6);
        EXPECT_EQ(out[0].message->Type, len < 3 ? -1 : 0x3E3);
        EXPECT_EQ(out[0].message->StationID, len < 3 ? 0 : 0xE3E);
    }
}

TEST(RtcmParser, BackToBackFramesCompleteOnTheirLastByteAndOwnTheirData) {
    const Frame a = stationFrame(10);
    const Frame b = stationFrame(20);
    Parser p;
    const auto out = feedAll(p, a + b);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].byteIndex, a.size() - 1);
    EXPECT_EQ(out[1].byteIndex, a.size() + b.size() - 1);
    EXPECT_EQ(out[0].message->Data, a);  // unchanged after the parser went on to the next frame
    EXPECT_EQ(out[1].message->Data, b);
}

// Any single flipped bit after the preamble drops the damaged frame silently; the next frame is
// still found. A flip in the 10 length bits makes the parser take a different number of bytes
// (or report a zero length); the rescan after the CRC failure still recovers the next frame.
TEST(RtcmParser, SingleBitErrorsLoseOnlyTheDamagedFrame) {
    const Frame a = stationFrame(10);
    const Frame b = stationFrame(20);
    for (std::size_t bit = 8; bit < a.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        Frame damaged = a;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        Parser p;
        const auto out = feedAll(p, damaged + b + filler(1100));
        EXPECT_EQ(stationsOf(out), std::vector<std::int64_t>{20});
        for (const auto& o : out) {
            if (o.error) {
                EXPECT_EQ(*o.error, "invalid rtcm payload length 0");
            }
        }
    }
}

TEST(RtcmParser, StrayPreambleDoesNotSwallowFollowingFrames) {
    // A 0xD3 just before a frame announces a length of at least 768 bytes, far past the frame.
    {
        Parser p;
        const auto out = feedAll(p, Frame{0xD3} + stationFrame(7) + filler(1100));
        EXPECT_EQ(stationsOf(out), std::vector<std::int64_t>{7});
    }
    // A 0xD3 inside NMEA-like text announces ('y', '*') 0x12A = 298 bytes, which swallow the
    // three frames behind it: all come out, in order, at the byte where the false frame fails.
    {
        const std::string text = "$GPTXT,01,01,02,x\xD3y*00\r\n";
        Frame stream(text.begin(), text.end());
        const std::size_t stray = text.find('\xD3');
        const Frame frames = stationFrame(1) + stationFrame(2) + stationFrame(3);
        stream = stream + frames + filler(1100);
        Parser p;
        const auto out = feedAll(p, stream);
        EXPECT_EQ(stationsOf(out), (std::vector<std::int64_t>{1, 2, 3}));
        for (const auto& o : out) EXPECT_EQ(o.byteIndex, stray + 3 + 298 + 3 - 1);
    }
}

TEST(RtcmParser, HeldBackFramesAlsoComeOutThroughFeedAlone) {
    const std::string text = "junk\xD3";
    Frame stream(text.begin(), text.end());
    stream = stream + stationFrame(1) + stationFrame(2) + filler(1100);
    Parser p;
    std::vector<std::int64_t> found;
    for (const std::uint8_t b : stream) {
        auto r = p.Feed(b);  // a caller that never calls Next()
        if (r.complete) found.push_back(r.message->StationID);
    }
    EXPECT_EQ(found, (std::vector<std::int64_t>{1, 2}));
}

// Random garbage (with its own 0xD3 bytes) between valid frames, delivered in chunks of random
// size: every valid frame is found exactly once and in order.
TEST(RtcmParser, FindsEveryFrameInGarbage) {
    std::mt19937 rng(11);
    Frame stream;
    std::vector<std::int64_t> want;
    for (int i = 0; i < 200; ++i) {
        const std::size_t junk = rng() % 40;
        for (std::size_t j = 0; j < junk; ++j)
            stream.push_back(static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xD3 : rng()));
        const int station = static_cast<int>(rng() % 4096);
        Frame f = stationFrame(station);
        stream = stream + f;
        want.push_back(station);
    }
    stream = stream + filler(1100);

    Parser p;
    std::vector<std::int64_t> got;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 64, stream.size() - pos);
        const Frame chunk(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                          stream.begin() + static_cast<std::ptrdiff_t>(pos + n));
        for (const auto& o : feedAll(p, chunk)) {
            if (o.message) got.push_back(o.message->StationID);
        }
        pos += n;
    }
    EXPECT_EQ(got, want);

    // Push and Next find the same frames, and Take over blocks of random size finds them (and the
    // errors) after the very same byte.
    Parser q;
    std::vector<std::pair<std::size_t, std::int64_t>> pushed;  // byte index, station or -1 for an error
    for (std::size_t i = 0; i < stream.size(); ++i) {
        if (!q.Push(stream[i])) continue;
        for (auto r = q.Next(); r.complete || r.error; r = q.Next()) {
            pushed.emplace_back(i, r.message ? r.message->StationID : -1);
        }
    }
    std::vector<std::int64_t> stations;
    for (const auto& [at, station] : pushed)
        if (station >= 0) stations.push_back(station);
    EXPECT_EQ(stations, want);

    Parser t;
    std::vector<std::pair<std::size_t, std::int64_t>> taken;
    for (pos = 0; pos < stream.size();) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 2048, stream.size() - pos);
        std::span<const std::uint8_t> block(stream.data() + pos, n);
        while (!block.empty()) {
            bool ready = false;
            const std::size_t k = t.Take(block, ready);
            pos += k;
            block = block.subspan(k);
            if (!ready) continue;
            for (auto r = t.Next(); r.complete || r.error; r = t.Next()) {
                taken.emplace_back(pos - 1, r.message ? r.message->StationID : -1);
            }
        }
    }
    EXPECT_EQ(taken, pushed);
}

TEST(RtcmParser, HalfFrameWaitsForTheRest) {
    const Frame f = stationFrame(5);
    Parser p;
    const Frame first(f.begin(), f.begin() + 10);
    const Frame rest(f.begin() + 10, f.end());
    EXPECT_TRUE(feedAll(p, first).empty());
    EXPECT_EQ(stationsOf(feedAll(p, rest)), std::vector<std::int64_t>{5});
}

}  // namespace
}  // namespace korvane::rtcm
