// fw_version and fw_upgrade over the receiver link the core already holds: the port is taken from the
// running link (whose read and write loops are ended first), the firmware updater works on it, and the
// link then resumes on the same port or is dropped.
//
// The operation is one of the three forms of pending receiver work: the reservation tests the firmware
// flag, the open command batch and the single-action slot together under `mu`, so a firmware
// operation, a batch and a slot action exclude each other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/base/textlog.h"
#include "internal/fwupdate/firmware_file.h"
#include "internal/fwupdate/updater.h"
#include "internal/logger/logger.h"
#include "internal/serialx/serialx.h"
#include "internal/tui/raw_log.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_payload_coerce.h"
#include "internal/zod/zod_protocol.h"

namespace korvane::tui {
namespace {

constexpr std::string_view kNotSerial = "the connected port is not a serial port";
constexpr std::string_view kReconnectReason = "firmware operation failed; reconnect required";
// CFG-SIMPLERST with mode 0x00, sent after a successful upgrade: F1 D9 06 40 01 00 00 47 21.
constexpr std::uint16_t kCfgSimpleRst = 0x0640;

struct OnExit {
    std::function<void()> fn;
    ~OnExit() {
        if (fn) fn();
    }
};

// Version texts may come padded with zero bytes as well as blanks.
std::string trimVersionText(std::string_view s) {
    auto isPad = [](char c) { return c == '\0' || base::kASCIISpace.find(c) != std::string_view::npos; };
    while (!s.empty() && isPad(s.front())) s.remove_prefix(1);
    while (!s.empty() && isPad(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Reads a raw image: a regular file within the image limits.
base::Result<std::vector<std::uint8_t>> readImage(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::fail(base::sysError(fmt::format("open {}", path), errno));
    OnExit closer{[fd] { ::close(fd); }};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::fail(base::sysError(fmt::format("stat {}", path), errno));
    if (!S_ISREG(st.st_mode)) return base::failf("read {}: not a regular file", path);
    if (static_cast<std::uint64_t>(st.st_size) > fwupdate::kMaxFirmwareImage) {
        return base::failf("read {}: firmware image exceeds {} bytes", path, fwupdate::kMaxFirmwareImage);
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(base::sysError(fmt::format("read {}", path), errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    // Refused before the receiver is told anything: an upload of nothing would still be "flashed"
    // and the receiver reset.
    if (data.empty()) return base::failf("firmware image {} is empty", path);
    if (data.size() < fwupdate::kMinFirmwareImage) {
        return base::failf("firmware image {} is too short to be firmware", path);
    }
    return data;
}

}  // namespace

void App::startFirmwareViaCurrentPort(const std::string& id, const std::string& action,
                                      const nlohmann::json& payload, bool versionOnly) {
    FirmwareReservation reserved = reserveFirmwareViaCurrentPort(id, action);
    if (reserved.granted) {
        startOwnedTask("firmware", [this, id, action, payload, versionOnly, reserved] {
            runFirmwareViaReservedPort(id, action, payload, versionOnly, reserved);
        });
        return;
    }
    {
        std::lock_guard lock(mu);
        firmware_.lastID = id;
        firmware_.lastAction = action;
        firmware_.lastSucceeded = false;
    }
    publishBridgeEvent("fw.done", nlohmann::json{{"id", id}, {"action", action}, {"succeeded", false}});
}

App::FirmwareReservation App::reserveFirmwareViaCurrentPort(const std::string& id,
                                                            const std::string& action) {
    FirmwareReservation r;
    std::string refusal;
    {
        std::lock_guard lock(mu);
        expireBridgeSingleHoldLocked();
        if (firmware_.inProgress) {
            refusal = "firmware update already running";
        } else if (!command_.batchAction.empty()) {
            refusal = fmt::format("receiver command {} is still pending", command_.batchAction);
        } else if (!command_.singleAction.empty()) {
            refusal = fmt::format("receiver command {} is still pending", command_.singleAction);
        } else if (link_.isConnected && link_.port) {
            if (!std::dynamic_pointer_cast<serialx::SerialPort>(link_.port)) {
                refusal = std::string(kNotSerial);
            } else {
                r.port = link_.port;
                r.device = link_.device;
                r.baud = link_.baud;
                r.granted = true;
                r.ntripRunning = static_cast<bool>(ntrip_.cancel);
                r.ntripStarted = r.ntripRunning && ntrip_.startedGen == ntrip_.gen;
                firmware_.inProgress = true;
                firmware_.operationID = id;
                firmware_.operationAction = action;
                // Ends the read loop, write loop, position refresher and NTRIP client of the link;
                // the link itself stays marked connected while they end.
                if (link_.cancel) link_.cancel();
            }
        } else {
            refusal = "device is not connected";
        }
    }
    if (!r.granted) {
        publishBridgeEvent("command.error",
                           nlohmann::json{{"id", id}, {"action", action}, {"error", refusal}});
    }
    return r;
}

void App::runFirmwareViaReservedPort(const std::string& id, const std::string& action,
                                     const nlohmann::json& payload, bool versionOnly,
                                     const FirmwareReservation& reserved) {
    bool succeeded = false;
    // A read-only query that failed leaves the receiver as it was: the link resumes.
    bool resume = false;
    OnExit end{[&] {
        finishFirmwareSession(succeeded, succeeded || resume, reserved);
        publishBridgeEvent("fw.done",
                           nlohmann::json{{"id", id}, {"action", action}, {"succeeded", succeeded}});
    }};
    auto fwLog = [this](std::string text) {
        publishBridgeEvent("fw.log", nlohmann::json{{"text", std::move(text)}});
    };
    auto fail = [&](const std::string& text) {
        publishBridgeEvent("command.error", nlohmann::json{{"id", id}, {"action", action}, {"error", text}});
    };

    stopNtripLoop();
    std::this_thread::sleep_for(options_.fwTakeoverPause);
    // The updater must be the port's only reader and writer: the link's loops, cancelled by the
    // reservation, have to be gone first, not merely asked to go.
    if (!waitLinkLoopsEnded(options_.fwLinkStopTimeout)) {
        fail("receiver link did not stop");
        return;
    }
    if (int dropped = drainSendQueue(); dropped > 0) {
        fwLog(fmt::format("firmware: dropped {} pending TX frame(s) before takeover\n", dropped));
    }
    fwLog("firmware: start\n");

    const bool verify = boolFromPayload(payload, "verify").value_or(false);
    int baudNew = reserved.baud;
    if (auto b = uint32FromPayload(payload, "baud_new"); b && *b != 0) baudNew = static_cast<int>(*b);
    const bool debug = boolFromPayload(payload, "debug").value_or(false);
    const std::string targetSW = textFromPayload(payload, "target_sw").value_or("");
    const std::string targetHW = textFromPayload(payload, "target_hw").value_or("");

    auto updater = fwupdate::NewModemUpdater(reserved.device, reserved.baud, baudNew, debug, verify);
    auto serial = std::dynamic_pointer_cast<serialx::SerialPort>(reserved.port);
    updater->setPort(serial.get());
    updater->setTimings(options_.fwUpdaterTimings);
    updater->setOnProgress([this](int percent) {
        publishBridgeEvent("fw.progress", nlohmann::json{{"percent", percent}});
    });
    // The updater's console goes to the worker's standard output (drained by the desktop process)
    // and, line by line, to the run log; never to the bridge.
    updater->setConsole([](std::string_view text) {
        base::writeAllFd(STDOUT_FILENO, text);
        // Progress lines redraw themselves with a carriage return and an erase-to-end sequence.
        std::string_view line = text;
        while (!line.empty() && line.front() == '\r') line.remove_prefix(1);
        if (line.ends_with("\33[K")) line.remove_suffix(3);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (!line.empty()) logger::Logf("firmware: {}", line);
    });
    updater->SetTargetVersion(targetSW, targetHW);

    if (versionOnly) {
        auto version = updater->GetVersion();
        if (!version) {
            resume = true;
            fail(version.error().message());
            return;
        }
        const std::string hw = trimVersionText((*version)["hw_version"]);
        fwLog(fmt::format("Current Version: {}\n", hw));
        if (!hw.empty()) publishBridgeEvent("device.info", nlohmann::json{{"hw", hw}});
        succeeded = true;
        publishBridgeEvent("command.ok", nlohmann::json{{"id", id}, {"action", action}});
        return;
    }

    const std::string path(base::trimSpace(textFromPayload(payload, "file").value_or("")));
    if (path.empty()) {
        fail("missing payload.file");
        return;
    }
    // Owns the private directory of an unpacked container until the upload is over.
    auto firmware = fwupdate::MaybeConvertFirmware(path);
    if (!firmware) {
        fail(firmware.error().message());
        return;
    }
    auto image = readImage(firmware->path());
    if (!image) {
        fail(image.error().message());
        return;
    }
    if (int rc = updater->UpdateFirmware(*image); rc != fwupdate::kUpdateOK) {
        fail(fmt::format("firmware update failed: {}", rc));
        return;
    }
    fwLog(verify ? "Firmware update success\n" : "Firmware update success (unverified)\n");
    const std::uint8_t mode = 0x00;
    const auto reset = zod::GenerateZODPacket(kCfgSimpleRst, std::span<const std::uint8_t>(&mode, 1));
    if (auto [n, w] = writeAll(*reserved.port, reset); !w) {
        fwLog(fmt::format("WARN: firmware reset command send failed: {}\n", w.error()));
    } else {
        fwLog("Reset command sent (CFG-SIMPLERST mode=0x00)\n");
    }
    if (verify) fwLog(fmt::format("Updated Version: {}\n", updater->GetNewVersion().second));
    succeeded = true;
    publishBridgeEvent("command.ok", nlohmann::json{{"id", id}, {"action", action}});
}

bool App::waitLinkLoopsEnded(std::chrono::milliseconds timeout) {
    std::vector<std::shared_ptr<std::atomic<bool>>> loops;
    {
        std::lock_guard lock(linkTasksMu_);
        for (const auto& [done, task] : linkTasks_) {
            if (task.name() == "readLoop" || task.name() == "writeLoop") loops.push_back(done);
        }
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (const auto& done : loops) {
        while (!done->load()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

void App::finishFirmwareSession(bool succeeded, bool resume, const FirmwareReservation& reserved) {
    base::ContextPtr linkCtx;
    NtripLoopSlot ntripSlot;
    base::Status rawClosed;
    {
        std::lock_guard lock(mu);
        firmware_.inProgress = false;
        firmware_.lastID = std::exchange(firmware_.operationID, {});
        firmware_.lastAction = std::exchange(firmware_.operationAction, {});
        firmware_.lastSucceeded = succeeded;
        if (resume && link_.isConnected && link_.port == reserved.port) {
            // A new, independent context: the old one was cancelled to stop the link's loops.
            auto [c, cancelLink] = base::withCancel(base::background());
            link_.ctx = c;
            link_.cancel = cancelLink;
            linkCtx = c;
            if (reserved.ntripRunning) {
                ntripSlot = reserveNtripLoopLocked();
                ntripSlot.resume = reserved.ntripStarted;
            }
            (void)rawLog.startConnection(std::chrono::system_clock::now());
        } else if (link_.port == reserved.port) {
            link_.isConnected = false;
            State.IsConnected = false;
            link_.port.reset();
            link_.cancel = nullptr;
            rawClosed = rawLog.stopConnection();
        }
    }
    if (linkCtx) {
        auto stream = reserved.port;
        startLinkTask("readLoop", [this, linkCtx, stream] { readLoop(linkCtx, stream); });
        startLinkTask("writeLoop", [this, linkCtx, stream] { writeLoop(linkCtx, stream); });
        if (reserved.ntripRunning) {
            startLinkTask("NTRIP loop", [this, ntripSlot] { startNtripLoop(ntripSlot); });
        }
        return;
    }

    // Dropped: the link ends as a disconnect would end it, with the reason the operator must act on.
    if (!rawClosed) logger::Logf("receiver raw log close failed: {}", rawClosed.error());
    publishRawLogStatus(std::nullopt);
    stopNtripSvr();
    (void)reserved.port->close();
    if (int dropped = drainSendQueue(); dropped > 0) {
        logger::Logf("firmware failure: dropped {} pending TX frame(s)", dropped);
    }
    updateControlsState(false);
    publishBridgeEvent("connection.state", nlohmann::json{{"state", "disconnected"},
                                                          {"device", reserved.device},
                                                          {"baud", reserved.baud},
                                                          {"reason", kReconnectReason}});
}

void App::updateControlsState(bool connected) {
    queueUpdateDraw([this, connected] { setControlsState(connected); });
}

}  // namespace korvane::tui
