// MSM1-7 decoding.
//
// Sample: a GPS MSM4 (built from the field tables; no receiver recording is at hand), station 0,
// epoch 302400000 ms, satellite 3, signal 2 (1C), one cell with CNR 45 dB-Hz:
//   D3 00 1E 43 20 00 48 19 08 00 00 00 10 00 00 00 00 00 00 00 20 00 00 00
//   53 20 0F 65 DF F6 3C 7A D0 E1 08 33
//   -> RTCM 1074(030): 12:00:00.00 GPS MSM4, Sats=1, Cells=1, L1C(1C), sync=0
//
// Satellite data and signal data are blocks: one field for every satellite (or cell) in mask
// order, then the next field. Every block starts where the full previous block ends, so a frame
// cut inside the signal data leaves the cut field and all later fields at 0 instead of reading
// bits of a different field into them.
#include "internal/rtcm/msm.h"

#include <algorithm>
#include <bit>

#include "internal/rtcm/errors.h"
#include "internal/rtcm/signals.h"

namespace korvane::rtcm {
namespace {

constexpr int kHeaderStart = 48;                        // frame bit of the epoch (payload bit 24)
constexpr int kCellMaskStart = 193;                     // frame bit after the signal mask
constexpr double kRoughRangeModuloUnit = 1.0 / 1024.0;  // ms, rough range modulo 1 ms
constexpr double kCnrUnit = 1.0;                        // dB-Hz, MSM4/5 CNR
constexpr double kCnrExtendedUnit = 0.0625;             // dB-Hz, MSM6/7 extended-resolution CNR

// Field widths per MSM number; 0 = the message does not carry the field.
struct MsmLayout {
    // satellite data
    int roughRangeInteger;
    int extendedInfo;
    int roughRangeModulo;
    int roughPhaseRangeRate;
    // signal data
    int finePseudorange;
    int finePhaseRange;
    int lockTime;
    int halfCycle;
    int cnr;
    double cnrUnit;
    int finePhaseRangeRate;
};

constexpr MsmLayout kLayouts[8] = {
    {},                                                       // unused (MSM0)
    {0, 0, 10, 0, 15, 0, 0, 0, 0, 0, 0},                      // MSM1
    {0, 0, 10, 0, 0, 22, 4, 1, 0, 0, 0},                      // MSM2
    {0, 0, 10, 0, 15, 22, 4, 1, 0, 0, 0},                     // MSM3
    {8, 0, 10, 0, 15, 22, 4, 1, 6, kCnrUnit, 0},              // MSM4
    {8, 4, 10, 14, 15, 22, 4, 1, 6, kCnrUnit, 15},            // MSM5
    {8, 0, 10, 0, 20, 24, 10, 1, 10, kCnrExtendedUnit, 0},    // MSM6
    {8, 4, 10, 14, 20, 24, 10, 1, 10, kCnrExtendedUnit, 15},  // MSM7
};

int msmNumberOf(std::int64_t type) {
    for (const std::int64_t base : {1070, 1080, 1090, 1100, 1110, 1120, 1130}) {
        if (type > base && type <= base + 7) return static_cast<int>(type - base);
    }
    return 0;
}

std::int64_t systemIndexOf(int systemBit) {
    switch (systemBit) {
        case kSystemGPS:
            return 0;
        case kSystemGLONASS:
            return 1;
        case kSystemGalileo:
            return 2;
        case kSystemSBAS:
            return 3;
        case kSystemQZSS:
            return 4;
        case kSystemBeiDou:
            return 5;
        case kSystemNavIC:
            return 6;
        default:
            return 0;
    }
}

bool cellSet(const MSMHeader& h, std::int64_t k) { return (h.CellMask[k / 8] >> (k % 8)) & 1; }

// Reads one block of `width` bits per item into `store` (as a signed number when Signed); does
// nothing for a field the message lacks. The bulk of every MSM is read here, so a block that lies
// wholly inside the frame is read without a check per field.
template <bool Signed, typename Items, typename Store>
void readBlock(BitCursor& c, Bytes data, Items& items, int width, Store store) {
    if (width == 0) return;
    const auto put = [&](auto& item, std::uint64_t raw) {
        if constexpr (Signed) {
            store(item, signedOf(raw, width));
        } else {
            store(item, raw);
        }
    };
    const int total = static_cast<int>(items.size()) * width;
    if (!c.fits(total)) {
        // Cut inside the block: each field on its own, 0 when it does not lie wholly inside.
        for (auto& item : items) put(item, c.u(width));
        return;
    }
    int pos = c.pos();
    for (auto& item : items) {
        const bool loadable = static_cast<std::size_t>(pos >> 3) + 8 <= data.size();
        put(item, loadable ? loadBits(data.data(), pos, width) : getBitsUnsigned(data, pos, width));
        pos += width;
    }
    c.skip(total);
}

}  // namespace

base::Result<std::pair<MSMHeader, int>> decodeMSMHeader(const RTCMMessage* msg, int systemBit) {
    if (msg == nullptr) return base::fail(nilMessage());
    MSMHeader h;
    auto end = decodeMSMHeaderInto(*msg, systemBit, h);
    if (!end) return base::fail(std::move(end.error()));
    return std::pair<MSMHeader, int>{std::move(h), *end};
}

base::Result<int> decodeMSMHeaderInto(const RTCMMessage& msg, int systemBit, MSMHeader& h) {
    if (msg.Data.size() < 10) return base::failf("message too short for MSM header");
    const Bytes data = fieldBytes(msg);

    std::vector<std::uint8_t> cellMask = std::move(h.CellMask);
    h = MSMHeader{};
    h.CellMask = std::move(cellMask);
    h.MessageType = msg.Type;
    h.StationID = msg.StationID;
    h.GNSSID = systemIndexOf(systemBit);

    BitCursor c(data, kHeaderStart);
    if (h.GNSSID == 1) {
        c.skip(3);  // GLONASS day of week
        h.Epoch = static_cast<std::uint32_t>(c.u(27));
    } else {
        h.Epoch = static_cast<std::uint32_t>(c.u(30));
    }
    h.MultipleMessage = c.flag();
    h.IssueOfDataStation = static_cast<std::uint8_t>(c.u(3));
    c.skip(7);  // reserved
    h.ClockSteeringIndicator = static_cast<std::uint8_t>(c.u(2));
    h.ExternalClockIndicator = static_cast<std::uint8_t>(c.u(2));
    h.SmoothingIndicator = c.flag();
    h.SmoothingInterval = static_cast<std::uint8_t>(c.u(3));
    h.SatelliteMask = c.u(64);
    h.SignalMask = static_cast<std::uint32_t>(c.u(32));

    h.NumSatellites = std::popcount(h.SatelliteMask);
    h.NumSignals = std::popcount(h.SignalMask);
    const std::int64_t maskBits = h.NumSatellites * h.NumSignals;
    h.CellMask.assign(static_cast<std::size_t>((maskBits + 7) / 8), 0);
    const std::int64_t frameBits = static_cast<std::int64_t>(data.size()) * 8;
    for (std::int64_t k = 0; k < maskBits; ++k) {
        const std::int64_t bit = kCellMaskStart + k;
        if (frameBits < bit + 1) return base::failf("message too short for cell mask at bit {}", bit);
        if (getBitsUnsigned(data, static_cast<int>(bit), 1) != 0) {
            h.CellMask[static_cast<std::size_t>(k / 8)] |= static_cast<std::uint8_t>(1u << (k % 8));
            ++h.NumCells;
        }
    }
    return static_cast<int>(kCellMaskStart + maskBits);
}

int decodeMSMSatellites(const RTCMMessage& msg, MSMData& d, int start, int msmNumber) {
    const MsmLayout& l = kLayouts[msmNumber];
    std::int64_t ordinal = 0;
    for (int pos = 1; pos <= 64 && ordinal < static_cast<std::int64_t>(d.Satellites.size()); ++pos) {
        if (d.Header.SatelliteMask & (std::uint64_t{1} << (64 - pos))) d.Satellites[ordinal++].ID = pos;
    }
    const Bytes data = fieldBytes(msg);
    BitCursor c(data, start);
    readBlock<false>(c, data, d.Satellites, l.roughRangeInteger,
                     [](MSMSatellite& s, std::uint64_t v) { s.RangeInteger = static_cast<std::uint8_t>(v); });
    readBlock<false>(c, data, d.Satellites, l.extendedInfo,
                     [](MSMSatellite& s, std::uint64_t v) { s.ExtendedInfo = static_cast<std::uint8_t>(v); });
    readBlock<false>(c, data, d.Satellites, l.roughRangeModulo, [](MSMSatellite& s, std::uint64_t v) {
        s.RangeModulo = static_cast<double>(v) * kRoughRangeModuloUnit;
    });
    readBlock<true>(c, data, d.Satellites, l.roughPhaseRangeRate,
                    [](MSMSatellite& s, std::int64_t v) { s.PhaseRangeRate = static_cast<double>(v); });
    return c.pos();
}

int decodeMSMSignals(const RTCMMessage& msg, MSMData& d, int start, int msmNumber) {
    const MsmLayout& l = kLayouts[msmNumber];
    const MSMHeader& h = d.Header;
    // The signal ID and code of each set signal-mask bit, once per message rather than per cell.
    std::int64_t ids[32];
    std::int64_t codes[32];
    int numSignals = 0;
    for (std::uint32_t m = h.SignalMask; m != 0; m &= m - 1) {
        // Lowest set bit first: signal 32 first; reversed below into mask order.
        const int sig = 32 - std::countr_zero(m);
        ids[numSignals] = sig;
        codes[numSignals] = getSignalCode(h.GNSSID, sig - 1);
        ++numSignals;
    }
    std::reverse(ids, ids + numSignals);
    std::reverse(codes, codes + numSignals);
    // Cells run satellite by satellite, signal by signal within each; only the order matters here.
    std::size_t next = 0;
    std::int64_t cell = 0;
    for (std::int64_t sat = 0; sat < h.NumSatellites; ++sat) {
        for (int k = 0; k < numSignals; ++k, ++cell) {
            if (cellSet(h, cell) && next < d.Signals.size()) {
                d.Signals[next].Type = ids[k];
                d.Signals[next].Code = codes[k];
                ++next;
            }
        }
    }

    const Bytes data = fieldBytes(msg);
    BitCursor c(data, start);
    readBlock<true>(c, data, d.Signals, l.finePseudorange,
                    [](MSMSignal& s, std::int64_t v) { s.Pseudorange = static_cast<double>(v); });
    readBlock<true>(c, data, d.Signals, l.finePhaseRange,
                    [](MSMSignal& s, std::int64_t v) { s.PhaseRange = static_cast<double>(v); });
    readBlock<false>(c, data, d.Signals, l.lockTime, [](MSMSignal& s, std::uint64_t v) {
        s.PhaseRangeLockTime = static_cast<std::uint16_t>(v);
    });
    readBlock<false>(c, data, d.Signals, l.halfCycle,
                     [](MSMSignal& s, std::uint64_t v) { s.HalfCycleAmbiguity = v != 0; });
    const double cnrUnit = l.cnrUnit;
    readBlock<false>(c, data, d.Signals, l.cnr,
                     [cnrUnit](MSMSignal& s, std::uint64_t v) { s.CNR = static_cast<double>(v) * cnrUnit; });
    readBlock<true>(c, data, d.Signals, l.finePhaseRangeRate,
                    [](MSMSignal& s, std::int64_t v) { s.PhaseRangeRate = static_cast<double>(v); });
    return c.pos();
}

base::Result<MSMData> decodeMSMMessage(const RTCMMessage* msg, int systemBit) {
    if (msg == nullptr) return base::fail(nilMessage());
    MSMData d;
    if (auto st = decodeMSMMessageInto(*msg, systemBit, d); !st) return base::fail(std::move(st.error()));
    return d;
}

base::Status decodeMSMMessageInto(const RTCMMessage& msg, int systemBit, MSMData& d) {
    const int msmNumber = msmNumberOf(msg.Type);
    if (msmNumber == 0) return base::failf("not an MSM message: type {}", msg.Type);
    auto satelliteStart = decodeMSMHeaderInto(msg, systemBit, d.Header);
    if (!satelliteStart) return base::fail(std::move(satelliteStart.error()));

    // assign, not resize: every item starts from zero, whatever the previous message left there.
    d.Satellites.assign(static_cast<std::size_t>(d.Header.NumSatellites), MSMSatellite{});
    d.Signals.assign(static_cast<std::size_t>(d.Header.NumCells), MSMSignal{});
    d.Cells.assign(static_cast<std::size_t>(d.Header.NumCells), 0);
    const int signalStart = decodeMSMSatellites(msg, d, *satelliteStart, msmNumber);
    decodeMSMSignals(msg, d, signalStart, msmNumber);
    return {};
}

}  // namespace korvane::rtcm
