// The option table row and the three option records the engine hands to its filters, its
// solution output and its file readers. Fields are named after the option key that sets them.
#pragma once

#include "clas/records/records_base.h"
#include "clas/records/records_nav.h"

namespace korvane::clas {

// Value types of an option table row.
constexpr int OPT_TYPE_INT = 0, OPT_TYPE_NUMBER = 1, OPT_TYPE_TEXT = 2, OPT_TYPE_ENUM = 3;

// One named option: the table ends with a row whose name is empty.
struct option_entry_t {
    const char* name;
    int type;
    void* target;         // int, double or char buffer set by the row
    const char* comment;  // unit, or the enumeration choices "n:label,..."
};

// Extended receiver error model.
struct exterr_t {
    int ena[4];         // [0] code, [1] phase, [2] exterr-ena3, [3] spare switch
    double cerr[4][6];  // code-error table by system row (m)
    double perr[4][6];  // phase-error table by system row (m)
    double gpsglob[3];  // exterr-gpsglobL1, L2, L5 (m)
    double gloicb[3];   // exterr-gloicbL1, L2, L5 (cm/ch)
};

// The pos1-posopt1..13 switches: pos1-posoptN is posopt[N - 1]. Every read goes through these
// names; a bare number was read one slot off before.
enum PosOpt : int {
    POSOPT_SAT_ANTENNA = 0,         // pos1-posopt1: satellite antenna phase-centre model
    POSOPT_RCV_ANTENNA = 1,         // pos1-posopt2: receiver antenna phase-centre variation
    POSOPT_WINDUP = 2,              // pos1-posopt3: phase wind-up
    POSOPT_ECLIPSE = 3,             // pos1-posopt4: eclipsing satellites excluded
    POSOPT_RAIM_FDE = 4,            // pos1-posopt5: RAIM fault exclusion of the single point solution
    POSOPT_IONO_DRIFT = 5,          // pos1-posopt6: ionospheric drift compensation (1 ssr, 2 meas)
    POSOPT_PARTIAL_AR = 6,          // pos1-posopt7: partial ambiguity resolution
    POSOPT_SHAPIRO = 7,             // pos1-posopt8: the Shapiro delay
    POSOPT_NO_QZS_REFERENCE = 8,    // pos1-posopt9: with pos2-qzsarmode 2, no QZSS reference satellite
    POSOPT_NO_IODE_CONTINUITY = 9,  // pos1-posopt10: no IODE continuity adjustment, a bias window
    POSOPT_GPS_FREQUENCIES = 10,    // pos1-posopt11: GPS frequency combination
    POSOPT_UNUSED_12 = 11,          // pos1-posopt12: read and kept, used by nothing
    POSOPT_QZS_FREQUENCIES = 12,    // pos1-posopt13: QZSS frequency combination
    POSOPT_COUNT = 13,
};

// Processing options, in the order the filters expect them.
struct proc_options_t {
    int posmode;    // pos1-posmode
    int soltype;    // pos1-soltype
    int frequency;  // pos1-frequency: number of frequencies
    int navsys;     // pos1-navsys: system bit mask
    double elmask;  // pos1-elmask, rad
    snr_mask_t snrmask;
    int sateph;
    int armode;
    int gloarmode;
    int bdsarmode;
    int qzsarmode;
    int aroutcnt;
    int arlockcnt;
    int arminfix;
    int armaxdelsat;
    int ionoopt;
    int tropopt;
    int dynamics;
    int tidecorr;
    int niter;
    int netnum;
    int regularly;
    int epochtoretry;
    int retrycnt;
    int gridsel;
    int floatcnt;
    int isbbyprn;
    int timeinterp;        // misc-timeinterp
    int sbasatsel;         // misc-sbasatsel
    int rover_pos_source;  // 0 given, 1 single, 2 position file, 3 RINEX header, 4 RTCM
    int aralpha;
    int base_pos_source;  // as rover_pos_source, from ant2-postype
    int arminamb;
    int arminhold;
    int statextd;
    double maxobsloss;
    double forgetion;
    double forgetpva;
    double afgainion;
    double afgainpva;
    int prnadpt;
    double eratio[4];  // stats-eratio1-3, then the leading code error factor (100)
    double err[6];     // errphase, errphaseel, errphasebl, errdoppler, erriono, errtrop
    double std[3];     // stdbias, stdiono, stdtrop
    double prn[8];     // prnbias, prniono, prntrop, prnaccelh, prnaccelv, prnposith,
                       // prnpositv, prnionomax
    double clkstab;
    double arthres[4];  // arthres, arthres2, 0.1, 0
    double arelmask;    // rad
    double elmaskhold;  // rad
    double maxpdopar;
    double maxpdophold;
    int refdop;
    double varholdamb;
    double slipthres;
    double rejethres;
    double rejeminsat;
    double maxage;
    double maxageclk;
    double maxageothers;
    double rejionno[5];
    double rejdiffpse;
    int poserrcnt;
    double rejgdop;
    double baselen;
    double basesig;
    double ru[3];  // rover position, ECEF m
    double rb[3];  // base position, ECEF m
    char anttype[2][64];
    double antdel[2][3];  // east, north, up (m)
    pcv_record_t pcvr[2];
    uint8_t exsats[SAT_COUNT];  // 0 by system and health, 1 excluded, 2 included
    char rnxopt[2][256];
    int posopt[POSOPT_COUNT];
    int syncsol;
    double odisp[2][BLQ_VALUES];  // ocean loading of rover and base
    exterr_t exterr;
    char rectype[2][64];  // pos1-rectype, pos2-rectype
    int isb;
    int phasshft;
    double tconstiono;
    int l6mrg;
    double known_pos[3];  // latitude, longitude (rad), height (m); zero when none
};

// Solution-output options.
struct sol_options_t {
    int solformat;
    int timesys;
    int timeform;
    int timendec;
    int degform;
    int outhead;
    int outopt;
    int datum;  // 0 WGS84
    int height;
    int geoid;
    int solstatic;
    int outstat;
    int trace;  // trace level set by the host
    double nmeaintv[2];
    char fieldsep[64];
    char prog[64];
};

constexpr int OPT_PATH_SIZE = 1024;

// Data-file paths.
struct file_options_t {
    char satantfile[OPT_PATH_SIZE];
    char rcvantfile[OPT_PATH_SIZE];
    char staposfile[OPT_PATH_SIZE];
    char geoidfile[OPT_PATH_SIZE];
    char ionofile[OPT_PATH_SIZE];
    char dcbfile[OPT_PATH_SIZE];
    char eopfile[OPT_PATH_SIZE];
    char blqfile[OPT_PATH_SIZE];
    char tempdir[OPT_PATH_SIZE];
    char geexefile[OPT_PATH_SIZE];
    char solstatfile[OPT_PATH_SIZE];
    char tracefile[OPT_PATH_SIZE];
    char isbfile[OPT_PATH_SIZE];
    char phacycfile[OPT_PATH_SIZE];
    char cssrgridfile[OPT_PATH_SIZE];
};

KORVANE_CLAS_C_RECORD(option_entry_t);
KORVANE_CLAS_C_RECORD(exterr_t);
KORVANE_CLAS_C_RECORD(proc_options_t);
KORVANE_CLAS_C_RECORD(sol_options_t);
KORVANE_CLAS_C_RECORD(file_options_t);

}  // namespace korvane::clas
