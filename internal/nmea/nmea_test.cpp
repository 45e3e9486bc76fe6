/*
 * Exercises the framing step the sentence parsers build on. ParseNMEA either splits a line into
 * address, fields and checksum or fails with a message, and CalculateNMEAChecksum is checked by
 * itself. Messages are compared literally, so rewording one breaks these cases.
 */
#include "internal/nmea/nmea.h"

#include <gtest/gtest.h>

namespace korvane::nmea {
namespace {

// "$GGA," has five characters and is too short, while "$GNGGA" has six and gets as far as the
// missing fields. In the last case "\r" counts as checksum text, so a line ending must be removed
// before parsing.
TEST(NmeaFraming, Errors) {
    struct Case {
        const char* line;
        const char* want;
    } cases[] = {
        {"$GNGGA", "not enough fields"},
        {"$GGA,", "sentence too short"},
        {"", "sentence too short"},
        {"GNGGA,032146.20,,", "invalid start character"},
        {"$GA,12", "invalid sentence type"},
        {"$,1,2,3", "invalid sentence type"},
        {"$GNRMC,032146.20,A,3541.36925,N,13941.50238,E,0.027,,170524,,,R,V*0E",
         "checksum mismatch: got 0E, expected 0D"},
        {"$GNZDA,032146.20,17,05,2024,09,00*76\r", "checksum mismatch: got 76\r, expected 76"},
    };
    for (const auto& c : cases) {
        auto s = ParseNMEA(c.line);
        ASSERT_FALSE(s) << c.line;
        EXPECT_EQ(s.error().message(), c.want) << c.line;
    }
}

TEST(NmeaFraming, CheckedSentence) {
    auto s = ParseNMEA("$GNZDA,032146.20,17,05,2024,09,00*76");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Raw, "$GNZDA,032146.20,17,05,2024,09,00*76");
    EXPECT_EQ(s->Address, "GNZDA");
    EXPECT_EQ(s->Fields, (std::vector<std::string>{"032146.20", "17", "05", "2024", "09", "00"}));
    EXPECT_TRUE(s->Valid);
    EXPECT_EQ(s->Checksum, "76");
}

TEST(NmeaFraming, ChecksumCaseIsIgnored) {
    auto s = ParseNMEA("$GNRMC,032146.20,A,3541.36925,N,13941.50238,E,0.027,,170524,,,R,V*0d");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Checksum, "0d");
    EXPECT_EQ(s->Fields.back(), "V");
}

// One character after "*" is not taken as a checksum: "*7" stays in the last field, which ParseZDA
// allows for.
TEST(NmeaFraming, ShortChecksumTailIsNotChecked) {
    auto s = ParseNMEA("$GNZDA,032146.20,17,05,2024,09,00*7");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Checksum, "");
    EXPECT_EQ(s->Fields.back(), "00*7");

    auto bare = ParseNMEA("$GPTXT,01,01,02,hello");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->Fields.size(), 4u);
    EXPECT_TRUE(bare->Valid);
}

// The input is the text between "$" and "*", without either.
TEST(NmeaFraming, CalculateNMEAChecksum) {
    EXPECT_EQ(CalculateNMEAChecksum("GNZDA,032146.20,17,05,2024,09,00"), "76");
    EXPECT_EQ(CalculateNMEAChecksum(""), "00");
    EXPECT_EQ(CalculateNMEAChecksum("GNRMC,032146.20,A,3541.36925,N,13941.50238,E,0.027,,170524,,,R,V"),
              "0D");
}

}  // namespace
}  // namespace korvane::nmea
