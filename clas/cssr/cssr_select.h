// The per-epoch choice of one consistent correction set per channel: the CLAS network whose
// orbit, clock, biases and atmosphere lie close together in time, with the 30-second base biases
// merged in, published into the channel's selected set and copied from there into the
// navigation data. Beside it the per-epoch grid status check that marks which grid points are
// usable, and the backup of the last good set with the change detection that tells the filters
// when the correction source moved.
//
// Everything works on the current correction channel unless a channel is named, and lives in
// the engine-wide state (CssrState::selection), so a new engine context starts without sets,
// backups or previous change-check values.
#pragma once

#include "clas/cssr/cssr_bank.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/records/records.h"

namespace korvane::clas {

constexpr int SELECTION_KINDS = 6;  // t0/udi/iod/present: 0 orbit, 1 clock, 4 code bias, 5 phase bias

struct cssr_selection_t {
    stec_record_t stec_entries[GRID_POINTS][SAT_COUNT];
    stec_grid_point_t stec_gp[GRID_POINTS];
    trop_record_t trop_entries[GRID_POINTS];
    trop_grid_point_t trop_gp[GRID_POINTS];
    double cbias[SAT_COUNT][CSSR_BIAS_POSITIONS];  // m, by position
    double pbias[SAT_COUNT][CSSR_BIAS_POSITIONS];
    int code[SAT_COUNT][CSSR_BIAS_POSITIONS];  // observation code at each position, 0 empty
    double deph[3][SAT_COUNT];                 // radial, along-track, cross-track (m)
    int iode[SAT_COUNT];
    double dclk[SAT_COUNT];  // C0 (m)
    gnss_time_t t0[SAT_COUNT][SELECTION_KINDS];
    double udi[SAT_COUNT][SELECTION_KINDS];
    int iod[SAT_COUNT][SELECTION_KINDS];
    int present[SAT_COUNT][SELECTION_KINDS];
    gnss_time_t obs_time, orbit_time, clock_time, cbias_time, trop_time;
    int facility;
    int gridnum;
    int network;
    int valid;
};

// The engine-wide sets, merged bias copies, backups and change-check memory; on the heap
// (CssrState::selection), created on first use.
struct CssrSelection {
    cssr_selection_t current[CORR_CHANNELS];
    cssr_selection_t backup[CORR_CHANNELS];
    grid_select_t backup_grid[CORR_CHANNELS];
    // Merged code and phase bias copies: two for the candidate being scored, two for the best
    // so far; which is which moves by index, never by copy.
    cssr_bias_slot_t merged[4];
    int prev_delivery[CORR_CHANNELS] = {-1, -1};
    int prev_pattern[CORR_CHANNELS] = {-1, -1};
    int prev_facility[CORR_CHANNELS] = {-1, -1};
    int prev_network[CORR_CHANNELS] = {-1, -1};
};

CssrSelection& cssr_selection();
// The current set of channel ch.
cssr_selection_t& current_cssr_selection(int ch);

// Points every grid record of the set at its own storage.
void link_selection_grids(cssr_selection_t* set);

// Chooses and publishes the set of channel 0, and of channel 1 when merge is nonzero; 1 when a
// set was published for a channel, 0 when none was or a bank is not ready.
int select_close_cssr(gnss_time_t time, int network, int merge);
// Copies satellite sat's selected orbit, clock and biases of channel ch into r.
void update_global_cssr(ssr_sat_t* r, int sat, int ch);
// Facility of channel ch's current set plus 1.
int current_facility(int ch);

// The grid status check of the current channel when mode is 5 (the first two are not used).
void update_cssr_grid_status(const void* unused1, const void* unused2, gnss_time_t time, int mode);
void check_cssr_grid_status(gnss_time_t time);
// All fast-fix flags of the current channel to 1.
void set_cssr_valid_flags();
// Grid point g of channel ch's current set at pos (lat, lon in rad, height m), emptied.
void set_selection_grid_pos(const double* pos, int g, int ch);

// Over the first gridnum STEC grid records of the set: records listing sat, its entries and
// their latest time (zero when none).
void count_selected_stec_entries(const cssr_selection_t* set, int sat, int* grids, int* entries,
                                 gnss_time_t* latest);

// Audit, change detection and backup.
void bank_audit_local(nav_data_t* nav, int merge);
void check_cssr_facility_change(nav_data_t* nav, int network, int merge);
void save_backup_cssr(const grid_select_t* grid, int merge);
int backup_cssr_is_fresh(gnss_time_t time, int merge);
void restore_current_cssr(gnss_time_t time, grid_select_t* grid, int merge);
void clear_cssr_selection();
gnss_time_t backup_cssr_latest_time(int ch);

}  // namespace korvane::clas
