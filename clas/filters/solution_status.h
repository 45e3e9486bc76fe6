// The solution status file: per-epoch filter internals (states, clocks, atmosphere, hardware
// biases, per-satellite status) as text lines for offline analysis. Opened once with a level;
// a file name with time keywords moves to a new file at each GPS day change.
#pragma once

#include <cstddef>
#include <cstdio>

#include "clas/records/records_filter.h"
#include "clas/records/records_nav.h"

namespace korvane::clas {

// Opens the status file (name expanded for the current GPS time, truncated) at level 1 (states)
// or 2 (states and satellites). 1 when open; 0 for a level of 0 or less or a failed open.
int rtkopenstat(const char* file, int level);
void rtkclosestat();

// At a GPS day change since the last open, a name with time keywords is reopened under its new
// expansion. A failed reopen leaves no file until rtkopenstat is called again.
void swapsolstat();

// The two writers every status line goes through ("C" locale, LF endings); write errors are
// ignored. The second carries the satellite line's format itself.
void solstat_write(FILE* fp, const char* format, ...) __attribute__((format(printf, 2, 3)));
void solstat_write_sat(FILE* fp, int week, double tow, const char* id, int slot, double az, double el,
                       double code_resid, double phase_resid, int vsat, double snr, int fix, int slip,
                       int lock, int outc, int slip_count, int reject_count);

// The OSRRES line of one satellite into buf (always terminated; the length it would have had).
// pos is the rover's geodetic position (rad, rad, m).
int format_osrres(char* buf, std::size_t size, int ch, double tow, int sys, int prn, const osr_record_t* osr,
                  const double* pos);
// One OSRRES line per record of the epoch whose slot-0 modelled phase and code are both set:
// GPS seconds of week, system bit and PRN, the correction terms and the rover's geodetic position
// pos (rad, rad, m). Nothing without a file.
void log_osrres_epoch(FILE* fp, const obs_record_t* obs, const osr_record_t* osr, int n, const double* pos);

}  // namespace korvane::clas
