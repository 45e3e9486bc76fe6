// Reading the receiver's replies: names and payload fields of the ZOD messages the core acts on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace korvane::tui {

// "NAV-PVT" for 01 C1 and 01 C2, else "0x" and the class and id in upper-case hexadecimal ("0x0643").
std::string zodMessageName(std::uint8_t cls, std::uint8_t id);

// The hardware version of a version reply (0A 04/0A 05): the payload's zero-separated texts, each
// kept to its printable ASCII and trimmed; the second non-empty one when there are two or more, else
// the first. None when no text remains.
std::optional<std::string> versionReplyHardware(std::span<const std::uint8_t> payload);

// Tracking and navigation elevation masks of a CFG-ELEV reply (at least 8 bytes), in degrees,
// computed in double precision from the receiver's single-precision radians.
std::pair<double, double> elevMaskDegrees(std::span<const std::uint8_t> payload);

std::uint32_t readU32LE(std::span<const std::uint8_t> p, std::size_t off);
double readF64LE(std::span<const std::uint8_t> p, std::size_t off);

}  // namespace korvane::tui
