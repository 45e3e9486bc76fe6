// Station coordinates (1005/1006), antenna descriptors (1007/1008) and receiver info (1033).
//
// Sample 1005 (built from the field table): station 2003, GPS+GLONASS+Galileo,
// X -3961904.9396 m, Y 3348993.7769 m, Z 3698211.7689 m:
//   D3 00 13 3E D7 D3 03 B6 C6 85 48 4C 07 CC 27 E5 69 08 9C 4E 55 39 82 EE E8
//   -> RTCM 1005(019): Station 2003, Lat=35.66633443, Lon=139.79220098, Alt=59.770
// Sample 1033: empty antenna texts, receiver type "X", firmware "1.0":
//   D3 00 0D 40 90 05 00 00 00 01 58 03 31 2E 30 00 C9 7C 32
#include "internal/rtcm/station.h"

#include <fmt/format.h>

#include <cmath>

namespace korvane::rtcm {
namespace {

constexpr double kAntennaReferencePointResolution = 0.0001;  // m, ECEF X/Y/Z
constexpr double kAntennaHeightResolution = 0.0001;          // m

// WGS-84.
constexpr double kSemiMajor = 6378137.0;
constexpr double kSemiMinor = 6356752.314245179;
constexpr double kE2 = 0.006694379990141317;  // first eccentricity squared
constexpr double kAE2 = 42697.67270717997;    // a * e^2
constexpr double kBEp2 = 42841.31151331357;   // b * e'^2
constexpr double kPi = 3.141592653589793;

// 8-bit counter then that many 8-bit characters, taken byte for byte; characters beyond the
// frame read as zero bytes.
void readCountedText(BitCursor& c, std::string& s) {
    s.resize(static_cast<std::size_t>(c.u(8)));
    for (char& ch : s) ch = static_cast<char>(c.u(8));
}

}  // namespace

void StationCoordinates::appendTo(fmt::memory_buffer& out) const {
    fmt::format_to(std::back_inserter(out), "Station {}, Lat={:.8f}, Lon={:.8f}, Alt={:.3f}", StationID, Lat,
                   Lon, Alt);
}

std::string StationCoordinates::String() const {
    fmt::memory_buffer out;
    appendTo(out);
    return fmt::to_string(out);
}

void StationCoordinatesAlt::appendTo(fmt::memory_buffer& out) const {
    StationCoordinates::appendTo(out);
    fmt::format_to(std::back_inserter(out), ", AntH={:.3f}", AntennaHeight);
}

std::string StationCoordinatesAlt::String() const {
    fmt::memory_buffer out;
    appendTo(out);
    return fmt::to_string(out);
}

base::Result<StationCoordinates> decodeStationCoordinates(const RTCMMessage* msg) {
    if (msg == nullptr || (msg->Type != 1005 && msg->Type != 1006)) {
        return base::failf("not a station coordinates message");
    }
    if (msg->Data.size() < 10) return base::failf("message too short for station coordinates");
    StationCoordinates s;
    s.StationID = msg->StationID;
    BitCursor c(fieldBytes(*msg), 48);
    s.ITRF = static_cast<std::uint8_t>(c.u(6));
    s.GPS = c.flag();
    s.GLONASS = c.flag();
    s.Galileo = c.flag();
    s.ReferencePoint = c.flag();
    s.X = static_cast<double>(c.s(38)) * kAntennaReferencePointResolution;
    s.SingleReceiver = c.flag();
    c.skip(1);  // reserved
    s.Y = static_cast<double>(c.s(38)) * kAntennaReferencePointResolution;
    c.skip(2);  // quarter-cycle indicator
    s.Z = static_cast<double>(c.s(38)) * kAntennaReferencePointResolution;
    std::tie(s.Lat, s.Lon, s.Alt) = EcefToLla(s.X, s.Y, s.Z);
    return s;
}

base::Result<StationCoordinatesAlt> decodeStationCoordinatesAlt(const RTCMMessage* msg) {
    if (msg == nullptr || msg->Type != 1006)
        return base::failf("not a station coordinates with height message");
    auto core = decodeStationCoordinates(msg);
    if (!core) return base::fail(std::move(core.error()));
    StationCoordinatesAlt s;
    static_cast<StationCoordinates&>(s) = *core;
    s.AntennaHeight =
        static_cast<double>(getBitsUnsigned(fieldBytes(*msg), 176, 16)) * kAntennaHeightResolution;
    return s;
}

base::Status decodeAntennaDescriptorInto(const RTCMMessage& msg, AntennaDescriptor& a) {
    if (msg.Type != 1007 && msg.Type != 1008) return base::failf("not an antenna descriptor message");
    if (msg.Data.size() < 10) return base::failf("message too short for antenna descriptor");
    a.StationID = msg.StationID;
    BitCursor c(fieldBytes(msg), 48);
    readCountedText(c, a.AntennaType);
    a.AntennaSetupID = static_cast<std::uint8_t>(c.u(8));
    return {};
}

base::Status decodeAntennaDescriptorSerialInto(const RTCMMessage& msg, AntennaDescriptorSerial& a) {
    if (msg.Type != 1008) return base::failf("not an antenna descriptor and serial number message");
    if (auto st = decodeAntennaDescriptorInto(msg, a); !st) return st;
    // The serial number follows the descriptor text and the setup ID.
    BitCursor c(fieldBytes(msg), 64 + 8 * static_cast<int>(a.AntennaType.size()));
    readCountedText(c, a.AntennaSerial);
    return {};
}

base::Result<AntennaDescriptor> decodeAntennaDescriptor(const RTCMMessage* msg) {
    if (msg == nullptr) return base::failf("not an antenna descriptor message");
    AntennaDescriptor a;
    if (auto st = decodeAntennaDescriptorInto(*msg, a); !st) return base::fail(std::move(st.error()));
    return a;
}

base::Result<AntennaDescriptorSerial> decodeAntennaDescriptorSerial(const RTCMMessage* msg) {
    if (msg == nullptr) return base::failf("not an antenna descriptor and serial number message");
    AntennaDescriptorSerial a;
    if (auto st = decodeAntennaDescriptorSerialInto(*msg, a); !st) return base::fail(std::move(st.error()));
    return a;
}

base::Status decodeReceiverInfoInto(const RTCMMessage& msg, ReceiverInfo& r) {
    if (msg.Type != 1033) return base::failf("not a receiver info message");
    if (msg.Data.size() < 10) return base::failf("message too short for receiver info");
    r.StationID = msg.StationID;
    BitCursor c(fieldBytes(msg), 48);
    readCountedText(c, r.AntennaType);
    r.AntennaSetupID = static_cast<std::uint8_t>(c.u(8));
    readCountedText(c, r.AntennaSerial);
    readCountedText(c, r.ReceiverType);
    readCountedText(c, r.ReceiverFirmware);
    readCountedText(c, r.ReceiverSerial);
    return {};
}

base::Result<ReceiverInfo> decodeReceiverInfo(const RTCMMessage* msg) {
    if (msg == nullptr) return base::failf("not a receiver info message");
    ReceiverInfo r;
    if (auto st = decodeReceiverInfoInto(*msg, r); !st) return base::fail(std::move(st.error()));
    return r;
}

std::tuple<double, double, double> EcefToLla(double x, double y, double z) {
    const double p = std::sqrt(x * x + y * y);
    const double theta = std::atan2(z * kSemiMajor, p * kSemiMinor);
    const double lon = std::atan2(y, x);
    const double st = std::sin(theta);
    const double ct = std::cos(theta);
    const double lat = std::atan2(z + kBEp2 * st * st * st, p - kAE2 * ct * ct * ct);
    // The height is p / cos(lat) - N, written as p cos(lat) + z sin(lat) - a^2 / N: the same
    // value, but it stays right on the polar axis, where cos(lat) is 0 and p / cos(lat) is not.
    const double sl = std::sin(lat);
    const double height = p * std::cos(lat) + z * sl - kSemiMajor * std::sqrt(1 - kE2 * sl * sl);
    return {lat * 180.0 / kPi, lon * 180.0 / kPi, height};
}

}  // namespace korvane::rtcm
