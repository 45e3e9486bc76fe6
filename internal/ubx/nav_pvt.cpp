#include "internal/ubx/nav_pvt.h"

#include <array>

#include "internal/zod/le_layout.h"

namespace korvane::ubx {

namespace {

using F = zod::LeField<NavPVT>;
using enum zod::LeType;

// RTK fixed solution near Tokyo, 2024-05-17 03:21:46.4 UTC, 31 satellites:
//
//   B5 62 01 07 5C 00 F0 CC 78 1A E8 07 05 11 03 15
//   2E 37 15 00 00 00 97 29 D7 17 03 83 EA 1F 48 43
//   43 53 9B C8 45 15 E8 31 01 00 F5 97 00 00 0E 00
//   00 00 13 00 00 00 05 00 00 00 FD FF FF FF 02 00
//   00 00 06 00 00 00 4E 61 BC 00 1F 00 00 00 20 AA
//   44 00 62 00 00 00 00 00 00 00 00 00 00 00 00 00
//   00 00 2C 8B
//
// flags 0x83: gnssFixOK, diffSoln, carrier solution fixed. Lon 139.6917064,
// Lat 35.6894875, hMSL 38.901 m, hAcc 0.014 m, headMot 123.45678 deg, pDOP 0.98.
constexpr std::array kLayout{
    F{0, U4, &NavPVT::ITOW}, F{4, U2, &NavPVT::Year}, F{6, U1, &NavPVT::Month}, F{7, U1, &NavPVT::Day},
    F{8, U1, &NavPVT::Hour}, F{9, U1, &NavPVT::Min}, F{10, U1, &NavPVT::Sec}, F{11, U1, &NavPVT::Valid},
    F{12, U4, &NavPVT::TAcc}, F{16, S4, &NavPVT::SubSecNs}, F{20, U1, &NavPVT::FixType},
    F{21, U1, &NavPVT::Flags}, F{22, U1, &NavPVT::Flags2}, F{23, U1, &NavPVT::NumSV},
    F{24, S4, &NavPVT::Lon, 1e-7}, F{28, S4, &NavPVT::Lat, 1e-7}, F{32, S4, &NavPVT::Height, 1e-3},
    F{36, S4, &NavPVT::HMSL, 1e-3}, F{40, U4, &NavPVT::HAcc, 1e-3}, F{44, U4, &NavPVT::VAcc, 1e-3},
    F{48, S4, &NavPVT::VelN, 1e-3}, F{52, S4, &NavPVT::VelE, 1e-3}, F{56, S4, &NavPVT::VelD, 1e-3},
    F{60, S4, &NavPVT::GSpeed, 1e-3}, F{64, S4, &NavPVT::HeadMot, 1e-5}, F{68, U4, &NavPVT::SAcc, 1e-3},
    F{72, U4, &NavPVT::HeadAcc, 1e-5}, F{76, U2, &NavPVT::PDOP, 1e-2},
    // 78..83 flags3 and reserved
    F{84, S4, &NavPVT::HeadVeh, 1e-5},
    // 88..91 magDec, magAcc
};
static_assert(zod::leLayoutSize<NavPVT>(kLayout) == 88);

constexpr std::uint8_t kFlagGnssFixOK = 0x01;
constexpr std::uint8_t kFlagDiffSoln = 0x02;
constexpr int kCarrSolnShift = 6;
constexpr std::uint8_t kCarrSolnFloat = 1;
constexpr std::uint8_t kCarrSolnFixed = 2;

constexpr std::int64_t kFirstYear = 1679;
constexpr std::int64_t kLastYear = 2260;

}  // namespace

base::Result<NavPVT> DecodeNavPVT(std::span<const std::uint8_t> payload) {
    NavPVT pvt;
    // The published message is 92 bytes; the fields read end at 88.
    if (payload.size() < kNavPVTMinSize || !zod::leDecode<NavPVT>(payload, kLayout, pvt)) {
        return base::failf("NAV-PVT payload too short: got {}, need {}", payload.size(), kNavPVTMinSize);
    }
    return pvt;
}

std::string NavPVT::FixTypeName() const {
    static constexpr const char* kNames[] = {"No Fix", "Dead Reckoning", "2D Fix",
                                             "3D Fix", "GNSS+DR",        "Time Only"};
    if (FixType < std::size(kNames)) return kNames[FixType];
    return fmt::format("Fix({})", FixType);
}

std::string NavPVT::QualityName() const {
    if ((Flags & kFlagGnssFixOK) == 0) return FixTypeName();
    const int carrSoln = (Flags >> kCarrSolnShift) & 0x03;
    if (carrSoln == kCarrSolnFixed) return "RTK Fixed";
    if (carrSoln == kCarrSolnFloat) return "RTK Float";
    if ((Flags & kFlagDiffSoln) != 0) return "DGPS";
    if (FixType == 3 || FixType == 4) return "Single";
    return FixTypeName();
}

base::SysTime NavPVT::UTCTime() const {
    // The time point holds about 1678 to 2262 in nanoseconds; the other parts can add
    // at most a year, so judging by the year with its month carry keeps clear of both ends.
    const std::int64_t year = Year + (Month == 0 ? -1 : (Month - 1) / 12);
    if (year < kFirstYear) return base::SysTime::min();
    if (year > kLastYear) return base::SysTime::max();
    return base::dateUTC(Year, Month, Day, Hour, Min, Sec, SubSecNs);
}

}  // namespace korvane::ubx
