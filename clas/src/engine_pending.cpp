// Stand-ins for functions whose own areas are not in the tree yet, each in its own block with
// the behaviour of an empty input, so that the engine host can be built and tested now. Delete a
// block when the real function lands.
#include "clas/src/engine_pending.h"

#include <cstring>

namespace korvane::clas {

// ---- rtkinitppprtk / rtkfreeppprtk (PPP-RTK filter state) -----------------------------------
// A zeroed state with the options copied; nothing is allocated.
void rtkinitppprtk(rtk_state_t* rtk, const proc_options_t* opt) {
    std::memset(static_cast<void*>(rtk), 0, sizeof *rtk);
    rtk->opt = *opt;
}
void rtkfreeppprtk(rtk_state_t* rtk) { std::memset(static_cast<void*>(rtk), 0, sizeof *rtk); }


}  // namespace korvane::clas
