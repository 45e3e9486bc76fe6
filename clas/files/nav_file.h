// A plain text file of broadcast ephemerides with the GPS ionosphere and UTC parameters, and
// the de-duplication of the navigation lists.
#pragma once

#include "clas/records/records.h"

namespace korvane::clas {

// Writes one line per ephemeris slot with a reception time, then the "IONUTC," line. Times
// are whole seconds since 1970 (64-bit); the week is not written. 1 written, 0 when the
// file could not be opened or written.
int savenav(const char* file, const nav_data_t* nav);

// Reads a file written by savenav into the slots of nav (by satellite index; the week stays
// 0). Lines that are not complete, or whose satellite has no slot, are skipped and leave the
// slot as it was; a trailing CR is dropped. 1 read, 0 when the file could not be opened.
int loadnav(const char* file, nav_data_t* nav);

// Sorts the broadcast, GLONASS and SBAS ephemeris lists by reception time, drops repeats of
// one satellite and issue, shrinks the storage and sets the carrier wavelengths of every
// satellite.
void uniqnav(nav_data_t* nav);

}  // namespace korvane::clas
