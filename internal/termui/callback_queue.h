// Runs callbacks one after another on a task of its own, in the order they were handed over.
//
// A text view's change callback must not run on the task that wrote the text (that task is usually
// the event loop, and the callback typically waits for the loop). One queue per view instead of one
// thread per write keeps the callbacks in write order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane::termui {

class CallbackQueue {
  public:
    CallbackQueue() = default;
    // Callbacks still waiting are dropped; a running one is waited for.
    ~CallbackQueue();
    CallbackQueue(const CallbackQueue&) = delete;
    CallbackQueue& operator=(const CallbackQueue&) = delete;

    void push(std::function<void()> fn);

  private:
    void run(std::stop_token stop);

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<std::function<void()>> pending_;
    std::jthread worker_;  // started with the first callback
};

}  // namespace korvane::termui
