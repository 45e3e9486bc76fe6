// Functions the engine host calls whose own areas are not in the tree yet. Each block goes when
// the real declaration lands (then include that area's header instead).
#pragma once

#include "clas/src/records_filter.h"
#include "clas/src/records_options.h"
#include "clas/src/records_rtcm.h"

namespace korvane::clas {

// ---- rtkinitppprtk / rtkfreeppprtk (PPP-RTK filter state) -----------------------------------
void rtkinitppprtk(rtk_state_t* rtk, const proc_options_t* opt);
void rtkfreeppprtk(rtk_state_t* rtk);

// ---- decode_cssr (offline compact SSR decoder) -------------------------------------------------
// Decodes the message at the start of the block's bit buffer (after a 24-bit frame header when
// framed) with a decoder of its own; the bits consumed are left in bit_pos. 0 above subtype 12.
int decode_cssr(rtcm_ctl_t* rtcm, int framed);

}  // namespace korvane::clas
