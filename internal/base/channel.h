// A bounded queue between tasks, closed by its producer: sends block while it is
// full (or give up on a timeout or a done context), receives block while it is
// empty, and after close() the items already queued are still received before
// receive() reports the end with std::nullopt.
//
// Capacity is at least 1: a send hands the item over to the queue, never directly
// to a waiting receiver (a capacity of 0 is taken as 1).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"

namespace korvane::base {

template <typename T>
class Channel {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues `v` when there is room; false when full or closed.
    bool trySend(T v) {
        std::lock_guard lock(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        push(std::move(v));
        return true;
    }
    // Waits for room; false when closed.
    bool send(T v) { return sendUntil(std::move(v), std::nullopt, nullptr); }
    // Waits for room at most `timeout`; false on timeout or when closed.
    bool send(T v, std::chrono::nanoseconds timeout) {
        return sendUntil(std::move(v), deadlineAfter(timeout), nullptr);
    }
    // Waits for room until `ctx` is done; false when done or closed.
    bool send(T v, const ContextPtr& ctx) { return sendUntil(std::move(v), std::nullopt, ctx); }
    bool send(T v, std::chrono::nanoseconds timeout, const ContextPtr& ctx) {
        return sendUntil(std::move(v), deadlineAfter(timeout), ctx);
    }

    // The next item; nothing when the channel is empty (and, for the waiting
    // forms, closed, timed out or `ctx` is done).
    std::optional<T> tryReceive() {
        std::lock_guard lock(mu_);
        return popLocked();
    }
    std::optional<T> receive() { return receiveUntil(std::nullopt, nullptr); }
    std::optional<T> receive(std::chrono::nanoseconds timeout) {
        return receiveUntil(deadlineAfter(timeout), nullptr);
    }
    std::optional<T> receive(const ContextPtr& ctx) { return receiveUntil(std::nullopt, ctx); }
    std::optional<T> receive(std::chrono::nanoseconds timeout, const ContextPtr& ctx) {
        return receiveUntil(deadlineAfter(timeout), ctx);
    }

    // Ends sending; waiting senders give up, receivers drain what is queued.
    // Closing twice is harmless.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

    // Removes every queued item, returning how many there were.
    std::size_t drain() {
        std::lock_guard lock(mu_);
        const std::size_t n = items_.size();
        items_.clear();
        notFull_.notify_all();
        return n;
    }

  private:
    static Clock::time_point deadlineAfter(std::chrono::nanoseconds timeout) {
        return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    }

    void push(T v) {
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
    }

    std::optional<T> popLocked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        notFull_.notify_one();
        return v;
    }

    // Wakes this channel's waiters when `ctx` becomes done, for as long as it lives.
    class CtxWake {
      public:
        CtxWake(Channel& ch, const ContextPtr& ctx) : ctx_(ctx) {
            if (!ctx_) return;
            id_ = ctx_->onDone([&ch] {
                std::lock_guard lock(ch.mu_);
                ch.notEmpty_.notify_all();
                ch.notFull_.notify_all();
            });
        }
        ~CtxWake() {
            if (ctx_) ctx_->removeCallback(id_);
        }
        CtxWake(const CtxWake&) = delete;
        CtxWake& operator=(const CtxWake&) = delete;

      private:
        const ContextPtr& ctx_;
        Context::CallbackId id_ = 0;
    };

    // The earlier of the caller's deadline and the context's.
    static std::optional<Clock::time_point> limitOf(std::optional<Clock::time_point> until,
                                                    const ContextPtr& ctx) {
        if (ctx) {
            if (auto d = ctx->deadline(); d && (!until || *d < *until)) return d;
        }
        return until;
    }

    // Waits on `cv` until `ready` holds; false on timeout or a done context.
    template <typename Ready>
    bool waitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    std::optional<Clock::time_point> limit, const ContextPtr& ctx, Ready ready) {
        while (!ready()) {
            if (ctx && ctx->cancelled()) return false;
            if (limit) {
                if (cv.wait_until(lock, *limit) == std::cv_status::timeout && !ready()) return false;
            } else {
                cv.wait(lock);
            }
        }
        return true;
    }

    bool sendUntil(T v, std::optional<Clock::time_point> until, const ContextPtr& ctx) {
        CtxWake wake(*this, ctx);
        std::unique_lock lock(mu_);
        if (ctx && ctx->cancelled()) return false;
        const bool ok = waitLocked(lock, notFull_, limitOf(until, ctx), ctx,
                                   [&] { return closed_ || items_.size() < capacity_; });
        if (!ok || closed_) return false;
        push(std::move(v));
        return true;
    }

    std::optional<T> receiveUntil(std::optional<Clock::time_point> until, const ContextPtr& ctx) {
        CtxWake wake(*this, ctx);
        std::unique_lock lock(mu_);
        if (ctx && ctx->cancelled()) return std::nullopt;
        if (!waitLocked(lock, notEmpty_, limitOf(until, ctx), ctx,
                        [&] { return closed_ || !items_.empty(); })) {
            return std::nullopt;
        }
        return popLocked();
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace korvane::base
