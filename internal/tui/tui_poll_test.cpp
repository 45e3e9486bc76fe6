/*
 * Runs msg_bulk_poll batches through the real read loop over a pseudo-terminal and checks the
 * published events, queue, counters and log. A test opens a batch, writes reply, refusal or
 * acknowledgement frames to the link, then synchronises before it looks at the results, because
 * the loop handles the bytes on its own time. Replies are matched by message id, whereas refusals
 * take the head of the queue, so the order of the opened ids matters. The last test calls the
 * marking step directly, with no batch open.
 */
#include <gtest/gtest.h>

#include "internal/tui/tui_read_test_support.h"
#include "internal/tui/tui_test_seam.h"

namespace korvane::tui {
namespace {

using namespace readtest;
using J = nlohmann::json;

// A read loop over a pseudo-terminal, with a msg_bulk_poll batch opened as the dispatcher opens it.
class PollRig {
  public:
    PollRig() : loop(*core.app, link.stream) {}

    void openPoll(std::deque<std::uint16_t> ids) {
        // The size is read before the ids are moved into the batch, since it becomes the number of
        // commands to be answered.
        const auto n = static_cast<std::int64_t>(ids.size());
        AppTestSeam::openBatch(*core.app, "msg_bulk_poll", n, {0x0601}, std::move(ids));
    }
    void reply(std::uint16_t id, std::uint8_t rate) {
        // The id travels high byte first, followed by the rate: 0xF002 at rate 1 is sent as F0 02
        // 01.
        link.write(sim::zodFrame(0x06, 0x01,
                                 {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), rate}));
    }
    // The refusal names only the 06 01 command, not the message that was polled, so it carries no
    // id to match against the queue.
    void refuse() { link.write(sim::zodFrame(0x05, 0x00, {0x06, 0x01})); }
    void acknowledge() { link.write(sim::zodFrame(0x05, 0x01, {0x06, 0x01})); }
    // Writes a text line after the frames and waits for it to show up. The link keeps the order,
    // so by then the loop has read the frames before it. The running number keeps an earlier line
    // from ending a later wait.
    void sync() {
        const std::string line = fmt::format("$GPTXT,sync {}", ++syncs_);
        link.write(line + "\r\n");
        ASSERT_TRUE(core.waitLine(line));
    }
    // The batch and poll events, in order.
    std::vector<std::pair<std::string, J>> got() {
        std::vector<std::pair<std::string, J>> out;
        for (auto& e : core.events()) {
            // The msg.checkbox events are left out here, and the tests that need them ask for them
            // separately.
            if (e.type == "cfgmsg.update" || e.type == "command.ok" || e.type == "command.batch")
                out.emplace_back(e.type, e.payload);
        }
        return out;
    }
    std::deque<std::uint16_t> queue() { return AppTestSeam::commandNow(*core.app).pollQueue; }
    std::pair<std::int64_t, std::int64_t> counts() {
        const auto c = AppTestSeam::commandNow(*core.app);
        return {c.ackCount, c.nakCount};
    }

    // Members are built in this order and destroyed in reverse, so the loop, which uses the app
    // and the stream, starts last and goes first.
    Core core;
    PtyLink link;
    LoopRun loop;

  private:
    int syncs_ = 0;
};

// The event expected for one message: 0x01C2 splits into group 1 and class_id 194.
std::pair<std::string, J> cfgmsg(std::uint16_t id, int rate) {
    return {"cfgmsg.update", {{"group", id >> 8}, {"class_id", id & 0xFF}, {"rate", rate}, {"full_id", id}}};
}
std::pair<std::string, J> ok(int acks, int naks, int sent) {
    return {"command.ok", {{"action", "msg_bulk_poll"}, {"acks", acks}, {"naks", naks}, {"sent", sent}}};
}

TEST(PollRepliesIntegration, EveryIdAnsweredInOrderCompletesTheBatch) {
    PollRig rig;
    rig.openPoll({0xF000, 0xF002, 0x01C2});
    // Taken after the batch is opened, so the later comparison sees only the step made by its
    // completion.
    const std::uint64_t seq = AppTestSeam::commandNow(*rig.core.app).batchSeq;
    rig.reply(0xF000, 1);
    rig.acknowledge();  // not an answer in a poll batch
    rig.reply(0xF002, 0);
    rig.reply(0x01C2, 5);
    rig.sync();
    // The acknowledgement leaves no event and adds nothing to the count; otherwise the batch would
    // have ended one reply early, before 0x01C2 was answered.
    EXPECT_EQ(rig.got(), (std::vector<std::pair<std::string, J>>{cfgmsg(0xF000, 1), cfgmsg(0xF002, 0),
                                                                 cfgmsg(0x01C2, 5), ok(3, 0, 3)}));
    auto& a = *rig.core.app;
    const auto command = AppTestSeam::commandNow(a);
    EXPECT_TRUE(command.batchAction.empty());
    EXPECT_TRUE(command.pollQueue.empty());
    EXPECT_EQ(command.batchSeq, seq + 1);  // the pending time-out finds another batch
    EXPECT_EQ(AppTestSeam::msgRatesNow(a),
              (std::map<std::uint16_t, std::uint8_t>{{0xF000, 1}, {0xF002, 0}, {0x01C2, 5}}));
    const auto log = rig.core.runLog();
    EXPECT_NE(log.find("batch[msg_bulk_poll]: ACK suppressed (data response expected)"), std::string::npos);
    EXPECT_NE(log.find("batch[msg_bulk_poll]: data 0xF002 acks=2 naks=0 total=3"), std::string::npos);
    EXPECT_NE(log.find("batch[msg_bulk_poll]: DONE acks=3 naks=0 sent=3 → command.ok"), std::string::npos);
}

// A reply for the middle id leaves the other two in order, and the refusal that follows then
// removes 0xF000, the oldest one left.
TEST(PollRepliesIntegration, RepliesMatchByIdAndRefusalsTakeTheHead) {
    PollRig rig;
    rig.openPoll({0xF000, 0xF002, 0xF004});
    rig.reply(0xF002, 1);
    rig.sync();
    EXPECT_EQ(rig.queue(), (std::deque<std::uint16_t>{0xF000, 0xF004}));
    rig.refuse();
    rig.sync();
    EXPECT_EQ(rig.queue(), (std::deque<std::uint16_t>{0xF004}));
    // One reply and one refusal make two of three done, so the batch stays open.
    EXPECT_EQ(rig.counts(), (std::pair<std::int64_t, std::int64_t>{1, 1}));
    // The refusal's progress and its rate -1 mark; msg.checkbox goes before the mark.
    auto got = rig.got();
    // The three events are the reply's rate, the mark for the refused message and the progress
    // report.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], cfgmsg(0xF000, -1));
    EXPECT_EQ(got[2].first, "command.batch");
    EXPECT_EQ(got[2].second["done"], 2);
    auto boxes = rig.core.of("msg.checkbox");
    // The first box belongs to the reply for 0xF002, the second to the refused 0xF000. The box
    // shows rate 0 where the cfgmsg.update event says -1.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].payload,
              J({{"group", "nmea"}, {"name", "GGA"}, {"checked", false}, {"full_id", 0xF000}, {"rate", 0}}));
    EXPECT_NE(rig.core.runLog().find("batch[msg_bulk_poll]: NAK → pop 0xF000 queue_remaining=1"),
              std::string::npos);
}

// Three replies arrive but only one takes an entry from the queue; had the others counted, the
// batch of two would have ended with 0xF002 unanswered.
TEST(PollRepliesIntegration, DuplicatesAndUnpolledRepliesAnswerNothing) {
    PollRig rig;
    rig.openPoll({0xF000, 0xF002});
    rig.reply(0xF000, 1);
    rig.reply(0xF000, 1);  // duplicate
    rig.reply(0xF00A, 1);  // never polled
    rig.sync();
    EXPECT_EQ(rig.queue(), (std::deque<std::uint16_t>{0xF002}));
    EXPECT_EQ(rig.counts(), (std::pair<std::int64_t, std::int64_t>{1, 0}));
    EXPECT_TRUE(rig.core.of("command.ok").empty());
    // The rates are still recorded and published.
    EXPECT_EQ(rig.core.of("cfgmsg.update").size(), 3u);
    EXPECT_NE(rig.core.runLog().find("batch[msg_bulk_poll]: data 0xF00A not awaited, not counted"),
              std::string::npos);
    // The batch can still finish normally after the ignored replies, with two acks and not four.
    rig.reply(0xF002, 1);
    rig.sync();
    EXPECT_EQ(rig.core.of("command.ok").at(0).payload, ok(2, 0, 2).second);
}

// A batch that is refused throughout still ends with command.ok; the failure shows only in its
// naks count of 2.
TEST(PollRepliesIntegration, RefusalsOnlyAndEmptyQueue) {
    PollRig rig;
    rig.openPoll({0xF000, 0xF002});
    rig.refuse();
    rig.refuse();
    rig.sync();
    EXPECT_EQ(rig.got().back(), ok(0, 2, 2));
    // A refusal with nothing queued (a cfgmsg_poll's own, say) changes nothing outside a batch.
    rig.core.clear();
    rig.refuse();
    rig.sync();
    EXPECT_TRUE(rig.got().empty());
    // A data reply outside a poll batch records the rate and publishes, without counting.
    rig.reply(0xF004, 2);
    rig.sync();
    EXPECT_EQ(rig.got(), (std::vector<std::pair<std::string, J>>{cfgmsg(0xF004, 2)}));
    EXPECT_EQ(rig.counts(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

// One id has a known rate of 1 and the other has none. After the marking both are recorded as 0,
// so an old rate does not survive a missing answer.
TEST(PollRepliesIntegration, UnansweredPollsAreMarkedAtTheTimeOut) {
    PollRig rig;
    auto& a = *rig.core.app;
    AppTestSeam::setMsgRate(a, 0xF002, 1);
    EXPECT_EQ(a.markUnansweredPolls({0xF000, 0xF002}), 2);
    // Both ids are published in the order given, with -1 even though the recorded rate is 0.
    EXPECT_EQ(rig.got(), (std::vector<std::pair<std::string, J>>{cfgmsg(0xF000, -1), cfgmsg(0xF002, -1)}));
    EXPECT_EQ(rig.core.of("msg.checkbox").size(), 2u);
    const auto rates = AppTestSeam::msgRatesNow(a);
    EXPECT_EQ(rates.at(0xF002), 0);  // an incremental set then counts it as off
    EXPECT_EQ(rates.at(0xF000), 0);
}

}  // namespace
}  // namespace korvane::tui
