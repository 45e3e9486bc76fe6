// Physical and angular constants shared by the engine's models. The values are those every
// oracle of the engine's tests uses, so results stay bit for bit the same wherever they are used.
#pragma once

namespace korvane::clas {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kRadToDeg = 180.0 / kPi;
inline constexpr double kDegToRad = kPi / 180.0;
inline constexpr double kSpeedOfLight = 299792458.0;  // m/s

}  // namespace korvane::clas
