// State-space-representation correction messages as casters send them:
//   GPS      1057 orbit, 1058 clock, 1059 code biases, 1060 orbit and clock, 1061 URA,
//            1062 high-rate clock;
//   GLONASS  1063 to 1068, the same six kinds in the same order;
//   phase biases 1265 GPS, 1266 GLONASS, 1267 Galileo, 1268 QZSS, 1269 SBAS, 1270 BeiDou.
// A header (no satellite list) is followed by one block per satellite, each starting with the
// satellite's ID.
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
    std::uint32_t Epoch = 0;  // whole seconds (GLONASS: of the GLONASS day, 17 bits; others 20 bits)
    std::uint8_t UpdateInterval = 0;
    bool MultipleMessage = false;
    // Sent only in the orbit and the orbit-and-clock messages; false in the others.
    bool SatelliteReferenceDatum = false;
    std::uint8_t IODSSRIndicator = 0;
    std::uint16_t SSRProviderID = 0;
    std::uint8_t SolutionID = 0;
    // Sent only in the phase-bias messages; false in the others.
    bool DispersiveBiasConsistency = false;
    bool MWConsistency = false;
    int NumSatellites = 0;
    std::uint64_t SatelliteMask = 0;  // bit ID-1 set for every satellite block with an ID of 1 to 64
};

struct SSROrbitCorrection {
    std::uint8_t SatID = 0;
    std::uint8_t IODE = 0;
    double DeltaRadial = 0, DeltaAlongTrack = 0, DeltaCrossTrack = 0;           // m
    double DotDeltaRadial = 0, DotDeltaAlongTrack = 0, DotDeltaCrossTrack = 0;  // m/s
};

struct SSRClockCorrection {
    std::uint8_t SatID = 0;
    double DeltaClockC0 = 0;   // m
    double DeltaClockC1 = 0;   // m/s
    double DeltaClockC2 = 0;   // m/s^2
    double HighRateClock = 0;  // m (1062, 1068)
    std::uint8_t URA = 0;      // 1061, 1067: the 6-bit code as sent (class in the top 3 bits)
};

// Every kind of the orbit/clock family gives one orbit and one clock record per satellite block, in
// block order; the fields a kind does not carry stay zero, the satellite IDs are always filled.
struct SSROrbitClockCorrection {
    SSRHeader Header;
    std::vector<SSROrbitCorrection> OrbitCorrections;
    std::vector<SSRClockCorrection> ClockCorrections;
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

// The header of any SSR number and the frame bit of the first satellite block.
base::Result<std::pair<SSRHeader, int>> decodeSSRHeader(const RTCMMessage* msg);
// One orbit block (satellite ID, IODE, orbit terms) or clock block (satellite ID, C0-C2) of the
// message's system at frame bit `start`, and the frame bit after it; bits beyond the frame read as
// zeros.
base::Result<std::pair<SSROrbitCorrection, int>> decodeSSROrbitCorrection(const RTCMMessage* msg, int start);
base::Result<std::pair<SSRClockCorrection, int>> decodeSSRClockCorrection(const RTCMMessage* msg, int start);

// A frame whose satellite blocks do not fit in it is refused whole.
base::Result<SSROrbitClockCorrection> decodeSSROrbitClockCorrection(const RTCMMessage* msg);
base::Result<SSRCodeBiasCorrection> decodeSSRCodeBias(const RTCMMessage* msg);
base::Result<SSRPhaseBiasCorrection> decodeSSRPhaseBias(const RTCMMessage* msg);

// The same into an existing record, whose lists keep their storage, for a read loop. They return
// nullptr on success, otherwise the reason for refusing the frame as a fixed text (no error value is
// built); on refusal `out` holds no valid record.
const char* decodeSSROrbitClockCorrectionInto(const RTCMMessage& msg, SSROrbitClockCorrection& out);
const char* decodeSSRCodeBiasInto(const RTCMMessage& msg, SSRCodeBiasCorrection& out);
const char* decodeSSRPhaseBiasInto(const RTCMMessage& msg, SSRPhaseBiasCorrection& out);

}  // namespace korvane::rtcm
