// The GPS time scale as the engine runtime converts its week and time of week to UTC: the GPS
// epoch and the leap seconds (GPS time minus UTC) in force from each instant on.
#pragma once

#include <chrono>
#include <span>

namespace korvane::velm_ui {

struct LeapSecond {
    std::chrono::sys_seconds from;  // UTC
    int count;                      // GPS time minus UTC from then on, in seconds
};

// 1980-01-06 00:00:00 UTC.
inline constexpr std::chrono::sys_seconds gpsEpoch{std::chrono::sys_days{std::chrono::year{1980} / 1 / 6}};

// The 18 leap seconds since the GPS epoch, oldest first.
std::span<const LeapSecond> leapSecondTable();

}  // namespace korvane::velm_ui
