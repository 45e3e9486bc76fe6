// Sort orders of the engine's record arrays, as comparators for std::qsort: each returns a
// negative, zero or positive value, ascending.
#pragma once

namespace korvane::clas {

// broadcast_eph_t: whole seconds of the reception time, then of the time of ephemeris, then
// satellite index.
int cmp_broadcast_eph(const void* a, const void* b);
// glonass_eph_t: whole seconds of the frame time, then of the time of ephemeris, then satellite.
int cmp_glonass_eph(const void* a, const void* b);
// sbas_eph_t: whole seconds of the frame time, then of the reference time, then satellite.
int cmp_sbas_eph(const void* a, const void* b);
// obs_record_t: time when the two differ by more than 5 ms, then receiver, then satellite.
int cmp_obs(const void* a, const void* b);

}  // namespace korvane::clas
