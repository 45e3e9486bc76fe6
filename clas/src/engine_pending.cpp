// Stand-ins for functions whose own areas are not in the tree yet, each in its own block with
// the behaviour of an empty input, so that the engine host can be built and tested now. Delete a
// block when the real function lands.
#include "clas/src/engine_pending.h"

namespace korvane::clas {

// ---- gen_vrs_base_obs (virtual base observations from the CLAS corrections) ------------------
// Corrections never ready: no base observations, as for an epoch before the first correction set.
int gen_vrs_base_obs(const obs_record_t* /*obs*/, int /*n*/, nav_data_t* /*nav*/, rtk_state_t* /*rtk*/,
                     obs_record_t* /*base*/, double* /*rb_out*/, obs_record_t* /*rtcm_obs*/, int* nrtcm) {
    if (nrtcm) *nrtcm = 0;
    return 0;
}

}  // namespace korvane::clas
