// A file descriptor shared by a reading task, a writing task and the task that closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/error.h"

namespace korvane::serialx::detail {

using Clock = std::chrono::steady_clock;

// close() may come from any task at any time. It wakes every waiter through an eventfd and
// releases the descriptor only after every operation in progress has left, so a descriptor
// number is never reused under a task that still polls it.
class FdIo {
  public:
    // Takes ownership of fd (closed on failure too).
    static base::Result<std::unique_ptr<FdIo>> adopt(int fd);
    ~FdIo();
    FdIo(const FdIo&) = delete;
    FdIo& operator=(const FdIo&) = delete;

    // An operation in progress; the descriptor stays open while one exists.
    class Use {
      public:
        explicit Use(FdIo* io) : io_(io) {}
        Use(Use&& other) noexcept : io_(other.io_) { other.io_ = nullptr; }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        Use& operator=(Use&&) = delete;
        ~Use();
        int fd() const;

      private:
        FdIo* io_;
    };

    // Starts an operation; an error of kind kClosed after close().
    base::Result<Use> begin(std::string_view closedText);

    // Waits until the descriptor reports one of `events` (returns the reported events), the
    // deadline passes (returns 0; no deadline waits for ever) or close() is called (kClosed).
    base::Result<short> wait(const Use& use, short events, std::optional<Clock::time_point> deadline,
                             std::string_view closedText);

    // Idempotent.
    void close();

  private:
    FdIo(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

    int fd_;
    int wakeFd_;
    std::mutex mu_;
    std::condition_variable idle_;
    int active_ = 0;
    bool closed_ = false;
};

}  // namespace korvane::serialx::detail
