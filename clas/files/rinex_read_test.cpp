/*
 * Exercises the RINEX readers on texts held in memory and on files written to a directory of the
 * test's own. Small builders lay out header lines, epoch lines, observation fields, navigation
 * records and clock lines at fixed columns, so the blanks in their formats are part of the input.
 * Epoch tests first run header(), which fills ver_ and tobs_, and hand both to read_epoch; file
 * tests go through write() and then readrnx or its relatives. The fixture owns the results, whose
 * tables are released in TearDown. Tests that look for messages must call trace_to_file() before
 * the reader runs.
 */
#include "clas/files/rinex_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/models/ephemeris.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

// A header line: the body padded to 60 columns, then the label.
std::string H(std::string body, const std::string& label) {
    // resize also cuts: a body longer than 60 characters loses its end, so the label starts at
    // column index 60 whatever the body holds.
    body.resize(60, ' ');
    return body + label + "\n";
}

// The attribute lets the compiler check the arguments against the format, which plain varargs
// would not do.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    // Longer results are cut at 2047 characters without notice, so long texts are built by joining
    // several calls.
    char buff[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buff, sizeof buff, format, ap);
    va_end(ap);
    return buff;
}

// RINEX 2 epoch line with up to 12 ids; the caller adds continuation lines.
std::string epoch2(int sec, int flag, int n, const std::string& ids) {
    // Column positions carry the meaning: 15 characters of date, 11 of seconds, two blanks, the
    // flag at index 28, the count at 29-31, and the ids from index 32. Continuation lines
    // therefore need 32 leading blanks. Seconds may be 60, which still fits the field and stands
    // for the next minute.
    return fmt(" 20  1  1  0  0%11.7f  %d%3d", static_cast<double>(sec), flag, n) + ids + "\n";
}
std::string epoch3(int sec, int flag, int n, const char* tail = "") {
    // The version 3 line has a marker and a four-digit year, so the flag moves to index 31 and the
    // count to 32-34. The tail begins directly after the count; the signal choice test uses it for
    // the two digits that end up in facility.
    return fmt("> 2020 01 01 00 00%11.7f  %d%3d", static_cast<double>(sec), flag, n) + tail + "\n";
}
// One observation field: blank when value is 0.
std::string field(double v, int lli = 0, int ss = 0) {
    // A zero value drops its indicators too and still takes all 16 columns (14 + 1 + 1), so the
    // fields after it stay in place. lli and ss must be single digits, because each is written as
    // one character.
    if (v == 0.0) return std::string(16, ' ');
    return fmt("%14.3f%c%c", v, lli ? '0' + lli : ' ', ss ? '0' + ss : ' ');
}

// A read stream over a string. The stream reads from text's own storage, so text must stay
// unchanged while fp is open; the destructor closes the stream before the string is released.
// Because the object owns the stream, it must not be copied.
struct MemFile {
    std::string text;
    FILE* fp;
    explicit MemFile(std::string t) : text(std::move(t)) { fp = fmemopen(text.data(), text.size(), "r"); }
    ~MemFile() { std::fclose(fp); }
};

// Shared state of the tests: a directory, the parsed header values and the result tables.
// GoogleTest builds a new fixture for each test, so nothing in the members carries over; the
// engine state is global and has to be reset explicitly.
class Rinex : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        // The process id and the test name together keep test processes that run at the same time
        // out of each other's files.
        dir_ = fs::temp_directory_path() /
               fs::path("korvane_rinex_" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // The braces clear the whole structure, so the table pointers start as null and the counts
        // as zero, which both the appending readers and the free calls in TearDown rely on. It is
        // held on the heap because of its size.
        nav_.reset(new nav_data_t{});
    }
    // unique_ptr deletes only the nav_data_t itself; the tables it points to come from the C
    // allocator and are freed here first. Freeing a null pointer does nothing, so tests that
    // filled no table need no special case.
    void TearDown() override {
        std::free(nav_->eph);
        std::free(nav_->pclk);
        std::free(sta_.phase_shift.data);
        std::free(obs_.data);
        engine_state_reset();
        fs::remove_all(dir_);
    }
    // The trace file lies inside dir_, so it counts as one entry wherever a test counts the files
    // in the directory.
    void trace_to_file(int level) { trace_.emplace(level, dir_ / "trace"); }
    std::string trace_text() { return trace_->text(); }
    std::optional<testsupport::TraceCapture> trace_;
    // Binary mode writes the line ends exactly as given, which the CRLF test depends on. The
    // temporary stream is flushed and closed at the end of the statement, before the path is
    // returned.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }
    // Runs the header reader over text and leaves the results in the members. tobs_ is cleared
    // first so that a longer type list from an earlier call cannot show through behind a shorter
    // one. The other members are not cleared: a second call in one test starts with the values the
    // first one left.
    int header(const std::string& text) {
        MemFile f(text);
        std::memset(tobs_, 0, sizeof tobs_);
        return readrnxh(f.fp, &ver_, &type_, &sys_, &tsys_, tobs_, nav_.get(), &sta_);
    }
    std::vector<std::string> types(int slot) {
        std::vector<std::string> v;
        // An entry ends the list only when its first character is zero. A type converted to three
        // blanks is still an entry, so it appears in the result and keeps its place.
        for (int i = 0; i < RNX_TYPES && tobs_[slot][i][0]; i++) v.emplace_back(tobs_[slot][i]);
        return v;
    }

    fs::path dir_;
    std::unique_ptr<nav_data_t> nav_;
    station_info_t sta_{};
    obs_set_t obs_{};
    rinex_obs_types_t tobs_{};
    double ver_ = 0.0;
    char type_ = 0;
    int sys_ = 0, tsys_ = 0;
};

// ---- Headers ----

TEST_F(Rinex, ConvcodeFollowsTheVersionAndSystem) {
    // The same text maps differently by version and system. GPS "C1" is C1C in 2.11 but blank in
    // 2.12, and "L1" goes from L1C to L1W. Two-letter signals such as "LA" give a code in 2.12 and
    // blanks in 2.11. For BeiDou, "C2" becomes C1X: the band digit changes along with the added
    // letter.
    struct Case {
        double ver;
        int sys;
        const char* in;
        const char* out;
    } cases[] = {
        {2.11, SYS_GPS, "C1", "C1C"}, {2.11, SYS_GPS, "P1", "C1W"}, {2.11, SYS_GPS, "L1", "L1C"},
        {2.11, SYS_GPS, "L2", "L2W"}, {2.11, SYS_GPS, "P2", "C2W"}, {2.11, SYS_GLO, "C1", "C1C"},
        {2.11, SYS_GLO, "P1", "C1P"}, {2.11, SYS_GLO, "L2", "L2P"}, {2.11, SYS_GLO, "P2", "C2P"},
        {2.12, SYS_GPS, "C1", "   "}, {2.12, SYS_GPS, "L1", "L1W"}, {2.11, SYS_GPS, "C2", "C2X"},
        {2.12, SYS_GPS, "C2", "C2W"}, {2.11, SYS_CMP, "C2", "C1X"}, {2.12, SYS_GPS, "LA", "L1C"},
        {2.11, SYS_GPS, "LA", "   "}, {2.12, SYS_QZS, "SB", "S1X"}, {2.12, SYS_GLO, "LD", "L2C"},
        {2.11, SYS_GAL, "C1", "C1X"}, {2.11, SYS_GAL, "L5", "L5X"}, {2.11, SYS_GAL, "L8", "L8X"},
        {2.11, SYS_QZS, "L6", "L6X"}, {2.11, SYS_GPS, "L6", "   "}, {2.11, SYS_CMP, "L7", "L7X"},
    };
    for (const Case& c : cases) {
        // Room for three characters and the terminator; the blank results also use all three
        // places.
        char out[4];
        convcode(c.ver, c.sys, c.in, out);
        EXPECT_STREQ(out, c.out) << c.ver << " sys " << c.sys << " " << c.in;
    }
}

std::string obs_header_v2(const char* ver, const char* types_lines) {
    // The version is right-aligned in 9 columns and followed by 11 blanks, which puts the file
    // type letter at index 20 and the system letter at index 40. types_lines must already be
    // complete lines made with H, or empty for a header without types.
    return H(fmt("%9s           OBSERVATION DATA    G (GPS)", ver), "RINEX VERSION / TYPE") +
           H("prog                run by              20200101 000000 UTC", "PGM / RUN BY / DATE") +
           types_lines + H("", "END OF HEADER");
}

// One version 2 list serves each system slot, with codes chosen per system: "P1" turns into C1W in
// slot 0 (GPS) and C1P in slot 1 (GLONASS). In 2.12 "C1" has no code, yet the list keeps five
// entries, so the second type is still the second field of an observation line.
TEST_F(Rinex, Version2TypesBecomeCodesOfEverySystem) {
    const std::string list = H("     5    C1    P1    L1    L2    P2", "# / TYPES OF OBSERV");
    ASSERT_EQ(header(obs_header_v2("2.11", list.c_str())), 1);
    EXPECT_EQ(type_, 'O');
    EXPECT_EQ(types(0), (std::vector<std::string>{"C1C", "C1W", "L1C", "L2W", "C2W"}));
    EXPECT_EQ(types(1), (std::vector<std::string>{"C1C", "C1P", "L1C", "L2P", "C2P"}));
    ASSERT_EQ(header(obs_header_v2("2.12", list.c_str())), 1);
    EXPECT_EQ(types(0), (std::vector<std::string>{"   ", "C1W", "L1W", "L2W", "C2W"}));

    // Eleven types run onto a continuation line.
    const std::string eleven =
        H("    11    C1    P1    L1    L2    P2    D1    D2    S1    S2", "# / TYPES OF OBSERV") +
        H("          C5    L5", "# / TYPES OF OBSERV");
    // The count takes 6 columns and each type another 6, so 9 types fill the 60 columns and types
    // 10 and 11 must come from the second line. Indexes 9 and 10 below are these two.
    ASSERT_EQ(header(obs_header_v2("2.11", eleven.c_str())), 1);
    ASSERT_EQ(types(0).size(), 11u);
    EXPECT_EQ(types(0)[9], "C5X");
    EXPECT_EQ(types(0)[10], "L5X");
}

TEST_F(Rinex, Version3TypesGetBeiDouBandsAndDefaults) {
    trace_to_file(2);
    const std::string text =
        H("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
        H("G   14 C1C L1C D1C S1C C1W L1W C2W L2W D2W S2W C5X L5X D5X", "SYS / # / OBS TYPES") +
        H("       L2", "SYS / # / OBS TYPES") + H("C    2 C2I L2I", "SYS / # / OBS TYPES") +
        H("I    2 C5A L5A", "SYS / # / OBS TYPES") + H("E    1 L8", "SYS / # / OBS TYPES") +
        H("", "END OF HEADER");
    ASSERT_EQ(header(text), 1);
    EXPECT_EQ(sys_, SYS_NONE);
    const auto gps = types(0);
    ASSERT_EQ(gps.size(), 14u);
    EXPECT_EQ(gps[12], "D5X");
    EXPECT_EQ(gps[13], "L2W");
    EXPECT_EQ(types(5), (std::vector<std::string>{"C1I", "L1I"}));
    EXPECT_EQ(types(2), (std::vector<std::string>{"L8X"}));
    const std::string trace = trace_text();
    EXPECT_NE(trace.find("set default for unknown code: sys=G code=L2W"), std::string::npos);
    EXPECT_NE(trace.find("invalid system code: sys=I"), std::string::npos);
}

TEST_F(Rinex, VersionRecordWithUnknownSystemKeepsTheLastOne) {
    trace_to_file(2);
    ASSERT_EQ(header(H("     3.04           OBSERVATION DATA    J", "RINEX VERSION / TYPE") +
                     H("     3.04           OBSERVATION DATA    I", "RINEX VERSION / TYPE") +
                     H("", "END OF HEADER")),
              1);
    EXPECT_EQ(sys_, SYS_QZS);
    EXPECT_EQ(tsys_, RNX_TSYS_QZS);
    EXPECT_NE(trace_text().find("not supported satellite system: I"), std::string::npos);
}

TEST_F(Rinex, StationRecordsAndTimeSystem) {
    const std::string text =
        H("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") + H("TSK2", "MARKER NAME") +
        H("21778M001", "MARKER NUMBER") +
        H("3001234             ORLO X5             1.2.3", "REC # / TYPE / VERS") +
        H("A1234               TRM59800.00     NONE", "ANT # / TYPE") +
        H(" -3957199.0000  3310205.0000  3737911.0000", "APPROX POSITION XYZ") +
        H("        1.5000        0.2000        0.3000", "ANTENNA: DELTA H/E/N") +
        H("  2020     1     1     0     0    0.0000000     GLO", "TIME OF FIRST OBS") +
        H("    18", "LEAP SECONDS") +
        H(" C1C   -0.100 C1P    0.200 C2C    0.300 C2P    0.400", "GLONASS COD/PHS/BIS") +
        H("", "END OF HEADER");
    ASSERT_EQ(header(text), 1);
    EXPECT_STREQ(sta_.name, "TSK2");
    EXPECT_STREQ(sta_.marker, "21778M001");
    EXPECT_STREQ(sta_.recsno, "3001234");
    EXPECT_STREQ(sta_.rectype, "ORLO X5");
    EXPECT_STREQ(sta_.recver, "1.2.3");
    EXPECT_STREQ(sta_.antsno, "A1234");
    EXPECT_STREQ(sta_.antdes, "TRM59800.00     NONE");
    EXPECT_DOUBLE_EQ(sta_.pos[0], -3957199.0);
    EXPECT_DOUBLE_EQ(sta_.pos[2], 3737911.0);
    // The record is written as height, east, north while del holds east, north, up, so 1.5 0.2 0.3
    // is stored as 0.2 0.3 1.5.
    EXPECT_DOUBLE_EQ(sta_.del[0], 0.2);  // east
    EXPECT_DOUBLE_EQ(sta_.del[1], 0.3);  // north
    EXPECT_DOUBLE_EQ(sta_.del[2], 1.5);  // up
    // "GLO" as the time system selects the UTC code, because GLONASS time in RINEX files follows
    // UTC. Without that, epochs would miss the leap second correction on the way to GPS time.
    EXPECT_EQ(tsys_, RNX_TSYS_UTC);
    EXPECT_EQ(nav_->leaps, 18);
    // The four biases keep the order of the record: C1C, C1P, C2C, C2P, so index 0 is -0.100 and
    // index 3 is 0.400.
    EXPECT_DOUBLE_EQ(nav_->glo_cpbias[0], -0.1);
    EXPECT_DOUBLE_EQ(nav_->glo_cpbias[3], 0.4);
}

TEST_F(Rinex, PhaseShiftRecords) {
    trace_to_file(2);
    std::string ids[4];
    // Ten ids go on a line: 1-10 to ids[0], 11-20 to ids[1], 21-30 to ids[2], and 31 and 32 to
    // ids[3]. The list thus runs over three continuation lines.
    for (int i = 1; i <= 32; i++) ids[(i - 1) / 10] += fmt(" G%02d", i);
    const std::string text = H("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
                             H("G L2X  0.25000  32" + ids[0], "SYS / PHASE SHIFT") +
                             H("                 " + ids[1], "SYS / PHASE SHIFT") +
                             H("                 " + ids[2], "SYS / PHASE SHIFT") +
                             H("                 " + ids[3], "SYS / PHASE SHIFT") +
                             H("E L1C  0.50000   1 E01", "SYS / PHASE SHIFT") +
                             H("G L1C  0.50000   1 G01", "SYS / PHASE SHIFTS") +
                             H("J L1X -0.25000   2 J01 J02", "SYS / PHASE SHIFT") + H("", "END OF HEADER");
    ASSERT_EQ(header(text), 1);
    // Four phase shift records are given and two stored. The one for system E is reported as an
    // invalid system, and the G L1C record, labelled "SYS / PHASE SHIFTS", adds nothing. Entry 0
    // is therefore G L2X and entry 1 is J L1X.
    ASSERT_EQ(sta_.phase_shift.n, 2);
    const phase_shift_record_t& g = sta_.phase_shift.data[0];
    EXPECT_EQ(g.sys, SYS_GPS);
    EXPECT_EQ(g.code, obs_code_from_text("2X", nullptr));
    EXPECT_DOUBLE_EQ(g.shift, 0.25);
    EXPECT_EQ(g.nsat, 32);
    EXPECT_EQ(g.sats[0], 1);
    EXPECT_EQ(g.sats[30], 31);
    EXPECT_EQ(g.sats[31], 0);
    const phase_shift_record_t& j = sta_.phase_shift.data[1];
    EXPECT_EQ(j.sys, SYS_QZS);
    // Satellites are stored as engine indexes, not as the numbers of the id: J02 is the second
    // index of the QZSS range.
    EXPECT_EQ(j.sats[1], QZS_SAT_FIRST + 1);
    EXPECT_NE(trace_text().find("invalid system code: sys=E"), std::string::npos);
}

// "GAUT  9.3132257462E-10 8.881784197E-16 432000 2086": type, a0 (17), a1 (16), T (7), W (5).
std::string tsc(const char* type, double a0, double a1, int t, int w) {
    // The fields add up to 50 columns (4 + 1 + 17 + 16 + 7 + 5), so H pads the line and cuts
    // nothing.
    return H(fmt("%-4s %17.10E%16.9E%7d%5d", type, a0, a1, t, w), "TIME SYSTEM CORR");
}

// Wide-lane biases sit in ordinary comments and count only after the title line: G05 stands before
// it and leaves its slot at zero, G07 and E11 stand after it. The table is indexed by satellite
// index minus one, hence slot 6 for G07.
TEST_F(Rinex, WideLaneBiasCommentsAndNavigationHeader) {
    const std::string text =
        H("     3.04           N: GNSS NAV DATA    M", "RINEX VERSION / TYPE") +
        H("WL G05                                  0.99", "COMMENT") +
        H("WIDELANE SATELLITE FRACTIONAL BIASES", "COMMENT") +
        H("WL G07                                  0.125", "COMMENT") + H(" E11  -0.25", "COMMENT") +
        H("GPSA   1.1176E-08  7.4506E-09 -5.9605E-08 -5.9605E-08", "IONOSPHERIC CORR") +
        H("GPSB   9.0112E+04  0.0000E+00 -1.9661E+05 -6.5536E+04", "IONOSPHERIC CORR") +
        H("GAL    2.5250E+01  0.0000E+00  0.0000E+00  0.0000E+00", "IONOSPHERIC CORR") +
        tsc("GAUT", 9.3132257462E-10, 8.881784197E-16, 432000, 2086) + tsc("SBUT", 1e-9, 2e-15, 100, 2000) +
        tsc("BDUT", 3e-9, 4e-15, 14, 2001) + tsc("SBUT", 5e-9, 6e-15, 200, 2002) +
        H("    18", "LEAP SECONDS") + H("", "END OF HEADER");
    ASSERT_EQ(header(text), 1);
    EXPECT_EQ(type_, 'N');
    EXPECT_DOUBLE_EQ(nav_->wlbias[4], 0.0);  // before the title
    EXPECT_DOUBLE_EQ(nav_->wlbias[6], 0.125);
    EXPECT_DOUBLE_EQ(nav_->wlbias[sat_index_from_prn(SYS_GAL, 11) - 1], -0.25);
    EXPECT_DOUBLE_EQ(nav_->ion_gps[0], 1.1176e-08);
    // GPSA fills elements 0-3 and GPSB elements 4-7, so element 6 is the third number of the GPSB
    // line.
    EXPECT_DOUBLE_EQ(nav_->ion_gps[6], -1.9661e+05);
    EXPECT_DOUBLE_EQ(nav_->ion_gal[0], 25.25);
    // The four values are stored in the order a0, a1, T, W; elements 2 and 3 are the reference
    // time and week of the GAUT line.
    EXPECT_DOUBLE_EQ(nav_->utc_gal[2], 432000.0);
    EXPECT_DOUBLE_EQ(nav_->utc_gal[3], 2086.0);
    // SBAS network time has no slot: BeiDou's values come from BDUT alone.
    EXPECT_DOUBLE_EQ(nav_->utc_cmp[0], 3e-9);
    // The SBUT lines stand both before and after BDUT, so neither a first-wins nor a last-wins
    // mix-up of the two would pass: weeks 2000 and 2002 belong to SBUT, 2001 to BDUT.
    EXPECT_DOUBLE_EQ(nav_->utc_cmp[3], 2001.0);
    EXPECT_EQ(nav_->leaps, 18);
}

TEST_F(Rinex, HeadersThatDoNotEnd) {
    // 1100 lines are more than the 1024 the reader accepts without a version record, so the
    // closing line lies out of reach. Put behind a version record, the same text must be read to
    // its end.
    std::string no_version;
    for (int i = 0; i < 1100; i++) no_version += H("just text", "SOMETHING");
    no_version += H("", "END OF HEADER");
    struct Case {
        const char* what;
        std::string text;
        int result;
    } cases[] = {
        {"no END OF HEADER", H("     2.11           OBSERVATION DATA    G", "RINEX VERSION / TYPE"), 0},
        {"1024 lines without a version", no_version, 0},
        {"END after many lines with a version",
         H("     2.11           OBSERVATION DATA    G", "RINEX VERSION / TYPE") + no_version, 1},
        {"short lines are passed over", "short\n\n" + obs_header_v2("2.11", ""), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(header(c.text), c.result) << c.what;
}

// ---- Observation epochs ----

int read_epoch(const std::string& text, double ver, const rinex_obs_types_t tobs, const char* opt,
               std::vector<obs_record_t>* out, int* flag_out = nullptr) {
    // Each call opens a new stream, so it reads from the start of text. Tests that read several
    // epochs in a row must keep their own MemFile and call read_obs_epoch directly.
    MemFile f(text);
    // The reader is not told the size of the array, so it must have room for the largest number of
    // records one epoch can give.
    std::vector<obs_record_t> buf(RNX_EPOCH_RECORDS);
    int flag = -1;
    const int n = read_obs_epoch(f.fp, opt, ver, tobs, &flag, buf.data());
    if (flag_out) *flag_out = flag;
    // Zero and -1 both give an empty vector, so callers must check the returned count before they
    // look at the first record.
    out->assign(buf.begin(), buf.begin() + (n > 0 ? n : 0));
    return n;
}

TEST_F(Rinex, Version211PseudorangesOfOneFrequency) {
    // Five fields of 16 columns fill an 80-column line, so each satellite takes one line here. C1
    // wins over P1 when both are present (G01, code 1C), P1 steps in when C1 is blank (G02, code
    // 1W), and with neither the range and its code stay zero while the phase is still stored
    // (G03).
    ASSERT_EQ(header(obs_header_v2("2.11",
                                   H("     5    C1    P1    L1    L2    P2", "# / TYPES OF OBSERV").c_str())),
              1);
    // G01: C1 and P1; G02: P1 only; G03: neither (phases only).
    const std::string body = epoch2(0, 0, 3, "G01G02G03") + field(20000001.0) + field(20000002.0) +
                             field(105000000.25, 1) + field(81000000.5) + field(20000003.0) + "\n" +
                             field(0) + field(21000002.0) + field(110000000.0) + field(86000000.0) +
                             field(21000003.0) + "\n" + field(0) + field(0) + field(120000000.0) + field(0) +
                             field(0) + "\n";
    std::vector<obs_record_t> r;
    ASSERT_EQ(read_epoch(body, ver_, tobs_, "", &r), 3);
    EXPECT_DOUBLE_EQ(r[0].P[0], 20000001.0);
    EXPECT_EQ(r[0].code[0], obs_code_from_text("1C", nullptr));
    EXPECT_DOUBLE_EQ(r[0].L[0], 105000000.25);
    EXPECT_EQ(r[0].LLI[0], 1);
    EXPECT_DOUBLE_EQ(r[0].L[1], 81000000.5);
    EXPECT_DOUBLE_EQ(r[0].P[1], 20000003.0);
    EXPECT_EQ(r[0].code[1], obs_code_from_text("2W", nullptr));
    EXPECT_DOUBLE_EQ(r[1].P[0], 21000002.0);
    EXPECT_EQ(r[1].code[0], obs_code_from_text("1W", nullptr));
    EXPECT_EQ(r[2].P[0], 0.0);
    EXPECT_EQ(r[2].code[0], 0);
    EXPECT_DOUBLE_EQ(r[2].L[0], 120000000.0);
}

// Of the four satellites in the epoch two give records: R01 and C07 belong to systems without a
// type list in the header. The default keeps C1C and L1C for the first GPS slot and rejects C1W
// and L1W, which share its frequency.
TEST_F(Rinex, Version3SignalChoiceAndOptions) {
    trace_to_file(4);
    const std::string hdr = H("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
                            H("G    8 C1C L1C D1C S1C C1W L1W C2W L2W", "SYS / # / OBS TYPES") +
                            H("E    2 C1X L1X", "SYS / # / OBS TYPES") + H("", "END OF HEADER");
    ASSERT_EQ(header(hdr), 1);
    const std::string body = epoch3(30, 0, 4, "05") + "G05" + field(20000000.0) + field(105000000.5, 1) +
                             field(-1234.5) + field(45.3) + field(20000000.7) + field(105000000.75) +
                             field(20000001.0) + field(81000000.0) + "\n" + "R01" + field(19000000.0) + "\n" +
                             "E11" + field(23000000.0) + field(0) + "\n" + "C07" + field(22000000.0) + "\n";
    struct Case {
        const char* opt;
        int n;
        double p0, l0;
        const char* code0;
    } cases[] = {
        {"", 2, 20000000.0, 105000000.5, "1C"},
        {"-GL1W", 2, 20000000.7, 105000000.75, "1W"},
        {"-GL1C=0.25", 2, 20000000.0, 105000000.75, "1C"},
        {"-SYS=E", 1, 23000000.0, 0.0, "1X"},
        {"-SYS=R", 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<obs_record_t> r;
        ASSERT_EQ(read_epoch(body, ver_, tobs_, c.opt, &r), c.n) << c.opt;
        // With no records there is no r[0] to look at.
        if (!c.n) continue;
        EXPECT_DOUBLE_EQ(r[0].P[0], c.p0) << c.opt;
        EXPECT_DOUBLE_EQ(r[0].L[0], c.l0) << c.opt;
        EXPECT_EQ(r[0].code[0], obs_code_from_text(c.code0, nullptr)) << c.opt;
        // The value comes from the "05" behind the satellite count on the epoch line, so each
        // record of the epoch shares it, whatever its system.
        EXPECT_EQ(r[0].facility, 5);
    }
    std::vector<obs_record_t> r;
    ASSERT_EQ(read_epoch(body, ver_, tobs_, "", &r), 2);
    EXPECT_EQ(r[0].sat, 5);
    EXPECT_EQ(r[0].SNR[0], 181);  // 45.3 dB-Hz in 0.25 units
    EXPECT_FLOAT_EQ(r[0].D[0], -1234.5f);
    EXPECT_DOUBLE_EQ(r[0].P[1], 20000001.0);
    EXPECT_DOUBLE_EQ(r[0].L[1], 81000000.0);
    EXPECT_EQ(r[1].sat, sat_index_from_prn(SYS_GAL, 11));
    // The trace gathers the messages of all the runs above; the phase shift line comes from the
    // "-GL1C=0.25" case.
    const std::string trace = trace_text();
    EXPECT_NE(trace.find("reject obs type: sys= 1, obs=C1W"), std::string::npos);
    EXPECT_NE(trace.find("phase shift: sys= 1 tobs=L1C shift=0.250"), std::string::npos);
    // The shift moves carrier phase only (the pseudorange above stayed as written).
    EXPECT_EQ(trace.find("tobs=C1C shift"), std::string::npos);
}

TEST_F(Rinex, SignalStrengthIsClampedToOneByte) {
    ASSERT_EQ(header(H("     3.04           OBSERVATION DATA    G", "RINEX VERSION / TYPE") +
                     H("G    2 C1C S1C", "SYS / # / OBS TYPES") + H("", "END OF HEADER")),
              1);
    // Stored values are quarters of a dB-Hz in one byte: 45.3 gives 181.2 and is stored as 181,
    // 70.0 would give 280 and stops at 255, -3.0 stops at 0, and 0.1 gives 0.4, which comes out as
    // 0. Without the limits, 280 would wrap round to 24.
    const double values[] = {45.3, 70.0, -3.0, 0.1};
    const int stored[] = {181, 255, 0, 0};
    for (int i = 0; i < 4; i++) {
        std::vector<obs_record_t> r;
        ASSERT_EQ(
            read_epoch(epoch3(0, 0, 1) + "G01" + field(2e7) + field(values[i]) + "\n", ver_, tobs_, "", &r),
            1);
        EXPECT_EQ(r[0].SNR[0], stored[i]) << values[i];
    }
}

TEST_F(Rinex, EpochFlagsLongEpochsAndBrokenInput) {
    ASSERT_EQ(header(obs_header_v2("2.11", H("     2    C1    L1", "# / TYPES OF OBSERV").c_str())), 1);
    std::string ids, data;
    for (int i = 1; i <= 14; i++) {
        ids += fmt("G%02d", i);
        data += field(2e7 + i) + field(1e8 + i) + "\n";
    }
    // Twelve ids of three characters (36) fill the first line; the last two follow on a line that
    // starts with 32 blanks. The observation lines begin after both.
    const std::string fourteen =
        epoch2(30, 0, 14, ids.substr(0, 36)) + std::string(32, ' ') + ids.substr(36) + "\n" + data;
    std::vector<obs_record_t> r;
    ASSERT_EQ(read_epoch(fourteen, ver_, tobs_, "", &r), 14);
    EXPECT_EQ(r[13].sat, 14);
    EXPECT_DOUBLE_EQ(r[13].P[0], 2e7 + 14);

    // A flag-4 epoch with three header lines gives 0, and the next call reads on.
    const std::string flag4 = epoch2(0, 4, 3, "") + H("header line", "COMMENT") +
                              H("header line", "COMMENT") + H("header line", "COMMENT") +
                              epoch2(30, 0, 1, "G07") + field(2e7) + field(1e8) + "\n";
    {
        // One stream serves three calls, because the position left by one call is where the next
        // has to start: the event, then the G07 epoch, then the end of the file.
        MemFile f(flag4);
        std::vector<obs_record_t> buf(RNX_EPOCH_RECORDS);
        int flag = 0;
        EXPECT_EQ(read_obs_epoch(f.fp, "", ver_, tobs_, &flag, buf.data()), 0);
        EXPECT_EQ(flag, 4);
        EXPECT_EQ(read_obs_epoch(f.fp, "", ver_, tobs_, &flag, buf.data()), 1);
        EXPECT_EQ(buf[0].sat, 7);
        EXPECT_EQ(read_obs_epoch(f.fp, "", ver_, tobs_, &flag, buf.data()), -1);
    }

    // Bad epoch lines and a line longer than the buffer are passed over; CRLF reads as LF.
    const std::string good = epoch2(30, 0, 1, "G07") + field(2e7) + field(1e8, 2) + "\n";
    std::string crlf = good;
    // After a replacement p stands on the new carriage return, and the step of 2 passes the line
    // feed behind it. A step of 1 would find the same line feed again and never finish.
    for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.replace(p, 1, "\r\n");
    // The first four texts hold the same good epoch, the first three behind something to pass
    // over. The fifth announces two satellites but has data for one, and then the whole epoch is
    // dropped, the complete G07 included.
    struct Case {
        const char* what;
        std::string text;
        int n;
    } cases[] = {
        {"bad time", " 20 13 xx  0  0 30.0000000  0  1G07\n" + good, 1},
        {"zero count", " 20  1  1  0  0 30.0000000  0  0\n" + good, 1},
        {"long junk line", std::string(3000, '9') + "\n" + good, 1},
        {"CRLF", crlf, 1},
        {"end of file inside the epoch", epoch2(30, 0, 2, "G07G08") + field(2e7) + field(1e8) + "\n", -1},
        {"empty", "\n", -1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(read_epoch(c.text, ver_, tobs_, "", &r), c.n) << c.what;
        if (c.n == 1) {
            EXPECT_DOUBLE_EQ(r[0].L[0], 1e8) << c.what;
            // Indicator 2 occurs only in the good epoch, so it shows that the record came from
            // there.
            EXPECT_EQ(r[0].LLI[0], 2) << c.what;
        }
    }
}

// ---- Navigation and clock bodies ----

// A RINEX navigation record of 8 lines, fields of 19 columns; v3 has the id and a 4-column indent.
std::string nav_record(const std::string& first, const double* d, int lines, int indent) {
    // The first line takes three numbers and each later line four: line l holds d[3 + (l - 1) * 4]
    // onwards. Eight lines use d[0] to d[30] and four lines d[0] to d[14], so d must be at least
    // that long.
    std::string s = first;
    for (int i = 0; i < 3; i++) s += fmt("%19.12E", d[i]);
    s += "\n";
    for (int l = 1; l < lines; l++) {
        s += std::string(static_cast<size_t>(indent), ' ');
        for (int k = 0; k < 4; k++) s += fmt("%19.12E", d[3 + (l - 1) * 4 + k]);
        s += "\n";
    }
    return s;
}

std::vector<double> eph_numbers(double toe, double week, double ttr) {
    // Indexes follow the order of the numbers in the record. As the checks below show, 3 is iode,
    // 10 the square root of A, 11 toe, 20 the code field, 21 the week, 23 the accuracy in metres,
    // 25 the group delay, 26 iodc, 27 the transmission time and 28 the fit interval.
    std::vector<double> d(32, 0.0);
    d[0] = 1.5e-4;
    d[3] = 17;
    d[8] = 0.01;
    d[10] = 5153.6;
    d[11] = toe;
    d[20] = 1;
    d[21] = week;
    d[23] = 2.0;
    d[25] = -5.6e-9;
    d[26] = 273;
    d[27] = ttr;
    d[28] = 4;
    return d;
}

// For tests that need the status alone: the table is filled in a structure of its own and thrown
// away, so nav_ stays as it was.
int read_nav(const std::string& body, const char* opt, double ver, int sys) {
    MemFile f(body);
    std::unique_ptr<nav_data_t> nav(new nav_data_t{});
    const int stat = readrnxnav(f.fp, opt, ver, sys, nav.get());
    std::free(nav->eph);
    return stat;
}

// Number 95 in a version 2 GPS file is read as QZSS 195 and lands on index 71. Number 40 matches
// no satellite, so that record is reported and not added: three records in, two out. 5 January
// 2020 is the first day of GPS week 2087, so 02:00 is second 7200, in line with toe.
TEST_F(Rinex, NavigationRecordsOfEverySystem) {
    trace_to_file(2);
    const auto d = eph_numbers(7200.0, 2087, 7000.0);
    const std::string v2 = nav_record(" 1 20  1  5  2  0  0.0", d.data(), 8, 3) +
                           nav_record("95 20  1  5  2  0  0.0", d.data(), 8, 3) +
                           nav_record("40 20  1  5  2  0  0.0", d.data(), 8, 3);
    {
        MemFile f(v2);
        ASSERT_EQ(readrnxnav(f.fp, "", 2.11, SYS_GPS, nav_.get()), 1);
    }
    ASSERT_EQ(nav_->n, 2);
    EXPECT_EQ(nav_->eph[0].sat, 1);
    EXPECT_EQ(nav_->eph[1].sat, sat_index_from_prn(SYS_QZS, 195));
    EXPECT_EQ(nav_->eph[1].sat, 71);
    const broadcast_eph_t& e = nav_->eph[0];
    EXPECT_EQ(e.iode, 17);
    EXPECT_EQ(e.iodc, 273);
    EXPECT_EQ(e.week, 2087);
    EXPECT_EQ(e.code, 1);
    EXPECT_DOUBLE_EQ(e.A, 5153.6 * 5153.6);
    EXPECT_DOUBLE_EQ(e.tgd[0], -5.6e-9);
    EXPECT_DOUBLE_EQ(e.fit, 4.0);
    EXPECT_EQ(e.sva, 0);  // 2.0 m
    EXPECT_EQ(time_diff_seconds(e.toe, gps_week_to_time(2087, 7200.0)), 0.0);
    EXPECT_NE(trace_text().find("ephemeris error: invalid satellite sat= 0"), std::string::npos);

    // Version 3 mixed: GLONASS and BeiDou records are read past; -SYS=J keeps QZSS only.
    const auto glo = eph_numbers(0, 0, 0);
    // The GLONASS record has 4 lines and the others 8. The E11 and J02 records after it decode
    // only when the reader takes the right number of lines for each system, also for those it does
    // not store.
    const std::string v3 = nav_record("G05 2020 01 05 02 00 00", d.data(), 8, 4) +
                           nav_record("R03 2020 01 05 02 15 00", glo.data(), 4, 4) +
                           nav_record("C07 2020 01 05 02 00 00", d.data(), 8, 4) +
                           nav_record("E11 2020 01 05 02 00 00", d.data(), 8, 4) +
                           nav_record("J02 2020 01 05 02 00 00", d.data(), 8, 4);
    // The options act on the letters behind "-SYS=". A blank directly after the equals sign
    // selects no system, so the last case expects an empty list although G05 is in the text.
    struct Case {
        const char* opt;
        std::vector<int> sats;
    } cases[] = {
        {"", {5, sat_index_from_prn(SYS_GAL, 11), QZS_SAT_FIRST + 1}},
        {"-SYS=J", {QZS_SAT_FIRST + 1}},
        {"-SYS= G", {}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<nav_data_t> nav(new nav_data_t{});
        MemFile f(v3);
        // The status depends on the case, 0 when no record is kept, so the satellite lists are
        // compared instead.
        readrnxnav(f.fp, c.opt, 3.04, SYS_NONE, nav.get());
        std::vector<int> sats;
        for (int i = 0; i < nav->n; i++) sats.push_back(nav->eph[i].sat);
        EXPECT_EQ(sats, c.sats) << c.opt;
        std::free(nav->eph);
    }
    // Galileo: data sources in the code field, both group delays.
    {
        std::unique_ptr<nav_data_t> nav(new nav_data_t{});
        auto g = eph_numbers(7200.0, 2087, 7000.0);
        // The same positions mean other things for Galileo: 20 holds the data source bits, kept as
        // 517 in code, and 26 is a second group delay where GPS has iodc.
        g[20] = 517;
        g[23] = 3.12;
        g[26] = -6.1e-9;
        MemFile f(nav_record("E11 2020 01 05 02 00 00", g.data(), 8, 4));
        ASSERT_EQ(readrnxnav(f.fp, "", 3.04, SYS_NONE, nav.get()), 1);
        EXPECT_EQ(nav->eph[0].code, 517);
        EXPECT_DOUBLE_EQ(nav->eph[0].tgd[0], -5.6e-9);
        EXPECT_DOUBLE_EQ(nav->eph[0].tgd[1], -6.1e-9);
        EXPECT_EQ(nav->eph[0].sva, ura_index(3.12, SYS_GAL));
        std::free(nav->eph);
    }
}

TEST_F(Rinex, NavigationTimesMoveToTheWeekOfToc) {
    // toc on Sunday 00:00:30 of week 2088, with toe and transmission time of the end of the
    // week before written in week 2088: both are taken as the instants near toc.
    const auto d = eph_numbers(604784.0, 2088, 604790.0);
    // 12 January 2020 opens week 2088. Read as written, toe would lie almost a week after toc;
    // moved back one week it is 46 s before it (16 s to the end of week 2087 plus 30 s), and the
    // transmission time is 40 s before it. Each moves on its own, so both are checked.
    MemFile f(nav_record("G03 2020 01 12 00 00 30", d.data(), 8, 4));
    ASSERT_EQ(readrnxnav(f.fp, "", 3.04, SYS_NONE, nav_.get()), 1);
    const broadcast_eph_t& e = nav_->eph[0];
    EXPECT_EQ(time_diff_seconds(e.toe, gps_week_to_time(2087, 604784.0)), 0.0);
    EXPECT_EQ(time_diff_seconds(e.ttr, gps_week_to_time(2087, 604790.0)), 0.0);
}

TEST_F(Rinex, GlonassAndSbasRecordsAreReported) {
    trace_to_file(2);
    const auto d = eph_numbers(0, 0, 0);
    const std::string two = nav_record(" 3 20  1  5  2 15  0.0", d.data(), 4, 3) +
                            nav_record(" 4 20  1  5  2 15  0.0", d.data(), 4, 3);
    // Version 2 records carry no system letter, so the system passed in decides how they are read.
    // The same text serves as GLONASS here and as SBAS below.
    EXPECT_EQ(read_nav(two, "", 2.11, SYS_GLO), 0);
    MemFile f(two);
    int type = -1;
    broadcast_eph_t eph;
    glonass_eph_t geph;
    sbas_eph_t seph;
    // The type is set even though the record is skipped with 0, so a caller must look at the
    // status before it uses any of the three ephemerides.
    EXPECT_EQ(readrnxnavb(f.fp, "", 2.11, SYS_SBAS, &type, &eph, &geph, &seph), 0);
    EXPECT_EQ(type, 2);
    const std::string trace = trace_text();
    // Two messages for two records of 4 lines: with a wrong record length the reader would not
    // meet the second one at its start and the count would differ.
    size_t count = 0;
    for (size_t p = 0;
         (p = trace.find("glonass ephemeris error: invalid satellite sat= 0", p)) != std::string::npos; p++)
        count++;
    EXPECT_EQ(count, 2u);
    EXPECT_NE(trace.find("geo ephemeris error: invalid satellite sat= 0"), std::string::npos);
}

std::string clock_line(const char* kind, const char* id, int sec, double bias, double sdev) {
    // The seconds may reach 60, as in b.clk below: the line then says 00 00 60.000000 and counts
    // as an epoch one minute after the first.
    return fmt("%2s %-4s 2020 01 01 00 00 %9.6f  2   %19.12E %19.12E\n", kind, id, static_cast<double>(sec),
               bias, sdev);
}

std::string clock_file(const std::string& body) {
    return H("     3.04           C                   M", "RINEX VERSION / TYPE") + H("", "END OF HEADER") +
           body;
}

TEST_F(Rinex, ClockFilesMergeWithLaterFilesWinning) {
    // One file: the later line of a satellite at one epoch wins; receiver clocks are skipped.
    write("a.clk", clock_file(clock_line("AS", "G01", 0, 1e-4, 1e-11) + clock_line("AR", "TSK2", 0, 9e-3, 0) +
                              clock_line("AS", "G01", 0, 2e-4, 2e-11) + clock_line("AS", "E05", 0, 3e-4, 0) +
                              clock_line("AS", "R01", 30, 4e-4, 0) + clock_line("AS", "G02", 30, 5e-4, 0)));
    // The second file shares the epoch at 0 s with the first and adds one at 60 s. With 0 s and 30
    // s from a.clk the merged table has three epochs. Satellites that b.clk does not give at 0 s
    // keep their value from a.clk, as E05 does.
    write("b.clk", clock_file(clock_line("AS", "G01", 0, 7e-4, 0) + clock_line("AS", "G03", 0, 8e-4, 0) +
                              clock_line("AS", "G02", 60, 6e-4, 0)));
    ASSERT_EQ(readrnxc((dir_ / "*.clk").c_str(), nav_.get()), 3);
    const pclk_record_t* c = nav_->pclk;
    EXPECT_DOUBLE_EQ(c[0].clk[0], 7e-4);  // b.clk is later in name order
    EXPECT_DOUBLE_EQ(c[0].clk[2], 8e-4);
    EXPECT_DOUBLE_EQ(c[0].clk[sat_index_from_prn(SYS_GAL, 5) - 1], 3e-4);
    EXPECT_EQ(c[0].index, 0);
    EXPECT_DOUBLE_EQ(c[1].clk[1], 5e-4);
    EXPECT_DOUBLE_EQ(c[2].clk[1], 6e-4);
    // The room of the table is expected to match its count after the merge, so no spare entries
    // are left behind.
    EXPECT_EQ(nav_->ncmax, 3);

    // Within one file the second value of one epoch overwrites the first.
    std::unique_ptr<nav_data_t> nav(new nav_data_t{});
    MemFile f(clock_line("AS", "G01", 0, 1e-4, 1e-11) + clock_line("AS", "G01", 0, 2e-4, 2e-11));
    // Called directly, without the merge step, so the single epoch shows that the body reader
    // itself joins lines of one time.
    ASSERT_EQ(readrnxclk(f.fp, "", 0, nav.get()), 1);
    EXPECT_EQ(nav->nc, 1);
    EXPECT_DOUBLE_EQ(nav->pclk[0].clk[0], 2e-4);
    EXPECT_FLOAT_EQ(nav->pclk[0].std[0], 2e-11f);
    std::free(nav->pclk);

    pclk_record_t a{}, b{};
    a.time = b.time = gps_week_to_time(2086, 10.0);
    // With equal times the file index decides, which is what makes the later file come last when
    // the table is sorted. Moving b 1e-10 s later must not change that: a strict comparison of
    // times would turn the sign round.
    a.index = 1;
    EXPECT_GT(compare_precise_clocks(&a, &b), 0);
    b.time = time_add_seconds(b.time, 1e-10);
    EXPECT_GT(compare_precise_clocks(&a, &b), 0);  // within 1e-9 s: equal times
}

// ---- Files ----

std::string obs_file_v2(const char* time_system, const std::vector<std::pair<int, int>>& epochs) {
    std::string s =
        H("     2.11           OBSERVATION DATA    M (MIXED)", "RINEX VERSION / TYPE") +
        H("     2    C1    L1", "# / TYPES OF OBSERV") +
        H(fmt("  2020     1     1     0     0    0.0000000     %s", time_system), "TIME OF FIRST OBS") +
        H("", "END OF HEADER");
    // Values depend on the second, 2e7 + sec and 1e8 + sec, so each epoch can be told apart. The
    // slip indicator goes on the carrier phase only.
    for (auto [sec, lli] : epochs)
        s += epoch2(sec, 0, 1, "G07") + field(2e7 + sec) + field(1e8 + sec, lli) + "\n";
    return s;
}

TEST_F(Rinex, WholeFilesWithWindowsSlipsAndTimeSystems) {
    const std::string utc = write("tsk2001.20o", obs_file_v2("GLO", {{0, 0}, {30, 0}}));
    ASSERT_EQ(readrnx(utc.c_str(), 2, "", &obs_, nav_.get(), &sta_), 1);
    ASSERT_EQ(obs_.n, 2);
    EXPECT_EQ(obs_.data[0].rcv, 2);
    // 259200 s is three days into week 2086, which is 1 January 2020 at 00:00:00. The file gives
    // that instant in UTC, so the expected value takes the same conversion.
    EXPECT_NEAR(time_diff_seconds(obs_.data[0].time, utc_to_gpst(gps_week_to_time(2086, 259200.0))), 0.0,
                1e-9);
    double ep[6];
    time_to_calendar(obs_.data[0].time, ep);
    EXPECT_EQ(ep[5], 18.0);  // UTC epochs are 18 s later in GPS time
    // The header has no marker name, so the station name comes from the first four characters of
    // the file name.
    EXPECT_STREQ(sta_.name, "tsk2");

    // A slip in an epoch before the window shows on the first epoch used.
    std::free(obs_.data);
    // Readers append to the set, so without a new one the count below would include the two epochs
    // of the first file.
    obs_ = {};
    const std::string gps = write("slip.20o", obs_file_v2("GPS", {{0, 1}, {30, 0}, {60, 0}}));
    const gnss_time_t ts = time_add_seconds(utc_to_gpst(gps_week_to_time(2086, 259200.0)), 0.0);
    gnss_time_t start;
    ASSERT_EQ(text_to_time("2020 1 1 0 0 30", &start), 0);
    (void)ts;
    // A zero end time sets no limit and an interval of 0 keeps every epoch, so the window takes 30
    // s and 60 s. The indicator of the dropped epoch at 0 s moves to 30 s and is used up there; 60
    // s stays without one.
    ASSERT_EQ(readrnxt(gps.c_str(), 1, start, gnss_time_t{}, 0.0, "", &obs_, nav_.get(), &sta_), 1);
    ASSERT_EQ(obs_.n, 2);
    EXPECT_EQ(obs_.data[0].LLI[0] & 1, 1);
    EXPECT_EQ(obs_.data[1].LLI[0] & 1, 0);

    // A window that takes nothing leaves the set as it was.
    gnss_time_t late;
    ASSERT_EQ(text_to_time("2021 1 1 0 0 0", &late), 0);
    EXPECT_EQ(readrnxt(gps.c_str(), 1, late, gnss_time_t{}, 0.0, "", &obs_, nav_.get(), &sta_), 0);
    EXPECT_EQ(obs_.n, 2);
    // Receiver numbers above 64 read nothing.
    EXPECT_EQ(readrnx(gps.c_str(), 65, "", &obs_, nav_.get(), &sta_), 0);
    EXPECT_EQ(obs_.n, 2);
}

TEST_F(Rinex, MissingFilesAndStandardInput) {
    trace_to_file(2);
    const std::string nothing = (dir_ / "none*.20o").string();
    EXPECT_EQ(readrnx(nothing.c_str(), 1, "", &obs_, nav_.get(), &sta_), 0);
    // A pattern that matches nothing is itself tried as a file name, which is why the message
    // shows the asterisk.
    EXPECT_NE(trace_text().find("rinex file open error: " + nothing), std::string::npos);

    const std::string path = write("stdin.20o", obs_file_v2("GPS", {{0, 0}}));
    // An empty file name means standard input, so stdin is pointed at the file for one call. It is
    // then pointed at /dev/null, or later reads from stdin would go on in this file.
    ASSERT_TRUE(std::freopen(path.c_str(), "r", stdin));
    EXPECT_EQ(readrnx("", 3, "", &obs_, nav_.get(), &sta_), 1);
    ASSERT_TRUE(std::freopen("/dev/null", "r", stdin));
    ASSERT_EQ(obs_.n, 1);
    // Receiver 3 was asked for, but records from standard input are numbered 1.
    EXPECT_EQ(obs_.data[0].rcv, 1);
}

TEST_F(Rinex, SetsThatCannotGrowAreEmptied) {
    trace_to_file(1);
    // A set at the end of the int range: the next record cannot get room.
    obs_.data = static_cast<obs_record_t*>(std::malloc(sizeof(obs_record_t)));
    obs_.n = obs_.nmax = 1 << 30;
    const std::string path = write("full.20o", obs_file_v2("GPS", {{0, 0}, {30, 0}}));
    EXPECT_EQ(readrnx(path.c_str(), 1, "", &obs_, nav_.get(), &sta_), -1);
    EXPECT_EQ(obs_.n, 0);
    EXPECT_EQ(obs_.nmax, 0);
    EXPECT_EQ(obs_.data, nullptr);

    const std::string trace = trace_text();
    EXPECT_NE(trace.find("addobsdata: memalloc error n="), std::string::npos) << trace;
}

// Numbers below 10 are padded with a blank, not a zero, and QZSS numbers are counted from 193, so
// index 71 (PRN 195) gives "J 3". Indexes 0 and 82 lie just outside the valid range of 1 to 81,
// and the "x" shows that the buffer is not touched for them.
TEST_F(Rinex, SatelliteIds) {
    struct Case {
        int sat;
        int result;
        const char* id;
    } cases[] = {{5, 1, "G 5"},  {32, 1, "G32"}, {GAL_SAT_FIRST + 10, 1, "E11"},
                 {71, 1, "J 3"}, {0, 0, "x"},    {82, 0, "x"}};
    for (const Case& c : cases) {
        char id[8] = "x";
        EXPECT_EQ(rinex_sat_id(c.sat, id), c.result) << c.sat;
        EXPECT_STREQ(id, c.id) << c.sat;
    }
}

TEST_F(Rinex, CompressedFiles) {
    if (std::system("command -v gzip >/dev/null && command -v tar >/dev/null") != 0)
        GTEST_SKIP() << "no gzip/tar";
    trace_to_file(2);
    const std::string text = obs_file_v2("GPS", {{0, 0}, {30, 0}});
    write("plain.20o", text);
    const std::string d = dir_.string();
    // Prepares one input for each case: a plain gzip, the same cut to 40 bytes, a name that starts
    // with a dash, a tar and a compressed tar, and two tars whose member has an absolute path or
    // one starting with "..". With -P, tar keeps such names as they are. At the end a.20o is
    // written anew, so that the name a.20o.gz unpacks to is already taken.
    ASSERT_EQ(std::system(("cd " + d +
                           " && cp plain.20o a.20o && gzip -f a.20o && head -c 40 a.20o.gz > bad.20o.gz && "
                           "cp plain.20o ./-b.20o && gzip -f ./-b.20o"
                           " && cp plain.20o c.20o && tar cf c.20o.tar c.20o && tar czf c.20o.tar.gz c.20o "
                           "&& rm c.20o && tar cPf abs.20o.tar " +
                           d + "/plain.20o && tar cPf dots.20o.tar ../" + dir_.filename().string() +
                           "/plain.20o"
                           " && echo keep > a.20o")
                              .c_str()),
              0);
    struct Case {
        const char* name;
        int result;
        int n;
    } cases[] = {{"a.20o.gz", 1, 2},   {"-b.20o.gz", 1, 2},   {"c.20o.tar", 1, 2},   {"c.20o.tar.gz", 1, 2},
                 {"bad.20o.gz", 0, 0}, {"abs.20o.tar", 0, 0}, {"dots.20o.tar", 0, 0}};
    for (const Case& c : cases) {
        // Each case starts with an empty set, so n counts the epochs of one file. The broken gzip
        // and the two tars with outside paths must give no records.
        std::free(obs_.data);
        obs_ = {};
        EXPECT_EQ(readrnx((dir_ / c.name).c_str(), 1, "", &obs_, nav_.get(), &sta_), c.result) << c.name;
        EXPECT_EQ(obs_.n, c.n) << c.name;
    }
    const std::string trace = trace_text();
    EXPECT_NE(trace.find("rinex file uncompact error: " + (dir_ / "bad.20o.gz").string()), std::string::npos)
        << trace;
    // The file beside the input that has the uncompressed name is left alone, nothing is left over.
    std::ifstream in(dir_ / "a.20o");
    std::string keep;
    in >> keep;
    EXPECT_EQ(keep, "keep");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) entries++;
    // Ten are plain.20o, a.20o, three gzip files, four tar files and the trace. An unpacked file
    // or a temporary directory left in dir_ would raise the number.
    EXPECT_EQ(entries, 10);  // the inputs and the trace only
}

TEST_F(Rinex, CompactFilesGoThroughTheConverter) {
    // A stand-in converter that copies its input: what matters here is the argument vector,
    // the renaming of ".20d" to ".20o" and the cleanup.
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // The script takes its input on standard input and writes to standard output. It fails with
    // status 3 as soon as it is given an argument, so a change in how the converter is called
    // makes the read fail.
    write("bin/crx2rnx", "#!/bin/sh\n[ $# -eq 0 ] || exit 3\nexec cat\n");
    fs::permissions(bin / "crx2rnx", fs::perms::owner_all);
    auto& dirs = engine_state().programs.dirs;
    // The test's own directory comes first in the list, ahead of the system ones, so an installed
    // converter is not picked up. The list belongs to the global engine state, which TearDown
    // resets.
    std::snprintf(dirs[0], sizeof dirs[0], "%s", bin.c_str());
    std::snprintf(dirs[1], sizeof dirs[1], "/usr/bin");
    std::snprintf(dirs[2], sizeof dirs[2], "/bin");
    const std::string path = write("tsk2001.20d", obs_file_v2("GPS", {{0, 0}, {30, 0}}));
    EXPECT_EQ(readrnx(path.c_str(), 1, "", &obs_, nav_.get(), &sta_), 1);
    EXPECT_EQ(obs_.n, 2);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) entries++;
    EXPECT_EQ(entries, 2);  // the input and bin/
}

TEST_F(Rinex, CrlfFilesReadAsLf) {
    const std::string hdr = H("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
                            H("TSK2", "MARKER NAME") + H("G    4 C1C L1C D1C S1C", "SYS / # / OBS TYPES") +
                            H("", "END OF HEADER");
    // The second epoch ends after two of the four types. With CRLF the carriage return then stands
    // at index 35, where the Doppler field would begin, so it has to be removed and not read as
    // data.
    const std::string lf = hdr + epoch3(0, 0, 1) + "G05" + field(2e7) + field(1e8, 1) + field(-5.5) +
                           field(40.0) + "\n" + epoch3(30, 0, 1) + "G05" + field(2e7) + field(1e8, 2) + "\n";
    std::string crlf = lf;
    for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.replace(p, 1, "\r\n");
    std::vector<std::vector<obs_record_t>> sets;
    for (const std::string& text : {lf, crlf}) {
        obs_set_t obs{};
        station_info_t sta{};
        // Both rounds write the same file name, so nothing but the line ends differs between them.
        ASSERT_EQ(readrnx(write("crlf.obs", text).c_str(), 1, "", &obs, nav_.get(), &sta), 1);
        EXPECT_STREQ(sta.name, "TSK2");
        sets.emplace_back(obs.data, obs.data + obs.n);
        std::free(obs.data);
    }
    ASSERT_EQ(sets[0].size(), 2u);
    ASSERT_EQ(sets[1].size(), 2u);
    // The comparison covers the whole record byte by byte, unused slots included, so it also fails
    // if the reader leaves part of a record unset.
    for (int i = 0; i < 2; i++) EXPECT_EQ(std::memcmp(&sets[0][i], &sets[1][i], sizeof(obs_record_t)), 0);
    EXPECT_EQ(sets[1][1].LLI[0], 2);
}

// ---- Streaming ----

TEST_F(Rinex, StreamingObservationAndNavigationFiles) {
    auto rnx = std::make_unique<rinex_ctl_t>();
    ASSERT_EQ(init_rnxctr(rnx.get()), 1);
    // The table has a fixed slot for each satellite index from the start, and an iode of -1 marks
    // a slot without an ephemeris. G05 is slot 4.
    EXPECT_EQ(rnx->nav.n, SAT_COUNT);
    EXPECT_EQ(rnx->nav.eph[4].iode, -1);

    // Epochs: one GPS satellite, one of GLONASS only (no record), end of file.
    const std::string obs =
        obs_file_v2("GPS", {{0, 0}}) + epoch2(30, 0, 1, "R07") + field(2e7) + field(1e8) + "\n";
    {
        MemFile f(obs);
        // The same control structure is opened three times in this test; each open replaces the
        // header values, so there is no need for a free and a new init between files.
        ASSERT_EQ(open_rnxctr(rnx.get(), f.fp), 1);
        EXPECT_EQ(rnx->type, 'O');
        EXPECT_EQ(input_rnxctr(rnx.get(), f.fp), 1);
        EXPECT_EQ(rnx->obs.n, 1);
        EXPECT_EQ(rnx->obs.data[0].sat, 7);
        EXPECT_EQ(time_diff_seconds(rnx->time, rnx->obs.data[0].time), 0.0);
        // Here the call returns 0 when an epoch was read but gave no record, and -2 at the end of
        // the file. A loop over epochs must go on after 0, or it would stop at the first epoch
        // without a usable satellite.
        EXPECT_EQ(input_rnxctr(rnx.get(), f.fp), 0);
        EXPECT_EQ(input_rnxctr(rnx.get(), f.fp), -2);
        EXPECT_EQ(rnx->obs.n, 0);
    }
    // Version 2 "N" files: records carry no system letter; the header's system applies.
    const auto d = eph_numbers(7200.0, 2087, 7000.0);
    const std::string nav = H("     2.11           N: GPS NAV DATA", "RINEX VERSION / TYPE") +
                            H("", "END OF HEADER") + nav_record(" 9 20  1  5  2  0  0.0", d.data(), 8, 3);
    {
        MemFile f(nav);
        ASSERT_EQ(open_rnxctr(rnx.get(), f.fp), 1);
        EXPECT_EQ(input_rnxctr(rnx.get(), f.fp), 2);
        EXPECT_EQ(rnx->ephsat, 9);
        EXPECT_EQ(rnx->nav.eph[8].iode, 17);
        // For an ephemeris the time is that of transmission, second 7000, and not toe at 7200.
        EXPECT_EQ(time_diff_seconds(rnx->time, gps_week_to_time(2087, 7000.0)), 0.0);
        EXPECT_EQ(input_rnxctr(rnx.get(), f.fp), -2);
    }
    {
        MemFile f(H("     3.04           X                   G", "RINEX VERSION / TYPE") +
                  H("", "END OF HEADER"));
        EXPECT_EQ(open_rnxctr(rnx.get(), f.fp), 0);
    }
    free_rnxctr(rnx.get());
    // The free call also clears the counts and pointers, so what is left of the structure no
    // longer refers to released memory.
    EXPECT_EQ(rnx->nav.n, 0);
    EXPECT_EQ(rnx->obs.data, nullptr);
}

}  // namespace
}  // namespace korvane::clas
