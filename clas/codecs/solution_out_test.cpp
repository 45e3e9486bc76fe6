/*
 * Checks the solution writers by comparing their text with expected strings and by reading their
 * sentences back through the separate parser in internal/nmea. The tests build their input from
 * shared helpers: nmea_options for the settings, solution_at and gpst for a timed position, and
 * sky for the satellite records. They then change the few fields under test and call a writer on a
 * local buffer. The return value matters as much as the text, since 0 stands for nothing written.
 * The last RMC course and the process locale outlive a single call, so the tests that touch them
 * depend on the order of their steps.
 */
#include "clas/codecs/solution_out.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/comma_locale_test_fixture.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/models/frames.h"
#include "clas/models/geoid.h"
#include "internal/nmea/nmea.h"
#include "internal/nmea/sentences.h"

namespace korvane::clas {
namespace {

constexpr double kD2R = 3.14159265358979323846 / 180.0;

// The remaining fields stay zero, and tests rely on that: both NMEA intervals at 0 mean output at
// every epoch, and timesys 0 is GPST. Tests of other formats start from here too and override
// solformat, so they inherit the comma separator and three time decimals.
sol_options_t nmea_options() {
    sol_options_t opt{};
    opt.solformat = SOLF_NMEA;
    opt.timendec = 3;
    opt.outhead = 1;
    std::strcpy(opt.fieldsep, ",");
    return opt;
}

// Takes degrees and ellipsoidal height and stores ECEF metres in rr[0..2]. The velocity in
// rr[3..5] stays zero, so a test that needs speed or course must fill it afterwards.
solution_t solution_at(double lat, double lon, double h, gnss_time_t t, uint8_t stat = SOLQ_FIX) {
    solution_t sol{};
    const double pos[3] = {lat * kD2R, lon * kD2R, h};
    geodetic_to_ecef(pos, sol.rr);
    sol.time = t;
    sol.stat = stat;
    sol.ns = 17;
    sol.age = 1.5f;
    sol.ratio = 7.25f;
    // Has a second decimal so that rounding shows: GGA is expected to give 0.8.
    sol.dop[2] = 0.84;
    sol.qr[0] = 0.0004f;
    sol.qr[1] = 0.0009f;
    sol.qr[2] = 0.0016f;
    // A negative covariance, so the signed columns of the position formats are exercised as well.
    sol.qr[3] = -0.0001f;
    return sol;
}

// The arguments are a UTC calendar time, despite the result being on the GPS scale. NMEA and
// TIMES_UTC output should therefore show the same clock reading that was passed in, with no leap
// second offset.
gnss_time_t gpst(double y, double mo, double d, double h, double mi, double s) {
    const double ep[6] = {y, mo, d, h, mi, s};
    return utc_to_gpst(calendar_to_time(ep));
}

// Splits at CR LF and returns the sentences without it. Text after the last CR LF is reported as a
// failure and dropped.
std::vector<std::string> sentences(const char* text) {
    std::vector<std::string> out;
    std::string s(text);
    size_t at = 0;
    while (at < s.size()) {
        const size_t end = s.find("\r\n", at);
        // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function
        // returning void.
        EXPECT_NE(end, std::string::npos) << "sentence without CR LF: " << s.substr(at);
        // Without this exit, npos + 2 would wrap round to 1 and the loop would scan the same text
        // again.
        if (end == std::string::npos) break;
        out.push_back(s.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// 13 GPS satellites (PRN 1-13, PRN 14 below the horizon), 5 Galileo and 3 QZSS, all valid.
std::vector<sat_status_t> sky() {
    std::vector<sat_status_t> ssat(SAT_COUNT);
    // Takes degrees and whole dB-Hz. The record holds radians and quarter units, so 31 is stored
    // as 124; the 8-bit field limits the argument to 63.
    auto put = [&](int sys, int prn, double az, double el, int snr) {
        sat_status_t& s = ssat[sat_index_from_prn(sys, prn) - 1];
        s.spp_used = 1;
        s.azel[0] = az * kD2R;
        s.azel[1] = el * kD2R;
        s.snr[0] = static_cast<uint8_t>(snr * 4);
    };
    // PRN 1 gets azimuth -143° and elevation 15.5°, PRN 13 gets 181° and 81.5°. Azimuths thus
    // start negative and end beyond 180°, and the half degrees make elevation rounding visible.
    for (int prn = 1; prn <= 13; prn++) put(SYS_GPS, prn, -170.0 + prn * 27.0, 10.0 + prn * 5.5, 30 + prn);
    put(SYS_GPS, 14, 40.0, -3.0, 30);
    for (int prn = 1; prn <= 5; prn++) put(SYS_GAL, prn * 2, prn * 70.0, 15.0 + prn * 12.0, 40 + prn);
    for (int prn = 193; prn <= 195; prn++) put(SYS_QZS, prn, 180.0, 60.0, 45);
    return ssat;
}

TEST(SolutionOut, NmeaEpochIsReadByTheCoreParser) {
    const sol_options_t opt = nmea_options();
    solution_t sol = solution_at(35.681236, 139.767125, 40.5, gpst(2024, 3, 15, 12, 34, 56.25));
    double pos[3], E[9];
    ecef_to_geodetic(sol.rr, pos);
    local_rotation_matrix(pos, E);
    const double enu_vel[3] = {3.0, -4.0, 0.0};  // 5 m/s toward 143.13°
    // The writers read velocity in ECEF, so the east/north/up vector is rotated at this position
    // before it goes into rr[3..5].
    local_to_ecef(pos, enu_vel, sol.rr + 3);
    const auto ssat = sky();

    char buff[kSolutionTextSize];
    ASSERT_GT(outsols(buff, sizeof buff, &sol, nullptr, &opt), 0);
    auto lines = sentences(buff);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) ASSERT_TRUE(nmea::ParseNMEA(l).has_value()) << l;
    auto rmc = nmea::ParseRMC(lines[0]);
    ASSERT_TRUE(rmc.has_value()) << lines[0];
    EXPECT_EQ(rmc->Time, "123456.25");
    EXPECT_EQ(rmc->Date, "150324");
    EXPECT_EQ(rmc->Status, "A");
    // Minutes carry seven decimals, so rounding costs at most 0.5e-7 / 60, about 8.3e-10 degrees,
    // which just fits this tolerance.
    EXPECT_NEAR(rmc->Latitude, 35.681236, 1e-9);
    EXPECT_NEAR(rmc->Longitude, 139.767125, 1e-9);
    // 5 m/s is about 9.72 knots; 0.006 leaves room for rounding to two decimals.
    EXPECT_NEAR(rmc->SpeedKnots, 5.0 / 0.514444444, 0.006);
    EXPECT_NEAR(rmc->Course, 143.13, 0.006);
    EXPECT_EQ(rmc->Mode, "D");
    auto gga = nmea::ParseGGA(lines[1]);
    ASSERT_TRUE(gga.has_value()) << lines[1];
    EXPECT_EQ(gga->Quality, 4);
    EXPECT_EQ(gga->NumSats, 17);
    EXPECT_DOUBLE_EQ(gga->HDOP, 0.8);
    // GGA splits the ellipsoidal height into height above the geoid and geoid separation, so their
    // sum must return the 40.5 m put in. The tolerance covers a rounding of up to half a
    // millimetre in each of the two.
    EXPECT_NEAR(gga->Altitude + gga->GeoidSep, 40.5, 0.0011);
    EXPECT_NEAR(gga->GeoidSep, geoid_height(pos), 0.0006);
    EXPECT_DOUBLE_EQ(gga->DGPSAge, 1.5);

    ASSERT_GT(outsolexs(buff, sizeof buff, &sol, ssat.data(), &opt), 0);
    lines = sentences(buff);
    // GPS GSA, Galileo GSA, three GPS GSV, two Galileo GSV; nothing for QZSS.
    ASSERT_EQ(lines.size(), 7u) << buff;
    for (const auto& l : lines) ASSERT_TRUE(nmea::ParseNMEA(l).has_value()) << l;
    auto gsa = nmea::ParseGSA(lines[0]);
    ASSERT_TRUE(gsa.has_value());
    EXPECT_EQ(lines[0].substr(0, 6), "$GPGSA");
    EXPECT_EQ(gsa->FixType, 3);
    // A GSA sentence has twelve satellite slots, so PRN 13 is left out although it is valid and
    // above the horizon.
    ASSERT_EQ(gsa->Satellites.size(), 12u);
    EXPECT_EQ(gsa->Satellites.front(), "01");
    EXPECT_EQ(gsa->Satellites.back(), "12");
    // PDOP includes the vertical part that HDOP lacks, so it must be the larger.
    EXPECT_GT(gsa->PDOP, gsa->HDOP);
    EXPECT_EQ(lines[1].substr(0, 6), "$GAGSA");
    auto gagsa = nmea::ParseGSA(lines[1]);
    ASSERT_TRUE(gagsa.has_value());
    EXPECT_EQ((std::vector<std::string>{"02", "04", "06", "08", "10"}), gagsa->Satellites);
    int gps_sats = 0;
    for (int k = 0; k < 3; k++) {
        auto gsv = nmea::ParseGSV(lines[2 + k]);
        ASSERT_TRUE(gsv.has_value()) << lines[2 + k];
        EXPECT_EQ(gsv->TotalMessages, 3);
        EXPECT_EQ(gsv->MessageNumber, k + 1);
        EXPECT_EQ(gsv->SatsInView, 12);
        EXPECT_EQ(gsv->SignalID, "1");
        gps_sats += static_cast<int>(gsv->Satellites.size());
    }
    EXPECT_EQ(gps_sats, 12);
    auto first = nmea::ParseGSV(lines[2]);
    EXPECT_EQ(first->Satellites[0].ID, "01");
    // PRN 1 stands at 10 + 5.5 = 15.5°, which rounds up to 16.
    EXPECT_EQ(first->Satellites[0].Elevation, 16);
    EXPECT_EQ(first->Satellites[0].Azimuth, 217);  // -143° shown as 217°
    EXPECT_EQ(first->Satellites[0].SNR, 31);
    // Five Galileo satellites need two messages. The second holds only PRN 10, and its unused
    // slots must remain as empty fields so that the signal ID 7 keeps its position.
    auto ga2 = nmea::ParseGSV(lines[6]);
    ASSERT_TRUE(ga2.has_value());
    EXPECT_EQ(ga2->MessageNumber, 2);
    EXPECT_EQ(ga2->SignalID, "7");
    EXPECT_NE(lines[6].find(",10,"), std::string::npos);
    EXPECT_NE(lines[6].find(",,,,,,,,,,,,,7*"), std::string::npos) << lines[6];
}

// The single-sentence writers and the epoch writer treat a missing solution differently: the
// former emit a well-formed sentence with blank fields, the latter returns 0.
TEST(SolutionOut, EmptySentencesForStatusNone) {
    solution_t sol = solution_at(10, 10, 0, gpst(2024, 1, 1, 0, 0, 0), SOLQ_NONE);
    const auto ssat = sky();
    char buff[512];
    ASSERT_GT(outnmea_rmc(buff, sizeof buff, &sol), 0);
    // The checksum covers the characters between the dollar sign and the asterisk, so both are
    // left out of the helper's argument.
    EXPECT_EQ(std::string(buff),
              "$GPRMC,,,,,,,,,,,,*" + nmea::CalculateNMEAChecksum("GPRMC,,,,,,,,,,,,") + "\r\n");
    ASSERT_GT(outnmea_gga(buff, sizeof buff, &sol), 0);
    EXPECT_TRUE(nmea::ParseNMEA(sentences(buff)[0]).has_value());
    ASSERT_GT(outnmea_gsa(buff, sizeof buff, &sol, ssat.data()), 0);
    // Fix type 1 is the NMEA value for no fix; the satellites in sky must not appear even though
    // they are marked as used.
    EXPECT_EQ(std::string(buff).substr(0, 26), "$GPGSA,A,1,,,,,,,,,,,,,,,*");
    ASSERT_GT(outnmea_gsv(buff, sizeof buff, &sol, ssat.data()), 0);
    EXPECT_EQ(std::string(buff).substr(0, 29), "$GPGSV,1,1,0,,,,,,,,,,,,,,,,*");
    // The epoch writer never writes a solution with status 0.
    const sol_options_t opt = nmea_options();
    EXPECT_EQ(outsols(buff, sizeof buff, &sol, nullptr, &opt), 0);
}

// nmeaintv[0] paces outsols and nmeaintv[1] paces outsolexs, independently of each other. Zero
// writes every epoch and a negative value none. An interval of 5 keeps seconds 100 and 105 of the
// ten, an interval of 2 keeps the five even ones.
TEST(SolutionOut, NmeaIntervals) {
    struct Case {
        double intv1, intv2;
        int rmc_epochs, gsa_epochs;  // of the GPS seconds 100..109
    } cases[] = {{0, 0, 10, 10}, {5, 0, 2, 10}, {-1, 2, 0, 5}, {5, -1, 2, 0}};
    const auto ssat = sky();
    for (const Case& c : cases) {
        sol_options_t opt = nmea_options();
        opt.nmeaintv[0] = c.intv1;
        opt.nmeaintv[1] = c.intv2;
        int rmc = 0, gsa = 0;
        for (int s = 100; s < 110; s++) {
            // 4 ms off the whole second still counts as on it.
            solution_t sol = solution_at(1, 2, 3, gps_week_to_time(2300, s + 0.004));
            char buff[kSolutionTextSize];
            // The comparison binds before the addition, so this counts epochs with output, not
            // characters.
            rmc += outsols(buff, sizeof buff, &sol, nullptr, &opt) > 0;
            gsa += outsolexs(buff, sizeof buff, &sol, ssat.data(), &opt) > 0;
        }
        EXPECT_EQ(rmc, c.rmc_epochs) << c.intv1;
        EXPECT_EQ(gsa, c.gsa_epochs) << c.intv2;
    }
}

TEST(SolutionOut, RoundingIsCarriedOnce) {
    char buff[kSolutionTextSize];
    // 12:34:56.996 UTC prints as the next whole second.
    solution_t sol = solution_at(0.5, 0.5, 0, gpst(2024, 1, 1, 12, 34, 56.996));
    ASSERT_GT(outnmea_gga(buff, sizeof buff, &sol), 0);
    EXPECT_EQ(std::string(buff).substr(0, 17), "$GPGGA,123457.00,");

    // NMEA minutes that round to 60 go into the degree; the last digit of minutes is 1e-7.
    struct Angle {
        double lat, lon;
        const char* text;
    } angles[] = {
        {35.0 + 59.99999996 / 60.0, -(139.0 + 59.99999997 / 60.0), ",3600.0000000,N,14000.0000000,W,"},
        {-0.5, 0.5, ",0030.0000000,S,00030.0000000,E,"},
        {-(12.0 + 34.5678912 / 60.0), 179.0 + 1.0 / 60.0, ",1234.5678912,S,17901.0000000,E,"},
    };
    // In the first row 59.99999996 minutes rounds to 60.0000000 at seven decimals, so latitude
    // must read 36° 00' and not 35° 60'. The second row has zero whole degrees, where only the
    // hemisphere letter can carry the sign.
    for (const Angle& a : angles) {
        sol = solution_at(a.lat, a.lon, 0, gpst(2024, 1, 1, 0, 0, 0));
        ASSERT_GT(outnmea_gga(buff, sizeof buff, &sol), 0);
        EXPECT_NE(std::string(buff).find(a.text), std::string::npos) << buff;
        EXPECT_EQ(std::string(buff).find("60.0000000"), std::string::npos) << buff;
    }

    // d/m/s seconds carried into minutes and degrees; a negative zero degree keeps its sign.
    sol_options_t opt = nmea_options();
    opt.solformat = SOLF_LLH;
    opt.degform = 1;
    opt.timeform = 1;
    struct Dms {
        double lat, lon;
        const char* text;
    } dms[] = {
        {35.0 + 59.0 / 60.0 + 59.999996 / 3600.0, 10.25, ",  36,00,00.00000,  10,15,00.00000,"},
        {-0.5, -(1.0 + 0.000001 / 3600.0), ",  -0,30,00.00000,  -1,00,00.00000,"},
    };
    // Seconds have five decimals, so 59.999996 rounds to 60 and carries through 59 minutes into
    // the degree: 35°59' becomes 36°00'. For -0.5 the sign has to be printed as -0, since an
    // integer zero would lose it.
    for (const Dms& d : dms) {
        sol = solution_at(d.lat, d.lon, 0, gpst(2024, 1, 1, 0, 0, 0));
        ASSERT_GT(outsols(buff, sizeof buff, &sol, nullptr, &opt), 0);
        EXPECT_NE(std::string(buff).find(d.text), std::string::npos) << buff;
        EXPECT_EQ(std::string(buff).find("60.00000"), std::string::npos) << buff;
    }
}

// Rounding to the requested decimals must happen before the time is split into week and seconds or
// into calendar fields. The JST row adds nine hours to 23:59:59 on 29 February and so crosses both
// the day and the month.
TEST(SolutionOut, TimeColumn) {
    struct Case {
        int timesys, timeform, ndec;
        gnss_time_t t;
        const char* head;
    } cases[] = {
        // 0.4 ms before the end of week 2300 at 3 decimals: the next week.
        {TIMES_GPST, 0, 3, gps_week_to_time(2300, 604799.9996), "2301,     0.000,"},
        {TIMES_GPST, 0, 1, gps_week_to_time(2300, 1234.44), "2300,  1234.4,"},
        {TIMES_GPST, 1, 2, gps_week_to_time(2300, 0.994), "2024/02/04 00:00:00.99"},
        {TIMES_UTC, 1, 1, gpst(2024, 2, 29, 23, 59, 59.0), "2024/02/29 23:59:59.0,"},
        {TIMES_JST, 1, 1, gpst(2024, 2, 29, 23, 59, 59.0), "2024/03/01 08:59:59.0,"},
    };
    for (const Case& c : cases) {
        sol_options_t opt = nmea_options();
        opt.solformat = SOLF_XYZ;
        opt.timesys = c.timesys;
        opt.timeform = c.timeform;
        opt.timendec = c.ndec;
        solution_t sol = solution_at(1, 2, 3, c.t);
        char buff[kSolutionTextSize];
        ASSERT_GT(outsols(buff, sizeof buff, &sol, nullptr, &opt), 0);
        EXPECT_EQ(std::string(buff).substr(0, std::strlen(c.head)), c.head);
        // The header's time title is as wide as the time column.
        char head[kSolutionTextSize];
        ASSERT_GT(outsolheads(head, sizeof head, &opt), 0);
        // The first header line is the legend; the column titles start after its line feed.
        const std::string title(std::strchr(head, '\n') + 1), line(buff);
        // The week form contains a separator of its own, so its time column ends at the second
        // comma. For "2300,  1234.4," that is index 13, where the title's first comma must also
        // stand.
        const size_t column = c.timeform ? line.find(',') : line.find(',', line.find(',') + 1);
        EXPECT_EQ(title.find(','), column) << title << line;
    }
}

TEST(SolutionOut, HeadersAndSeparators) {
    sol_options_t opt = nmea_options();
    char buff[kSolutionTextSize];
    // NMEA output has no header, even with outhead set.
    EXPECT_EQ(outsolheads(buff, sizeof buff, &opt), 0);
    opt.solformat = SOLF_LLH;
    opt.timeform = 1;
    opt.timendec = 3;
    ASSERT_GT(outsolheads(buff, sizeof buff, &opt), 0);
    EXPECT_EQ(std::string(buff),
              "% (lat/lon/height=WGS84/ellipsoidal,Q=1:fix,2:float,3:sbas,4:dgps,5:single,6:ppp,ns=# of "
              "satellites)\n"
              "%  GPST                , latitude(deg),longitude(deg), height(m),  Q, ns,  sdn(m),  sde(m),  "
              "sdu(m), sdne(m), sdeu(m), sdun(m),age(s), ratio\n");

    // The option is the text as configured, the second member the separator expected in the line.
    // Only the exact pair backslash and t is translated; backslash and x passes through as two
    // characters.
    struct Sep {
        const char* option;
        const char* used;
    } seps[] = {{"", " "}, {"\\t", "\t"}, {";", ";"}, {"\\x", "\\x"}};
    for (const Sep& s : seps) {
        std::strcpy(opt.fieldsep, s.option);
        solution_t sol = solution_at(1, 2, 3, gps_week_to_time(2300, 0));
        ASSERT_GT(outsols(buff, sizeof buff, &sol, nullptr, &opt), 0);
        // Blanks also pad the numbers, so with a blank separator the count below would mean
        // nothing; that row only checks that a line is written.
        std::string line(buff);
        // 13 fields after the time.
        if (*s.used == ' ') continue;
        size_t n = 0;
        for (size_t at = line.find(s.used); at != std::string::npos; at = line.find(s.used, at + 1)) n++;
        // Three coordinates, Q, ns, six deviations, age and ratio make 13 fields, each preceded by
        // one separator.
        EXPECT_EQ(n, 13u) << line;
        // The calendar time with three decimals, as in "2024/02/04 00:00:00.000", takes 23
        // characters, so the first separator starts at index 23.
        EXPECT_EQ(line.substr(23, std::strlen(s.used)), s.used) << line;
    }
}

// The rows form a sequence and must not be reordered. Each step builds a new solution, so a
// repeated course can only come from what the writer keeps between calls. The last row moves east
// at 0.5 m/s, which would be 90.00, yet must repeat the 270.00 of the row before; the first, at
// 0.42 m/s, must not show 45.00.
TEST(SolutionOut, RmcCourseRepeatsBelowOneMetrePerSecond) {
    struct Step {
        double east, north;
        const char* course;
    } steps[] = {{0.3, 0.3, ",0.00,"}, {0.0, 2.0, ",0.00,"}, {-1.5, 0.0, ",270.00,"}, {0.5, 0.0, ",270.00,"}};
    for (const Step& s : steps) {
        solution_t sol = solution_at(50, 8, 100, gpst(2024, 1, 1, 0, 0, 0));
        double pos[3];
        ecef_to_geodetic(sol.rr, pos);
        const double enu[3] = {s.east, s.north, 0};
        local_to_ecef(pos, enu, sol.rr + 3);
        char buff[512];
        ASSERT_GT(outnmea_rmc(buff, sizeof buff, &sol), 0);
        EXPECT_NE(std::string(buff).find(s.course), std::string::npos) << buff;
    }
}

TEST(SolutionOut, NothingForBadSolutions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A plausible base, so that in the rows with a spoiled coordinate the base cannot be the
    // reason for the empty result.
    const double base[3] = {-3961904.9, 3348993.8, 3698211.7};
    const double zero[3] = {};
    const auto ssat = sky();
    struct Case {
        const char* what;
        int format;
        int index;  // rr index to spoil, -1 none
        double value;
        const double* rb;
    } cases[] = {
        {"nan x", SOLF_LLH, 0, nan, base},    {"inf z", SOLF_XYZ, 2, inf, base},
        {"nan vel", SOLF_NMEA, 4, nan, base}, {"nan y", SOLF_ENU, 1, nan, base},
        {"zero base", SOLF_ENU, -1, 0, zero}, {"no base", SOLF_ENU, -1, 0, nullptr},
        {"gsi", SOLF_GSI, -1, 0, base},
    };
    for (const Case& c : cases) {
        sol_options_t opt = nmea_options();
        opt.solformat = c.format;
        solution_t sol = solution_at(35, 139, 50, gpst(2024, 1, 1, 0, 0, 0));
        if (c.index >= 0) sol.rr[c.index] = c.value;
        char buff[kSolutionTextSize];
        EXPECT_EQ(outsols(buff, sizeof buff, &sol, c.rb, &opt), 0) << c.what;
        // The buffer starts uninitialised, so this holds only if the writer terminates it even
        // when it returns 0.
        EXPECT_STREQ(buff, "") << c.what;
        if (c.format == SOLF_NMEA) {
            EXPECT_EQ(outsolexs(buff, sizeof buff, &sol, ssat.data(), &opt), 0) << c.what;
        }
    }
}

// Every writer stops at the capacity it is given: too small a buffer gives 0 and an empty
// string, and nothing past the capacity is touched.
TEST(SolutionOut, WritersStayWithinCapacity) {
    solution_t sol = solution_at(-33.5, -70.6, 520, gpst(2024, 1, 1, 0, 0, 0));
    const auto ssat = sky();
    const double base[3] = {1761000.0, -5000000.0, -3500000.0};
    // Marks every satellite index as used with the largest storable signal value, to make the GSA
    // and GSV output as long as it gets here.
    std::vector<sat_status_t> full(SAT_COUNT);
    for (int sat = 1; sat <= SAT_COUNT; sat++) {
        full[sat - 1].spp_used = 1;
        full[sat - 1].azel[0] = sat * 0.1;
        full[sat - 1].azel[1] = 0.2 + sat * 0.01;
        full[sat - 1].snr[0] = 255;
    }
    for (int format : {SOLF_LLH, SOLF_XYZ, SOLF_ENU, SOLF_NMEA}) {
        sol_options_t opt = nmea_options();
        opt.solformat = format;
        opt.degform = format == SOLF_LLH;
        opt.timendec = 20;
        opt.timeform = 1;
        char ref[kSolutionTextSize];
        const int n = outsols(ref, sizeof ref, &sol, base, &opt);
        // Appends at ref + n, over the terminator of the first text. From then on ref holds more
        // than the outsols text, which is why the comparison below takes only its first n
        // characters.
        const int m = format == SOLF_NMEA ? outsolexs(ref + n, sizeof ref - n, &sol, full.data(), &opt) : 0;
        ASSERT_GT(n, 0);
        EXPECT_LT(n + m, 2048);
        // n characters need n + 1 bytes with the terminator, so only the last capacity tried may
        // succeed.
        for (size_t cap = 0; cap <= static_cast<size_t>(n) + 1; cap++) {
            // Eight marker characters follow the stated capacity; a write past the end would
            // change them.
            std::vector<char> buff(cap + 8, '#');
            const int k = outsols(buff.data(), cap, &sol, base, &opt);
            if (cap > static_cast<size_t>(n)) {
                EXPECT_EQ(k, n);
                EXPECT_EQ(std::string(buff.data()), std::string(ref, n));
            } else {
                EXPECT_EQ(k, 0) << cap;
                // With capacity 0 there is no room even for a terminator, and buff[0] is already a
                // marker that must survive.
                if (cap > 0) {
                    EXPECT_EQ(buff[0], '\0');
                }
            }
            for (size_t i = cap; i < buff.size(); i++)
                ASSERT_EQ(buff[i], '#') << "format " << format << " cap " << cap;
        }
    }
}

// The desktop toolkit sets the user's locale; with a decimal comma in force the solution text
// keeps its points.
TEST(SolutionOutIntegration, NumbersIgnoreTheProcessLocale) {
    testing::CommaLocale locale;
    ASSERT_TRUE(locale.ok()) << "localedef failed";
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because the string returned by setlocale may be overwritten by the next call to it.
    const std::string saved = previous ? previous : "C";
    ASSERT_NE(std::setlocale(LC_NUMERIC, testing::CommaLocale::kName), nullptr);
    char plain[16];
    // Proves that the comma locale is really in force; otherwise the test would pass without
    // testing anything.
    std::snprintf(plain, sizeof plain, "%.1f", 1.5);
    ASSERT_STREQ(plain, "1,5") << "the test locale must use a decimal comma";
    sol_options_t opt = nmea_options();
    opt.solformat = SOLF_XYZ;
    // With a blank separator, any comma in the line must come from a number.
    std::strcpy(opt.fieldsep, " ");
    solution_t sol = solution_at(1, 2, 3, gpst(2024, 1, 1, 0, 0, 0));
    char buff[kSolutionTextSize];
    const int n = outsols(buff, sizeof buff, &sol, nullptr, &opt);
    // Restored before the text is checked, because a failing ASSERT returns from the test at once.
    std::setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buff).find(','), std::string::npos) << buff;
}

TEST(SolutionOut, FileWritersWriteTheSameText) {
    sol_options_t opt = nmea_options();
    opt.solformat = SOLF_XYZ;
    solution_t sol = solution_at(1, 2, 3, gpst(2024, 1, 1, 0, 0, 0));
    char head[kSolutionTextSize], line[kSolutionTextSize];
    const int nh = outsolheads(head, sizeof head, &opt);
    const int nl = outsols(line, sizeof line, &sol, nullptr, &opt);
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(outsolhead(fp, &opt), nh);
    EXPECT_EQ(outsol(fp, &sol, nullptr, &opt), nl);
    sol.stat = SOLQ_NONE;
    // Writes nothing to the file either, so the contents read back must end with the single
    // solution line.
    EXPECT_EQ(outsol(fp, &sol, nullptr, &opt), 0);
    std::rewind(fp);
    char back[2 * kSolutionTextSize] = {};
    const size_t got = std::fread(back, 1, sizeof back - 1, fp);
    std::fclose(fp);
    EXPECT_EQ(std::string(back, got), std::string(head) + line);
}

// Fields left at zero are part of the check: they must print as off, broadcast and forward. The
// elevation mask is stored in radians and printed in degrees, and the navigation systems are a bit
// mask listed by name.
TEST(SolutionOut, ProcessingOptionsHeader) {
    proc_options_t opt{};
    opt.posmode = 2;
    opt.frequency = 2;
    opt.elmask = 15.0 * kD2R;
    opt.navsys = SYS_GPS | SYS_GAL | SYS_QZS;
    opt.armode = 3;
    opt.arthres[0] = 3.0;
    std::strcpy(opt.anttype[0], "ANT1");
    char buff[kSolutionTextSize];
    ASSERT_GT(outprcopts(buff, sizeof buff, &opt), 0);
    EXPECT_EQ(std::string(buff),
              "% pos mode  : kinematic\n"
              "% freqs     : L1+L2\n"
              "% solution  : forward\n"
              "% elev mask : 15.0 deg\n"
              "% dynamics  : off\n"
              "% tidecorr  : off\n"
              "% ionos opt : off\n"
              "% tropo opt : off\n"
              "% ephemeris : broadcast\n"
              "% navi sys  : gps galileo qzss\n"
              "% amb res   : fix and hold\n"
              "% val thres : 3.0\n"
              "% antenna1  : ANT1                  ( 0.0000  0.0000  0.0000)\n"
              "% antenna2  :                       ( 0.0000  0.0000  0.0000)\n");
}

}  // namespace
}  // namespace korvane::clas
