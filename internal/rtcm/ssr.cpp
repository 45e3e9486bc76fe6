// SSR decoders. Layout of the header from frame bit 36: epoch (20 bits; GLONASS 17), update
// interval (4), multiple-message flag (1), satellite reference datum (1, orbit and orbit-and-clock
// messages only), IOD SSR (4), provider (16), solution (4), dispersive-bias and Melbourne-Wuebbena
// consistency flags (1 + 1, phase biases only), number of satellites (6; QZSS 4). Then one block per
// satellite, each starting with the satellite ID (6 bits; GLONASS 5, QZSS 4):
//   orbit       IODE 8, radial 22 (0.1 mm), along 20 (0.4 mm), cross 20 (0.4 mm), their rates
//               21 (0.001 mm/s), 19 (0.004 mm/s), 19 (0.004 mm/s)
//   clock       C0 22 (0.1 mm), C1 21 (0.001 mm/s), C2 27 (0.00002 mm/s^2)
//   combined    the orbit fields, then the clock fields, in one block per satellite
//   URA         6; high-rate clock 22 (0.1 mm)
//   code bias   count 5, then per bias: signal 5, bias 14 (0.01 m)
//   phase bias  count 5, yaw 9 (1/256 semicircle), yaw rate 8 (1/8192 semicircle/s), then per bias:
//               signal 5, integer 1, wide-lane integer 2, discontinuity 4, bias 20 (0.1 mm)
//
// Casters sent 1057-1068 before the provider and solution IDs were added to the standard (real
// streams of 2011 do): that earlier header has the datum bit in every number and neither ID, 20 bits
// shorter. A frame does not say which it is; its length does, since a frame ends in the byte of its
// last block. A frame is read with the standard header unless its blocks then do not end in its last
// byte and those of the earlier header do.
//
// Sample 1058 (built from the field tables): epoch 43200 s, satellites 3 (C0 -1 m) and 5 (C0
// +0.25 m):
//   D3 00 1C 42 20 A8 C0 00 00 00 00 41 FF B1 E0 00 00 00 00 00 00 28 01 38
//   80 00 00 00 00 00 00 59 CD B9
//   -> RTCM 1058(028): 12:00:00.00 SSR Orbit and Clock Correction, sync=0
#include "internal/rtcm/ssr.h"

#include <array>
#include <cstring>

#include "internal/rtcm/errors.h"

namespace korvane::rtcm {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kHeaderStart = 36;

constexpr double kDeltaRadialUnit = 0.1 * 0.001;           // 0.1 mm in m
constexpr double kDeltaAlongCrossUnit = 0.4 * 0.001;       // 0.4 mm in m
constexpr double kDotDeltaRadialUnit = 0.001 * 0.001;      // 0.001 mm/s in m/s
constexpr double kDotDeltaAlongCrossUnit = 0.004 * 0.001;  // 0.004 mm/s in m/s
constexpr double kDeltaClockC0Unit = 0.1 * 0.001;          // 0.1 mm in m
constexpr double kDeltaClockC1Unit = 0.001 * 0.001;        // 0.001 mm/s in m/s
constexpr double kDeltaClockC2Unit = 0.00002 * 0.001;      // 0.00002 mm/s^2 in m/s^2
constexpr double kHighRateClockUnit = 0.1 * 0.001;         // 0.1 mm in m
constexpr double kCodeBiasUnit = 0.01;                     // m
constexpr double kPhaseBiasUnit = 0.0001;                  // m
constexpr double kYawAngleUnit = kPi / 256;                // 1/256 semicircle in rad
constexpr double kYawRateUnit = kPi / 8192;                // 1/8192 semicircle/s in rad/s

constexpr int kOrbitBits = 8 + 22 + 20 + 20 + 21 + 19 + 19;
constexpr int kClockBits = 22 + 21 + 27;

constexpr const char* kHeaderCut = "SSR header beyond the end of the frame";
constexpr const char* kBlocksCut = "SSR satellite blocks beyond the end of the frame";
constexpr const char* kNotSsr = "not an SSR message";

enum class Kind { Orbit, Clock, CodeBias, Combined, URA, HighRateClock, PhaseBias };

// How a message number lays its frame out.
struct Layout {
    Kind kind = Kind::Orbit;
    int system = 0;  // MSMHeader numbering: 0 GPS, 1 GLONASS, 2 Galileo, 3 SBAS, 4 QZSS, 5 BeiDou
    bool known = false;
    bool early = false;  // the header without provider and solution IDs (see above)

    int epochBits() const { return system == 1 ? 17 : 20; }
    int idBits() const { return system == 1 ? 5 : system == 4 ? 4 : 6; }
    int countBits() const { return system == 4 ? 4 : 6; }
    bool datum() const { return kind == Kind::Orbit || kind == Kind::Combined; }
};

Layout layoutOf(std::int64_t type) {
    static constexpr Kind kFamily[] = {Kind::Orbit,    Kind::Clock, Kind::CodeBias,
                                       Kind::Combined, Kind::URA,   Kind::HighRateClock};
    static constexpr int kPhaseBiasSystem[] = {0, 1, 2, 4, 3, 5};  // 1265 to 1270
    if (type >= 1057 && type <= 1062) return {kFamily[type - 1057], 0, true};
    if (type >= 1063 && type <= 1068) return {kFamily[type - 1063], 1, true};
    if (type >= 1265 && type <= 1270) return {Kind::PhaseBias, kPhaseBiasSystem[type - 1265], true};
    return {};
}

// The frame's field bytes followed by zero bytes, so that each field is one unchecked 8-byte load:
// SSR frames are long (31 satellites' blocks fill 800 bytes), and chooseLayout checks that the
// blocks lie inside the frame before any value is read. Reads past the end, which only the header
// of a frame shorter than its header and the counts of refused frames can make, give zeros.
class Frame {
  public:
    explicit Frame(const RTCMMessage& msg) {
        const Bytes b = fieldBytes(msg);
        size_ = b.size() < kMaxBytes ? b.size() : kMaxBytes;
        if (size_ > 0) std::memcpy(bytes_.data(), b.data(), size_);
        std::memset(bytes_.data() + size_, 0, kPadding);
    }
    const std::uint8_t* data() const { return bytes_.data(); }
    // The frame bit after the last byte the decoders may read.
    int endBit() const { return static_cast<int>(size_) * 8; }

  private:
    static constexpr std::size_t kMaxBytes = 3 + 1023;
    static constexpr std::size_t kPadding = 32;  // the longest header ends in byte 17, plus a load
    std::array<std::uint8_t, kMaxBytes + kPadding> bytes_;
    std::size_t size_ = 0;
};

void readHeader(const RTCMMessage& msg, const Layout& layout, SSRHeader& h, LoadCursor& c) {
    h = SSRHeader{};
    h.MessageType = static_cast<int>(msg.Type);
    h.GNSSID = layout.system;
    h.Epoch = static_cast<std::uint32_t>(c.u(layout.epochBits()));
    h.UpdateInterval = static_cast<std::uint8_t>(c.u(4));
    h.MultipleMessage = c.flag();
    if (layout.datum() || layout.early) {
        const bool datum = c.flag();
        if (layout.datum()) h.SatelliteReferenceDatum = datum;
    }
    h.IODSSRIndicator = static_cast<std::uint8_t>(c.u(4));
    if (!layout.early) {
        h.SSRProviderID = static_cast<std::uint16_t>(c.u(16));
        h.SolutionID = static_cast<std::uint8_t>(c.u(4));
    }
    if (layout.kind == Kind::PhaseBias) {
        h.DispersiveBiasConsistency = c.flag();
        h.MWConsistency = c.flag();
    }
    h.NumSatellites = static_cast<int>(c.u(layout.countBits()));
}

void markSatellite(SSRHeader& h, std::uint8_t id) {
    if (id >= 1 && id <= 64) h.SatelliteMask |= std::uint64_t{1} << (id - 1);
}

template <typename C>
void readOrbit(C& c, SSROrbitCorrection& o) {
    o.IODE = static_cast<std::uint8_t>(c.u(8));
    o.DeltaRadial = static_cast<double>(c.s(22)) * kDeltaRadialUnit;
    o.DeltaAlongTrack = static_cast<double>(c.s(20)) * kDeltaAlongCrossUnit;
    o.DeltaCrossTrack = static_cast<double>(c.s(20)) * kDeltaAlongCrossUnit;
    o.DotDeltaRadial = static_cast<double>(c.s(21)) * kDotDeltaRadialUnit;
    o.DotDeltaAlongTrack = static_cast<double>(c.s(19)) * kDotDeltaAlongCrossUnit;
    o.DotDeltaCrossTrack = static_cast<double>(c.s(19)) * kDotDeltaAlongCrossUnit;
}

template <typename C>
void readClock(C& c, SSRClockCorrection& k) {
    k.DeltaClockC0 = static_cast<double>(c.s(22)) * kDeltaClockC0Unit;
    k.DeltaClockC1 = static_cast<double>(c.s(21)) * kDeltaClockC1Unit;
    k.DeltaClockC2 = static_cast<double>(c.s(27)) * kDeltaClockC2Unit;
}

// Bits of one orbit/clock-family block after the satellite ID.
int blockBits(Kind kind) {
    switch (kind) {
        case Kind::Orbit:
            return kOrbitBits;
        case Kind::Clock:
            return kClockBits;
        case Kind::Combined:
            return kOrbitBits + kClockBits;
        case Kind::URA:
            return 6;
        case Kind::HighRateClock:
            return 22;
        default:
            return 0;
    }
}

}  // namespace

base::Result<std::pair<SSROrbitCorrection, int>> decodeSSROrbitCorrection(const RTCMMessage* msg, int start) {
    if (msg == nullptr) return base::fail(nilMessage());
    BitCursor c(fieldBytes(*msg), start);
    SSROrbitCorrection o;
    o.SatID = static_cast<std::uint8_t>(c.u(layoutOf(msg->Type).idBits()));
    readOrbit(c, o);
    return std::pair<SSROrbitCorrection, int>{o, c.pos()};
}

base::Result<std::pair<SSRClockCorrection, int>> decodeSSRClockCorrection(const RTCMMessage* msg, int start) {
    if (msg == nullptr) return base::fail(nilMessage());
    BitCursor c(fieldBytes(*msg), start);
    SSRClockCorrection k;
    k.SatID = static_cast<std::uint8_t>(c.u(layoutOf(msg->Type).idBits()));
    readClock(c, k);
    return std::pair<SSRClockCorrection, int>{k, c.pos()};
}

namespace {

constexpr int kHeaderCutAt = -2;
constexpr int kBlocksCutAt = -1;

// The frame bit where the satellite blocks of `msg` end when it is read with `layout`, without
// reading their values; kHeaderCutAt or kBlocksCutAt when the header or the blocks do not fit.
int blocksEnd(const Frame& f, const RTCMMessage& msg, const Layout& layout) {
    LoadCursor c(f.data(), kHeaderStart);
    SSRHeader h;
    readHeader(msg, layout, h, c);
    const int end = f.endBit();
    if (c.pos() > end) return kHeaderCutAt;
    const int id = layout.idBits();
    for (int i = 0; i < h.NumSatellites; ++i) {
        if (layout.kind == Kind::CodeBias) {
            if (c.pos() + id + 5 > end) return kBlocksCutAt;
            c.skip(id);
            c.skip(19 * static_cast<int>(c.u(5)));
        } else if (layout.kind == Kind::PhaseBias) {
            if (c.pos() + id + 22 > end) return kBlocksCutAt;
            c.skip(id);
            const int n = static_cast<int>(c.u(5));
            c.skip(17 + 32 * n);
        } else {
            c.skip(h.NumSatellites * (id + blockBits(layout.kind)));
            break;
        }
    }
    return c.pos() > end ? kBlocksCutAt : c.pos();
}

// Which header `msg` has: the standard one, unless its blocks then do not end in the frame's last
// byte and those of the earlier header do (see above); a standard reading that fits at all is
// taken before a refusal. Returns the refusal, nullptr when the frame can be read with `layout`.
const char* chooseLayout(const Frame& f, const RTCMMessage& msg, Layout& layout) {
    layout = layoutOf(msg.Type);
    if (!layout.known) return kNotSsr;
    const int end = f.endBit();
    const int used = blocksEnd(f, msg, layout);
    if (used >= 0 && end - used < 8) return nullptr;
    if (layout.kind != Kind::PhaseBias) {
        Layout early = layout;
        early.early = true;
        const int earlyUsed = blocksEnd(f, msg, early);
        if (earlyUsed >= 0 && end - earlyUsed < 8) {
            layout = early;
            return nullptr;
        }
    }
    if (used >= 0) return nullptr;
    return used == kHeaderCutAt ? kHeaderCut : kBlocksCut;
}

// The readers below run on frames that chooseLayout accepted: every block lies inside the frame.
void readOrbitClock(const Frame& f, const RTCMMessage& msg, const Layout& layout,
                    SSROrbitClockCorrection& r) {
    LoadCursor c(f.data(), kHeaderStart);
    readHeader(msg, layout, r.Header, c);
    const auto n = static_cast<std::size_t>(r.Header.NumSatellites);
    r.OrbitCorrections.assign(n, SSROrbitCorrection{});
    r.ClockCorrections.assign(n, SSRClockCorrection{});
    for (std::size_t i = 0; i < n; ++i) {
        SSROrbitCorrection& o = r.OrbitCorrections[i];
        SSRClockCorrection& k = r.ClockCorrections[i];
        o.SatID = k.SatID = static_cast<std::uint8_t>(c.u(layout.idBits()));
        markSatellite(r.Header, o.SatID);
        switch (layout.kind) {
            case Kind::Orbit:
                readOrbit(c, o);
                break;
            case Kind::Clock:
                readClock(c, k);
                break;
            case Kind::Combined:
                readOrbit(c, o);
                readClock(c, k);
                break;
            case Kind::URA:
                k.URA = static_cast<std::uint8_t>(c.u(6));
                break;
            case Kind::HighRateClock:
                k.HighRateClock = static_cast<double>(c.s(22)) * kHighRateClockUnit;
                break;
            default:
                break;
        }
    }
}

void readCodeBias(const Frame& f, const RTCMMessage& msg, const Layout& layout, SSRCodeBiasCorrection& r) {
    LoadCursor c(f.data(), kHeaderStart);
    readHeader(msg, layout, r.Header, c);
    r.CodeBiases.resize(static_cast<std::size_t>(r.Header.NumSatellites));
    for (SSRCodeBias& b : r.CodeBiases) {
        b.SatID = static_cast<std::uint8_t>(c.u(layout.idBits()));
        markSatellite(r.Header, b.SatID);
        b.NumBiases = static_cast<int>(c.u(5));
        const auto n = static_cast<std::size_t>(b.NumBiases);
        b.SignalIDs.resize(n);
        b.CodeBiases.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            b.SignalIDs[i] = static_cast<std::uint8_t>(c.u(5));
            b.CodeBiases[i] = static_cast<double>(c.s(14)) * kCodeBiasUnit;
        }
    }
}

void readPhaseBias(const Frame& f, const RTCMMessage& msg, const Layout& layout, SSRPhaseBiasCorrection& r) {
    LoadCursor c(f.data(), kHeaderStart);
    readHeader(msg, layout, r.Header, c);
    r.PhaseBiases.resize(static_cast<std::size_t>(r.Header.NumSatellites));
    for (SSRPhaseBias& b : r.PhaseBiases) {
        b.SatID = static_cast<std::uint8_t>(c.u(layout.idBits()));
        markSatellite(r.Header, b.SatID);
        b.NumBiases = static_cast<int>(c.u(5));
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
}

template <typename Record>
const char* decodeInto(const RTCMMessage& msg, Record& r,
                       void (*read)(const Frame&, const RTCMMessage&, const Layout&, Record&)) {
    const Frame f(msg);
    Layout layout;
    if (const char* refusal = chooseLayout(f, msg, layout)) return refusal;
    read(f, msg, layout, r);
    return nullptr;
}

}  // namespace

const char* decodeSSROrbitClockCorrectionInto(const RTCMMessage& msg, SSROrbitClockCorrection& out) {
    return decodeInto(msg, out, readOrbitClock);
}

const char* decodeSSRCodeBiasInto(const RTCMMessage& msg, SSRCodeBiasCorrection& out) {
    return decodeInto(msg, out, readCodeBias);
}

const char* decodeSSRPhaseBiasInto(const RTCMMessage& msg, SSRPhaseBiasCorrection& out) {
    return decodeInto(msg, out, readPhaseBias);
}

base::Result<std::pair<SSRHeader, int>> decodeSSRHeader(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    const Frame f(*msg);
    Layout layout;
    const char* refusal = chooseLayout(f, *msg, layout);
    if (refusal == kNotSsr) return base::failf("not an SSR message: type {}", msg->Type);
    if (refusal == kHeaderCut) return base::fail(base::Error(kHeaderCut));
    // A frame refused for its blocks still has a header: the standard one.
    SSRHeader h;
    LoadCursor c(f.data(), kHeaderStart);
    readHeader(*msg, layout, h, c);
    const int first = c.pos();
    if (refusal == nullptr) {
        // The satellite mask comes from the blocks' IDs.
        const int id = layout.idBits();
        for (int i = 0; i < h.NumSatellites; ++i) {
            markSatellite(h, static_cast<std::uint8_t>(c.u(id)));
            if (layout.kind == Kind::CodeBias) {
                c.skip(19 * static_cast<int>(c.u(5)));
            } else if (layout.kind == Kind::PhaseBias) {
                const int n = static_cast<int>(c.u(5));
                c.skip(17 + 32 * n);
            } else {
                c.skip(blockBits(layout.kind));
            }
        }
    }
    return std::pair<SSRHeader, int>{h, first};
}

namespace {

template <typename Record>
base::Result<Record> decodeFresh(const RTCMMessage& msg, const char* (*into)(const RTCMMessage&, Record&)) {
    Record r;
    if (const char* refusal = into(msg, r)) return base::fail(base::Error(refusal));
    return r;
}

}  // namespace

base::Result<SSROrbitClockCorrection> decodeSSROrbitClockCorrection(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    if (msg->Type < 1057 || msg->Type > 1068) {
        return base::failf("invalid SSR orbit/clock message type: {}", msg->Type);
    }
    const Kind kind = layoutOf(msg->Type).kind;
    if (kind == Kind::CodeBias) return base::failf("invalid SSR orbit/clock message type: {}", msg->Type);
    return decodeFresh(*msg, decodeSSROrbitClockCorrectionInto);
}

base::Result<SSRCodeBiasCorrection> decodeSSRCodeBias(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    if (msg->Type != 1059 && msg->Type != 1065) {
        return base::failf("invalid SSR code bias message type: {}", msg->Type);
    }
    return decodeFresh(*msg, decodeSSRCodeBiasInto);
}

base::Result<SSRPhaseBiasCorrection> decodeSSRPhaseBias(const RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    if (msg->Type < 1265 || msg->Type > 1270) {
        return base::failf("invalid SSR phase bias message type: {}", msg->Type);
    }
    return decodeFresh(*msg, decodeSSRPhaseBiasInto);
}

}  // namespace korvane::rtcm
