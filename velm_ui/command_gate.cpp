/*
 * Lets one receiver command be pending at a time and turns the core's events into the release of
 * that slot. SendCommand validates, reserves the slot, swaps a picked file for its copy and sends;
 * relayEvent frees the slot on a reply, a release, a firmware report or a snapshot, depending on
 * the action. Firmware operations are also tracked by id and action, and a background task asks
 * for snapshots until they end. That task needs start to have run first. The slot, the firmware
 * record, the copies and the task have separate mutexes, and no hook is called with one of them
 * held.
 */
#include "velm_ui/command_gate.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <utility>

namespace korvane::velm_ui {

using base::fail;
using base::failf;
using Json = nlohmann::json;

namespace {

// Settings and queries whose reply arrives before the receiver has answered: the core holds its slot
// on after the reply, and so does this gate.
constexpr std::array<std::string_view, 6> kHeldAfterReply{"elev_set",   "elev_poll",   "rate_poll",
                                                          "cfgmsg_set", "cfgmsg_poll", "simple_rst_set"};

// A missing key and a value of another type both read as empty, so a malformed event does not
// throw. Callers that match ids have to rule out empty ones themselves.
std::string textOf(const Payload& p, std::string_view key) {
    auto it = p.find(std::string(key));
    if (it == p.end() || !it->second.is_string()) return {};
    return it->second.get<std::string>();
}

std::int64_t unixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

base::Error bridgeClientNotReady() { return base::Error("bridge client is not ready"); }

CommandGate::CommandGate(GateHooks hooks, SelectedFiles& files, GateTimings timings)
    : hooks_(std::move(hooks)), files_(files), timings_(std::move(timings)) {}

// The poll task uses the members, so it is joined before any of them is destroyed.
CommandGate::~CommandGate() { stop(); }

void CommandGate::start(const base::ContextPtr& ctx) {
    std::lock_guard lock(lifeMu_);
    // A child context lets stop cancel this gate's work without cancelling the caller's context.
    auto child = base::withCancel(ctx);
    ctx_ = child.ctx;
    cancel_ = child.cancel;
}

void CommandGate::stop() {
    base::Task poll;
    {
        std::lock_guard lock(lifeMu_);
        if (cancel_) cancel_();
        // The task is moved out under the lock and joined outside it, so scheduleFirmwareReconcile
        // is not blocked while the poll winds down. It sees the cancelled context and starts no
        // new one.
        poll = std::move(pollTask_);
    }
    poll.join();
}

std::string CommandGate::nextCommandID() {
    std::int64_t ms = timings_.nowMillis ? timings_.nowMillis() : unixMillis();
    // The counter keeps ids apart within one millisecond: velm-1000-1, then velm-1000-2.
    return fmt::format("velm-{}-{}", ms, ++seq_);
}

base::Status CommandGate::sendCommandWithID(const std::string& id, std::string_view action,
                                            const Payload& payload) {
    if (!hooks_.send) return fail(bridgeClientNotReady());
    return hooks_.send(uibridge::Command{id, std::string(action), payload});
}

// Goes out without the protocol check, validation or slot that SendCommand applies, so the poll
// can ask for a snapshot while a receiver command is pending.
SendResult CommandGate::sendCommand(std::string_view action, const Payload& payload) {
    std::string id = nextCommandID();
    base::Status st = sendCommandWithID(id, action, payload);
    return {std::move(id), std::move(st)};
}

SendResult CommandGate::SendCommand(std::string_view action, const Payload& payload) {
    if (!hooks_.verified || !hooks_.verified()) return {{}, failf("bridge protocol is not verified")};
    if (auto st = validateCommand(action, payload); !st) return {{}, st};
    // Refusals above this line leave nothing to undo. From here on a failure has to give the slot
    // back. A refused call returns an empty id, while a failed send returns the id it used.
    base::Result<std::uint64_t> generation = reservePending(action);
    if (!generation) return {{}, fail(generation.error())};
    auto refuse = [&](base::Error err) -> SendResult {
        // For an action without a slot the generation is 0, and the name check in clearPendingSeq
        // then leaves another action's slot alone.
        clearPendingSeq(action, *generation);
        return {{}, fail(std::move(err))};
    };

    Payload sent = payload;
    if (action == "send_cmd_file" || action == "fw_upgrade") {
        const bool command = action == "send_cmd_file";
        // A firmware pick serves one attempt, whatever becomes of it. A command file stays authorised,
        // so that a send that failed can be tried again; the copy is still checked against the
        // content that was picked.
        std::optional<Authorization> auth =
            command ? files_.commandAuthorization() : files_.takeFirmwareAuthorization();
        if (!auth || textOf(payload, "file") != auth->path) {
            return refuse(base::Error(command
                                          ? "command file was not authorised by the native file picker"
                                          : "firmware file was not authorised by the native file picker"));
        }
        base::Result<std::string> copy =
            command ? files_.copyAuthorizedCommandFile(*auth) : files_.copyAuthorizedFirmwareFile(*auth);
        if (!copy) return refuse(copy.error());
        {
            std::string stem = std::filesystem::path(*copy).stem().string();
            std::lock_guard lock(copiesMu_);
            // The copy's stem is kept with the picked path so that withPickedNames can put the
            // operator's own path back into error texts.
            copies_.push_back({*copy, std::move(stem), auth->path});
        }
        if (command) {
            sent["file"] = *copy;
        } else {
            sent = canonicalFirmwarePayload(payload, &*copy);
        }
    } else if (action == "fw_version") {
        sent = canonicalFirmwarePayload(payload, nullptr);
    }

    std::string id = nextCommandID();
    if (isReceiverAction(action)) {
        std::lock_guard lock(pendingMu_);
        // The slot may have been freed since it was reserved, for example by a disconnect. Without
        // this check the id would be attached to a later command's reservation.
        if (pendingSeq_ == *generation) pendingID_ = id;
    }
    const bool firmware = isFirmwareAction(action);
    // Recorded before the send, because fw.done may arrive before the send returns; it would then
    // find no record to finish, and the one written afterwards would stay.
    if (firmware) markFirmwareOperation(id, std::string(action));
    base::Status st = sendCommandWithID(id, action, sent);
    if (!st) {
        if (isReceiverAction(action)) clearPendingSeq(action, *generation);
        if (firmware) finishFirmwareOperation(id, action);
    } else if (firmware) {
        scheduleFirmwareReconcile();
    }
    return {std::move(id), std::move(st)};
}

// Replaces each path that contains a copy's stem with the path the operator picked. With stem ab12
// and picked path /x/run.cmd, "open /t/ab12.cmd: denied" is cut after the space and before the
// colon and becomes "open /x/run.cmd: denied".
std::string CommandGate::withPickedNames(std::string text) const {
    // Where a path in an error text ends: paths are quoted, followed by ": cause", or end the text.
    constexpr std::string_view kEnds = " \t\n'\":,()";
    std::lock_guard lock(copiesMu_);
    for (const PickedCopy& c : copies_) {
        // An empty stem would match at every position.
        if (c.stem.empty()) continue;
        for (std::size_t at = text.find(c.stem); at != std::string::npos;) {
            std::size_t begin = text.find_last_of(kEnds, at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            std::size_t end = text.find_first_of(kEnds, at + c.stem.size());
            if (end == std::string::npos) end = text.size();
            // A sentence's full stop after the path is not part of it (no file name ends in one).
            if (end > at + c.stem.size() && text[end - 1] == '.') --end;
            text.replace(begin, end - begin, c.picked);
            // The search goes on after the inserted path; a picked path that contains the stem
            // would otherwise be replaced again without end.
            at = text.find(c.stem, begin + c.picked.size());
        }
    }
    return text;
}

void CommandGate::relayEvent(std::string_view type, const Payload& payload) {
    if (type == "command.ok" || type == "command.error") {
        auto it = payload.find("action");
        if (it == payload.end() || !it->second.is_string()) return;
        const std::string& action = it->second.get_ref<const std::string&>();
        // A firmware command's reply only means the core took it; the snapshot says when it ended.
        if (isFirmwareAction(action)) {
            scheduleFirmwareReconcile();
        } else if (std::find(kHeldAfterReply.begin(), kHeldAfterReply.end(), action) !=
                   kHeldAfterReply.end()) {
            // These actions keep the slot after an ordinary reply and wait for command.released.
            finishHeld(action, textOf(payload, "id"), textOf(payload, "error"));
        } else {
            finishPending(action);
        }
    } else if (type == "command.released") {
        std::string id = textOf(payload, "id");
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(pendingMu_);
            // A late release for an earlier command must not free the slot of the present one.
            // Empty ids are ruled out first because pendingID_ is empty between the reservation
            // and the moment the id is set.
            if (id.empty() || id != pendingID_) return;
            generation = pendingSeq_;
        }
        clearPendingSeq(textOf(payload, "action"), generation);
    } else if (type == "fw.done") {
        std::string action = textOf(payload, "action");
        // The slot is freed only if the report matches the tracked id and action, so a repeated
        // fw.done finds no record and changes nothing.
        if (finishFirmwareOperation(textOf(payload, "id"), action)) finishPending(action);
    } else if (type == "snapshot.state") {
        reconcileFirmwareSnapshot(payload);
    }
}

base::Result<std::uint64_t> CommandGate::reservePending(std::string_view action) {
    // 0 says that no slot was taken; clearPendingSeq reads it as "any generation".
    if (!isReceiverAction(action)) return 0;
    std::lock_guard lock(pendingMu_);
    if (!pendingAction_.empty()) return failf("receiver command {} is still pending", pendingAction_);
    pendingAction_ = action;
    pendingID_.clear();
    return ++pendingSeq_;
}

void CommandGate::finishPending(std::string_view action) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(pendingMu_);
        if (action != pendingAction_) return;
        // The lock is dropped before clearPendingSeq takes it again. The generation read here
        // keeps that call from freeing a slot that was released and reserved anew for the same
        // action in between.
        generation = pendingSeq_;
    }
    clearPendingSeq(action, generation);
}

void CommandGate::finishHeld(std::string_view action, std::string_view id, std::string_view error) {
    // The core refused it because its slot was taken: it holds nothing for it and will not release.
    const bool refused = error.starts_with("receiver command ") && error.ends_with(" is still pending");
    // The error "receiver command rate_poll is still pending" goes on to free the slot; an empty
    // or different error leaves it held.
    if (!refused) return;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(pendingMu_);
        if (action != pendingAction_ || id != pendingID_) return;
        generation = pendingSeq_;
    }
    clearPendingSeq(action, generation);
}

// An empty action or a zero generation skips its check. Clearing also advances the counter: a slot
// taken as 7 is cleared to 8 and the next reservation is 9, so a late clear that still carries 7
// does nothing.
void CommandGate::clearPendingSeq(std::string_view action, std::uint64_t generation) {
    std::lock_guard lock(pendingMu_);
    if (!action.empty() && action != pendingAction_) return;
    if (generation != 0 && generation != pendingSeq_) return;
    pendingAction_.clear();
    ++pendingSeq_;
}

void CommandGate::clearPendingAfterDisconnect() {
    std::lock_guard lock(pendingMu_);
    // A firmware upgrade goes on in the core without us; the slot stays held until it reports.
    if (isFirmwareAction(pendingAction_)) return;
    pendingAction_.clear();
    ++pendingSeq_;
}

// Unlike a disconnect, this drops firmware work too, because the process that ran it has ended.
// The two locks are taken one after the other, never nested.
void CommandGate::clearPendingAfterOwnedCoreExit() {
    {
        std::lock_guard lock(firmwareMu_);
        firmwareID_.clear();
        firmwareAction_.clear();
    }
    std::lock_guard lock(pendingMu_);
    pendingAction_.clear();
    ++pendingSeq_;
}

std::string CommandGate::pendingAction() const {
    std::lock_guard lock(pendingMu_);
    return pendingAction_;
}

void CommandGate::markFirmwareOperation(const std::string& id, const std::string& action) {
    std::lock_guard lock(firmwareMu_);
    firmwareID_ = id;
    firmwareAction_ = action;
}

bool CommandGate::finishFirmwareOperation(std::string_view id, std::string_view action) {
    std::lock_guard lock(firmwareMu_);
    // The empty check keeps an event without an id from matching a cleared record. For one
    // recorded operation only the first matching call returns true.
    if (firmwareID_.empty() || firmwareID_ != id || firmwareAction_ != action) return false;
    firmwareID_.clear();
    firmwareAction_.clear();
    return true;
}

// Either sign counts, because SendCommand reserves the slot before it records the operation, and
// the record is cleared before the slot is freed.
bool CommandGate::firmwareOperationPending() const {
    {
        std::lock_guard lock(firmwareMu_);
        if (!firmwareID_.empty()) return true;
    }
    std::lock_guard lock(pendingMu_);
    return isFirmwareAction(pendingAction_);
}

void CommandGate::reconcileFirmwareSnapshot(const Payload& payload) {
    auto it = payload.find("firmware");
    if (it == payload.end() || !it->second.is_object()) return;
    const Payload& fw = it->second.get_ref<const Json::object_t&>();
    auto flag = fw.find("in_progress");
    const bool inProgress = flag != fw.end() && flag->second.is_boolean() && flag->second.get<bool>();
    const std::string id = textOf(fw, "id");
    const std::string action = textOf(fw, "action");
    // A running operation is taken over even if this gate did not send it, so the slot is held for
    // it and polling goes on until it ends.
    if (inProgress && !id.empty() && isFirmwareAction(action)) {
        markFirmwareOperation(id, action);
        adoptFirmwarePending(action);
        scheduleFirmwareReconcile();
        return;
    }
    std::string tracked;
    {
        std::lock_guard lock(firmwareMu_);
        // Only a snapshot that names the tracked operation as the last one ends it. One that still
        // shows an older last_id leaves both the record and the slot as they are.
        if (firmwareID_.empty() || textOf(fw, "last_id") != firmwareID_ ||
            textOf(fw, "last_action") != firmwareAction_) {
            return;
        }
        // The action is moved out so that finishPending can run after firmwareMu_ is released.
        tracked = std::exchange(firmwareAction_, {});
        firmwareID_.clear();
    }
    finishPending(tracked);
}

void CommandGate::adoptFirmwarePending(std::string_view action) {
    std::lock_guard lock(pendingMu_);
    // Another receiver command keeps its slot; only a free one or one already held by a firmware
    // action is taken over.
    if (!pendingAction_.empty() && !isFirmwareAction(pendingAction_)) return;
    pendingAction_ = action;
    ++pendingSeq_;
}

void CommandGate::scheduleFirmwareReconcile() {
    std::lock_guard lock(lifeMu_);
    // Checked before the flag is set, or the flag would stay set with no poll running to clear it.
    if (!ctx_ || ctx_->cancelled()) return;
    // Test and set in one step: of two callers only one starts a poll, and that poll serves both.
    if (firmwareReconcileRunning_.exchange(true)) return;
    // The previous poll has ended (the flag was clear); joining it here is immediate.
    pollTask_ = base::Task("firmware poll", [this, ctx = ctx_] { runFirmwarePoll(ctx); });
}

void CommandGate::runFirmwarePoll(const base::ContextPtr& ctx) {
    if (!base::waitFor(ctx, timings_.firmwarePollDelay)) {
        firmwareReconcileRunning_ = false;
        return;
    }
    for (;;) {
        // When this block returns with the flag set, the flag belongs to a poll that another
        // caller has started in the meantime, so it must not be cleared here.
        if (!firmwareOperationPending()) {
            firmwareReconcileRunning_ = false;
            // An operation adopted between the check and the flag's clearing found the flag set
            // and started nothing: keep polling for it.
            if (!firmwareOperationPending() || firmwareReconcileRunning_.exchange(true)) return;
        }
        // While the session is not authenticated the round is skipped but the loop goes on, so
        // polling resumes by itself. A failed send is ignored because the next round asks again.
        if (hooks_.authenticated && hooks_.authenticated()) (void)sendCommand("get_snapshot");
        if (!base::waitFor(ctx, timings_.firmwarePollInterval)) {
            firmwareReconcileRunning_ = false;
            return;
        }
    }
}

}  // namespace korvane::velm_ui
