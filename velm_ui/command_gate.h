// The one way a page reaches the core: SendCommand refuses commands until the bridge protocol is
// verified, checks them (validation.h), lets one receiver command be in flight at a time, swaps picked
// files for private copies (selected_files.h), gives every command a unique id and sends it.
//
// A firmware operation is tracked from its send until the core reports it finished, across bridge
// drops and core restarts: while it runs, receiver commands are refused and the window refuses to
// close, and a poll asks the core for a snapshot every second so that a reconnected window learns
// when it ended.
//
// The bound object holds one CommandGate and forwards its calls; the bridge client stays the bound
// object's, reached through the hooks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/uibridge/records.h"
#include "velm_ui/selected_files.h"
#include "velm_ui/validation.h"

namespace korvane::velm_ui {

// "bridge client is not ready": what the send hook answers while there is no bridge client.
base::Error bridgeClientNotReady();

struct GateHooks {
    std::function<bool()> verified;       // the bridge protocol is verified
    std::function<bool()> authenticated;  // the core proved the bridge token
    // Writes one command through the current bridge client; bridgeClientNotReady() without one.
    std::function<base::Status(const uibridge::Command&)> send;
};

struct GateTimings {
    std::chrono::milliseconds firmwarePollDelay{500};
    std::chrono::milliseconds firmwarePollInterval{1000};
    // Unix time in milliseconds, for command ids.
    std::function<std::int64_t()> nowMillis;
};

// A command id and the send's outcome: a failed send still names the id it used.
struct SendResult {
    std::string id;
    base::Status status;
};

class CommandGate {
  public:
    CommandGate(GateHooks hooks, SelectedFiles& files, GateTimings timings = {});
    ~CommandGate();  // stop()
    CommandGate(const CommandGate&) = delete;
    CommandGate& operator=(const CommandGate&) = delete;

    // The window's context; the firmware poll runs only after this and ends with it.
    void start(const base::ContextPtr& ctx);
    // Ends the poll and waits for it.
    void stop();

    // The bound method.
    SendResult SendCommand(std::string_view action, const Payload& payload);
    // The desktop's own commands ("get_snapshot", "serial_list", "prtk_publish"): no verification,
    // validation or reservation.
    SendResult sendCommand(std::string_view action, const Payload& payload = {});
    base::Status sendCommandWithID(const std::string& id, std::string_view action, const Payload& payload);
    // "velm-<unix ms>-<n>", n counting from 1 over every command of the process.
    std::string nextCommandID();

    // The text with every private copy this gate sent to the core (and the image the core unpacks
    // from one, which keeps its name) written as the file the user picked: the core names only the
    // copies, which the user never saw.
    std::string withPickedNames(std::string text) const;

    // The relay's part for one core event: a command's reply releases the slot (or starts the
    // firmware poll for a firmware command); the receiver settings and queries, whose answers come
    // after their reply, are released by the core's "command.released" for their id, when the core's
    // own hold has ended; "fw.done" ends the tracked operation, a snapshot reconciles it.
    void relayEvent(std::string_view type, const Payload& payload);

    // Pending slot. A generation rises on every reservation and release, so that a late release
    // of an older reservation does nothing.
    base::Result<std::uint64_t> reservePending(std::string_view action);
    void finishPending(std::string_view action);
    // The reply to a receiver setting or query held by the core: the slot stays held until the core
    // releases its own (a refusal, which held nothing, frees it at once).
    void finishHeld(std::string_view action, std::string_view id, std::string_view error);
    void clearPendingSeq(std::string_view action, std::uint64_t generation);
    void clearPendingAfterDisconnect();
    void clearPendingAfterOwnedCoreExit();
    std::string pendingAction() const;

    // Firmware tracking.
    void markFirmwareOperation(const std::string& id, const std::string& action);
    bool finishFirmwareOperation(std::string_view id, std::string_view action);
    // An operation is tracked, or the slot holds a firmware action: the window must stay open.
    bool firmwareOperationPending() const;
    void reconcileFirmwareSnapshot(const Payload& payload);
    void adoptFirmwarePending(std::string_view action);
    void scheduleFirmwareReconcile();

  private:
    void runFirmwarePoll(const base::ContextPtr& ctx);

    const GateHooks hooks_;
    SelectedFiles& files_;
    const GateTimings timings_;
    std::atomic<std::uint64_t> seq_{0};

    mutable std::mutex pendingMu_;
    std::string pendingAction_;
    std::string pendingID_;  // the id the pending command went out with
    std::uint64_t pendingSeq_ = 0;

    struct PickedCopy {
        std::string copy;    // the private copy's path
        std::string stem;    // its file name without the extension (unique: it holds a random part)
        std::string picked;  // the file the user picked
    };
    mutable std::mutex copiesMu_;
    std::vector<PickedCopy> copies_;

    mutable std::mutex firmwareMu_;
    std::string firmwareID_;
    std::string firmwareAction_;
    std::atomic<bool> firmwareReconcileRunning_{false};

    std::mutex lifeMu_;  // guards ctx_, cancel_ and the poll task
    base::ContextPtr ctx_;
    base::CancelFunc cancel_;
    base::Task pollTask_;
};

}  // namespace korvane::velm_ui
