/*
 * Ends the worker some time after the desktop process named in an environment variable has exited.
 * startUIParentWatch validates the id, opens a probe on that process and hands both to a Watch,
 * whose task runs the polling loop in watchUIParent. Each refusal on the way returns a stop
 * operation that does nothing, so the caller can call the result without checking it.
 */
#include "pkg/coreworker/ui_parent_watch.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/base/format.h"
#include "internal/base/parse.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"
#include "internal/logger/logger.h"

namespace korvane::coreworker {
namespace {

// One running watch. Stopping it (explicitly or on destruction) raises the stop signal, waits for the
// watch task and only then closes the probe, so the probe is never used after it is closed.
class Watch {
  public:
    Watch(pid_t pid, uiParentProbe probe, std::function<void()> onExit, WatchTiming timing)
        : pid_(pid), probe_(std::move(probe)) {
        auto wc = base::withCancel(base::background());
        cancel_ = wc.cancel;
        // Started in the body, once pid_, probe_ and cancel_ are set, because the task reaches
        // members through `this`. onExit runs on this task, so it must not call stop(), which
        // would join the task from within itself.
        task_ = base::Task("ui parent watch", [this, ctx = wc.ctx, onExit = std::move(onExit), timing] {
            watchUIParent(pid_, timing.interval, timing.grace, probe_.state, onExit, ctx);
        });
    }
    ~Watch() { stop(); }

    void stop() {
        // Only the first caller goes on; a later one returns at once, even while the first is
        // still joining.
        if (stopped_.exchange(true)) return;
        cancel_();
        task_.join();
        if (auto st = probe_.close(); !st) {
            logger::Logf("Unable to close UI parent process probe {}: {}", pid_, st.error());
        }
    }

  private:
    pid_t pid_;
    uiParentProbe probe_;
    base::CancelFunc cancel_;
    std::atomic<bool> stopped_{false};
    base::Task task_;
};

}  // namespace

base::Result<uiParentProbe> openUIParentProbe(pid_t pid) {
    auto opened = platform::ParentProbe::open(pid);
    if (!opened) return base::fail(opened.error());
    // Both closures share this one probe, which lives until the last copy of either is gone.
    auto probe = std::make_shared<platform::ParentProbe>(std::move(*opened));
    return uiParentProbe{
        [probe] { return probe->state(); },
        [probe] { return probe->close(); },
    };
}

std::function<void()> startUIParentWatch(std::function<void()> onExit, WatchTiming timing) {
    auto nothing = [] {};
    const char* raw = std::getenv(kUIParentPidEnv);
    std::string text(base::trimSpace(raw ? raw : ""));
    if (text.empty()) return nothing;
    // Processes the worker starts later must not inherit it.
    ::unsetenv(kUIParentPidEnv);

    auto parsed = base::atoi(text);
    if (!parsed || *parsed <= 0) {
        logger::Logf("Ignoring invalid {} value {}", kUIParentPidEnv, base::quote(text));
        return nothing;
    }
    auto pid = static_cast<pid_t>(*parsed);
    // Comparing with the real parent keeps a stale or inherited value from tying the worker to an
    // unrelated process.
    if (pid != platform::parentPid()) {
        logger::Logf("Ignoring {}={} because the process is not the direct UI child", kUIParentPidEnv, pid);
        return nothing;
    }
    auto probe = openUIParentProbe(pid);
    if (!probe) {
        logger::Logf("Unable to monitor UI parent process {}: {}", pid, probe.error());
        return nothing;
    }
    // Calling an empty std::function throws, so both are checked before the task can use them.
    if (!probe->state || !probe->close) {
        logger::Logf("Unable to monitor UI parent process {}: incomplete process probe", pid);
        return nothing;
    }
    auto watch = std::make_shared<Watch>(pid, std::move(*probe), std::move(onExit), timing);
    // The closure owns the watch: dropping its last copy also stops it, through the destructor.
    return [watch] { watch->stop(); };
}

void watchUIParent(pid_t pid, std::chrono::nanoseconds interval, std::chrono::nanoseconds grace,
                   const std::function<uiParentState()>& state, const std::function<void()>& onExit,
                   const base::ContextPtr& stop) {
    auto next =
        base::Context::Clock::now() + std::chrono::duration_cast<base::Context::Clock::duration>(interval);
    while (true) {
        if (stop->waitUntil(next)) return;
        // Advancing the deadline rather than adding to the current time keeps slow checks from
        // shifting the schedule. With 500 ms and 3 s, a parent that dies at 1.2 s is noticed at
        // 1.5 s and onExit runs at 4.5 s.
        next += std::chrono::duration_cast<base::Context::Clock::duration>(interval);
        // An undetermined answer (a failed check) is not reported; polling goes on.
        if (state() != uiParentState::Exited) continue;
        logger::Logf("UI parent process {} exited; stopping daemon in {}", pid, base::formatDuration(grace));
        if (stop->waitFor(grace)) return;
        onExit();
        return;
    }
}

}  // namespace korvane::coreworker
