// RTCM signal tables: per system the signal code of each MSM signal ID and the names the summary
// line shows. System index: 0 GPS, 1 GLONASS, 2 Galileo, 3 SBAS, 4 QZSS, 5 BeiDou, 6 NavIC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::rtcm {

inline constexpr int kNumSystems = 7;
inline constexpr int kNumSignalIDs = 32;

// The RTCM signal code ("1C", "2W", ...) of signal ID 1-32 of a system, or empty.
std::string_view signalCode(std::int64_t system, int signalID);

// The summary name of a signal: "L2CM(2S)" when the system has a display name for the code, the
// bare code when it has none (SBAS), empty when the signal has no code.
std::string_view signalName(std::int64_t system, int signalID);

// The names of the signals set in an MSM signal mask (signal 1 = most significant bit), in
// signal ID order, each once; none for a system index above 6.
std::vector<std::string> msmSignalNames(std::int64_t system, std::uint32_t signalMask);

// The signal ID (index + 1) when the system accepts that ID, else 0. Independent of the code
// table: GPS 17 has a code but gives 0; GPS 1 gives 1 and has no code.
std::int64_t getSignalCode(std::int64_t system, int signalIndex);

}  // namespace korvane::rtcm
