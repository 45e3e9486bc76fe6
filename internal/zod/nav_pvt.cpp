#include "internal/zod/nav_pvt.h"

#include <array>

#include "internal/zod/le_layout.h"

namespace korvane::zod {

namespace {

using F = LeField<NavPVT>;
using enum LeType;

// A 3D fix near Tokyo, 2024-05-17 03:21:46.2 UTC, 28 satellites:
//
//   F1 D9 01 C2 4D 00 28 CC 78 1A E8 07 05 11 03 15
//   2E 37 19 00 00 00 00 C2 EB 0B 03 01 1C 48 43 43
//   53 9B C8 45 15 E8 31 01 00 F4 97 00 00 0E 00 00
//   00 15 00 00 00 0C 00 00 00 F8 FF FF FF 03 00 00
//   00 0E 00 00 00 05 00 00 00 80 A8 12 01 70 00 00
//   00 00 00 71 29
//
// Lon 139.6917064, Lat 35.6894875, HMSL 38.9 m, HAcc 0.014 m, GSpeed 14 mm/s.
constexpr std::array kLayout{
    F{0, U4, &NavPVT::ITOW},
    F{4, U2, &NavPVT::Year},
    F{6, U1, &NavPVT::Month},
    F{7, U1, &NavPVT::Day},
    F{8, U1, &NavPVT::Hour},
    F{9, U1, &NavPVT::Min},
    F{10, U1, &NavPVT::Sec},
    F{11, U1, &NavPVT::Valid},
    F{12, U4, &NavPVT::TAcc},
    F{16, S4, &NavPVT::SubSecNs},
    F{20, U1, &NavPVT::FixType},
    F{21, U1, &NavPVT::Flags},
    F{22, U1, &NavPVT::NumSV},
    F{23, S4, &NavPVT::Lon, 1e-7},
    F{27, S4, &NavPVT::Lat, 1e-7},
    F{31, S4, &NavPVT::Height, 1e-3},
    F{35, S4, &NavPVT::HMSL, 1e-3},
    F{39, U4, &NavPVT::HAcc, 1e-3},
    F{43, U4, &NavPVT::VAcc, 1e-3},
    F{47, S4, &NavPVT::VelN},
    F{51, S4, &NavPVT::VelE},
    F{55, S4, &NavPVT::VelD},
    F{59, S4, &NavPVT::GSpeed},
    F{63, U2, &NavPVT::SAcc, 1e-2},
    // 65..66 reserved
    F{67, U4, &NavPVT::HeadAcc, 1e-5},
    F{71, U2, &NavPVT::PDOP, 1e-2},
    F{73, S4, &NavPVT::HeadMot, 1e-5},
};
static_assert(leLayoutSize<NavPVT>(kLayout) == kNavPVTMinSize);

}  // namespace

base::Result<NavPVT> DecodeNavPVT(std::span<const std::uint8_t> payload) {
    NavPVT pvt;
    if (!leDecode<NavPVT>(payload, kLayout, pvt)) {
        return base::failf("ZOD NAV-PVT payload too short: got {}, need {}", payload.size(), kNavPVTMinSize);
    }
    return pvt;
}

std::string NavPVT::FixTypeName() const {
    static constexpr const char* kNames[] = {"NoFix", "DR", "2D", "3D", "GNSS+DR", "TimeOnly"};
    if (FixType < std::size(kNames)) return kNames[FixType];
    return fmt::format("Fix({})", FixType);
}

}  // namespace korvane::zod
