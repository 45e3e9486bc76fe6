// The command-file generator behind the desktop's "Generate command file" panel: the
// operator's choice of outputs and settings becomes a command file that the command-file
// reader loads back frame for frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace korvane::base {
template <class T>
struct JsonRecord;
}  // namespace korvane::base

namespace korvane::cmdgen {

struct Options {
    // Messages to switch on (names as in supportedMessages, any case, blanks ignored);
    // every other message of the table is switched off.
    std::vector<std::string> EnabledMessages;
    bool SurveyIn = false;
    bool ElevationMask = false;
    int ElevationMaskDeg = 0;  // 0, 5, 10 or 15; checked only with ElevationMask
    bool OutputRate = false;
    int OutputRateHz = 0;  // 1, 5 or 10; checked only with OutputRate
    bool ConfigSave = false;
};

// The JSON form the desktop page sends ("enabledMessages", "surveyIn", ...).
const base::JsonRecord<Options>& jsonRecord(const Options*);

struct MessageDefinition {
    std::string_view Name;
    std::uint16_t ID;
};

// The messages a generated file configures, in file order. TXT and NAV-PVT are not
// offered here.
inline constexpr std::array<MessageDefinition, 18> supportedMessages{{
    {"GGA", 0xF000},
    {"GSA", 0xF002},
    {"GSV", 0xF004},
    {"RMC", 0xF005},
    {"ZDA", 0xF007},
    {"VTG", 0xF006},
    {"GST", 0xF008},
    {"1019", 0xF813},
    {"1020", 0xF814},
    {"1042", 0xF82A},
    {"1044", 0xF82C},
    {"1046", 0xF82D},  // the receiver's id for 1046 is not 0xF800 + 46
    {"1077", 0xF84D},
    {"1087", 0xF857},
    {"1097", 0xF861},
    {"1117", 0xF875},
    {"1127", 0xF87F},
    {"1005", 0xF805},
}};

// True when a row of supportedMessages has exactly this (normalised) name.
bool knownMessage(std::string_view name);

// The file's text: a header with `generatedAt` in RFC 3339 (local offset, or "Z"), then
// one "# description" and "!HEX ..." pair per command. Fails, building nothing, on an
// unknown message or a mask or rate outside its list.
base::Result<std::string> Generate(const Options& opts, base::SysTime generatedAt);

}  // namespace korvane::cmdgen
