// Probe commands of the CLAS grid: the choice of grid points around a rover and the STEC
// interpolation to it. The grid of each command is the points it names (network 1, height 0,
// all usable on channel 0); each point carries one STEC entry of satellite 1 whose delay is the
// value given.
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/cssr/cssr_grid.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// grid_interp ROVER_LAT ROVER_LON (LAT LON VALUE)... (degrees) -> count, the four weights, the
// interpolated value (weights past count are 0).
bool grid_interp(const Args& a, std::string& out) {
    if (a.size() < 5 || (a.size() - 2) % 3 != 0 || (a.size() - 2) / 3 > GRID_POINTS) return bad(out);
    std::vector<double> v(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (!arg_double(a[i], &v[i])) return bad(out);
    }
    engine_state_reset();
    CssrGrid& g = cssr_grid();
    const int n = static_cast<int>((a.size() - 2) / 3);
    auto nav = std::make_unique<nav_data_t>();
    nav->corr_mode = CORR_MODE_CSSR;
    std::vector<stec_grid_point_t> points(GRID_POINTS);
    std::vector<stec_record_t> entries(GRID_POINTS);
    const gnss_time_t t = gps_week_to_time(2400, 345600.0);
    for (int i = 0; i < n; ++i) {
        g.def.pos[1][i][0] = v[2 + 3 * i];
        g.def.pos[1][i][1] = v[3 + 3 * i];
        g.def.pos[1][i][2] = 0.0;
        set_grid_usable(0, 1, i, 1);
        stec_grid_point_t& p = points[i];
        p = {v[2 + 3 * i], v[3 + 3 * i], 0.0, 0, 1, &entries[i]};
        add_stec_grid_entry(&p, t, 1, 0, v[4 + 3 * i], 0.0, 0.0, 0.0);
    }
    g.def.count[1] = n;
    nav->stec = points.data();
    proc_options_t opt{};
    grid_select_t sel{};
    const double d2r = 3.14159265358979323846 / 180.0;
    const int count = get_grid(nav.get(), v[0] * d2r, v[1] * d2r, &sel, &opt);
    double value = 0.0, rate = 0.0, var = 0.0;
    int flag = 0;
    if (count > 0 &&
        !stec_grid_data(nav.get(), sel.index, t, 1, count, sel.weight, count == 4 ? sel.Gmat : nullptr,
                        count == 4 ? sel.dgrid : nullptr, &value, &rate, &var, &flag))
        return bad(out, "interpolation failed");
    out = fmt::format("{}", count);
    put(out, sel.weight, 4);
    put(out, &value, 1);
    return true;
}

}  // namespace

const std::vector<Command>& grid_commands() {
    static const std::vector<Command> commands = {
        {"grid_interp", "ROVER_LAT ROVER_LON (LAT LON VALUE)...", grid_interp},
    };
    return commands;
}

}  // namespace korvane::probe
