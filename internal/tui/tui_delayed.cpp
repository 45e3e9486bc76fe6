/*
 * Keeps pending jobs in a map sorted by deadline and runs them one at a time on a lazily started
 * task. after() inserts and wakes the task, run() sleeps until the earliest deadline, and stop()
 * discards what is pending and joins. One mutex guards the state they share.
 */
#include "internal/tui/tui_delayed.h"

namespace korvane::tui {

DelayedRunner::DelayedRunner(std::string name) : name_(std::move(name)) {}

DelayedRunner::~DelayedRunner() { stop(); }

bool DelayedRunner::after(std::chrono::nanoseconds delay, std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // The task starts with the first job, so that an App that never needs a timer has no thread.
    if (!task_.joinable()) task_ = base::Task(name_, [this](std::stop_token st) { run(st); });
    auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
    jobs_.emplace(std::make_pair(due, nextSeq_++), std::move(job));
    cv_.notify_all();
    return true;
}

void DelayedRunner::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        jobs_.clear();
    }
    task_.requestStop();
    cv_.notify_all();
    task_.join();
}

void DelayedRunner::run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
        if (jobs_.empty()) {
            cv_.wait(lock, st, [&] { return !jobs_.empty(); });
            continue;
        }
        auto due = jobs_.begin()->first.first;
        if (Clock::now() < due) {
            // Wakes early when a new job is due sooner; the loop then picks the first entry
            // afresh.
            cv_.wait_until(lock, st, due, [&] { return jobs_.empty() || jobs_.begin()->first.first < due; });
            continue;
        }
        auto job = std::move(jobs_.begin()->second);
        jobs_.erase(jobs_.begin());
        // The job runs unlocked, so it may call after() itself without deadlock.
        lock.unlock();
        base::runGuarded(name_, job);
        lock.lock();
    }
}

}  // namespace korvane::tui
