// Sample of the text read here (a map of 2 latitudes and 3 longitudes at one height):
//      1.0            IONOSPHERE MAPS     GPS                 IONEX VERSION / TYPE
//   6371.0                                                    BASE RADIUS
//    450.0 450.0   0.0                                        HGT1 / HGT2 / DHGT
//     40.0  30.0 -10.0                                        LAT1 / LAT2 / DLAT
//    130.0 140.0   5.0                                        LON1 / LON2 / DLON
//      -1                                                     EXPONENT
//                                                             END OF HEADER
//      1                                                      START OF TEC MAP
//   2024     3    10     0     0     0                        EPOCH OF CURRENT MAP
//     40.0 130.0 140.0   5.0 450.0                            LAT/LON1/LON2/DLON/H
//    100  110  120
#include "clas/files/ionex.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clas/base/file_lists.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/setting_file.h"
#include "clas/base/trace.h"
#include "clas/models/atmosphere.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

// Loads ionosphere map files into the map array of nav and turns the stored maps into a slant L1
// delay with its variance. readtec passes each file through read_header and read_body, then lets
// combine_maps put the array in time order, which the search in iontec relies on. For a given
// time, iontec takes the two maps around it, iondelay adds up the height layers of one map and
// interptec reads one layer at the pierce point. Storing and lookup share the flat order of
// grid_index, and a stored 0 means a grid point without data on both sides.
constexpr int kMaxFiles = 1024;
constexpr int kMapGrowth = 256;
// Metres of L1 delay per TECU: 40.3e16 / f1^2 with f1 = 1575.42 MHz, and its square.
constexpr double kL1MetresPerTecu = 0.16237244751199473;
constexpr double kL1MetresPerTecuSquared = 0.026364811711035482;
// Compared with the field as written, before the exponent is applied. A skipped point keeps the
// zero from calloc, which interptec takes as no data.
constexpr double kNoValue = 9999.0;

// Number of axis values of {first, last, step}.
int axis_count(const double* r) {
    // A zero step means a single value, as in the sample's heights 450 450 0; it also keeps the
    // division below from dividing by zero.
    if (r[2] == 0.0) return 1;
    // The step points away from the last value, so the axis has no points.
    if ((r[1] - r[0]) * r[2] < 0.0) return 0;
    // Adding 0.5 before floor rounds to the nearest whole step, so a quotient of 1.9999999 is not
    // cut to 1. Latitudes 40 to 30 by -10 give 1 step and thus 2 points.
    return static_cast<int>(std::floor((r[1] - r[0]) / r[2] + 0.5)) + 1;
}

// Index of value on the axis, -1 outside it.
int axis_index(double value, const double* r) {
    // An axis with one point takes any value, so the height of a record is not checked on a
    // single-layer map.
    if (r[2] == 0.0) return 0;
    // Latitudes usually run downwards (40 to 30), so the ends are put in order before the range
    // test.
    const double lo = std::min(r[0], r[1]), hi = std::max(r[0], r[1]);
    if (value < lo - 1e-6 || value > hi + 1e-6) return -1;
    // Rounds to the nearest grid point: 135 on the axis 130, 140, 5 gives index 1.
    return static_cast<int>(std::floor((value - r[0]) / r[2] + 0.5));
}

// Flat index of grid point (latitude i, longitude j, height k), -1 outside the grid.
int grid_index(const tec_map_t* tec, int i, int j, int k) {
    if (i < 0 || tec->ndata[0] <= i || j < 0 || tec->ndata[1] <= j || k < 0 || tec->ndata[2] <= k) return -1;
    // Latitude runs fastest, then longitude, then height. In the sample's map of 2 by 3 points,
    // latitude 1 and longitude 2 land at 1 + 2 * 2 = 5.
    return i + tec->ndata[0] * (j + tec->ndata[1] * k);
}

// Frees only the two value arrays; the map itself lives in nav's array. The pointers become null,
// so freeing the same map again does nothing.
void free_map(tec_map_t* m) {
    std::free(m->data);
    std::free(m->rms);
    m->data = nullptr;
    m->rms = nullptr;
}

void free_maps(nav_data_t* nav) {
    for (int i = 0; i < nav->nt; i++) free_map(&nav->tec[i]);
    std::free(nav->tec);
    nav->tec = nullptr;
    // The capacity must go to 0 with the pointer, or add_map would write into an array that no
    // longer exists.
    nav->nt = nav->ntmax = 0;
}

// Header values in force for all maps of one file. The defaults stand in for absent records:
// version 0 makes readtec reject the file, and exponent -1 means values in tenths of a TECU.
struct IonexHeader {
    double version = 0.0;
    double rb = 0.0;
    double hgts[3] = {};
    double lats[3] = {};
    double lons[3] = {};
    double exponent = -1.0;
};

// The label must start exactly at column 60. The caller has to make sure the line has at least 60
// characters, since the pointer is moved there without a check.
bool has_label(const char* line, const char* label) { return std::strstr(line + 60, label) == line + 60; }

// Consumes the bias block up to its end label, so read_header goes on with the line after it.
// Values stay in nanoseconds here; readtec converts them. A satellite listed twice keeps the later
// value.
void read_dcb(FILE* fp, double* dcb) {
    trace_log(3, "readionexdcb:\n");
    char line[1024];
    while (read_text_line(fp, line, sizeof line)) {
        if (std::strlen(line) < 60) continue;
        if (has_label(line, "PRN / BIAS / RMS")) {
            char id[4] = {};
            // Copies the three characters at columns 3 to 5; the fourth byte of id stays zero and
            // ends the text.
            std::memcpy(id, line + 3, 3);
            const int sat = sat_index_from_text(id);
            if (!sat) {
                trace_log(2, "ionex invalid satellite: %s\n", id);
                continue;
            }
            dcb[sat - 1] = text_field_to_number(line, 6, 10);
        } else if (has_label(line, "END OF AUX DATA")) {
            return;
        }
    }
}

// Header up to "END OF HEADER"; false when the file ends before it.
bool read_header(FILE* fp, IonexHeader* h, double* dcb) {
    trace_log(3, "readionexh:\n");
    char line[1024];
    while (read_text_line(fp, line, sizeof line)) {
        if (std::strlen(line) < 60) continue;
        if (has_label(line, "IONEX VERSION / TYPE")) {
            // Only a file with 'I' at column 20 gets a version. Other kinds keep 0 and are turned
            // away by readtec.
            if (line[20] == 'I') h->version = text_field_to_number(line, 0, 8);
        } else if (has_label(line, "BASE RADIUS")) {
            h->rb = text_field_to_number(line, 0, 8);
        } else if (has_label(line, "HGT1 / HGT2 / DHGT") || has_label(line, "LAT1 / LAT2 / DLAT") ||
                   has_label(line, "LON1 / LON2 / DLON")) {
            // The three axis records have the same layout, so only the target array differs.
            double* r = has_label(line, "HGT1") ? h->hgts : has_label(line, "LAT1") ? h->lats : h->lons;
            // Fields of 6 characters start at columns 2, 8 and 14 and hold first, last and step.
            for (int i = 0; i < 3; i++) r[i] = text_field_to_number(line, 2 + 6 * i, 6);
        } else if (has_label(line, "EXPONENT")) {
            h->exponent = text_field_to_number(line, 0, 6);
        } else if (has_label(line, "START OF AUX DATA") && std::strstr(line, "DIFFERENTIAL CODE BIASES")) {
            read_dcb(fp, dcb);
        } else if (has_label(line, "END OF HEADER")) {
            return true;
        }
    }
    return false;
}

// A new zeroed map at the end of nav's array; null when it has too few grid points or memory
// runs out (then every map is dropped).
tec_map_t* add_map(nav_data_t* nav, const IonexHeader& h) {
    trace_log(3, "addtec  :\n");
    // The order latitude, longitude, height has to match ndata and grid_index.
    const int n[3] = {axis_count(h.lats), axis_count(h.lons), axis_count(h.hgts)};
    // Interpolation needs a cell, so at least two points are required in both latitude and
    // longitude. One height is enough.
    if (n[0] <= 1 || n[1] <= 1) return nullptr;
    // Growing may move the whole array, so a tec_map_t pointer taken before this call must not be
    // used after it.
    if (nav->nt >= nav->ntmax) {
        const int ntmax = nav->ntmax + kMapGrowth;
        auto* grown = static_cast<tec_map_t*>(std::realloc(nav->tec, sizeof(tec_map_t) * ntmax));
        if (!grown) {
            trace_log(1, "readionex malloc error ntmax=%d\n", ntmax);
            // A failed realloc leaves the old array in place, so it still has to be released with
            // its maps.
            free_maps(nav);
            return nullptr;
        }
        nav->tec = grown;
        nav->ntmax = ntmax;
    }
    // Memory from realloc is not initialised, so the new element is cleared before its fields are
    // set.
    tec_map_t* m = &nav->tec[nav->nt];
    *m = tec_map_t{};
    m->rb = h.rb;
    for (int i = 0; i < 3; i++) {
        m->ndata[i] = n[i];
        m->lats[i] = h.lats[i];
        m->lons[i] = h.lons[i];
        m->hgts[i] = h.hgts[i];
    }
    // A height axis with no points still gets one layer of memory, which avoids a zero-size
    // request. ndata[2] stays 0, so grid_index refuses every point of it.
    const size_t count = static_cast<size_t>(n[0]) * n[1] * (n[2] > 0 ? n[2] : 1);
    m->data = static_cast<double*>(std::calloc(count, sizeof(double)));
    m->rms = static_cast<float*>(std::calloc(count, sizeof(float)));
    if (!m->data || !m->rms) {
        // The element is not counted in nt yet, so free_maps would miss whichever of the two
        // arrays was allocated.
        free_map(m);
        trace_log(1, "readionex malloc error ntmax=%d\n", nav->ntmax);
        free_maps(nav);
        return nullptr;
    }
    // Counted only once both arrays exist, so each map below nt can be read without null checks.
    nav->nt++;
    return m;
}

// The values of one "LAT/LON1/LON2/DLON/H" record into the map (TEC or RMS).
void read_values(FILE* fp, const char* head, tec_map_t* m, bool rms, double exponent) {
    const double lat = text_field_to_number(head, 2, 6);
    const double lon[3] = {text_field_to_number(head, 8, 6), text_field_to_number(head, 14, 6),
                           text_field_to_number(head, 20, 6)};
    const double hgt = text_field_to_number(head, 26, 6);
    // Without a map, or for a row off the grid, the indices are -1. The value lines are still read
    // below, because the caller must continue after them.
    const int i = m ? axis_index(lat, m->lats) : -1;
    const int k = m ? axis_index(hgt, m->hgts) : -1;
    // The number of values follows the record's own longitudes, not the header's; each value is
    // then placed on the header's axis.
    const int n = axis_count(lon);
    // With exponent -1 a field of 100 becomes 10 TECU.
    const double scale = std::pow(10.0, exponent);
    char line[1024] = {};
    for (int m_ = 0; m_ < n; m_++) {
        // A line holds 16 values of 5 characters, so a row of 73 longitudes takes 5 lines. This
        // read must come before the skip below, or the values of a dropped row would be taken for
        // records.
        if (m_ % 16 == 0 && !read_text_line(fp, line, sizeof line)) return;
        if (!m || i < 0 || k < 0) continue;
        const int j = axis_index(lon[0] + lon[2] * m_, m->lons);
        const int index = grid_index(m, i, j, k);
        if (index < 0) continue;
        // Value 17 of a row is the second line's first field: m_ = 16 gives column 0.
        const double value = text_field_to_number(line, (m_ % 16) * 5, 5);
        if (value == kNoValue) continue;
        if (rms) {
            m->rms[index] = static_cast<float>(value * scale);
        } else {
            m->data[index] = value * scale;
        }
    }
}

// Keeps two pieces of state: kind tells which sort of map is open, and m is where its values go. A
// null m with a kind set means the rows are read and dropped, which happens when add_map fails or
// an RMS map finds no partner.
void read_body(FILE* fp, nav_data_t* nav, const IonexHeader& h) {
    trace_log(3, "readionexb:\n");
    char line[1024];
    tec_map_t* m = nullptr;
    enum { kNone, kTec, kRms } kind = kNone;
    while (read_text_line(fp, line, sizeof line)) {
        if (std::strlen(line) < 60) continue;
        if (has_label(line, "START OF TEC MAP")) {
            m = add_map(nav, h);
            kind = kTec;
        } else if (has_label(line, "END OF TEC MAP") || has_label(line, "END OF RMS MAP")) {
            kind = kNone;
            m = nullptr;
        } else if (has_label(line, "START OF RMS MAP")) {
            kind = kRms;
            // An RMS map has no target until its epoch is known, since it belongs to a TEC map
            // read earlier.
            m = nullptr;
        } else if (has_label(line, "EPOCH OF CURRENT MAP")) {
            gnss_time_t t{};
            if (text_field_to_time(line, 0, 36, &t)) {
                trace_log(2, "ionex epoch invalid: %-36.36s\n", line);
                continue;
            }
            if (kind == kTec) {
                if (m) m->time = t;
            } else if (kind == kRms) {
                m = nullptr;
                // Searches from the newest map back, so an RMS map joins the TEC map of its own
                // file even if an earlier file gave one with the same epoch. Epochs less than 1 s
                // apart count as equal.
                for (int i = nav->nt - 1; i >= 0; i--) {
                    if (std::fabs(time_diff_seconds(t, nav->tec[i].time)) >= 1.0) continue;
                    m = &nav->tec[i];
                    break;
                }
            }
        } else if (has_label(line, "LAT/LON1/LON2/DLON/H") && kind != kNone) {
            read_values(fp, line, m, kind == kRms, h.exponent);
        }
    }
}

// Sorts the maps by epoch; of equal epochs the map read last stays.
void combine_maps(nav_data_t* nav) {
    trace_log(3, "combtec : nav->nt=%d\n", nav->nt);
    // The sort has to be stable: maps of one epoch keep their reading order, and the loop below
    // lets the last of them win.
    std::stable_sort(nav->tec, nav->tec + nav->nt, [](const tec_map_t& a, const tec_map_t& b) {
        return time_diff_seconds(a.time, b.time) < 0.0;
    });
    int n = 0;
    for (int i = 0; i < nav->nt; i++) {
        if (n > 0 && time_diff_seconds(nav->tec[i].time, nav->tec[n - 1].time) == 0.0) {
            // The replaced map's arrays are released before its element is overwritten, as no
            // other pointer to them remains. Epochs 0 h, 2 h, 2 h thus end as two maps, the second
            // being the one read last.
            free_map(&nav->tec[n - 1]);
            nav->tec[n - 1] = nav->tec[i];
            continue;
        }
        nav->tec[n++] = nav->tec[i];
    }
    // Elements past n are leftover copies whose arrays now belong to earlier elements, so the
    // count must be cut and they must not be freed.
    nav->nt = n;
    trace_log(4, "combtec : nav->nt=%d\n", nav->nt);
}

// Vertical TEC and its RMS at pierce point posp on height layer k of the map; 0 when no grid
// point around it has data.
int interptec(const tec_map_t* tec, int k, const double* posp, double* value, double* rms) {
    trace_log(3, "interptec: k=%d posp=%.2f %.2f\n", k, posp[0] * kRadToDeg, posp[1] * kRadToDeg);
    *value = *rms = 0.0;
    // Both steps divide below, and a single-point axis has no cell to interpolate in.
    if (tec->lats[2] == 0.0 || tec->lons[2] == 0.0) return 0;
    const double dlat = posp[0] * kRadToDeg - tec->lats[0];
    double dlon = posp[1] * kRadToDeg - tec->lons[0];
    if (tec->lons[2] > 0.0) {
        // Brings the offset into 0 to 360 degrees for an eastward axis. With a first longitude of
        // -180, a point at 190 is 370 degrees away and becomes 10.
        dlon -= std::floor(dlon / 360.0) * 360.0;
    } else {
        // A westward axis needs an offset between -360 and 0, so that dividing by the negative
        // step gives a positive index.
        dlon += std::floor(-dlon / 360.0) * 360.0;
    }
    double a = dlat / tec->lats[2], b = dlon / tec->lons[2];
    // A map whose grid numbers are not finite (or put the point beyond any index) has no cell here.
    if (!(std::fabs(a) < 1e9 && std::fabs(b) < 1e9)) return 0;
    // The whole part selects the cell and the rest is the position inside it. Latitude 37 on an
    // axis from 40 by -5 gives 0.6, so i = 0 and a = 0.6.
    const int i = static_cast<int>(std::floor(a)), j = static_cast<int>(std::floor(b));
    a -= i;
    b -= j;
    double d[4], r[4];
    // Corner numbers count 1 for the next latitude and 2 for the next longitude; the weights and
    // the nearest-corner index below use this order.
    const int corner[4][2] = {{i, j}, {i + 1, j}, {i, j + 1}, {i + 1, j + 1}};
    for (int c = 0; c < 4; c++) {
        const int index = grid_index(tec, corner[c][0], corner[c][1], k);
        // A corner off the grid is treated like one without data.
        d[c] = index < 0 ? 0.0 : tec->data[index];
        r[c] = index < 0 ? 0.0 : tec->rms[index];
    }
    if (d[0] > 0.0 && d[1] > 0.0 && d[2] > 0.0 && d[3] > 0.0) {
        // The weights add up to 1. With a = 0.6, b = 0.2 and corners of 1, 4, 2 and 5 TECU the
        // result is 0.32 + 1.92 + 0.16 + 0.60 = 3.0.
        const double w[4] = {(1.0 - a) * (1.0 - b), a * (1.0 - b), (1.0 - a) * b, a * b};
        for (int c = 0; c < 4; c++) {
            *value += w[c] * d[c];
            *rms += w[c] * r[c];
        }
        return 1;
    }
    // With a corner missing, the nearest one is used alone: a = 0.8 and b = 0.2 pick corner 1. A
    // tie at 0.5 goes to the lower index.
    const int nearest = (a <= 0.5 ? 0 : 1) + (b <= 0.5 ? 0 : 2);
    if (d[nearest] > 0.0) {
        *value = d[nearest];
        *rms = r[nearest];
        return 1;
    }
    // The nearest corner is empty too, so the plain mean of the corners with data is taken, such
    // as (4 + 2 + 5) / 3.
    int n = 0;
    for (int c = 0; c < 4; c++) {
        if (d[c] <= 0.0) continue;
        *value += d[c];
        *rms += r[c];
        n++;
    }
    if (n == 0) return 0;
    *value /= n;
    *rms /= n;
    return 1;
}

}  // namespace

void readtec(const char* file, nav_data_t* nav, int opt) {
    trace_log(3, "readtec : file=%s\n", file);
    if (!opt) free_maps(nav);
    // Shared by all files, so a later file overrides the bias of a satellite given earlier.
    double dcb[SAT_COUNT] = {};
    for (const std::string& path : expand_file_list(file, kMaxFiles)) {
        FILE* fp = open_setting_file(path.c_str(), kTableFileMax);
        if (!fp) {
            trace_log(2, "ionex file open error %s\n", path.c_str());
            continue;
        }
        IonexHeader h;
        if (!read_header(fp, &h, dcb) || h.version <= 0.0) {
            trace_log(2, "ionex file format error %s\n", path.c_str());
            std::fclose(fp);
            continue;
        }
        read_body(fp, nav, h);
        std::fclose(fp);
    }
    // Runs after the last file, since maps of one epoch may come from different files and, when
    // appending, from earlier calls.
    combine_maps(nav);
    // Nanoseconds to metres: 1.5 ns becomes about 0.45 m. Each satellite is written, also when
    // appending, so one without a record gets 0.
    for (int i = 0; i < SAT_COUNT; i++) nav->cbias[i][0] = dcb[i] * 1e-9 * 299792458.0;
}

// Adds the delays and variances of all height layers. One layer without data fails the whole call,
// and the outputs may then hold a partial sum.
int iondelay(gnss_time_t time, const tec_map_t* tec, const double* pos, const double* azel, int opt,
             double* delay, double* var) {
    trace_log(3, "iondelay: time=%s pos=%.1f %.1f azel=%.1f %.1f\n", time_text(time, 0), pos[0] * kRadToDeg,
              pos[1] * kRadToDeg, azel[0] * kRadToDeg, azel[1] * kRadToDeg);
    *delay = *var = 0.0;
    for (int k = 0; k < tec->ndata[2]; k++) {
        const double hion = tec->hgts[0] + tec->hgts[2] * k;
        double posp[3];
        double fs = iono_pierce_point(pos, azel, tec->rb, hion, posp);
        if (opt & 2) {
            // Modified single-layer mapping: a shell slightly lower at a scaled zenith angle.
            const double rp = tec->rb / (tec->rb + hion) * std::sin(0.9782 * (kPi / 2.0 - azel[1]));
            fs = 1.0 / std::sqrt(1.0 - rp * rp);
        }
        // The Earth turns once in 86400 s, so 600 s after the map epoch the map is read 2.5
        // degrees further east.
        if (opt & 1) posp[1] += 2.0 * kPi * time_diff_seconds(time, tec->time) / 86400.0;
        double vtec, rms;
        if (!interptec(tec, k, posp, &vtec, &rms)) return 0;
        *delay += kL1MetresPerTecu * fs * vtec;
        *var += kL1MetresPerTecuSquared * fs * fs * rms * rms;
    }
    trace_log(4, "iondelay: delay=%7.2f std=%6.2f\n", *delay, std::sqrt(*var));
    return 1;
}

// Delay and variance are written only when 1 is returned; on 0 the caller's values stay as they
// were.
int iontec(gnss_time_t time, const nav_data_t* nav, const double* pos, const double* azel, int opt,
           double* delay, double* var) {
    trace_log(3, "iontec  : time=%s pos=%.1f %.1f azel=%.1f %.1f\n", time_text(time, 0), pos[0] * kRadToDeg,
              pos[1] * kRadToDeg, azel[0] * kRadToDeg, azel[1] * kRadToDeg);
    // Below the horizon or more than 1 km under the ellipsoid no delay is computed. The call still
    // succeeds, with a standard deviation of 30 m.
    if (azel[1] < 0.0 || pos[2] < -1e3) {
        *delay = 0.0;
        *var = 30.0 * 30.0;
        return 1;
    }
    // Stops at the first map later than time, so the map before it is at or before time.
    int i = 0;
    while (i < nav->nt && time_diff_seconds(nav->tec[i].time, time) <= 0.0) i++;
    // With maps at 0 h and 2 h, a time of 0 h gives i = 1 and works, while 2 h gives i = 2 and
    // fails because no later map exists.
    if (i == 0 || i >= nav->nt) {
        trace_log(2, "%s: tec grid out of period\n", time_text(time, 0));
        return 0;
    }
    const tec_map_t* t0 = &nav->tec[i - 1];
    const tec_map_t* t1 = &nav->tec[i];
    const double tt = time_diff_seconds(t1->time, t0->time);
    if (tt == 0.0) {
        trace_log(2, "tec grid time interval error\n");
        return 0;
    }
    double d[2], v[2];
    // Both maps are evaluated for the same time, so with option bit 1 each one is turned by its
    // own age.
    const int s0 = iondelay(time, t0, pos, azel, opt, &d[0], &v[0]);
    const int s1 = iondelay(time, t1, pos, azel, opt, &d[1], &v[1]);
    if (s0 && s1) {
        // Half an hour into a 2 h interval a is 0.25, so 10 and 20 TECU combine to 12.5.
        const double a = time_diff_seconds(time, t0->time) / tt;
        *delay = d[0] * (1.0 - a) + d[1] * a;
        *var = v[0] * (1.0 - a) + v[1] * a;
    } else if (s0) {
        *delay = d[0];
        *var = v[0];
    } else if (s1) {
        *delay = d[1];
        *var = v[1];
    } else {
        trace_log(2, "%s: tec grid out of area pos=%6.2f %7.2f azel=%6.1f %5.1f\n", time_text(time, 0),
                  pos[0] * kRadToDeg, pos[1] * kRadToDeg, azel[0] * kRadToDeg, azel[1] * kRadToDeg);
        return 0;
    }
    trace_log(3, "iontec  : delay=%5.2f std=%5.2f\n", *delay, std::sqrt(*var));
    return 1;
}

}  // namespace korvane::clas
