// Probe commands of the broadcast orbit models. Times travel as GPS week and seconds; a
// satellite as its system letter (G, E, J, C) and PRN. Results have 17 significant digits.
#include <fmt/format.h>

#include <memory>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/models/ephemeris.h"
#include "clas/models/geometry.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

int system_of_letter(const std::string& s) {
    if (s == "G") return SYS_GPS;
    if (s == "E") return SYS_GAL;
    if (s == "J") return SYS_QZS;
    if (s == "C") return SYS_CMP;
    return 0;
}

// satpos SYS PRN WEEK TOE TOC TWEEK TSEC A e i0 OMG0 omg M0 deln OMGd idot crc crs cuc cus cic
// cis f0 f1 f2 sva -> x y z vx vy vz dts ddts var svh (broadcast option, selection at the time).
// A satellite without an index here (BeiDou) goes straight to the Keplerian model and prints
// x y z dts var.
bool satpos_cmd(const Args& a, std::string& out) {
    if (a.size() != 26) return bad(out);
    const int sys = system_of_letter(a[0]);
    int prn = 0, week = 0, tweek = 0;
    double v[26] = {};
    if (!sys || !arg_int(a[1], &prn) || !arg_int(a[2], &week) || !arg_int(a[5], &tweek)) return bad(out);
    for (size_t i = 3; i < a.size(); ++i) {
        if (i == 5) continue;
        if (!arg_double(a[i], &v[i])) return bad(out);
    }
    broadcast_eph_t eph{};
    eph.iode = 1;
    eph.week = week;
    eph.toes = v[3];
    eph.toe = gps_week_to_time(week, v[3]);
    eph.toc = gps_week_to_time(week, v[4]);
    double* f[] = {&eph.A,    &eph.e,    &eph.i0,   &eph.OMG0, &eph.omg, &eph.M0,
                   &eph.deln, &eph.OMGd, &eph.idot, &eph.crc,  &eph.crs, &eph.cuc,
                   &eph.cus,  &eph.cic,  &eph.cis,  &eph.f0,   &eph.f1,  &eph.f2};
    for (int i = 0; i < 18; ++i) *f[i] = v[7 + i];
    eph.sva = static_cast<int>(v[25]);
    const gnss_time_t t = gps_week_to_time(tweek, v[6]);

    const int sat = sat_index_from_prn(sys, prn);
    if (!sat) {
        double rs[3], dts = 0.0, var = 0.0;
        if (!eph2pos_sys(t, &eph, sys, prn, rs, &dts, &var)) return bad(out, "no position");
        put(out, rs, 3);
        put(out, &dts, 1);
        put(out, &var, 1);
        return true;
    }
    eph.sat = sat;
    auto nav = std::make_unique<nav_data_t>();
    auto slots = std::make_unique<broadcast_eph_t[]>(SAT_COUNT);
    nav->eph = slots.get();
    nav->n = SAT_COUNT;
    for (int i = 0; i < SAT_COUNT; ++i) slots[i].iode = -1;
    slots[sat - 1] = eph;
    double rs[6], dts[2], var = 0.0;
    int svh = 0;
    if (!satpos(t, t, sat, EPHOPT_BRDC, nav.get(), rs, dts, &var, &svh)) return bad(out, "no position");
    put(out, rs, 6);
    put(out, dts, 2);
    put(out, &var, 1);
    out += fmt::format(" {}", svh);
    return true;
}

// satantoff SYS PRN WEEK SEC X Y Z LAM1 LAM2 O1X O1Y O1Z O2X O2Y O2Z -> dx dy dz sunx suny sunz:
// the offset with the given wavelengths and antenna offsets of the first and second frequency,
// and the Sun position it used.
bool satantoff_cmd(const Args& a, std::string& out) {
    if (a.size() != 15) return bad(out);
    const int sys = system_of_letter(a[0]);
    int prn = 0, week = 0;
    double v[15] = {};
    if (!sys || !arg_int(a[1], &prn) || !arg_int(a[2], &week)) return bad(out);
    for (size_t i = 3; i < a.size(); ++i) {
        if (!arg_double(a[i], &v[i])) return bad(out);
    }
    const int sat = sat_index_from_prn(sys, prn);
    if (!sat) return bad(out, "no satellite index");
    auto nav = std::make_unique<nav_data_t>();
    const int f2 = sys == SYS_GAL ? 2 : 1;
    nav->lam[sat - 1][0] = v[7];
    nav->lam[sat - 1][f2] = v[8];
    for (int i = 0; i < 3; ++i) {
        nav->pcvs[sat - 1].off[0][i] = v[9 + i];
        nav->pcvs[sat - 1].off[f2][i] = v[12 + i];
    }
    const gnss_time_t t = gps_week_to_time(week, v[3]);
    double dant[3], rsun[3];
    const double erp[3] = {};
    satantoff(t, v + 4, sat, nav.get(), dant);
    sunmoonpos(gpst_to_utc(t), erp, rsun, nullptr, nullptr);
    put(out, dant, 3);
    put(out, rsun, 3);
    return true;
}

// pephpos N STEP T X0 Y0 Z0 C0 ... -> x y z clock: precise orbit of GPS PRN 1 from N epochs
// STEP seconds apart (the first at GPS week 2400, 0 s) at T seconds after the first epoch.
bool pephpos_cmd(const Args& a, std::string& out) {
    int n = 0;
    double step = 0.0, t = 0.0;
    if (a.size() < 3 || !arg_int(a[0], &n) || n < 1 || n > 64 || a.size() != 3 + 4 * size_t(n) ||
        !arg_double(a[1], &step) || !arg_double(a[2], &t)) {
        return bad(out);
    }
    auto nav = std::make_unique<nav_data_t>();
    auto epochs = std::make_unique<peph_record_t[]>(n);
    for (int j = 0; j < n; ++j) {
        epochs[j].time = gps_week_to_time(2400, j * step);
        for (int k = 0; k < 4; ++k) {
            if (!arg_double(a[3 + 4 * j + k], &epochs[j].pos[0][k])) return bad(out);
        }
    }
    nav->peph = epochs.get();
    nav->ne = n;
    double rs[3], dts = 0.0;
    if (!pephpos(gps_week_to_time(2400, t), 1, nav.get(), rs, &dts, nullptr, nullptr))
        return bad(out, "no position");
    put(out, rs, 3);
    put(out, &dts, 1);
    return true;
}

}  // namespace

const std::vector<Command>& ephemeris_commands() {
    static const std::vector<Command> commands = {
        {"satpos",
         "SYS PRN WEEK TOE TOC TWEEK TSEC A e i0 OMG0 omg M0 deln OMGd idot crc crs cuc cus cic cis f0 f1 f2 "
         "sva",
         satpos_cmd},
        {"pephpos", "N STEP T X0 Y0 Z0 C0 ...", pephpos_cmd},
        {"satantoff", "SYS PRN WEEK SEC X Y Z LAM1 LAM2 O1X O1Y O1Z O2X O2Y O2Z", satantoff_cmd},
    };
    return commands;
}

}  // namespace korvane::probe
