/*
 * Checks how a batch of receiver commands starts, is counted and ends when its time runs out. The
 * tests open a batch through startBridgeBatchTracking or by sending a bulk action, then plant
 * through AppTestSeam the counts that replies would have left. The batch timer fires by itself,
 * and the outcome is read from published events, the command fields and the run log. Counts must
 * be planted after the start, which resets them to zero, and before the wait runs out.
 */
#include "internal/tui/tui_dispatch_test_util.h"
#include "internal/tui/tui_test_seam.h"

namespace korvane::tui {
namespace {

using namespace testing;

class SequencingTest : public CommandFixture {
  protected:
    // The end of a batch is told from the dispatcher's own answer by the missing "id":
    // batchTimedOut publishes its result without one.
    std::optional<Published> waitBatchEnd(std::string_view action, std::chrono::milliseconds timeout = 3s) {
        return waitEvent(
            [&](const Published& e) {
                return (e.type == "command.error" || e.type == "command.ok") && !e.payload.contains("id") &&
                       e.payload.value("action", "") == action;
            },
            timeout);
    }
};

TEST_F(SequencingTest, BatchWaitsAtLeastTheFloor) {
    AppOptions o = fastOptions();
    // Zero switches the override off, so the wait is the larger of timeout and floor: max(100 ms,
    // 500 ms) = 500 ms.
    o.batchWaitOverride = 0ms;
    o.batchMinWait = 500ms;
    auto& app = start(o);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.startBridgeBatchTracking("cfg_save", 3, 100ms, {0x0609}));
    // Replaces the total of 3 given at the start by 4, so 2 acks and 1 nak make 3 done and 1
    // failed.
    AppTestSeam::setBatchCounts(app, 2, 1, 4);
    auto end = waitBatchEnd("cfg_save");
    ASSERT_TRUE(end);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(
        end->payload,
        (json{{"action", "cfg_save"}, {"error", "3/4, fail 1"}, {"sent", 4}, {"done", 3}, {"fail", 1}}));
    // The time-out clears these fields before it publishes, so they can be read as soon as the
    // event is seen.
    const auto command = AppTestSeam::commandNow(app);
    EXPECT_TRUE(command.batchAction.empty());
    EXPECT_EQ(command.totalCmds, 0);
    EXPECT_TRUE(command.batchFrameIds.empty());
}

TEST_F(SequencingTest, TimeoutOfAnEndedBatchStaysSilent) {
    auto& app = start();
    ASSERT_TRUE(app.startBridgeBatchTracking("cfg_save", 1, 0ms, {0x0609}));
    AppTestSeam::closeBatch(app);  // by the receiver's answer, as the reply handler does
    // Another batch, and the same action again, open before the first one's time-out fires.
    ASSERT_TRUE(app.startBridgeBatchTracking("cfg_load", 1, 0ms, {0x0609}));
    AppTestSeam::closeBatch(app);
    // Shares its name with the first batch, so only the sequence number keeps the first timer from
    // ending this one.
    ASSERT_TRUE(app.startBridgeBatchTracking("cfg_save", 1, 0ms, {0x0609}));
    auto end = waitBatchEnd("cfg_save");
    ASSERT_TRUE(end);
    // Only the last cfg_save reports; cfg_load and the first cfg_save end silently. The timers run
    // one at a time in deadline order, so the earlier two have run by the time the last one reports.
    int ends = 0;
    for (const auto& e : events()) {
        if (e.type == "command.error" || e.type == "command.ok") ++ends;
    }
    EXPECT_EQ(ends, 1);
}

TEST_F(SequencingTest, BatchFramesThatMissTheQueueAreDropped) {
    auto& app = start();
    // Leaves room for two frames: the third of the ten finds the queue full and ends the sending.
    for (std::size_t i = 0; i < kSendQueueCapacity - 2; ++i)
        ASSERT_TRUE(AppTestSeam::sendQueue(app).trySend(WriteRequest{}));
    auto evs = send("msg_bulk_set", json{{"rtcm", json::object()}});
    ASSERT_GE(evs.size(), 3u);
    EXPECT_EQ(evs[1].type, "command.batch");
    EXPECT_EQ(evs[2].payload, (json{{"action", "msg_bulk_set"}, {"error", "send timeout"}}));
    auto q = queued();
    ASSERT_EQ(q.size(), kSendQueueCapacity);
    EXPECT_EQ(q[kSendQueueCapacity - 2].ID, "msg_bulk_set.1/10");
    EXPECT_EQ(q[kSendQueueCapacity - 1].ID, "msg_bulk_set.2/10");
    // A failed send does not close the batch, so its timer still reports all ten frames as failed.
    auto end = waitEvent([](const Published& e) { return e.payload.value("error", "") == "0/10, fail 10"; });
    EXPECT_TRUE(end);
}

TEST_F(SequencingTest, PollTimeoutMarksTheUnansweredMessages) {
    auto& app = start();
    DaemonLoop loop(app);
    send("msg_bulk_poll", json{{"rtcm", json::object()}});  // 8 NMEA and NAV-PVT
    ASSERT_EQ(queued().size(), 9u);
    // Answers so far: six data replies, one refusal; two messages still awaited.
    AppTestSeam::setPollAwaited(app, {0xF020, 0x01C2});
    // The two awaited messages are added to the one refusal: 6 acks + 3 naks = 9 sent, so nothing
    // is left to count as failed.
    AppTestSeam::setBatchCounts(app, 6, 1);
    auto end = waitBatchEnd("msg_bulk_poll");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, "command.ok");
    EXPECT_EQ(end->payload, (json{{"action", "msg_bulk_poll"}, {"acks", 6}, {"naks", 3}, {"sent", 9}}));
    auto updates = eventsOf("cfgmsg.update");
    ASSERT_EQ(updates.size(), 2u);
    // The full id is class and message in one number: 0xF020 is 0xF0 = 240 and 0x20 = 32.
    EXPECT_EQ(updates[0].payload,
              (json{{"group", 240}, {"class_id", 32}, {"rate", -1}, {"full_id", 0xF020}}));
    EXPECT_EQ(updates[1].payload["full_id"], 0x01C2);
    EXPECT_TRUE(AppTestSeam::commandNow(app).pollQueue.empty());
    EXPECT_EQ(AppTestSeam::msgRatesNow(app)[0xF020], 0);
    EXPECT_NE(runLog().find("batch[msg_bulk_poll]: TIMEOUT drained=2 acks=6 naks=3 sent=9 fail=0"),
              std::string::npos);
}

TEST_F(SequencingTest, BatchStartIsLogged) {
    auto& app = start();
    ASSERT_TRUE(app.startBridgeBatchTracking("send_cmd_file", 3, 20600ms, {}));
    EXPECT_NE(runLog().find("batch[send_cmd_file]: start total=3 timeout=20.6s"), std::string::npos);
}

}  // namespace
}  // namespace korvane::tui
