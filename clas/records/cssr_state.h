// Process-wide state of the CLAS correction decoder: the current correction channel, the L6
// header dump's shared epoch bookkeeping, and per channel the frame synchroniser, the L6 header
// values, the message decoder and its mask bookkeeping. The per-channel part is large and lives
// on the heap, allocated at its first use after a reset.
#pragma once

#include <memory>

#include "clas/records/records_base.h"

namespace korvane::clas {

struct CssrChannels;  // clas/cssr/cssr.h
struct CssrChannelsDelete {
    void operator()(CssrChannels* p) const noexcept;
};

// The grid points chosen around a rover and their interpolation weights (clas/cssr/cssr_grid.h
// fills it). Here, because the filters' process-wide state keeps one.
struct grid_select_t {
    double Gmat[16];  // inverse of the bilinear design matrix (row-major), 4-point selections
    double weight[4];
    double dgrid[4];  // rover minus the first point: dlat, dlon (deg), their product, 1
    int index[4];     // grid indexes within the network
    int network;      // requested on input (0: any), selected on output
    int count;        // 0, 1, 3 or 4
};

struct CssrGrid;  // clas/cssr/cssr_grid.h
struct CssrGridDelete {
    void operator()(CssrGrid* p) const noexcept;
};

struct CssrSelection;  // clas/cssr/cssr_select.h
struct CssrSelectionDelete {
    void operator()(CssrSelection* p) const noexcept;
};

struct CssrOffline;  // clas/cssr/cssr_offline.h
struct CssrOfflineDelete {
    void operator()(CssrOffline* p) const noexcept;
};

struct Ssr2OsrDriver;  // clas/ppprtk/ssr2osr_driver.h: the SSR-to-OSR epoch driver's carried state
struct Ssr2OsrDriverDelete {
    void operator()(Ssr2OsrDriver* p) const noexcept;
};

struct OsrWork;  // clas/ppprtk/ssr2osr.h: the residual step's working records and observation copy
struct OsrWorkDelete {
    void operator()(OsrWork* p) const noexcept;
};

// Ionospheric drift compensation of one satellite of one correction channel: the last and
// previous STEC updates it saw, the references taken then (phase biases in mode "ssr",
// wavelength x carrier phase in mode "meas") and the rates of the pairs slot 0 / slot k.
struct IonoDriftState {
    gnss_time_t drift_ref_time;
    gnss_time_t drift_prev_time;
    double drift_stec;
    double drift_ref[FREQ_SLOTS];
    double drift_prev_ref[FREQ_SLOTS];
    double drift_rate[FREQ_SLOTS];  // element k-1: pair slot 0 / slot k
    int drift_slip[FREQ_SLOTS];     // a slip was seen since the last update
};

// What the VRS base-observation synthesis carries between epochs, for correction channel 0:
// each satellite's phase-bias time at the previous epoch, the previous total phase correction
// per slot (m) and the whole-cycle offset (cycles) that keeps the synthetic phase continuous
// across 100-cycle phase-bias jumps.
struct VrsSynthesisState {
    gnss_time_t vrs_pbias_time[SAT_COUNT] = {};
    double vrs_prev_phase_corr[FREQ_SLOTS][SAT_COUNT] = {};
    double pbias_ofst[FREQ_SLOTS][SAT_COUNT] = {};
};

struct CssrState {
    int channel = 0;             // current correction channel, 0 or 1
    int header_hour_base = -1;   // L6 header dump: start of the hour of the last mask seen
    int header_last_epoch = -1;  // L6 header dump: last epoch it accepted
    long stray_reads = 0;        // bit-buffer reads outside the buffer, refused (never expected)
    std::unique_ptr<CssrChannels, CssrChannelsDelete> channels;
    std::unique_ptr<CssrGrid, CssrGridDelete> grid;                 // the grid table and search state
    std::unique_ptr<CssrSelection, CssrSelectionDelete> selection;  // selected sets and backups
    std::unique_ptr<CssrOffline, CssrOfflineDelete> offline;        // L6 file input, dumps, own decoder
    IonoDriftState drift[CORR_CHANNELS][SAT_COUNT] = {};
    gnss_time_t last_data_time_log{};                  // observation time of the last "data time" line
    std::unique_ptr<OsrWork, OsrWorkDelete> osr_work;  // created by the first zdres after a reset
    VrsSynthesisState vrs;
    std::unique_ptr<Ssr2OsrDriver, Ssr2OsrDriverDelete> ssr2osr;  // created by the first ssr2osr_epoch
};

}  // namespace korvane::clas
