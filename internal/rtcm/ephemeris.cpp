// Ephemeris decoders. Each reads its message's published layout field by field with a running
// cursor from frame bit 36 (payload bit 12, right after the message number); a frame that passes
// the 15-byte check but ends early yields zeros for the fields it lacks.
//
// Sample 1019 (built from the field table): PRN 7, week 100, Toc = Toe = 115200 s,
// sqrt(A) 5153.656 m^1/2, every other field 0:
//   D3 00 3D 3F B1 C6 40 00 00 00 1C 20 00 00 00 00 00 00 00 00 00 00 00 00
//   00 00 00 00 00 00 00 00 00 00 00 A1 0D 3F 80 1C 20 00 00 00 00 00 00 00
//   00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FE 8A D8
#include "internal/rtcm/ephemeris.h"

#include <cmath>

namespace korvane::rtcm {
namespace {

constexpr double kPi = 3.141592653589793;  // semicircles to radians
constexpr int kFieldsStart = 36;
constexpr std::size_t kMinFrameBytes = 15;

constexpr double pow2(int e) {
    double v = 1;
    for (; e > 0; --e) v *= 2;
    for (; e < 0; ++e) v /= 2;
    return v;
}

// Field readers in the units of the tables: `sc` = signed x scale, `uc` = unsigned x scale.
struct Fields {
    BitCursor c;
    double sc(int width, double scale) { return static_cast<double>(c.s(width)) * scale; }
    double uc(int width, double scale) { return static_cast<double>(c.u(width)) * scale; }
    template <typename T>
    T u(int width) {
        return static_cast<T>(c.u(width));
    }
    bool flag() { return c.flag(); }
    double sm(int width, double scale) { return static_cast<double>(c.signMagnitude(width)) * scale; }
};

base::Status checkMessage(const RTCMMessage* msg, std::int64_t type, const char* system) {
    if (msg == nullptr || msg->Type != type) return base::failf("not a {} ephemeris message", system);
    if (msg->Data.size() < kMinFrameBytes) return base::failf("message too short for {} ephemeris", system);
    return {};
}

}  // namespace

base::Result<GPSEphemeris> decodeGPSEphemeris(const RTCMMessage* msg) {
    if (auto ok = checkMessage(msg, 1019, "GPS"); !ok) return base::fail(std::move(ok.error()));
    Fields f{BitCursor(fieldBytes(*msg), kFieldsStart)};
    GPSEphemeris e;
    e.SatID = f.u<std::uint8_t>(6);
    e.Week = f.u<std::uint16_t>(10);
    e.SvAccuracy = f.u<std::uint8_t>(4);
    e.CodeOnL2 = f.u<std::uint8_t>(2);
    e.IDOT = f.sc(14, pow2(-43) * kPi);
    e.IODE = f.u<std::uint8_t>(8);
    e.Toc = f.u<std::uint32_t>(16) * 16;
    e.Af2 = f.sc(8, pow2(-55));
    e.Af1 = f.sc(16, pow2(-43));
    e.Af0 = f.sc(22, pow2(-31));
    e.IODC = f.u<std::uint16_t>(10);
    e.Crs = f.sc(16, pow2(-5));
    e.DeltaN = f.sc(16, pow2(-43) * kPi);
    e.M0 = f.sc(32, pow2(-31) * kPi);
    e.Cuc = f.sc(16, pow2(-29));
    e.Eccentricity = f.uc(32, pow2(-33));
    e.Cus = f.sc(16, pow2(-29));
    e.SqrtA = f.uc(32, pow2(-19));
    e.Toe = f.u<std::uint32_t>(16) * 16;
    e.Cic = f.sc(16, pow2(-29));
    e.Omega0 = f.sc(32, pow2(-31) * kPi);
    e.Cis = f.sc(16, pow2(-29));
    e.Inclination = f.sc(32, pow2(-31) * kPi);
    e.Crc = f.sc(16, pow2(-5));
    e.Omega = f.sc(32, pow2(-31) * kPi);
    e.OmegaDot = f.sc(24, pow2(-43) * kPi);
    e.TGD = f.sc(8, pow2(-31));
    e.SvHealth = f.u<std::uint8_t>(6);
    e.L2PDataFlag = f.flag();
    e.FitInterval = f.flag();
    return e;
}

base::Result<BeiDouEphemeris> decodeBeiDouEphemeris(const RTCMMessage* msg) {
    if (auto ok = checkMessage(msg, 1042, "BeiDou"); !ok) return base::fail(std::move(ok.error()));
    Fields f{BitCursor(fieldBytes(*msg), kFieldsStart)};
    BeiDouEphemeris e;
    e.SatID = f.u<std::uint8_t>(6);
    e.Week = f.u<std::uint16_t>(13);
    f.c.skip(4);  // user range accuracy index
    e.IDOT = f.sc(14, pow2(-43) * kPi);
    e.AODE = f.u<std::uint8_t>(5);
    e.Toc = f.u<std::uint32_t>(17) * 8;
    e.Af2 = f.sc(11, pow2(-66));
    e.Af1 = f.sc(22, pow2(-50));
    e.Af0 = f.sc(24, pow2(-33));
    e.AODC = f.u<std::uint8_t>(5);
    e.Crs = f.sc(18, pow2(-6));
    e.DeltaN = f.sc(16, pow2(-43) * kPi);
    e.M0 = f.sc(32, pow2(-31) * kPi);
    e.Cuc = f.sc(18, pow2(-31));
    e.Eccentricity = f.uc(32, pow2(-33));
    e.Cus = f.sc(18, pow2(-31));
    e.SqrtA = f.uc(32, pow2(-19));
    e.Toe = f.u<std::uint32_t>(17) * 8;
    e.Cic = f.sc(18, pow2(-31));
    e.Omega0 = f.sc(32, pow2(-31) * kPi);
    e.Cis = f.sc(18, pow2(-31));
    e.Inclination = f.sc(32, pow2(-31) * kPi);
    e.Crc = f.sc(18, pow2(-6));
    e.Omega = f.sc(32, pow2(-31) * kPi);
    e.OmegaDot = f.sc(24, pow2(-43) * kPi);
    e.TGD1 = f.sc(10, 1e-10);
    e.TGD2 = f.sc(10, 1e-10);
    e.SvHealth = f.u<std::uint8_t>(1);
    return e;
}

base::Result<GalileoEphemeris> decodeGalileoEphemeris(const RTCMMessage* msg) {
    if (auto ok = checkMessage(msg, 1046, "Galileo"); !ok) return base::fail(std::move(ok.error()));
    Fields f{BitCursor(fieldBytes(*msg), kFieldsStart)};
    GalileoEphemeris e;
    e.SatID = f.u<std::uint8_t>(6);
    e.Week = f.u<std::uint16_t>(12);
    e.IODNav = f.u<std::uint16_t>(10);
    e.SvHealth = f.u<std::uint8_t>(8);
    e.IDOT = f.sc(14, pow2(-43) * kPi);
    e.Toc = f.u<std::uint32_t>(14) * 60;
    e.Af2 = f.sc(6, pow2(-59));
    e.Af1 = f.sc(21, pow2(-46));
    e.Af0 = f.sc(31, pow2(-34));
    e.Crs = f.sc(16, pow2(-5));
    e.DeltaN = f.sc(16, pow2(-43) * kPi);
    e.M0 = f.sc(32, pow2(-31) * kPi);
    e.Cuc = f.sc(16, pow2(-29));
    e.Eccentricity = f.uc(32, pow2(-33));
    e.Cus = f.sc(16, pow2(-29));
    e.SqrtA = f.uc(32, pow2(-19));
    e.Toe = f.u<std::uint32_t>(14) * 60;
    e.Cic = f.sc(16, pow2(-29));
    e.Omega0 = f.sc(32, pow2(-31) * kPi);
    e.Cis = f.sc(16, pow2(-29));
    e.Inclination = f.sc(32, pow2(-31) * kPi);
    e.Crc = f.sc(16, pow2(-5));
    e.Omega = f.sc(32, pow2(-31) * kPi);
    e.OmegaDot = f.sc(24, pow2(-43) * kPi);
    e.BGD_E1E5a = f.sc(10, pow2(-32));
    e.BGD_E1E5b = f.sc(10, pow2(-32));
    e.E5bHS = f.u<std::uint8_t>(2);
    e.E5bDataValidity = f.flag();
    e.E1BHS = f.u<std::uint8_t>(2);
    e.E1BDataValidity = f.flag();
    return e;
}

// 1020 follows the published layout: position, velocity and acceleration components are sign and
// magnitude, sent per axis as velocity, position, acceleration.
base::Result<GLONASSEphemeris> decodeGLONASSEphemeris(const RTCMMessage* msg) {
    if (auto ok = checkMessage(msg, 1020, "GLONASS"); !ok) return base::fail(std::move(ok.error()));
    constexpr int kChannelOffset = 7;  // the channel is sent as channel number + 7
    constexpr double kTbUnit = 900;    // s, 15-minute intervals
    Fields f{BitCursor(fieldBytes(*msg), kFieldsStart)};
    GLONASSEphemeris e;
    e.SatID = f.u<std::uint8_t>(6);
    e.FreqNum = static_cast<std::int8_t>(f.u<int>(5) - kChannelOffset);
    f.c.skip(2);  // almanac health and its availability
    e.P1 = f.u<int>(2) != 0;
    f.c.skip(12);           // tk
    e.SvHealth = f.flag();  // most significant bit of Bn
    e.P2 = f.flag();
    e.Tb = static_cast<std::uint32_t>(f.u<std::uint32_t>(7) * kTbUnit);
    e.VX = f.sm(24, pow2(-20));
    e.X = f.sm(27, pow2(-11));
    e.AX = f.sm(5, pow2(-30));
    e.VY = f.sm(24, pow2(-20));
    e.Y = f.sm(27, pow2(-11));
    e.AY = f.sm(5, pow2(-30));
    e.VZ = f.sm(24, pow2(-20));
    e.Z = f.sm(27, pow2(-11));
    e.AZ = f.sm(5, pow2(-30));
    e.P3 = f.flag();
    e.GammaN = f.sm(11, pow2(-40));
    e.P = f.u<int>(2) != 0;
    f.c.skip(1);  // ln (third string)
    e.TauN = f.sm(22, pow2(-30));
    e.DeltaTauN = f.sm(5, pow2(-30));
    e.En = f.u<std::uint8_t>(5);
    e.P4 = f.flag();
    e.FT = f.u<std::uint8_t>(4);
    e.NT = f.u<std::uint16_t>(11);
    e.M = f.u<int>(2) != 0;
    e.AvailabilityA = f.flag();
    e.NA = f.u<std::uint16_t>(11);
    e.TauC = f.sm(32, pow2(-31));
    e.N4 = f.u<std::uint8_t>(5);
    e.TauGPS = f.sm(22, pow2(-30));
    return e;
}

}  // namespace korvane::rtcm
