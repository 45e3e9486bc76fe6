/*
 * Round-trips solution text through the writers and the reader and checks malformed input by
 * hand-written lines. File tests write text into a temporary directory and load it with readsol or
 * readsolstatt, while stream tests push bytes through inputsol with the feed helper. Records are
 * then fetched by index and compared within the resolution of the printed fields. Buffers that
 * take streamed bytes go through initsolbuf first, and the solution buffers are released with
 * freesolbuf when a test is done with them.
 */
#include "clas/codecs/solution_in.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/codecs/solution_out.h"
#include "clas/models/frames.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

constexpr double kD2R = 3.14159265358979323846 / 180.0;

// The arguments are a UTC calendar time, not GPS time; the result runs 18 s ahead of them for the
// 2024 and 2025 dates used here.
gnss_time_t gpst(double y, double mo, double d, double h, double mi, double s) {
    const double ep[6] = {y, mo, d, h, mi, s};
    return utc_to_gpst(calendar_to_time(ep));
}

// Latitude and longitude are in degrees. Velocity and the last two covariances stay zero, and age
// 2.5 and ratio 1.5 survive the printed decimals unchanged, so they can be compared for equality
// after reading.
solution_t solution_at(double lat, double lon, double h, gnss_time_t t) {
    solution_t sol{};
    const double pos[3] = {lat * kD2R, lon * kD2R, h};
    geodetic_to_ecef(pos, sol.rr);
    sol.time = t;
    sol.stat = SOLQ_FLOAT;
    sol.ns = 11;
    sol.age = 2.5f;
    sol.ratio = 1.5f;
    sol.qr[0] = 0.04f;
    sol.qr[1] = 0.09f;
    sol.qr[2] = 0.16f;
    sol.qr[3] = 0.01f;
    return sol;
}

// Returns the number of records stored, or -1 as soon as the disconnect message is recognised,
// leaving the rest of the text unread. Iterating as unsigned char keeps bytes above 127 from
// becoming negative.
int feed(const std::string& text, const sol_options_t& opt, solution_buffer_t* buf, int qflag = 0) {
    int stored = 0;
    for (unsigned char c : text) {
        const int r = inputsol(c, gnss_time_t{}, gnss_time_t{}, 0.0, qflag, &opt, buf);
        if (r < 0) return -1;
        stored += r;
    }
    return stored;
}

// Fields not set here stay zero, so the NMEA intervals are 0 and every epoch is due.
sol_options_t options(int format, const char* sep) {
    sol_options_t opt{};
    opt.solformat = format;
    opt.outhead = 1;
    opt.timeform = 1;
    opt.timendec = 3;
    std::strcpy(opt.fieldsep, sep);
    return opt;
}

// Gives each test a directory of its own, made before the body runs and deleted with its contents
// afterwards.
class SolutionFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run in parallel from sharing
        // files.
        dir = std::filesystem::temp_directory_path() /
              ("solin_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Binary mode keeps CR LF as given. The temporary stream closes at the end of its statement,
    // so the file is complete before the path is returned.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::filesystem::path dir;
};

// What the writers produce is read back: every format, separator and time form.
TEST_F(SolutionFiles, WrittenSolutionsReadBack) {
    // The base lies near the first point only; the other two give baselines of thousands of
    // kilometres.
    const double base[3] = {-3961904.9, 3348993.8, 3698211.7};
    // The second point has zero whole degrees with a negative sign, which a degree field must
    // print as "-0". The times ascend, so record i of the sorted buffer belongs to sols[i].
    const std::vector<solution_t> sols = {
        solution_at(35.681236, 139.767125, 40.5, gpst(2024, 3, 15, 12, 34, 56.25)),
        solution_at(-0.5, -0.25, -12.0, gpst(2024, 3, 15, 23, 59, 59.5)),
        solution_at(-33.9, 151.2, 1234.5, gpst(2024, 3, 16, 0, 0, 1.0)),
    };
    // Separator "\\t" is a backslash and a letter t, which the writer turns into a tab. The week
    // and seconds form (timeform 0) is paired with GPS time only.
    struct Case {
        int format, degform, timesys, timeform;
        const char* sep;
    } cases[] = {
        {SOLF_LLH, 0, TIMES_GPST, 1, ","},  {SOLF_LLH, 1, TIMES_UTC, 1, " "},
        {SOLF_LLH, 0, TIMES_JST, 1, "\\t"}, {SOLF_LLH, 1, TIMES_GPST, 0, "\\t"},
        {SOLF_XYZ, 0, TIMES_UTC, 1, ","},   {SOLF_XYZ, 0, TIMES_GPST, 0, " "},
        {SOLF_ENU, 0, TIMES_JST, 1, " "},   {SOLF_ENU, 0, TIMES_GPST, 0, ","},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(k);
        sol_options_t opt = options(c.format, c.sep);
        opt.degform = c.degform;
        opt.timesys = c.timesys;
        opt.timeform = c.timeform;
        char text[kSolutionTextSize];
        // The length argument is evaluated first and fills text; the string constructor then
        // copies that many characters. The append calls below rely on the same order.
        std::string file(text, outsolheads(text, sizeof text, &opt));
        for (const solution_t& s : sols) file.append(text, outsols(text, sizeof text, &s, base, &opt));
        const std::string path = write("case" + std::to_string(k++), file);
        // The buffer is passed in uninitialised, so this test relies on readsol to set it up.
        solution_buffer_t buf;
        const char* paths[] = {path.c_str()};
        ASSERT_EQ(readsol(paths, 1, &buf), 1) << file;
        ASSERT_EQ(buf.n, 3) << file;
        for (int i = 0; i < 3; i++) {
            const solution_t* got = getsol(&buf, i);
            EXPECT_NEAR(time_diff_seconds(got->time, sols[i].time), 0.0, 0.0006);
            double want[3];
            // An ENU record holds the baseline in the local frame at the base, not an ECEF
            // position, so the expected value is rotated the way the writer does it.
            if (c.format == SOLF_ENU) {
                double pos[3], d[3];
                ecef_to_geodetic(base, pos);
                for (int j = 0; j < 3; j++) d[j] = sols[i].rr[j] - base[j];
                ecef_to_local(pos, d, want);
                EXPECT_EQ(got->type, 1);
            } else {
                std::memcpy(want, sols[i].rr, sizeof want);
            }
            // The coarsest horizontal step is 0.00001 arc second in the degree-minute-second form,
            // about 0.3 mm on the ground, so rounding costs about 0.15 mm per angle.
            for (int j = 0; j < 3; j++) EXPECT_NEAR(got->rr[j], want[j], 0.0008) << file;
            EXPECT_EQ(got->stat, SOLQ_FLOAT);
            EXPECT_EQ(got->ns, 11);
            EXPECT_FLOAT_EQ(got->age, 2.5f);
            EXPECT_FLOAT_EQ(got->ratio, 1.5f);
            // The expected covariances are ECEF. ENU records are left out because their deviations
            // were rotated into the local frame before printing. For the largest variance, 0.16,
            // the deviation 0.4 is printed to 0.0001, which shifts the variance by about 0.00004.
            if (c.format != SOLF_ENU) {
                for (int j = 0; j < 6; j++) EXPECT_NEAR(got->qr[j], sols[i].qr[j], 2e-4) << j;
            }
        }
        freesolbuf(&buf);
    }
}

TEST_F(SolutionFiles, NmeaReadsBack) {
    sol_options_t opt = options(SOLF_NMEA, ",");
    std::string file;
    // The two epochs lie on either side of a UTC year end, so the date in RMC changes and the GGA
    // that follows must take the new one.
    const std::vector<solution_t> sols = {
        solution_at(35.681236, 139.767125, 40.5, gpst(2024, 12, 31, 23, 59, 59.0)),
        solution_at(-10.25, -70.5, 500.0, gpst(2025, 1, 1, 0, 0, 1.0)),
    };
    for (const solution_t& s : sols) {
        char text[kSolutionTextSize];
        file.append(text, outsols(text, sizeof text, &s, nullptr, &opt));
    }
    const std::string path = write("nmea", file);
    solution_buffer_t buf;
    const char* paths[] = {path.c_str()};
    ASSERT_EQ(readsol(paths, 1, &buf), 1);
    ASSERT_EQ(buf.n, 4);  // RMC and GGA of each epoch
    for (int i = 0; i < 4; i++) {
        // Both sentences of an epoch have the same time, so the parity checks below also require
        // that sorting leaves RMC ahead of its GGA.
        const solution_t* got = getsol(&buf, i);
        const solution_t& want = sols[i / 2];
        EXPECT_NEAR(time_diff_seconds(got->time, want.time), 0.0, 1e-6);
        double pos[3], wpos[3];
        ecef_to_geodetic(got->rr, pos);
        ecef_to_geodetic(want.rr, wpos);
        EXPECT_NEAR(pos[0], wpos[0], 2e-9);
        EXPECT_NEAR(pos[1], wpos[1], 2e-9);
        // Height and satellite count exist in GGA only. Height is the sum of two fields printed to
        // 1 mm, each up to 0.5 mm off, hence the tolerance just above 1 mm. RMC knows no float
        // status, so it comes back as DGPS.
        if (i % 2 == 1) {
            EXPECT_NEAR(pos[2], wpos[2], 0.0011);
            EXPECT_EQ(got->stat, SOLQ_FLOAT);
            EXPECT_EQ(got->ns, 11);
        } else {
            EXPECT_EQ(got->stat, SOLQ_DGPS);  // RMC mode "D"
        }
    }
    freesolbuf(&buf);
}

TEST(SolutionInput, NmeaDates) {
    const sol_options_t opt = options(SOLF_NMEA, ",");
    solution_buffer_t buf;
    initsolbuf(&buf, 0, 0);
    const std::string gga = "$GPGGA,000001.00,3540.0000,N,13945.0000,E,1,08,0.9,40.000,M,36.700,M,,*00\r\n";
    EXPECT_EQ(feed(gga, opt, &buf), 0);  // no date yet
    // Status "X" instead of "A" must reject the sentence.
    EXPECT_EQ(feed("$GPRMC,235959.00,X,3540.0000,N,13945.0000,E,0.0,0.0,010124,0.0,E,A*00\r\n", opt, &buf),
              0);
    EXPECT_EQ(feed("$GPRMC,235959.00,A,3540.0000,N,13945.0000,E,0.0,0.0,010124,0.0,E,A*00\r\n", opt, &buf),
              1);
    EXPECT_EQ(getsol(&buf, 0)->stat, SOLQ_SINGLE);
    // GGA has a time of day but no date. The last date is 1 January at 23:59:59, so 00:00:01 must
    // roll over to 2 January instead of jumping back a day.
    ASSERT_EQ(feed(gga, opt, &buf), 1);
    EXPECT_NEAR(time_diff_seconds(getsol(&buf, 1)->time, gpst(2024, 1, 2, 0, 0, 1)), 0.0, 1e-9);
    EXPECT_EQ(getsol(&buf, 1)->stat, SOLQ_SINGLE);
    // A wrong hemisphere letter, a letter inside the latitude and a sentence cut short must each
    // store nothing, which the unchanged count confirms.
    for (const char* bad : {"$GPGGA,000002.00,3540.0000,Q,13945.0000,E,1,08,0.9,40.000,M,36.700,M,,*00\n",
                            "$GPGGA,000002.00,35x0.0000,N,13945.0000,E,1,08,0.9,40.000,M,36.700,M,,*00\n",
                            "$GPGGA,000002.00,3540.0000,N\n"}) {
        EXPECT_EQ(feed(bad, opt, &buf), 0) << bad;
    }
    EXPECT_EQ(buf.n, 2);
    freesolbuf(&buf);
}

TEST(SolutionInput, LinesAndBuffers) {
    sol_options_t opt = options(SOLF_XYZ, ",");
    const std::string line = "2024/01/01 00:00:00.000, -3961904.9000, 3348993.8000, 3698211.7000,  2, 11\n";
    solution_buffer_t buf;

    // A cyclic buffer of capacity 2 keeps the newest record only.
    initsolbuf(&buf, 1, 2);
    EXPECT_EQ(feed(line, opt, &buf), 1);
    EXPECT_EQ(feed("2024/01/01 00:00:01.000, 1, 2, 3, 1, 5\n", opt, &buf), 1);
    ASSERT_EQ(buf.n, 1);
    // The satellite count tells the lines apart: 11 in the first, 5 in the second.
    EXPECT_EQ(getsol(&buf, 0)->ns, 5);
    EXPECT_EQ(getsol(&buf, 1), nullptr);
    freesolbuf(&buf);

    initsolbuf(&buf, 0, 0);
    // The cases run in order through one buffer, so each also shows that the previous one left the
    // reader usable. In the long case 4096 characters fill the line limit without a newline, and
    // the solution line after them, padded with spaces to 904 characters, must still be decoded.
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {"$_DISCONNECT\r\n", -1},
        {"3001,1000.000, 1, 2, 3, 1, 5\n", 0},               // week beyond 3000
        {"2300,604800.000, 1, 2, 3, 1, 5\n", 0},             // seconds of week out of range
        {"2300,1000.000, 1, 2, 3, 1, 5\r\n", 1},             // CR LF
        {"2024/01/01 00:00:00.000, 1.5e, 2, 3, 1, 5\n", 0},  // letters in a number
        {"2024/01/01 00:00:00.000, 1, 2\n", 0},              // missing fields
        {std::string(4096, 'x') + std::string(line).insert(line.size() - 1, 904 - line.size(), ' '), 1},
        {"2024/01/01 00:00:00.000, 1, 2, 3, 9, 5\n", 1},  // status above 7 becomes 0
    };
    for (const Case& c : cases) EXPECT_EQ(feed(c.text, opt, &buf), c.result) << c.text.substr(0, 60);
    // Looks at the newest record, so the case with status 9 has to remain the last in the table.
    EXPECT_EQ(getsol(&buf, buf.n - 1)->stat, 0);
    freesolbuf(&buf);

    // The quality filter and the window.
    initsolbuf(&buf, 0, 0);
    // The line has status 2, so filter 1 drops it and filter 2 stores it.
    EXPECT_EQ(feed(line, opt, &buf, 1), 0);
    EXPECT_EQ(feed(line, opt, &buf, 2), 1);
    freesolbuf(&buf);
}

// At trace level 4 a solution line is traced as it is taken, before its position is read; header
// lines and NMEA sentences have traces of their own.
TEST(SolutionInput, SolutionLinesAreTraced) {
    testsupport::TraceCapture trace(4);
    sol_options_t opt = options(SOLF_XYZ, ",");
    solution_buffer_t buf;
    initsolbuf(&buf, 0, 0);
    feed("% ref pos : 1, 2, 3\n", opt, &buf);
    feed("2024/01/01 00:00:00.000, 1, 2, 3, 1, 5\r\n", opt, &buf);
    freesolbuf(&buf);
    const std::string text = trace.text();
    // The input ends in CR LF but the expected trace has no CR, so the line must be traced after
    // its ending is stripped.
    const std::string want = "decode_sol: buff=2024/01/01 00:00:00.000, 1, 2, 3, 1, 5\n";
    const size_t at = text.find(want);
    ASSERT_NE(at, std::string::npos) << text;
    // A second match would mean that the "ref pos" header line was traced as a solution as well.
    EXPECT_EQ(text.find("decode_sol: buff=", at + 1), std::string::npos) << text;
    EXPECT_LT(at, text.find("decode_solpos: buff=")) << text;
}

TEST_F(SolutionFiles, HeaderOptions) {
    struct Case {
        const char* head;
        int format, degform, timesys;
        const char* sep;
    } cases[] = {
        {"%  GPST  ,  latitude(deg),longitude(deg)\n", SOLF_LLH, 0, TIMES_GPST, ","},
        {"%  UTC \tlatitude(d'\")\tlongitude\n", SOLF_LLH, 1, TIMES_UTC, "\t"},
        {"%  JST       x-ecef(m)      y\n", SOLF_XYZ, 0, TIMES_JST, " "},
        {"%  GPST;e-baseline(m);\n", SOLF_ENU, 0, TIMES_GPST, ";"},
    };
    for (const Case& c : cases) {
        const std::string path = write("head", c.head);
        FILE* fp = std::fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        // Starts from a format that no case expects, so the format check cannot pass on an
        // untouched option.
        sol_options_t opt = options(SOLF_NMEA, ",");
        readsolopt(fp, &opt);
        std::fclose(fp);
        EXPECT_EQ(opt.solformat, c.format) << c.head;
        EXPECT_EQ(opt.degform, c.degform) << c.head;
        EXPECT_EQ(opt.timesys, c.timesys) << c.head;
        EXPECT_STREQ(opt.fieldsep, c.sep) << c.head;
    }
    solution_buffer_t buf;
    const char* missing[] = {"/nonexistent/solution.pos"};
    EXPECT_EQ(readsol(missing, 1, &buf), 0);
    freesolbuf(&buf);
}

TEST_F(SolutionFiles, StatusLinesReadSorted) {
    // The path goes in without its ".stat" suffix, which the reader appends.
    const std::string base = (dir / "run").string();
    write("run.stat",
          "$POS,2300,1000.000,1,0,0,0\n"
          "$SAT,2300,1001.000,G05,1,123.4,45.6,0.1234,-0.0050,1,42,2,3,100,0,1,2\n"
          "$SAT,2300,1000.000,E36,2,270.0,10.0,0.5,0.01,0,35,1,0,7,3,0,0\n"
          "$SAT,2300,1000.000,X99,1,0,0,0,0,1,40,1,0,1,0,0,0\n"    // unknown satellite
          "$SAT,2300,1000.000,G01,1,0,0,0\n"                       // too few values
          "$SAT,2300,2000.000,J01,1,0,5,0,0,1,40,1,0,1,0,0,0\n");  // outside the window
    solution_status_buffer_t buf;
    const char* paths[] = {base.c_str()};
    // The start is open and the end is 1500 s, which drops the J01 line at 2000 s.
    ASSERT_EQ(readsolstatt(paths, 1, gnss_time_t{}, gps_week_to_time(2300, 1500.0), 0.0, &buf), 1);
    ASSERT_EQ(buf.n, 2);
    EXPECT_EQ(buf.data[0].sat, 33 + 35);  // E36 first: earlier
    EXPECT_EQ(buf.data[0].flag, 1);
    EXPECT_EQ(buf.data[1].sat, 5);
    EXPECT_NEAR(buf.data[1].az, 123.4 * kD2R, 1e-6);
    EXPECT_NEAR(buf.data[1].el, 45.6 * kD2R, 1e-6);
    EXPECT_FLOAT_EQ(buf.data[1].resp, 0.1234f);
    // Valid 1, slip 3 and fix 2 pack into 32 + 24 + 2 = 58.
    EXPECT_EQ(buf.data[1].flag, 32 + 3 * 8 + 2);
    // 42 dB-Hz in steps of 0.25 is stored as 168.
    EXPECT_EQ(buf.data[1].snr, 168);
    EXPECT_EQ(buf.data[1].lock, 100);
    EXPECT_EQ(buf.data[1].rejc, 2);
    freesolstatbuf(&buf);
    const char* missing[] = {"/nonexistent/run"};
    EXPECT_EQ(readsolstat(missing, 1, &buf), 0);
}

}  // namespace
}  // namespace korvane::clas
