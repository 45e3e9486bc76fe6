/*
 * Tests the option table, its file format and the conversions between staged rows and records. The
 * cases work on the one process-wide engine state, which the fixture resets before each of them,
 * and mostly load text through a temporary file and look at a row's value or at the records from
 * getsysopts. Larger results, namely the project's profiles and a complete saved file, are
 * compared with golden files.
 */
#include "clas/files/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/text_format.h"
#include "clas/models/frames.h"
#include "clas/models/frames_test_fixture.h"
#include "tests/support/test_files.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = KORVANE_SOURCE_DIR;
// The golden files are found from the source tree, so the tests do not depend on the directory
// they are started in.
const fs::path kGolden = kSource / "clas/testdata/options";

using testsupport::readFile;

// Binary mode writes the bytes as given, which the case with a "\r\n" line end relies on.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Compares the whole key, unlike searchopt, so that a test cannot read a neighbouring row by
// accident. A misspelt name throws and fails the test.
const option_entry_t& row(const char* name) {
    for (const option_entry_t* o = sysopts; *o->name; o++) {
        if (std::strcmp(o->name, name) == 0) return *o;
    }
    throw std::runtime_error(name);
}

std::string value_of(const char* name) {
    // Has room for the longest row text, 1023 characters and its terminator.
    char buff[1100];
    opt2str(&row(name), buff, sizeof buff);
    return buff;
}

// Every field of the three records, one "name=value" line each, numbers with 17 digits.
std::string dump(const proc_options_t& p, const sol_options_t& s, const file_options_t& f) {
    std::string out;
    // One buffer serves the helpers below; each call fills it and appends it to out before the
    // next call. It leaves room for a path of 1023 characters beside its name.
    char line[1200];
    auto num = [&](const char* name, double v) {
        // Seventeen significant digits tell any two different doubles apart, so equal dumps mean
        // equal numbers and not just similar ones.
        text_print(line, sizeof line, "%s=%.17g\n", name, v);
        out += line;
    };
    auto nums = [&](const char* name, const double* v, int n) {
        for (int i = 0; i < n; i++) {
            text_print(line, sizeof line, "%s[%d]=%.17g\n", name, i, v[i]);
            out += line;
        }
    };
    auto ints = [&](const char* name, const int* v, int n) {
        for (int i = 0; i < n; i++) {
            text_print(line, sizeof line, "%s[%d]=%d\n", name, i, v[i]);
            out += line;
        }
    };
    auto one = [&](const char* name, int v) {
        text_print(line, sizeof line, "%s=%d\n", name, v);
        out += line;
    };
    auto text = [&](const char* name, const char* v) {
        text_print(line, sizeof line, "%s=\"%s\"\n", name, v);
        out += line;
    };
// The macros build the label from the field name itself, so the two cannot drift apart when a
// field is renamed.
#define I(field) one(#field, p.field)
#define D(field) num(#field, p.field)
    I(posmode), I(soltype), I(frequency), I(navsys), D(elmask);
    ints("snrmask.enable", p.snrmask.enable, 2);
    for (int f = 0; f < FREQ_SLOTS; f++)
        nums(("snrmask.mask" + std::to_string(f)).c_str(), p.snrmask.mask[f], 9);
    I(sateph), I(armode), I(gloarmode), I(bdsarmode), I(qzsarmode), I(aroutcnt), I(arlockcnt), I(arminfix);
    I(armaxdelsat), I(ionoopt), I(tropopt), I(dynamics), I(tidecorr), I(niter), I(netnum), I(regularly);
    I(epochtoretry), I(retrycnt), I(gridsel), I(floatcnt), I(isbbyprn), I(timeinterp), I(sbasatsel);
    I(rover_pos_source), I(aralpha), I(base_pos_source), I(arminamb), I(arminhold), I(statextd);
    D(maxobsloss), D(forgetion), D(forgetpva), D(afgainion), D(afgainpva), I(prnadpt);
    nums("eratio", p.eratio, 4), nums("err", p.err, 6), nums("std", p.std, 3), nums("prn", p.prn, 8);
    D(clkstab), nums("arthres", p.arthres, 4), D(arelmask), D(elmaskhold), D(maxpdopar), D(maxpdophold);
    I(refdop), D(varholdamb), D(slipthres), D(rejethres), D(rejeminsat), D(maxage), D(maxageclk);
    D(maxageothers), nums("rejionno", p.rejionno, 5), D(rejdiffpse), I(poserrcnt), D(rejgdop), D(baselen);
    D(basesig), nums("ru", p.ru, 3), nums("rb", p.rb, 3), text("anttype[0]", p.anttype[0]);
    text("anttype[1]", p.anttype[1]), nums("antdel[0]", p.antdel[0], 3), nums("antdel[1]", p.antdel[1], 3);
    // Only flagged satellites are written, which keeps the golden files short; a satellite that is
    // absent from the dump has flag 0.
    for (int i = 0; i < SAT_COUNT; i++) {
        if (p.exsats[i]) out += "exsats[" + std::to_string(i) + "]=" + std::to_string(p.exsats[i]) + "\n";
    }
    text("rnxopt[0]", p.rnxopt[0]), text("rnxopt[1]", p.rnxopt[1]), ints("posopt", p.posopt, 13), I(syncsol);
    ints("exterr.ena", p.exterr.ena, 4), nums("exterr.gpsglob", p.exterr.gpsglob, 3);
    nums("exterr.gloicb", p.exterr.gloicb, 3), text("rectype[0]", p.rectype[0]),
        text("rectype[1]", p.rectype[1]);
    I(isb), I(phasshft), D(tconstiono), I(l6mrg);
#undef I
#undef D
    one("sol.solformat", s.solformat), one("sol.timesys", s.timesys);
    one("sol.timeform", s.timeform), one("sol.timendec", s.timendec), one("sol.degform", s.degform);
    one("sol.outhead", s.outhead), one("sol.outopt", s.outopt), one("sol.datum", s.datum);
    one("sol.height", s.height), one("sol.geoid", s.geoid), one("sol.solstatic", s.solstatic);
    one("sol.outstat", s.outstat), one("sol.trace", s.trace), nums("sol.nmeaintv", s.nmeaintv, 2);
    text("sol.fieldsep", s.fieldsep), text("sol.prog", s.prog);
    // The index in this list becomes the label, as in file[14] for cssrgridfile. Inserting a path
    // in the middle would renumber the later ones and change the golden files, and the count of 15
    // in the loop has to follow.
    const char* paths[] = {f.satantfile,  f.rcvantfile, f.staposfile, f.geoidfile,  f.ionofile,
                           f.dcbfile,     f.eopfile,    f.blqfile,    f.tempdir,    f.geexefile,
                           f.solstatfile, f.tracefile,  f.isbfile,    f.phacycfile, f.cssrgridfile};
    for (int i = 0; i < 15; i++) text(("file[" + std::to_string(i) + "]").c_str(), paths[i]);
    return out;
}

class Options : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        // The rows are process-wide variables, so without this reset a test would start with the
        // values that the one before it left behind.
        resetsysopts();
    }
    // Loads the lines as a file and returns what went to the error output.
    std::string load_lines(const std::string& text, int* stat = nullptr) {
        const fs::path path = dir / "case.conf";
        write_file(path, text);
        // The capture starts after the file is written and ends before the function returns, so
        // the result holds only what loadopts itself reported.
        testing::internal::CaptureStderr();
        const int s = loadopts(path.c_str(), sysopts);
        if (stat) *stat = s;
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Options, TableHasItsRowsAndEnd) {
    // Counts up to the empty name, as the scans in the options code do, so a row with an empty key
    // in the middle would show up here as a short table.
    int n = 0;
    while (*sysopts[n].name) n++;
    EXPECT_EQ(n, SYSOPTS_ROWS);
    EXPECT_STREQ(sysopts[0].name, "pos1-posmode");
    // The last row has index 162 = 163 - 1; a row added at the end has to change this line and
    // SYSOPTS_ROWS.
    EXPECT_STREQ(sysopts[162].name, "pos2-armaxdelsat");
    EXPECT_EQ(sysopts[SYSOPTS_ROWS].target, nullptr);
}

// The project's profiles load over the defaults into the records the engine starts with.
TEST_F(Options, ProjectProfilesGiveTheGoldenRecords) {
    const fs::path defaults = kSource / "data/prtk_defaults.conf";
    // The empty name stands for the defaults file alone; the other two are loaded on top of it.
    for (const char* profile : {"", "clas_L1CL2.conf", "clas_L1CL5.conf"}) {
        SCOPED_TRACE(profile);
        // Each round starts fresh, since a key set by one profile and not named in the next would
        // otherwise carry over.
        resetsysopts();
        testing::internal::CaptureStderr();
        ASSERT_EQ(loadopts(defaults.c_str(), sysopts), 1);
        if (*profile) {
            ASSERT_EQ(loadopts((kSource / "data" / profile).c_str(), sysopts), 1);
        }
        // An empty error output shows that no line of the project's files was refused, which the
        // return value of loadopts does not tell.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        proc_options_t p;
        sol_options_t s;
        file_options_t f;
        getsysopts(&p, &s, &f);
        const std::string got = dump(p, s, f);
        const std::string name = *profile ? fs::path(profile).stem().string() : "prtk_defaults";
        const fs::path golden = kGolden / (name + ".records");
        // Leaves the differing dump beside the test's own directory, so that it can be compared
        // with the golden file or take its place after an intended change.
        if (got != readFile(golden)) write_file(dir.parent_path() / (name + ".records.actual"), got);
        EXPECT_EQ(got, readFile(golden))
            << "actual records left in " << dir.parent_path() / (name + ".records.actual");
    }
    // The defaults file holds the built-in values: loading it changes nothing.
    resetsysopts();
    proc_options_t reset_p, loaded_p;
    sol_options_t reset_s, loaded_s;
    getsysopts(&reset_p, &reset_s, nullptr);
    ASSERT_EQ(loadopts(defaults.c_str(), sysopts), 1);
    getsysopts(&loaded_p, &loaded_s, nullptr);
    // Both sides get an empty path record, so this compares only the processing and the solution
    // settings.
    EXPECT_EQ(dump(reset_p, reset_s, file_options_t{}), dump(loaded_p, loaded_s, file_options_t{}));
}

// Checks single fields by name, so a failure here names the setting, where the golden comparison
// shows only that two long texts differ.
TEST_F(Options, ProfileValuesReachTheirFields) {
    ASSERT_EQ(loadopts((kSource / "data/prtk_defaults.conf").c_str(), sysopts), 1);
    ASSERT_EQ(loadopts((kSource / "data/clas_L1CL5.conf").c_str(), sysopts), 1);
    proc_options_t p;
    sol_options_t s;
    file_options_t f;
    getsysopts(&p, &s, &f);
    EXPECT_EQ(p.posmode, 9);    // ppp-rtk
    EXPECT_EQ(p.frequency, 3);  // l1+l2+l5
    EXPECT_EQ(p.tidecorr, 3);   // solid+otl-clasgrid+pole
    EXPECT_EQ(p.ionoopt, 4);
    EXPECT_EQ(p.tropopt, 0);
    EXPECT_EQ(p.aralpha, 3);  // 5 %
    // The built-in default is 0.03, so this value can only have come from a file.
    EXPECT_EQ(p.std[1], 0.01);
    EXPECT_EQ(p.sateph, 3);
    // "l1+l5" also begins the label of choice 5, "l1+l5(l2)"; choice 3 stands earlier in the list
    // and wins.
    EXPECT_EQ(p.posopt[POSOPT_GPS_FREQUENCIES], 3);  // pos1-posopt11 = l1+l5
    EXPECT_EQ(p.posopt[POSOPT_QZS_FREQUENCIES], 3);
    EXPECT_EQ(p.arminfix, 5);
    EXPECT_EQ(p.err[0], 0.01);    // stats-errphase
    EXPECT_EQ(p.err[1], 0.01);    // stats-errphaseel
    EXPECT_EQ(p.prn[1], 0.0002);  // stats-prniono
    EXPECT_EQ(s.outstat, 0);
    EXPECT_DOUBLE_EQ(p.elmask, 15 * 0.017453292519943295);
    EXPECT_STREQ(f.cssrgridfile, "data/clas_grid.def");
    // No row sets this ratio or the third ambiguity threshold below it, so both have to come
    // through two loads with their built-in values.
    EXPECT_EQ(p.eratio[3], 100.0);
    EXPECT_EQ(p.arthres[2], 0.1);
}

// The layout that saveopts writes, byte for byte: a file of the defaults with pos1-posmode at 9.
TEST_F(Options, SaveoptsWritesTheColumnLayout) {
    // One row is moved off its default so that the file shows a label of known length in the
    // padded column.
    ASSERT_EQ(option_from_text(&row("pos1-posmode"), "ppp-rtk"), 1);
    const fs::path path = dir / "saved.conf";
    ASSERT_EQ(saveopts(path.c_str(), "w", "Korvane engine options", sysopts), 1);
    const std::string saved = readFile(path);
    // The saved file is kept only when it differs, and before the check, so that a failing run
    // leaves something to compare.
    if (saved != readFile(kGolden / "saved.conf")) write_file(dir.parent_path() / "saved.conf.actual", saved);
    EXPECT_EQ(saved, readFile(kGolden / "saved.conf")) << "actual file left in " << dir.parent_path();
    const std::string first = saved.substr(saved.find("pos1-posmode"), 40);
    EXPECT_EQ(first.substr(0, 35),
              "pos1-posmode       =ppp-rtk    # (0");  // key 1-12, "=" at 20, label 21-27, "#" at 32

    // "a" appends a second copy after the first.
    ASSERT_EQ(saveopts(path.c_str(), "a", nullptr, sysopts), 1);
    // The second call gets no comment and so writes no heading. The file is twice the first size
    // less the 26 characters of that heading.
    EXPECT_EQ(readFile(path).size(), 2 * saved.size() - std::strlen("# Korvane engine options\n\n"));
    // The directory does not exist, so fopen fails and saveopts has to say so both in its result
    // and in the trace.
    EXPECT_EQ(saveopts((dir / "missing/x.conf").c_str(), "w", nullptr, sysopts), 0);
    EXPECT_NE(traced().find("saveopts: options file open error"), std::string::npos);
    // A file that opens but cannot take the text (a full disk) is no saved file.
    if (fs::exists("/dev/full")) {
        // On Linux this device opens normally and refuses each write for lack of space, which
        // reaches the check after the rows and not the one after fopen.
        EXPECT_EQ(saveopts("/dev/full", "w", nullptr, sysopts), 0);
        EXPECT_NE(traced().find("saveopts: options file write error (/dev/full)"), std::string::npos);
    }
}

// Every row saved with a value other than its default loads back to the same value.
TEST_F(Options, SaveThenLoadGivesEveryRowBack) {
    for (const option_entry_t* o = sysopts; *o->name; o++) {
        switch (o->type) {
            case OPT_TYPE_INT:
                *static_cast<int*>(o->target) = 7;
                break;
            case OPT_TYPE_NUMBER:
                *static_cast<double*>(o->target) = 1.0 / 3.0;
                break;
            case OPT_TYPE_TEXT:
                // The blank inside the text shows that only blanks at the ends are trimmed. The
                // limit of 64 is the smallest text capacity, so the text fits whichever text row
                // it goes to.
                text_print(static_cast<char*>(o->target), 64, "%s x1", o->name);
                break;
            // What remains are the enumeration rows. The last choice is taken because it differs
            // from the default and may have two digits, such as 12 of pos1-posmode.
            default: {
                // The last choice of the row: "...,n:label".
                const char* last = std::strrchr(o->comment, ',');
                *static_cast<int*>(o->target) = std::atoi(last + 1);
            }
        }
    }
    std::vector<std::string> before;
    // The comparison is between printed texts, not doubles: 1/3 is saved as 0.333333333333333,
    // which loads as a slightly different number but prints the same again.
    for (const option_entry_t* o = sysopts; *o->name; o++) before.push_back(value_of(o->name));
    const fs::path path = dir / "all.conf";
    ASSERT_EQ(saveopts(path.c_str(), "w", nullptr, sysopts), 1);
    // Without the reset the rows would still hold the test values, and a load that did nothing
    // would pass.
    resetsysopts();
    testing::internal::CaptureStderr();
    ASSERT_EQ(loadopts(path.c_str(), sysopts), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int i = 0; i < SYSOPTS_ROWS; i++) EXPECT_EQ(value_of(sysopts[i].name), before[i]) << sysopts[i].name;
}

// Every choice of every enumeration row: its label (cut at ")" where it holds one) loads back
// as its own number.
TEST_F(Options, EveryEnumerationLabelLoadsBackAsItsNumber) {
    for (const option_entry_t* o = sysopts; *o->name; o++) {
        if (o->type != OPT_TYPE_ENUM) continue;
        int* v = static_cast<int*>(o->target);
        // Moves from comma to comma, so each round begins at the number of a choice; atoi stops at
        // the colon behind it.
        for (const char* c = o->comment; c; c = std::strchr(c, ',')) {
            if (*c == ',') c++;
            const int choice = std::atoi(c);
            *v = choice;
            char label[128];
            opt2str(o, label, sizeof label);
            *v = -1;
            // The variable was set to -1, which is no choice of any row, so the right number
            // afterwards proves that the load wrote it and did not just leave it alone.
            EXPECT_EQ(option_from_text(o, label), 1) << o->name << " " << label;
            EXPECT_EQ(*v, choice) << o->name << " " << label;
        }
    }
    *static_cast<int*>(row("pos2-isb").target) = 5;
    // The last choice of pos2-isb contains a colon and parentheses of its own; the label is cut
    // before the closing one.
    EXPECT_EQ(value_of("pos2-isb"), "est(L:estimate only");
    // A number that is none of the choices prints as the number.
    *static_cast<int*>(row("pos1-posopt11").target) = 0;
    EXPECT_EQ(value_of("pos1-posopt11"), "0");
}

// One line of an options file together with the single row it is meant to affect.
struct LineCase {
    const char* text;
    const char* name;
    const char* want;         // the row's value afterwards
    const char* stderr_text;  // what the error output must hold ("" for nothing)
};

TEST_F(Options, LoadoptsLineRules) {
    // Each case starts from the defaults, so where a line is refused or finds no row the wanted
    // value is the default, such as "single" for pos1-posmode. The pos2-arthres pair loads the
    // same line twice: the first case checks the row it sets, the second that pos2-arthres2, which
    // also contains the key, keeps 0.9999.
    const LineCase cases[] = {
        {"pos1-posmode=ppp-rtk\n", "pos1-posmode", "ppp-rtk", ""},
        {"pos1-posmode = ppp-rtk\n", "pos1-posmode", "ppp-rtk", ""},  // blanks around key and value
        {"pos1-posmode=ppp\n", "pos1-posmode", "ppp-kine", ""},       // first label that begins so
        {"pos1-posmode=9\n", "pos1-posmode", "ppp-rtk", ""},          // the number rule
        {"pos1-posmode=kine\n", "pos1-posmode", "kinematic", ""},
        {"pos2-aralpha=1\n", "pos2-aralpha", "1%", ""},  // "1" begins the label of choice 2
        {"out-solformat=llh    # the position\n", "out-solformat", "llh", ""},
        {"pos1-posmode=ppp-rtk\r\n", "pos1-posmode", "ppp-rtk", ""},  // a file edited on Windows
        {"elmask=12.5\n", "pos1-elmask", "12.5", ""},                 // first key that contains it
        {"pos2-arthres=2.5\n", "pos2-arthres", "2.5", ""},
        {"pos2-arthres=2.5\n", "pos2-arthres2", "0.9999", ""},
        {"pos2-isb=est(L:estimate only\n", "pos2-isb", "est(L:estimate only", ""},
        {"pos2-isb=estimate\n", "pos2-isb", "off", "invalid option value pos2-isb (CASE:1)\n"},
        {"pos1-posmode=nonsense\n", "pos1-posmode", "single", "invalid option value pos1-posmode (CASE:1)\n"},
        {"pos1-posmode\n", "pos1-posmode", "single", "invalid option pos1-posmode (CASE:1)\n"},
        {"# only a comment\n\n   \npos1-navsys=31\n", "pos1-navsys", "31", ""},
        {"pos1-navsys=abc\n", "pos1-navsys", "0", ""},  // nothing converts: 0
        {"pos1-navsys=12xyz\n", "pos1-navsys", "12", ""},
        {"no-such-key=3\n", "pos1-posmode", "single", ""},
        {"=3\n", "pos1-posmode", "single", ""},  // no key finds no row
        {"pos1-posmode=dgps\npos1-posmode=fixed\n", "pos1-posmode", "fixed", ""},
        {"ant1-anttype=  TRM59800.00     NONE\n", "ant1-anttype", "TRM59800.00     NONE", ""},
        {"out-fieldsep=\n", "out-fieldsep", "", ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.text);
        resetsysopts();
        int stat = 0;
        std::string err = load_lines(c.text, &stat);
        // Refused lines do not make the load fail; its result speaks only for opening the file.
        EXPECT_EQ(stat, 1);
        EXPECT_EQ(value_of(c.name), c.want);
        const std::string path = (dir / "case.conf").string();
        std::string want_err = c.stderr_text;
        // The temporary path is known only at run time, so the table writes CASE for it and the
        // path is filled in here.
        if (auto at = want_err.find("CASE"); at != std::string::npos) want_err.replace(at, 4, path);
        EXPECT_EQ(err, want_err);
    }
}

TEST_F(Options, LoadoptsBadInput) {
    // A 3,000-character line is read in two pieces, each counted as a line.
    std::string text = "pos1-exclsats=" + std::string(2986, 'G') + "\npos1-navsys=9\n";
    std::string err = load_lines(text);
    EXPECT_EQ(value_of("pos1-exclsats").size(), 1023u);  // cut to the text's capacity
    // The line after the long one is read correctly, so the leftover piece did not swallow it.
    EXPECT_EQ(value_of("pos1-navsys"), "9");
    EXPECT_NE(err.find(":2)\n"), std::string::npos) << err;  // the rest, without "=", as line 2
    EXPECT_EQ(err.find(":3)"), std::string::npos) << err;

    // An unopenable file: 0 with the trace line, nothing changed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadopts((dir / "none.conf").c_str(), sysopts), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("loadopts: options file open error"),
              std::string::npos);
    // The value from the load before is still there: a file that cannot be opened must not reset
    // or clear a row.
    EXPECT_EQ(value_of("pos1-navsys"), "9");

    // A text longer than a 64-character field is cut to 63 characters.
    load_lines("ant1-anttype=" + std::string(100, 'A') + "\n");
    // The capacity counts the terminator, so a 64-byte field holds 63 characters.
    EXPECT_EQ(value_of("ant1-anttype"), std::string(63, 'A'));
}

TEST_F(Options, ResetRestoresEveryRowIncludingMasksAndPaths) {
    std::string first;
    // Takes the printed value of the whole table as the fixture left it, so a row added later is
    // covered without a change here.
    for (const option_entry_t* o = sysopts; *o->name; o++) first += value_of(o->name) + "\n";
    // The lines touch the staged rows as well as the records, because resetsysopts clears these
    // two groups by separate statements.
    load_lines(
        "pos1-snrmask_L1=35,35\npos1-snrmask_L2=30\npos1-snrmask_L5=1\nfile-blqfile=/x/grid.blq\n"
        "file-ionofile=/x/iono\nfile-cssrgridfile=/x/grid.def\nfile-tempdir=/tmp/x\npos1-elmask=30\n"
        "ant1-postype=xyz\nant1-pos1=1\npos1-exclsats=G01\nout-fieldsep=;\n");
    resetsysopts();
    std::string again;
    for (const option_entry_t* o = sysopts; *o->name; o++) again += value_of(o->name) + "\n";
    EXPECT_EQ(again, first);
    // These fixed values guard against a wrong default, which would be the same in both snapshots
    // and so pass the comparison above.
    EXPECT_EQ(value_of("file-cssrgridfile"), "");
    EXPECT_EQ(value_of("pos1-snrmask_L1"), "");
    EXPECT_EQ(value_of("out-fieldsep"), ",");
}

TEST_F(Options, GetsysoptsConversions) {
    // The line for each excluded satellite is traced at level 1, so that level is enough for it to
    // reach the error output.
    trace_level_set(1);
    std::string err = load_lines(
        "pos1-exclsats=J01 +G05 X99\npos1-snrmask_L1=35,35,30\npos1-snrmask_L5=1,2,3,4,5,6,7,8,9,10\n"
        "pos2-arelmask=10\npos2-elmaskhold=20\n"
        "ant1-postype=llh\nant1-pos1=35\nant1-pos2=139\nant1-pos3=50\n"
        "ant2-postype=rtcm\nant2-pos1=1\n");
    proc_options_t p;
    // The capture covers only getsysopts, because the exclusion text is converted there and not
    // while the file is loaded.
    testing::internal::CaptureStderr();
    getsysopts(&p, nullptr, nullptr);
    err = testing::internal::GetCapturedStderr();
    // Satellite numbers start at 1 and the flag array at 0, hence the subtraction; J01 is number
    // 69 in this numbering.
    EXPECT_EQ(p.exsats[69 - 1], 1);  // J01
    EXPECT_EQ(p.exsats[5 - 1], 2);   // +G05
    int flagged = 0;
    for (uint8_t f : p.exsats) flagged += f != 0;
    // Two flags for three tokens: X99 names no satellite and must not mark one by accident.
    EXPECT_EQ(flagged, 2);
    EXPECT_NE(err.find("exclude satellite: sys=16, prn=193, sat=69, flag=1"), std::string::npos) << err;
    EXPECT_NE(err.find("exclude satellite: sys= 1, prn=  5, sat= 5, flag=2"), std::string::npos) << err;
    // The three given thresholds, then zeros for the bins that the text does not reach.
    const double l1[9] = {35, 35, 30, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(p.snrmask.mask[0][i], l1[i]);
        EXPECT_EQ(p.snrmask.mask[1][i], 0.0);
        EXPECT_EQ(p.snrmask.mask[2][i], i + 1.0);  // a tenth token is ignored
    }
    EXPECT_DOUBLE_EQ(p.arelmask, 10 * 0.017453292519943295);
    EXPECT_DOUBLE_EQ(p.elmaskhold, 20 * 0.017453292519943295);
    double ecef[3];
    const double llh[3] = {35 * 0.017453292519943295, 139 * 0.017453292519943295, 50};
    // The expected position takes the same route with the same factor as the code under test, so
    // the components can be compared exactly.
    geodetic_to_ecef(llh, ecef);
    for (int i = 0; i < 3; i++) EXPECT_EQ(p.ru[i], ecef[i]);
    EXPECT_EQ(p.rover_pos_source, 0);
    // rtcm is choice 5 of the position types, and the source is stored one lower.
    EXPECT_EQ(p.base_pos_source, 4);
    for (double v : p.rb) EXPECT_EQ(v, 0.0);               // left as it was
    EXPECT_EQ(value_of("pos1-exclsats"), "J01 +G05 X99");  // the staged row stays as loaded

    // xyz coordinates are taken over without a conversion, so the numbers come back exactly. There
    // is no reset in between, and the new position replaces the one made from llh.
    load_lines("ant1-postype=xyz\nant1-pos1=-3961904.9\nant1-pos2=3348993.8\nant1-pos3=3698211.5\n");
    getsysopts(&p, nullptr, nullptr);
    EXPECT_EQ(p.ru[0], -3961904.9);
    EXPECT_EQ(p.ru[2], 3698211.5);
}

TEST_F(Options, SetsysoptsRebuildsTheStagedRows) {
    load_lines(
        "pos1-exclsats=E11 +J02 "
        "G07\npos1-snrmask_L2=40,38\npos1-elmask=12.5\nant1-postype=llh\nant1-pos1=35\n"
        "ant1-pos2=139\nant1-pos3=50\nant2-postype=single\npos1-posmode=fixed\nout-solformat=xyz\n"
        "file-blqfile=/x/y.blq\n");
    proc_options_t p;
    sol_options_t s;
    file_options_t f;
    getsysopts(&p, &s, &f);
    // Clears the rows that the load had set, so what the checks find below can only come from the
    // three records.
    resetsysopts();
    setsysopts(&p, &s, &f);
    EXPECT_EQ(value_of("pos1-exclsats"), "G07 E11 +J02");  // index order
    // The loaded text had two thresholds; the rebuilt one names all nine bins, the missing ones as
    // 0.
    EXPECT_EQ(value_of("pos1-snrmask_L2"), "40,38,0,0,0,0,0,0,0");
    EXPECT_EQ(value_of("pos1-snrmask_L1"), "0,0,0,0,0,0,0,0,0");
    EXPECT_EQ(value_of("pos1-elmask"), "12.5");
    EXPECT_EQ(value_of("ant1-postype"), "llh");
    // The position went to ECEF and back, so it returns with a small rounding error and cannot be
    // compared as exact text.
    EXPECT_NEAR(std::atof(value_of("ant1-pos1").c_str()), 35.0, 1e-9);
    EXPECT_NEAR(std::atof(value_of("ant1-pos2").c_str()), 139.0, 1e-9);
    EXPECT_NEAR(std::atof(value_of("ant1-pos3").c_str()), 50.0, 1e-6);
    // A source other than 0 comes back as its type: 1 + 1 = 2, which is single.
    EXPECT_EQ(value_of("ant2-postype"), "single");
    EXPECT_EQ(value_of("pos1-posmode"), "fixed");
    EXPECT_EQ(value_of("file-blqfile"), "/x/y.blq");
    proc_options_t again;
    // A second conversion, now from the rebuilt rows, has to give the same flags and masks, which
    // shows that the two directions agree.
    getsysopts(&again, nullptr, nullptr);
    EXPECT_EQ(std::memcmp(again.exsats, p.exsats, sizeof p.exsats), 0);
    EXPECT_EQ(std::memcmp(&again.snrmask, &p.snrmask, sizeof p.snrmask), 0);
}

TEST_F(Options, TracesItsEntries) {
    load_lines("pos1-posmode=fixed\n");
    char buff[256];
    opt2buf(&row("pos1-posmode"), buff, sizeof buff);
    resetsysopts();
    // Null destinations are allowed, and for setsysopts they mean a plain return to the defaults.
    getsysopts(nullptr, nullptr, nullptr);
    setsysopts(nullptr, nullptr, nullptr);
    const std::string t = traced();
    // The digit in front of each text is the trace level, so a message moved to another level
    // fails here as well.
    for (const char* line :
         {"3 loadopts: file=", "3 searchopt: name=pos1-posmode\n", "3 opt2buf : name=pos1-posmode\n",
          "3 opt2str : name=pos1-posmode\n", "3 resetsysopts:\n", "3 getsysopts:\n", "3 setsysopts:\n"}) {
        EXPECT_NE(t.find(line), std::string::npos) << line;
    }
}

// opt2buf fits any buffer it is given.
TEST_F(Options, Opt2bufKeepsWithinItsBuffer) {
    char small[24];
    // The fill byte makes a write beyond the stated size visible: the call is told 10 bytes
    // although 24 are there.
    std::memset(small, 'x', sizeof small);
    // Nine characters and the terminator fill the 10 bytes. The key alone uses them up, so the
    // value and the comment add nothing to the length.
    EXPECT_EQ(opt2buf(&row("pos1-posmode"), small, 10), 9);
    EXPECT_STREQ(small, "pos1-posm");
    EXPECT_EQ(small[10], 'x');
    char buff[128];
    opt2buf(&row("pos2-arthres"), buff, sizeof buff);
    EXPECT_STREQ(buff, "pos2-arthres       =3");  // no comment, no padding
    opt2buf(&row("pos2-rejeminsat"), buff, sizeof buff);
    // This row's comment is a single blank, which is not empty, so it is padded to column 30 and
    // printed like any other.
    EXPECT_STREQ(buff, "pos2-rejeminsat    =7          # ( )");
}

}  // namespace
}  // namespace korvane::clas
