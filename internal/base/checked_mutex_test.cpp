#include "internal/base/checked_mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace korvane::base {
namespace {

TEST(CheckedMutexTest, KnowsWhetherTheCallingTaskHoldsIt) {
    CheckedMutex mu;
    EXPECT_FALSE(mu.heldByCurrentTask());
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(mu.heldByCurrentTask());
        // Another task sees it held by someone else, not by itself.
        EXPECT_FALSE(std::async(std::launch::async, [&] { return mu.heldByCurrentTask(); }).get());
        EXPECT_FALSE(std::async(std::launch::async, [&] { return mu.try_lock(); }).get());
    }
    EXPECT_FALSE(mu.heldByCurrentTask());
    // Usable with a condition variable: the wait releases it and takes it back.
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(1), [] { return false; });
    EXPECT_TRUE(mu.heldByCurrentTask());
}

}  // namespace
}  // namespace korvane::base
