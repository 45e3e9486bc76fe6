// Positioning of one queued rover epoch: corrections and ocean loading brought up to date, the
// reference position frozen from the engine's own solution when asked, the virtual base and its
// RTCM 3 output in vrs-rtk mode, the filter, the snapshot and satellite table the host reads, the
// solution outputs and the periodic resets.
#pragma once

#include <cstdint>

#include "clas/host/prtk_context.h"

namespace korvane::clas {

inline constexpr double kVrsStableDistance = 10.0;  // m between consecutive solutions
inline constexpr int kVrsStableEpochs = 3;

// Why vrs-rtk mode has no virtual base yet (it is placed at the engine's own solution once that
// holds still): none, the rover moved more than kVrsStableDistance since the last epoch, or it
// stands but has not yet held still for kVrsStableEpochs epochs.
enum VrsWait { kVrsNoWait = 0, kVrsWaitMoving = 1, kVrsWaitSettling = 2 };

// Whether the epoch's solution of status sol_stat used signal slot f of a satellite: a single point
// solution uses the first slot's code of each satellite in its fix, the filters mark each signal they
// used, and no solution uses none. A satellite is used when one of its first nf slots is. The
// satellite table's marks and the engine's count of satellites used both come from here.
bool signal_in_solution(const sat_status_t& ss, int f, int sol_stat);
bool sat_in_solution(const sat_status_t& ss, int nf, int sol_stat);

// Band name of a frequency index for a system ("L1", "E5A", "F9").
void band_name(int sys, int freq, char* out, int size);

// Under the context mutex: the snapshot and satellite table of the n records of the processing
// buffer (rows from rover records only), the engine state, and the solution outputs.
void publish_epoch(app_ctx_t* ctx, int n, gnss_time_t time);

// The RTCM 3 output of one epoch's n virtual reference observations: MSM4 of each system present
// (GPS, Galileo, QZSS), then the station position; each frame written as it is built.
void write_vrs_rtcm(app_ctx_t* ctx, const obs_record_t* obs, int n);

// The CSSR and filter resets after a fix held long enough, for an epoch of this solution status at
// calendar second now.
void apply_periodic_resets(app_ctx_t* ctx, int sol_stat, int64_t now);

}  // namespace korvane::clas
