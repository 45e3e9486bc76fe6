// The watch on the desktop process that started the worker: when it has gone, the core is stopped
// after a grace period, so that a crashed or killed desktop leaves no worker behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/parent_watch.h"

namespace korvane::coreworker {

inline constexpr const char* kUIParentPidEnv = "KORVANE_UI_PARENT_PID";
inline constexpr std::chrono::milliseconds kUIParentPollInterval{500};
inline constexpr std::chrono::milliseconds kUIParentGracePeriod{3000};

using uiParentState = platform::ParentState;

// Two operations bound to one open handle of the parent process; close releases it.
struct uiParentProbe {
    std::function<uiParentState()> state;
    std::function<base::Status()> close;
};

base::Result<uiParentProbe> openUIParentProbe(pid_t pid);

struct WatchTiming {
    std::chrono::nanoseconds interval = kUIParentPollInterval;
    std::chrono::nanoseconds grace = kUIParentGracePeriod;
};

// Reads and removes KORVANE_UI_PARENT_PID and, for a valid id of the direct parent, starts the watch.
// Returns its stop operation: the first call ends the watch, waits for it and closes the probe; later
// calls do nothing. Without a watch the stop operation does nothing.
std::function<void()> startUIParentWatch(std::function<void()> onExit, WatchTiming timing = {});

// Polls `state` every `interval`; once it reports Exited, logs it, waits `grace` and calls `onExit`.
// Returns early, without calling `onExit`, when `stop` is done.
void watchUIParent(pid_t pid, std::chrono::nanoseconds interval, std::chrono::nanoseconds grace,
                   const std::function<uiParentState()>& state, const std::function<void()>& onExit,
                   const base::ContextPtr& stop);

}  // namespace korvane::coreworker
