// Geoid undulation (height of the geoid above the WGS 84 ellipsoid) from the built-in 1°
// global grid or from one of four model files.
#pragma once

namespace korvane::clas {

// The built-in grid: 361 longitudes (0-360°, the 360° column repeating 0°) by 181 latitudes
// (-90 to 90°), value for longitude i, latitude j - 90 at j + 181·i, metres.
inline constexpr int kGeoidGridSize = 361 * 181;
extern const float kGeoidGrid[kGeoidGridSize];

// Geoid models that opengeoid selects.
inline constexpr int GEOID_BUILTIN = 0;
inline constexpr int GEOID_EGM96_15 = 1;   // 15' grid of big-endian int16 centimetres
inline constexpr int GEOID_EGM08_2_5 = 2;  // 2.5' grid of little-endian float32 records
inline constexpr int GEOID_EGM08_1 = 3;    // 1' grid of little-endian float32 records
inline constexpr int GEOID_GSI2000 = 4;    // Japan, text

// Undulation (m) at pos = {latitude, longitude (rad), height (unused)} in the model in force;
// 0 with a level-2 trace when the position is outside the model, a corner cannot be read or
// the result exceeds 200 m in magnitude.
double geoid_height(const double* pos);

// Puts a model in force: 0 the built-in grid, 1-4 a model file. 1 ok; 0 when the file cannot
// be opened or the model is unknown, with the built-in grid in force.
int opengeoid(int model, const char* file);

// Closes the model file; the built-in grid is in force again.
void closegoid();

}  // namespace korvane::clas
