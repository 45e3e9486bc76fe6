// Probe commands of the atmosphere models and the SBAS corrections. Times travel as GPS week
// and seconds of week; angles in radians; results with 17 significant digits. The SBAS
// commands work on one navigation data record that lives for the probe's run ("sbsclear"
// empties it).
#include <fmt/format.h>

#include <memory>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/codecs/sbas.h"
#include "clas/models/atmosphere.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// Arguments from a[first] on as doubles; false when any is not a number or the count differs.
bool doubles(const Args& a, size_t first, double* v, size_t n) {
    if (a.size() != first + n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (!arg_double(a[first + i], &v[i])) return false;
    }
    return true;
}

// WEEK TOW followed by n numbers.
bool timed(const Args& a, gnss_time_t* t, double* v, size_t n) {
    int week = 0;
    double tow = 0.0;
    if (a.size() < 2 || !arg_int(a[0], &week) || !arg_double(a[1], &tow)) return false;
    *t = gps_week_to_time(week, tow);
    return doubles(a, 2, v, n);
}

nav_data_t& sbas_nav() {
    static const std::unique_ptr<nav_data_t> nav = std::make_unique<nav_data_t>();
    return *nav;
}

// klobuchar WEEK TOW A0 A1 A2 A3 B0 B1 B2 B3 LAT LON H AZ EL -> delay
bool klobuchar_cmd(const Args& a, std::string& out) {
    gnss_time_t t;
    double v[13];
    if (!timed(a, &t, v, 13)) return bad(out);
    const double d = klobuchar_delay(t, v, v + 8, v + 11);
    put(out, &d, 1);
    return true;
}

// ionmapf LAT LON H AZ EL -> factor
bool ionmapf_cmd(const Args& a, std::string& out) {
    double v[5];
    if (!doubles(a, 0, v, 5)) return bad(out);
    const double f = iono_mapping_factor(v, v + 3);
    put(out, &f, 1);
    return true;
}

// pierce LAT LON H AZ EL RE HION -> factor lat lon h
bool pierce_cmd(const Args& a, std::string& out) {
    double v[7], posp[3];
    if (!doubles(a, 0, v, 7)) return bad(out);
    const double f = iono_pierce_point(v, v + 3, v[5], v[6], posp);
    put(out, &f, 1);
    put(out, posp, 3);
    return true;
}

// saast WEEK TOW LAT LON H AZ EL HUMI -> delay
bool saast_cmd(const Args& a, std::string& out) {
    gnss_time_t t;
    double v[6];
    if (!timed(a, &t, v, 6)) return bad(out);
    const double d = trop_delay_model(t, v, v + 3, v[5]);
    put(out, &d, 1);
    return true;
}

// mopsmet LAT DOY -> status P T e beta lambda
bool mopsmet_cmd(const Args& a, std::string& out) {
    double v[2], m[6] = {};
    if (!doubles(a, 0, v, 2)) return bad(out);
    m[0] = mops_met_params(v[0], v[1], &m[1], &m[2], &m[3], &m[4], &m[5]);
    put(out, m, 6);
    return true;
}

// mopstrop WEEK TOW LAT H GEOID -> status zhd zwd
bool mopstrop_cmd(const Args& a, std::string& out) {
    gnss_time_t t;
    double v[3], r[3] = {};
    if (!timed(a, &t, v, 3)) return bad(out);
    r[0] = mops_trop_delay(t, v[0], v[1], v[2], &r[1], &r[2]);
    put(out, r, 3);
    return true;
}

// tropmapf WEEK TOW LAT LON H AZ EL -> hydrostatic wet
bool tropmapf_cmd(const Args& a, std::string& out) {
    gnss_time_t t;
    double v[5], r[2] = {};
    if (!timed(a, &t, v, 5)) return bad(out);
    r[0] = tropmapf(t, v, v + 3, &r[1]);
    put(out, r, 2);
    return true;
}

// sbstrop WEEK TOW LAT LON H AZ EL -> delay variance
bool sbstrop_cmd(const Args& a, std::string& out) {
    gnss_time_t t;
    double v[5], r[2] = {};
    if (!timed(a, &t, v, 5)) return bad(out);
    r[0] = sbstropcorr(t, v, v + 3, &r[1]);
    put(out, r, 2);
    return true;
}

// sbsdecode WEEK TOW PRN W0..W7 (hex words) -> status week tow msg-hex
bool sbsdecode_cmd(const Args& a, std::string& out) {
    int week = 0, prn = 0;
    double tow = 0.0;
    if (a.size() != 11 || !arg_int(a[0], &week) || !arg_double(a[1], &tow) || !arg_int(a[2], &prn))
        return bad(out);
    uint32_t words[8];
    for (int i = 0; i < 8; ++i) {
        std::vector<unsigned char> b;
        if (!arg_hex(a[3 + i], &b) || b.size() != 4) return bad(out);
        words[i] = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    }
    sbas_msg_t msg{};
    const int stat = sbsdecodemsg(week ? gps_week_to_time(week, tow) : gnss_time_t{}, prn, words, &msg);
    out = fmt::format("{} {} {} {}", stat, msg.week, msg.tow, to_hex(msg.msg, 29));
    return true;
}

// sbsupdate WEEK TOW PRN MSG-HEX(29 bytes) -> result of sbsupdatecorr on the probe's record
bool sbsupdate_cmd(const Args& a, std::string& out) {
    sbas_msg_t msg{};
    std::vector<unsigned char> b;
    if (a.size() != 4 || !arg_int(a[0], &msg.week) || !arg_int(a[1], &msg.tow) || !arg_int(a[2], &msg.prn) ||
        !arg_hex(a[3], &b) || b.size() != 29) {
        return bad(out);
    }
    std::copy(b.begin(), b.end(), msg.msg);
    out = fmt::format("{}", sbsupdatecorr(&msg, &sbas_nav()));
    return true;
}

// sbsclear -> ok (empties the probe's SBAS record)
bool sbsclear_cmd(const Args& a, std::string& out) {
    if (!a.empty()) return bad(out);
    sbas_nav().sbas_corr = sbas_corr_t{};
    for (auto& band : sbas_nav().sbas_iono) band = sbas_iono_band_t{};
    out = "ok";
    return true;
}

// sbsmask -> iodp nsat tlat, then per mask entry: sat udre ai iodf prc rrc dt t0-tow
//            lcorr(iode dx dy dz vx vy vz af0 af1 t0-tow)
bool sbsmask_cmd(const Args& a, std::string& out) {
    if (!a.empty()) return bad(out);
    const sbas_corr_t& c = sbas_nav().sbas_corr;
    out = fmt::format("{} {} {}", c.iodp, c.nsat, c.tlat);
    for (int i = 0; i < c.nsat; ++i) {
        const sbas_sat_corr_t& s = c.sat[i];
        const sbas_fast_corr_t& f = s.fcorr;
        const sbas_long_corr_t& l = s.lcorr;
        out += fmt::format(" | {} {} {} {} {:.17g} {:.17g} {:.17g} {:.17g}", s.sat, f.udre, f.ai, f.iodf,
                           f.prc, f.rrc, f.dt, f.t0.time ? time_to_gps_week(f.t0, nullptr) : -1.0);
        out += fmt::format(" {} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g}",
                           l.iode, l.dpos[0], l.dpos[1], l.dpos[2], l.dvel[0], l.dvel[1], l.dvel[2], l.daf0,
                           l.daf1, l.t0.time ? time_to_gps_week(l.t0, nullptr) : -1.0);
    }
    return true;
}

// sbsband BAND -> iodi nigp, then lat lon give delay t0-tow per IGP
bool sbsband_cmd(const Args& a, std::string& out) {
    int band = 0;
    if (a.size() != 1 || !arg_int(a[0], &band) || band < 0 || band > 10) return bad(out);
    const sbas_iono_band_t& b = sbas_nav().sbas_iono[band];
    out = fmt::format("{} {}", b.iodi, b.nigp);
    for (int i = 0; i < b.nigp; ++i) {
        const sbas_igp_t& g = b.igp[i];
        out += fmt::format(" | {} {} {} {:.17g} {:.17g}", g.lat, g.lon, g.give, g.delay,
                           g.t0.time ? time_to_gps_week(g.t0, nullptr) : -1.0);
    }
    return true;
}

// sbssatcorr WEEK TOW SYS-LETTER PRN -> status dx dy dz dts var (from a zero position and clock)
bool sbssatcorr_cmd(const Args& a, std::string& out) {
    int week = 0, prn = 0;
    double tow = 0.0;
    if (a.size() != 4 || !arg_int(a[0], &week) || !arg_double(a[1], &tow) || !arg_int(a[3], &prn))
        return bad(out);
    const int sys = a[2] == "G" ? SYS_GPS : a[2] == "J" ? SYS_QZS : 0;
    const int sat = sat_index_from_prn(sys, prn);
    if (!sat) return bad(out, "no satellite");
    double rs[6] = {}, dts[2] = {}, var = 0.0;
    const int stat = sbssatcorr(gps_week_to_time(week, tow), sat, &sbas_nav(), rs, dts, &var);
    out = fmt::format("{}", stat);
    out += fmt::format(" {:.17g} {:.17g} {:.17g} {:.17g} {:.17g}", rs[0], rs[1], rs[2], dts[0], var);
    return true;
}

// sbsioncorr WEEK TOW LAT LON H AZ EL -> status delay variance
bool sbsioncorr_cmd(const Args& a, std::string& out) {
    gnss_time_t t;
    double v[5], r[2] = {};
    if (!timed(a, &t, v, 5)) return bad(out);
    const int stat = sbsioncorr(t, &sbas_nav(), v, v + 3, &r[0], &r[1]);
    out = fmt::format("{} {:.17g} {:.17g}", stat, r[0], r[1]);
    return true;
}

}  // namespace

const std::vector<Command>& atmosphere_commands() {
    static const std::vector<Command> commands = {
        {"klobuchar", "WEEK TOW A0 A1 A2 A3 B0 B1 B2 B3 LAT LON H AZ EL", klobuchar_cmd},
        {"ionmapf", "LAT LON H AZ EL", ionmapf_cmd},
        {"pierce", "LAT LON H AZ EL RE HION", pierce_cmd},
        {"saast", "WEEK TOW LAT LON H AZ EL HUMI", saast_cmd},
        {"mopsmet", "LAT DOY", mopsmet_cmd},
        {"mopstrop", "WEEK TOW LAT H GEOID", mopstrop_cmd},
        {"tropmapf", "WEEK TOW LAT LON H AZ EL", tropmapf_cmd},
        {"sbstrop", "WEEK TOW LAT LON H AZ EL", sbstrop_cmd},
        {"sbsdecode", "WEEK TOW PRN W0 W1 W2 W3 W4 W5 W6 W7", sbsdecode_cmd},
        {"sbsupdate", "WEEK TOW PRN MSG-HEX", sbsupdate_cmd},
        {"sbsclear", "", sbsclear_cmd},
        {"sbsmask", "", sbsmask_cmd},
        {"sbsband", "BAND", sbsband_cmd},
        {"sbssatcorr", "WEEK TOW SYS PRN", sbssatcorr_cmd},
        {"sbsioncorr", "WEEK TOW LAT LON H AZ EL", sbsioncorr_cmd},
    };
    return commands;
}

}  // namespace korvane::probe
