// Legacy RTCM 3 observation messages: 1001-1004 (GPS) and 1009-1012 (GLONASS).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/error.h"
#include "internal/rtcm/message.h"

namespace korvane::rtcm {

struct ObservationData {
    // GPS week of the computer clock plus the message's time of week; none in an empty record.
    std::optional<std::chrono::system_clock::time_point> Time;
    std::int64_t StationID = 0;
    std::int64_t N = 0;
    std::vector<std::int64_t> SatID;
    // Per satellite: L1 value first, L2 second.
    std::vector<std::array<std::uint8_t, 2>> Code;
    std::vector<std::array<double, 2>> L;    // carrier phase, cycles
    std::vector<std::array<double, 2>> P;    // pseudorange, metres
    std::vector<std::array<double, 2>> D;    // Doppler: always 0
    std::vector<std::array<double, 2>> SNR;  // dB-Hz
    std::vector<std::array<std::uint8_t, 2>> LLI;
};

struct GPSHeader {
    std::int64_t station = 0;
    bool synchronous = false;
    int satellites = 0;
    double timeOfWeek = 0;  // seconds
};

base::Result<ObservationData> decodeLegacyRTCMMessage(const RTCMMessage* msg);
// The same into an existing record, whose lists keep their storage: decoding message after message
// into one record allocates nothing once the lists have grown. On failure `d` holds no valid record.
base::Status decodeLegacyInto(const RTCMMessage& msg, ObservationData& d);
base::Result<ObservationData> decodeType1001(const RTCMMessage* msg);
base::Result<ObservationData> decodeType1004(const RTCMMessage* msg);
base::Result<GPSHeader> decodeGPSHeader(const RTCMMessage* msg);

// GPS week of the computer clock: whole weeks since 1980-01-06 00:00:00 UTC, no leap seconds.
int GetCurrentGPSWeek();
// The same of the computer clock's time at which `msg` was received (its Timestamp), or of the clock
// now for a message that has none.
int GPSWeekOf(const RTCMMessage& msg);
// 1980-01-06 00:00:00 UTC + week x 604800 s + seconds: GPS time, so its UTC rendering is the GPS
// time of day. Seconds are rounded to the nearest nanosecond.
std::chrono::system_clock::time_point GpsT2Time(int week, double seconds);

// One satellite numbering over all systems (GPS 1-32, GLONASS 33-59, Galileo 60-95, QZSS 96-105,
// SBAS 169-207, BeiDou 106-168), or 0 for a PRN outside its system's range.
int SatNo(int systemBit, int prn);

}  // namespace korvane::rtcm
