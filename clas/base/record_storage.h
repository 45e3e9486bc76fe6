// Storage that the engine's readers own in their control records.
#pragma once

#include "clas/records/records_base.h"
#include "clas/records/records_nav.h"

namespace korvane::clas {

// Releases an observation set's records and a navigation record's broadcast ephemerides (GPS-like,
// GLONASS, SBAS), each array grown as a reader met more, and zeroes their counts and capacities.
void free_obs_nav(obs_set_t* obs, nav_data_t* nav);

}  // namespace korvane::clas
