/*
 * Exercises the frame validator with hand-made good and damaged frames, then runs the updater's
 * own fixed command frames through it. The command bytes are therefore checked by the same
 * checksum code that judges replies, and a few are also compared byte for byte. A last test covers
 * the trimming of padded version text.
 */
#include "internal/fwupdate/zod_parser.h"

#include <gtest/gtest.h>

#include "internal/fwupdate/updater.h"

namespace korvane::fwupdate {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ParseZODMessageTest, ValidatesOneFrameFromTheStart) {
    const Bytes version = {0xF1, 0xD9, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34};
    const Bytes reset = {0xF1, 0xD9, 0x06, 0x40, 0x01, 0x00, 0x00, 0x47, 0x21};
    Bytes changed = reset;
    // Only the payload byte changes, so the stored checksum stays 0x4721 while the sums become a =
    // 0x48 and b = 0xDA + 0x48 = 0x122, cut to 0x22. In the error text, "expected" is the value
    // received in the frame.
    changed[6] = 0x01;
    Bytes trailing = reset;
    // The extra bytes begin like another frame but are cut short; they must neither fail the parse
    // nor reach the payload.
    trailing.insert(trailing.end(), {0xF1, 0xD9, 0xAA});

    struct Case {
        const char* name;
        Bytes data;
        std::string wantError;
    };
    const Case cases[] = {
        {"six bytes", Bytes(version.begin(), version.begin() + 6), "data too short: 6 < 7"},
        {"wrong sync", {0xF1, 0xD8, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34}, "invalid start sequence: 0xF1D8"},
        {"last checksum byte missing", Bytes(reset.begin(), reset.end() - 1),
         "data too short: need 9 bytes, got 8"},
        {"payload byte changed", changed, "checksum error: expected 0x4721, computed 0x4822"},
        {"empty payload", version, ""},
        {"bytes after the frame", trailing, ""},
    };
    for (const auto& c : cases) {
        auto m = ParseZODMessage(c.data);
        // An empty wantError marks a case that must parse.
        if (!c.wantError.empty()) {
            ASSERT_FALSE(m) << c.name;
            EXPECT_EQ(m.error().message(), c.wantError) << c.name;
            continue;
        }
        ASSERT_TRUE(m) << c.name << ": " << m.error().message();
        // Finds the checksum again from the parsed length, so a wrong Length or a swapped byte
        // order would show here.
        EXPECT_EQ(m->Checksum, c.data[m->Length + 6] << 8 | c.data[m->Length + 7]) << c.name;
    }
    auto m = ParseZODMessage(trailing);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GroupID, 0x06);
    EXPECT_EQ(m->SubID, 0x40);
    EXPECT_EQ(m->Length, 1);
    EXPECT_EQ(m->Payload, Bytes{0x00});
}

TEST(ParseZODMessageTest, UpdaterFramesAreWellFormed) {
    // Every fixed frame passes the validator; the NMEA frames carry F0, id, rate.
    std::vector<Bytes> all = {ModemUpdater::cmdGetVersion, ModemUpdater::cmdBaud460800,
                              ModemUpdater::cmdBaud115200, ModemUpdater::cmdAck, ModemUpdater::cmdFwUpdate};
    all.insert(all.end(), ModemUpdater::cmdNmeaOff.begin(), ModemUpdater::cmdNmeaOff.end());
    all.insert(all.end(), ModemUpdater::cmdNmeaOn.begin(), ModemUpdater::cmdNmeaOn.end());
    for (const auto& f : all) EXPECT_TRUE(ParseZODMessage(f)) << f.size();

    // Stops the test if the size is wrong, before front() and back() are used, which are undefined
    // on an empty vector.
    ASSERT_EQ(ModemUpdater::cmdNmeaOff.size(), 11u);
    EXPECT_EQ(ModemUpdater::cmdNmeaOff.front(),
              (Bytes{0xF1, 0xD9, 0x06, 0x01, 0x03, 0x00, 0xF0, 0x00, 0x00, 0xFA, 0x0F}));
    EXPECT_EQ(ModemUpdater::cmdNmeaOff.back(),
              (Bytes{0xF1, 0xD9, 0x06, 0x01, 0x03, 0x00, 0xF0, 0x40, 0x00, 0x3A, 0x8F}));
    // The second frame shows the wrap: CK_A goes FA, FF, 00 over its payload F0 05 01, and CK_B
    // ends at 1A.
    EXPECT_EQ(ModemUpdater::cmdNmeaOn,
              (std::vector<Bytes>{{0xF1, 0xD9, 0x06, 0x01, 0x03, 0x00, 0xF0, 0x00, 0x01, 0xFB, 0x10},
                                  {0xF1, 0xD9, 0x06, 0x01, 0x03, 0x00, 0xF0, 0x05, 0x01, 0x00, 0x1A}}));
}

TEST(TrimVersionTest, DropsBlanksAndZeroBytesAtBothEnds) {
    auto trim = [](std::string_view s) {
        return trimVersion(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    // The explicit lengths are needed because a view built from a plain literal would stop at the
    // first zero byte.
    EXPECT_EQ(trim(std::string_view("\0 1.2.3\t\0\0\0", 11)), "1.2.3");
    EXPECT_EQ(trim(std::string_view("A\0B\0", 4)), std::string("A\0B", 3));  // inner bytes stay
    EXPECT_EQ(trim(std::string_view("\0\0 \r\n", 5)), "");
}

}  // namespace
}  // namespace korvane::fwupdate
