/*
 * Finds geoid heights by bilinear interpolation in a built-in one-degree grid or in a model file.
 * opengeoid stores the chosen model and its open file in the engine state, geoid_height picks the
 * matching reader from that state, and closegoid goes back to the built-in grid. For the file
 * models, one function turns a row and column into a byte offset and decodes the value, and
 * another chooses the four nodes around the position. A position out of range or a model without
 * an open file gives 0, which a caller cannot tell from a true height of zero.
 */
#include "clas/models/geoid.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/records/constants.h"

namespace korvane::clas {

namespace {

// a and b are the fractions from 0 to 1 along the first and second index, and y10 is the neighbour
// along the first. For a = 0.25 and b = 0.5 the weights of y00, y10, y01, y11 are 0.375, 0.125,
// 0.375, 0.125; they add up to 1.
double bilinear(double a, double b, double y00, double y10, double y01, double y11) {
    return y00 * (1.0 - a) * (1.0 - b) + y10 * a * (1.0 - b) + y01 * (1.0 - a) * b + y11 * a * b;
}

double grid(int i, int j) { return kGeoidGrid[j + 181 * i]; }

double builtin_height(double lon, double lat) {
    const double y = lat + 90.0;
    const int i = static_cast<int>(std::floor(lon)), j = static_cast<int>(std::floor(y));
    const double a = lon - i, b = y - j;
    const int i1 = i < 360 ? i + 1 : i, j1 = j < 180 ? j + 1 : j;
    return bilinear(a, b, grid(i, j), grid(i1, j), grid(i, j1), grid(i1, j1));
}

// Reads n bytes at off of the model file; false with the range trace when it cannot.
bool read_at(FILE* fp, long off, void* out, size_t n) {
    if (std::fseek(fp, off, SEEK_SET) == 0 && std::fread(out, 1, n, fp) == n) return true;
    trace_log(2, "geoid data file range error: off=%ld\n", off);
    return false;
}

// Values are big-endian signed 16-bit centimetres, 1440 to a row, with no header. Bytes 0x0F 0x3C
// are 3900, that is 39.00 m.
double egm96_value(FILE* fp, int r, int k) {
    const long off = 2L * (k + 1440L * r);
    unsigned char b[2];
    if (!read_at(fp, off, b, 2)) return 0.0;
    const int16_t v = static_cast<int16_t>((b[0] << 8) | b[1]);
    return v * 0.01;
}

// Each row of little-endian 4-byte floats has one extra word before and one after it, hence width
// + 2 and the final + 1. With a width of 8640, row 1 column 0 lies at 4 * (8642 + 1) = 34572.
double egm08_value(FILE* fp, int width, int r, int k) {
    const long off = 4L * (k + (static_cast<long>(width) + 2) * r + 1);
    unsigned char b[4];
    if (!read_at(fp, off, b, 4)) return 0.0;
    const uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    float v;
    // Copying the bytes reinterprets the bits as a float without breaking the aliasing rules;
    // assembling u by shifts keeps this independent of the host's byte order.
    std::memcpy(&v, &u, 4);
    return v;
}

double egm96_height(FILE* fp, double lon, double lat) {
    const double x = lon * 4.0, y = (90.0 - lat) * 4.0;
    const int k = static_cast<int>(std::floor(x)), r = static_cast<int>(std::floor(y));
    // The file has no column for 360°, so the last column wraps round to 0. Rows run south from
    // the north pole in quarter degrees, and row 720, the south pole, is its own neighbour.
    const int k1 = k < 1439 ? k + 1 : 0, r1 = r < 720 ? r + 1 : r;
    return bilinear(x - k, y - r, egm96_value(fp, r, k), egm96_value(fp, r, k1), egm96_value(fp, r1, k),
                    egm96_value(fp, r1, k1));
}

// last_row is 180 * per_degree, the row of the south pole: 4320 for 24 nodes per degree and 10800
// for 60. The two arguments must agree, or rows past the end would be requested.
double egm08_height(FILE* fp, double lon, double lat, int per_degree, int last_row) {
    const int width = 360 * per_degree;
    const double x = lon * per_degree, y = (90.0 - lat) * per_degree;
    const int k = static_cast<int>(std::floor(x)), r = static_cast<int>(std::floor(y));
    const int k1 = k < width - 1 ? k + 1 : 0, r1 = r < last_row ? r + 1 : r;
    return bilinear(x - k, y - r, egm08_value(fp, width, r, k), egm08_value(fp, width, r, k1),
                    egm08_value(fp, width, r1, k), egm08_value(fp, width, r1, k1));
}

// One 9-character value of the regional text grid; 0 with a trace when it cannot be read.
double gsi_value(FILE* fp, int i, int j) {
    // After a 254-byte header, a latitude row takes 43 lines of 254 bytes (10922), each with up to
    // 28 values of 9 characters and a 2-byte line end. For i = 30, j = 1 this gives 254 + 10922 +
    // 254 + 18 = 11448.
    const long off = 254L + 10922L * j + 254L * (i / 28) + 9L * (i % 28);
    // Zero-filled and longer than the 9 characters read, so the text stays terminated for
    // text_scan.
    char buff[16] = {};
    if (std::fseek(fp, off, SEEK_SET) != 0 || std::fread(buff, 1, 9, fp) != 9) {
        trace_log(2, "out of range for gsi geoid: i=%d j=%d\n", i, j);
        return 0.0;
    }
    double v;
    if (text_scan(buff, "%lf", &v) != 1) {
        trace_log(2, "gsi geoid data format error: i=%d j=%d buff=%s\n", i, j, buff);
        return 0.0;
    }
    return v;
}

double gsi_height(FILE* fp, double lon, double lat, bool* outage) {
    if (lon < 120.0 || lon > 150.0 || lat < 20.0 || lat > 50.0) {
        trace_log(2, "out of range for gsi geoid: lat=%.3f lon=%.3f\n", lat, lon);
        *outage = true;
        return 0.0;
    }
    // Nodes are 0.025° apart in longitude and one arcminute in latitude, counted from the
    // south-west corner, so the 30° spans end at node 1200 and node 1800.
    const double x = (lon - 120.0) / 0.025, y = (lat - 20.0) / (1.0 / 60.0);
    const int i = static_cast<int>(std::floor(x)), j = static_cast<int>(std::floor(y));
    const int i1 = i < 1200 ? i + 1 : i, j1 = j < 1800 ? j + 1 : j;
    const double y00 = gsi_value(fp, i, j), y10 = gsi_value(fp, i1, j);
    const double y01 = gsi_value(fp, i, j1), y11 = gsi_value(fp, i1, j1);
    // 999 marks a node without data. One such corner rejects the whole cell, because blending it
    // in would give a height of hundreds of metres.
    if (y00 == 999.0 || y10 == 999.0 || y01 == 999.0 || y11 == 999.0) {
        trace_log(2, "geoidh_gsi: data outage (lat=%.3f lon=%.3f)\n", lat, lon);
        *outage = true;
        return 0.0;
    }
    return bilinear(x - i, y - j, y00, y10, y01, y11);
}

}  // namespace

double geoid_height(const double* pos) {
    const FramesState& state = engine_state().frames;
    const double lat = pos[0] * kRadToDeg;
    double lon = pos[1] * kRadToDeg;
    // Brings western longitudes into 0 to 360, so -0.5 becomes 359.5. The limit just below 360 in
    // the next test keeps the column index within the last cell.
    if (lon < 0.0) lon += 360.0;
    // NaN fails every comparison, so test for the inside rather than the outside.
    if (!(lon >= 0.0 && lon <= 359.999999999999 && lat >= -90.0 && lat <= 90.0)) {
        trace_log(2, "out of range for geoid model: lat=%.3f lon=%.3f\n", lat, lon);
        return 0.0;
    }
    // Borrowed from the engine state, which goes on owning the file; it is null when no model file
    // is open.
    FILE* fp = state.geoid_file.get();
    double h = 0.0;
    bool outage = false;
    switch (state.geoid_model) {
        case GEOID_BUILTIN:
            h = builtin_height(lon, lat);
            break;
        case GEOID_EGM96_15:
            h = fp ? egm96_height(fp, lon, lat) : 0.0;
            break;
        case GEOID_EGM08_2_5:
            h = fp ? egm08_height(fp, lon, lat, 24, 4320) : 0.0;
            break;
        case GEOID_EGM08_1:
            h = fp ? egm08_height(fp, lon, lat, 60, 10800) : 0.0;
            break;
        case GEOID_GSI2000:
            h = fp ? gsi_height(fp, lon, lat, &outage) : 0.0;
            break;
        default:
            return 0.0;
    }
    if (outage) return 0.0;
    // Acts as a plausibility limit on the interpolated height, in metres, for instance when the
    // file does not have the layout of the selected model.
    if (std::fabs(h) > 200.0) {
        trace_log(2, "invalid geoid model: lat=%.3f lon=%.3f h=%.3f\n", lat, lon, h);
        return 0.0;
    }
    return h;
}

int opengeoid(int model, const char* file) {
    trace_log(3, "opengeoid: model=%d file=%s\n", model, file);
    // Closing first means that a failure below leaves the built-in grid selected, not the previous
    // model. It also does all the work for GEOID_BUILTIN, which therefore returns at once.
    closegoid();
    if (model == GEOID_BUILTIN) return 1;
    if (model < GEOID_EGM96_15 || model > GEOID_GSI2000) {
        trace_log(2, "invalid geoid model: model=%d file=%s\n", model, file);
        return 0;
    }
    FILE* fp = open_setting_file(file, kDataFileMax);
    if (!fp) {
        trace_log(2, "geoid model file open error: model=%d file=%s\n", model, file);
        return 0;
    }
    FramesState& state = engine_state().frames;
    // The state takes over the file here, and the model is set along with it, since geoid_height
    // relies on the two matching.
    state.geoid_file.reset(fp);
    state.geoid_model = model;
    return 1;
}

void closegoid() {
    trace_log(3, "closegoid:\n");
    FramesState& state = engine_state().frames;
    state.geoid_file.reset();
    state.geoid_model = GEOID_BUILTIN;
}

}  // namespace korvane::clas
