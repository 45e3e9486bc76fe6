// Probe commands of the PPP-RTK filter's shared routines: the PDOP of the double-difference rows.
#include <memory>
#include <vector>

#include "clas/src/ppp_rtk.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// ppprtk_pdop_sd ELMASK M [LOWBYTE EL HX HY HZ]*M -> PDOP
// Row r pairs reference satellite 81 with satellite r + 1 (observation r, elevation EL, in use on
// slot 0); LOWBYTE is the pair code's low byte (0: phase of slot 0, 16: code, 1: phase of slot 1).
bool pdop_sd(const Args& a, std::string& out) {
    double elmask;
    int m;
    if (a.size() < 2 || !arg_double(a[0], &elmask) || !arg_int(a[1], &m) || m < 0 || m > 80 ||
        a.size() != 2u + 5u * m)
        return bad(out);
    auto rtk = std::make_unique<rtk_state_t>();
    rtk->nx = 3;
    rtk->opt.refdop = 1;
    std::vector<double> H(3 * m + 1), azel(2 * m + 2);
    std::vector<uint32_t> pair(m + 1);
    std::vector<obs_record_t> obs(m + 1);
    for (int r = 0; r < m; r++) {
        int low;
        double v[4];
        if (!arg_int(a[2 + 5 * r], &low)) return bad(out);
        for (int k = 0; k < 4; k++) {
            if (!arg_double(a[3 + 5 * r + k], &v[k])) return bad(out);
        }
        pair[r] = 81u << 16 | static_cast<uint32_t>(r + 1) << 8 | static_cast<uint32_t>(low);
        obs[r].sat = static_cast<uint8_t>(r + 1);
        azel[2 * r + 1] = v[0];
        rtk->sat_status[r].vsat[0] = 1;
        for (int k = 0; k < 3; k++) H[3 * r + k] = v[1 + k];
    }
    const double pdop = compute_pdop(rtk.get(), H.data(), azel.data(), pair.data(), obs.data(), elmask, m, m);
    return put(out, &pdop, 1), true;
}

}  // namespace

const std::vector<Command>& ppprtk_commands() {
    static const std::vector<Command> commands = {
        {"ppprtk_pdop_sd", "elmask m [lowbyte el hx hy hz]*m", pdop_sd},
    };
    return commands;
}

}  // namespace korvane::probe
