// Reading RINEX 2.xx and 3.xx observation, navigation and clock files into the engine's
// records: headers, observation epochs with their choice of signals, navigation and clock
// bodies, whole files (plain or compressed) and a streaming reader that hands out one epoch
// or one ephemeris per call.
#pragma once

#include <cstdint>
#include <cstdio>

#include "clas/records/records.h"

namespace korvane::clas {

// Observation types per system slot (0 GPS, 1 GLONASS, 2 Galileo, 3 QZSS, 4 SBAS, 5 BeiDou):
// three-character codes ("C1C"), the first empty entry ends a list (63 types at most).
constexpr int RNX_SYSTEMS = 6;
constexpr int RNX_TYPES = 64;
constexpr int RNX_EPOCH_RECORDS = 1024;  // records one epoch can give
constexpr int RNX_LINE = 1028;           // line buffer; longer lines are read in pieces
using rinex_obs_types_t = char[RNX_SYSTEMS][RNX_TYPES][4];

// Time system codes of a file.
constexpr int RNX_TSYS_GPS = 0, RNX_TSYS_UTC = 1, RNX_TSYS_GAL = 3, RNX_TSYS_QZS = 4, RNX_TSYS_BDS = 5;

// Which observation type fills which slot of a record, for one system.
struct signal_index_t {
    int n;                    // types of the system
    int frq[RNX_TYPES];       // frequency number (BeiDou: B2b counted as 2, B3 as 3)
    int pos[RNX_TYPES];       // slot 0-2, -1 when not stored
    uint8_t pri[RNX_TYPES];   // code priority, 0 = not wanted
    uint8_t type[RNX_TYPES];  // 0 pseudorange, 1 carrier phase, 2 Doppler, 3 signal strength
    uint8_t code[RNX_TYPES];  // observation code number, 0 = unknown
    double shift[RNX_TYPES];  // cycles added to carrier phase
};

// The streaming reader: one header, then one epoch or one ephemeris per input_rnxctr call.
// Holds a nav_data_t, so it lives on the heap.
struct rinex_ctl_t {
    gnss_time_t time;  // last epoch or ephemeris delivered
    double ver;
    char type;
    int sys;   // system bit, 0 mixed
    int tsys;  // time system code
    rinex_obs_types_t tobs;
    obs_set_t obs;   // the last epoch (room for 1024 records)
    nav_data_t nav;  // newest ephemeris per satellite index (81 slots)
    station_info_t sta;
    int ephsat;     // satellite of the last ephemeris delivered
    char opt[256];  // reader options
};

// ---- Navigation and clock bodies ----

// System bits selected by "-SYS=<letters>" (G R E J S C); 255 without the option.
int system_mask_from_options(const char* opt);
// One navigation record. type: 0 broadcast (eph filled), 1 GLONASS, 2 SBAS. 1 decoded,
// 0 skipped, -1 end of file.
int readrnxnavb(FILE* fp, const char* opt, double ver, int sys, int* type, broadcast_eph_t* eph,
                glonass_eph_t* geph, sbas_eph_t* seph);
// The navigation body appended to nav; 1 when any ephemeris table holds records.
int readrnxnav(FILE* fp, const char* opt, double ver, int sys, nav_data_t* nav);
// The clock body appended to nav's clock table; 1 when it holds an epoch, 0, -1 no memory.
int readrnxclk(FILE* fp, const char* opt, int index, nav_data_t* nav);
// Sorts the clock table and merges epochs of one time (later files' non-zero values win).
int combpclk(nav_data_t* nav);
int compare_precise_clocks(const pclk_record_t* a, const pclk_record_t* b);

// ---- Headers ----

// Reads a header up to "END OF HEADER": 1, else 0. nav and sta may be null.
int readrnxh(FILE* fp, double* ver, char* type, int* sys, int* tsys, rinex_obs_types_t tobs, nav_data_t* nav,
             station_info_t* sta);
// RINEX 2 type ("C1", "P2", "L1") to the RINEX 3 code of a system, or three blanks.
void convcode(double ver, int sys, const char* str, char* type);

// ---- Observation epochs ----

void build_signal_index(int sys, const char* opt, const char (*tobs)[4], signal_index_t* ind);
// One epoch into data (RNX_EPOCH_RECORDS records): the records stored, -1 at end of file
// (a partial epoch is dropped).
int read_obs_epoch(FILE* fp, const char* opt, double ver, const rinex_obs_types_t tobs, int* flag,
                   obs_record_t* data);

// ---- Files ----

int readrnx(const char* file, int rcv, const char* opt, obs_set_t* obs, nav_data_t* nav, station_info_t* sta);
int readrnxt(const char* file, int rcv, gnss_time_t ts, gnss_time_t te, double tint, const char* opt,
             obs_set_t* obs, nav_data_t* nav, station_info_t* sta);
int readrnxc(const char* file, nav_data_t* nav);
int readrnxfile(const char* file, gnss_time_t ts, gnss_time_t te, double tint, const char* opt, int flag,
                int index, char* type, obs_set_t* obs, nav_data_t* nav, station_info_t* sta);
int readrnxfp(FILE* fp, gnss_time_t ts, gnss_time_t te, double tint, const char* opt, int flag, int index,
              char* type, obs_set_t* obs, nav_data_t* nav, station_info_t* sta);
// "G%2d", "E%2d" or "J%2d" (PRN - 192) of a satellite index: 1, or 0 and nothing written.
int rinex_sat_id(int sat, char* id);

// Appends one record, growing the set (a failure empties it): 1, or -1.
int addobsdata(obs_set_t* obs, const obs_record_t* data);

int init_rnxctr(rinex_ctl_t* rnx);
void free_rnxctr(rinex_ctl_t* rnx);
int open_rnxctr(rinex_ctl_t* rnx, FILE* fp);
int input_rnxctr(rinex_ctl_t* rnx, FILE* fp);

// Shared by the readers: one line into buff (RNX_LINE), CRLF read as LF; null at end.
char* rinex_line(char* buff, FILE* fp);
// Satellite index of the id of n characters at p ("G05", "G 5", " 5"); 0 without one.
int rinex_sat_field(const char* p, int n);
// The text from column index i of a line, or its end when the line is shorter.
const char* rinex_at(const char* buff, int i);
// n characters from p into out with trailing blanks and line ends removed.
void rinex_field_text(char* out, const char* p, int n);
// A field read as an int, 0 when it is not a finite number within the int range.
int rinex_int(double v);

}  // namespace korvane::clas
