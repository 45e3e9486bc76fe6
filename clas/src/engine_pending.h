// Functions the engine host calls whose own areas are not in the tree yet. Each block goes when
// the real declaration lands (then include that area's header instead).
#pragma once

#include "clas/src/records_filter.h"
#include "clas/src/records_options.h"

namespace korvane::clas {

// ---- rtkinitppprtk / rtkfreeppprtk (PPP-RTK filter state) -----------------------------------
void rtkinitppprtk(rtk_state_t* rtk, const proc_options_t* opt);
void rtkfreeppprtk(rtk_state_t* rtk);


}  // namespace korvane::clas
