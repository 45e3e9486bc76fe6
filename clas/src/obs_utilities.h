// Whether a satellite or an observation takes part in positioning, by option, system and
// broadcast health.
#pragma once

#include "clas/src/records.h"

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

}  // namespace korvane::clas
