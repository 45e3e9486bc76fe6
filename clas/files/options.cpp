/*
 * Holds the engine's settings as table rows that point into one shared options state, and moves
 * them between options files, text and the records the engine takes. loadopts splits a line into
 * key and value, finds the row with searchopt and writes its variable through option_from_text;
 * saveopts goes the other way through opt2buf and opt2str. Angle masks, antenna positions,
 * excluded satellites and SNR masks are staged in the file's own form and reach the processing
 * record only when getsysopts converts them, so it has to run after the last load. setsysopts
 * rebuilds the staged values from given records.
 */
#include "clas/files/options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/numbering.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/models/frames.h"

namespace korvane::clas {

namespace {

constexpr double DEG_TO_RAD = 0.017453292519943295;
constexpr double RAD_TO_DEG = 57.29577951308232;

// These lists are parsed as well as printed: enum_from_text and enum_to_text read the
// "number:label" pairs, so a changed label changes what an options file may say.
constexpr char SWITCH[] = "0:off,1:on";
constexpr char FREQ_SET[] = "1:l1,2:l1+l2,3:l1+l5,4:l1+l2+l5,5:l1+l5(l2)";
// convert_position depends on these numbers: 0 and 1 carry coordinates, and a higher one is stored
// as a position source one lower.
constexpr char POS_TYPE[] = "0:llh,1:xyz,2:single,3:posfile,4:rinexhead,5:rtcm";

constexpr int T_INT = OPT_TYPE_INT, T_NUM = OPT_TYPE_NUMBER, T_TEXT = OPT_TYPE_TEXT, T_ENUM = OPT_TYPE_ENUM;

}  // namespace

// The targets are addresses inside the one engine state object, so the table is constant and
// needs no start-up code.
#define O (detail::g_engine_state.options)
// Row order matters, because searchopt takes the first key that contains the name: "pos2-arthres"
// has to stand before "pos2-arthres2", and "pos2-isb" before "pos2-isbbyprn", or the shorter key
// would set the wrong row. The type tag has to match the target's real type, since the target is
// cast by it without a check. For an enumeration the last column is its list of choices; for the
// other types it is only printed.
constinit const option_entry_t sysopts[SYSOPTS_ROWS + 1] = {
    {"pos1-posmode", T_ENUM, &O.proc.posmode,
     "0:single,1:dgps,2:kinematic,3:static,4:movingbase,5:fixed,6:ppp-kine,7:ppp-static,8:ppp-fixed,9:ppp-"
     "rtk,"
     "10:ssr2osr,11:ssr2osr-fixed,12:vrs-rtk"},
    {"pos1-frequency", T_ENUM, &O.proc.frequency, "1:l1,2:l1+l2,3:l1+l2+l5,4:l1+l2+l5+l6,5:l1+l2+l5+l6+l7"},
    {"pos1-soltype", T_ENUM, &O.proc.soltype, "0:forward,1:backward,2:combined"},
    {"pos1-elmask", T_NUM, &O.elmask_deg, "deg"},
    {"pos1-snrmask_r", T_ENUM, &O.proc.snrmask.enable[0], SWITCH},
    {"pos1-snrmask_b", T_ENUM, &O.proc.snrmask.enable[1], SWITCH},
    {"pos1-snrmask_L1", T_TEXT, O.snrmask[0], ""},
    {"pos1-snrmask_L2", T_TEXT, O.snrmask[1], ""},
    {"pos1-snrmask_L5", T_TEXT, O.snrmask[2], ""},
    {"pos1-dynamics", T_ENUM, &O.proc.dynamics, SWITCH},
    {"pos1-tidecorr", T_ENUM, &O.proc.tidecorr,
     "0:off,1:solid,2:solid+otl-station+pole,3:solid+otl-clasgrid+pole"},
    {"pos1-ionoopt", T_ENUM, &O.proc.ionoopt,
     "0:off,1:brdc,2:sbas,3:dual-freq,4:est-stec,5:ionex-tec,6:qzs-brdc,7:qzs-lex,8:vtec_sf,9:est-adaptive,"
     "10:gtec"},
    {"pos1-tropopt", T_ENUM, &O.proc.tropopt, "0:off,1:saas,2:sbas,3:est-ztd,4:est-ztdgrad"},
    {"pos1-sateph", T_ENUM, &O.proc.sateph, "0:brdc,1:precise,2:brdc+sbas,3:brdc+ssrapc,4:brdc+ssrcom"},
    {"pos1-posopt1", T_ENUM, &O.proc.posopt[POSOPT_SAT_ANTENNA], SWITCH},
    {"pos1-posopt2", T_ENUM, &O.proc.posopt[POSOPT_RCV_ANTENNA], SWITCH},
    {"pos1-posopt3", T_ENUM, &O.proc.posopt[POSOPT_WINDUP], SWITCH},
    {"pos1-posopt4", T_ENUM, &O.proc.posopt[POSOPT_ECLIPSE], SWITCH},
    {"pos1-posopt5", T_ENUM, &O.proc.posopt[POSOPT_RAIM_FDE], SWITCH},
    {"pos1-posopt6", T_ENUM, &O.proc.posopt[POSOPT_IONO_DRIFT], "0:off,1:ssr,2:meas"},
    {"pos1-posopt7", T_ENUM, &O.proc.posopt[POSOPT_PARTIAL_AR], SWITCH},
    {"pos1-posopt8", T_ENUM, &O.proc.posopt[POSOPT_SHAPIRO], SWITCH},
    {"pos1-posopt9", T_ENUM, &O.proc.posopt[POSOPT_NO_QZS_REFERENCE], SWITCH},
    {"pos1-posopt10", T_ENUM, &O.proc.posopt[POSOPT_NO_IODE_CONTINUITY], SWITCH},
    {"pos1-posopt11", T_ENUM, &O.proc.posopt[POSOPT_GPS_FREQUENCIES], FREQ_SET},
    {"pos1-posopt12", T_ENUM, &O.proc.posopt[POSOPT_UNUSED_12], SWITCH},
    {"pos1-posopt13", T_ENUM, &O.proc.posopt[POSOPT_QZS_FREQUENCIES], FREQ_SET},
    {"pos1-exclsats", T_TEXT, O.exclsats, "prn ..."},
    {"pos1-navsys", T_INT, &O.proc.navsys, "1:gps+2:sbas+4:glo+8:gal+16:qzs+32:comp"},
    {"pos1-gridsel", T_INT, &O.proc.gridsel, "m"},
    {"pos1-rectype", T_TEXT, O.proc.rectype[0], ""},
    {"pos2-armode", T_ENUM, &O.proc.armode,
     "0:off,1:continuous,2:instantaneous,3:fix-and-hold,4:ppp-ar,5:ppp-ar-ils"},
    {"pos2-gloarmode", T_ENUM, &O.proc.gloarmode, "0:off,1:on,2:autocal"},
    {"pos2-bdsarmode", T_ENUM, &O.proc.bdsarmode, SWITCH},
    {"pos2-qzsarmode", T_ENUM, &O.proc.qzsarmode, "0:off,1:on,2:gps-qzs"},
    {"pos2-arthres", T_NUM, &O.proc.arthres[0], ""},
    {"pos2-arthres2", T_NUM, &O.proc.arthres[1], ""},
    {"pos2-aralpha", T_ENUM, &O.proc.aralpha, "0:0.1%,1:0.5%,2:1%,3:5%,4:10%,5:20%"},
    {"pos2-arlockcnt", T_INT, &O.proc.arlockcnt, ""},
    {"pos2-arminamb", T_INT, &O.proc.arminamb, ""},
    {"pos2-arminhold", T_INT, &O.proc.arminhold, ""},
    {"pos2-maxpdopar", T_NUM, &O.proc.maxpdopar, ""},
    {"pos2-maxpdophold", T_NUM, &O.proc.maxpdophold, ""},
    {"pos2-refdop", T_ENUM, &O.proc.refdop, "0:zd,1:sd"},
    {"pos2-arelmask", T_NUM, &O.arelmask_deg, "deg"},
    {"pos2-arminfix", T_INT, &O.proc.arminfix, ""},
    {"pos2-elmaskhold", T_NUM, &O.elmaskhold_deg, "deg"},
    {"pos2-varholdamb", T_NUM, &O.proc.varholdamb, "cyc^2"},
    {"pos2-aroutcnt", T_INT, &O.proc.aroutcnt, ""},
    {"pos2-maxage", T_NUM, &O.proc.maxage, "s"},
    {"pos2-maxageclk", T_NUM, &O.proc.maxageclk, "s"},
    {"pos2-maxageothers", T_NUM, &O.proc.maxageothers, "s"},
    {"pos2-syncsol", T_ENUM, &O.proc.syncsol, SWITCH},
    {"pos2-slipthres", T_NUM, &O.proc.slipthres, "m"},
    {"pos2-rejethres", T_NUM, &O.proc.rejethres, "m"},
    {"pos2-rejeminsat", T_NUM, &O.proc.rejeminsat, " "},
    {"pos2-rejionno1", T_NUM, &O.proc.rejionno[0], "m"},
    {"pos2-rejionno2", T_NUM, &O.proc.rejionno[1], "m"},
    {"pos2-rejionno3", T_NUM, &O.proc.rejionno[2], "m"},
    {"pos2-rejionno4", T_NUM, &O.proc.rejionno[3], "m"},
    {"pos2-rejionno5", T_NUM, &O.proc.rejionno[4], "m"},
    {"pos2-rejdiffpse", T_NUM, &O.proc.rejdiffpse, "m"},
    {"pos2-rejgdop", T_NUM, &O.proc.rejgdop, ""},
    {"pos2-niter", T_INT, &O.proc.niter, ""},
    {"pos2-netnum", T_INT, &O.proc.netnum, ""},
    {"pos2-baselen", T_NUM, &O.proc.baselen, "m"},
    {"pos2-basesig", T_NUM, &O.proc.basesig, "m"},
    {"pos2-forgetion", T_NUM, &O.proc.forgetion, ""},
    {"pos2-forgetpva", T_NUM, &O.proc.forgetpva, ""},
    {"pos2-afgainion", T_NUM, &O.proc.afgainion, ""},
    {"pos2-afgainpva", T_NUM, &O.proc.afgainpva, ""},
    {"pos2-prnadpt", T_ENUM, &O.proc.prnadpt, SWITCH},
    {"pos2-l6mrg", T_INT, &O.proc.l6mrg, SWITCH},
    {"pos2-rectype", T_TEXT, O.proc.rectype[1], ""},
    {"pos2-poserrcnt", T_INT, &O.proc.poserrcnt, ""},
    {"out-solformat", T_ENUM, &O.sol.solformat, "0:llh,1:xyz,2:enu,3:nmea"},
    {"out-outhead", T_ENUM, &O.sol.outhead, SWITCH},
    {"out-outopt", T_ENUM, &O.sol.outopt, SWITCH},
    {"out-timesys", T_ENUM, &O.sol.timesys, "0:gpst,1:utc,2:jst"},
    {"out-timeform", T_ENUM, &O.sol.timeform, "0:tow,1:hms"},
    {"out-timendec", T_INT, &O.sol.timendec, ""},
    {"out-degform", T_ENUM, &O.sol.degform, "0:deg,1:dms"},
    {"out-fieldsep", T_TEXT, O.sol.fieldsep, ""},
    {"out-height", T_ENUM, &O.sol.height, "0:ellipsoidal,1:geodetic"},
    {"out-geoid", T_ENUM, &O.sol.geoid, "0:internal,1:egm96,2:egm08_2.5,3:egm08_1,4:gsi2000"},
    {"out-solstatic", T_ENUM, &O.sol.solstatic, "0:all,1:single"},
    {"out-nmeaintv1", T_NUM, &O.sol.nmeaintv[0], "s"},
    {"out-nmeaintv2", T_NUM, &O.sol.nmeaintv[1], "s"},
    {"out-outstat", T_ENUM, &O.sol.outstat, "0:off,1:state,2:residual"},
    {"out-statextd", T_ENUM, &O.proc.statextd, SWITCH},
    {"stats-eratio1", T_NUM, &O.proc.eratio[0], ""},
    {"stats-eratio2", T_NUM, &O.proc.eratio[1], ""},
    {"stats-eratio3", T_NUM, &O.proc.eratio[2], ""},
    {"stats-errphase", T_NUM, &O.proc.err[0], "m"},
    {"stats-errphaseel", T_NUM, &O.proc.err[1], "m"},
    {"stats-errphasebl", T_NUM, &O.proc.err[2], "m/10km"},
    {"stats-errdoppler", T_NUM, &O.proc.err[3], "Hz"},
    {"stats-erriono", T_NUM, &O.proc.err[4], "m"},
    {"stats-errtrop", T_NUM, &O.proc.err[5], "m"},
    {"stats-stdbias", T_NUM, &O.proc.std[0], "m"},
    {"stats-stdiono", T_NUM, &O.proc.std[1], "m"},
    {"stats-stdtrop", T_NUM, &O.proc.std[2], "m"},
    {"stats-prnbias", T_NUM, &O.proc.prn[0], "m"},
    {"stats-prniono", T_NUM, &O.proc.prn[1], "m"},
    {"stats-prntrop", T_NUM, &O.proc.prn[2], "m"},
    {"stats-prnaccelh", T_NUM, &O.proc.prn[3], "m/s^2"},
    {"stats-prnaccelv", T_NUM, &O.proc.prn[4], "m/s^2"},
    {"stats-prnposith", T_NUM, &O.proc.prn[5], "m    "},
    {"stats-prnpositv", T_NUM, &O.proc.prn[6], "m    "},
    {"stats-prnionomax", T_NUM, &O.proc.prn[7], "m    "},
    {"stats-clkstab", T_NUM, &O.proc.clkstab, "s/s"},
    {"stats-tconstiono", T_NUM, &O.proc.tconstiono, "s"},
    {"ant1-postype", T_ENUM, &O.postype[0], POS_TYPE},
    {"ant1-pos1", T_NUM, &O.pos[0][0], "deg|m"},
    {"ant1-pos2", T_NUM, &O.pos[0][1], "deg|m"},
    {"ant1-pos3", T_NUM, &O.pos[0][2], "m|m"},
    {"ant1-anttype", T_TEXT, O.proc.anttype[0], ""},
    {"ant1-antdele", T_NUM, &O.proc.antdel[0][0], "m"},
    {"ant1-antdeln", T_NUM, &O.proc.antdel[0][1], "m"},
    {"ant1-antdelu", T_NUM, &O.proc.antdel[0][2], "m"},
    {"ant2-postype", T_ENUM, &O.postype[1], POS_TYPE},
    {"ant2-pos1", T_NUM, &O.pos[1][0], "deg|m"},
    {"ant2-pos2", T_NUM, &O.pos[1][1], "deg|m"},
    {"ant2-pos3", T_NUM, &O.pos[1][2], "m|m"},
    {"ant2-anttype", T_TEXT, O.proc.anttype[1], ""},
    {"ant2-antdele", T_NUM, &O.proc.antdel[1][0], "m"},
    {"ant2-antdeln", T_NUM, &O.proc.antdel[1][1], "m"},
    {"ant2-antdelu", T_NUM, &O.proc.antdel[1][2], "m"},
    {"misc-timeinterp", T_ENUM, &O.proc.timeinterp, SWITCH},
    {"misc-sbasatsel", T_INT, &O.proc.sbasatsel, "0:all"},
    {"misc-rnxopt1", T_TEXT, O.proc.rnxopt[0], ""},
    {"misc-rnxopt2", T_TEXT, O.proc.rnxopt[1], ""},
    {"file-satantfile", T_TEXT, O.file.satantfile, ""},
    {"file-rcvantfile", T_TEXT, O.file.rcvantfile, ""},
    {"file-staposfile", T_TEXT, O.file.staposfile, ""},
    {"file-geoidfile", T_TEXT, O.file.geoidfile, ""},
    {"file-ionofile", T_TEXT, O.file.ionofile, ""},
    {"file-dcbfile", T_TEXT, O.file.dcbfile, ""},
    {"file-eopfile", T_TEXT, O.file.eopfile, ""},
    {"file-blqfile", T_TEXT, O.file.blqfile, ""},
    {"file-tempdir", T_TEXT, O.file.tempdir, ""},
    {"file-geexefile", T_TEXT, O.file.geexefile, ""},
    {"file-solstatfile", T_TEXT, O.file.solstatfile, ""},
    {"file-tracefile", T_TEXT, O.file.tracefile, ""},
    {"exterr-gloicbL1", T_NUM, &O.proc.exterr.gloicb[0], "cm/ch"},
    {"exterr-gloicbL2", T_NUM, &O.proc.exterr.gloicb[1], "cm/ch"},
    {"exterr-gloicbL5", T_NUM, &O.proc.exterr.gloicb[2], "cm/ch"},
    {"exterr-gpsglobL1", T_NUM, &O.proc.exterr.gpsglob[0], "m"},
    {"exterr-gpsglobL2", T_NUM, &O.proc.exterr.gpsglob[1], "m"},
    {"exterr-gpsglobL5", T_NUM, &O.proc.exterr.gpsglob[2], "m"},
    {"exterr-ena3", T_ENUM, &O.proc.exterr.ena[2], SWITCH},
    {"file-isbfile", T_TEXT, O.file.isbfile, ""},
    {"pos2-isb", T_ENUM, &O.proc.isb, "0:off,1:table,2:est,3:est-P,4:est-L,5:est(L:estimate only)"},
    {"file-phacycfile", T_TEXT, O.file.phacycfile, ""},
    {"pos2-phasshft", T_ENUM, &O.proc.phasshft, "0:off,1:table,2:rinexrtcm"},
    {"file-cssrgridfile", T_TEXT, O.file.cssrgridfile, ""},
    {"misc-regularly", T_INT, &O.proc.regularly, "s"},
    {"pos2-isbbyprn", T_INT, &O.proc.isbbyprn, SWITCH},
    {"misc-maxobsloss", T_NUM, &O.proc.maxobsloss, "s"},
    {"misc-retrycnt", T_INT, &O.proc.retrycnt, ""},
    {"misc-epochtoretry", T_INT, &O.proc.epochtoretry, ""},
    {"misc-floatcnt", T_INT, &O.proc.floatcnt, ""},
    {"pos2-armaxdelsat", T_INT, &O.proc.armaxdelsat, ""},
    {"", 0, nullptr, ""},
};
#undef O

namespace {

// Text rows carry no size, so the capacity follows from the key: the SNR masks, the excluded
// satellites and every path hold 1024 characters, the RINEX options 256, the rest 64.
size_t text_capacity(const option_entry_t* opt) {
    // The groups are told apart by the start of the key, so a new text row with a larger or
    // smaller buffer has to fit one of these tests. Otherwise option_from_text would cut its text
    // at the wrong length.
    const char* name = opt->name;
    if (std::strncmp(name, "file-", 5) == 0 || std::strncmp(name, "pos1-snrmask_L", 14) == 0 ||
        std::strcmp(name, "pos1-exclsats") == 0) {
        return OPT_LONG_TEXT_SIZE;
    }
    if (std::strncmp(name, "misc-rnxopt", 11) == 0) return OPT_RNXOPT_SIZE;
    return OPT_TEXT_SIZE;
}

// Reads up to the first character that is no digit, so "12xyz" gives 12 and "abc" gives 0. The
// value is held in a long first and clamped, so that 3000000000 becomes INT_MAX instead of
// wrapping to a negative number.
int int_from_text(const char* text) {
    const long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Text that does not start with a number gives 0, which is also how an empty SNR token becomes a
// zero threshold.
double number_from_text(const char* text) {
    double v = 0.0;
    if (text_scan(text, "%lf", &v) != 1) return 0.0;
    return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A label, the beginning of one, or a choice number written as a number.
int enum_from_text(const char* choices, const char* text, int* value) {
    // Empty text occurs at every position of the list, so without this test it would select the
    // first choice.
    if (!*text || !choices || !std::strstr(choices, ":")) return 0;
    // Labels are tried before numbers, and the first label that begins with the text wins: "ppp"
    // selects 6:ppp-kine. For the same reason "1" in pos2-aralpha selects choice 2, whose label is
    // "1%", and not choice 1.
    for (const char* p = std::strstr(choices, text); p; p = std::strstr(p + 1, text)) {
        // Only an occurrence right after "digit:" is the start of a label. "kine" inside
        // "ppp-kine" fails on the '-', and "estimate" inside "5:est(L:estimate only)" fails
        // because an L stands before the colon. The distance test comes first, so that p[-2] is
        // not read ahead of the list.
        if (p - choices < 2 || p[-1] != ':' || !is_digit(p[-2])) continue;
        // Steps back over the whole number: for "12:vrs-rtk" it starts at the 2 and moves to the
        // 1, giving 12 and not 2.
        const char* digits = p - 2;
        while (digits > choices && is_digit(digits[-1])) digits--;
        *value = int_from_text(digits);
        return 1;
    }
    // No label fits, so the text is tried as a choice number: "9" becomes the key "9:". The cut at
    // 30 characters keeps the key and its colon within the 40 bytes.
    char key[40];
    text_print(key, sizeof key, "%.30s:", text);
    if (const char* p = std::strstr(choices, key)) {
        *value = int_from_text(p);
        return 1;
    }
    // The variable has not been written on this path, so a rejected text leaves the earlier
    // setting in force.
    return 0;
}

// Looks for "9:" to print 9 as "ppp-rtk". The first match counts, so one-digit choices have to
// stand before two-digit ones in a list: value 2 must meet "2:kinematic" before the end of
// "12:vrs-rtk".
int enum_to_text(const char* choices, int value, char* str, size_t size) {
    char key[16];
    text_print(key, sizeof key, "%d:", value);
    const char* p = choices ? std::strstr(choices, key) : nullptr;
    // A value without a label is still written, as its number.
    if (!p) return text_print(str, size, "%d", value);
    p += std::strlen(key);
    // The label ends at a comma or a closing parenthesis, so "5:l1+l5(l2)" prints as "l1+l5(l2".
    // That cut form still reads back as 5, because the beginning of a label is enough for
    // enum_from_text.
    const size_t n = std::strcspn(p, ",)");
    return text_print(str, size, "%.*s", static_cast<int>(n), p);
}

// Blanks around keys and values; line ends, tabs and other control characters at a line's end.
// Bytes above 127 are kept: they are the end of a non-ASCII path.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// The cast is needed where char is signed: a byte above 127 would be negative there, compare below
// the blank and be cut off.
bool is_trailing_junk(char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }

// Shortens s in place by the given test; a string made up only of junk ends empty, which loadopts
// uses to skip blank lines.
void trim_end(char* s, bool (*junk)(char)) {
    size_t n = std::strlen(s);
    while (n > 0 && junk(s[n - 1])) s[--n] = '\0';
}

// Returns a pointer into s and moves nothing; the terminator is no blank, so the scan stops at the
// end of the string.
char* skip_blanks(char* s) {
    while (is_blank(*s)) s++;
    return s;
}

// The braces set each field to zero first, so only defaults other than zero are listed here.
proc_options_t default_proc() {
    proc_options_t p{};
    p.frequency = 3;
    // A sum of the pos1-navsys bits: 25 = 1 + 8 + 16, which is gps, gal and qzs.
    p.navsys = 25;
    // resetsysopts stages the same 15 degrees in elmask_deg, and getsysopts overwrites this field
    // from there, so the two defaults have to be changed together.
    p.elmask = 15.0 * DEG_TO_RAD;
    p.armode = 3;
    p.gloarmode = p.bdsarmode = p.qzsarmode = 1;
    p.aroutcnt = p.arlockcnt = p.arminfix = 5;
    p.armaxdelsat = 2;
    p.niter = 1;
    p.floatcnt = 120;
    p.arminamb = p.arminhold = 5;
    p.maxobsloss = 30.0;
    p.forgetion = p.forgetpva = 0.5;
    p.afgainion = p.afgainpva = 1.0;
    // The table has rows for the first three ratios only; the fourth keeps the value given here
    // unless setsysopts brings in another record.
    const double eratio[4] = {100.0, 100.0, 0.0, 100.0};
    const double err[6] = {0.003, 0.003, 0.0, 1.0, 0.0, 0.0};
    const double std[3] = {30.0, 0.03, 0.3};
    const double prn[8] = {0.0001, 0.001, 0.0001, 0.1, 0.01, 0.0, 0.0, 0.005};
    // Only the first two thresholds have rows, so the third and fourth cannot be set from an
    // options file.
    const double arthres[4] = {3.0, 0.9999, 0.1, 0.0};
    const double rejionno[5] = {4.0, 8.0, 8.0, 0.5, 5.0};
    // Each copy takes its length from the local array, which therefore must not grow beyond the
    // field it fills.
    std::memcpy(p.eratio, eratio, sizeof eratio);
    std::memcpy(p.err, err, sizeof err);
    std::memcpy(p.std, std, sizeof std);
    std::memcpy(p.prn, prn, sizeof prn);
    std::memcpy(p.arthres, arthres, sizeof arthres);
    std::memcpy(p.rejionno, rejionno, sizeof rejionno);
    p.clkstab = 5e-12;
    p.varholdamb = 0.001;
    p.slipthres = 0.05;
    p.rejethres = 20.0;
    p.rejeminsat = 7.0;
    p.maxage = 30.0;
    p.maxageclk = 10.0;
    p.maxageothers = 60.0;
    p.poserrcnt = 10;
    p.rejgdop = 30.0;
    // Choice 2 of the frequency sets, l1+l2. The matching GPS entry stays 0, which has no label
    // and so prints as a number.
    p.posopt[POSOPT_QZS_FREQUENCIES] = 2;
    p.l6mrg = 1;
    return p;
}

sol_options_t default_sol() {
    sol_options_t s{};
    s.solformat = 3;
    s.timendec = 3;
    s.outhead = s.outopt = 1;
    s.outstat = 2;
    // The zeroed record already supplies the terminator behind this one character.
    s.fieldsep[0] = ',';
    return s;
}

// Excluded satellites: "G05 +J01 ..." into one flag per satellite (1 excluded, 2 forced in).
void exclsats_to_flags(const char* text, uint8_t* flags) {
    // Clearing first makes the result depend on this text alone: a satellite dropped from the row
    // loses the flag of an earlier conversion.
    std::memset(flags, 0, SAT_COUNT);
    // strtok_r writes terminators into what it splits, so it works on a copy and the staged row
    // keeps its text for saveopts.
    char buff[OPT_LONG_TEXT_SIZE];
    text_print(buff, sizeof buff, "%s", text);
    char* save = nullptr;
    for (char* tok = strtok_r(buff, " \t", &save); tok; tok = strtok_r(nullptr, " \t", &save)) {
        const int flag = tok[0] == '+' ? 2 : 1;
        const int sat = sat_index_from_text(flag == 2 ? tok + 1 : tok);
        // Satellite numbers start at 1, and 0 means that the token names none; such a token, for
        // example "X99", is passed over and the rest of the row still counts.
        if (!sat) continue;
        // A satellite named twice keeps the flag of its last token: "G05 +G05" ends as 2.
        flags[sat - 1] = static_cast<uint8_t>(flag);
        int prn = 0;
        const int sys = sat_system_of(sat, &prn);
        trace_log(1, "exclude satellite: sys=%2d, prn=%3d, sat=%2d, flag=%d\n", sys, prn, sat, flag);
    }
}

// Writes the satellites in index order, whatever order the row once had: "E11 +J02 G07" comes back
// as "G07 E11 +J02". Unrecognised tokens are gone, since the flags hold no trace of them.
void flags_to_exclsats(const uint8_t* flags, char* text, size_t size) {
    size_t n = 0;
    text[0] = '\0';
    for (int sat = 1; sat <= SAT_COUNT; sat++) {
        if (!flags[sat - 1]) continue;
        char id[8];
        sat_index_to_text(sat, id);
        // The sum relies on text_print returning the length it really stored; with the uncut
        // length, n could pass size and size - n would wrap around.
        n += text_print(text + n, size - n, "%s%s%s", n ? " " : "", flags[sat - 1] == 2 ? "+" : "", id);
    }
}

// "35,35,30" into the nine thresholds of one frequency; empty or missing tokens give 0.
void snr_text_to_mask(const char* text, double* mask) {
    // Thresholds beyond the last token have to be 0 and not left over from an earlier, longer row.
    for (int i = 0; i < SNR_MASK_BINS; i++) mask[i] = 0.0;
    const char* p = text;
    // For "35,35,30" the third token has no comma after it and ends the loop with 35, 35, 30 and
    // six zeros. A tenth token is not read, because the bin count stops the loop.
    for (int i = 0; i < SNR_MASK_BINS && *p; i++) {
        const char* end = std::strchr(p, ',');
        const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        char token[64];
        text_print(token, sizeof token, "%.*s", static_cast<int>(len < 63 ? len : 63), p);
        mask[i] = number_from_text(token);
        if (!end) break;
        p = end + 1;
    }
}

// Writes all the bins as whole numbers, so 37.6 becomes "38" and a row that was empty comes back
// as nine zeros, which convert to the same mask.
void mask_to_snr_text(const double* mask, char* text, size_t size) {
    size_t n = 0;
    text[0] = '\0';
    for (int i = 0; i < SNR_MASK_BINS; i++) {
        n += text_print(text + n, size - n, "%s%.0f", i ? "," : "", mask[i]);
    }
}

// An antenna position row set: llh (degrees, metres) or xyz become the ECEF position with
// source 0; the other types name where the position will come from and leave it unchanged.
void convert_position(int type, const double* staged, double* r, int* source) {
    // geodetic_to_ecef takes radians, so the two angles are converted and the height is passed on
    // in metres. Both coordinate types share source 0, which is why the remaining ones move down
    // by one: single, 2, becomes source 1 and rtcm, 5, becomes 4.
    if (type == 0) {
        const double pos[3] = {staged[0] * DEG_TO_RAD, staged[1] * DEG_TO_RAD, staged[2]};
        geodetic_to_ecef(pos, r);
        *source = 0;
    } else if (type == 1) {
        for (int i = 0; i < 3; i++) r[i] = staged[i];
        *source = 0;
    } else {
        *source = type - 1;
    }
}

// Source 0 does not tell whether the position was entered as llh or xyz, so a position comes back
// as llh either way. For another source the staged coordinates are not written; setsysopts has
// reset them to 0 before.
void position_to_staged(int source, const double* r, int* type, double* staged) {
    if (source != 0) {
        *type = source + 1;
        return;
    }
    double pos[3];
    ecef_to_geodetic(r, pos);
    *type = 0;
    staged[0] = pos[0] * RAD_TO_DEG;
    staged[1] = pos[1] * RAD_TO_DEG;
    staged[2] = pos[2];
}

}  // namespace

const option_entry_t* searchopt(const char* name, const option_entry_t* opts) {
    trace_log(3, "searchopt: name=%s\n", name);
    // Every key contains the empty text, so an empty name would silently set the first row.
    if (!*name) return nullptr;
    for (const option_entry_t* opt = opts; *opt->name; opt++) {
        // The row's key has to contain the name, not the reverse, so a short name works: "elmask"
        // finds pos1-elmask, the first of the keys that hold it.
        if (std::strstr(opt->name, name)) return opt;
    }
    return nullptr;
}

// A line is either taken or refused here: only an enumeration can refuse a text, since numbers
// fall back to 0 and long texts are cut.
int option_from_text(const option_entry_t* opt, const char* text) {
    switch (opt->type) {
        case OPT_TYPE_INT:
            *static_cast<int*>(opt->target) = int_from_text(text);
            return 1;
        case OPT_TYPE_NUMBER:
            *static_cast<double*>(opt->target) = number_from_text(text);
            return 1;
        case OPT_TYPE_TEXT:
            text_print(static_cast<char*>(opt->target), text_capacity(opt), "%s", text);
            return 1;
        case OPT_TYPE_ENUM:
            return enum_from_text(opt->comment, text, static_cast<int*>(opt->target));
        default:
            return 0;
    }
}

int opt2str(const option_entry_t* opt, char* str, size_t size) {
    trace_log(3, "opt2str : name=%s\n", opt->name);
    switch (opt->type) {
        case OPT_TYPE_INT:
            return text_print(str, size, "%d", *static_cast<const int*>(opt->target));
        case OPT_TYPE_NUMBER:
            // Fifteen digits hide the rounding left by the way from degrees to radians and back,
            // so a mask entered as 12.5 is printed as 12.5.
            return text_print(str, size, "%.15g", *static_cast<const double*>(opt->target));
        case OPT_TYPE_TEXT:
            return text_print(str, size, "%s", static_cast<const char*>(opt->target));
        case OPT_TYPE_ENUM:
            return enum_to_text(opt->comment, *static_cast<const int*>(opt->target), str, size);
        default:
            return text_print(str, size, "%s", "");
    }
}

// The key column and "=" take 20 characters, so a value of 7 such as "ppp-rtk" ends at 27 and gets
// three blanks. A value that reaches past column 30 gets no padding, and its comment follows
// directly.
int opt2buf(const option_entry_t* opt, char* buff, size_t size) {
    trace_log(3, "opt2buf : name=%s\n", opt->name);
    // Without room for a terminator nothing may be written, and size - 1 would wrap in the padding
    // test.
    if (size == 0) return 0;
    size_t n = text_print(buff, size, "%-18s =", opt->name);
    n += opt2str(opt, buff + n, size - n);
    if (opt->comment && *opt->comment) {
        while (n < 30 && n + 1 < size) buff[n++] = ' ';
        // The padding has overwritten the terminator that opt2str left, so it is set again before
        // more text is added.
        buff[n] = '\0';
        n += text_print(buff + n, size - n, " # (%s)", opt->comment);
    }
    return static_cast<int>(n);
}

// Changes only the rows whose keys occur in the file. Several files can therefore be loaded one
// over another, later values replacing earlier ones, and a caller that wants defaults beneath
// calls resetsysopts first.
int loadopts(const char* file, const option_entry_t* opts) {
    trace_log(3, "loadopts: file=%s\n", file);
    FILE* fp = open_setting_file(file, kOptionsFileMax);
    if (!fp) {
        trace_log(1, "loadopts: options file open error (%s)\n", file);
        return 0;
    }
    char buff[2048];
    // A line of more than 2047 characters comes in pieces, and each piece is counted and parsed as
    // a line of its own.
    for (int line = 1; std::fgets(buff, sizeof buff, fp); line++) {
        // The cut comes before the value is looked at, so a value cannot contain '#'. It also
        // removes the choice list that saveopts appends.
        if (char* comment = std::strchr(buff, '#')) *comment = '\0';
        trim_end(buff, is_trailing_junk);
        if (!buff[0]) continue;
        // The first "=" divides the line, so a value may hold further ones.
        char* eq = std::strchr(buff, '=');
        if (!eq) {
            std::fprintf(stderr, "invalid option %s (%s:%d)\n", buff, file, line);
            continue;
        }
        *eq = '\0';
        // Only the key needs trimming here, as the end of the value was trimmed together with the
        // line.
        trim_end(buff, is_blank);
        const char* key = skip_blanks(buff);
        const char* value = skip_blanks(eq + 1);
        const option_entry_t* opt = searchopt(key, opts);
        // An unknown key is passed over without a message, unlike a missing "=" or a bad
        // enumeration value.
        if (!opt) continue;
        if (!option_from_text(opt, value)) {
            std::fprintf(stderr, "invalid option value %s (%s:%d)\n", key, file, line);
        }
    }
    std::fclose(fp);
    return 1;
}

// Writes the rows' current values in table order. Staged rows are written as they stand, so
// records changed directly do not show unless setsysopts has rebuilt the rows.
int saveopts(const char* file, const char* mode, const char* comment, const option_entry_t* opts) {
    trace_log(3, "saveopts: file=%s mode=%s\n", file, mode);
    FILE* fp = std::fopen(file, mode);
    if (!fp) {
        trace_log(1, "saveopts: options file open error (%s)\n", file);
        return 0;
    }
    if (comment) std::fprintf(fp, "# %s\n\n", comment);
    char buff[4096];
    for (const option_entry_t* opt = opts; *opt->name; opt++) {
        opt2buf(opt, buff, sizeof buff);
        std::fprintf(fp, "%s\n", buff);
    }
    // A full disk shows only here; the caller must not take a cut file for a saved one.
    const bool failed = std::ferror(fp) != 0;
    // fclose stands first so that the file is closed even after an earlier error; it also flushes
    // the last buffer, which can fail when the earlier writes did not.
    if (std::fclose(fp) != 0 || failed) {
        trace_log(1, "saveopts: options file write error (%s)\n", file);
        return 0;
    }
    return 1;
}

// The staged rows lie outside the three records, so assigning fresh records does not clear them;
// they are reset one by one below.
void resetsysopts() {
    trace_log(3, "resetsysopts:\n");
    OptionsState& o = engine_state().options;
    o.proc = default_proc();
    o.sol = default_sol();
    o.file = file_options_t{};
    o.elmask_deg = 15.0;
    o.arelmask_deg = o.elmaskhold_deg = 0.0;
    for (int i = 0; i < 2; i++) {
        o.postype[i] = 0;
        for (int j = 0; j < 3; j++) o.pos[i][j] = 0.0;
    }
    o.exclsats[0] = '\0';
    for (auto& text : o.snrmask) text[0] = '\0';
}

// Converts inside the shared state and copies afterwards, so even a call with three null pointers
// brings the engine's own records up to date. Repeating it without a load in between gives the
// same result.
void getsysopts(proc_options_t* popt, sol_options_t* sopt, file_options_t* fopt) {
    trace_log(3, "getsysopts:\n");
    OptionsState& o = engine_state().options;
    o.proc.elmask = o.elmask_deg * DEG_TO_RAD;
    o.proc.arelmask = o.arelmask_deg * DEG_TO_RAD;
    o.proc.elmaskhold = o.elmaskhold_deg * DEG_TO_RAD;
    // A position type without coordinates changes only the source; ru and rb then keep what they
    // held before.
    convert_position(o.postype[0], o.pos[0], o.proc.ru, &o.proc.rover_pos_source);
    convert_position(o.postype[1], o.pos[1], o.proc.rb, &o.proc.base_pos_source);
    exclsats_to_flags(o.exclsats, o.proc.exsats);
    for (int f = 0; f < FREQ_SLOTS; f++) snr_text_to_mask(o.snrmask[f], o.proc.snrmask.mask[f]);
    if (popt) *popt = o.proc;
    if (sopt) *sopt = o.sol;
    if (fopt) *fopt = o.file;
}

// The reset comes before the copies, so a null argument leaves that record at its defaults. The
// arguments must not point at the engine's own records, which would be wiped before they are
// copied.
void setsysopts(const proc_options_t* popt, const sol_options_t* sopt, const file_options_t* fopt) {
    trace_log(3, "setsysopts:\n");
    resetsysopts();
    OptionsState& o = engine_state().options;
    if (popt) o.proc = *popt;
    if (sopt) o.sol = *sopt;
    if (fopt) o.file = *fopt;
    // The staged degrees have to follow the new record. If they stayed at the reset value, the
    // next getsysopts would put 15 degrees back in place of the caller's mask.
    o.elmask_deg = o.proc.elmask * RAD_TO_DEG;
    o.arelmask_deg = o.proc.arelmask * RAD_TO_DEG;
    o.elmaskhold_deg = o.proc.elmaskhold * RAD_TO_DEG;
    position_to_staged(o.proc.rover_pos_source, o.proc.ru, &o.postype[0], o.pos[0]);
    position_to_staged(o.proc.base_pos_source, o.proc.rb, &o.postype[1], o.pos[1]);
    flags_to_exclsats(o.proc.exsats, o.exclsats, sizeof o.exclsats);
    for (int f = 0; f < FREQ_SLOTS; f++) {
        mask_to_snr_text(o.proc.snrmask.mask[f], o.snrmask[f], sizeof o.snrmask[f]);
    }
}

}  // namespace korvane::clas
