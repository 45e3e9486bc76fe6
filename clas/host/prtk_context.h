// One engine instance: the context record behind the programming interface, its set-up and
// teardown, and the worker with its two feed rings and the rover epoch queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "clas/cssr/cssr.h"
#include "clas/cssr/l6_record.h"
#include "clas/host/prtk_api.h"
#include "clas/records/records.h"
#include "clas/records/records_filter.h"
#include "clas/records/records_options.h"
#include "clas/streams/stream.h"

namespace korvane::clas {

inline constexpr int kFeedRingSize = 262144;
inline constexpr int kFeedChunk = 4096;  // bytes moved per step out of a ring or a stream
inline constexpr int kEpochQueueSlots = 32;
inline constexpr int kL6Prns = 256;
inline constexpr int kL6Patterns = 4;
inline constexpr int kSnrSamples = 5;
inline constexpr int kStreamSlots = 8;  // 0 rover, 2 corrections, 3 and 4 solution outputs
inline constexpr int kStreamFormats = 3;

// Bytes a host handed over and the worker has not taken yet, oldest first.
struct feed_ring_t {
    uint8_t data[kFeedRingSize];
    int read;
    int write;
    int count;
};

// One decoded rover epoch waiting to be positioned.
struct rover_epoch_t {
    int n;  // at least 1 once queued
    obs_record_t obs[EPOCH_OBS_CAPACITY];
    int64_t queued_at;  // calendar seconds
};

// A full queue drops its oldest epoch.
struct rover_epoch_queue_t {
    rover_epoch_t slot[kEpochQueueSlots];
    int read;
    int write;
    int count;
    uint32_t dropped;
};

// The last C/N0 values of one PRN, oldest overwritten first.
struct snr_ring_t {
    int samples[kSnrSamples];  // dB-Hz
    int next;                  // index of the next write
    int filled;                // valid samples, 0-5
};

// The correction pump's choice of which PRN and delivery pattern feed each correction channel.
// corr_pump_reset puts all of it back to its initial state. Times are calendar seconds.
struct corr_pump_t {
    int prn_channel[kL6Prns];  // bank of each PRN, -1 = none
    uint32_t ptn_snr_sum[kL6Prns][kL6Patterns];
    uint32_t ptn_snr_count[kL6Prns][kL6Patterns];
    int banks_assigned;
    int bank_prn[CORR_CHANNELS];  // -1 = bank empty
    int bank_ptn[CORR_CHANNELS];  // -1 = none yet; also set while a candidate is pending
    int64_t first_poll_time;
    snr_ring_t snr_ring[kL6Prns];
    int last_ptn[kL6Prns];  // -1 = not heard
    int64_t last_seen[kL6Prns];
    int pending_bank;  // candidate waiting for its next subframe start; -1 with pending_prn
    int pending_prn;
    int64_t pending_since;
};

// The last positioned epoch, as rtk_get_status reports it.
struct status_snapshot_t {
    int sol_stat;
    gnss_time_t time;  // first rover observation of the epoch
    double rr[6];
    float qr[6];
    float age;
    float ratio;
    int ns;
    int nobs;
    int state;
    int vrs_wait;  // VrsWait: why vrs-rtk has no virtual base yet
};

}  // namespace korvane::clas

// The context: one record per engine instance in a mapping of its own, zero but for what its
// members' constructors set (context_new). Opaque to hosts.
struct app_ctx_t {
    rtk_opts_t opts;
    korvane::clas::proc_options_t popt;
    korvane::clas::sol_options_t sopt;
    korvane::clas::file_options_t fopt;
    korvane::clas::stream_ctl_t rov_stream;
    korvane::clas::stream_ctl_t corr_stream;
    korvane::clas::stream_ctl_t out_stream[2];
    int out_opened[2];
    korvane::clas::stream_ctl_t rtcm3_stream;
    int rtcm3_opened;
    korvane::clas::rtcm_ctl_t rtcm3_out;  // encoder, set up only while the output is open
    korvane::clas::rtcm_ctl_t rov_rtcm;   // its navigation data is the one positioning uses
    korvane::clas::rtcm_ctl_t cssr_merged;
    korvane::clas::rtcm_ctl_t cssr_ch[korvane::clas::CORR_CHANNELS];
    uint8_t l6_part_mask[korvane::clas::CORR_CHANNELS];
    korvane::clas::corr_pump_t pump;
    int rx_frame_seen;                            // a receiver frame was parsed: raw L6 handling is over
    korvane::clas::cssr_dump_set_t cssr_dump;     // decoder output handles, all absent here
    korvane::clas::l6_record_parser_t l6_parser;  // never reset once the context is set up
    korvane::clas::l6_prn_assembler_t l6_asm[korvane::clas::kL6Prns];  // indexed by PRN
    int antenna_models_loaded;
    int station_blq_loaded;
    int station_blq_failed;
    char station_blq_name[64];
    korvane::clas::rtk_state_t rtk;
    int rtk_ppprtk;  // the filter was set up for modes above 8
    int strtype[korvane::clas::kStreamSlots];
    int strfmt[korvane::clas::kStreamFormats];
    char strpath[korvane::clas::kStreamSlots][1024];
    korvane::clas::obs_record_t proc_obs[korvane::clas::EPOCH_OBS_CAPACITY];
    korvane::clas::obs_record_t vrs_base_obs[korvane::clas::EPOCH_OBS_CAPACITY];  // virtual base
    korvane::clas::obs_record_t vrs_rtcm_obs[korvane::clas::EPOCH_OBS_CAPACITY];  // its RTCM 3 set
    korvane::clas::rover_epoch_queue_t epochs_queue;
    korvane::clas::feed_ring_t rov_ring;
    korvane::clas::feed_ring_t corr_ring;
    std::atomic<bool> running;
    std::atomic<bool> stop_request;
    std::atomic<bool> worker_ended;
    std::jthread worker;
    std::mutex mutex;
    bool mutex_ready;
    uint32_t rov_bytes;
    uint32_t corr_bytes;
    uint32_t epochs;
    uint32_t sols;
    korvane::clas::status_snapshot_t snapshot;
    rtk_sat_t sats[korvane::clas::SAT_COUNT];
    int nsats;
    int vrs_frozen;
    double vrs_prev[3];
    int vrs_stable;
    int vrs_wait;  // VrsWait of the last epoch
    int64_t cssr_fix_start;
    int cssr_resets;
    int64_t rtk_fix_start;
    int rtk_resets;
};

namespace korvane::clas {

// Loads the options, reads the grid definition, opens the correction stream and prepares the
// correction and rover machinery of a new context (context_new, or one value-initialised: its plain
// members zero). 0, or a negative code with its text in err (when given).
int app_init(app_ctx_t* ctx, const rtk_opts_t* opts, char* err, int errlen);
// 1 when the antenna models are loaded (now or before), 0 when a file cannot be read.
int load_antenna_models_if_needed(app_ctx_t* ctx, gnss_time_t time);
// "scheme://path" into a stream type and path: 1 parsed, 0 no scheme (the whole text copied, the
// type kept) or nothing to do, -1 an unknown scheme (type and path kept).
int parse_stream_path(const char* text, int* type, char* path, int len);
// Releases what the context holds after stopping its worker; the record itself stays.
void app_cleanup(app_ctx_t* ctx);
// The filter for the processing options' mode (the PPP-RTK set-up above mode 8), with the
// station models of the options copied into its own options; and its release.
void filter_init(app_ctx_t* ctx);
void filter_free(app_ctx_t* ctx);
// Antenna types, offsets, receiver phase-centre models and ocean loading of rover and base from the
// processing options into the filter's copy.
void filter_station_models(app_ctx_t* ctx);

// The engine's message output: to a file stream, or into a buffer of len bytes, cut to fit and
// NUL-closed (nothing for a null buffer or a length below 1).
void engine_print(FILE* fp, const char* format, ...) __attribute__((format(printf, 2, 3)));
void engine_print_bounded(char* buf, int len, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The worker's thread body; 0 when it ends.
int worker_thread(app_ctx_t* ctx);
// Decodes rover bytes into the epoch queue (RTCM 3 rover format only).
void feed_rover_bytes(app_ctx_t* ctx, const uint8_t* data, int n);
// Queues the observations with a satellite number of one decoded epoch; a full queue first drops
// its oldest epoch, even when no observation is left to queue.
void queue_rover_epoch(app_ctx_t* ctx, const obs_set_t& obs);
// Takes up to n bytes out of a ring under the context mutex; the count taken.
int feed_ring_take(app_ctx_t* ctx, feed_ring_t* ring, uint8_t* out, int n);
// The same, adding the count taken to *counter under the same lock.
int feed_ring_take_counted(app_ctx_t* ctx, feed_ring_t* ring, uint8_t* out, int n, uint32_t* counter);
// Whole seconds of the engine's (replaceable) calendar clock.
int64_t calendar_seconds();

// The correction poll takes every correction byte available (the count) through the correction
// pump (clas/host/corr_pump.h); the epoch processing positions one queued epoch.
int poll_corr(app_ctx_t* ctx);
void process_rover_epoch(app_ctx_t* ctx, const rover_epoch_t* epoch);
// Called by the epoch processing with every epoch first, so that tests see what the worker hands on.
extern void (*g_process_rover_epoch_probe)(app_ctx_t* ctx, const rover_epoch_t* epoch);

// One live context per process: claim fails while another holds it.
bool engine_context_claim();
void engine_context_release();

// Fresh zero pages of an anonymous mapping, or null; given back with munmap.
void* context_pages(std::size_t bytes);
// Where the context record's memory comes from (context_pages; another must also return mapped zero
// pages); tests install one that fails. Not reset with the engine state, which every creation resets.
extern void* (*g_app_ctx_allocate)(std::size_t bytes);
// A new context record in memory from g_app_ctx_allocate, in the state value-initialisation gives
// (every plain member zero), or null without the memory. Only the members with constructors are
// written: the record is 19.6 MB, and a run touches a fraction of it. Its own mapping keeps the
// untouched pages out of memory in every context of a process: from a reused heap block (as
// calloc gives once a first context was freed) the zeroing would touch all of them.
app_ctx_t* context_new();
// Destroys and frees a record of context_new.
void context_delete(app_ctx_t* ctx);

}  // namespace korvane::clas
