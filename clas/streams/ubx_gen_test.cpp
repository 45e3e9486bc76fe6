/*
 * Feeds command lines to gen_ubx and compares the bytes of the resulting frames. One helper turns
 * a line into a frame and another strips the framing, so most cases look only at how values land
 * in the payload. A full frame with its checksum is checked once, for RATE.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "clas/streams/stream.h"

namespace korvane::clas {
namespace {

// The buffer is exactly as long as the longest frame gen_ubx can build; a result of 0 becomes an
// empty vector.
std::vector<uint8_t> gen(const std::string& text) {
    uint8_t buff[138];
    int n = gen_ubx(text.c_str(), buff);
    return std::vector<uint8_t>(buff, buff + (n > 0 ? n : 0));
}

// Drops the six header bytes and two checksum bytes. Anything shorter than 8 has no payload, and
// the iterators would cross.
std::vector<uint8_t> payload(const std::vector<uint8_t>& frame) {
    if (frame.size() < 8) return {};
    return std::vector<uint8_t>(frame.begin() + 6, frame.end() - 2);
}

TEST(UbxCommands, RateFrame) {
    // 1000 is 0x03E8, sent as E8 03. The bytes from 06 on add up to 256, so the first checksum
    // byte wraps to 0.
    std::vector<uint8_t> want = {0xB5, 0x62, 0x06, 0x08, 0x06, 0x00, 0xE8,
                                 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x37};
    EXPECT_EQ(gen("CFG-RATE 1000 1 0"), want);
    // Runs of blanks before, between and after the values separate like one.
    EXPECT_EQ(gen("   CFG-RATE   1000  1 0   "), want);
    EXPECT_EQ(payload(gen("CFG-RATE")), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(payload(gen("CFG-MSG 1 7 1")), (std::vector<uint8_t>{1, 7, 1, 0, 0, 0, 0, 0}));
}

TEST(UbxCommands, TextsWithoutAKnownCfgNameGiveNothing) {
    // "CFG-" passes the prefix test but leaves an empty name, which matches no row.
    for (const char* text : {"", "    ", "cfg-rate 1000", "RATE 1000", "CFG-RATES 1", "CFG-", "NAV-SOL"}) {
        EXPECT_TRUE(gen(text).empty()) << text;
    }
}

TEST(UbxCommands, IntegersAreTruncatedToTheirWidth) {
    // U1 300 -> 0x2C; U1 -1 -> 0xFF; text and empty values -> 0; leading digits kept.
    EXPECT_EQ(payload(gen("CFG-MSG 300 -1 abc 12x +5")),
              (std::vector<uint8_t>{0x2C, 0xFF, 0, 12, 5, 0, 0, 0}));
    // TP: U4 U4 I1 U1 U2 I2 I2 I4 with I4 -2.
    std::vector<uint8_t> tp = payload(gen("CFG-TP 0 0 0 0 0 0 0 -2"));
    ASSERT_EQ(tp.size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(tp.end() - 4, tp.end()), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(UbxCommands, UsbTextsArePaddedAndCut) {
    std::string forty(40, 'x');
    // Six U2 values fill bytes 0 to 11, then come three texts of 32 bytes; the third has no token
    // and stays blank.
    std::vector<uint8_t> p = payload(gen("CFG-USB 1 2 3 4 5 6 Maker " + forty));
    ASSERT_EQ(p.size(), 108u);
    EXPECT_EQ(std::string(p.begin() + 12, p.begin() + 44), "Maker" + std::string(27, ' '));
    EXPECT_EQ(std::string(p.begin() + 44, p.begin() + 76), std::string(32, 'x'));
    EXPECT_EQ(std::string(p.begin() + 76, p.end()), std::string(32, ' '));
}

TEST(UbxCommands, ValuesBeyondTheFieldsAreSingleBytes) {
    std::vector<uint8_t> p = payload(gen("CFG-GNSS 0 32 32 1 0 8 16 0 16777217 5 258"));
    ASSERT_EQ(p.size(), 14u);
    // 16777217 is 0x01000001 and fills the U4. The two values after it take a byte each, so 258 is
    // cut to 2.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.end()), (std::vector<uint8_t>{1, 0, 0, 1, 5, 2}));
}

TEST(UbxCommands, LongestFrameFitsTheBuffer) {
    // USB's 108 bytes with 22 further one-byte values: 138 bytes; a 33rd token is ignored.
    std::string text = "CFG-USB";
    for (int i = 0; i < 40; i++) text += " 1";
    EXPECT_EQ(gen(text).size(), 138u);
}

TEST(UbxCommands, RealsIgnoreTheProcessLocale) {
    const char* old = setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    std::string saved = old ? old : "C";
    bool comma = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    std::vector<uint8_t> p = payload(gen("CFG-DAT 6378137.5"));
    // Restored before the assertions, since a failing ASSERT leaves the function at once and later
    // tests would inherit the locale.
    setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_EQ(p.size(), 44u);
    double a;
    memcpy(&a, p.data(), 8);
    EXPECT_EQ(a, 6378137.5) << (comma ? "with a comma locale" : "in the C locale");
}

}  // namespace
}  // namespace korvane::clas
