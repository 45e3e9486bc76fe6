// Forgiving readers of bridge command payloads. The desktop process sends numbers as JSON numbers or
// as numeric texts and flags as booleans, numbers or words, so every action reads its keys through
// these, and a key that cannot be read is reported the same way everywhere.
//
// A payload is a JSON object, or null when the command carried none; every reader treats null like an
// object without the key.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/tui/uimodel/msg_config.h"
#include "internal/zod/zod_protocol.h"

namespace korvane::tui {

// A JSON number, or a text in the usual float notation (sign, fraction, exponent, "_" between digits,
// hexadecimal with a binary exponent, inf/infinity/nan in any case). Texts are not trimmed; values
// beyond the double range are unreadable.
std::optional<double> floatFromPayload(const nlohmann::json& payload, std::string_view key);

// A JSON number truncated toward zero to 64 bits, keeping the low 32 (-1 gives 4294967295; beyond the
// signed 64-bit range 0), or an unsigned text of at most 32 bits with its base taken from a 0x, 0o,
// 0b or leading 0 prefix and "_" between digits. No sign, no blanks.
std::optional<std::uint32_t> uint32FromPayload(const nlohmann::json& payload, std::string_view key);

// A JSON boolean, a number (true unless 0), or a text that, trimmed and lower-cased, is one of
// true/1/yes/on or false/0/no/off.
std::optional<bool> boolFromPayload(const nlohmann::json& payload, std::string_view key);

// The value when it is a JSON string; any other kind counts as absent.
std::optional<std::string> textFromPayload(const nlohmann::json& payload, std::string_view key);

// The output rate of apply_rate: a JSON number truncated toward zero, or a decimal text with an
// optional sign; anything else (and an absent key) is 1. Values below 1 are raised to 1.
std::int64_t rateHzFromPayload(const nlohmann::json& payload);

// Adds the entries of `value` when it is an object: booleans as they are, numbers as true unless 0,
// texts as true when exactly "1" or "true" in any letter case. Other kinds are not stored.
void fillBoolMap(std::map<std::string, bool>& target, const nlohmann::json& value);

// The message selection of msg_bulk_set and msg_bulk_poll from the objects "nmea", "rtcm" and "nav".
// A null payload selects every table message, all off (the eight NMEA sentences, NAV-PVT and the eleven
// RTCM messages of the pages); a payload object fills only what it names.
uimodel::MessageSelection selectionFromPayload(const nlohmann::json& payload);

// The environment variable without surrounding white space; empty when it is not set.
std::string getenvTrim(const char* name);

// The receiver's output-rate frame (06 44) for `hz` (at least 1): the rate's low 8 bits and the period
// 1000 / hz in whole milliseconds. For 10 Hz:
//   F1 D9 06 44 10 00 00 00 01 00 0A 00 00 00 64 00 00 00 00 00 00 00 C9 4A
zod::Bytes makeRateCommand(std::int64_t hz);

}  // namespace korvane::tui
