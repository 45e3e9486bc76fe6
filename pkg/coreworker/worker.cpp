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
    enum class Request { run, deferred, exit };

    // The core is being built from here on: its tasks are starting.
    void building() {
        std::lock_guard lock(mu_);
        building_ = true;
    }
    // The core exists: `stop` stops it. A stop asked for while it was being built runs now.
    void put(std::function<void()> stop) {
        {
            std::lock_guard lock(mu_);
            built_ = true;
            if (!deferred_) {
                stop_ = std::move(stop);
                return;
            }
        }
        stop();
    }
    // What a stop request does: run the core's stop (handed over once), wait for the core that is
    // being built, or end the process.
    Request request(std::function<void()>& stop) {
        std::lock_guard lock(mu_);
        if (stop_) {
            stop = std::exchange(stop_, nullptr);
            return Request::run;
        }
        if (building_ && !built_) {
            deferred_ = true;
            return Request::deferred;
        }
        return Request::exit;
    }

  private:
    std::mutex mu_;
    std::function<void()> stop_;
    bool building_ = false;
    bool built_ = false;
    bool deferred_ = false;
};

// Stops the core in order. Before the core is being built the process ends at once: there is nothing
// to save yet and nobody to wait for. While it is being built the stop waits for it, since ending
// the process would cut off the tasks it has started without joining them.
void stopOrExit(StopMailbox& mailbox) {
    std::function<void()> stop;
    switch (mailbox.request(stop)) {
        case StopMailbox::Request::run:
            stop();
            return;
        case StopMailbox::Request::deferred:
            return;
        case StopMailbox::Request::exit:
            ::_exit(0);
    }
}

// SIGTERM (how the desktop stops its worker) takes the same path as a parent that has gone, so that
// app.json is saved on the way out. The signal is blocked in every thread and taken here.
class TermSignalWatch {
  public:
    explicit TermSignalWatch(StopMailbox& mailbox)
        : task_("SIGTERM watch", [&mailbox](std::stop_token stop) {
              const sigset_t set = termSet();
              const timespec tick{0, 100'000'000};
              while (!stop.stop_requested()) {
                  if (::sigtimedwait(&set, nullptr, &tick) == SIGTERM) stopOrExit(mailbox);
              }
          }) {}

    // Ends the watch and waits for it: afterwards nothing calls into the mailbox's stop operation.
    void stop() {
        task_.requestStop();
        task_.join();
    }

    static sigset_t termSet() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        return set;
    }

  private:
    base::Task task_;
};

// Takes a SIGTERM that arrived after the watch ended, so that unblocking the signal on the way out
// does not kill a worker that has already stopped in order.
void discardPendingTerm() {
    const sigset_t set = TermSignalWatch::termSet();
    const timespec now{0, 0};
    while (::sigtimedwait(&set, nullptr, &now) == SIGTERM) {
    }
}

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
            discardPendingTerm();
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

    base::Status result = RunDaemon();
    // The entry prints the same line on standard error; the run log keeps it with the rest of the run.
    if (!result) logger::Logf("core worker error: {}", result.error());
    return result;
}

base::Status RunDaemon() {
    StopMailbox mailbox;
    auto stopParentWatch = startUIParentWatch([&mailbox] { stopOrExit(mailbox); });
    TermSignalWatch termWatch(mailbox);

    mailbox.building();
    auto app = tui::NewApp();
    // Both watches call the App's StopDaemon from their own threads. They are stopped and joined
    // before the App goes, so no stop can still be running inside it when it is destroyed.
    struct StopWatches {
        std::function<void()>& parent;
        TermSignalWatch& term;
        ~StopWatches() {
            parent();
            term.stop();
        }
    } stopWatches{stopParentWatch, termWatch};

    if (auto failed = app->bridgeStartError()) {
        // Unreachable is no service: the desktop learns it from the exit at once rather than waiting
        // for a bootstrap line that never comes.
        return base::fail(*failed);
    }
    mailbox.put([a = app.get()] { a->StopDaemon(); });
    auto result = app->RunDaemon();
    if (!result) return base::fail(base::wrap("core worker", result.error()));
    return {};
}

}  // namespace korvane::coreworker
