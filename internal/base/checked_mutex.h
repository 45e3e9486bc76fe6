// A mutex that knows which task holds it, so that code which must never wait while holding it (for
// the event loop, for instance) can assert so. Usable wherever std::mutex is (lock_guard,
// unique_lock, scoped_lock, condition_variable_any).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace korvane::base {

class CheckedMutex {
  public:
    void lock() {
        m_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!m_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        m_.unlock();
    }
    // Only the holder ever stores its own id, so a task reading its own id back is exact.
    bool heldByCurrentTask() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

  private:
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
};

// Aborts with `what` when the calling task holds `mu`; compiled in debug builds and where
// KORVANE_LOCK_CHECKS is defined (the sanitizer trees), and to nothing otherwise.
inline void checkNotHeld([[maybe_unused]] const CheckedMutex& mu, [[maybe_unused]] const char* what) {
#if !defined(NDEBUG) || defined(KORVANE_LOCK_CHECKS)
    if (mu.heldByCurrentTask()) {
        std::fprintf(stderr, "lock-order fault: %s\n", what);
        std::abort();
    }
#endif
}

}  // namespace korvane::base
