// The CLAS grid: the table of grid-point positions per network read from the grid definition
// file, the choice of the network and the up to four grid points that surround a rover with
// their interpolation weights, the interpolation of the troposphere and STEC values of the
// chosen points to the rover, and the adders with which the selected correction set fills the
// grid points' lists.
//
// The table, its version, the usability flags and the search state are engine-wide.
#pragma once

#include <cstdint>

#include "clas/records/cssr_state.h"
#include "clas/records/records.h"

namespace korvane::clas {

constexpr int GRID_NETWORKS = CLAS_NETWORKS;               // rows 0-31; row 0 is never searched
constexpr int GRID_POINTS = CLAS_GRID_POINTS;              // points of one network
constexpr int GRID_CANDIDATES = 20;                        // candidates kept per channel
constexpr double GRID_UNSET = -1.0;                        // latitude, longitude and height of an unset point
constexpr double STEC_DELAY_FACTOR = 0.20837797430705987;  // m per TECU (40.3e16 / (f1 f2))

struct grid_definition_t {
    double pos[GRID_NETWORKS][GRID_POINTS][3];  // latitude, longitude (deg), ellipsoidal height (m)
    int count[GRID_NETWORKS];                   // points of each network, in file order
};

// One entry of a channel's candidate list.
struct grid_candidate_t {
    double lat, lon, hgt;  // deg, deg, m
    double dist;           // m, at least 1
    int network;
    int index;
};

// The engine-wide grid state; lives on the heap (CssrState::grid), created on first use.
struct CssrGrid {
    grid_definition_t def;
    int version = 2;
    uint8_t usable[CORR_CHANNELS][GRID_NETWORKS][GRID_POINTS] = {};
    grid_candidate_t cand[CORR_CHANNELS][GRID_CANDIDATES] = {};
    int ncand[CORR_CHANNELS] = {};
    int selected[4] = {};  // candidate positions of the selected points in the winning channel
    // The previous selection, which decides whether a new one is logged.
    int prev_count = -1;
    int prev_network[4] = {};
    int prev_index[4] = {};
    // Networks already traced for having points but none of height 0.
    uint32_t no_flat_traced = 0;
};

CssrGrid& cssr_grid();

// Fills the table and the version from the file; 0 on success, -1 when the file cannot be
// opened or its first line is neither form's.
int read_grid_def(const char* path);

// The grid usability flag of a point (written by the grid status check).
void set_grid_usable(int ch, int network, int index, int usable);
int grid_usable(int ch, int network, int index);

// Chooses the network and up to four points around the rover (lat, lon in rad); the count.
int get_grid(const nav_data_t* nav, double lat, double lon, grid_select_t* sel, const proc_options_t* opt);

// Troposphere scale factors at one grid point: 1, or 0 on failure.
int trop_data(const trop_grid_point_t* rec, gnss_time_t time, double* hs_scale, double* wet_scale,
              double* acc, int index, int* flag);
// Troposphere scale factors at the rover from count selected points of nav->trop.
int trop_grid_data(const nav_data_t* nav, const int* index, gnss_time_t time, int count, const double* weight,
                   const double* Gmat, const double* dgrid, double* wet_scale, double* hs_scale, int* status);
// STEC (m), its rate (m/s) and variance (m^2) of satellite sat at the rover from count
// selected points of nav->stec.
int stec_grid_data(const nav_data_t* nav, const int* index, gnss_time_t time, int sat, int count,
                   const double* weight, const double* Gmat, const double* dgrid, double* iono, double* rate,
                   double* var, int* flag);

// Appends one entry to a grid point's list; 1. Nothing is written beyond the list's capacity.
int add_stec_grid_entry(stec_grid_point_t* rec, gnss_time_t time, int sat, int flag, double iono, double rate,
                        double acc, double rms);
int add_trop_grid_entry(trop_grid_point_t* rec, gnss_time_t time, double wet, double total, double aux,
                        double acc, int flag);

}  // namespace korvane::clas
