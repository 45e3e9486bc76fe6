// The holder of at most one loaded external RTK library, and the process-wide default holder that
// the core worker probes at start-up.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/librtk/loader.h"

namespace korvane::librtk {

class Manager {
  public:
    // Makes sure a library is loaded: succeeds at once when one is, else tries every candidate.
    base::Status InitDefault();
    std::string LoadedPath() const;
    // Drops the held library and closes it outside the manager's lock.
    base::Status Close();

  private:
    mutable std::mutex mu_;
    std::unique_ptr<Loader> loader_;
};

// The same on the process-wide default manager.
base::Status InitDefault();
std::string LoadedPath();
base::Status Close();

}  // namespace korvane::librtk
