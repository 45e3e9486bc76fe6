// The desktop's own checks on what a page may ask of the core: which actions exist for the pages,
// which of them are receiver commands that hold the single pending slot, and the limits on each
// action's payload. The core checks again; these limits keep a page from sending anything the
// operator could not have chosen in the window.
//
// Numbers: the pages' JSON numbers arrive as doubles; numeric texts are not numbers here.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvane::velm_ui {

using Payload = nlohmann::json::object_t;

// The actions a page may send.
bool isAllowedAction(std::string_view action);
// The receiver commands, of which only one may be in flight at a time.
bool isReceiverAction(std::string_view action);
// "fw_version" and "fw_upgrade".
bool isFirmwareAction(std::string_view action);

// The first failed check of `payload` for `action`, with the text the page shows.
base::Status validateCommand(std::string_view action, const Payload& payload);

// A caster mountpoint: 1 to 255 bytes once trimmed, no blank, control, DEL or backslash.
bool validNtripMountpoint(std::string_view mountpoint);

// What a firmware command carries to the core: "verify" and "debug" false, "file" when given,
// "baud_new" as a double when the page sent a number; nothing else of the page's payload.
Payload canonicalFirmwarePayload(const Payload& payload, const std::string* file);

}  // namespace korvane::velm_ui
