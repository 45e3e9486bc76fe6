// Process-wide caches of the atmosphere corrections (a member of the engine state).
#pragma once

namespace korvane::clas {

struct AtmosphereState {
    // Zenith delays of the SBAS troposphere model at the last position (a zero hydrostatic
    // delay means none yet).
    double sbas_trop_pos[3] = {};
    double sbas_trop_zh = 0.0;
    double sbas_trop_zw = 0.0;
    // The STEC grid points chosen around the last position; cleared whenever the STEC store
    // changes, so that no index outlives the points it names.
    bool stec_cached = false;
    double stec_pos[2] = {};
    int stec_n = 0;
    int stec_index[4] = {};
    double stec_dist[4] = {};
};

}  // namespace korvane::clas
