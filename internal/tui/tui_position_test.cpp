/*
 * Runs the position rules directly, without the App, on hand-made sentences and solutions and a
 * clock whose times each test picks. Most tests feed one PositionState through several rules in
 * turn, so the order of the steps and their times is part of what is checked. Results are read
 * from the state itself or from its payload, where a value nobody measured shows as null.
 */
#include "internal/tui/tui_position.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"

namespace korvane::tui {
namespace {

using namespace std::chrono_literals;

// A clock the rules are run against; `at(s)` is s seconds after its start, on both clocks.
struct TestClock {
    // The wall time matches the times in gga() and zodPvt(). The monotonic clock starts at 100 h,
    // so a default AcceptedAt of zero is long stale.
    PositionClock t0{base::dateUTC(2024, 5, 17, 3, 21, 46), std::chrono::steady_clock::time_point(100h)};
    // Both clocks move by the same amount; the receiver's own time is varied through the solutions
    // instead.
    PositionClock at(std::chrono::milliseconds d) const { return {t0.wall + d, t0.mono + d}; }
};

// The defaults give an RTK Fixed position without differential data. The station ID is set only
// along with a positive age.
nmea::GGAData gga(int quality = 4, double alt = 40.0, double sep = 36.5, double age = 0) {
    nmea::GGAData g;
    g.Time = "032146.20";
    g.Latitude = 35.6894875;
    g.Longitude = 139.6917064;
    g.Quality = quality;
    g.NumSats = 28;
    g.Altitude = alt;
    g.GeoidSep = sep;
    g.DGPSAge = age;
    g.DGPSStaID = age > 0 ? "0012" : "";
    return g;
}

// The time of week and the time of day are set independently, since the time text takes only the
// milliseconds from the first: 949 here, which rounds to .9.
ubx::NavPVT ubxPvt(std::uint32_t itowMs = 123456949, int h = 12, int m = 34, int s = 56) {
    ubx::NavPVT p;
    p.ITOW = itowMs;
    p.Year = 2024;
    p.Month = 5;
    p.Day = 17;
    p.Hour = static_cast<std::uint8_t>(h);
    p.Min = static_cast<std::uint8_t>(m);
    p.Sec = static_cast<std::uint8_t>(s);
    p.FixType = 3;
    p.Flags = 0x83;
    p.NumSV = 31;
    p.Lat = 35.1;
    p.Lon = 139.1;
    p.HMSL = 38.901;
    p.HAcc = 0.014;
    p.VAcc = 0.02;
    // In m/s; the rule stores it as 1500 mm/s.
    p.GSpeed = 1.5;
    p.HeadMot = 123.45678;
    p.PDOP = 0.98;
    return p;
}

// Latitude and longitude differ from those of the other two builders, so a mix-up of sources would
// show.
zod::NavPVT zodPvt() {
    zod::NavPVT p;
    p.Year = 2024;
    p.Month = 5;
    p.Day = 17;
    p.Hour = 3;
    p.Min = 21;
    p.Sec = 46;
    p.SubSecNs = 200'000'000;
    p.FixType = 3;
    p.NumSV = 28;
    p.Lat = 35.2;
    p.Lon = 139.2;
    p.HMSL = 38.9;
    p.HAcc = 0;  // unset: the GST fills in when it has any deviation
    p.VAcc = 0.03;
    p.GSpeed = 14;
    p.PDOP = 1.1;
    return p;
}

TEST(PositionRules, GGAQualityNames) {
    const std::pair<int, const char*> cases[] = {
        {0, "Invalid"},   {1, "Single"},    {2, "DGPS"},           {3, "PPP"},
        {4, "RTK Fixed"}, {5, "RTK Float"}, {6, "Dead Reckoning"}, {8, "Q=8"}};
    // 8 has no name of its own and takes the numbered fallback.
    for (auto [q, name] : cases) EXPECT_EQ(ggaQualityName(q), name);
}

TEST(PositionRules, GGABuildsAFreshNMEAPosition) {
    TestClock clk;
    PositionState pos;
    // Leftovers from an earlier position: speed and PDOP must vanish and the date must survive.
    // The source is still empty, so the rule that keeps the motion of the same epoch does not
    // apply.
    pos.GSpeed = 5;
    pos.PDOP = 2;
    pos.DateStr = "170524";
    nmea::GSTData noGst;
    applyGGA(pos, gga(8, 40.0, 36.5), noGst, clk.at(0s));
    auto j = positionPayload(pos);
    EXPECT_EQ(j["quality"], "Q=8");
    EXPECT_DOUBLE_EQ(j["alt"].get<double>(), 76.5);
    EXPECT_DOUBLE_EQ(j["msl"].get<double>(), 40.0);
    EXPECT_DOUBLE_EQ(j["geoid_sep"].get<double>(), 36.5);
    EXPECT_TRUE(j["hacc"].is_null());  // no GST: not measured
    EXPECT_TRUE(j["vacc"].is_null());
    EXPECT_TRUE(j["age"].is_null());
    EXPECT_EQ(j["source"], "NMEA");
    EXPECT_EQ(j["time_utc"], "032146.20");
    EXPECT_EQ(j["date"], "170524");     // kept from before
    EXPECT_TRUE(j["speed"].is_null());  // a GGA clears speed and PDOP: not measured for it
    EXPECT_TRUE(j["pdop"].is_null());
    // Guards the member list: adding or dropping a payload member fails here.
    EXPECT_EQ(j.size(), 24u);

    nmea::GSTData gst;
    gst.RMS = 0.9;
    gst.LatStdev = 0.3;
    gst.LonStdev = 0.4;
    gst.AltStdev = 0.5;
    // The horizontal accuracy is the root of 0.09 + 0.16, which is 0.5; the vertical one is the
    // altitude deviation, which happens to be equal.
    applyGGA(pos, gga(4, 40.0, 36.5, 1.2), gst, clk.at(1s));
    j = positionPayload(pos);
    EXPECT_DOUBLE_EQ(j["hacc"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(j["vacc"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(j["gst_rms"].get<double>(), 0.9);
    EXPECT_DOUBLE_EQ(j["gst_alt_stdev"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(j["age"].get<double>(), 1.2);
    EXPECT_EQ(j["station_id"], "0012");
}

TEST(PositionRules, UbxTimeTextRoundsTenths) {
    struct Case {
        std::uint32_t itow;
        int h, m, s;
        const char* want;
    };
    // The first two rows sit on either side of the rounding limit: 949 ms stays at .9, while 950
    // ms carries into the next second. The third carries over midnight and wraps to zero.
    const Case cases[] = {
        {123456949, 12, 34, 56, "123456.9"},
        {123456950, 12, 34, 56, "123457.0"},
        {123456960, 23, 59, 59, "000000.0"},
        {123456000, 0, 0, 0, "000000.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(ubxTimeText(ubxPvt(c.itow, c.h, c.m, c.s)), c.want) << c.itow;
}

// The source priority, measured on the monotonic clock from when each position was accepted.
TEST(PositionRules, SourcePriorityByFreshness) {
    TestClock clk;
    nmea::GSTData noGst;
    struct Step {
        const char* what;
        std::chrono::milliseconds at;
        bool applied;
        const char* source;
    };
    PositionState pos;
    applyGGA(pos, gga(), noGst, clk.at(0ms));
    // The steps share one state, so each age counts from the last accepted position, not from the
    // last attempt. The refused u-blox at 2000 ms leaves the GGA's age running, so 4000 ms is late
    // enough. ZOD at 7000 ms is exactly 3 s after the u-blox at 4000 ms and gets in, because the
    // limit itself no longer counts as fresh.
    const Step steps[] = {
        {"ubx 2s after GGA", 2000ms, false, "NMEA"},  {"zod 2.9s after GGA", 2900ms, false, "NMEA"},
        {"ubx 4s after GGA", 4000ms, true, "UBX"},    {"zod 2s after ubx", 6000ms, false, "UBX"},
        {"zod 3s after ubx", 7000ms, true, "ZOD"},    {"zod right after zod", 7001ms, true, "ZOD"},
        {"ubx right after zod", 7002ms, true, "UBX"},
    };
    for (const auto& s : steps) {
        // The label picks the rule: one that does not start with "ubx" runs as a ZOD solution.
        bool applied = std::string_view(s.what).starts_with("ubx")
                           ? applyUBXNavPVT(pos, ubxPvt(), noGst, clk.at(s.at))
                           : applyZODNavPVT(pos, zodPvt(), noGst, clk.at(s.at));
        EXPECT_EQ(applied, s.applied) << s.what;
        EXPECT_EQ(pos.Source, s.source) << s.what;
    }
}

TEST(PositionRules, ReceiverClockDoesNotDecideFreshness) {
    // The u-blox solution carries a receiver time far in the past; the ZOD solution right after it is
    // still kept out, because the u-blox position was accepted a moment ago.
    TestClock clk;
    nmea::GSTData noGst;
    PositionState pos;
    auto old = ubxPvt();
    old.Year = 1999;
    // Accepted because the state is empty and nothing outranks it; the old year has no say.
    ASSERT_TRUE(applyUBXNavPVT(pos, old, noGst, clk.at(0ms)));
    EXPECT_FALSE(applyZODNavPVT(pos, zodPvt(), noGst, clk.at(1000ms)));
    // A receiver without time (year 0) neither overflows nor blocks anything.
    auto none = zodPvt();
    // Year 0 with month 0 counts as year -1, below the lower limit, so Time becomes the minimum
    // time point.
    none.Year = 0;
    none.Month = 0;
    // Exactly 3 s after the u-blox position was accepted, so it is stale by now.
    EXPECT_TRUE(applyZODNavPVT(pos, none, noGst, clk.at(3000ms)));
    EXPECT_EQ(pos.Source, "ZOD");
}

TEST(PositionRules, NavPVTFields) {
    TestClock clk;
    nmea::GSTData gst;
    gst.LatStdev = 0.3;
    gst.LonStdev = 0.4;
    gst.AltStdev = 0.5;
    PositionState pos;
    // Planted values that only NMEA fills; the u-blox solution must clear both.
    pos.MSL = 9;
    pos.StationID = "7";
    // The GST has deviations but must not be used, since both accuracies of this solution are
    // above 0.
    ASSERT_TRUE(applyUBXNavPVT(pos, ubxPvt(), gst, clk.at(0ms)));
    auto j = positionPayload(pos);
    EXPECT_EQ(j["quality"], "RTK Fixed");
    EXPECT_DOUBLE_EQ(j["speed"].get<double>(), 1500);  // mm/s
    EXPECT_DOUBLE_EQ(j["hacc"].get<double>(), 0.014);  // its own accuracies are set
    EXPECT_EQ(j["date"], "20240517");
    EXPECT_EQ(j["time_utc"], "123456.9");
    EXPECT_EQ(j["msl"], 0.0);
    EXPECT_EQ(j["station_id"], "");
    EXPECT_EQ(pos.Time, base::dateUTC(2024, 5, 17, 12, 34, 56));

    // 4 s later the u-blox position is stale, so the lower-ranked ZOD solution may replace it.
    ASSERT_TRUE(applyZODNavPVT(pos, zodPvt(), gst, clk.at(4000ms)));
    j = positionPayload(pos);
    EXPECT_EQ(j["quality"], "3D");
    EXPECT_DOUBLE_EQ(j["hacc"].get<double>(), 0.5);  // HAcc unset: both come from the GST
    EXPECT_DOUBLE_EQ(j["vacc"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(j["speed"].get<double>(), 14);  // mm/s as decoded
    EXPECT_EQ(j["time_utc"], "");
    EXPECT_EQ(j["date"], "");
    // The GST lent its accuracies, but its raw fields are not copied for a NAV-PVT.
    EXPECT_EQ(j["gst_lat_stdev"], 0.0);
    EXPECT_EQ(pos.Time, base::dateUTC(2024, 5, 17, 3, 21, 46, 200'000'000));
}

TEST(PositionRules, GGAAfterUbxKeepsTheUbxTimeText) {
    TestClock clk;
    nmea::GSTData noGst;
    PositionState pos;
    ASSERT_TRUE(applyUBXNavPVT(pos, ubxPvt(), noGst, clk.at(0ms)));
    // Only 100 ms after the u-blox solution: NMEA need not wait for a lower source to go stale.
    applyGGA(pos, gga(), noGst, clk.at(100ms));
    EXPECT_EQ(pos.TimeUTC, "123456.9");
    EXPECT_EQ(pos.Source, "NMEA");
}

TEST(PositionRules, RMCSameEpochSetsDateTimeAndMotionOnly) {
    TestClock clk;
    nmea::GSTData noGst;
    PositionState pos;
    applyGGA(pos, gga(), noGst, clk.at(0ms));
    nmea::RMCData rmc;
    rmc.Time = "032146.20";
    rmc.Status = "A";
    // Far from the GGA's position, so it would show at once if the RMC replaced it within the same
    // epoch.
    rmc.Latitude = 1;
    rmc.Longitude = 2;
    rmc.SpeedKnots = 10;
    rmc.Course = 271.5;
    rmc.Date = "170524";
    rmc.Quality = "RTK Float";
    EXPECT_TRUE(applyRMC(pos, rmc, clk.at(10ms)));
    EXPECT_EQ(pos.DateStr, "170524");
    EXPECT_DOUBLE_EQ(pos.Lat, 35.6894875);
    EXPECT_EQ(pos.Quality, "RTK Fixed");
    // 10 knots times 0.514444.
    EXPECT_DOUBLE_EQ(pos.GSpeed.value(), 5.14444);
    EXPECT_DOUBLE_EQ(pos.HeadMot, 271.5);

    rmc.Time = "032147.20";  // a new epoch
    // The time differs from the stored one, so this RMC brings its own position and quality as
    // well.
    EXPECT_TRUE(applyRMC(pos, rmc, clk.at(1000ms)));
    EXPECT_DOUBLE_EQ(pos.Lat, 1);
    EXPECT_DOUBLE_EQ(pos.Lon, 2);
    EXPECT_EQ(pos.Quality, "RTK Float");
    EXPECT_DOUBLE_EQ(pos.GSpeed.value(), 5.14444);
    EXPECT_EQ(pos.TimeUTC, "032147.20");

    // Either fault alone, a status other than "A" or a missing date, is enough to refuse the
    // sentence, and a refusal changes nothing.
    rmc.Status = "V";
    EXPECT_FALSE(applyRMC(pos, rmc, clk.at(2000ms)));
    rmc.Status = "A";
    rmc.Date = "";
    EXPECT_FALSE(applyRMC(pos, rmc, clk.at(2000ms)));
    EXPECT_EQ(pos.DateStr, "170524");
}

// An NMEA receiver sends GGA and RMC of one epoch in either order; the speed and course of the RMC
// stay whichever comes last, and a GGA of a later epoch does not carry them over.
TEST(PositionRules, SpeedAndCourseOfTheEpochsRMCSurviveEitherOrder) {
    nmea::GSTData noGst;
    nmea::RMCData rmc;
    rmc.Time = "032146.20";
    rmc.Status = "A";
    rmc.Latitude = 35.6894875;
    rmc.Longitude = 139.6917064;
    rmc.SpeedKnots = 0.033;
    rmc.Course = 87.2;
    rmc.Date = "170524";
    // Each pass starts from an empty state, so neither order can lean on what the other left.
    for (const bool rmcFirst : {true, false}) {
        SCOPED_TRACE(rmcFirst ? "RMC then GGA" : "GGA then RMC");
        TestClock clk;
        PositionState pos;
        if (rmcFirst) {
            // On an empty state the RMC gives the position itself and sets the source to NMEA. The
            // GGA after it finds the same source and time, and so keeps speed and course.
            ASSERT_TRUE(applyRMC(pos, rmc, clk.at(0ms)));
            applyGGA(pos, gga(), noGst, clk.at(5ms));
        } else {
            applyGGA(pos, gga(), noGst, clk.at(0ms));
            ASSERT_TRUE(applyRMC(pos, rmc, clk.at(5ms)));
        }
        const auto j = positionPayload(pos);
        // 0.033 knots are about 0.01698 m/s.
        EXPECT_NEAR(j["speed"].get<double>(), 0.017, 0.0005);  // m/s
        EXPECT_DOUBLE_EQ(j["head"].get<double>(), 87.2);
        EXPECT_EQ(j["quality"], "RTK Fixed");
        EXPECT_EQ(j["date"], "170524");

        nmea::GGAData next = gga();
        next.Time = "032147.20";
        // The time no longer matches, so the stored motion belongs to an older epoch and is
        // dropped.
        applyGGA(pos, next, noGst, clk.at(1000ms));
        EXPECT_FALSE(pos.GSpeed) << "a GGA of a new epoch has no speed yet";
        EXPECT_EQ(pos.HeadMot, 0);
    }
}

TEST(PositionRules, RMCAfterUbxTakesOverAndStartsFreshness) {
    TestClock clk;
    nmea::GSTData noGst;
    PositionState pos;
    ASSERT_TRUE(applyUBXNavPVT(pos, ubxPvt(), noGst, clk.at(0ms)));
    nmea::RMCData rmc;
    // The same moment as the u-blox text "123456.9", yet not the same epoch for the rule, which
    // asks for an NMEA source first. The RMC therefore takes over.
    rmc.Time = "123456.90";
    rmc.Status = "A";
    rmc.Latitude = 1;
    rmc.Longitude = 2;
    rmc.Date = "170524";
    rmc.Quality = "  ";  // blank: the quality stays
    ASSERT_TRUE(applyRMC(pos, rmc, clk.at(100ms)));
    EXPECT_EQ(pos.Source, "NMEA");
    EXPECT_EQ(pos.Quality, "RTK Fixed");
    // 1.9 s after the RMC. Had the RMC not renewed the acceptance time, this would still be
    // refused by source alone, at 2 s after the first solution.
    EXPECT_FALSE(applyUBXNavPVT(pos, ubxPvt(), noGst, clk.at(2000ms)));
}

TEST(PositionRules, GSTGSAAndZDANeverChangeTheSource) {
    TestClock clk;
    nmea::GSTData noGst;
    PositionState pos;
    // ZOD is used because it leaves date and time text empty, which the ZDA steps below need.
    ASSERT_TRUE(applyZODNavPVT(pos, zodPvt(), noGst, clk.at(0ms)));
    nmea::GSTData gst;
    gst.LatStdev = 0.3;
    gst.LonStdev = 0.4;
    // The altitude deviation is left at its default, so the vertical accuracy goes from 0.03 to 0.
    applyGST(pos, gst);
    EXPECT_DOUBLE_EQ(pos.HAcc.value(), 0.5);
    EXPECT_DOUBLE_EQ(pos.VAcc.value(), 0);  // this GST's value, even when 0
    EXPECT_DOUBLE_EQ(pos.GSTLonStdev, 0.4);
    nmea::GSAData gsa;
    gsa.PDOP = 1.7;
    applyGSA(pos, gsa);
    EXPECT_DOUBLE_EQ(pos.PDOP.value(), 1.7);

    nmea::ZDAData zda;
    zda.Time = "032146.20";
    EXPECT_FALSE(applyZDA(pos, zda));  // year 0
    EXPECT_EQ(pos.DateStr, "");
    zda.Year = 2024;
    zda.Month = 3;
    zda.Day = 7;
    // Month and day are padded to two digits, so the text is always eight long for a four-digit
    // year.
    EXPECT_TRUE(applyZDA(pos, zda));
    EXPECT_EQ(pos.DateStr, "20240307");
    EXPECT_EQ(pos.TimeUTC, "032146.20");  // filled only because it was empty
    // An impossible time, easy to spot if it replaced the stored one. The date is still written,
    // but the time text is no longer empty.
    zda.Time = "999999.00";
    applyZDA(pos, zda);
    EXPECT_EQ(pos.TimeUTC, "032146.20");
    EXPECT_EQ(pos.Source, "ZOD");
}

}  // namespace
}  // namespace korvane::tui
