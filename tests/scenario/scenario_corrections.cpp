// The correction side: the networks' grid and the L6 stream of compact SSR messages carrying
// the simulated errors on the service's schedule.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "tests/scenario/cssr_messages.h"
#include "tests/scenario/l6_encoder.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_internal.h"

namespace korvane::scenario {

using namespace korvane::clas;
using namespace korvane::scenario::detail;

namespace {

// Rounds instead of truncating, so a time of week held as 172799.9999999 gives 172800 and not the
// second before.
int tow_of(gnss_time_t t) { return static_cast<int>(std::lround(time_to_gps_week(t, nullptr))); }

// What one correction cycle lists. Entry i of sats is the same satellite as entry i of listed, and
// the orbits, clocks, biases and atmosphere flags built later all follow that index.
struct CycleMask {
    MaskLayout layout;
    std::vector<ListedSat> listed;
    std::vector<int> sats;  // engine satellite numbers in list order
};

// Lists, system by system, the satellites that stand above the correction mask elevation at t0 as
// seen from the grid centre at zero height. The choice is made once for the whole cycle, so a
// satellite that sets during the cycle stays listed until the next one.
CycleMask build_cycle_mask(const ScenarioModel& m, gnss_time_t t0, int iod) {
    const ScenarioConfig& c = m.config();
    const double pos[3] = {m.centre_lat() * kDeg, m.centre_lon() * kDeg, 0.0};
    double rr[3];
    geodetic_to_ecef(pos, rr);
    CycleMask cm;
    cm.layout.epoch = tow_of(t0);
    cm.layout.udi = 5;
    cm.layout.iod = iod;
    for (int gid : {kGnssGps, kGnssGal, kGnssQzs}) {
        const int sys = gid == kGnssGal ? SYS_GAL : gid == kGnssQzs ? SYS_QZS : SYS_GPS;
        const std::vector<MaskSignal> sigs = mask_signals(sys);
        GnssBlock b;
        b.gnss_id = gid;
        // Signal index 0 is the top bit of the 16-bit mask: index 0 sets 0x8000 and index 2 sets
        // 0x2000.
        for (const MaskSignal& s : sigs) b.sig_mask |= static_cast<uint16_t>(1u << (15 - s.index));
        for (int sat : m.satellites()) {
            int prn = 0;
            if (sat_system_of(sat, &prn) != sys) continue;
            double rs[3], dts, e[3], azel[2];
            m.broadcast_state(sat, t0, rs, &dts);
            geometric_range(rs, rr, e);
            azimuth_elevation(pos, e, azel);
            if (azel[1] < c.correction_mask_elevation) continue;
            const int j = prn - first_prn(gid);
            // The satellite mask is 40 bits wide with the system's first PRN at bit 39, so the
            // fifth PRN (j = 4) sets bit 35. Cells are appended in the order of m.satellites()
            // instead, so both orders agree only while that list ascends by PRN within a system.
            b.sat_mask |= uint64_t{1} << (39 - j);
            const std::array<uint8_t, 3> codes = m.codes(sat);
            uint16_t cell = 0;
            for (size_t i = 0; i < sigs.size(); i++) {
                // The first signal takes the highest bit of the cell: with four signals, a
                // satellite that has only the first and the last gets 8 + 1 = 9.
                if (codes[sigs[i].slot]) cell |= static_cast<uint16_t>(1u << (sigs.size() - 1 - i));
            }
            b.cells.push_back(cell);
        }
        if (b.sat_mask == 0) continue;
        // All signals present is the low sigs.size() bits set, 7 for three signals. Cell masks are
        // kept only if at least one satellite differs from that; otherwise the flag is off and the
        // list is emptied.
        const uint16_t all = static_cast<uint16_t>((1u << sigs.size()) - 1);
        b.cell_flag = std::any_of(b.cells.begin(), b.cells.end(), [&](uint16_t x) { return x != all; });
        if (!b.cell_flag) b.cells.clear();
        cm.layout.blocks.push_back(b);
    }
    cm.listed = list_sats(cm.layout);
    for (const ListedSat& l : cm.listed) {
        const int sys = l.gnss_id == kGnssGal ? SYS_GAL : l.gnss_id == kGnssQzs ? SYS_QZS : SYS_GPS;
        cm.sats.push_back(sat_index_from_prn(sys, l.prn));
    }
    return cm;
}

// Slots of a listed satellite's signals in list order.
std::vector<int> signal_slots(const ScenarioModel& m, int sat) {
    // Applies the same test, a nonzero code in the signal's slot, and the same signal order as the
    // cell masks in build_cycle_mask. The bias lists built from these slots therefore have one
    // entry per set cell bit.
    std::vector<int> out;
    const std::array<uint8_t, 3> codes = m.codes(sat);
    for (const MaskSignal& s : mask_signals(sat_system_of(sat, nullptr))) {
        if (codes[s.slot]) out.push_back(s.slot);
    }
    return out;
}

// Gives the orbit error in two forms: u receives the values as simulated, while the returned
// OrbitSat holds them as scaled message integers. The limits allow about 26.2 on each axis (16383
// * 0.0016 and 4095 * 0.0064). There must be a broadcast ephemeris for sat at t, as its iode is
// read straight from the pointer.
OrbitSat orbit_fields(const ScenarioModel& m, int sat, gnss_time_t t, OrbitUpdate& u) {
    double rac[3], c0;
    m.errors(sat, t, rac, &c0);
    u.sat = sat;
    u.time = t;
    u.iode = m.broadcast(sat, t)->iode;
    for (int i = 0; i < 3; i++) u.rac[i] = rac[i];
    u.clock = c0;
    return OrbitSat{u.iode, clamp_int(rac[0] / 0.0016, -16383, 16383),
                    clamp_int(rac[1] / 0.0064, -4095, 4095), clamp_int(rac[2] / 0.0064, -4095, 4095)};
}

int clock_field(double c0) { return clamp_int(c0 / 0.0016, -16383, 16383); }

}  // namespace

// The atmospheric message of one network for one update: troposphere (hydrostatic polynomial,
// wet residuals) and STEC (bilinear polynomial, residuals) at the network's grid points, from
// the truth fields at time t. The engine's atmospheric decoders are not here yet, so nothing in
// the tests reads these back through the engine; they follow the message layout.
CssrMessage atmosphere_message(const ScenarioModel& m, const CssrHead& h, int network,
                               const std::vector<GridSite>& points, const std::vector<int>& listed_sats,
                               gnss_time_t t) {
    AtmosSpec a;
    a.trop_avail = 3;
    a.stec_avail = 3;
    a.network = network;
    a.ngrid = static_cast<int>(points.size());
    a.trop_qi = 9;
    a.trop_type = 2;
    a.trop_residual_size = 1;
    // Grid point 0 is the origin of both polynomials, so points must not be empty.
    const double lat0 = points[0].lat, lon0 = points[0].lon;
    // Troposphere: hydrostatic from the polynomial, its misfit moved into the wet residual so
    // that the total zenith delay is right within the residual's resolution.
    std::vector<double> H, W;
    for (const GridSite& p : points) {
        const double pos[3] = {p.lat * kDeg, p.lon * kDeg, 0.0};
        double zhd, zwd;
        m.zenith_delays(t, pos, &zhd, &zwd);
        H.push_back(zhd);
        W.push_back(zwd);
    }
    const int cols = m.config().grid_cols;
    const double sp = m.config().grid_spacing;
    // Neighbours of point 0 in a list that runs row by row, as make_grid orders it: the next point
    // is one step in longitude, and cols points on is one step in latitude. With three columns
    // they are points 1 and 3, and the diagonal one is 4. A list too short to hold the diagonal
    // point gets only the constant term.
    const size_t n01 = static_cast<size_t>(cols), n10 = 1, n11 = static_cast<size_t>(cols) + 1;
    const bool square = points.size() > n11;
    a.t00 = clamp_int((H[0] - 2.3) / 0.004, -255, 255);
    a.t01 = square ? clamp_int((H[n01] - H[0]) / sp / 0.002, -63, 63) : 0;
    a.t10 = square ? clamp_int((H[n10] - H[0]) / sp / 0.002, -63, 63) : 0;
    // The mixed difference of the four corners leaves just the dp * dl part, since the constant
    // and both slopes cancel out.
    a.t11 = square ? clamp_int((H[n11] - H[n10] - H[n01] + H[0]) / (sp * sp) / 0.001, -63, 63) : 0;
    std::vector<double> wet;
    for (size_t g = 0; g < points.size(); g++) {
        const double dp = points[g].lat - lat0, dl = points[g].lon - lon0;
        // Evaluated from the integers already scaled and limited, not from the fitted values, so
        // whatever the encoding loses ends up in the wet residual below.
        const double Henc =
            2.3 + a.t00 * 0.004 + a.t01 * 0.002 * dp + a.t10 * 0.002 * dl + a.t11 * 0.001 * dp * dl;
        wet.push_back(W[g] + H[g] - Henc);
    }
    const double wmin = *std::min_element(wet.begin(), wet.end());
    // The offset is rounded down so that the residuals start at or above zero unless the 0 to 15
    // limit applies. A smallest value of 0.137 gives floor(6.85) = 6, thus 0.12, and leaves 0.017
    // to be sent in steps of 0.004.
    a.trop_offset = std::clamp(static_cast<int>(std::floor(wmin / 0.02)), 0, 15);
    for (double w : wet) a.trop_residual.push_back(clamp_int((w - a.trop_offset * 0.02) / 0.004, -127, 127));

    // STEC: the field is bilinear, so the polynomial about grid point 0 carries it and the
    // residuals take up the coefficients' rounding.
    static constexpr double kResScale[4] = {0.04, 0.12, 0.16, 0.24};
    // Largest residual count for each size; times the scale above, the sizes reach 0.28, 0.84, 2.4
    // and 15.12.
    static constexpr int kResMax[4] = {7, 7, 15, 63};
    int kept = 0;
    for (int sat : listed_sats) {
        // The mask gets one flag per listed satellite, while a.sats gets an entry only for those
        // taken. Unknown satellites (number 0 or less) and those after the 32nd taken are flagged
        // false.
        const bool take = sat > 0 && kept < 32;
        a.mask.push_back(take);
        if (!take) continue;
        ++kept;
        const double v00 = m.stec(sat, t, lat0, lon0);
        // The samples lie exactly one degree from the origin, so plain differences are already the
        // slopes per degree. In the names v10 is the step in latitude, which feeds c01, and v01
        // the step in longitude, which feeds c10.
        const double v10 = m.stec(sat, t, lat0 + 1.0, lon0), v01 = m.stec(sat, t, lat0, lon0 + 1.0);
        const double v11 = m.stec(sat, t, lat0 + 1.0, lon0 + 1.0);
        AtmosSat s;
        s.poly.qi = 9;
        s.poly.type = 2;
        s.poly.c00 = clamp_int(v00 / 0.05, -8191, 8191);
        s.poly.c01 = clamp_int((v10 - v00) / 0.02, -2047, 2047);
        s.poly.c10 = clamp_int((v01 - v00) / 0.02, -2047, 2047);
        s.poly.c11 = clamp_int((v11 - v10 - v01 + v00) / 0.02, -511, 511);
        std::vector<double> rest;
        for (const GridSite& p : points) {
            const double dp = p.lat - lat0, dl = p.lon - lon0;
            const double P = s.poly.c00 * 0.05 + s.poly.c01 * 0.02 * dp + s.poly.c10 * 0.02 * dl +
                             s.poly.c11 * 0.02 * dp * dl;
            rest.push_back(m.stec(sat, t, p.lat, p.lon) - P);
        }
        double worst = 0.0;
        for (double r : rest) worst = std::max(worst, std::fabs(r));
        // Starts at the coarsest size and takes the first one that holds the worst residual. For a
        // worst of 0.5, size 0 would need 12.5 steps and fails, and size 1 needs about 4.2 of its
        // 7 and is chosen. If none fits, size 3 stays and the values are limited to its range.
        s.residual_size = 3;
        for (int k = 0; k < 4; k++) {
            if (worst / kResScale[k] <= kResMax[k]) {
                s.residual_size = k;
                break;
            }
        }
        for (double r : rest) {
            const int mx = kResMax[s.residual_size];
            s.residual.push_back(clamp_int(r / kResScale[s.residual_size], -mx, mx));
        }
        a.sats.push_back(s);
    }
    return build_atmos(h, a);
}

namespace detail {

// Points come out network by network and row by row, with latitude rising by row and longitude by
// column. atmosphere_message finds its neighbours by this order, so the loops must not be swapped.
std::vector<GridSite> make_grid(const ScenarioModel& m) {
    const ScenarioConfig& c = m.config();
    std::vector<GridSite> grid;
    for (size_t k = 0; k < c.networks.size(); k++) {
        for (int i = 0; i < c.grid_rows; i++) {
            for (int j = 0; j < c.grid_cols; j++) {
                GridSite p;
                p.network = c.networks[k];
                p.lat = m.centre_lat() + c.grid_offset[0] + (i - c.grid_rows / 2 + 0.5) * c.grid_spacing;
                // Each further network is moved east by its full width, so networks lie side by
                // side without shared points. With four columns, network 0 spans -1.5 to 1.5
                // spacings and network 1 starts at 2.5.
                p.lon = m.centre_lon() + c.grid_offset[1] +
                        (j - c.grid_cols / 2 + 0.5 + static_cast<double>(k) * c.grid_cols) * c.grid_spacing;
                grid.push_back(p);
            }
        }
    }
    return grid;
}

// Walks the run cycle by cycle and step by step. Each step packs its messages into one subframe,
// appends that to the L6 stream and records the simulated values behind it in out.updates.
// out.grid must be filled beforehand, because the atmosphere messages take their points from it.
void build_corrections(const ScenarioModel& m, Scenario& out) {
    const ScenarioConfig& c = m.config();
    // Starting on a cycle boundary at or before c.start means that the first subframe carries a
    // mask, without which later steps could not be read.
    const double t_start = std::floor(seconds(c.start) / kCycle) * kCycle;
    const double t_end = seconds(c.start) + c.duration;
    L6Header header;
    header.prn = c.l6_prn;
    header.vendor = 5;
    header.facility = c.facility;
    header.pattern = 1;
    int iod = 0;
    std::vector<int> last_sats;
    for (double tc = t_start; tc <= t_end; tc += kCycle) {
        const gnss_time_t t0 = at_seconds(tc);
        CycleMask cm = build_cycle_mask(m, t0, iod);
        // A changed satellite list gets a new issue number, wrapping from 15 to 0, so that
        // messages can be tied to the mask they were built on. The layout was built with the old
        // number and has to be updated before build_mask encodes it.
        if (!last_sats.empty() && cm.sats != last_sats) {
            iod = (iod + 1) % 16;
            cm.layout.iod = iod;
        }
        last_sats = cm.sats;
        // Messages other than the mask give their epoch as seconds from the start of the hour: a
        // time of week of 176430 has the base 176400 and yields 30.
        const int hour_base = cm.layout.epoch / 3600 * 3600;
        const size_t n = cm.listed.size();
        for (int j = 0; j < static_cast<int>(kCycle / kClockStep); j++) {
            const gnss_time_t ts = time_add_seconds(t0, j * kClockStep);
            CssrHead h;
            h.epoch = tow_of(ts) - hour_base;
            h.iod = iod;
            std::vector<CssrMessage> msgs;
            std::vector<OrbitSat> orbits;
            std::vector<int> clocks;
            std::vector<OrbitUpdate> ups(n);
            for (size_t i = 0; i < n; i++) {
                orbits.push_back(orbit_fields(m, cm.sats[i], ts, ups[i]));
                clocks.push_back(clock_field(ups[i].clock));
            }
            // The mask leads the first step of a cycle, since the messages after it give their
            // values purely in its satellite and signal order. h is shared by all builds of the
            // step, so udi is set again wherever the interval changes.
            if (j == 0) {
                h.udi = 5;
                msgs.push_back(build_mask(cm.layout));
                msgs.push_back(build_orbit(h, cm.listed, orbits));
                std::vector<std::vector<int>> cb;
                std::vector<std::vector<PhaseBias>> pb;
                for (size_t i = 0; i < n; i++) {
                    cb.emplace_back();
                    pb.emplace_back();
                    for (int slot : signal_slots(m, cm.sats[i])) {
                        cb.back().push_back(clamp_int(m.code_bias(cm.sats[i], slot) / 0.02, -1023, 1023));
                        pb.back().push_back(
                            {clamp_int(m.phase_bias(cm.sats[i], slot) / 0.001, -16383, 16383), 0});
                    }
                }
                msgs.push_back(build_code_bias(h, cm.listed, cb));
                msgs.push_back(build_phase_bias(h, cm.listed, pb));
                msgs.push_back(build_ura(h, std::vector<int>(n, 0x0A)));
            }
            h.udi = 2;
            msgs.push_back(build_clock(h, clocks));
            // Network orbit and clock: the orbit with the cycle, the clock every 5 seconds.
            for (size_t k = 0; k < c.networks.size() && static_cast<int>(k) < c.combined_networks; k++) {
                const int net = c.networks[k];
                Network nw{true, net, std::vector<bool>(n, true)};
                std::vector<ComboSat> v;
                for (size_t i = 0; i < n; i++) v.push_back({orbits[i], clocks[i]});
                h.udi = j == 0 ? 5 : 2;
                msgs.push_back(build_combo(h, cm.listed, j == 0, true, nw, v));
            }
            if (c.combined_bias && j == 2) {
                std::vector<std::vector<SignalBias>> v;
                for (size_t i = 0; i < n; i++) {
                    v.emplace_back();
                    for (int slot : signal_slots(m, cm.sats[i])) {
                        v.back().push_back({clamp_int(m.code_bias(cm.sats[i], slot) / 0.02, -1023, 1023),
                                            clamp_int(m.phase_bias(cm.sats[i], slot) / 0.001, -16383, 16383),
                                            0});
                    }
                }
                h.udi = 5;
                msgs.push_back(build_bias(h, cm.listed, true, true,
                                          {true, c.networks[0], std::vector<bool>(n, true)}, v));
            }
            for (size_t k = 0; k < c.networks.size(); k++) {
                // Networks take turns over steps 1 to 5, which keeps the atmosphere out of the
                // already full step 0 and spreads the load: index 0 goes at step 1, index 4 at
                // step 5 and index 5 at step 1 again.
                if (1 + static_cast<int>(k % 5) != j) continue;
                const double since = clas::time_diff_seconds(ts, c.start);
                // The gap counts from c.start and includes its first second but not its end. A
                // negative start turns it off.
                if (c.atmosphere_gap_from >= 0.0 && since >= c.atmosphere_gap_from &&
                    since < c.atmosphere_gap_to)
                    continue;
                std::vector<GridSite> pts;
                for (const GridSite& p : out.grid)
                    if (p.network == c.networks[k]) pts.push_back(p);
                h.udi = 5;
                msgs.push_back(atmosphere_message(m, h, c.networks[k], pts, cm.sats, ts));
            }
            const std::optional<BitWriter> bits = pack_subframe(msgs);
            if (!bits) throw std::runtime_error("corrections of one 5-second step do not fit an L6 subframe");
            // Recorded before the bytes are appended, so the offset is that of the subframe's
            // first byte in out.l6.
            out.subframes.push_back({ts, out.l6.size()});
            const std::vector<uint8_t> bytes = l6_subframe(header, *bits);
            out.l6.insert(out.l6.end(), bytes.begin(), bytes.end());
            if (c.second_facility >= 0) {
                // The other facility sends the same corrections from its own satellite.
                L6Header other = header;
                other.prn = c.second_l6_prn;
                other.facility = c.second_facility;
                other.pattern = c.second_pattern;
                const std::vector<uint8_t> more = l6_subframe(other, *bits);
                out.l6_second.insert(out.l6_second.end(), more.begin(), more.end());
            }
            // One entry per satellite without a network set here, then one per combined network
            // with the same values. Orbits are marked only at step 0, although ups holds them for
            // each step, because only that step sends them.
            for (size_t i = 0; i < n; i++) {
                OrbitUpdate u = ups[i];
                u.has_orbit = j == 0;
                u.has_clock = true;
                out.updates.push_back(u);
                for (size_t k = 0; k < c.networks.size() && static_cast<int>(k) < c.combined_networks; k++) {
                    u.network = c.networks[k];
                    out.updates.push_back(u);
                }
            }
        }
    }
}

}  // namespace detail

std::string grid_file_text(const std::vector<GridSite>& grid) {
    std::string out = "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n";
    int last = -1, no = 0;
    char line[128];
    for (const GridSite& p : grid) {
        // Numbers restart at 1 when the network changes, so the points of a network must stand
        // together in the list.
        no = p.network == last ? no + 1 : 1;
        last = p.network;
        std::snprintf(line, sizeof line, "%2d %3d %13.8f %14.8f %8.3f\n", p.network, no, p.lat, p.lon, 0.0);
        out += line;
    }
    return out;
}

}  // namespace korvane::scenario
