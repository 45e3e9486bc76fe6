// The CLAS grid definition file, the choice of grid points around a rover, and the
// interpolation of the chosen points' troposphere and STEC values.
//
// The two forms of the grid definition file, as the service publishes them:
//   tagged:    <CSSR Grid Definition>
//              <Version>2</Version>
//              <Network1>
//              1	35	30	0.0	139	30	0.0	0.0      number, lat d m s, lon d m s,
//              height
//              </Network1>
//   attached:  Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height
//              1 1 35.50 139.50 0.0                  network, number, lat, lon (deg), height
#include "clas/cssr/cssr_grid.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/setting_file.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"
#include "clas/estimation/matrix.h"
#include "clas/files/stec.h"
#include "clas/models/atmosphere.h"
#include "clas/models/geoid.h"

namespace korvane::clas {

// Reads the table of grid points per network, picks one, three or four points around a rover, and
// interpolates their troposphere and STEC values to it. The table, usability flags, candidate
// lists and last selection live in one engine-wide object reached through cssr_grid().
// read_grid_def fills the table, and set_grid_usable must have marked points before get_grid can
// find one, since the flags start at zero. get_grid leaves indices, weights, matrix and offsets in
// the caller's grid_select_t, and trop_grid_data and stec_grid_data take those same values as
// arguments. The adders fill the per-point lists that those two read.
void CssrGridDelete::operator()(CssrGrid* p) const noexcept { delete p; }

namespace {

constexpr int kLineSize = 1024;             // what one read of a line takes, with its terminator
constexpr double kEarthRadius = 6378137.0;  // m
constexpr double kMaxDistance = 120000.0;   // m
constexpr double kMinDistance = 1.0;        // m
// Tolerance within which two points count as sharing a latitude or a longitude when get_grid looks
// for the fourth corner.
constexpr double kRectangle = 0.04;         // deg
constexpr double kMaxTropAge = 120.0;       // s
constexpr double kFlatHeight = 1e-4;        // m
constexpr double kD2R = M_PI / 180.0, kR2D = 180.0 / M_PI;
const char kTaggedHead[] = "<CSSR Grid Definition>";
// Matched character by character with strstr, so the runs of spaces are part of the key and must
// stay as they are.
const char kAttachedHead[] = "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height";

struct FileCloser {
    // unique_ptr does not call its deleter for a null pointer, so a failed open never reaches
    // fclose.
    void operator()(std::FILE* fp) const noexcept { std::fclose(fp); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Spelled out instead of calling std::isspace, whose answer depends on the current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A scanf of the "C" locale for %d, %lf, white space (any amount, also none) and literal
// characters. Returns the conversions done; *end gets the position after the last one.
int scan(const char* s, const char* format, void** out, const char** end = nullptr) {
    // A failed conversion writes nothing to its target, so callers initialise their variables
    // first and compare the returned count with the number they need.
    int n = 0;
    const char* p = s;
    for (const char* f = format; *f; ++f) {
        if (is_space(*f)) {
            while (is_space(*p)) ++p;
            continue;
        }
        if (*f != '%') {
            // A literal that does not match stops the scan but keeps the conversions already
            // counted. Thus "<Network%d>" gives 1 as soon as the number is read, whatever follows
            // it.
            if (*p != *f) break;
            ++p;
            continue;
        }
        const bool is_double = f[1] == 'l' && f[2] == 'f';
        f += is_double ? 2 : 1;
        while (is_space(*p)) ++p;
        const char* q = p;
        bool negative = false;
        // The sign is taken off by hand because from_chars accepts no leading plus.
        if (*q == '+' || *q == '-') negative = *q++ == '-';
        const char* last = q + std::strlen(q);
        if (is_double) {
            double v = 0.0;
            const auto r = std::from_chars(q, last, v, std::chars_format::general);
            // from_chars would accept a minus itself, so a second sign is refused here; otherwise
            // "+-5" would pass as a number.
            if (r.ec != std::errc{} || *q == '+' || *q == '-') break;
            *static_cast<double*>(out[n]) = negative ? -v : v;
            p = r.ptr;
        } else {
            long v = 0;
            const auto r = std::from_chars(q, last, v, 10);
            // The magnitude is tested before the sign is applied, so the accepted range is
            // -2147483647 to 2147483647.
            if (r.ec != std::errc{} || *q == '+' || *q == '-' || v > 2147483647L) break;
            *static_cast<int*>(out[n]) = static_cast<int>(negative ? -v : v);
            p = r.ptr;
        }
        ++n;
    }
    if (end) *end = p;
    return n;
}

// One line as fgets with a buffer of kLineSize reads it, without its line end.
bool read_line(std::FILE* fp, char* line) {
    // A line longer than 1023 characters comes back in pieces, one per call, and each piece is
    // then treated as a line of its own.
    if (!std::fgets(line, kLineSize, fp)) return false;
    size_t n = std::strlen(line);
    // The line feed goes first and the carriage return after it, so CR LF and LF files give the
    // same text.
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    return true;
}

// The count doubles as the next free slot, so a point's index is its place in the file within its
// network and not the number written in the record: a first record numbered 7 gets index 0.
// Records of a network outside the table, or beyond its capacity, are dropped without a trace.
void add_point(grid_definition_t& def, int network, double lat, double lon, double hgt) {
    if (network < 0 || network >= GRID_NETWORKS) return;
    int& n = def.count[network];
    if (n >= GRID_POINTS) return;
    def.pos[network][n][0] = lat;
    def.pos[network][n][1] = lon;
    def.pos[network][n][2] = hgt;
    ++n;
}

int read_tagged(const char* path, std::FILE* fp, CssrGrid& g) {
    char line[kLineSize];
    // First pass, for the version alone. It goes on from the handle that has already given up its
    // heading line, and without a version tag g.version keeps its value.
    while (read_line(fp, line)) {
        char* tag = std::strstr(line, "<Version>");
        if (!tag) continue;
        if (char* close = std::strstr(line, "</Version>")) *close = '\0';
        int version = 0;
        void* out[] = {&version};
        // The 9 skips the characters of "<Version>" itself.
        if (scan(tag + 9, "%d", out) == 1) g.version = version;
        trace_log(2, "grid definition: version=%d\n", g.version);
        break;
    }
    // The second pass starts from the top with a new handle, so networks that stand before the
    // version line are read too.
    File again(open_setting_file(path, kGridFileMax));
    if (!again) return -1;
    int network = -1;  // records before the first network tag belong to none
    while (read_line(again.get(), line)) {
        int n = 0;
        void* tag_out[] = {&n};
        // A closing tag such as "</Network1>" fails here at the slash, then fails as a record
        // below, and so ends the list.
        if (scan(line, "<Network%d>", tag_out) == 1) {
            network = n;
            continue;
        }
        int number = 0, latd = 0, latm = 0, lond = 0, lonm = 0;
        double lats = 0.0, lons = 0.0, hgt = 0.0;
        void* out[] = {&number, &latd, &latm, &lats, &lond, &lonm, &lons, &hgt};
        // A tab in the format matches any run of white space, so records separated by spaces are
        // read as well.
        if (scan(line, "%d\t%d\t%d\t%lf\t%d\t%d\t%lf\t%lf", out) != 8) {
            network = -1;  // a line that is no record ends the network's list
            continue;
        }
        // Degrees, minutes and seconds become decimal degrees: 35 30 0.0 gives 35 + 30/60 + 0/3600
        // = 35.5.
        add_point(g.def, network, latd + latm / 60.0 + lats / 3600.0, lond + lonm / 60.0 + lons / 3600.0,
                  hgt);
    }
    return 0;
}

int read_attached(const char* path, CssrGrid& g) {
    // This form carries no version of its own, so it is fixed here; get_grid needs at least 2.
    g.version = 3;
    trace_log(2, "grid definition: IS attached file version%d\n", g.version);
    File fp(open_setting_file(path, kGridFileMax));
    if (!fp) return -1;
    char line[kLineSize];
    // Drops the heading, which would otherwise fail as the first record and end the reading at
    // once.
    if (!std::fgets(line, kLineSize, fp.get())) return -1;
    // The records are read as a stream of numbers, five at a time, across line ends.
    std::string rest;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, fp.get())) > 0;) rest.append(chunk, n);
    const char* p = rest.c_str();
    for (;;) {
        while (is_space(*p)) ++p;
        if (!*p) break;
        int network = 0, number = 0;
        double lat = 0.0, lon = 0.0, hgt = 0.0;
        void* out[] = {&network, &number, &lat, &lon, &hgt};
        const char* end = p;
        const int got = scan(p, "%d %d %lf %lf %lf", out, &end);
        trace_log(3, "grid_info(fscanf:%d), %d, %d, %lf, %lf, %lf\n", got, network, number, lat, lon, hgt);
        // An incomplete or unreadable record ends the reading. The points added before it stay,
        // and the result is still success.
        if (got < 5) break;
        add_point(g.def, network, lat, lon, hgt);
        p = end;
    }
    return 0;
}

// Sorted insertion after every entry not farther than the point; beyond the last place it is dropped.
void insert_candidate(grid_candidate_t* list, int* n, const grid_candidate_t& cand) {
    int k = 0;
    while (k < *n && list[k].dist <= cand.dist) ++k;
    // The list is full of points at least as near, so this one is dropped.
    if (k >= GRID_CANDIDATES) return;
    // With a full list the last entry is overwritten. For 20 entries and k = 18, entry 18 moves to
    // 19, the new point takes 18, and the count stays 20.
    const int last = *n < GRID_CANDIDATES ? *n : GRID_CANDIDATES - 1;
    for (int i = last; i > k; --i) list[i] = list[i - 1];
    list[k] = cand;
    if (*n < GRID_CANDIDATES) ++*n;
}

// Rebuilds one channel's list from nothing, nearest first. A positive request restricts the search
// to that network; otherwise the search runs from network 1 upwards. The rover is in radians, the
// table in degrees.
void build_candidates(CssrGrid& g, int ch, double lat, double lon, int requested) {
    g.ncand[ch] = 0;
    const int first = requested > 0 ? requested : 1;
    const int last = requested > 0 ? requested : GRID_NETWORKS - 1;
    for (int net = first; net <= last && net < GRID_NETWORKS; ++net) {
        bool flat = false;
        for (int i = 0; i < g.def.count[net]; ++i) {
            const double* p = g.def.pos[net][i];
            if (std::fabs(p[2]) > kFlatHeight) continue;
            // Set before the usability test, so the trace below tells about the file's heights and
            // not about points that are merely unusable at present.
            flat = true;
            if (!g.usable[ch][net][i]) continue;
            // Flat-earth distance, with the longitude part shrunk by the cosine of the rover's
            // latitude. Half a degree of latitude gives 0.0087266 * 6378137, about 55.66 km; the
            // 120 km limit is about 1.08 degrees.
            const double dlat = lat - p[0] * kD2R, dlon = lon - p[1] * kD2R;
            const double a = dlat * kEarthRadius, b = dlon * kEarthRadius * std::cos(lat);
            double d = std::sqrt(a * a + b * b);
            // Keeps the distance above zero, because get_grid divides by it for the weights.
            if (d <= kMinDistance) d = kMinDistance;
            if (d > kMaxDistance) continue;
            trace_log(5, "get_grid_index: inet=%2d, pos=%3.3f %3.3f, dist=%6.3f[km]\n", net, p[0], p[1],
                      d / 1000.0);
            insert_candidate(g.cand[ch], &g.ncand[ch], {p[0], p[1], p[2], d, net, i});
        }
        // Points of another height are never chosen; a network made only of them is worth a word.
        if (!flat && g.def.count[net] > 0 && !((g.no_flat_traced >> net) & 1)) {
            // One bit per network, so the message appears once and not at every call; the 32
            // networks just fill the word.
            g.no_flat_traced |= uint32_t{1} << net;
            trace_log(1, "get_grid: network %d has no grid point of height 0\n", net);
        }
    }
}

// Offsets of a candidate from the reference, rad.
void offset(const grid_candidate_t& from, const grid_candidate_t& to, double* v) {
    v[0] = (to.lat - from.lat) * kD2R;
    v[1] = (to.lon - from.lon) * kD2R;
}

// Compares the cosine of the angle between two offsets with 1, so points in the same and in
// opposite directions both count. The longitudes need no cosine scaling here, since stretching an
// axis keeps a line a line.
bool collinear(const double* a, const double* b) {
    const double c = (a[0] * b[0] + a[1] * b[1]) /
                     (std::sqrt(a[0] * a[0] + a[1] * a[1]) * std::sqrt(b[0] * b[0] + b[1] * b[1]));
    return !(std::fabs(c) < 1.0);  // a coincident point (NaN) counts as collinear
}

void log_selection(CssrGrid& g, const grid_candidate_t* c, const int* sel, int count, const double* weight,
                   double lat, double lon) {
    // prev_count starts at -1, so the first selection is logged. Later ones are logged when the
    // count, a point, or the order of the points differs, which keeps a rover that stays put from
    // filling the trace.
    bool changed = g.prev_count < 1 || count != g.prev_count;
    for (int k = 0; k < count && !changed; ++k) {
        changed = c[sel[k]].network != g.prev_network[k] || c[sel[k]].index != g.prev_index[k];
    }
    if (!changed) return;
    trace_log(1, "pos est: pos=%6.3f %6.3f               \n", lat * kR2D, lon * kR2D);
    for (int k = 0; k < count; ++k) {
        const grid_candidate_t& p = c[sel[k]];
        trace_log(1, "selected_grid%d: inet=%d, weight=%.2f, pos=%6.3f %6.3f, dist=%.2fkm, index=%d\n", k + 1,
                  p.network, weight[k], p.lat, p.lon, p.dist / 1000.0, p.index);
        g.prev_network[k] = p.network;
        g.prev_index[k] = p.index;
    }
    g.prev_count = count;
}

// The weights of a three-point selection; false when the points span no plane.
bool plane_weights(const grid_candidate_t* c, const int* sel, double lat, double lon, double* w) {
    const grid_candidate_t &r = c[sel[0]], &s = c[sel[1]], &t = c[sel[2]];
    const double u11 = s.lat - r.lat, u12 = t.lat - r.lat;
    const double u21 = s.lon - r.lon, u22 = t.lon - r.lon;
    // Zero when the three points lie on one line; the test below must come before the divisions. w
    // is written only after it, so on failure the caller's weights are untouched.
    const double det = u11 * u22 - u12 * u21;
    if (det == 0.0 || !std::isfinite(det)) return false;
    const double dy = lat * kR2D - r.lat, dx = lon * kR2D - r.lon;
    // Solves rover = r + a1 (s - r) + a2 (t - r). With r at 35/139, s at 36/139, t at 35/140 and
    // the rover at 35.25/139.5, a1 is 0.25 and a2 is 0.5, so the weights are 0.25, 0.25, 0.5. They
    // sum to 1, and one turns negative when the rover lies outside the triangle.
    const double a1 = (u22 * dy - u12 * dx) / det;
    const double a2 = (-u21 * dy + u11 * dx) / det;
    w[0] = 1.0 - a1 - a2;
    w[1] = a1;
    w[2] = a2;
    return true;
}

// Builds one row per point, (dlat, dlon, dlat * dlon, 1), in degrees from the first selected
// point, and inverts it in place. The inverse times four point values gives the coefficients of
// the surface through them, which surface() evaluates. The column order must match dgrid in
// get_grid.
bool bilinear_matrix(const grid_candidate_t* c, const int* sel, double* G) {
    const grid_candidate_t& r = c[sel[0]];
    for (int k = 0; k < 4; ++k) {
        const double dlat = c[sel[k]].lat - r.lat, dlon = c[sel[k]].lon - r.lon;
        G[k * 4 + 0] = dlat;
        G[k * 4 + 1] = dlon;
        G[k * 4 + 2] = dlat * dlon;
        G[k * 4 + 3] = 1.0;
    }
    if (trace_enabled(5)) {
        trace_log(5, "Umat=\n");
        trace_matrix(5, G, 4, 4, 15, 8);
    }
    if (mat_invert(G, 4) != 0) return false;
    if (trace_enabled(5)) {
        trace_log(5, "Gmat=\n");
        trace_matrix(5, G, 4, 4, 15, 8);
    }
    return true;
}

// Value at the rover of the bilinear surface through four point values.
double surface(const double* Gmat, const double* dgrid, const double* v) {
    // For corners at offsets (0,0), (1,0), (0,1), (1,1) with values 10, 12, 14, 18 the
    // coefficients are 2, 4, 2 and 10; at (0.5, 0.5) the result is 1 + 2 + 0.5 + 10 = 13.5.
    double out = 0.0;
    for (int i = 0; i < 4; ++i) {
        double coef = 0.0;
        for (int j = 0; j < 4; ++j) coef += Gmat[i * 4 + j] * v[j];
        out += dgrid[i] * coef;
    }
    return out;
}

}  // namespace

CssrGrid& cssr_grid() {
    CssrState& state = engine_state().cssr;
    if (!state.grid) {
        state.grid.reset(new CssrGrid{});
        // A new object is zero-filled, and zero is a valid latitude and longitude, so the
        // positions get the unset mark explicitly.
        grid_definition_t& def = state.grid->def;
        for (auto& net : def.pos) {
            for (auto& p : net) p[0] = p[1] = p[2] = GRID_UNSET;
        }
    }
    return *state.grid;
}

int read_grid_def(const char* path) {
    CssrGrid& g = cssr_grid();
    for (auto& net : g.def.pos) {
        for (auto& p : net) p[0] = p[1] = p[2] = GRID_UNSET;
    }
    // add_point appends at the count, so without this reset a second reading would add to the old
    // points. The version and the usability flags are not reset here.
    for (int& n : g.def.count) n = 0;
    trace_log(2, "read_grid_def(): gridfile=%s\n", path);
    File fp(open_setting_file(path, kGridFileMax));
    if (!fp) return -1;
    char first[kLineSize];
    if (!read_line(fp.get(), first)) return 0;  // an empty file is an empty table
    if (std::strstr(first, kTaggedHead)) return read_tagged(path, fp.get(), g);
    if (std::strstr(first, kAttachedHead)) {
        // read_attached opens the file itself, whereas read_tagged goes on from this handle.
        fp.reset();
        return read_attached(path, g);
    }
    trace_log(1, "grid definition: invalid format%d\n", g.version);
    return -1;
}

// Indices outside the table are ignored, and any nonzero value is stored as 1. The index is the
// one add_point gave, that is, file order.
void set_grid_usable(int ch, int network, int index, int usable) {
    if (ch < 0 || ch >= CORR_CHANNELS || network < 0 || network >= GRID_NETWORKS || index < 0 ||
        index >= GRID_POINTS)
        return;
    cssr_grid().usable[ch][network][index] = usable ? 1 : 0;
}

// Indices outside the table read as not usable.
int grid_usable(int ch, int network, int index) {
    if (ch < 0 || ch >= CORR_CHANNELS || network < 0 || network >= GRID_NETWORKS || index < 0 ||
        index >= GRID_POINTS)
        return 0;
    return cssr_grid().usable[ch][network][index];
}

// A rover between the points 1, 2 and 3 of one network, with the fourth point closing the
// rectangle, gets count 4 and the bilinear matrix; see cssr_grid_test.cpp for the edges.
int get_grid(const nav_data_t* nav, double lat, double lon, grid_select_t* sel, const proc_options_t* opt) {
    CssrGrid& g = cssr_grid();
    trace_log(3, "get_grid: pos=%.3f %.3f n=%d\n", lat * kR2D, lon * kR2D, nav->n);
    if (g.version < 2 || nav->corr_mode != CORR_MODE_CSSR) {
        trace_log(2, "can't find nearby grid: rover pos=%3.3f %3.3f\n", lat * kR2D, lon * kR2D);
        return 0;
    }
    // sel->network is input and output: 0 searches all networks, and the chosen one is written
    // back below. A caller who reuses the structure therefore stays with that network until
    // setting it to 0 again.
    const int requested = sel->network;
    const int channels = opt->l6mrg ? 2 : 1;
    for (int ch = 0; ch < channels; ++ch) build_candidates(g, ch, lat, lon, requested);
    // The second channel wins only with strictly more candidates; at equal counts the first is
    // kept.
    const int ch = channels == 2 && g.ncand[1] > g.ncand[0] ? 1 : 0;
    const grid_candidate_t* c = g.cand[ch];
    const int n = g.ncand[ch];
    if (n == 0) {
        trace_log(2, "can't find nearby grid: rover pos=%3.3f %3.3f\n", lat * kR2D, lon * kR2D);
        return 0;
    }
    // Positions in the candidate list c, not point indices; they become indices at the end, when
    // sel is filled.
    int* s = g.selected;
    double weight[4] = {1.0, 0.0, 0.0, 0.0};
    int count = 1;
    s[0] = 0;
    // One point is enough when there are too few for a triangle, when the nearest belongs to a
    // network above 12, or when it lies within opt->gridsel metres.
    const bool single = n <= 2 || c[0].network > 12 || (opt->gridsel > 0 && c[0].dist <= opt->gridsel);
    if (!single) {
        // If the nearest point stands alone while the next two share another network, that network
        // is taken: for networks 5, 7, 7 the start is candidate 1 in network 7, but for 5, 7, 5 it
        // stays candidate 0 in network 5. The selected points must all come from one network.
        s[0] = c[1].network == c[2].network && c[1].network != c[0].network ? 1 : 0;
        const int net = c[s[0]].network;
        s[1] = -1;
        if (s[0] == 0 && c[1].network == net) {
            s[1] = 1;
        } else {
            for (int k = 2; k < n && s[1] < 0; ++k) {
                if (c[k].network == net) s[1] = k;
            }
        }
        if (s[1] < 0) {
            trace_log(2, "can't find second grid: network=%d\n", net);
        } else {
            double vs[2], vt[2], v[2];
            offset(c[s[0]], c[s[1]], vs);
            s[2] = -1;
            // The list is sorted, so the first hit is the nearest point of the network that is off
            // the line through the first two.
            for (int k = 1; k < n && s[2] < 0; ++k) {
                if (k == s[0] || c[k].network != net || c[k].index == c[s[1]].index) continue;
                offset(c[s[0]], c[k], v);
                if (!collinear(vs, v)) s[2] = k;
            }
            if (s[2] < 0) {
                trace_log(2, "can't find third grid: network=%d\n", net);
            } else {
                offset(c[s[0]], c[s[2]], vt);
                const grid_candidate_t &cs = c[s[1]], &ct = c[s[2]];
                s[3] = -1;
                for (int k = 1; k < n && s[3] < 0; ++k) {
                    const grid_candidate_t& f = c[k];
                    if (k == s[0] || f.network != net || f.index == cs.index || f.index == ct.index) continue;
                    offset(c[s[0]], f, v);
                    // A fourth point in line with the first and either neighbour cannot be the
                    // opposite corner of a rectangle.
                    if (collinear(vs, v) || collinear(vt, v)) continue;
                    // The opposite corner shares its longitude with one neighbour and its latitude
                    // with the other. With the first at 35.5/139.5 and neighbours at 35.5/140.0
                    // and 36.0/139.5, the point 36.0/140.0 fits.
                    if ((std::fabs(cs.lon - f.lon) < kRectangle && std::fabs(ct.lat - f.lat) < kRectangle) ||
                        (std::fabs(cs.lat - f.lat) < kRectangle && std::fabs(ct.lon - f.lon) < kRectangle))
                        s[3] = k;
                }
                if (s[3] >= 0) {
                    count = 4;
                    // Inverse-distance weights: 10, 20, 20 and 20 km give 0.4, 0.2, 0.2, 0.2. The
                    // interpolators use them for four points only when no matrix or offsets are
                    // passed; otherwise the bilinear surface takes their place.
                    double sum = 0.0;
                    for (int k = 0; k < 4; ++k) sum += 1.0 / c[s[k]].dist;
                    for (int k = 0; k < 4; ++k) weight[k] = (1.0 / c[s[k]].dist) / sum;
                } else {
                    trace_log(2, "can't find fourth grid: network=%d\n", net);
                    count = 3;
                    if (!plane_weights(c, s, lat, lon, weight)) {
                        // Points that span no plane serve no interpolation: the nearest alone.
                        trace_log(2, "calculation error of G inverse\n");
                        count = 1;
                        s[0] = 0;
                    }
                }
            }
        }
    }
    if (count == 4 && !bilinear_matrix(c, s, sel->Gmat)) {
        trace_log(2, "calculation error of G inverse\n");
        count = 1;
        s[0] = 0;
        // The inverse-distance weights have already replaced the initial 1, so it must be
        // restored; the other three are zeroed below because of the count.
        weight[0] = 1.0;
    }
    log_selection(g, c, s, count, weight, lat, lon);
    const grid_candidate_t& r = c[s[0]];
    // Offsets in degrees from the same first point that bilinear_matrix used as its origin;
    // another reference would evaluate the surface at the wrong place.
    sel->dgrid[0] = lat * kR2D - r.lat;
    sel->dgrid[1] = lon * kR2D - r.lon;
    sel->dgrid[2] = sel->dgrid[0] * sel->dgrid[1];
    sel->dgrid[3] = 1.0;
    if (sel->network == 0) sel->network = r.network;
    for (int k = 0; k < 4; ++k) {
        // Unused slots get index 0, which is also a valid point, so readers must go by count.
        sel->index[k] = k < count ? c[s[k]].index : 0;
        sel->weight[k] = k < count ? weight[k] : 0.0;
    }
    sel->count = count;
    return count;
}

// Turns the first record of a point's list into two ratios against the model's delays. The outputs
// are written only on success, and later records in the list are not looked at.
int trop_data(const trop_grid_point_t* rec, gnss_time_t time, double* hs_scale, double* wet_scale,
              double* acc, int, int* flag) {
    char ts[kTimeTextSize];
    trace_time_text(2, time, ts, 0);
    trace_log(4, "trop_data: %s\n", ts);
    if (!rec || rec->n < 1 || !rec->data) return 0;
    const trop_record_t& e = rec->data[0];
    const double tt = time_diff_seconds(time, e.time);
    // The age counts in both directions, so a record from the future is refused too; exactly 120 s
    // still passes.
    if (std::fabs(tt) > kMaxTropAge) {
        trace_log(2, "age of ssr trop error %s tt=%.0f\n", ts, tt);
        return 0;
    }
    const double pos[3] = {rec->lat * kD2R, rec->lon * kD2R, 0.0};
    // These model values are the divisors below. With a total of 2.40, a wet part of 0.10, zhd
    // 2.30 and zwd 0.08, the scales are 2.30 / 2.30 = 1.0 and 0.10 / 0.08 = 1.25.
    double zhd = 0.0, zwd = 0.0;
    if (mops_trop_delay(time, pos[0], 0.0, geoid_height(pos), &zhd, &zwd) != 0) return 0;
    if (e.total == CSSR_INVALID || e.wet == CSSR_INVALID) {
        trace_log(2, "invalid trop correction %s ztd=%.2f zwd=%.2f\n", ts, e.total, e.wet);
        return 0;
    }
    *hs_scale = (static_cast<double>(e.total) - e.wet) / zhd;
    *wet_scale = e.wet / zwd;
    *acc = e.acc;
    *flag = e.flag;
    return 1;
}

// The outputs are ordered wet before hs, the reverse of trop_data, so take care when passing them
// on. One failing point fails the whole call, because the weights and the matrix hold only for the
// complete selection.
int trop_grid_data(const nav_data_t* nav, const int* index, gnss_time_t time, int count, const double* weight,
                   const double* Gmat, const double* dgrid, double* wet_scale, double* hs_scale,
                   int* status) {
    if (count < 1 || count > 4 || !nav->trop) return 0;
    double hs[4], wet[4], acc;
    int flag[4];
    for (int k = 0; k < count; ++k) {
        if (!trop_data(&nav->trop[index[k]], time, &hs[k], &wet[k], &acc, index[k], &flag[k])) return 0;
    }
    *status = 0;
    // Status is 0 only if every point's flag is 1.
    for (int k = 0; k < count; ++k) {
        if (flag[k] != 1) *status = 1;
    }
    if (count == 1) {
        *hs_scale = hs[0];
        *wet_scale = wet[0];
    } else if (Gmat && dgrid && count == 4) {
        *hs_scale = surface(Gmat, dgrid, hs);
        *wet_scale = surface(Gmat, dgrid, wet);
    } else {
        *hs_scale = *wet_scale = 0.0;
        // Reached with two or three points, or with four when the matrix or the offsets are null.
        for (int k = 0; k < count; ++k) {
            *hs_scale += weight[k] * hs[k];
            *wet_scale += weight[k] * wet[k];
        }
    }
    return 1;
}

int stec_grid_data(const nav_data_t* nav, const int* index, gnss_time_t time, int sat, int count,
                   const double* weight, const double* Gmat, const double* dgrid, double* iono, double* rate,
                   double* var, int* flag) {
    if (count < 1 || count > 4 || !nav->stec) return 0;
    double v[4], r[4], q[4];
    *flag = 0;
    // The delay, rate and variance are written only after every point has delivered, but the flag
    // is cleared before the loop, so it changes even when the call fails.
    for (int k = 0; k < count; ++k) {
        stec_grid_point_t* gp = &nav->stec[index[k]];
        double rms = 0.0, aux = 0.0;
        int slip = 0;
        if (!stec_data(gp, time, sat, &v[k], &r[k], &rms, &aux, &slip)) {
            char ts[kTimeTextSize];
            trace_time_text(2, time, ts, 0);
            if (count == 1) {
                trace_log(2,
                          "stec_grid_data: single grid stec_data failed: time=%s sat=%2d grid_index=%d "
                          "pos=%.2f %.2f\n",
                          ts, sat, index[k], gp->lat, gp->lon);
            } else {
                trace_log(2,
                          "stec_grid_data: stec_data failed: time=%s sat=%2d grid_seq=%d/%d grid_index=%d "
                          "pos=%.2f %.2f\n",
                          ts, sat, k + 1, count, index[k], gp->lat, gp->lon);
            }
            return 0;
        }
        // Squared before interpolation, so variances and not deviations are combined: an rms of
        // 0.02 enters as 0.0004.
        q[k] = rms * rms;
        // A slip at one point marks the interpolated value as a whole.
        if (slip) *flag = 1;
    }
    if (count == 1) {
        *iono = v[0];
        *rate = r[0];
        *var = q[0];
    } else if (Gmat && dgrid && count == 4) {
        *iono = surface(Gmat, dgrid, v);
        *rate = surface(Gmat, dgrid, r);
        *var = surface(Gmat, dgrid, q);
    } else {
        *iono = *rate = *var = 0.0;
        for (int k = 0; k < count; ++k) {
            *iono += weight[k] * v[k];
            *rate += weight[k] * r[k];
            *var += weight[k] * q[k];
        }
    }
    return 1;
}

int add_stec_grid_entry(stec_grid_point_t* rec, gnss_time_t time, int sat, int flag, double iono, double rate,
                        double acc, double rms) {
    // A full list or one without storage drops the entry and still returns 1, so the result does
    // not tell whether it was stored; rec->n does.
    if (rec->n >= rec->nmax || !rec->data) return 1;
    stec_record_t& e = rec->data[rec->n++];
    e.time = time;
    e.sat = static_cast<uint8_t>(sat);
    e.slip = static_cast<uint8_t>(flag);
    e.iono = static_cast<float>(iono);
    e.rate = static_cast<float>(rate);
    // The acc argument is stored in the field aux, unlike in the troposphere adder, where aux and
    // acc each have their own field.
    e.aux = static_cast<float>(acc);
    e.rms = static_cast<float>(rms);
    e.valid = 1;
    return 1;
}

int add_trop_grid_entry(trop_grid_point_t* rec, gnss_time_t time, double wet, double total, double aux,
                        double acc, int flag) {
    // Same dropping rule as for STEC. As trop_data reads only the first record, entries appended
    // after it have no effect there until the list is emptied.
    if (rec->n >= rec->nmax || !rec->data) return 1;
    trop_record_t& e = rec->data[rec->n++];
    e.time = time;
    e.flag = flag;
    e.wet = static_cast<float>(wet);
    e.total = static_cast<float>(total);
    e.aux = static_cast<float>(aux);
    e.acc = static_cast<float>(acc);
    return 1;
}

}  // namespace korvane::clas
