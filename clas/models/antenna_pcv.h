// Antenna phase-centre models: the ANTEX and NGS readers, the search for a satellite's or a
// receiver antenna type's model, and the range corrections along a line of sight.
//
// An ANTEX antenna block looks like
//     TRM59800.00     NONE                                        TYPE / SERIAL NO
//          0.0    90.0     5.0                                    ZEN1 / ZEN2 / DZEN
//        G01                                                      START OF FREQUENCY
//          1.28     -0.13     66.24                               NORTH / EAST / UP
//        NOAZI    0.00   -0.13   -0.50 ...
// with its labels from column 61; offsets and variations are in millimetres.
#pragma once

#include "clas/records/records_nav.h"

namespace korvane::clas {

// Reads an antenna file into list: ANTEX when its name ends ".atx" or ".ATX", NGS otherwise.
// 1 when the file was read, 0 when it cannot be opened (the list is then unchanged).
int readpcv(const char* file, pcv_list_t* list);
int readantex(const char* file, pcv_list_t* list);
int read_ngs_pcv(const char* file, pcv_list_t* list);

// Appends a copy of pcv, growing the list by 256 records when full. When memory runs out the
// list is emptied (no records, no capacity) with a trace line; it never fails otherwise.
void addpcv(const pcv_record_t* pcv, pcv_list_t* list);

// Frees the list's records and empties it.
void freepcv(pcv_list_t* list);

// A satellite's model valid at time (sat 1-81), or a receiver antenna's (sat 0) by its type
// "NAME [RADOME]": the type with both, else the first that begins with the name (traced). Null
// when none.
const pcv_record_t* searchpcv(int sat, const char* type, gnss_time_t time, const pcv_list_t* list);

// Receiver correction per frequency slot (m): minus the offset (model plus del, east/north/up)
// along the line of sight, plus the variation at the zenith angle when opt is set.
// azel: azimuth and elevation (rad).
void antmodel(const pcv_record_t* pcv, const double* del, const double* azel, int opt, double* dant);

// Satellite correction per frequency slot (m): the variation at the nadir angle (rad).
void antmodel_s(const pcv_record_t* pcv, double nadir, double* dant);

}  // namespace korvane::clas
