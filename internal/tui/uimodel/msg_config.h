// The receiver's switchable outputs and the command sets that configure or poll them.
//
// Every output is named to the receiver by its 16-bit full id (group * 256 + sub-id):
// NMEA sentences are 0xF0xx, RTCM 3 messages 0xF8xx, NAV-PVT 0x01C2. A selection names
// messages as the pages do: NMEA sentence names, RTCM numbers as decimal texts ("1077")
// and NAV names, each on or off; a name that is absent counts as off.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/zod/zod_protocol.h"

namespace korvane::uimodel {

struct MessageID {
    std::string_view name;
    std::uint16_t fullId;
};

struct RTCMMessageID {
    int number;
    std::uint16_t fullId;
};

inline constexpr std::array<std::string_view, 8> nmeaMessageOrder{"GGA", "GSA", "GSV", "ZDA",
                                                                  "VTG", "RMC", "GST", "TXT"};

inline constexpr std::array<MessageID, 8> nmeaMessageIDs{{
    {"GGA", 0xF000},
    {"GSA", 0xF002},
    {"GSV", 0xF004},
    {"RMC", 0xF005},
    {"VTG", 0xF006},
    {"ZDA", 0xF007},
    {"GST", 0xF008},
    {"TXT", 0xF020},
}};

// 0xF800 + (number - 1000), except 1046, which the receiver knows as 0xF82D.
inline constexpr std::array<RTCMMessageID, 11> rtcmMessageIDs{{
    {1005, 0xF805},
    {1019, 0xF813},
    {1020, 0xF814},
    {1042, 0xF82A},
    {1044, 0xF82C},
    {1046, 0xF82D},
    {1077, 0xF84D},
    {1087, 0xF857},
    {1097, 0xF861},
    {1117, 0xF875},
    {1127, 0xF87F},
}};

inline constexpr std::array<std::string_view, 1> navMessageOrder{"NAV-PVT"};

inline constexpr std::array<MessageID, 1> navMessageIDs{{{"NAV-PVT", 0x01C2}}};

// Each system's ephemeris message beside its MSM7 observations; with "1005" these are
// the eleven RTCM messages the pages offer.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> rtcmMessagePairs{{
    {"1019", "1077"},
    {"1020", "1087"},
    {"1042", "1127"},
    {"1044", "1117"},
    {"1046", "1097"},
}};

// Lookups in the NMEA and NAV tables, both ways (the inverse maps are the names by id).
std::optional<std::uint16_t> nmeaMessageID(std::string_view name);
std::optional<std::string_view> nmeaMessageName(std::uint16_t fullId);
std::optional<std::uint16_t> navMessageID(std::string_view name);
std::optional<std::string_view> navMessageName(std::uint16_t fullId);

// An RTCM label as a decimal integer.
std::optional<int> ParseRTCMLabelDecimal(std::string_view label);
// The full id of an RTCM message number.
std::optional<std::uint16_t> RTCMProtoID(int number);
// The full ids of an RTCM message number: one or none.
std::vector<std::uint16_t> RTCMProtoIDsForDecimal(int number);

struct MessageSelection {
    std::map<std::string, bool> NMEA;
    std::map<std::string, bool> RTCM;  // keys are message numbers as texts
    std::map<std::string, bool> NAV;
};

using Frame = zod::Bytes;

// The rate frame (hz, or 1 when hz < 1), then CFG-MSG for all eight NMEA sentences in
// their order, every RTCM label of the selection that names a known message (sorted as
// text), and NAV-PVT; rate 1 for messages the selection has on, 0 otherwise.
std::vector<Frame> BuildConfigCommands(int hz, const MessageSelection& sel);

struct DiffConfigCommands {
    std::vector<Frame> frames;
    int skipped = 0;
};

// As BuildConfigCommands, leaving out (and counting) every message whose last known rate
// already equals the wanted 0 or 1. The rate frame is always sent.
DiffConfigCommands BuildDiffConfigCommands(int hz, const MessageSelection& sel,
                                           const std::map<std::uint16_t, std::uint8_t>& knownRates);

// CFG-MSG polls for all NMEA sentences, the selection's known RTCM labels and NAV-PVT.
std::vector<Frame> BuildPollCommands(const MessageSelection& sel);
// The full ids BuildPollCommands polls, in the same order.
std::vector<std::uint16_t> BuildPollIDs(const MessageSelection& sel);

}  // namespace korvane::uimodel
