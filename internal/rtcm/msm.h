// Multiple Signal Messages (MSM1 to MSM7) of every system.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/rtcm/message.h"

namespace korvane::rtcm {

// System bits as the MSM decoder takes them.
inline constexpr int kSystemGPS = 1;
inline constexpr int kSystemGLONASS = 2;
inline constexpr int kSystemGalileo = 4;
inline constexpr int kSystemQZSS = 8;
inline constexpr int kSystemSBAS = 16;
inline constexpr int kSystemBeiDou = 32;
inline constexpr int kSystemNavIC = 64;

struct MSMHeader {
    std::int64_t MessageType = 0;
    std::uint16_t StationID = 0;
    // 0 GPS, 1 GLONASS, 2 Galileo, 3 SBAS, 4 QZSS, 5 BeiDou, 6 NavIC.
    std::int64_t GNSSID = 0;
    // Milliseconds: time of week of the system's time scale; GLONASS: Moscow time of day.
    std::uint32_t Epoch = 0;
    bool MultipleMessage = false;
    std::uint8_t IssueOfDataStation = 0;
    std::uint8_t ClockSteeringIndicator = 0;
    std::uint8_t ExternalClockIndicator = 0;
    bool SmoothingIndicator = false;
    std::uint8_t SmoothingInterval = 0;
    // As sent: satellite 1 is the most significant bit.
    std::uint64_t SatelliteMask = 0;
    // As sent: signal 1 is the most significant bit.
    std::uint32_t SignalMask = 0;
    // ceil(satellites x signals / 8) bytes, least significant bit first: cell k is bit k % 8 of
    // byte k / 8 (the reverse of the wire order).
    std::vector<std::uint8_t> CellMask;
    std::int64_t NumSatellites = 0;
    std::int64_t NumSignals = 0;
    std::int64_t NumCells = 0;
};

struct MSMSatellite {
    std::int64_t ID = 0;            // satellite-mask position 1-64, not a PRN
    std::uint8_t RangeInteger = 0;  // whole milliseconds (MSM4-7)
    std::uint8_t ExtendedInfo = 0;  // 4 bits (MSM5, 7)
    double RangeModulo = 0;         // milliseconds, 10 bits x 2^-10
    double PhaseRangeRate = 0;      // raw 14-bit signed value, m/s (MSM5, 7)
};

struct MSMSignal {
    std::int64_t Type = 0;                 // signal ID 1-32
    std::int64_t Code = 0;                 // getSignalCode of the system and signal
    double Pseudorange = 0;                // raw fine pseudorange (15 or 20 bits signed)
    double PhaseRange = 0;                 // raw fine phase-range (22 or 24 bits signed)
    std::uint16_t PhaseRangeLockTime = 0;  // raw lock-time indicator (4 or 10 bits)
    bool HalfCycleAmbiguity = false;
    double CNR = 0;             // dB-Hz
    double PhaseRangeRate = 0;  // raw fine phase-range rate, 0.0001 m/s units (MSM5, 7)
};

struct MSMData {
    MSMHeader Header;
    std::vector<MSMSatellite> Satellites;  // one per set satellite-mask bit, in mask order
    std::vector<MSMSignal> Signals;        // one per set cell-mask bit, in cell order
    std::vector<std::int64_t> Cells;       // NumCells zeros; reserved
};

base::Result<MSMData> decodeMSMMessage(const RTCMMessage* msg, int systemBit);
// The same into an existing record, whose lists keep their storage: decoding message after message
// into one record allocates nothing once the lists have grown. On failure `d` holds no valid record.
base::Status decodeMSMMessageInto(const RTCMMessage& msg, int systemBit, MSMData& d);
// The header and the frame bit that follows the cell mask.
base::Result<std::pair<MSMHeader, int>> decodeMSMHeader(const RTCMMessage* msg, int systemBit);
// The header into `h` (its cell mask keeps its storage); the frame bit after the cell mask.
base::Result<int> decodeMSMHeaderInto(const RTCMMessage& msg, int systemBit, MSMHeader& h);
// Fill the record from `start` and return the bit after their data; short frames give zeros.
int decodeMSMSatellites(const RTCMMessage& msg, MSMData& data, int start, int msmNumber);
int decodeMSMSignals(const RTCMMessage& msg, MSMData& data, int start, int msmNumber);

}  // namespace korvane::rtcm
