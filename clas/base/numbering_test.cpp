/*
 * Pins the conversions between satellite indexes, system and PRN pairs, satellite texts,
 * observation codes and frequency slots, then the code priorities, carrier frequencies and the
 * signal strength mask built on them. Tables of cases hold the edges of each range, and two loops
 * run through the valid satellite indexes and codes to show that converting there and back returns
 * the start value. Invalid input is expected to give 0 or an empty text. Code priorities depend on
 * a table in the engine state, so a test that edits it has to reset it.
 */
#include "clas/base/numbering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "clas/base/engine_state.h"

namespace korvane::clas {
namespace {

class Numbering : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
};

TEST(Numbering, SatelliteIndexFromPrn) {
    struct Case {
        int sys, prn, sat;
    };
    // The indexes run on without gaps: GPS 1 to 32, Galileo 33 to 68, QZS 69 to 81. QZS PRNs start
    // at 193, so 205 gives 69 + (205 - 193) = 81. Each range is tried at both ends and just past
    // them, and a mask with two system bits names no system.
    const Case cases[] = {
        {SYS_QZS, 193, 69}, {SYS_QZS, 205, 81},        {SYS_QZS, 206, 0}, {SYS_QZS, 192, 0},
        {SYS_GAL, 36, 68},  {SYS_GAL, 37, 0},          {SYS_GAL, 1, 33},  {SYS_GPS, 0, 0},
        {SYS_GPS, 1, 1},    {SYS_GPS, 32, 32},         {SYS_GPS, 33, 0},  {SYS_GPS, -1, 0},
        {SYS_SBAS, 120, 0}, {SYS_GLO, 1, 0},           {SYS_CMP, 1, 0},   {SYS_IRN, 1, 0},
        {0, 1, 0},          {SYS_GPS | SYS_GAL, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sat_index_from_prn(c.sys, c.prn), c.sat) << "sys " << c.sys << " prn " << c.prn;
    }
}

TEST(Numbering, SystemOfIndex) {
    struct Case {
        int sat, sys, prn;
    };
    const Case cases[] = {{69, SYS_QZS, 193}, {81, SYS_QZS, 205}, {68, SYS_GAL, 36},
                          {33, SYS_GAL, 1},   {32, SYS_GPS, 32},  {1, SYS_GPS, 1},
                          {82, 0, 0},         {0, 0, 0},          {-1, 0, 0}};
    for (const auto& c : cases) {
        // Starts at a value no case expects, so an invalid index must actively write 0 to the PRN.
        int prn = 99;
        EXPECT_EQ(sat_system_of(c.sat, &prn), c.sys) << c.sat;
        EXPECT_EQ(prn, c.prn) << c.sat;
        EXPECT_EQ(sat_system_of(c.sat, nullptr), c.sys);
    }
}

TEST(Numbering, EveryIndexRoundTrips) {
    for (int sat = 1; sat <= SAT_COUNT; ++sat) {
        int prn = 0;
        const int sys = sat_system_of(sat, &prn);
        EXPECT_EQ(sat_index_from_prn(sys, prn), sat);
        char text[8];
        sat_index_to_text(sat, text);
        // One system letter and two digits; QZS fits because its PRN is written counted from 193,
        // which makes index 69 "J01".
        EXPECT_EQ(std::strlen(text), 3u);
        EXPECT_EQ(sat_index_from_text(text), sat) << text;
    }
}

TEST(Numbering, SatelliteText) {
    struct Case {
        const char* text;
        int sat;
    };
    // A bare number is read as a PRN, not as an index: "193" is index 69 and "33" is nothing.
    // Leading blanks and letters after the digits are tolerated, while a number too long for an
    // int must give 0 rather than wrap into a valid satellite.
    const Case cases[] = {
        {"J01", 69},
        {"193", 69},
        {"32", 32},
        {"33", 0},
        {"E36", 68},
        {"E37", 0},
        {"R01", 0},
        {"C01", 0},
        {"G00", 0},
        {"J13", 81},
        {"J14", 0},
        {"205", 81},
        {"206", 0},
        {"", 0},
        {"G", 0},
        {"0", 0},
        {"-5", 0},
        {"G05abc", 5},
        {" 7", 7},
        {"99999999999999", 0},
        {"G99999999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sat_index_from_text(c.text), c.sat) << '"' << c.text << '"';
    EXPECT_EQ(sat_index_from_text(nullptr), 0);

    char text[8] = "xx";
    sat_index_to_text(69, text);
    EXPECT_STREQ(text, "J01");
    sat_index_to_text(33, text);
    EXPECT_STREQ(text, "E01");
    sat_index_to_text(5, text);
    EXPECT_STREQ(text, "G05");
    for (int bad : {0, 82, -1}) {
        // The buffer still holds "G05" at the first bad index, so the text must be cleared, not
        // left alone.
        sat_index_to_text(bad, text);
        EXPECT_STREQ(text, "") << bad;
    }
}

TEST(Numbering, EveryCodeRoundTrips) {
    for (int code = 1; code <= OBS_CODE_COUNT; ++code) {
        int freq = 0;
        const std::string text = obs_code_to_text(code, &freq);
        // Stops the test at the first text of the wrong length, since the lines below build on it.
        ASSERT_EQ(text.size(), 2u) << code;
        EXPECT_GE(freq, 1);
        EXPECT_LE(freq, 6);
        int back_freq = 0;
        EXPECT_EQ(obs_code_from_text(text.c_str(), &back_freq), code) << text;
        EXPECT_EQ(back_freq, freq) << text;
    }
}

TEST(Numbering, CodeTexts) {
    struct Case {
        const char* text;
        int code, freq;
    };
    // The slot is not the digit of the text: "5Q" and "3X" share slot 3, and "7Q" has slot 5.
    // "1CX" must fail although its first two characters are a valid code.
    const Case cases[] = {{"1C", 1, 1},  {"5Q", 25, 3}, {"7Q", 28, 5}, {"1Q", 48, 1},
                          {"6L", 36, 4}, {"8X", 39, 6}, {"2I", 40, 2}, {"3X", 46, 3},
                          {"9Z", 0, 0},  {"", 0, 0},    {"1", 0, 0},   {"1CX", 0, 0}};
    for (const auto& c : cases) {
        int freq = 99;
        EXPECT_EQ(obs_code_from_text(c.text, &freq), c.code) << c.text;
        EXPECT_EQ(freq, c.freq) << c.text;
    }
    EXPECT_EQ(obs_code_from_text(nullptr, nullptr), 0);
    for (int bad : {0, 49, -1, 255}) {
        int freq = 99;
        EXPECT_STREQ(obs_code_to_text(bad, &freq), "") << bad;
        EXPECT_EQ(freq, 0);
    }
}

TEST(Numbering, CodePriority) {
    struct Case {
        int sys;
        const char* code;
        const char* opt;
        int priority;
    };
    // Without an option the priority is 14 less the code's position in its row, and 0 when the row
    // lacks it. An option for the same system and frequency gives 15 to the code it names and 0 to
    // the others; the first such option decides, so "-GL1W -GL1C" leaves "1C" at 0. Options for
    // another system or frequency change nothing.
    const Case cases[] = {
        {SYS_GPS, "1C", nullptr, 14},      {SYS_GPS, "1W", nullptr, 11},
        {SYS_GPS, "1X", nullptr, 0},       {SYS_GAL, "2X", nullptr, 0},
        {SYS_CMP, "5Q", nullptr, 13},      {SYS_GPS, "2X", nullptr, 5},
        {SYS_GPS, "1W", "-GL1W", 15},      {SYS_GPS, "1C", "-GL1W", 0},
        {SYS_GPS, "1C", "-GL2P", 14},      {SYS_GPS, "1C", "-EL1X", 14},
        {SYS_GAL, "1X", "-EL1X", 15},      {SYS_GPS, "1C", "-GL2P -GL1C", 15},
        {SYS_GPS, "1C", "-GL1W -GL1C", 0}, {SYS_GPS, "1C", "-GL 1C", 15},
        {SYS_GPS, "1C", "-GL1", 0},        {SYS_GPS, "1C", "-GL", 14},
        {SYS_GPS, "1C", "", 14},           {SYS_QZS, "6L", nullptr, 13},
        {SYS_GLO, "1C", nullptr, 13},      {SYS_SBAS, "1C", nullptr, 14},
        {SYS_IRN, "1C", nullptr, 0},       {SYS_GPS | SYS_GAL, "1C", nullptr, 0},
    };
    for (const auto& c : cases) {
        const int code = obs_code_from_text(c.code, nullptr);
        EXPECT_EQ(obs_code_priority(c.sys, code, c.opt), c.priority)
            << c.sys << " " << c.code << " " << (c.opt ? c.opt : "(null)");
    }
    for (int bad : {0, 49, -3}) EXPECT_EQ(obs_code_priority(SYS_GPS, bad, nullptr), 0);
    // Naming a code in the options cannot lift an invalid one above 0.
    EXPECT_EQ(obs_code_priority(SYS_GPS, 0, "-GL1C"), 0);
}

TEST(Numbering, PriorityTableIsProcessWideAndReset) {
    const int code = obs_code_from_text("1C", nullptr);
    // Puts "C" second in the GPS row of the first frequency, so its priority falls from 14 to 14 -
    // 1 = 13. The reset below must bring the default row back, which also keeps the edit from
    // reaching later tests.
    std::snprintf(engine_state().code_priority.rows[0][0], 17, "%s", "WC");
    EXPECT_EQ(obs_code_priority(SYS_GPS, code, nullptr), 13);
    engine_state_reset();
    EXPECT_EQ(obs_code_priority(SYS_GPS, code, nullptr), 14);
}

TEST(Numbering, CarrierFrequencies) {
    EXPECT_EQ(carrier_frequency(1), 1575.42e6);
    EXPECT_EQ(carrier_frequency(6), 1191.795e6);
    // Slots 0 and 7 lie just outside the valid 1 to 6 and give zero instead of reading past a
    // table.
    EXPECT_EQ(carrier_frequency(0), 0.0);
    EXPECT_EQ(carrier_frequency(7), 0.0);
}

TEST(Numbering, SnrMask) {
    snr_mask_t m{};
    m.enable[0] = 1;
    // Thresholds at elevations 5, 15 and so on to 85 degrees, linear in between. At 30 degrees,
    // halfway from 25 (35) to 35 (40), the limit is 37.5: a signal of 37.5 passes and 37.4 is
    // rejected.
    const double row[9] = {35, 35, 35, 40, 40, 40, 45, 45, 45};
    for (int k = 0; k < 9; ++k) m.mask[1][k] = row[k];
    const double deg = M_PI / 180.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int rcv, slot;
        double el, snr;
        int reject;
    };
    // Below 5 and above 85 degrees the end thresholds hold, even at 1e300, and a NaN elevation
    // takes the lowest one. A receiver without the mask enabled, an index out of range or a NaN
    // signal rejects nothing.
    const Case cases[] = {
        {0, 1, 30 * deg, 37.5, 0},  {0, 1, 30 * deg, 37.4, 1}, {0, 1, 0, 34.9, 1},
        {0, 1, 0, 35, 0},           {0, 1, 90 * deg, 44.9, 1}, {0, 1, 90 * deg, 45, 0},
        {0, 1, -10 * deg, 34.9, 1}, {0, 1, 85 * deg, 44.9, 1}, {0, 1, 5 * deg, 35, 0},
        {1, 1, 30 * deg, 0, 0},     {0, 0, 30 * deg, 0, 0},    {0, 3, 30 * deg, 0, 0},
        {0, -1, 30 * deg, 0, 0},    {2, 1, 30 * deg, 0, 0},    {-1, 1, 30 * deg, 0, 0},
        {0, 1, nan, 34.9, 1},       {0, 1, nan, 35, 0},        {0, 1, 1e300, 44.9, 1},
        {0, 1, -1e300, 34.9, 1},    {0, 1, 30 * deg, nan, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snr_mask_rejects(c.rcv, c.slot, c.el, c.snr, &m), c.reject)
            << "rcv " << c.rcv << " slot " << c.slot << " el " << c.el << " snr " << c.snr;
    }
    EXPECT_EQ(snr_mask_rejects(0, 1, 0, 0, nullptr), 0);
}

}  // namespace
}  // namespace korvane::clas
