/*
 * Runs literal NMEA lines through the six sentence parsers and compares the decoded fields or the
 * error text. A parser first goes through framing, then the type check, then the minimum field
 * count, and only after that converts fields, so the error cases also pin that order. Conversion
 * never fails a sentence: empty or malformed numbers read 0. Lines that end in "*" and two digits
 * must carry the right checksum, so editing such a line means recomputing it, while lines without
 * that tail skip the check.
 */
#include "internal/nmea/sentences.h"

#include <gtest/gtest.h>

namespace korvane::nmea {
namespace {

using namespace std::chrono;

// The counts sit just below the limits: the second GGA line has 13 fields after the address where
// 14 are needed, and the GSA line has 16 of 17. "$GNGGA,1,2" given to ParseGSV has too few fields
// as well, but reports the type, because the type is compared before the fields are counted.
TEST(NmeaSentences, WrongTypeAndTooFewFields) {
    struct Case {
        const char* line;
        const char* want;
    } cases[] = {
        {"$GNZDA,032146.20,17,05,2024,09,00*76", "not a GGA sentence"},
        {"$GNGGA,032146.20,4807.038,N,01131.000,E,1,08,1.2,38.9,M,39.4,M,*6B",
         "not enough fields in GGA sentence"},
        {"$GNGGA,1,2", "not enough fields in GGA sentence"},
        {"$GPGSV,1,1,01,07,33,120,38,1*5A", "not an RMC sentence"},
        {"$GPRMC,1,2,3,4,5,6,7,8,9,10", "not enough fields in RMC sentence"},
        {"$GPGSV,1,1,01,07,33,120,38,1*5A", "not a GSA sentence"},
        {"$GNGSA,A,3,02,05,11,13,15,18,20,23,24,29,,,1.12,0.58", "not enough fields in GSA sentence"},
        {"$GNGGA,1,2", "not a GSV sentence"},
        {"$GPGSV,1,1", "not enough fields in GSV sentence"},
        {"$GNGGA,1,2", "not a GST sentence"},
        {"$GNGST,1,2,3,4,5,6,7", "not enough fields in GST sentence"},
        {"$GNGGA,1,2", "not a ZDA sentence"},
        {"$GNZDA,1,2,3", "not enough fields in ZDA sentence"},
        {"GNZDA,1,2,3,4", "invalid start character"},
        {"$GNZDA,032146.20,17,05,2024,09,00*77", "checksum mismatch: got 77, expected 76"},
    };
    // The expected text also selects the parser: the first sentence name found in it decides.
    // Framing messages name no sentence and fall through to ParseZDA, which is why the last two
    // lines are ZDA sentences. A new case whose message names no sentence is therefore run through
    // ParseZDA too.
    auto errorOf = [](std::string_view line, std::string_view want) -> std::string {
        if (want.find("GGA") != std::string_view::npos) return ParseGGA(line).error().message();
        if (want.find("RMC") != std::string_view::npos) return ParseRMC(line).error().message();
        if (want.find("GSA") != std::string_view::npos) return ParseGSA(line).error().message();
        if (want.find("GSV") != std::string_view::npos) return ParseGSV(line).error().message();
        if (want.find("GST") != std::string_view::npos) return ParseGST(line).error().message();
        return ParseZDA(line).error().message();
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.line, c.want), c.want) << c.line;
}

TEST(NmeaSentences, GGA) {
    auto d = ParseGGA("$GNGGA,032146.20,3541.36925,N,13941.50238,E,4,28,0.58,38.90,M,39.41,M,1.2,0012*59");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Time, "032146.20");
    // Positions arrive as degrees and minutes run together: 3541.36925 is 35 degrees and 41.36925
    // minutes, and the minutes are divided by 60.
    EXPECT_DOUBLE_EQ(d->Latitude, 35 + 41.36925 / 60);
    EXPECT_EQ(d->LatDir, "N");
    EXPECT_DOUBLE_EQ(d->Longitude, 139 + 41.50238 / 60);
    EXPECT_EQ(d->LonDir, "E");
    EXPECT_EQ(d->Quality, 4);
    EXPECT_EQ(d->NumSats, 28);
    EXPECT_DOUBLE_EQ(d->HDOP, 0.58);
    EXPECT_DOUBLE_EQ(d->Altitude, 38.9);
    EXPECT_EQ(d->AltUnit, "M");
    EXPECT_DOUBLE_EQ(d->GeoidSep, 39.41);
    EXPECT_EQ(d->GeoidUnit, "M");
    EXPECT_DOUBLE_EQ(d->DGPSAge, 1.2);
    // The station ID is kept as text, so its leading zeros survive.
    EXPECT_EQ(d->DGPSStaID, "0012");
}

TEST(NmeaSentences, GGAHemispheresAndEmptyFields) {
    auto south = ParseGGA("$GNGGA,102030.00,4807.038,S,01131.000,W,8,00,,,M,,M,,*68");
    ASSERT_TRUE(south) << south.error().message();
    // 4807.038 is 48 + 7.038 / 60 = 48.1173, and the sign comes from the "S" alone.
    EXPECT_DOUBLE_EQ(south->Latitude, -48.1173);
    EXPECT_DOUBLE_EQ(south->Longitude, -(11 + 31.0 / 60));
    EXPECT_EQ(south->Quality, 8);
    EXPECT_EQ(south->NumSats, 0);
    EXPECT_EQ(south->HDOP, 0);
    EXPECT_EQ(south->DGPSStaID, "");

    auto north = ParseGGA("$GPGGA,102030.00,4807.038,N,01131.000,E,1,08,1.2,38.9,M,39.4,M,,");
    ASSERT_TRUE(north);
    EXPECT_DOUBLE_EQ(north->Latitude, 48.1173);

    // An empty latitude leaves 0 while its direction is still stored, so a position of 0 does not
    // by itself prove a fix on the equator.
    auto empty = ParseGGA("$GNGGA,032146.20,,N,13941.50238,E,1,08,1.2,38.9,M,39.4,M,,*59");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Latitude, 0);
    EXPECT_EQ(empty->LatDir, "N");

    // One malformed field does not stop the ones after it. "8.5" is not an integer and gives 0
    // satellites rather than being cut to 8.
    auto junk = ParseGGA("$GPGGA,102030.00,48x7.038,N,01131.000,E,Q,8.5,1.2,38.9,M,39.4,M,,");
    ASSERT_TRUE(junk);
    EXPECT_EQ(junk->Latitude, 0);
    EXPECT_EQ(junk->Quality, 0);
    EXPECT_EQ(junk->NumSats, 0);
}

// Thirteen fields follow the address, so the next to last one, "R", is the mode indicator and the
// final "V" is the navigational status. Date 170524 is read as day 17, month 05, year 2000 + 24,
// and the ".20" of the time is dropped from UTC but kept in Time.
TEST(NmeaSentences, RMC) {
    auto d = ParseRMC("$GNRMC,032146.20,A,3541.36925,N,13941.50238,E,0.027,,170524,,,R,V*0D");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Time, "032146.20");
    EXPECT_EQ(d->Status, "A");
    EXPECT_DOUBLE_EQ(d->Latitude, 35 + 41.36925 / 60);
    EXPECT_DOUBLE_EQ(d->Longitude, 139 + 41.50238 / 60);
    EXPECT_DOUBLE_EQ(d->SpeedKnots, 0.027);
    EXPECT_EQ(d->Course, 0);
    EXPECT_EQ(d->Date, "170524");
    EXPECT_EQ(d->Mode, "R");
    EXPECT_EQ(d->State, "R");
    EXPECT_EQ(d->Quality, "RTK Fixed");
    ASSERT_TRUE(d->UTC);
    EXPECT_EQ(*d->UTC, base::SysTime(sys_days(2024y / 5 / 17)) + 3h + 21min + 46s);
}

// ParseRMC picks the state in three steps: the next to last field if it is one character long,
// else the twelfth field if it is not empty, else the last field. The third line has twelve fields
// with an empty eleventh, so its "R" comes from the second step. The last line has only eleven and
// reaches the third.
TEST(NmeaSentences, RMCStateAndQuality) {
    struct Case {
        const char* line;
        const char* state;
        const char* quality;
    } cases[] = {
        {"$GPRMC,235959.00,A,4807.038,N,01131.000,E,0.013,,290224,,,F,S*06", "F", "RTK Float"},
        {"$GPRMC,235959.00,A,4807.038,N,01131.000,E,0.013,,290224,,,A,V*04", "A", "Single"},
        // Older layout: the mode indicator is last, magnetic variation empty.
        {"$GPRMC,235959.00,A,4807.038,N,01131.000,E,0.013,,290224,,,R", "R", "RTK Fixed"},
        // Older layout with a magnetic variation: its direction is taken as the state.
        {"$GPRMC,235959.00,A,4807.038,N,01131.000,W,0.013,,290224,3.1,E,R*16", "E", "Single"},
        // Eleven fields: the state comes from the last field.
        {"$GPRMC,235959.00,A,4807.038,N,01131.000,E,0.013,,290224,,f", "f", "RTK Float"},
    };
    for (const auto& c : cases) {
        auto d = ParseRMC(c.line);
        ASSERT_TRUE(d) << c.line << ": " << d.error().message();
        // State keeps the letter as received, so "f" stays lower case although the quality lookup
        // ignores case.
        EXPECT_EQ(d->State, c.state) << c.line;
        EXPECT_EQ(d->Quality, c.quality) << c.line;
    }
    // Surrounding blanks are trimmed before the length is checked; what is not exactly one
    // character then reads "Single".
    EXPECT_EQ(rmcStateQuality(" r "), "RTK Fixed");
    EXPECT_EQ(rmcStateQuality("FF"), "Single");
    EXPECT_EQ(rmcStateQuality(""), "Single");
}

TEST(NmeaSentences, RMCDateTime) {
    auto leap = ParseRMC("$GPRMC,235959.00,A,4807.038,N,01131.000,E,0.013,,290224,,,F,S*06");
    ASSERT_TRUE(leap);
    ASSERT_TRUE(leap->UTC);
    EXPECT_EQ(*leap->UTC, base::SysTime(sys_days(2024y / 2 / 29)) + 23h + 59min + 59s);

    // The two "W" fields are independent: one negates the longitude, the other the magnetic
    // variation, 3.1 to -3.1.
    auto west = ParseRMC("$GPRMC,235959.00,A,4807.038,N,01131.000,W,0.013,,290224,3.1,W,A*17");
    ASSERT_TRUE(west);
    EXPECT_DOUBLE_EQ(west->MagVar, -3.1);
    EXPECT_DOUBLE_EQ(west->Longitude, -(11 + 31.0 / 60));

    // Month 13 rolls into the next year.
    auto rolled = ParseRMC("$GPRMC,235959.00,A,4807.038,N,01131.000,E,0.013,,311324,,,A,V*0D");
    ASSERT_TRUE(rolled);
    ASSERT_TRUE(rolled->UTC);
    EXPECT_EQ(*rolled->UTC, base::SysTime(sys_days(2025y / 1 / 31)) + 23h + 59min + 59s);

    // An empty date leaves UTC unset even though the time is complete, so callers must test UTC
    // before using it.
    auto noDate = ParseRMC("$GPRMC,235959.00,A,4807.038,N,01131.000,E,0.013,,,,,A,V*0B");
    ASSERT_TRUE(noDate);
    EXPECT_FALSE(noDate->UTC);

    // Short date and time fields: no failure, no date-time.
    auto shortFields = ParseRMC("$GPRMC,2359,A,4807.038,N,01131.000,E,0.013,,2902,,,A,V*20");
    ASSERT_TRUE(shortFields);
    EXPECT_FALSE(shortFields->UTC);
    EXPECT_EQ(shortFields->Date, "2902");

    // A void sentence still parses and still reports "Single", because mode "N" is neither "F" nor
    // "R". Only Status tells that there is no valid fix.
    auto voided = ParseRMC("$GPRMC,235959.00,V,,,,,,,290224,,,N,V*09");
    ASSERT_TRUE(voided);
    EXPECT_EQ(voided->Status, "V");
    EXPECT_EQ(voided->Latitude, 0);
    EXPECT_EQ(voided->Quality, "Single");
}

// Twelve satellite slots always stand between the fix type and the three dilution values. Ten are
// filled here and the two empty ones are left out, so a position in Satellites need not match a
// slot number. The eighteenth field, "1", is not read.
TEST(NmeaSentences, GSA) {
    auto d = ParseGSA("$GNGSA,A,3,02,05,11,13,15,18,20,23,24,29,,,1.12,0.58,0.96,1*07");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Mode, "A");
    EXPECT_EQ(d->FixType, 3);
    EXPECT_EQ(d->Satellites,
              (std::vector<std::string>{"02", "05", "11", "13", "15", "18", "20", "23", "24", "29"}));
    EXPECT_DOUBLE_EQ(d->PDOP, 1.12);
    EXPECT_DOUBLE_EQ(d->HDOP, 0.58);
    EXPECT_DOUBLE_EQ(d->VDOP, 0.96);
}

// Twenty fields less the three leading counters leave 17: four groups of four and one left over,
// which is the signal ID. Satellite 13 has an empty last value, and -1 keeps that apart from a
// received 0.
TEST(NmeaSentences, GSV) {
    auto d = ParseGSV("$GPGSV,3,1,11,02,45,310,47,05,28,061,41,11,63,204,49,13,17,138,,1*69");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->TotalMessages, 3);
    EXPECT_EQ(d->MessageNumber, 1);
    EXPECT_EQ(d->SatsInView, 11);
    EXPECT_EQ(d->SignalID, "1");
    // SatsInView is the sentence's own total of 11, while Satellites holds only the four listed in
    // this message.
    ASSERT_EQ(d->Satellites.size(), 4u);
    EXPECT_EQ(d->Satellites[0].ID, "02");
    EXPECT_EQ(d->Satellites[0].Elevation, 45);
    EXPECT_EQ(d->Satellites[0].Azimuth, 310);
    EXPECT_EQ(d->Satellites[0].SNR, 47);
    EXPECT_EQ(d->Satellites[3].ID, "13");
    EXPECT_EQ(d->Satellites[3].SNR, -1);
}

TEST(NmeaSentences, GSVGroupsAndSignalID) {
    auto withSignal = ParseGSV("$GPGSV,1,1,01,07,33,120,38,1*5A");
    ASSERT_TRUE(withSignal);
    ASSERT_EQ(withSignal->Satellites.size(), 1u);
    EXPECT_EQ(withSignal->SignalID, "1");

    // Six fields after the counters make one group and two left over. A signal ID is recognised
    // only when exactly one is left, so it stays empty here, and the extra fields do not start
    // another group.
    auto twoExtra = ParseGSV("$GPGSV,1,1,01,07,33,120,38,1,X*2E");
    ASSERT_TRUE(twoExtra);
    ASSERT_EQ(twoExtra->Satellites.size(), 1u);
    EXPECT_EQ(twoExtra->Satellites[0].SNR, 38);
    EXPECT_EQ(twoExtra->SignalID, "");

    // A group without an ID is skipped; empty elevation and azimuth read 0.
    auto gaps = ParseGSV("$GPGSV,2,2,05,,10,20,30,09,,,,7*6E");
    ASSERT_TRUE(gaps);
    ASSERT_EQ(gaps->Satellites.size(), 1u);
    EXPECT_EQ(gaps->Satellites[0].ID, "09");
    EXPECT_EQ(gaps->Satellites[0].Elevation, 0);
    EXPECT_EQ(gaps->Satellites[0].Azimuth, 0);
    EXPECT_EQ(gaps->Satellites[0].SNR, -1);
    EXPECT_EQ(gaps->SignalID, "7");

    // With only the three counters there is no group to read; this is the shortest GSV sentence
    // accepted.
    auto none = ParseGSV("$GLGSV,1,1,00");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Satellites.empty());
}

TEST(NmeaSentences, GST) {
    auto d = ParseGST("$GNGST,032146.20,0.92,0.012,0.009,47.3,0.010,0.011,0.019*41");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Time, "032146.20");
    EXPECT_DOUBLE_EQ(d->RMS, 0.92);
    EXPECT_DOUBLE_EQ(d->SemiMajor, 0.012);
    EXPECT_DOUBLE_EQ(d->SemiMinor, 0.009);
    EXPECT_DOUBLE_EQ(d->Orientation, 47.3);
    EXPECT_DOUBLE_EQ(d->LatStdev, 0.010);
    EXPECT_DOUBLE_EQ(d->LonStdev, 0.011);
    EXPECT_DOUBLE_EQ(d->AltStdev, 0.019);

    // Empty fields keep their place, so the three standard deviations after them are still read
    // from the right positions.
    auto empty = ParseGST("$GNGST,032146.20,0.92,,,,0.010,0.011,0.019*55");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->SemiMajor, 0);
    EXPECT_DOUBLE_EQ(empty->LatStdev, 0.010);
}

// Zone fields are optional: four fields are enough, even four empty ones. In the "30*7" line the
// unchecked tail stays in the minutes field, and ParseZDA cuts it at the "*" to get 30. The
// minutes carry no sign of their own, so a zone of -9 hours comes with +30.
TEST(NmeaSentences, ZDA) {
    struct Case {
        const char* line;
        // Filled by position, so the order of members in ZDAData matters to these rows.
        ZDAData want;
    } cases[] = {
        {"$GNZDA,032146.20,17,05,2024,09,00*76", {"032146.20", 17, 5, 2024, 9, 0}},
        {"$GNZDA,032146.20,17,05,2024*7F", {"032146.20", 17, 5, 2024, 0, 0}},
        {"$GNZDA,032146.20,17,05,0000,,*7B", {"032146.20", 17, 5, 0, 0, 0}},
        {"$GNZDA,032146.20,17,05,2024,-9,30*7", {"032146.20", 17, 5, 2024, -9, 30}},
        {"$GNZDA,,,,", {"", 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto d = ParseZDA(c.line);
        ASSERT_TRUE(d) << c.line << ": " << d.error().message();
        EXPECT_EQ(d->Time, c.want.Time) << c.line;
        EXPECT_EQ(d->Day, c.want.Day) << c.line;
        EXPECT_EQ(d->Month, c.want.Month) << c.line;
        EXPECT_EQ(d->Year, c.want.Year) << c.line;
        EXPECT_EQ(d->ZoneHours, c.want.ZoneHours) << c.line;
        EXPECT_EQ(d->ZoneMinutes, c.want.ZoneMinutes) << c.line;
    }
}

}  // namespace
}  // namespace korvane::nmea
