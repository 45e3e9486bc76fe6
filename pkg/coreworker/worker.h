// The core worker process: `korvane --core-worker`. Opens the run log, probes the optional external
// RTK library, builds the core application object and runs it until it is stopped (over the bridge,
// by SIGTERM, or because the desktop process that started it has gone), then closes everything in
// order.
#pragma once

#include "internal/base/error.h"

namespace korvane::coreworker {

// The worker's whole life; no error after a normal stop. The entry prints "core worker error: %v" and
// exits with 1 on an error.
base::Status Run();

// Builds and runs the core with the parent watch around it. Called only by Run.
base::Status RunDaemon();

}  // namespace korvane::coreworker
