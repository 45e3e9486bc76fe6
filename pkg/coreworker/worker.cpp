#include "pkg/coreworker/worker.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/base/task.h"
#include "internal/base/textlog.h"
#include "internal/librtk/manager.h"
#include "internal/logger/logger.h"
#include "internal/tui/tui.h"
#include "internal/uibridge/auth.h"
#include "internal/uibridge/startup.h"
#include "pkg/coreworker/ui_parent_watch.h"

#ifndef KORVANE_COMMIT
#define KORVANE_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace korvane::coreworker {
namespace {

// Holds at most one stop operation: empty until the core object exists, then its StopDaemon.
class StopMailbox {
  public:
    void put(std::function<void()> stop) {
        std::lock_guard lock(mu_);
        stop_ = std::move(stop);
    }
    std::function<void()> take() {
        std::lock_guard lock(mu_);
        return std::exchange(stop_, nullptr);
    }

  private:
    std::mutex mu_;
    std::function<void()> stop_;
};

// Stops the core in order, or, before the core exists, ends the process at once: there is nothing to
// save yet and nobody to wait for.
void stopOrExit(StopMailbox& mailbox) {
    if (auto stop = mailbox.take()) {
        stop();
        return;
    }
    ::_exit(0);
}

// SIGTERM (how the desktop stops its worker) takes the same path as a parent that has gone, so that
// app.json is saved on the way out. The signal is blocked in every thread and taken here.
class TermSignalWatch {
  public:
    explicit TermSignalWatch(StopMailbox& mailbox)
        : task_("SIGTERM watch", [&mailbox](std::stop_token stop) {
              sigset_t set;
              sigemptyset(&set);
              sigaddset(&set, SIGTERM);
              const timespec tick{0, 100'000'000};
              while (!stop.stop_requested()) {
                  if (::sigtimedwait(&set, nullptr, &tick) == SIGTERM) stopOrExit(mailbox);
              }
          }) {}

  private:
    base::Task task_;
};

}  // namespace

base::Status Run() {
    // No token, no service: a worker whose bridge nobody may use has nothing to offer, so it refuses
    // to start rather than run unreachable. The token is wiped on the way out.
    {
        const char* raw = std::getenv(uibridge::kTokenVariable);
        if (auto ok = uibridge::checkToken(base::trimSpace(raw != nullptr ? raw : "")); !ok) {
            uibridge::scrubEnvironmentVariable(uibridge::kTokenVariable);
            return ok;
        }
    }

    // Block SIGTERM before any other thread exists, so that every thread inherits the mask and only
    // the SIGTERM watch takes it.
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &previous);

    if (auto st = logger::Init("."); !st) base::plogf("Failed to init run.log: {}", st.error());
    struct Finally {
        sigset_t mask;
        ~Finally() {
            logger::Close();
            ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        }
    } closeRunLog{previous};

    base::setPrefix("");
    base::setStamp(base::LogStamp::none);
    base::resetToStdout();
    base::plogf("Korvane Core Worker commit={}", KORVANE_COMMIT);

    if (auto st = librtk::InitDefault(); !st) {
        base::plogf("librtk preload skipped: {}", st.error());
    } else {
        base::plogf("librtk preload ok: {}", librtk::LoadedPath());
    }
    struct CloseLibrtk {
        ~CloseLibrtk() {
            if (auto st = librtk::Close(); !st) base::plogf("librtk close failed: {}", st.error());
        }
    } closeLibrtk;

    return RunDaemon();
}

base::Status RunDaemon() {
    StopMailbox mailbox;
    auto stopWatch = startUIParentWatch([&mailbox] { stopOrExit(mailbox); });
    TermSignalWatch termWatch(mailbox);

    auto app = tui::NewApp();
    mailbox.put([a = app.get()] { a->StopDaemon(); });
    auto result = app->RunDaemon();
    stopWatch();
    // The core has stopped: a late SIGTERM changes nothing (and no longer ends the process at once).
    mailbox.put([] {});
    if (!result) return base::fail(base::wrap("core worker", result.error()));
    return {};
}

}  // namespace korvane::coreworker
