// Replies to a msg_bulk_poll batch: each 06 01 data reply answers the poll of its message wherever
// it stands in the queue; at the batch's time-out the messages still awaited are marked unanswered.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/logger/logger.h"
#include "internal/tui/tui.h"

namespace korvane::tui {

// Removes the answered message from the poll queue and counts it as an acknowledgement. When acks
// and refusals together reach the batch total, the batch is closed and command.ok is published.
// Logging and publishing wait until the lock is released and use the copied counts, since the
// closing step has already zeroed the shared ones.
void App::onCFGMSGPollResponse(std::uint16_t fullId) {
    std::int64_t acks = 0, naks = 0, total = 0;
    bool counted = false, complete = false;
    {
        std::lock_guard lock(mu);
        if (command_.batchAction != "msg_bulk_poll" || command_.totalCmds <= 0) return;
        total = command_.totalCmds;
        // A duplicate, or a message nobody polled, answers nothing.
        if (auto it = std::find(command_.pollQueue.begin(), command_.pollQueue.end(), fullId);
            it != command_.pollQueue.end()) {
            // Removing the entry makes a second reply for the same message find nothing, so it
            // cannot be counted twice.
            command_.pollQueue.erase(it);
            counted = true;
            acks = ++command_.ackCount;
            naks = command_.nakCount;
            // With three polls, two replies and one refusal complete the batch.
            complete = acks + naks >= total;
            if (complete) {
                command_.totalCmds = 0;
                command_.ackCount = 0;
                command_.nakCount = 0;
                command_.batchAction.clear();
                command_.batchFrameIds.clear();
                command_.pollQueue.clear();
                // The new number lets a time-out still pending for this batch see that it is over.
                ++command_.batchSeq;
            }
        }
    }
    if (!counted) {
        logger::Logf("batch[msg_bulk_poll]: data 0x{:04X} not awaited, not counted (total={})", fullId,
                     total);
        return;
    }
    logger::Logf("batch[msg_bulk_poll]: data 0x{:04X} acks={} naks={} total={}", fullId, acks, naks, total);
    if (!complete) return;
    logger::Logf("batch[msg_bulk_poll]: DONE acks={} naks={} sent={} → command.ok", acks, naks, total);
    publishBridgeEvent("command.ok",
                       {{"action", "msg_bulk_poll"}, {"acks", acks}, {"naks", naks}, {"sent", total}});
}

// The event carries rate -1 for "no answer", while the checkbox is updated with rate 0. For 0xF002
// the event has group 240 and class_id 2.
std::int64_t App::markUnansweredPolls(const std::deque<std::uint16_t>& ids) {
    std::int64_t marked = 0;
    for (const std::uint16_t id : ids) {
        queueUpdateDraw([this, id] { updateMsgCheckbox(id, 0); });
        publishBridgeEvent("cfgmsg.update",
                           {{"group", id >> 8}, {"class_id", id & 0xFF}, {"rate", -1}, {"full_id", id}});
        ++marked;
    }
    return marked;
}

}  // namespace korvane::tui
