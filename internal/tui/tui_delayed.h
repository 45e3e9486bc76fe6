// One task that runs jobs after a delay, in deadline order, for the core's short one-shot timers
// (clearing a status line a few seconds after a receiver reply, the TCP reconnection). One task
// serves them all, so that a burst of replies does not start a thread each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/task.h"

namespace korvane::tui {

class DelayedRunner {
  public:
    using Clock = std::chrono::steady_clock;
    explicit DelayedRunner(std::string name);
    ~DelayedRunner();
    DelayedRunner(const DelayedRunner&) = delete;
    DelayedRunner& operator=(const DelayedRunner&) = delete;

    // Runs `job` on the runner's task once `delay` has passed. False after stop().
    bool after(std::chrono::nanoseconds delay, std::function<void()> job);
    // Drops the jobs not yet due and joins the task; later after() calls are refused. Must not be
    // called from a job.
    void stop();

  private:
    void run(std::stop_token st);

    std::string name_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    // Deadline, then the order of posting for equal deadlines.
    std::multimap<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> jobs_;
    std::uint64_t nextSeq_ = 0;
    bool stopped_ = false;
    base::Task task_;
};

}  // namespace korvane::tui
