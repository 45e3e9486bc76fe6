// Sample of the file text read here (a grid point, then records of its satellites:
// week, time of week, satellite, slip flag, delay (m), rate (m/s), rms (m)):
//   $SPOS 2300 345600.0 35.50 139.25
//   $STEC 2300 345600.0 G05 0 1.234 0.0012 0.050
//   $STEC 2300 345630.0 G05 0 1.270 0.0011
#include "clas/files/stec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "clas/base/engine_state.h"
#include "clas/base/file_lists.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

constexpr double kEarthRadius = 6378137.0;
constexpr double kMaxDistance = 100000.0;  // m
constexpr double kMaxAge = 120.0;          // s
constexpr int kMaxFiles = 2048;
constexpr int kFirstPoints = 256;
constexpr int kFirstRecords = 16;

// nav->stec is either a heap array grown by add_point, which leaves nnmax above 0, or a pointer
// borrowed from stec_ch. Only the heap array may be freed, so both signs are checked.
bool owns_store(const nav_data_t* nav) {
    if (!nav->stec || nav->nnmax <= 0) return false;
    for (const stec_grid_point_t* ch : nav->stec_ch) {
        if (nav->stec == ch) return false;
    }
    return true;
}

// stec_ion keeps indices into nav->stec between calls, so the choice must be dropped whenever that
// array is replaced; a position that has not moved would otherwise go on using the old indices.
void forget_chosen_points() {
    AtmosphereState& a = engine_state().atmosphere;
    a.stec_cached = false;
    a.stec_n = 0;
}

bool add_point(nav_data_t* nav, double lat, double lon) {
    if (nav->nn >= nav->nnmax) {
        const int nmax = nav->nnmax <= 0 ? kFirstPoints : nav->nnmax * 2;
        auto* grown =
            static_cast<stec_grid_point_t*>(std::realloc(nav->stec, sizeof(stec_grid_point_t) * nmax));
        if (!grown) {
            trace_log(1, "read_stecb malloc error nnmax=%d\n", nmax);
            // A failed realloc leaves the old block allocated; stec_free releases it with the
            // records of its points and leaves nn at 0.
            stec_free(nav);
            return false;
        }
        nav->stec = grown;
        nav->nnmax = nmax;
    }
    stec_grid_point_t& p = nav->stec[nav->nn++];
    // Memory gained from realloc is unset, and add_record reads n, nmax and data of the new point.
    p = stec_grid_point_t{};
    p.lat = static_cast<float>(lat);
    p.lon = static_cast<float>(lon);
    return true;
}

bool add_record(stec_grid_point_t* p, const stec_record_t& r) {
    if (p->n >= p->nmax) {
        const int nmax = p->nmax <= 0 ? kFirstRecords : p->nmax * 2;
        auto* grown = static_cast<stec_record_t*>(std::realloc(p->data, sizeof(stec_record_t) * nmax));
        if (!grown) {
            trace_log(1, "add_data malloc error nmax=%d\n", nmax);
            // The old block is still allocated after a failed realloc. With n at 0 the point stays
            // in the store without records, which the sort and the lookup accept.
            std::free(p->data);
            p->data = nullptr;
            p->n = p->nmax = 0;
            return false;
        }
        p->data = grown;
        p->nmax = nmax;
    }
    p->data[p->n++] = r;
    return true;
}

// A $STEC line belongs to the last $SPOS line before it, so line order carries meaning. A record
// without an rms takes the previous one through last_rms: the second record of the sample gets
// 0.050.
void read_stec_file(FILE* fp, nav_data_t* nav, double* last_rms) {
    trace_log(3, "read_stecb:\n");
    char line[257];
    while (read_text_line(fp, line, sizeof line)) {
        int week = 0, slip = 0;
        double tow = 0.0, lat = 0.0, lon = 0.0, iono = 0.0, rate = 0.0, rms = 0.0;
        char id[257];
        if (text_scan(line, "$SPOS %d %lf %lf %lf", &week, &tow, &lat, &lon) >= 4) {
            if (!add_point(nav, lat, lon)) return;
            continue;
        }
        const int n =
            text_scan(line, "$STEC %d %lf %256s %d %lf %lf %lf", &week, &tow, id, &slip, &iono, &rate, &rms);
        if (n < 6 || nav->nn <= 0) continue;
        const int sat = sat_index_from_text(id);
        // Skipped before last_rms is updated, so the rms of an unknown satellite is not passed on
        // to later records.
        if (!sat) continue;
        if (n >= 7) *last_rms = rms;
        stec_record_t r{};
        r.time = gps_week_to_time(week, tow);
        r.sat = static_cast<uint8_t>(sat);
        r.slip = static_cast<uint8_t>(slip);
        r.iono = static_cast<float>(iono);
        r.rate = static_cast<float>(rate);
        r.rms = static_cast<float>(*last_rms);
        if (!add_record(&nav->stec[nav->nn - 1], r)) return;
    }
}

}  // namespace

void stec_free(nav_data_t* nav) {
    trace_log(3, "stec_free\n");
    forget_chosen_points();
    // Grid records of the CLAS corrections are only referred to here: they are let go, not freed.
    if (owns_store(nav)) {
        for (int i = 0; i < nav->nn; i++) std::free(nav->stec[i].data);
        std::free(nav->stec);
    }
    nav->stec = nullptr;
    nav->nn = nav->nnmax = 0;
}

void stec_read(const char* file, nav_data_t* nav) {
    trace_log(2, "stec_read: file=%s\n", file);
    stec_free(nav);
    // Declared outside the loop, so the rms also carries over from one file to the next.
    double last_rms = 0.0;
    for (const std::string& path : expand_file_list(file, kMaxFiles)) {
        FILE* fp = open_setting_file(path.c_str(), kTableFileMax);
        if (!fp) {
            trace_log(2, "stec grid file open error %s\n", path.c_str());
            continue;
        }
        text_print_file(stderr, "stec_read: %s\n", path.c_str());
        read_stec_file(fp, nav, &last_rms);
        std::fclose(fp);
    }
    for (int i = 0; i < nav->nn; i++) {
        stec_grid_point_t& p = nav->stec[i];
        // Orders records by satellite number, then time; records equal in both keep their reading
        // order. G07 at 130 s followed by G07 at 100 s comes out as 100, 130.
        std::stable_sort(p.data, p.data + p.n, [](const stec_record_t& a, const stec_record_t& b) {
            if (a.sat != b.sat) return a.sat < b.sat;
            return time_diff_seconds(a.time, b.time) < 0.0;
        });
    }
}

int stec_grid(const nav_data_t* nav, const double* pos, int nmax, int* index, double* dist) {
    trace_log(2, "stec_grid: pos=%.2f %.2f n=%d\n", pos[0] * kRadToDeg, pos[1] * kRadToDeg, nav->nn);
    int n = 0;
    for (int i = 0; i < nav->nn; i++) {
        // pos is in radians, the grid in degrees. Half a degree of latitude gives 0.5 / 57.29578 *
        // 6378137, about 55660 m; the east part shrinks with the cosine of the latitude.
        const double north = (pos[0] - nav->stec[i].lat / kRadToDeg) * kEarthRadius;
        const double east = (pos[1] - nav->stec[i].lon / kRadToDeg) * kEarthRadius * std::cos(pos[0]);
        double d = std::sqrt(north * north + east * east);
        // The floor keeps the weight 1 / dist in stec_ion finite for a position right on a grid
        // point.
        if (d <= 1.0) d = 1.0;
        if (d > kMaxDistance) continue;
        // Insertion after every listed point at the same or a smaller distance.
        int k = n;
        while (k > 0 && dist[k - 1] > d) k--;
        if (k >= nmax) continue;
        // Shifts from the end to open slot k; in a full list the last entry drops out. With n =
        // nmax = 4 and k = 1, entries 1 and 2 move to 2 and 3.
        for (int m = std::min(n, nmax - 1); m > k; m--) {
            index[m] = index[m - 1];
            dist[m] = dist[m - 1];
        }
        index[k] = i;
        dist[k] = d;
        if (n < nmax) n++;
    }
    for (int i = 0; i < n; i++) {
        trace_log(2, "stec_grid: index=%3d dist=%.1f pos=%.2f %.2f\n", index[i], dist[i],
                  nav->stec[index[i]].lat, nav->stec[index[i]].lon);
    }
    trace_log(2, "stec_grid: n=%d\n", n);
    return n;
}

int stec_data(stec_grid_point_t* grid, gnss_time_t time, int sat, double* iono, double* rate, double* rms,
              double* aux, int* slip) {
    stec_record_t* r = nullptr;
    for (int i = 0; i < grid->n; i++) {
        if (grid->data[i].sat == sat) {
            r = &grid->data[i];
            break;
        }
    }
    char ts[kTimeTextSize];
    trace_time_text(2, time, ts, 0);
    if (!r) {
        trace_log(2, "stec_data: no iono sat data: time=%s sat=%2d grid_pos=%.2f %.2f n=%d\n", ts, sat,
                  grid->lat, grid->lon, grid->n);
        return 0;
    }
    char td[kTimeTextSize];
    trace_time_text(2, r->time, td, 0);
    if (r->valid == -1) {
        trace_log(
            2, "stec_data: iono data already invalidated: time=%s sat=%2d grid_pos=%.2f %.2f data_time=%s\n",
            ts, sat, grid->lat, grid->lon, td);
        return 0;
    }
    // Positive when the record is older than time; records up to 120 s ahead pass as well. The
    // delay is then carried along its rate: 1.234 m at 0.0012 m/s becomes 1.270 m after 30 s.
    const double tt = time_diff_seconds(time, r->time);
    if (std::fabs(tt) > kMaxAge) {
        trace_log(
            2, "stec_data: age of ssr iono error: time=%s sat=%2d tt=%.0f grid_pos=%.2f %.2f data_time=%s\n",
            ts, sat, tt, grid->lat, grid->lon, td);
        // The mark stays in the store, so stec_ion changes grid data even though it takes nav as
        // const.
        r->valid = -1;
        return 0;
    }
    *iono = r->iono + tt * r->rate;
    *rate = r->rate;
    *rms = r->rms;
    *aux = r->aux;
    *slip = r->slip;
    return 1;
}

int stec_ion(gnss_time_t time, const nav_data_t* nav, int sat, const double* pos, const double* azel,
             double* iono, double* rate, double* var, int* slip) {
    trace_log(4, "stec_ion: time=%s sat=%2d pos=%.2f %.2f azel=%.1f %.1f\n", time_text(time, 0), sat,
              pos[0] * kRadToDeg, pos[1] * kRadToDeg, azel[0] * kRadToDeg, azel[1] * kRadToDeg);
    *iono = *rate = *var = 0.0;
    *slip = 0;
    if (azel[1] < 0.0 || pos[2] < -1000.0) return 0;

    AtmosphereState& cache = engine_state().atmosphere;
    const double dlat = pos[0] - cache.stec_pos[0], dlon = pos[1] - cache.stec_pos[1];
    // The bound is a squared angle: 1e-12 means 1e-6 rad, about 6.4 m on the ground. The key is
    // the position alone, so a new store relies on stec_free to clear stec_cached.
    if (!cache.stec_cached || dlat * dlat + dlon * dlon > 1e-12) {
        cache.stec_n = stec_grid(nav, pos, 4, cache.stec_index, cache.stec_dist);
        cache.stec_pos[0] = pos[0];
        cache.stec_pos[1] = pos[1];
        cache.stec_cached = true;
    }
    if (cache.stec_n <= 0) return 0;

    double sum_w = 0.0, sum_iono = 0.0, sum_rate = 0.0, sum_var = 0.0;
    for (int i = 0; i < cache.stec_n; i++) {
        if (cache.stec_index[i] >= nav->nn) return 0;
        double d_iono, d_rate, d_rms, d_aux;
        int d_slip;
        if (!stec_data(&nav->stec[cache.stec_index[i]], time, sat, &d_iono, &d_rate, &d_rms, &d_aux,
                       &d_slip)) {
            // Each chosen point must have usable data; one without ends the call instead of being
            // left out of the mean.
            return 0;
        }
        if (d_slip) *slip = 1;
        // Delays of 2.0 m at 10 km and 6.0 m at 30 km weigh 1e-4 and 0.333e-4 and give 3.0 m.
        const double w = 1.0 / cache.stec_dist[i];
        sum_w += w;
        sum_iono += d_iono * w;
        sum_rate += d_rate * w;
        sum_var += d_rms * d_rms * w;
    }
    *iono = sum_iono / sum_w;
    *rate = sum_rate / sum_w;
    *var = sum_var / sum_w;
    return 1;
}

}  // namespace korvane::clas
