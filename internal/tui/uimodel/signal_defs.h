// The bits of the receiver's signal enable mask (CFG-NAVSAT). Rows are in the order the
// signal panel lists them, which is not bit order. Bits 3, 6, 7, 11, 12, 19, 23 and 28
// to 31 name no signal; frames and events still carry the whole mask as given.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace korvane::uimodel {

struct SignalDef {
    std::uint32_t mask;  // one bit set
    std::string_view system;
    std::string_view signal;
};

inline constexpr std::array<SignalDef, 21> signalDefs{{
    {0x1, "GPS", "L1"},           {0x2, "GLONASS", "G1"},      {0x4, "BeiDou", "B1"},
    {0x10, "Galileo", "E1"},      {0x20, "QZSS", "L1"},        {0x100, "GPS", "L1C"},
    {0x200, "GPS", "L5"},         {0x400, "GPS", "L2C"},       {0x2000, "GLONASS", "G2"},
    {0x4000, "BeiDou", "B1C"},    {0x40000, "BeiDou", "B2"},   {0x8000, "BeiDou", "B2a"},
    {0x10000, "BeiDou", "B3I"},   {0x20000, "BeiDou", "B5"},   {0x100000, "Galileo", "E5a"},
    {0x200000, "Galileo", "E5b"}, {0x400000, "Galileo", "E6"}, {0x2000000, "QZSS", "L1C"},
    {0x8000000, "QZSS", "L2C"},   {0x4000000, "QZSS", "L5"},   {0x1000000, "QZSS", "L6"},
}};

}  // namespace korvane::uimodel
