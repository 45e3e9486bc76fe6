// Probe commands of the solution writers: one solution line for an ECEF position, printed as
// the writer wrote it (without its line end), in week-and-seconds form with blank separators.
#include <cstring>
#include <string>

#include "clas/base/gnss_time.h"
#include "clas/codecs/solution_out.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// "solline format degform height x y z bx by bz": format 0 llh, 2 enu; height 1 geodetic.
bool solline(const Args& a, std::string& out) {
    int format, degform, height;
    double v[6];
    if (a.size() != 9 || !arg_int(a[0], &format) || !arg_int(a[1], &degform) || !arg_int(a[2], &height))
        return out = "bad arguments", false;
    for (int i = 0; i < 6; i++)
        if (!arg_double(a[3 + i], &v[i])) return out = "bad arguments", false;
    sol_options_t opt{};
    opt.solformat = format;
    opt.degform = degform;
    opt.height = height;
    opt.timendec = 3;
    solution_t sol{};
    sol.time = gps_week_to_time(2300, 0.0);
    sol.stat = SOLQ_FIX;
    sol.ns = 10;
    std::memcpy(sol.rr, v, sizeof(double) * 3);
    char buff[kSolutionTextSize];
    const int n = outsols(buff, sizeof buff, &sol, v + 3, &opt);
    if (n <= 1) return out = "nothing written", false;
    out.assign(buff, static_cast<size_t>(n - 1));
    return true;
}

}  // namespace

const std::vector<Command>& solution_commands() {
    static const std::vector<Command> commands = {
        {"solline", "format degform height x y z bx by bz", solline},
    };
    return commands;
}

}  // namespace korvane::probe
