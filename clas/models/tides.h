// Tidal displacement of a ground site: solid Earth tide, ocean tide loading (from a station's
// BLQ coefficients or interpolated from the CLAS grid points) and pole tide, as an ECEF vector to
// add to the site position before residuals are formed.
#pragma once

#include "clas/records/records_nav.h"

namespace korvane::clas {

// pos1-tidecorr
constexpr int TIDE_OFF = 0, TIDE_SOLID = 1, TIDE_SOLID_OTL_POLE = 2, TIDE_SOLID_CLASGRID_POLE = 3;

// Writes the displacement (ECEF, m) of the site rr at UTC time tutc to dr. erp may be null (pole
// and UT1 - UTC taken as 0); odisp is the station's 66 BLQ values (model 2). For model 3 the grid
// arguments are those of a grid selection: grid, the network's ocean-loading table (or null), the
// selected point count (0-4), their indexes in the table, Gmat (4 x 4, column-major, the inverse
// bilinear design matrix; or null), dgrid (4 values; or null) and the weights. The network number
// is not needed beside its table.
void tidedisp(gnss_time_t tutc, const double* rr, int opt, const erp_table_t* erp, const double* odisp,
              const blq_grid_t* grid, int network, int npoints, const int* index, const double* Gmat,
              const double* dgrid, const double* weight, double* dr);

}  // namespace korvane::clas
