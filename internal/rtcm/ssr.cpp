// SSR decoders. Layout: common header (epoch to satellite count at fixed frame bits 36-91), the
// list of 6-bit satellite IDs from bit 92, then one block per satellite.
//
// Sample 1058 (built from the field tables): epoch 0, satellites 3 and 5, orbit blocks from
// frame bit 104 (satellite 3: IODE 200, radial +1 m), clock blocks from bit 374 (satellite 3:
// C0 -1 m):
//   D3 00 3F 42 20 00 00 00 00 00 00 20 C5 0F 20 02 71 00 00 00 00 00 00 00
//   00 00 00 00 00 00 28 38 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 3F
//   F6 3C 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 DF CC BC
#include "internal/rtcm/ssr.h"

#include "internal/rtcm/errors.h"

namespace korvane::rtcm {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kHeaderStart = 36;
constexpr int kSatelliteListStart = 92;

constexpr double kDeltaRadialUnit = 0.1 * 0.001;           // 0.1 mm in m
constexpr double kDeltaAlongCrossUnit = 0.4 * 0.001;       // 0.4 mm in m
constexpr double kDotDeltaRadialUnit = 0.001 * 0.001;      // 0.001 mm/s in m/s
constexpr double kDotDeltaAlongCrossUnit = 0.004 * 0.001;  // 0.004 mm/s in m/s
constexpr double kDeltaClockC0Unit = 0.1 * 0.001;          // 0.1 mm in m
constexpr double kDeltaClockC1Unit = 0.001 * 0.001;        // 0.001 mm/s in m/s
constexpr double kDeltaClockC2Unit = 0.00002 * 0.001;      // 0.00002 mm/s^2 in m/s^2
constexpr double kCodeBiasUnit = 0.01;                     // m
constexpr double kPhaseBiasUnit = 0.0001;                  // m
constexpr double kYawAngleUnit = kPi / 180;                // 1 degree in rad
constexpr double kYawRateUnit = 0.1 * kPi / 180;           // 0.1 degree/s in rad/s

int systemIndexOf(std::int64_t type) {
    if (type >= 1265 && type <= 1270) return static_cast<int>(type - 1265);
    return 0;
}

base::Error invalidSatellite() { return base::errorf("invalid satellite ID: {}", 0); }
base::Error invalidBiasCount() { return base::errorf("invalid number of biases: {}", 0); }

}  // namespace

base::Result<std::pair<SSRHeader, int>> decodeSSRHeader(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    SSRHeader h;
    h.MessageType = static_cast<int>(msg->Type);
    h.GNSSID = systemIndexOf(msg->Type);
    BitCursor c(fieldBytes(*msg), kHeaderStart);
    h.Epoch = static_cast<std::uint32_t>(c.u(20));
    h.UpdateInterval = static_cast<std::uint8_t>(c.u(4));
    h.MultipleMessage = c.flag();
    h.SatelliteReferenceDatum = c.flag();
    h.IODSSRIndicator = static_cast<std::uint8_t>(c.u(4));
    h.SSRProviderID = static_cast<std::uint16_t>(c.u(16));
    h.SolutionID = static_cast<std::uint8_t>(c.u(4));
    h.NumSatellites = static_cast<int>(c.u(6));
    for (int i = 0; i < h.NumSatellites; ++i) {
        // An ID of 0 is also what a list cut short by the end of the frame reads as.
        const auto id = c.u(6);
        if (id == 0) return base::fail(invalidSatellite());
        h.SatelliteMask |= std::uint64_t{1} << (id - 1);
    }
    return std::pair<SSRHeader, int>{h, kSatelliteListStart + 6 * h.NumSatellites};
}

base::Result<std::pair<SSROrbitCorrection, int>> decodeSSROrbitCorrection(const RTCMMessage* msg, int start) {
    if (msg == nullptr) return base::fail(nilMessage());
    BitCursor c(fieldBytes(*msg), start);
    SSROrbitCorrection o;
    o.SatID = static_cast<std::uint8_t>(c.u(6));
    o.IODE = static_cast<std::uint8_t>(c.u(8));
    o.DeltaRadial = static_cast<double>(c.s(22)) * kDeltaRadialUnit;
    o.DeltaAlongTrack = static_cast<double>(c.s(20)) * kDeltaAlongCrossUnit;
    o.DeltaCrossTrack = static_cast<double>(c.s(20)) * kDeltaAlongCrossUnit;
    o.DotDeltaRadial = static_cast<double>(c.s(21)) * kDotDeltaRadialUnit;
    o.DotDeltaAlongTrack = static_cast<double>(c.s(19)) * kDotDeltaAlongCrossUnit;
    o.DotDeltaCrossTrack = static_cast<double>(c.s(19)) * kDotDeltaAlongCrossUnit;
    return std::pair<SSROrbitCorrection, int>{o, c.pos()};
}

base::Result<std::pair<SSRClockCorrection, int>> decodeSSRClockCorrection(const RTCMMessage* msg, int start) {
    if (msg == nullptr) return base::fail(nilMessage());
    BitCursor c(fieldBytes(*msg), start);
    SSRClockCorrection k;
    k.SatID = static_cast<std::uint8_t>(c.u(6));
    k.DeltaClockC0 = static_cast<double>(c.s(22)) * kDeltaClockC0Unit;
    k.DeltaClockC1 = static_cast<double>(c.s(21)) * kDeltaClockC1Unit;
    k.DeltaClockC2 = static_cast<double>(c.s(27)) * kDeltaClockC2Unit;
    return std::pair<SSRClockCorrection, int>{k, c.pos()};
}

base::Result<SSROrbitClockCorrection> decodeSSROrbitClockCorrection(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    if (msg->Type < 1057 || msg->Type > 1062) {
        return base::failf("invalid SSR orbit/clock message type: {}", msg->Type);
    }
    auto header = decodeSSRHeader(msg);
    if (!header) return base::fail(std::move(header.error()));
    SSROrbitClockCorrection r;
    r.Header = header->first;
    const auto n = static_cast<std::size_t>(r.Header.NumSatellites);
    r.OrbitCorrections.resize(n);
    r.ClockCorrections.resize(n);
    int pos = header->second;
    for (auto& orbit : r.OrbitCorrections) {
        auto block = decodeSSROrbitCorrection(msg, pos);
        if (!block) return base::fail(std::move(block.error()));
        orbit = block->first;
        pos = block->second;
    }
    const std::int64_t t = msg->Type;
    if (t == 1058 || t == 1060 || t == 1061 || t == 1062) {
        for (auto& clock : r.ClockCorrections) {
            auto block = decodeSSRClockCorrection(msg, pos);
            if (!block) return base::fail(std::move(block.error()));
            clock = block->first;
            pos = block->second;
        }
    }
    return r;
}

base::Result<SSRCodeBiasCorrection> decodeSSRCodeBias(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    if (msg->Type < 1063 || msg->Type > 1068) {
        return base::failf("invalid SSR code bias message type: {}", msg->Type);
    }
    auto header = decodeSSRHeader(msg);
    if (!header) return base::fail(std::move(header.error()));
    SSRCodeBiasCorrection r;
    r.Header = header->first;
    r.CodeBiases.resize(static_cast<std::size_t>(r.Header.NumSatellites));
    BitCursor c(fieldBytes(*msg), header->second);
    for (SSRCodeBias& b : r.CodeBiases) {
        b.SatID = static_cast<std::uint8_t>(c.u(6));
        if (b.SatID == 0) return base::fail(invalidSatellite());
        b.NumBiases = static_cast<int>(c.u(5));
        if (b.NumBiases == 0) return base::fail(invalidBiasCount());
        b.SignalIDs.resize(static_cast<std::size_t>(b.NumBiases));
        b.CodeBiases.resize(static_cast<std::size_t>(b.NumBiases));
        for (int i = 0; i < b.NumBiases; ++i) {
            b.SignalIDs[i] = static_cast<std::uint8_t>(c.u(5));
            b.CodeBiases[i] = static_cast<double>(c.s(14)) * kCodeBiasUnit;
        }
    }
    return r;
}

base::Result<SSRPhaseBiasCorrection> decodeSSRPhaseBias(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    if (msg->Type < 1265 || msg->Type > 1270) {
        return base::failf("invalid SSR phase bias message type: {}", msg->Type);
    }
    auto header = decodeSSRHeader(msg);
    if (!header) return base::fail(std::move(header.error()));
    SSRPhaseBiasCorrection r;
    r.Header = header->first;
    r.PhaseBiases.resize(static_cast<std::size_t>(r.Header.NumSatellites));
    BitCursor c(fieldBytes(*msg), header->second);
    for (SSRPhaseBias& b : r.PhaseBiases) {
        b.SatID = static_cast<std::uint8_t>(c.u(6));
        if (b.SatID == 0) return base::fail(invalidSatellite());
        b.NumBiases = static_cast<int>(c.u(5));
        if (b.NumBiases == 0) return base::fail(invalidBiasCount());
        b.YawAngle = static_cast<double>(c.u(9)) * kYawAngleUnit;
        b.YawRate = static_cast<double>(c.s(8)) * kYawRateUnit;
        const auto n = static_cast<std::size_t>(b.NumBiases);
        b.SignalIDs.resize(n);
        b.IntegerIndicators.resize(n);
        b.WideLaneIntegerIndicators.resize(n);
        b.DiscontinuityCounters.resize(n);
        b.PhaseBiases.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            b.SignalIDs[i] = static_cast<std::uint8_t>(c.u(5));
            b.IntegerIndicators[i] = c.flag();
            b.WideLaneIntegerIndicators[i] = c.u(2) != 0;
            b.DiscontinuityCounters[i] = static_cast<std::uint8_t>(c.u(4));
            b.PhaseBiases[i] = static_cast<double>(c.s(20)) * kPhaseBiasUnit;
        }
    }
    return r;
}

}  // namespace korvane::rtcm
