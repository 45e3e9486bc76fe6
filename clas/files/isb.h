// Inter-system biases between receivers of different makes and the quarter-cycle phase
// shifts of L2C: the tables kept in the navigation data, their readers and the lookups of the
// residual step.
#pragma once

#include "clas/records/records.h"

namespace korvane::clas {

// The six ISB values (frequency slots 0-2 x phase, code; m) of a system for one receiver:
// zeros unless pos2-isb is 1 and the system is GPS, Galileo or QZSS.
void isb_for_system(int sys, const proc_options_t* opt, const nav_receiver_t* rcv, double* out);

// The built-in per-PRN pair of the receiver type "TPS NETG5" (matched exactly), negated; 0
// for any other type. Satellites of other systems leave out unchanged.
int isb_by_prn(int sat, const char* rectype, double* out);

// Reads ISB tables (wildcards) into nav after clearing the code biases and the table; 1, or 0
// when the file list cannot be had. Format errors go to the trace and the error output.
int readisb(const char* file, nav_data_t* nav);
// Appends a record; when memory runs out the table is freed and emptied.
void addisbdata(nav_data_t* nav, const isb_record_t* data);
// Fills the bias blocks of rover and base from the table.
void setisb(const nav_data_t* nav, const char* rovtype, const char* basetype, nav_receiver_t* rov,
            nav_receiver_t* base);

// Reads the L2C phase-shift table; 0, or -1 on an open, title, format or size error.
int readL2C(const char* file, nav_data_t* nav);

}  // namespace korvane::clas
