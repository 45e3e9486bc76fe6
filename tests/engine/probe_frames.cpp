// Probe commands of the coordinate frames, geometry models and geoid. Angles travel in radians
// unless a usage says degrees; times as UTC calendar fields. Results have 17 significant digits.
#include <fmt/format.h>

#include "clas/base/gnss_time.h"
#include "clas/models/frames.h"
#include "clas/models/geoid.h"
#include "clas/models/geometry.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;
using Vec = std::vector<double>;

// All arguments as numbers; false unless there are exactly count of them (any count when
// count is negative).
bool numbers(const Args& a, long count, Vec* v) {
    if (count >= 0 && static_cast<long>(a.size()) != count) return false;
    v->assign(a.size(), 0.0);
    for (size_t i = 0; i < a.size(); ++i) {
        if (!arg_double(a[i], &(*v)[i])) return false;
    }
    return true;
}

gnss_time_t utc_of(const Vec& v, size_t at) {
    const double ep[6] = {v[at], v[at + 1], v[at + 2], v[at + 3], v[at + 4], v[at + 5]};
    return calendar_to_time(ep);
}

bool pos2ecef(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 3, &v)) return bad(out);
    double r[3];
    geodetic_to_ecef(v.data(), r);
    return put(out, r, 3), true;
}

bool ecef2pos(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 3, &v)) return bad(out);
    double p[3];
    ecef_to_geodetic(v.data(), p);
    return put(out, p, 3), true;
}

bool ecef2enu(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 6, &v)) return bad(out);
    double e[3];
    ecef_to_local(v.data(), v.data() + 3, e);
    return put(out, e, 3), true;
}

bool enu2ecef(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 6, &v)) return bad(out);
    double r[3];
    local_to_ecef(v.data(), v.data() + 3, r);
    return put(out, r, 3), true;
}

bool covenu(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 12, &v)) return bad(out);
    double Q[9];
    ecef_cov_to_local(v.data(), v.data() + 3, Q);
    return put(out, Q, 9), true;
}

bool covecef(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 12, &v)) return bad(out);
    double P[9];
    local_cov_to_ecef(v.data(), v.data() + 3, P);
    return put(out, P, 9), true;
}

bool astargs(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 1, &v)) return bad(out);
    double f[5];
    astro_arguments(v[0], f);
    return put(out, f, 5), true;
}

bool precession(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 1, &v)) return bad(out);
    double P[9];
    precession_iau1976(v[0], P);
    return put(out, P, 9), true;
}

bool nutation(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 6, &v)) return bad(out);
    double d[2];
    nutation_iau1980(v[0], v.data() + 1, &d[0], &d[1]);
    return put(out, d, 2), true;
}

// eci2ecef Y M D h m s xp yp ut1-utc -> U (column-major) gmst
bool eci(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 9, &v)) return bad(out);
    double U[10];
    eci2ecef(utc_of(v, 0), v.data() + 6, U, &U[9]);
    return put(out, U, 10), true;
}

// sunmoon Y M D h m s xp yp ut1-utc -> sun (3) moon (3) gmst
bool sunmoon(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 9, &v)) return bad(out);
    double r[7];
    sunmoonpos(utc_of(v, 0), v.data() + 6, r, r + 3, r + 6);
    return put(out, r, 7), true;
}

// dop elmin az el az el ... -> GDOP PDOP HDOP VDOP
bool dop(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, -1, &v) || v.empty() || v.size() % 2 != 1) return bad(out);
    double d[4];
    dop_compute(static_cast<int>(v.size() / 2), v.data() + 1, v[0], d);
    return put(out, d, 4), true;
}

// geoid lat lon (degrees) -> undulation (m) on the built-in grid
bool geoid(const Args& a, std::string& out) {
    Vec v;
    if (!numbers(a, 2, &v)) return bad(out);
    const double pos[3] = {v[0] * 3.14159265358979323846 / 180.0, v[1] * 3.14159265358979323846 / 180.0, 0.0};
    const double h = geoid_height(pos);
    return put(out, &h, 1), true;
}

}  // namespace

const std::vector<Command>& frames_commands() {
    static const std::vector<Command> commands = {
        {"pos2ecef", "lat lon h", pos2ecef},
        {"ecef2pos", "x y z", ecef2pos},
        {"ecef2enu", "lat lon h x y z", ecef2enu},
        {"enu2ecef", "lat lon h e n u", enu2ecef},
        {"covenu", "lat lon h P(9)", covenu},
        {"covecef", "lat lon h Q(9)", covecef},
        {"astargs", "t", astargs},
        {"precession", "t", precession},
        {"nutation", "t l l' F D Omega", nutation},
        {"eci2ecef", "Y M D h m s xp yp ut1-utc", eci},
        {"sunmoon", "Y M D h m s xp yp ut1-utc", sunmoon},
        {"dop", "elmin az el ...", dop},
        {"geoid", "lat-deg lon-deg", geoid},
    };
    return commands;
}

}  // namespace korvane::probe
