/*
 * Exercises cancellation trees, deadlines, callbacks and callback removal through the public
 * functions, with real threads and short real sleeps. Checks that depend on the timer thread's
 * work poll for up to ten seconds, because a waiter can see the deadline pass before that thread
 * has run the cancel. Contexts are local to each test, apart from the shared background() root,
 * which cannot be finished.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
    auto [parent, cancelParent] = withCancel(background());
    auto [child, cancelChild] = withCancel(parent);
    auto [sibling, cancelSibling] = withCancel(parent);

    cancelChild();
    EXPECT_TRUE(child->cancelled());
    EXPECT_FALSE(parent->cancelled());
    EXPECT_FALSE(sibling->cancelled());
    EXPECT_EQ(child->err()->message(), "context canceled");
    EXPECT_FALSE(parent->err().has_value());

    cancelParent();
    EXPECT_TRUE(sibling->cancelled());
    EXPECT_TRUE(is(*sibling->err(), kContextCanceled));
    cancelParent();  // idempotent
    EXPECT_FALSE(background()->cancelled());
}

// Registering with a done parent cancels the child inside withCancel() itself, so no waiting is
// needed.
TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
    auto [parent, cancel] = withCancel(background());
    cancel();
    auto [child, cancelChild] = withCancel(parent);
    EXPECT_TRUE(child->cancelled());
    // The hour-long deadline never comes into play: the parent's reason has already been recorded.
    auto [timed, cancelTimed] = withTimeout(parent, 1h);
    EXPECT_EQ(timed->err()->message(), "context canceled");
}

TEST(ContextTest, DeadlineFiresCallbacksAndWakesWaiters) {
    auto [ctx, cancel] = withTimeout(background(), 30ms);
    std::atomic<bool> fired{false};
    ctx->onDone([&] { fired = true; });
    EXPECT_FALSE(ctx->cancelled());
    ctx->wait();
    EXPECT_TRUE(ctx->cancelled());
    EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
    EXPECT_TRUE(is(*ctx->err(), kDeadlineExceeded));
    // The callback runs on the timer thread; wait for it to finish (a loaded machine may take a while).
    for (auto until = Context::Clock::now() + 10s; !fired && Context::Clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(fired);
    cancel();  // after the deadline, cancel changes nothing
    EXPECT_TRUE(is(*ctx->err(), kDeadlineExceeded));
}

TEST(ContextTest, ParentDeadlinePassesToChildren) {
    auto [parent, cancelParent] = withTimeout(background(), 20ms);
    auto [child, cancelChild] = withCancel(parent);
    auto [later, cancelLater] = withTimeout(parent, 1h);
    ASSERT_TRUE(later->deadline().has_value());
    // An hour is later than the parent's 20 ms, so the child inherits the very same time point and
    // exact equality holds.
    EXPECT_EQ(*later->deadline(), *parent->deadline());
    child->wait();
    EXPECT_EQ(child->err()->message(), "context deadline exceeded");
    // Returns at once: the inherited deadline passed while waiting on the sibling.
    EXPECT_TRUE(later->waitFor(1s));
}

TEST(ContextTest, WaitForReturnsFalseWhenCancelled) {
    auto [ctx, cancel] = withCancel(background());
    EXPECT_TRUE(waitFor(ctx, 5ms));
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(10ms);
        c();
    });
    // The cancel after about 10 ms must cut the 10 s wait short; a lost wake-up would show as a
    // long stall here.
    EXPECT_FALSE(waitFor(ctx, 10s));
    t.join();
    // A zero wait only reports the current state, which is already cancelled.
    EXPECT_FALSE(waitFor(ctx, 0ms));
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
    auto [ctx, cancel] = withCancel(background());
    int kept = 0;
    int removed = 0;
    ctx->onDone([&] { ++kept; });
    const auto id = ctx->onDone([&] { ++removed; });
    EXPECT_TRUE(ctx->removeCallback(id));
    cancel();
    cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(removed, 0);
    int late = 0;
    EXPECT_EQ(ctx->onDone([&] { ++late; }), 0u);  // already done: runs at once
    EXPECT_EQ(late, 1);
}

TEST(ContextTest, RemoveWaitsForARunningCallback) {
    auto [ctx, cancel] = withCancel(background());
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    const auto id = ctx->onDone([&] {
        started = true;
        std::this_thread::sleep_for(30ms);
        finished = true;
    });
    std::thread canceller([c = cancel] { c(); });
    while (!started) std::this_thread::yield();
    // `started` shows that the callback has left the map and is running, so removal finds nothing
    // to erase, waits for the batch and returns false.
    EXPECT_FALSE(ctx->removeCallback(id));
    EXPECT_TRUE(finished);  // what the callback uses may be destroyed now
    canceller.join();
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulate) {
    auto [parent, cancel] = withCancel(background());
    // A child leaves its parent when cancelled, when it passes its deadline and when it is dropped
    // while still running.
    for (int i = 0; i < 100; ++i) {
        auto [child, cancelChild] = withTimeout(parent, 1h);
        // Exactly one in each round: a leftover from an earlier round would raise the count.
        EXPECT_EQ(parent->pendingCallbacks(), 1u);
        cancelChild();
        EXPECT_EQ(parent->pendingCallbacks(), 0u) << "a cancelled child stays registered";
    }
    for (int i = 0; i < 100; ++i) {
        auto [child, cancelChild] = withCancel(parent);
        auto [timed, cancelTimed] = withTimeout(parent, 1h);
        // Both children are dropped uncancelled at the end of each round, since the cancel
        // functions hold only weak references; without the destructor's deregistration the count
        // would climb to 200.
        EXPECT_EQ(parent->pendingCallbacks(), 2u);
    }
    EXPECT_EQ(parent->pendingCallbacks(), 0u) << "a dropped child stays registered";
    {
        auto [child, cancelChild] = withTimeout(parent, 1ms);
        // Returns by the clock alone, possibly before the timer thread has deregistered the child.
        child->wait();
        // The deadline's cancel runs on the timer thread: the child has left once it ends.
        for (auto until = Context::Clock::now() + 10s;
             parent->pendingCallbacks() != 0 && Context::Clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(parent->pendingCallbacks(), 0u) << "a child past its deadline stays registered";
    }
    cancel();
    EXPECT_TRUE(parent->cancelled());
}

}  // namespace
}  // namespace korvane::base
