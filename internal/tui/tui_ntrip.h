// The NTRIP client's plain pieces: the ntrip.status and ntrip.bytes payloads, the caster host and
// mountpoint checks, and the rule that lets a settings save keep the stored password.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace korvane::tui {

// The ntrip.status payload: "state"; "host", "mountpoint", "reason" and "base_coord" when not empty;
// "display" and "level" ("error", "warn", "ok" or "info") by the state.
nlohmann::json ntripStatusPayload(std::string_view state, std::string_view host = {},
                                  std::string_view mountpoint = {}, std::string_view reason = {},
                                  std::string_view baseCoord = {});

// The ntrip.bytes payload: counts, rates in bit/s, and their texts (byte counts as formatBytes writes
// them, rates in bit-rate units).
nlohmann::json ntripTrafficPayload(std::uint64_t rxBytes, std::uint64_t rxRate, std::uint64_t txBytes,
                                   std::uint64_t txRate);

// A caster host as the settings hold it (no scheme, path, credentials or port): trimmed, 1 to 253
// bytes, none of "/", "@", ":", blank, tab, CR, LF. The port travels in its own field, so a ":" here
// would only ever be mistaken for one.
bool validNtripServer(std::string_view host);

// A mountpoint: trimmed, 1 to 255 bytes, every character above U+0020 and neither DEL nor "\".
bool validNtripMountpoint(std::string_view mountpoint);

// The saved password when `saved` is for the same caster (host trimmed, letter case ignored), port and
// user (trimmed, letter case counts); else empty. Null `saved`: empty.
std::string reusableNtripPassword(const config::BaseConfig* saved, std::string_view host, std::int64_t port,
                                  std::string_view user);

// Runs the body of the NTRIP task `task`. An unexpected failure ends only that task: it is reported as
// "PANIC in <task>: <what>" in the run log (with the stack) and in the core's text log.
void guardNtripTask(std::string_view task, const std::function<void()>& body);

}  // namespace korvane::tui
