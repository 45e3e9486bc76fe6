// The processing options the engine's tests start from.
#pragma once

#include "clas/files/options.h"
#include "clas/filters/pntpos.h"

namespace korvane::clas {

// The engine's defaults, the option table reset first, in positioning mode posmode.
inline proc_options_t engine_default_options(int posmode) {
    resetsysopts();
    proc_options_t opt;
    getsysopts(&opt, nullptr, nullptr);
    opt.posmode = posmode;
    return opt;
}

// A PPP-RTK filter on `frequencies` carriers without ionosphere and troposphere states, so that a
// test's states are the position and the biases it sets up.
inline proc_options_t bare_ppp_rtk_options(int frequencies) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.frequency = frequencies;
    opt.ionoopt = IONOOPT_OFF;
    opt.tropopt = TROPOPT_OFF;
    return opt;
}

}  // namespace korvane::clas
