// Watching the process that started us: is it still there?
//
// The probe holds a pidfd of the parent (a handle that stays bound to that one process, so a pid that
// is reused later is never mistaken for it) and answers without waiting.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "internal/base/error.h"

namespace korvane::platform {

enum class ParentState : std::uint8_t {
    Undetermined = 0,  // the check failed or gave another answer
    Alive = 1,
    Exited = 2,
};

// The process id of this process's direct parent.
pid_t parentPid();

class ParentProbe {
  public:
    // Opens the process `pid`, which must be this process's direct parent at the time of the call.
    static base::Result<ParentProbe> open(pid_t pid);

    ParentProbe(ParentProbe&& other) noexcept;
    ParentProbe& operator=(ParentProbe&& other) noexcept;
    ParentProbe(const ParentProbe&) = delete;
    ParentProbe& operator=(const ParentProbe&) = delete;
    ~ParentProbe();

    // Alive, Exited, or Undetermined with the error when the check failed. Never waits.
    ParentState state(base::Error* err = nullptr) const;
    // Releases the handle; "close process handle: ..." on failure. Later calls do nothing.
    base::Status close();

  private:
    ParentProbe(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    pid_t pid_ = 0;
    int fd_ = -1;
};

}  // namespace korvane::platform
