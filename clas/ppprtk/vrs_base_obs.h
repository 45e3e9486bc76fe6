// Observations of a virtual reference station: for each rover epoch, what a receiver at the
// reference position would have measured, built from the geometric range and the CLAS corrections
// of correction channel 0. The VRS-RTK filter differences the rover against them; on request a
// second set from broadcast satellite positions feeds the virtual station's RTCM 3 output.
#pragma once

#include "clas/records/records.h"

namespace korvane::clas {

// Rover observations considered per epoch, and the room of each output set.
constexpr int VRS_MAX_OBS = 1024;

// Base observations (receiver 2) for the first 1024 of the n rover observations, in rover order;
// returns their count, 0 when the reference position, the grid, a consistent correction set or
// the troposphere at the reference position is missing. rb (3, may be null) gets the reference
// position; the broadcast set is built only when rtcm and nrtcm are both given.
int gen_vrs_base_obs(const obs_record_t* obs, int n, nav_data_t* nav, rtk_state_t* rtk, obs_record_t* base,
                     double* rb, obs_record_t* rtcm, int* nrtcm);

// Makes channel ch's selected STEC and troposphere grid records the ones the grid
// interpolation reads.
void select_channel_atmos_data(nav_data_t* nav, int ch);

}  // namespace korvane::clas
