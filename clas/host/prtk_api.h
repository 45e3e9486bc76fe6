// The positioning engine's programming interface: a host fills an option record, creates one
// engine context, starts its worker, pushes rover and correction bytes in, polls a status record
// and a satellite table, and finally stops and destroys the context.
//
// Every function returns 0 for success, -1 for a refused call, or a count; none raises an error in
// any other way. One context lives at a time in a process.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct app_ctx_t app_ctx_t;

// Creation options. Texts are the caller's and are read only during rtk_create; NULL is an
// empty text.
typedef struct rtk_opts_t {
    const char* conf_path;    // options file loaded over the engine defaults
    const char* rov_path;     // rover input stream path
    const char* corr_path;    // correction input stream path
    const char* out_path[2];  // solution outputs 1 and 2
    int rov_strtype;          // stream types: 1 serial, 2 file, 3 TCP server, 4 TCP client,
    int corr_strtype;         // 6 NTRIP server, 7 NTRIP client, 8 FTP, 9 HTTP; 0 and others:
    int out_strtype[2];       // an inert stream (a host feeding from memory uses 0)
    int rov_format;           // 1 RTCM 3; anything else: rover bytes are counted and discarded
    int trace_level;          // 0-5
    int cycle_ms;             // worker pause per cycle
    int l6week_set;           // non-zero: l6week is the CSSR decoders' first reference week
    int l6week;
    int test_l6;  // stand-alone run modes only, up to test_llh_set
    int test_maxwait_sec;
    int test_progress_sec;
    int test_preheat_sec;
    int l6_diag_topn;
    int lock_prn;  // 1 or more: take L6 records of this PRN only
    const char* corrdump_path;
    int capture_only;
    double test_llh[3];
    int test_llh_set;
    const char* outrtcm3_path;  // "scheme://path" of the reference station's RTCM 3 output
    int vrs_pos;                // take the base position from the engine's stable solution
    double known_pos[3];        // latitude, longitude (deg), ellipsoidal height (m)
    int reset_cssr_sec;         // 1 or more: clear the correction banks after this long fixed
    int reset_rtk_sec;          // 1 or more: re-initialise the filter after this long fixed
} rtk_opts_t;

typedef struct rtk_status_t {
    int running;  // worker started and not ended
    int state;    // rtk_state_str
    uint32_t rov_bytes;
    uint32_t corr_bytes;
    uint32_t epochs;  // epochs positioned
    uint32_t sols;    // of those, with a solution
    int sol_stat;     // rtk_quality_str
    int sol_ns;    // satellites the epoch's table marks used, as its outputs count them
    int sol_nobs;  // valid satellite-and-frequency pairs
    float sol_ratio;
    float sol_age;
    int week;
    double tow;
    double epoch_time_gpst;  // seconds since 1970 on the GPS time scale
    double rr[3];            // ECEF m
    double llh[3];           // rad, rad, m
    double baseline_m;
    double hacc;
    double vacc;
    double pdop;  // always 0
    double speed;
    double head;     // degrees clockwise from north, [0, 360)
    char note[160];  // why the mode has no solution of its kind yet; empty otherwise
} rtk_status_t;

typedef struct rtk_sig_t {
    char code[4];  // "1C", "5Q", ...
    char band[8];
    double snr;  // dB-Hz
    int used;
} rtk_sig_t;

typedef struct rtk_sat_t {
    char id[4];      // "G05", "E11", "J02"
    char system[2];  // "G", "S", "R", "E", "J", "C", "I" or "?"
    int prn;
    double elevation;  // degrees
    double azimuth;    // degrees
    int valid;
    int used;
    int nsig;
    rtk_sig_t signals[3];
} rtk_sat_t;

void rtk_opts_default(rtk_opts_t* opts);
// NULL on failure, with the reason in err (cut to errlen - 1 characters and NUL-closed).
app_ctx_t* rtk_create(const rtk_opts_t* opts, char* err, int errlen);
int rtk_start(app_ctx_t* ctx);
void rtk_stop(app_ctx_t* ctx);
void rtk_destroy(app_ctx_t* ctx);
// Bytes taken: fewer than n when the 262,144-byte ring is full.
int rtk_feed_rov(app_ctx_t* ctx, const uint8_t* data, int n);
int rtk_feed_corr(app_ctx_t* ctx, const uint8_t* data, int n);
int rtk_get_status(app_ctx_t* ctx, rtk_status_t* status);
int rtk_get_satellites(app_ctx_t* ctx, rtk_sat_t* sats, int max_sats);
int rtk_max_sat(void);
const char* rtk_state_str(int state);
const char* rtk_quality_str(int quality);
// Stand-alone run on the caller's thread: capture-only (capture_only non-zero) or the L6 test.
// -1 for no options, no memory, a live context or an engine failure (reason in err); the
// set-up's code when it fails; otherwise the mode's result.
int rtk_run(const rtk_opts_t* opts, char* err, int errlen);

#ifdef __cplusplus
}
#endif
