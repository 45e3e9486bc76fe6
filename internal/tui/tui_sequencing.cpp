// One receiver operation at a time: a single action holding the slot, a counted batch of frames, or a
// firmware operation. The receiver answers commands in order but names neither the request nor the
// sender, so letting two operations overlap would hand one operation's answers to the other.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/logger/logger.h"
#include "internal/tui/tui.h"

namespace korvane::tui {
namespace {

// The query and set actions whose answer arrives after the dispatcher has returned: the slot stays
// held a little longer so that the next command does not meet their reply.
bool holdsSlotAfterReturn(std::string_view action) {
    static constexpr std::string_view held[] = {"elev_set",     "elev_poll",     "rate_poll",   "cfgmsg_set",
                                                "cfgmsg_poll",  "navsat_set",    "navsat_poll", "nmeaver_set",
                                                "nmeaver_poll", "simple_rst_set"};
    return std::find(std::begin(held), std::end(held), action) != std::end(held);
}

std::string pendingText(std::string_view pending) {
    return fmt::format("receiver command {} is still pending", pending);
}

}  // namespace

void App::expireBridgeSingleHoldLocked() {
    if (!command_.singleAction.empty() && command_.singleHeldUntil &&
        std::chrono::steady_clock::now() >= *command_.singleHeldUntil) {
        command_.singleAction.clear();
    }
}

App::SlotGrant App::reserveBridgeSingleAction(const std::string& action) {
    std::lock_guard lock(mu);
    expireBridgeSingleHoldLocked();
    if (firmware_.inProgress) return {0, "fw_upgrade", false};
    if (!command_.batchAction.empty()) return {0, command_.batchAction, false};
    if (!command_.singleAction.empty()) return {0, command_.singleAction, false};
    ++command_.singleSeq;
    command_.singleAction = action;
    command_.singleHeldUntil.reset();
    return {command_.singleSeq, "", true};
}

void App::finishBridgeSingleAction(const std::string& action, std::uint64_t seq,
                                   std::chrono::steady_clock::time_point replied, const std::string& id) {
    if (!holdsSlotAfterReturn(action)) {
        releaseBridgeSingleAction(action, seq);
        return;
    }
    {
        std::lock_guard lock(mu);
        if (command_.singleAction == action && command_.singleSeq == seq) {
            command_.singleHeldUntil = replied + options_.slotHold;
        }
    }
    // The pages cannot know when the hold ends: they keep their buttons disabled until told, so that
    // a press is never met by "still pending". Told also when the hold had already expired (a
    // reservation found it over), since nothing else tells them.
    auto released = [this, action, seq, id] {
        releaseBridgeSingleAction(action, seq);
        publishBridgeEvent("command.released", {{"id", id}, {"action", action}});
    };
    if (!cmdTimers_.after(options_.slotHold, released)) released();
}

void App::releaseBridgeSingleAction(const std::string& action, std::uint64_t seq) {
    std::lock_guard lock(mu);
    if (command_.singleAction == action && command_.singleSeq == seq) command_.singleAction.clear();
}

bool App::startBridgeBatchTracking(const std::string& action, std::int64_t n,
                                   std::chrono::nanoseconds timeout, std::set<std::uint16_t> frameIds) {
    std::string pending;
    std::uint64_t seq = 0;
    {
        std::lock_guard lock(mu);
        expireBridgeSingleHoldLocked();
        if (firmware_.inProgress || !command_.singleAction.empty()) {
            pending = command_.singleAction.empty() ? "fw_upgrade" : command_.singleAction;
        } else if (!command_.batchAction.empty()) {
            pending = command_.batchAction;
        } else {
            seq = ++command_.batchSeq;
            command_.batchAction = action;
            command_.totalCmds = n;
            command_.ackCount = 0;
            command_.nakCount = 0;
            command_.batchFrameIds = std::move(frameIds);
        }
    }
    if (!pending.empty()) {
        publishBridgeEvent("command.error", {{"action", action}, {"error", pendingText(pending)}});
        return false;
    }
    logger::Logf("batch[{}]: start total={} timeout={}", action, n,
                 base::formatDuration(std::chrono::round<std::chrono::milliseconds>(timeout)));
    publishBridgeEvent("command.batch",
                       {{"action", action}, {"sent", n}, {"acks", 0}, {"naks", 0}, {"done", 0}});
    std::chrono::nanoseconds wait = std::max<std::chrono::nanoseconds>(timeout, options_.batchMinWait);
    if (options_.batchWaitOverride.count() > 0) wait = options_.batchWaitOverride;
    cmdTimers_.after(wait, [this, action, seq] { batchTimedOut(action, seq); });
    return true;
}

void App::batchTimedOut(const std::string& action, std::uint64_t seq) {
    const bool poll = action == "msg_bulk_poll";
    std::int64_t acks = 0, naks = 0, total = 0;
    std::deque<std::uint16_t> unanswered;
    {
        std::lock_guard lock(mu);
        // The batch ended meanwhile, or a newer one holds the fields.
        if (command_.batchSeq != seq || command_.batchAction != action || command_.totalCmds <= 0) return;
        acks = command_.ackCount;
        naks = command_.nakCount;
        total = command_.totalCmds;
        if (poll) unanswered = command_.pollQueue;
        command_.totalCmds = command_.ackCount = command_.nakCount = 0;
        command_.batchAction.clear();
        command_.pollQueue.clear();
        command_.batchFrameIds.clear();
    }
    std::int64_t drained = 0;
    if (poll) {
        drained = markUnansweredPolls(unanswered);
        naks += drained;
    }
    const std::int64_t done = acks + naks;
    const std::int64_t fail = std::max<std::int64_t>(total - done, 0);
    logger::Logf("batch[{}]: TIMEOUT drained={} acks={} naks={} sent={} fail={}", action, drained, acks, naks,
                 total, fail);
    if (poll) {
        publishBridgeEvent("command.ok",
                           {{"action", action}, {"acks", acks}, {"naks", naks}, {"sent", total}});
    } else {
        publishBridgeEvent("command.error", {{"action", action},
                                             {"error", fmt::format("{}/{}, fail {}", done, total, fail)},
                                             {"sent", total},
                                             {"done", done},
                                             {"fail", fail}});
    }
}

bool App::enqueueBridgeCommand(const std::string& label, std::vector<std::uint8_t> frame) {
    WriteRequest req{std::move(frame), std::chrono::milliseconds(0), label, true};
    if (sendCh.send(std::move(req), options_.sendOfferTimeout)) return true;
    publishBridgeEvent("command.error", {{"action", label}, {"error", "send timeout"}});
    return false;
}

bool App::enqueueBridgeCommandsWithDelay(const std::string& action,
                                         const std::vector<std::vector<std::uint8_t>>& frames,
                                         std::chrono::milliseconds delay) {
    const std::size_t n = frames.size();
    for (std::size_t i = 0; i < n; ++i) {
        WriteRequest req{frames[i], delay, fmt::format("{}.{}/{}", action, i + 1, n), true};
        if (!sendCh.send(std::move(req), options_.sendOfferTimeout)) {
            // The rest is dropped too: sent out of order they would configure the receiver wrongly.
            publishBridgeEvent("command.error", {{"action", action}, {"error", "send timeout"}});
            return false;
        }
    }
    return true;
}

}  // namespace korvane::tui
