/*
 * Writes the status text of the positioning engine: a block of comma-separated records per epoch,
 * and separate lines with the correction terms of each satellite. Opening a status file stores the
 * handle, name template, level and time in the engine's positioning state. Each epoch then goes
 * through outsolstat, which first moves to a new file if the GPS day has changed and then writes
 * what the mode, options and level call for. The correction lines go to a file passed by the
 * caller and do not use that state.
 */
#include "clas/filters/solution_status.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/paths.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/models/frames.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

constexpr double kSecondsPerDay = 86400.0;

PositioningState& positioning() { return engine_state().positioning; }

// File names and day changes follow the system clock converted to GPS time, not the time of the
// solution being written.
gnss_time_t gps_now() { return utc_to_gpst(time_now()); }

// Gives 0 to 6, with the week number dropped: 346800 s into the week is day 4.
int gps_day_of_week(gnss_time_t t) { return static_cast<int>(time_to_gps_week(t, nullptr) / kSecondsPerDay); }

// The fixed value of state i: x_fix[i] while i is one of the fixed states, else 0.
double fixed_value(const rtk_state_t* rtk, int i) { return i < rtk->n_fix ? rtk->x_fix[i] : 0.0; }

// State indexes of the RTK layout.
struct RtkLayout {
    // Sizes of the motion, ionosphere and troposphere blocks, which lie in x in this order,
    // followed by the hardware biases. The order and sizes must agree with what rtkinit lays out.
    // With dynamics, 81 ionosphere states and troposphere gradients, the biases start at 9 + 81 +
    // 6 = 96.
    int np, ni, nt;
    explicit RtkLayout(const proc_options_t* opt)
        : np(opt->dynamics ? 9 : 3),
          ni(opt->ionoopt == IONOOPT_EST ? SAT_COUNT : 0),
          nt(opt->tropopt < TROPOPT_EST ? 0 : (opt->tropopt == TROPOPT_EST ? 2 : 6)) {}
    // Satellite numbers start at 1, hence the -1.
    int ion(int sat) const { return np + sat - 1; }
    // rcv is 0 or 1. Each receiver has one state, or three with gradients, and the index returned
    // is that of its first.
    int trop(const proc_options_t* opt, int rcv) const {
        return np + ni + (opt->tropopt == TROPOPT_EST ? rcv : 3 * rcv);
    }
    int hwbias(int f) const { return np + ni + nt + f; }
};

void write_status_lines(const rtk_state_t* rtk, FILE* fp, int level) {
    const proc_options_t* opt = &rtk->opt;
    const solution_t& sol = rtk->sol;
    int week;
    const double tow = time_to_gps_week(sol.time, &week);
    const int stat = sol.stat;
    const bool single = opt->posmode == PMODE_SINGLE;
    // Single point mode and the ionosphere-free combination have one set of residuals per
    // satellite, so they get one $SAT line each instead of one per frequency.
    const int nfreq = single ? 1 : (opt->ionoopt == IONOOPT_IFLC ? 1 : opt->frequency);
    const RtkLayout layout(opt);

    // Single point mode takes the position from sol and writes zeros in the fixed columns; the
    // other modes take the float position from the filter state.
    if (single) {
        solstat_write(fp, "$POS,%d,%.3f,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n", week, tow, stat, sol.rr[0],
                      sol.rr[1], sol.rr[2], 0.0, 0.0, 0.0);
    } else {
        solstat_write(fp, "$POS,%d,%.3f,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n", week, tow, stat, rtk->x[0],
                      rtk->x[1], rtk->x[2], fixed_value(rtk, 0), fixed_value(rtk, 1), fixed_value(rtk, 2));
    }

    // Velocity and acceleration in local east/north/up at the solution position.
    double pos[3], vel[3] = {0}, acc[3] = {0}, velf[3] = {0}, accf[3] = {0};
    ecef_to_geodetic(sol.rr, pos);
    if (opt->dynamics && !single) {
        double xf[6] = {0};
        for (int i = 0; i < 6; i++) {
            const int k = 3 + i;
            // Velocity needs at least 6 fixed states and acceleration 9. A smaller fixed block
            // leaves zeros instead of reading past the end of x_fix.
            if ((i < 3 && rtk->n_fix >= 6) || (i >= 3 && rtk->n_fix >= 9)) xf[i] = rtk->x_fix[k];
        }
        ecef_to_local(pos, rtk->x + 3, vel);
        ecef_to_local(pos, rtk->x + 6, acc);
        ecef_to_local(pos, xf, velf);
        ecef_to_local(pos, xf + 3, accf);
    } else {
        // Without dynamics x holds no velocity states, so the solution's own velocity is used;
        // acceleration and the fixed columns stay zero.
        ecef_to_local(pos, sol.rr + 3, vel);
    }
    solstat_write(fp, "$VELACC,%d,%.3f,%d,%.4f,%.4f,%.4f,%.5f,%.5f,%.5f,%.4f,%.4f,%.4f,%.5f,%.5f,%.5f\n",
                  week, tow, stat, vel[0], vel[1], vel[2], acc[0], acc[1], acc[2], velf[0], velf[1], velf[2],
                  accf[0], accf[1], accf[2]);

    solstat_write(fp, "$CLK,%d,%.3f,%d,%d,%.3f,%.3f,%.3f,%.3f\n", week, tow, stat, 1, sol.dtr[0] * 1e9,
                  sol.dtr[1] * 1e9, sol.dtr[2] * 1e9, sol.dtr[3] * 1e9);

    if (!single) {
        // The block exists only when the ionosphere is estimated; otherwise ni is 0 and these
        // indexes would fall on other states.
        if (opt->ionoopt == IONOOPT_EST) {
            for (int sat = 1; sat <= SAT_COUNT; sat++) {
                const sat_status_t& ss = rtk->sat_status[sat - 1];
                if (!ss.spp_used) continue;
                char id[16];
                sat_index_to_text(sat, id);
                const int j = layout.ion(sat);
                solstat_write(fp, "$ION,%d,%.3f,%d,%s,%.1f,%.1f,%.4f,%.4f\n", week, tow, stat, id,
                              ss.azel[0] * kRadToDeg, ss.azel[1] * kRadToDeg, rtk->x[j], fixed_value(rtk, j));
            }
        }
        if (opt->tropopt == TROPOPT_EST || opt->tropopt == TROPOPT_ESTG) {
            for (int r = 0; r < 2; r++) {
                const int j = layout.trop(opt, r);
                solstat_write(fp, "$TROP,%d,%.3f,%d,%d,%.4f,%.4f\n", week, tow, stat, r + 1, rtk->x[j],
                              fixed_value(rtk, j));
            }
        }
        if (opt->gloarmode == 2) {
            // Capped at two because the layout holds two bias states, even with three frequencies.
            for (int f = 0; f < nfreq && f < 2; f++) {
                const int j = layout.hwbias(f);
                solstat_write(fp, "$HWBIAS,%d,%.3f,%d,%d,%.4f,%.4f\n", week, tow, stat, f + 1, rtk->x[j],
                              fixed_value(rtk, j));
            }
        }
    }

    // Level 1 ends here, as does an epoch without a solution; the satellite lines need level 2.
    if (stat == SOLQ_NONE || level < 2) return;
    for (int sat = 1; sat <= SAT_COUNT; sat++) {
        const sat_status_t& ss = rtk->sat_status[sat - 1];
        if (!ss.spp_used) continue;
        char id[16];
        sat_index_to_text(sat, id);
        for (int f = 0; f < nfreq; f++) {
            // The stored signal strength is in quarter units, so 180 prints as 45. Only the two
            // lowest bits of the slip flags are written.
            solstat_write_sat(fp, week, tow, id, f + 1, ss.azel[0] * kRadToDeg, ss.azel[1] * kRadToDeg,
                              ss.code_resid[f], ss.phase_resid[f], ss.vsat[f], ss.snr[f] * 0.25, ss.fix[f],
                              ss.slip[f] & 3, ss.lock[f], static_cast<int>(ss.outc[f]),
                              static_cast<int>(ss.slip_count[f]), static_cast<int>(ss.reject_count[f]));
        }
    }
}

}  // namespace

void solstat_write(FILE* fp, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    text_vprint_file(fp, format, ap);
    va_end(ap);
}

// Fixes the column order of a $SAT line in one place. Angles come in degrees and snr already
// scaled, as the caller above passes them.
void solstat_write_sat(FILE* fp, int week, double tow, const char* id, int slot, double az, double el,
                       double code_resid, double phase_resid, int vsat, double snr, int fix, int slip,
                       int lock, int outc, int slip_count, int reject_count) {
    text_print_file(fp, "$SAT,%d,%.3f,%s,%d,%.1f,%.1f,%.4f,%.4f,%d,%.0f,%d,%d,%d,%d,%d,%d\n", week, tow, id,
                    slot, az, el, code_resid, phase_resid, vsat, snr, fix, slip, lock, outc, slip_count,
                    reject_count);
}

// Returns snprintf's count, which is size or more when the line was cut. pos is latitude and
// longitude in radians, printed in degrees, followed by the height.
int format_osrres(char* buf, std::size_t size, int ch, double tow, int sys, int prn, const osr_record_t* osr,
                  const double* pos) {
    const osr_record_t& r = *osr;
    return std::snprintf(
        buf, size,
        "OSRRES(ch%d),%.1f,%d,%d,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,"
        "%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.9f,%.9f,%.3f\n",
        ch, tow, sys, prn, r.pbias[0], r.pbias[1], r.pbias[2], r.cbias[0], r.cbias[1], r.cbias[2], r.trop,
        r.iono, r.ant_corr[0], r.ant_corr[1], r.ant_corr[2], r.shapiro, r.windup[0], r.windup[1], r.windup[2],
        r.iono_comp[0], r.iono_comp[1], r.iono_comp[2], r.sis, r.cpc[0], r.cpc[1], r.cpc[2], r.prc[0],
        r.prc[1], r.prc[2], r.orbit_los, r.clock_term, pos[0] * kRadToDeg, pos[1] * kRadToDeg, pos[2]);
}

void log_osrres_epoch(FILE* fp, const obs_record_t* obs, const osr_record_t* osr, int n, const double* pos) {
    // A null file means that no log is wanted.
    if (!fp) return;
    for (int i = 0; i < n; i++) {
        // A zero modelled phase or code in the first slot marks a satellite without a usable
        // correction, and it gets no line.
        if (osr[i].model_phase[0] == 0.0 || osr[i].model_code[0] == 0.0) continue;
        int prn = 0;
        const int sys = sat_system_of(obs[i].sat, &prn);
        char line[1024];
        format_osrres(line, sizeof line, 0, time_to_gps_week(obs[i].time, nullptr), sys, prn, osr + i, pos);
        // The epoch's lines carry no channel: the columns from the first comma on are the same.
        const char* columns = std::strchr(line, ',');
        // Turns "OSRRES(ch0),346800.0,..." into "OSRRES,346800.0,...", so the channel 0 passed
        // above never shows.
        if (columns) text_print_file(fp, "OSRRES%s", columns);
    }
}

// Returns 1 when the file is open, 0 on failure or for a level of zero or less. No 0 return
// touches a status file that is already open.
int rtkopenstat(const char* file, int level) {
    trace_log(3, "rtkopenstat: file=%s level=%d\n", file, level);
    if (level <= 0) return 0;
    PositioningState& state = positioning();
    const gnss_time_t now = gps_now();
    char path[kPathSize];
    // An expansion that does not fit (or a time keyword left unexpanded) is a failed open.
    if (std::strlen(file) >= sizeof state.stat_template || reppath(file, path, now, "", "") < 0) {
        trace_log(1, "rtkopenstat: file open error path=%s\n", file);
        return 0;
    }
    FILE* fp = create_private_file(path, "w");
    if (!fp) {
        trace_log(1, "rtkopenstat: file open error path=%s\n", path);
        return 0;
    }
    // Replaces the earlier file only now that the new one exists, so a failed open keeps the old
    // handle, template and level together.
    state.stat_file.reset(fp);
    std::memcpy(state.stat_template, file, std::strlen(file) + 1);
    state.stat_level = level;
    // The starting point for the day comparison in swapsolstat.
    state.stat_time = now;
    return 1;
}

// May be called with no file open. Clearing the level as well as the handle makes later outsolstat
// calls return at once.
void rtkclosestat() {
    trace_log(3, "rtkclosestat:\n");
    PositioningState& state = positioning();
    state.stat_file.reset();
    state.stat_template[0] = '\0';
    state.stat_level = 0;
}

void swapsolstat() {
    PositioningState& state = positioning();
    const gnss_time_t now = gps_now();
    if (gps_day_of_week(now) == gps_day_of_week(state.stat_time)) return;
    // Stored before the attempt, so a template without keywords or a failed open is not tried
    // again on every epoch of the day.
    state.stat_time = now;
    char path[kPathSize];
    // Zero means nothing was replaced, a positive value that path holds the new name, and a
    // negative one that the expansion failed and path must not be used.
    const int replaced = reppath(state.stat_template, path, now, "", "");
    if (replaced == 0) return;  // no time keyword: the same file for good
    // Closed before the new file is created, because the new name can equal the old one and
    // opening with "w" truncates. If the open then fails, the handle stays null and output stops
    // until the next rtkopenstat.
    state.stat_file.reset();
    FILE* fp = replaced > 0 ? create_private_file(path, "w") : nullptr;
    if (!fp) {
        trace_log(2, "swapsolstat: file open error path=%s\n", replaced > 0 ? path : state.stat_template);
        return;
    }
    state.stat_file.reset(fp);
    trace_log(3, "swapsolstat: path=%s\n", path);
}

void outsolstat(rtk_state_t* rtk) {
    PositioningState& state = positioning();
    if (state.stat_level <= 0 || !state.stat_file) return;
    trace_log(3, "outsolstat:\n");
    swapsolstat();
    // Checked again because the swap may have closed the old file without being able to open the
    // new one.
    if (!state.stat_file) return;
    write_status_lines(rtk, state.stat_file.get(), state.stat_level);
}

}  // namespace korvane::clas
