// Cancellation shared along a chain of work: a Context is done when it is
// cancelled, when its deadline passes, or when its parent is done. Tasks check
// cancelled(), wait cheaply on it, or register a callback that wakes their own
// waits (a condition variable, a poll() descriptor).
//
//     auto [ctx, cancel] = base::withTimeout(base::background(), 2s);
//     if (!base::waitFor(ctx, 100ms)) return;  // cancelled or past the deadline
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/error.h"

namespace korvane::base {

// Kinds of the errors a done context reports, for is().
inline constexpr std::string_view kContextCanceled = "context.canceled";
inline constexpr std::string_view kDeadlineExceeded = "context.deadline_exceeded";

// "context canceled" and "context deadline exceeded".
Error canceledError();
Error deadlineExceededError();

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
  public:
    using Clock = std::chrono::steady_clock;
    using CallbackId = std::uint64_t;

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    // True once cancelled, past the deadline, or the parent is done.
    bool cancelled() const;
    bool done() const { return cancelled(); }

    // Why the context is done ("context canceled" or "context deadline
    // exceeded"), or nothing while it is not.
    std::optional<Error> err() const;

    // The earliest deadline of this context and its ancestors, if any.
    std::optional<Clock::time_point> deadline() const { return deadline_; }

    // Blocks until done.
    void wait() const;
    // Blocks until done or `until`; true when done.
    bool waitUntil(Clock::time_point until) const;
    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> d) const {
        return waitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
    }

    // Runs `fn` once when the context becomes done, on the thread that cancels it
    // (for a deadline, an internal timer thread). When already done, runs `fn` at
    // once on the calling thread and returns 0. Callbacks must be short and must
    // not wait for the context's other users.
    CallbackId onDone(std::function<void()> fn);
    // Unregisters a callback. When it is running on another thread right now,
    // waits until it has finished, so that whatever it captured may then be
    // destroyed. Returns true when it was removed before running.
    bool removeCallback(CallbackId id);

    // Callbacks registered and not yet run or removed, children included: a child that is done
    // or gone must leave its parent (a long-lived parent would otherwise grow with every child).
    std::size_t pendingCallbacks() const;

  private:
    friend ContextPtr background();
    friend struct ContextAccess;
    Context() = default;

    void cancelWith(std::string_view kind);
    std::optional<std::string_view> doneKind() const;  // caller holds mu_

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string_view kind_;  // empty while not done
    std::optional<Clock::time_point> deadline_;
    std::map<CallbackId, std::function<void()>> callbacks_;
    CallbackId nextId_ = 1;
    bool running_ = false;  // callbacks are running on runner_
    std::thread::id runner_;
    bool neverDone_ = false;
    // The parent and this context's registration with it.
    ContextPtr parent_;
    CallbackId parentCallback_ = 0;
    std::uint64_t timerKey_ = 0;
};

struct WithCancel {
    ContextPtr ctx;
    CancelFunc cancel;  // idempotent; safe from any thread
};

// The root context: never cancelled, no deadline.
ContextPtr background();
// A child that is done when `cancel` is called or the parent is done.
WithCancel withCancel(const ContextPtr& parent);
// A child that is also done at `deadline` (or the parent's, if earlier).
WithCancel withDeadline(const ContextPtr& parent, Context::Clock::time_point deadline);
WithCancel withTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

// Sleeps for `d` unless `ctx` becomes done first. True when the whole time
// passed; false when the context was or became done.
bool waitFor(const ContextPtr& ctx, std::chrono::nanoseconds d);

}  // namespace korvane::base
