/*
 * Fixes the exact text of the bridge's JSON lines and the rules for reading them. The encoding
 * tests compare whole lines byte for byte, including key order, escapes and the final line feed.
 * The decoding tests cover what is tolerated, such as unknown keys or other letter case, and what
 * makes a line unreadable.
 */
#include "internal/uibridge/records.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvane::uibridge {
namespace {

using namespace std::chrono;

// Builds a time point from Unix seconds and nanoseconds; the cast is needed because the clock's
// own tick may be coarser than a nanosecond.
system_clock::time_point at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(RecordsTest, EventLineLayout) {
    PayloadMap p;
    p["zeta"] = 1.0;
    p["alpha"] = "<a&b>";
    p["rate"] = 0.1;
    // 1714555812 is 2024-05-01 09:30:12 UTC, and 250,000,000 ns is printed as .25 without trailing
    // zeros.
    auto line = encodeEventLine("command.ok", p, at(1714555812, 250'000'000));
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line,
              "{\"type\":\"command.ok\",\"ts\":\"2024-05-01T09:30:12.25Z\","
              "\"payload\":{\"alpha\":\"\\u003ca\\u0026b\\u003e\",\"rate\":0.1,\"zeta\":1}}\n");

    // A whole second has no fraction; an empty payload is left out.
    auto bare = encodeEventLine("bridge.ready", PayloadMap{}, at(1714555812));
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, "{\"type\":\"bridge.ready\",\"ts\":\"2024-05-01T09:30:12Z\"}\n");
}

TEST(RecordsTest, UnencodableEventFails) {
    for (double bad : {NAN, INFINITY, -INFINITY}) {
        PayloadMap p;
        // The bad number sits one level down, so the failure has to come up from inside a nested
        // value.
        p["nested"] = nlohmann::json{{"v", bad}};
        EXPECT_FALSE(encodeEventLine("x", p, at(0))) << bad;
    }
}

TEST(RecordsTest, CommandLineLeavesOutEmptyFields) {
    // The empty id and payload disappear, and `HasPayload` keeps its default of false, so only the
    // action is left.
    auto bare = encodeCommandLine({"", "get_snapshot", {}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, "{\"action\":\"get_snapshot\"}\n");
    Command full{"7", "connect", {}};
    full.Payload["device"] = "/dev/ttyUSB0";
    // Added after "device" but written before it, again by key order.
    full.Payload["baud"] = 115200;
    auto line = encodeCommandLine(full);
    ASSERT_TRUE(line);
    EXPECT_EQ(
        *line,
        "{\"id\":\"7\",\"action\":\"connect\",\"payload\":{\"baud\":115200,\"device\":\"/dev/ttyUSB0\"}}\n");
}

TEST(RecordsTest, DecodeCommand) {
    auto c = decodeCommand(
        R"({"ACTION":"connect","Id":"9","extra":[1],"payload":{"baud":115200,"x":{"y":[true]}}})");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Action, "connect");
    EXPECT_EQ(c->ID, "9");
    ASSERT_TRUE(c->Payload.count("baud"));
    // The text 115200 has no decimal point, yet it must not be stored as an integer.
    EXPECT_TRUE(c->Payload["baud"].is_number_float());  // numbers arrive as doubles
    EXPECT_EQ(c->Payload["baud"].get<double>(), 115200.0);
    EXPECT_EQ(c->Payload["x"]["y"][0], true);

    // An empty payload object is told apart from a missing or null one, and written again as sent.
    struct Case {
        // `line` is decoded, `has` is the expected `HasPayload`, and `again` is the text after
        // encoding once more.
        const char* line;
        bool has;
        const char* again;
    };
    for (const Case& k :
         {Case{R"({"action":"a","payload":null})", false, R"({"action":"a"})"},
          Case{R"({"action":"a"})", false, R"({"action":"a"})"},
          Case{R"({"action":"a","payload":{}})", true, R"({"action":"a","payload":{}})"},
          Case{R"({"action":"a","payload":{},"payload":null})", false, R"({"action":"a"})"}}) {
        // In the last row the key comes twice and the later null wins, so the flag set by `{}`
        // must be cleared again.
        auto d = decodeCommand(k.line);
        ASSERT_TRUE(d) << k.line;
        EXPECT_TRUE(d->Payload.empty()) << k.line;
        EXPECT_EQ(d->HasPayload, k.has) << k.line;
        // A failed encoding becomes an empty string and so shows up as a mismatch.
        EXPECT_EQ(encodeCommandLine(*d).value_or(""), std::string(k.again) + "\n") << k.line;
    }

    // Lines that are not the record are refused, so the reader skips them.
    for (const char* bad :
         {"not json", "{\"action\":\"a\"", "{\"action\":5}", "{\"action\":\"a\",\"payload\":[1]}",
          "{\"action\":\"a\",\"payload\":\"x\"}", "[1]", "{\"action\":\"a\"} trailing"}) {
        // The refused lines cover broken JSON, an object cut short, wrong types for either field,
        // an array at the top level and text after a complete object.
        EXPECT_FALSE(decodeCommand(bad)) << bad;
    }
}

TEST(RecordsTest, DecodeEvent) {
    auto e = decodeEvent(R"({"type":"io.bytes","ts":"2024-05-01T09:30:12Z","payload":{"rx":12}})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Type, "io.bytes");
    EXPECT_EQ(e->Timestamp, "2024-05-01T09:30:12Z");
    EXPECT_EQ(e->Payload["rx"].get<double>(), 12.0);
    // A missing "ts" or "payload" is no error; the payload is simply empty.
    auto noPayload = decodeEvent(R"({"type":"bridge.ready"})");
    ASSERT_TRUE(noPayload);
    EXPECT_TRUE(noPayload->Payload.empty());
}

}  // namespace
}  // namespace korvane::uibridge
