// Stand-ins for functions whose own areas are not in the tree yet, each in its own block with
// the behaviour of an empty input, so that the engine host can be built and tested now. Delete a
// block when the real function lands.
#include "clas/src/engine_pending.h"

#include <cstring>

namespace korvane::clas {}  // namespace korvane::clas
