// Legacy GPS observations 1001 and 1004; the other six legacy numbers give an empty record.
//
// Sample 1004 (built from the field table): station 0, time of week 345600000 ms, PRN 5 with
// L1 pseudorange field 1000000, ambiguity 70 (21005472.06 m), L1 CNR 45 dB-Hz, L2 CNR 40.25:
//   D3 00 18 3E C0 00 52 65 C0 00 10 14 1E 84 80 00 FA 00 D1 AD 00 19 3F D1
//   20 1D 08 A4 E3 4C
//   -> RTCM 1004(024): 00:00:00.00 Unknown (1004)
#include "internal/rtcm/legacy.h"

#include <cmath>

#include "internal/rtcm/errors.h"
#include "internal/rtcm/msm.h"

namespace korvane::rtcm {
namespace {

constexpr int kBlocksStart = 88;  // frame bit after the 64-bit observation header
constexpr int kBlock1001Bits = 58;
constexpr int kBlock1004Bits = 125;

constexpr double kSpeedOfLight = 299792458.0;                // m/s
constexpr double kFreqL1 = 1575420000.0;                     // Hz
constexpr double kFreqL2 = 1227600000.0;                     // Hz
constexpr double kPseudorangeResolution = 0.02;              // m, L1 pseudorange and L2-L1 difference
constexpr double kPhaseRangeResolution = 0.0005;             // m, phase-range minus pseudorange
constexpr double kPseudorangeModulusAmbiguity = 299792.458;  // m, one light-millisecond
constexpr double kCnrResolution = 0.25;                      // dB-Hz
constexpr std::int64_t kInvalidPhaseRange = -524288;         // 0x80000 in 20 bits
constexpr std::int64_t kInvalidL2Difference = -8192;         // 0x2000 in 14 bits

constexpr std::int64_t kSecondsPerWeek = 604800;
// 1980-01-06 00:00:00 UTC, the start of GPS time.
constexpr std::chrono::sys_seconds kGpsEpoch{std::chrono::seconds{315964800}};

std::uint8_t l2Code(std::uint64_t indicator) {
    static constexpr std::uint8_t kCodes[4] = {6, 4, 7, 5};
    return kCodes[indicator & 3];
}

// An empty record, its lists keeping their storage.
void clearRecord(ObservationData& d) {
    d.Time.reset();
    d.StationID = 0;
    d.N = 0;
    d.SatID.clear();
    d.Code.clear();
    d.L.clear();
    d.P.clear();
    d.D.clear();
    d.SNR.clear();
    d.LLI.clear();
}

// Common part of 1001 and 1004: header, then one block per satellite; blocks whose satellite ID
// is 0 or above 32 (also what a block beyond the frame reads as) make no entry.
template <typename Block>
base::Status decodeBlocks(const RTCMMessage& msg, int blockBits, ObservationData& d, Block block) {
    auto header = decodeGPSHeader(&msg);
    if (!header) return base::fail(std::move(header.error()));
    clearRecord(d);
    d.Time = GpsT2Time(GPSWeekOf(msg), header->timeOfWeek);
    d.StationID = header->station;
    const Bytes data = fieldBytes(msg);
    for (int i = 0; i < header->satellites; ++i) {
        BitCursor c(data, kBlocksStart + i * blockBits);
        const auto id = static_cast<int>(c.u(6));
        if (id == 0 || id > 32) continue;
        block(d, id, c, data);
    }
    d.N = static_cast<std::int64_t>(d.SatID.size());
    return {};
}

void add1001(ObservationData& d, int id, BitCursor&, Bytes) { d.SatID.push_back(id); }

template <typename Cursor>
void read1004(ObservationData& d, int id, Cursor& c) {
    const bool l1P = c.flag();
    const std::uint64_t l1Pseudorange = c.u(24);
    const std::int64_t l1Phase = c.s(20);
    const std::uint64_t l1Lock = c.u(7);
    const std::uint64_t ambiguity = c.u(8);
    const std::uint64_t l1Cnr = c.u(8);
    const std::uint64_t l2Indicator = c.u(2);
    const std::int64_t l2Difference = c.s(14);
    const std::int64_t l2Phase = c.s(20);
    const std::uint64_t l2Lock = c.u(7);
    const std::uint64_t l2Cnr = c.u(8);

    std::array<double, 2> p{0, 0};
    std::array<double, 2> l{0, 0};
    if (l1Pseudorange != 0) {
        const double p1 = static_cast<double>(l1Pseudorange) * kPseudorangeResolution +
                          static_cast<double>(ambiguity) * kPseudorangeModulusAmbiguity;
        p[0] = p1;
        if (l1Phase != kInvalidPhaseRange) {
            l[0] = (p1 + static_cast<double>(l1Phase) * kPhaseRangeResolution) * kFreqL1 / kSpeedOfLight;
        }
        if (l2Difference != kInvalidL2Difference) {
            p[1] = p1 + static_cast<double>(l2Difference) * kPseudorangeResolution;
        }
        if (l2Phase != kInvalidPhaseRange) {
            l[1] = (p1 + static_cast<double>(l2Phase) * kPhaseRangeResolution) * kFreqL2 / kSpeedOfLight;
        }
    }
    d.SatID.push_back(SatNo(kSystemGPS, id));
    d.Code.push_back({static_cast<std::uint8_t>(l1P ? 2 : 1), l2Code(l2Indicator)});
    d.L.push_back(l);
    d.P.push_back(p);
    d.D.push_back({0, 0});
    d.SNR.push_back(
        {static_cast<double>(l1Cnr) * kCnrResolution, static_cast<double>(l2Cnr) * kCnrResolution});
    d.LLI.push_back({static_cast<std::uint8_t>(l1Lock != 0), static_cast<std::uint8_t>(l2Lock != 0)});
}

// `c` stands after the satellite ID, whose block is 125 bits long; its last field starts at bit 117.
void add1004(ObservationData& d, int id, BitCursor& c, Bytes data) {
    if (static_cast<std::size_t>((c.pos() + 117 - 6) >> 3) + 8 <= data.size()) {
        LoadCursor fast(data.data(), c.pos());
        read1004(d, id, fast);
    } else {
        read1004(d, id, c);
    }
}
}  // namespace

base::Result<GPSHeader> decodeGPSHeader(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    if (msg->Data.size() < 8) return base::failf("message too short for GPS header");
    BitCursor c(fieldBytes(*msg), 36);
    GPSHeader h;
    h.station = static_cast<std::int64_t>(c.u(12));
    const std::uint64_t towMs = c.u(30);
    h.synchronous = c.flag();
    h.satellites = static_cast<int>(c.u(5));
    h.timeOfWeek = static_cast<double>(towMs) * 0.001;
    return h;
}

base::Result<ObservationData> decodeType1001(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    ObservationData d;
    if (auto st = decodeBlocks(*msg, kBlock1001Bits, d, add1001); !st)
        return base::fail(std::move(st.error()));
    return d;
}

base::Result<ObservationData> decodeType1004(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    ObservationData d;
    if (auto st = decodeBlocks(*msg, kBlock1004Bits, d, add1004); !st)
        return base::fail(std::move(st.error()));
    return d;
}

base::Result<ObservationData> decodeLegacyRTCMMessage(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    ObservationData d;
    if (auto st = decodeLegacyInto(*msg, d); !st) return base::fail(std::move(st.error()));
    return d;
}

base::Status decodeLegacyInto(const RTCMMessage& msg, ObservationData& d) {
    switch (msg.Type) {
        case 1001:
            return decodeBlocks(msg, kBlock1001Bits, d, add1001);
        case 1004:
            return decodeBlocks(msg, kBlock1004Bits, d, add1004);
        case 1002:
        case 1003:
        case 1009:
        case 1010:
        case 1011:
        case 1012:
            clearRecord(d);
            return {};
        default:
            return base::fail(unsupportedMessageType(msg.Type));
    }
}

namespace {

int gpsWeekAt(std::chrono::system_clock::time_point t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(t - kGpsEpoch).count() / 168);
}

}  // namespace

int GetCurrentGPSWeek() { return gpsWeekAt(std::chrono::system_clock::now()); }

int GPSWeekOf(const RTCMMessage& msg) {
    // The framer has read the clock when the frame arrived; reading it again for every observation
    // message would cost a clock read per message and name the same week but for the microseconds
    // around the turn of a week.
    if (msg.Timestamp == std::chrono::system_clock::time_point{}) return GetCurrentGPSWeek();
    return gpsWeekAt(msg.Timestamp);
}

std::chrono::system_clock::time_point GpsT2Time(int week, double seconds) {
    const auto ns = std::chrono::nanoseconds{std::llround(seconds * 1e9)};
    return std::chrono::system_clock::time_point{kGpsEpoch} + std::chrono::seconds{week * kSecondsPerWeek} +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(ns);
}

int SatNo(int systemBit, int prn) {
    if (prn <= 0) return 0;
    switch (systemBit) {
        case kSystemGPS:
            return prn <= 32 ? prn : 0;
        case kSystemGLONASS:
            return prn <= 27 ? prn + 32 : 0;
        case kSystemGalileo:
            return prn <= 36 ? prn + 59 : 0;
        case kSystemQZSS:
            return prn >= 193 && prn <= 202 ? prn - 97 : 0;
        case kSystemSBAS:
            return prn >= 120 && prn <= 158 ? prn + 49 : 0;
        case kSystemBeiDou:
            return prn <= 63 ? prn + 105 : 0;
        default:
            return 0;
    }
}

}  // namespace korvane::rtcm
