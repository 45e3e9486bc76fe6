/*
 * Checks the RINEX writers in two ways: by comparing the text they print with records laid out by
 * hand, and by reading written files back through readrnx. The first fixture holds a zeroed option
 * set and a fixed clock; a test fills in the options it needs, runs a writer through written(),
 * and gets the file's text and the writer's result. The second fixture adds the containers the
 * reader fills and releases them after the test. Further tests cover the return value 0, given
 * both when nothing is selected and when the device refuses the data.
 */
#include "clas/files/rinex_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/files/rinex_read.h"
#include "clas/models/frames_test_fixture.h"
#include "tests/support/test_files.h"

namespace korvane::clas {
namespace {

// A header record: the content in columns 1-60 and the label in 61-80, as the definitions lay
// them out.
std::string rec(const std::string& content, const std::string& label) {
    // Both resizes cut as well as pad: content past 60 characters or a label past 20 would lose
    // its end silently, so the result is 80 characters and a newline whatever is passed in.
    std::string line = content;
    line.resize(60, ' ');
    std::string l = label;
    l.resize(20, ' ');
    return line + l + "\n";
}

std::string blanks(int n) { return std::string(n, ' '); }

// The day is fixed and only the time of day varies, which is why expected epoch lines in this
// suite begin with 26 12 14 (version 2) or 2026 12 14 (version 3).
gnss_time_t at(int h, int m, double s) {
    const double ep[6] = {2026, 12, 14, static_cast<double>(h), static_cast<double>(m), s};
    return calendar_to_time(ep);
}

// Cuts the text to size - 1 characters and terminates it, so size must be that of the destination
// field. Text passes through "%s", so a percent sign in it has no effect.
void copy_text(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text); }

// Fixture for the writers. A test changes opt in place, often several times, so settings from an
// earlier step stay in force until they are overwritten.
class RinexWrite : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        // Headers print the current time, so without a fixed clock the expected "20261214 103000
        // UTC" could not be compared character by character.
        time_now_set(at(10, 30, 0));  // the header date
        // Zeroed memory means empty texts, no types, no excluded satellites and all write flags
        // off. The code masks hold zero bytes, not the character '0', so they leave no code out.
        opt = static_cast<rinex_options_t*>(std::calloc(1, sizeof(rinex_options_t)));
        copy_text(opt->program, sizeof opt->program, "korvane");
        copy_text(opt->run_by, sizeof opt->run_by, "lab");
    }
    void TearDown() override {
        std::free(opt);
        TracedTest::TearDown();
    }
    // Replaces the slot's list: the count restarts at 0, and entries of a longer earlier list stay
    // in memory but are no longer counted. An empty list therefore gives a count of 0. The slot
    // follows the order G R E J S C, the list may have at most 64 entries, and the field size of 4
    // leaves three characters for a type.
    void types(int slot, std::initializer_list<const char*> list) {
        opt->type_count[slot] = 0;
        for (const char* t : list) copy_text(opt->obs_types[slot][opt->type_count[slot]++], 4, t);
    }
    // Runs a writer into a file and returns the text; result receives the writer's result.
    template <typename F>
    std::string written(F write, int* result = nullptr) {
        // The same file serves repeated calls. Mode "w" empties it first, so a test that calls
        // this several times sees only the latest output.
        const std::string path = (dir / "out.rnx").string();
        FILE* fp = std::fopen(path.c_str(), "w");
        const int r = write(fp);
        // Closing comes before reading because buffered output reaches the file only then. The
        // result was taken earlier, so it tells what the writer itself saw and not whether the
        // close succeeded.
        std::fclose(fp);
        if (result) *result = r;
        return testsupport::readFile(path);
    }
    rinex_options_t* opt = nullptr;
};

// A record with two signals: 1C with code, phase, Doppler and strength, and 2W with a pseudorange
// alone, so that an L2 phase has nothing to print. Despite the name, id may belong to another
// system; callers pass E05 and J01 and then adjust the codes.
obs_record_t gps_obs(const char* id, gnss_time_t t) {
    obs_record_t d{};
    d.time = t;
    d.sat = static_cast<uint8_t>(sat_index_from_text(id));
    d.code[0] = obs_code_from_text("1C", nullptr);
    d.P[0] = 20000000.123;
    d.L[0] = 105000000.456;
    d.D[0] = -1234.5f;
    d.LLI[0] = 1;
    // Strength is held in quarter units: 180 is printed as 45.000 in the expected bodies.
    d.SNR[0] = 180;
    d.code[1] = obs_code_from_text("2W", nullptr);
    d.P[1] = 20000005.5;
    return d;
}

// Compares the complete version 2 header, so a record that is missing, added or out of order fails
// the test just as a wrong column does.
TEST_F(RinexWrite, Version2HeaderGolden) {
    opt->version = 2.11;
    opt->systems = SYS_GPS;
    opt->interval = 30.0;
    copy_text(opt->comments[0], 64, "first");
    // Entry 1 stays empty between two filled ones; the expected text has "second" directly after
    // "first", with no blank COMMENT record between them.
    copy_text(opt->comments[2], 64, "second");
    copy_text(opt->marker_name, 64, "ROVR");
    copy_text(opt->marker_number, 32, "1234");
    copy_text(opt->marker_type, 32, "GEODETIC");  // not a version 2 record
    copy_text(opt->observer_agency[0], 32, "me");
    copy_text(opt->observer_agency[1], 32, "korvane");
    copy_text(opt->receiver[0], 32, "1");
    copy_text(opt->receiver[1], 32, "ORLO");
    copy_text(opt->receiver[2], 32, "1.0");
    copy_text(opt->antenna[0], 32, "2");
    copy_text(opt->antenna[1], 32, "ANT");
    copy_text(opt->antenna[2], 32, "x");
    opt->approx_pos[0] = -3957199.2345;
    opt->approx_pos[1] = 3310199.5;
    // The expected record holds 0.0000 for this component, while the other two keep their values.
    opt->approx_pos[2] = 1e8;  // not a position on Earth
    opt->antenna_delta[0] = 1.5;
    opt->first_obs = at(0, 0, 0);
    opt->last_obs = at(1, 0, 30.5);
    // Ten types are one more than a record holds: 6 columns for the count and 9 times 6 for types
    // make 60. P2 therefore goes to a second record whose count columns are blank.
    types(0, {"C1", "L1", "D1", "S1", "P1", "C2", "L2", "D2", "S2", "P2"});
    int result = 0;
    const std::string text = written([&](FILE* fp) { return outrnxobsh(fp, opt); }, &result);
    EXPECT_EQ(result, 1);
    const std::string expected =
        rec("     2.11           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE") +
        rec("korvane             lab                 20261214 103000 UTC", "PGM / RUN BY / DATE") +
        rec("first", "COMMENT") + rec("second", "COMMENT") + rec("ROVR", "MARKER NAME") +
        rec("1234", "MARKER NUMBER") + rec("me                  korvane", "OBSERVER / AGENCY") +
        rec("1                   ORLO                1.0", "REC # / TYPE / VERS") +
        rec("2                   ANT                 x", "ANT # / TYPE") +
        rec(" -3957199.2345  3310199.5000        0.0000", "APPROX POSITION XYZ") +
        rec("        1.5000        0.0000        0.0000", "ANTENNA: DELTA H/E/N") +
        rec("     1     1", "WAVELENGTH FACT L1/2") +
        rec("    10    C1    L1    D1    S1    P1    C2    L2    D2    S2", "# / TYPES OF OBSERV") +
        rec("          P2", "# / TYPES OF OBSERV") + rec("    30.000", "INTERVAL") +
        rec("  2026    12    14     0     0    0.0000000     GPS", "TIME OF FIRST OBS") +
        rec("  2026    12    14     1     0   30.5000000     GPS", "TIME OF LAST OBS") +
        rec("", "END OF HEADER");
    EXPECT_EQ(text, expected);
}

// Covers the limits of the type record: nine types fill its 60 columns exactly, and an empty list
// still gives a record, with the count 0.
TEST_F(RinexWrite, Version2TypeRecordsOfZeroAndNineTypes) {
    opt->version = 2.11;
    opt->systems = SYS_GPS;
    types(0, {"C1", "L1", "D1", "S1", "P1", "C2", "L2", "D2", "S2"});
    EXPECT_NE(
        written([&](FILE* fp) { return outrnxobsh(fp, opt); })
            .find(rec("     9    C1    L1    D1    S1    P1    C2    L2    D2    S2", "# / TYPES OF OBSERV") +
                  rec("  2026", "TIME OF FIRST OBS").substr(0, 0)),
        std::string::npos);
    types(0, {});
    const std::string text = written([&](FILE* fp) { return outrnxobsh(fp, opt); });
    EXPECT_NE(text.find(rec("     0", "# / TYPES OF OBSERV")), std::string::npos);
    EXPECT_EQ(text.find("INTERVAL"), std::string::npos);  // interval 0
    // With no types no satellite is selected.
    const obs_record_t d = gps_obs("G01", at(0, 0, 0));
    EXPECT_EQ(written([&](FILE* fp) { return outrnxobsb(fp, opt, &d, 1, 0, 0); }),
              " 26 12 14  0  0  0.0000000  0  0\n");
}

// Checks which version 3 records depend on the version and which on the selected systems. Thirteen
// types take 6 + 13 * 4 = 58 columns, so they still fit on one record.
TEST_F(RinexWrite, Version3HeadersByVersion) {
    opt->systems = SYS_GAL;
    copy_text(opt->marker_type, 32, "GEODETIC");
    types(2, {"C1C", "L1C", "D1C", "S1C", "C5Q", "L5Q", "D5Q", "S5Q", "C7Q", "L7Q", "D7Q", "S7Q", "C8Q"});
    // This slot has a type but its system bit is not set, so a phase shift record for G must not
    // appear.
    types(0, {"C1C"});  // GPS is not among the systems
    opt->version = 3.02;
    const std::string text = written([&](FILE* fp) { return outrnxobsh(fp, opt); });
    const std::string expected_tail =
        rec("E   13 C1C L1C D1C S1C C5Q L5Q D5Q S5Q C7Q L7Q D7Q S7Q C8Q", "SYS / # / OBS TYPES") +
        rec("  2026    12    14     0     0    0.0000000     GPS", "TIME OF FIRST OBS").substr(0, 0);
    EXPECT_EQ(
        text.substr(0, 80),
        rec("     3.02           OBSERVATION DATA    E: Galileo", "RINEX VERSION / TYPE").substr(0, 80));
    EXPECT_NE(text.find(expected_tail), std::string::npos);
    EXPECT_NE(text.find(rec("GEODETIC", "MARKER TYPE")), std::string::npos);
    EXPECT_EQ(text.find("WAVELENGTH"), std::string::npos);
    EXPECT_NE(text.find(rec("E", "SYS / PHASE SHIFT")), std::string::npos);
    EXPECT_EQ(text.find(rec("G", "SYS / PHASE SHIFT")), std::string::npos);
    EXPECT_NE(text.find(rec("  0", "GLONASS SLOT / FRQ #")), std::string::npos);
    EXPECT_NE(text.find(rec(" C1C    0.000 C1P    0.000 C2C    0.000 C2P    0.000", "GLONASS COD/PHS/BIS")),
              std::string::npos);
    struct Case {
        double version;
        bool phase_shift, glonass;
    };
    // Steps over the version limits: the phase shift record starts at 3.01 and the two GLONASS
    // records at 3.02. Galileo is the only system selected here, so the GLONASS records follow
    // from the version and not from the system bits. Comparing presence with a flag also fails
    // when a record turns up too early.
    for (const Case c : {Case{3.00, false, false}, Case{3.01, true, false}, Case{3.02, true, true}}) {
        SCOPED_TRACE(c.version);
        opt->version = c.version;
        const std::string t = written([&](FILE* fp) { return outrnxobsh(fp, opt); });
        EXPECT_NE(t.find("MARKER TYPE"), std::string::npos);
        EXPECT_EQ(t.find("SYS / PHASE SHIFT") != std::string::npos, c.phase_shift);
        EXPECT_EQ(t.find("GLONASS SLOT / FRQ #") != std::string::npos, c.glonass);
        EXPECT_EQ(t.find("GLONASS COD/PHS/BIS") != std::string::npos, c.glonass);
    }
}

// Fills all ten comment slots to the 63 characters they can hold. A header record has 60 content
// columns, so the last three characters are dropped. Comment texts are lower case, so the search
// for the upper-case label counts records and cannot match inside a text.
TEST_F(RinexWrite, CommentsAreCutAndAtMostTen) {
    opt->version = 3.02;
    opt->systems = SYS_GPS;
    for (int i = 0; i < 10; i++)
        copy_text(opt->comments[i], 64, std::string(63, static_cast<char>('a' + i)).c_str());
    const std::string text = written([&](FILE* fp) { return outrnxobsh(fp, opt); });
    size_t count = 0;
    for (size_t p = text.find("COMMENT"); p != std::string::npos; p = text.find("COMMENT", p + 1)) count++;
    EXPECT_EQ(count, 10u);
    EXPECT_NE(text.find(rec(std::string(60, 'j'), "COMMENT")), std::string::npos);
}

// A version 2 value takes 16 columns and a line holds five, so the sixth type, L2, goes to a
// second line. It has no phase to print and leaves 16 blanks there. Galileo is written with the
// types of slot 0 as well; its own slot 2 is empty in this test.
TEST_F(RinexWrite, Version2ObservationBodyGolden) {
    opt->version = 2.11;
    opt->systems = SYS_GPS | SYS_GAL;
    types(0, {"C1", "L1", "D1", "S1", "P2", "L2"});
    obs_record_t d[3] = {gps_obs("G01", at(0, 0, 0)), gps_obs("G02", at(0, 0, 0)),
                         gps_obs("E05", at(0, 0, 0))};
    // Satellite indices start at 1 and the array at 0, hence the subtraction. The epoch line must
    // then count 2 satellites although 3 records are passed.
    opt->excluded[d[1].sat - 1] = 1;
    d[2].code[0] = obs_code_from_text("1X", nullptr);  // a Galileo C1 by the frequency digit
    // A loss-of-lock value of 0 is printed as a blank, while the 1 of G01 appears directly after
    // its phase: 105000000.4561.
    d[2].LLI[0] = 0;
    int result = 0;
    const std::string text = written([&](FILE* fp) { return outrnxobsb(fp, opt, d, 3, 0, 0); }, &result);
    EXPECT_EQ(result, 1);
    const std::string g =
        "  20000000.123   105000000.4561      -1234.500          45.000    20000005.500  \n" + blanks(16) +
        "\n";
    const std::string e =
        "  20000000.123   105000000.456       -1234.500          45.000    20000005.500  \n" + blanks(16) +
        "\n";
    EXPECT_EQ(text, " 26 12 14  0  0  0.0000000  0  2G 1E 5\n" + g + e);
}

// An epoch line has 32 columns before its satellite list and room for 12 satellites of 3
// characters. The thirteenth goes to a continuation line, indented by 32 blanks so that the lists
// line up.
TEST_F(RinexWrite, Version2TwelveSatellitesPerEpochLine) {
    opt->version = 2.11;
    opt->systems = SYS_GPS;
    types(0, {"C1"});
    std::vector<obs_record_t> d;
    for (int prn = 1; prn <= 13; prn++) {
        char id[16];
        std::snprintf(id, sizeof id, "G%02d", prn);
        d.push_back(gps_obs(id, at(0, 0, 0)));
    }
    const std::string text =
        written([&](FILE* fp) { return outrnxobsb(fp, opt, d.data(), static_cast<int>(d.size()), 0, 0); });
    // The first line is 68 characters long, so a search from position 80 passes its newline and
    // finds the end of the continuation line. The comparison thus covers both epoch lines and
    // leaves out the observations.
    EXPECT_EQ(
        text.substr(0, text.find("\n", 80) + 1),
        " 26 12 14  0  0  0.0000000  0 13G 1G 2G 3G 4G 5G 6G 7G 8G 9G10G11G12\n" + blanks(32) + "G13\n");
}

// Under 2.11 the type CA matches nothing but keeps its 16 columns as blanks; under 2.12 the same
// record prints its 1C pseudorange there.
TEST_F(RinexWrite, TypesWithLettersAToDNeedVersion212) {
    opt->systems = SYS_GPS;
    types(0, {"CA"});
    const obs_record_t d = gps_obs("G01", at(0, 0, 0));
    opt->version = 2.11;
    EXPECT_EQ(written([&](FILE* fp) { return outrnxobsb(fp, opt, &d, 1, 0, 0); }),
              " 26 12 14  0  0  0.0000000  0  1G 1\n" + blanks(16) + "\n");
    opt->version = 2.12;
    EXPECT_EQ(written([&](FILE* fp) { return outrnxobsb(fp, opt, &d, 1, 0, 0); }),
              " 26 12 14  0  0  0.0000000  0  1G 1\n  20000000.123  \n");
}

// Unlike version 2, a satellite stays on one line however many types it has. G01 has five values,
// then 32 blanks for L2W and C5Q, which it lacks. The argument 7 is printed after the satellite
// count.
TEST_F(RinexWrite, Version3ObservationBodyGolden) {
    opt->version = 3.02;
    opt->systems = SYS_GPS | SYS_QZS;
    types(0, {"C1C", "L1C", "D1C", "S1C", "C2W", "L2W", "C5Q"});
    types(3, {"C1C"});
    obs_record_t d[2] = {gps_obs("G01", at(0, 0, 0)), gps_obs("J01", at(0, 0, 0))};
    // Mask position 0 stands for code number 1. J01 has no other type listed, so it keeps its
    // place in the epoch with 16 blanks as its data.
    opt->code_mask[3][0] = '0';  // QZSS code 1 (L1C) left out
    copy_text(opt->code_mask[0], 64, "1111111111111111111111111111111111111111111111111111111111111");
    int result = 0;
    const std::string text = written([&](FILE* fp) { return outrnxobsb(fp, opt, d, 2, 0, 7); }, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(text,
              "> 2026 12 14  0  0  0.0000000  0  2 7" + blanks(19) + "\n" +
                  "G01  20000000.123   105000000.4561      -1234.500          45.000    20000005.500  " +
                  blanks(32) + "\n" + "J01" + blanks(16) + "\n");
    // An epoch with no satellite is the epoch line alone.
    const obs_record_t none = gps_obs("G01", at(0, 0, 1));
    EXPECT_EQ(written([&](FILE* fp) { return outrnxobsb(fp, opt, &none, 0, 4, 0); }),
              "> 2026 12 14  0  0  1.0000000  4  0 0" + blanks(19) + "\n");
}

// The mantissa lies below one, so 604800 becomes .6048 with exponent 6. Rounding can carry:
// 0.9999999999999 has thirteen nines, rounds at twelve digits to 1, and must come out as .1 with
// exponent 1. The value 1e-100 is expected as plain zero.
TEST_F(RinexWrite, NavigationNumbers) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "  .000000000000E+00"},
        {-1.5, " -.150000000000E+01"},
        {604800.0, "  .604800000000E+06"},
        {-1e-5, " -.100000000000E-04"},  // a GLONASS tau n of +1e-5 is written negated
        {0.9999999999999, "  .100000000000E+01"},
        {1e-100, "  .000000000000E+00"},
        {2345.0, "  .234500000000E+04"},
    };
    for (const Case& c : cases) {
        char text[20];
        rinex_nav_number(c.value, text);
        EXPECT_STREQ(text, c.text) << c.value;
    }
}

// Sets few fields so that each non-zero number in the expected record can be traced to its source.
// Second 36000 of week 2345 is 10:00:00 on 2024-12-15, and A = 25000000 is written as its square
// root, 5000.
broadcast_eph_t galileo_eph() {
    broadcast_eph_t eph{};
    eph.sat = sat_index_from_text("E05");
    eph.week = 2345;
    eph.toc = gps_week_to_time(2345, 36000.0);
    eph.ttr = gps_week_to_time(2345, 35000.0);
    eph.f0 = -1.5;
    eph.iode = 5;
    eph.A = 25000000.0;
    eph.toes = 36000.0;
    eph.sva = 50;  // SISA 0.5 m
    eph.code = 517;
    return eph;
}

// Galileo keeps the version 3 layout in a version 2 file: system letter, four-digit year and
// continuation lines indented by 4 columns. The satellite number is padded with a blank here, "E
// 5".
TEST_F(RinexWrite, Version2NavigationFileHoldsGalileoInVersion3Lines) {
    opt->version = 2.11;
    opt->systems = SYS_GPS | SYS_GAL;
    const broadcast_eph_t eph = galileo_eph();
    int result = 0;
    const std::string text = written([&](FILE* fp) { return outrnxnavb(fp, opt, &eph); }, &result);
    EXPECT_EQ(result, 1);
    const std::string z = "  .000000000000E+00", s = "    ";
    const std::string expected =
        "E 5 2024 12 15 10  0  0 -.150000000000E+01" + z + z + "\n" + s + "  .500000000000E+01" + z + z + z +
        "\n" + s + z + z + z + "  .500000000000E+04\n" + s + "  .360000000000E+05" + z + z + z + "\n" + s +
        z + z + z + z + "\n" + s + z + "  .517000000000E+03  .234500000000E+04" + z + "\n" + s +
        "  .500000000000E+00" + z + z + z + "\n" + s + "  .350000000000E+05" + z + "\n";
    EXPECT_EQ(text, expected);
    opt->systems = SYS_GPS;  // Galileo not written
    // A satellite whose system is not selected gives 0, the same result as a failed write, so
    // callers cannot tell the two apart by the return value.
    EXPECT_EQ(written([&](FILE* fp) { return outrnxnavb(fp, opt, &eph); }, &result), "");
    EXPECT_EQ(result, 0);
}

// Compares complete navigation headers. Version 2 splits the eight GPS ionosphere values into two
// records, with index 4 starting the second; version 3 names the system at the start of the
// record.
TEST_F(RinexWrite, NavigationHeaders) {
    nav_data_t* nav = static_cast<nav_data_t*>(std::calloc(1, sizeof(nav_data_t)));
    nav->ion_gps[0] = 1.1176e-08;
    nav->ion_gps[4] = 90112.0;
    nav->utc_gps[0] = -1.5;
    nav->utc_gps[2] = 405504;
    nav->utc_gps[3] = 2345;
    nav->leaps = 18;
    opt->write_iono = opt->write_time_corr = opt->write_leaps = 1;
    opt->version = 2.11;
    opt->systems = SYS_GPS;
    std::string text = written([&](FILE* fp) { return outrnxnavh(fp, opt, nav); });
    EXPECT_EQ(text,
              rec("     2.11           N: GPS NAV DATA", "RINEX VERSION / TYPE") +
                  rec("korvane             lab                 20261214 103000 UTC", "PGM / RUN BY / DATE") +
                  rec("    1.1176E-08  0.0000E+00  0.0000E+00  0.0000E+00", "ION ALPHA") +
                  rec("    9.0112E+04  0.0000E+00  0.0000E+00  0.0000E+00", "ION BETA") +
                  rec("    -.150000000000E+01  .000000000000E+00   405504     2345", "DELTA-UTC: A0,A1,T,W") +
                  rec("    18", "LEAP SECONDS") + rec("", "END OF HEADER"));
    opt->version = 3.02;
    // The GPS values set above are still in nav. As the whole text is compared, this also shows
    // that they are left out once only Galileo is selected.
    opt->systems = SYS_GAL;
    nav->ion_gal[0] = 2.5;
    nav->utc_gal[0] = 1e-9;
    text = written([&](FILE* fp) { return outrnxnavh(fp, opt, nav); });
    EXPECT_EQ(text,
              rec("     3.02           N: GNSS NAV DATA    E: Galileo", "RINEX VERSION / TYPE") +
                  rec("korvane             lab                 20261214 103000 UTC", "PGM / RUN BY / DATE") +
                  rec("GAL    2.5000E+00  0.0000E+00  0.0000E+00  0.0000E+00", "IONOSPHERIC CORR") +
                  rec("GAUT  1.0000000000E-09 0.000000000E+00      0    0", "TIME SYSTEM CORR") +
                  rec("    18", "LEAP SECONDS") + rec("", "END OF HEADER"));
    std::free(nav);
    // These writers take no navigation data, so their headers have no correction or leap second
    // records although the three write flags are still set. The system in the first record comes
    // from the writer, as opt->systems still says Galileo.
    struct Case {
        int (*writer)(FILE*, const rinex_options_t*);
        double version;
        const char* first;
    };
    const Case cases[] = {
        {outrnxgnavh, 2.11, "     2.11           GLONASS NAV DATA"},
        {outrnxgnavh, 3.02, "     3.02           N: GNSS NAV DATA    R: GLONASS"},
        {outrnxhnavh, 2.11, "     2.11           H: GEO NAV MSG DATA"},
        {outrnxhnavh, 3.02, "     3.02           N: GNSS NAV DATA    S: SBAS Payload"},
        {outrnxlnavh, 2.11, "     2.11           N: GNSS NAV DATA    E: Galileo"},
        {outrnxqnavh, 3.00, "     3.00           N: GNSS NAV DATA    J: QZSS"},
        {outrnxcnavh, 3.01, "     3.01           N: GNSS NAV DATA    C: BeiDou"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        opt->version = c.version;
        EXPECT_EQ(
            written([&](FILE* fp) { return c.writer(fp, opt); }),
            rec(c.first, "RINEX VERSION / TYPE") +
                rec("korvane             lab                 20261214 103000 UTC", "PGM / RUN BY / DATE") +
                rec("", "END OF HEADER"));
    }
}

TEST_F(RinexWrite, GlonassAndSbasRecordsHaveNoSatelliteToWrite) {
    opt->version = 3.02;
    // Sets the low eight system bits, so that the refusal below comes from the satellite index and
    // not from an unselected system.
    opt->systems = 0xff;
    glonass_eph_t geph{};
    geph.sat = 1;  // a GPS index
    sbas_eph_t seph{};
    seph.sat = 1;
    EXPECT_EQ(written([&](FILE* fp) { return outrnxgnavb(fp, opt, &geph); }), "");
    // Nothing is expected to be printed, so stdout serves as the target and only the result
    // matters.
    EXPECT_EQ(outrnxgnavb(stdout, opt, &geph), 0);
    EXPECT_EQ(outrnxhnavb(stdout, opt, &seph), 0);
}

// On Linux, /dev/full opens normally but refuses data with a "no space" error, which lets the test
// reach the failure path of the writers without filling a disk.
TEST_F(RinexWrite, AFullDeviceGivesZero) {
    FILE* fp = std::fopen("/dev/full", "w");
    ASSERT_NE(fp, nullptr);
    // Must come before the first write to the stream. With buffering, a short header would fit in
    // memory, the print calls would succeed, and the error would appear only at a later flush.
    std::setvbuf(fp, nullptr, _IONBF, 0);  // every write reaches the device
    opt->systems = SYS_GPS | SYS_GAL;
    types(0, {"C1C"});
    const obs_record_t d = gps_obs("G01", at(0, 0, 0));
    const broadcast_eph_t eph = galileo_eph();
    for (double version : {2.11, 3.02}) {
        opt->version = version;
        EXPECT_EQ(outrnxobsh(fp, opt), 0);
        EXPECT_EQ(outrnxobsb(fp, opt, &d, 1, 0, 0), 0);
        EXPECT_EQ(outrnxnavb(fp, opt, &eph), 0);
        EXPECT_EQ(outrnxlnavh(fp, opt), 0);
    }
    std::fclose(fp);
}

// Files written here and read back by the engine's RINEX reader.
class RinexWriteRoundTrip : public RinexWrite {
  protected:
    // Releases the arrays held by the three containers before the base class frees opt. A test
    // that never reads a file leaves these pointers null, which free accepts. The check on nav is
    // needed because nav->eph is reached through it.
    void TearDown() override {
        std::free(obs.data);
        if (nav) {
            std::free(nav->eph);
            std::free(nav);
        }
        std::free(sta.phase_shift.data);
        RinexWrite::TearDown();
    }
    // Binary mode keeps the line ends as the writer made them. The stream is a temporary, so it is
    // flushed and closed at the end of its statement, before the path is handed to the reader.
    std::string file(const std::string& text) {
        const std::string path = (dir / "round.rnx").string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    obs_set_t obs{};
    nav_data_t* nav = static_cast<nav_data_t*>(std::calloc(1, sizeof(nav_data_t)));
    station_info_t sta{};
};

// Writes two epochs of three satellites, reads them back, and compares values, codes and order for
// several versions.
TEST_F(RinexWriteRoundTrip, ObservationFilesOfEveryVersion) {
    for (double version : {2.11, 3.00, 3.01, 3.02}) {
        SCOPED_TRACE(version);
        opt->version = version;
        opt->systems = SYS_GPS | SYS_GAL | SYS_QZS;
        copy_text(opt->marker_name, 64, "ROVR");
        opt->approx_pos[0] = -3957199.2345;
        opt->first_obs = at(0, 0, 0);
        opt->last_obs = at(0, 0, 30);
        opt->interval = 30.0;
        // Version 2 has one type list shared by the systems, kept in slot 0; version 3 needs a
        // list for each system written.
        if (version < 3.0) {
            types(0, {"C1", "L1", "D1", "S1", "P2", "C5"});
        } else {
            types(0, {"C1C", "L1C", "D1C", "S1C", "C2W"});
            types(2, {"C1C", "L1C", "D1C", "S1C", "C5Q"});
            types(3, {"C1C", "L1C", "D1C", "S1C"});
        }
        std::vector<obs_record_t> epochs[2];
        for (int k = 0; k < 2; k++) {
            for (const char* id : {"G01", "E05", "J01"}) {
                obs_record_t d = gps_obs(id, at(0, 0, 30.0 * k));
                // The epochs differ by 100 m in range and by the loss-of-lock value, so records
                // assigned to the wrong epoch would be noticed.
                d.P[0] += k * 100.0;
                d.LLI[0] = static_cast<uint8_t>(k);
                if (id[0] == 'E') {
                    // A version 2 type such as C1 does not say which Galileo signal was tracked,
                    // and the reader is expected to give 1X. The input uses that code so that the
                    // comparison of codes holds.
                    d.code[0] = obs_code_from_text(version < 3.0 ? "1X" : "1C", nullptr);
                    // Clears the code but not the pseudorange beside it; a value without a code
                    // has no type to be written under. The third entry carries the 5Q signal
                    // instead.
                    d.code[1] = 0;
                    d.code[2] = obs_code_from_text("5Q", nullptr);
                    d.P[2] = 21000000.25;
                } else if (id[0] == 'J') {
                    d.code[1] = 0;
                }
                epochs[k].push_back(d);
            }
        }
        const std::string text = written([&](FILE* fp) {
            int r = outrnxobsh(fp, opt);
            for (auto& e : epochs) r &= outrnxobsb(fp, opt, e.data(), static_cast<int>(e.size()), 0, 0);
            return r;
        });
        // Resets the count but keeps the buffer, so records of the previous version are not
        // counted among the six expected.
        obs.n = 0;
        ASSERT_EQ(readrnx(file(text).c_str(), 1, "", &obs, nav, &sta), 1);
        EXPECT_STREQ(sta.name, "ROVR");
        EXPECT_NEAR(sta.pos[0], -3957199.2345, 1e-4);
        ASSERT_EQ(obs.n, 6);
        for (int i = 0; i < obs.n; i++) {
            const obs_record_t& got = obs.data[i];
            // Records are expected in the order written, three to an epoch: i = 4 gives epoch 1,
            // satellite 1, which is E05.
            const obs_record_t& want = epochs[i / 3][i % 3];
            SCOPED_TRACE(static_cast<int>(want.sat));
            EXPECT_EQ(got.sat, want.sat);
            EXPECT_EQ(time_diff_seconds(got.time, want.time), 0.0);
            // The file has three decimals, which sets the tolerance of 1e-3 for these values.
            EXPECT_NEAR(got.P[0], want.P[0], 1e-3);
            EXPECT_NEAR(got.L[0], want.L[0], 1e-3);
            EXPECT_NEAR(got.D[0], want.D[0], 1e-3);
            EXPECT_EQ(got.SNR[0], want.SNR[0]);
            // Compares the lowest bit alone, the one the input sets; other bits the reader may set
            // are ignored.
            EXPECT_EQ(got.LLI[0] & 1, want.LLI[0]);
            EXPECT_EQ(got.code[0], want.code[0]);
            if (want.sat == sat_index_from_text("G01")) {
                EXPECT_NEAR(got.P[1], want.P[1], 1e-3);
            }
            if (want.sat == sat_index_from_text("E05")) {
                EXPECT_NEAR(got.P[2], 21000000.25, 1e-3);
            }
        }
    }
}

// Gives most fields distinct non-zero values, so that two swapped columns in the writer or reader
// would show. Some have 13 digits, one more than the file keeps. A is the square of 5153.6 because
// the file stores the root.
broadcast_eph_t orbit(const char* id, int week, double toe) {
    broadcast_eph_t eph{};
    eph.sat = sat_index_from_text(id);
    eph.week = week;
    eph.toes = toe;
    eph.toe = eph.toc = gps_week_to_time(week, toe);
    eph.ttr = gps_week_to_time(week, toe - 1800.0);
    eph.iode = eph.iodc = 77;
    eph.A = 5153.6 * 5153.6;
    eph.e = 0.0123456789012;
    eph.i0 = 0.9712345678901;
    eph.OMG0 = -2.123456789012;
    eph.omg = 1.234567890123;
    eph.M0 = -0.5432109876543;
    eph.deln = 4.5e-9;
    eph.OMGd = -8.1e-9;
    eph.idot = 1.1e-10;
    eph.crc = 234.5;
    eph.crs = -12.25;
    eph.cuc = -1.2e-6;
    eph.cus = 8.5e-6;
    eph.cic = 1.1e-7;
    eph.cis = -2.2e-7;
    eph.f0 = -1.2345678901e-4;
    eph.f1 = 2.2e-12;
    eph.tgd[0] = -5.1e-9;
    eph.fit = 4.0;
    return eph;
}

// Writes and reads back navigation files; the 2.11 case is limited to GPS, while the version 3
// cases mix three systems in one file.
TEST_F(RinexWriteRoundTrip, NavigationFiles) {
    struct Case {
        double version;
        int systems;
        std::vector<const char*> sats;
    };
    const Case cases[] = {{2.11, SYS_GPS, {"G01"}},
                          {3.00, SYS_GPS | SYS_GAL | SYS_QZS, {"G01", "E05", "J01"}},
                          {3.02, SYS_GPS | SYS_GAL | SYS_QZS, {"G01", "E05", "J01"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        opt->version = c.version;
        opt->systems = c.systems;
        std::vector<broadcast_eph_t> ephs;
        for (const char* id : c.sats) ephs.push_back(orbit(id, 2345, 36000.0));
        const std::string text = written([&](FILE* fp) {
            int r = outrnxnavh(fp, opt, nav);
            for (const auto& e : ephs) r &= outrnxnavb(fp, opt, &e);
            return r;
        });
        // The array is freed before the structure is cleared, since clearing it first would lose
        // the only pointer to it. Starting from zero keeps orbits of the previous case from being
        // found in place of new ones.
        std::free(nav->eph);
        std::memset(nav, 0, sizeof *nav);
        ASSERT_EQ(readrnx(file(text).c_str(), 1, "", &obs, nav, &sta), 1);
        for (const broadcast_eph_t& want : ephs) {
            SCOPED_TRACE(want.sat);
            const broadcast_eph_t* got = nullptr;
            // Looks the orbit up by satellite, so the test does not depend on the order in which
            // the reader stores them.
            for (int i = 0; i < nav->n; i++) {
                if (nav->eph[i].sat == want.sat) got = &nav->eph[i];
            }
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->iode, want.iode);
            EXPECT_EQ(time_diff_seconds(got->toc, want.toc), 0.0);
            // The root 5153.6 fits in the twelve digits of the file, so A can be compared almost
            // exactly, unlike the longer values below.
            EXPECT_DOUBLE_EQ(got->A, want.A);
            for (auto [g, w] : {std::pair{got->e, want.e},
                                {got->i0, want.i0},
                                {got->OMG0, want.OMG0},
                                {got->omg, want.omg},
                                {got->M0, want.M0},
                                {got->f0, want.f0},
                                {got->crs, want.crs},
                                {got->cis, want.cis}}) {
                // Twelve mantissa digits give a rounding error of at most 5e-13 on a mantissa of
                // at least 0.1, which is 5e-12 relative. The limit of 1e-11 leaves room for that
                // but not for a lost digit.
                EXPECT_NEAR(g, w, std::fabs(w) * 1e-11);
            }
        }
    }
}

}  // namespace
}  // namespace korvane::clas
