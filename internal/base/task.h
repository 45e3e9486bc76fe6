// Tasks: threads owned by the object that starts them and joined when it stops.
// A task body that throws is caught at the top, reported as "PANIC in <name>:
// <what>" with the stack, and ends only that task; the process carries on.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace korvane::base {

// What a caught failure reports.
struct Panic {
    std::string task;
    std::string what;
    std::string stack;
    // "PANIC in <task>: <what>\nStack: <stack>"
    std::string text() const;
};

using PanicReporter = std::function<void(const Panic&)>;

// Replaces where panics are reported; an empty function restores the default
// (the process log, base::plog).
void setPanicReporter(PanicReporter reporter);

// The current thread's stack, one frame per line.
std::string currentStack();

// Reports `what` as a panic of `task` with the current stack.
void reportPanic(std::string_view task, std::string_view what);

// Runs `body`, reporting any exception it throws as a panic of `task`. True when
// the body returned normally.
bool runGuarded(std::string_view task, const std::function<void()>& body);

// One named thread. The destructor asks the body to stop (its stop_token) and
// joins it; a task is never detached, and must not be destroyed by its own thread.
class Task {
  public:
    Task() = default;
    Task(std::string name, std::function<void(std::stop_token)> body);
    Task(std::string name, std::function<void()> body);
    ~Task();
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    const std::string& name() const { return name_; }
    bool joinable() const { return thread_.joinable(); }
    void requestStop() { thread_.request_stop(); }
    std::stop_token stopToken() const { return thread_.get_stop_token(); }
    // Waits for the body to end. Calling it from the task itself does nothing.
    void join();

  private:
    std::string name_;
    std::jthread thread_;
};

// One thread that runs short jobs in the order posted, for work that would
// otherwise start a thread per item. A throwing job is reported as a panic of the
// worker and the next job runs. The destructor runs the jobs already posted,
// then joins.
class Worker {
  public:
    explicit Worker(std::string name);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues a job; false after stop().
    bool post(std::function<void()> job);
    // Refuses further jobs, lets the queued ones run, and joins. Calling it from a
    // job only refuses further jobs.
    void stop();

  private:
    void run();

    std::string name_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    Task thread_;
};

}  // namespace korvane::base
