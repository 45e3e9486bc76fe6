// Functions the engine host calls whose own areas are not in the tree yet. Each block goes when
// the real declaration lands (then include that area's header instead).
#pragma once

#include "clas/src/records_base.h"
#include "clas/src/records_filter.h"
#include "clas/src/records_nav.h"
#include "clas/src/records_options.h"

namespace korvane::clas {

// ---- gen_vrs_base_obs (virtual base observations from the CLAS corrections) ------------------
// Base observations for the n rover observations at the filter's base position into base (nb, the
// result), the reference position used into rb_out; with both rtcm_obs and nrtcm given also the
// set for the RTCM 3 output. 0 when nothing could be built.
int gen_vrs_base_obs(const obs_record_t* obs, int n, nav_data_t* nav, rtk_state_t* rtk, obs_record_t* base,
                     double* rb_out, obs_record_t* rtcm_obs, int* nrtcm);

}  // namespace korvane::clas
