// The relay's release points of the command gate and the file authorisations. The gate itself
// (SendCommand with its validation, the firmware poll, the picked files and their private copies)
// builds on these fields; here each release does what its own fields allow.
#include <filesystem>

#include "velm_ui/app.h"

namespace korvane::velm_ui {

void App::finishPending(const std::string& action) {
    std::lock_guard lock(pendingMu_);
    if (!pendingAction_.empty() && (action.empty() || action == pendingAction_)) {
        pendingAction_.clear();
        ++pendingSeq_;
    }
}

void App::clearPendingAfterDisconnect() {
    std::lock_guard lock(pendingMu_);
    // A firmware operation outlives a dropped bridge: the core finishes it and reports it later.
    if (!pendingAction_.empty() && pendingAction_ != "fw_upgrade" && pendingAction_ != "fw_version") {
        pendingAction_.clear();
        ++pendingSeq_;
    }
}

void App::clearPendingAfterOwnedCoreExit() {
    {
        std::lock_guard lock(firmwareMu_);
        firmwareID_.clear();
        firmwareAction_.clear();
    }
    std::lock_guard lock(pendingMu_);
    if (!pendingAction_.empty()) {
        pendingAction_.clear();
        ++pendingSeq_;
    }
}

void App::scheduleFirmwareReconcile() {}

bool App::finishFirmwareOperation(const std::string& id, const std::string& action) {
    std::lock_guard lock(firmwareMu_);
    if (firmwareID_.empty() || firmwareID_ != id || firmwareAction_ != action) return false;
    firmwareID_.clear();
    firmwareAction_.clear();
    return true;
}

void App::reconcileFirmwareSnapshot(const Payload&) {}

bool App::firmwareOperationPending() {
    std::lock_guard lock(firmwareMu_);
    return !firmwareID_.empty();
}

void App::clearSelectedFiles() {
    std::lock_guard lock(fileMu_);
    commandFile_.clear();
    commandInfo_ = {};
    commandDigest_ = {};
    commandDigestSet_ = false;
    firmwareFile_.clear();
    firmwareInfo_ = {};
    firmwareDigest_ = {};
    firmwareDigestSet_ = false;
}

void App::cleanupTempDir() {
    std::string dir;
    {
        std::lock_guard lock(tempMu_);
        dir.swap(tempDir_);
    }
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace korvane::velm_ui
