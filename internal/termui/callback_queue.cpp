/*
 * Starts one worker with the first push and feeds it from a mutex-guarded queue.
 */
#include "internal/termui/callback_queue.h"

namespace korvane::termui {

CallbackQueue::~CallbackQueue() {
    {
        std::lock_guard lock(mu_);
        // Comes before the stop request, because the worker's wait still succeeds while callbacks
        // are left and would run them.
        pending_.clear();
    }
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
}

void CallbackQueue::push(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(fn));
    if (!worker_.joinable()) {
        worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    cv_.notify_one();
}

void CallbackQueue::run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (true) {
        if (!cv_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
        auto fn = std::move(pending_.front());
        pending_.pop_front();
        // Unlocked during the call, so a callback may itself push.
        lock.unlock();
        fn();
        lock.lock();
    }
}

}  // namespace korvane::termui
