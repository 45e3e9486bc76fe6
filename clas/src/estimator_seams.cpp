// Stand-ins for the estimators not built yet. Each one leaves the epoch's single point solution
// in place and says so in the trace; a filter's unit replaces its stand-in here when it lands.
#include "clas/src/estimators.h"
#include "clas/src/trace.h"

namespace korvane::clas {}  // namespace korvane::clas
