// The options of an engine context that its host feeds from memory, as the tests and the replays
// create one.
#pragma once

#include "clas/host/prtk_api.h"

namespace korvane::scenario {

// The profile conf_path of the working folder, no streams and a short worker pause.
inline rtk_opts_t memory_fed_options(const char* conf_path) {
    rtk_opts_t o;
    rtk_opts_default(&o);
    o.conf_path = conf_path;
    o.rov_strtype = o.corr_strtype = 0;
    o.out_strtype[0] = 0;
    o.cycle_ms = 2;
    return o;
}

// The same, with the VRS base frozen at the engine's own stable solution as the desktop's default
// does, and the corrections' time tags resolved in GPS week `week`.
inline rtk_opts_t memory_fed_options(int week, const char* conf_path = "profile.conf") {
    rtk_opts_t o = memory_fed_options(conf_path);
    o.vrs_pos = 1;
    o.l6week_set = 1;
    o.l6week = week;
    return o;
}

}  // namespace korvane::scenario
