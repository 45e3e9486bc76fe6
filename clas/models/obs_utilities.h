// Whether a satellite or an observation takes part in positioning, by option, system and
// broadcast health.
#pragma once

#include "clas/records/records.h"

namespace korvane::clas {

// 1 when the satellite is excluded: no usable ephemeris (svh < 0), excluded by option or
// system, or unhealthy (QZSS ignores its lowest health bit). opt may be null.
int sat_excluded(int sat, int svh, const proc_options_t* opt);

// The same for an observation; a QZSS satellite flagged for single signals keeps the others
// (the flagged slots' phase and range are zeroed) and stays in use.
int obs_sat_excluded(obs_record_t* obs, int svh, const proc_options_t* opt);

// Sorts observations by time (within 5 ms equal), receiver and satellite, drops exact repeats
// of one satellite, receiver and time; returns the number of epochs.
int sortobs(obs_set_t* obs);

// Replaces the code-priority row of frequency number freq (1-7) with pri (cut to 15
// letters) for each system whose bit is in sys; other frequencies do nothing.
void setcodepri(int sys, int freq, const char* pri);

// Reads the reference-position file ("lat lon height name" per line, degrees and metres;
// "%" and "#" start comments) and sets pos to the first station whose name begins with sta
// (latitude and longitude in radians), or to 0, 0, 0 when none does. An unopenable file
// is reported on the error output and leaves pos unchanged.
void readpos(const char* file, const char* sta, double* pos);

// Carrier-smoothed pseudoranges (Hatch filter of length ns) of receivers 1 and 2, run over
// the whole list as one series; a pseudorange is replaced by 0 until ns epochs have been
// smoothed since the start or since the last loss of lock.
void csmooth(obs_set_t* obs, int ns);

}  // namespace korvane::clas
