// State-space-representation correction messages in Korvane's receiver layout: orbit and clock
// (1057-1062), code biases (1063-1068), phase biases (1265-1270). Every header lists its
// satellite IDs before the blocks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/rtcm/message.h"

namespace korvane::rtcm {

struct SSRHeader {
    int MessageType = 0;
    int GNSSID = 0;           // system index as in MSMHeader
    std::uint32_t Epoch = 0;  // whole seconds
    std::uint8_t UpdateInterval = 0;
    bool MultipleMessage = false;
    bool SatelliteReferenceDatum = false;
    std::uint8_t IODSSRIndicator = 0;
    std::uint16_t SSRProviderID = 0;
    std::uint8_t SolutionID = 0;
    int NumSatellites = 0;
    std::uint64_t SatelliteMask = 0;  // bit ID-1 set for every listed satellite
};

struct SSROrbitCorrection {
    std::uint8_t SatID = 0;
    std::uint8_t IODE = 0;
    double DeltaRadial = 0, DeltaAlongTrack = 0, DeltaCrossTrack = 0;           // m
    double DotDeltaRadial = 0, DotDeltaAlongTrack = 0, DotDeltaCrossTrack = 0;  // m/s
};

struct SSRClockCorrection {
    std::uint8_t SatID = 0;
    double DeltaClockC0 = 0;  // m
    double DeltaClockC1 = 0;  // m/s
    double DeltaClockC2 = 0;  // m/s^2
};

struct SSROrbitClockCorrection {
    SSRHeader Header;
    std::vector<SSROrbitCorrection> OrbitCorrections;
    std::vector<SSRClockCorrection> ClockCorrections;  // all zero when the message has no clock blocks
};

struct SSRCodeBias {
    std::uint8_t SatID = 0;
    int NumBiases = 0;
    std::vector<std::uint8_t> SignalIDs;
    std::vector<double> CodeBiases;  // m
};

struct SSRCodeBiasCorrection {
    SSRHeader Header;
    std::vector<SSRCodeBias> CodeBiases;
};

struct SSRPhaseBias {
    std::uint8_t SatID = 0;
    int NumBiases = 0;
    double YawAngle = 0;  // rad
    double YawRate = 0;   // rad/s
    std::vector<std::uint8_t> SignalIDs;
    std::vector<bool> IntegerIndicators;
    std::vector<bool> WideLaneIntegerIndicators;
    std::vector<std::uint8_t> DiscontinuityCounters;
    std::vector<double> PhaseBiases;  // m
};

struct SSRPhaseBiasCorrection {
    SSRHeader Header;
    std::vector<SSRPhaseBias> PhaseBiases;
};

// The header and the frame bit after the satellite list.
base::Result<std::pair<SSRHeader, int>> decodeSSRHeader(const RTCMMessage* msg);
// One block and the frame bit after it; blocks beyond the frame read as zeros.
base::Result<std::pair<SSROrbitCorrection, int>> decodeSSROrbitCorrection(const RTCMMessage* msg, int start);
base::Result<std::pair<SSRClockCorrection, int>> decodeSSRClockCorrection(const RTCMMessage* msg, int start);

base::Result<SSROrbitClockCorrection> decodeSSROrbitClockCorrection(const RTCMMessage* msg);
base::Result<SSRCodeBiasCorrection> decodeSSRCodeBias(const RTCMMessage* msg);
base::Result<SSRPhaseBiasCorrection> decodeSSRPhaseBias(const RTCMMessage* msg);

}  // namespace korvane::rtcm
