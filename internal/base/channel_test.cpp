/*
 * Exercises Channel through its blocking, timed and context-bound calls, on one thread where the
 * outcome is immediate and with a helper thread where a waiter has to be woken. The sleeps in the
 * helpers let the main thread start waiting first, but the expected results hold in either order.
 */
#include "internal/base/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace korvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BoundedFifoWithTrySend) {
    Channel<int> ch(2);
    EXPECT_TRUE(ch.trySend(1));
    EXPECT_TRUE(ch.trySend(2));
    EXPECT_FALSE(ch.trySend(3));
    EXPECT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch.receive(), 1);
    EXPECT_EQ(ch.tryReceive(), 2);
    EXPECT_EQ(ch.tryReceive(), std::nullopt);
}

TEST(ChannelTest, CloseDrainsQueuedItemsThenEnds) {
    // A move-only item type shows that values pass through the queue without being copied.
    Channel<std::unique_ptr<std::string>> ch(4);
    ASSERT_TRUE(ch.send(std::make_unique<std::string>("a")));
    ch.close();
    ch.close();
    EXPECT_FALSE(ch.trySend(std::make_unique<std::string>("b")));
    // Returns at once despite the 1s, because a closed channel satisfies the wait condition.
    EXPECT_FALSE(ch.send(std::make_unique<std::string>("b"), 1s));
    auto first = ch.receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, "a");
    EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(ChannelTest, TimedSendAndReceiveGiveUp) {
    Channel<int> ch(1);
    EXPECT_EQ(ch.receive(5ms), std::nullopt);
    ASSERT_TRUE(ch.trySend(1));
    EXPECT_FALSE(ch.send(2, 5ms));
    // The send that timed out left nothing behind; only the first item is queued.
    EXPECT_EQ(ch.size(), 1u);
}

TEST(ChannelTest, BlockedSenderProceedsWhenRoomAppears) {
    Channel<int> ch(1);
    ASSERT_TRUE(ch.trySend(1));
    std::thread sender([&] { EXPECT_TRUE(ch.send(2)); });
    std::this_thread::sleep_for(5ms);  // blocked first, as a rule; a later sender finds the room at once
    EXPECT_EQ(ch.receive(), 1);
    // The sender may not have pushed yet, so this waits for it, at most a second.
    EXPECT_EQ(ch.receive(1s), 2);
    sender.join();
}

TEST(ChannelTest, CancelledContextWakesWaiters) {
    Channel<int> ch(1);
    auto [ctx, cancel] = withCancel(background());
    std::thread canceller([c = cancel] {
        std::this_thread::sleep_for(10ms);
        c();
    });
    // No timeout is given, so only the callback registered on the context can end this wait.
    EXPECT_EQ(ch.receive(ctx), std::nullopt);
    canceller.join();
    ASSERT_TRUE(ch.trySend(1));
    EXPECT_FALSE(ch.send(2, ctx));
    // A done context wins over a ready item.
    EXPECT_EQ(ch.receive(ctx), std::nullopt);
    EXPECT_EQ(ch.size(), 1u);
}

TEST(ChannelTest, ContextDeadlineEndsWait) {
    Channel<int> ch(1);
    auto [ctx, cancel] = withTimeout(background(), 10ms);
    // The context's 10 ms deadline is earlier than the 10 s timeout, and the earlier one limits
    // the wait.
    EXPECT_EQ(ch.receive(10s, ctx), std::nullopt);
    EXPECT_TRUE(ctx->cancelled());
}

TEST(ChannelTest, CloseWakesBlockedSenderAndReceiver) {
    Channel<int> full(1);
    ASSERT_TRUE(full.trySend(1));
    Channel<int> empty(1);
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        full.close();
        empty.close();
    });
    // The channel is full and nobody receives, so only the close in the other thread lets this
    // return.
    EXPECT_FALSE(full.send(2));
    EXPECT_EQ(empty.receive(), std::nullopt);
    t.join();
}

TEST(ChannelTest, ZeroCapacityActsAsOne) {
    Channel<int> ch(0);
    EXPECT_EQ(ch.capacity(), 1u);
    EXPECT_TRUE(ch.trySend(1));
    EXPECT_FALSE(ch.trySend(2));
    EXPECT_EQ(ch.drain(), 1u);
}

}  // namespace
}  // namespace korvane::base
