// Records shared by every area of the positioning engine. C-compatible: standard layout,
// trivially copyable, fixed capacities; only the lists that grow while files are read hold
// pointers. The large records (nav_data_t, rtcm_ctl_t) live on the heap, zeroed.
//
// One header per family, all reachable from here:
//   records_base.h     numbering constants, time, observation, solution, SNR mask
//   records_nav.h      ephemerides, SSR, antenna, ocean loading, IONEX, bias, precise, LEX,
//                      SBAS and STEC records, and the navigation data nav_data_t
//   records_options.h  option table row and the processing, solution and file options
//   records_rtcm.h     the station record and the RTCM control block with its CSSR area
//   records_filter.h   the filter state rtk_state_t and its per-satellite records
#pragma once

#include "clas/records/records_base.h"
#include "clas/records/records_filter.h"
#include "clas/records/records_nav.h"
#include "clas/records/records_options.h"
#include "clas/records/records_rtcm.h"
