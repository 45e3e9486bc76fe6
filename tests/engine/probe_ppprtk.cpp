// Probe commands of the PPP-RTK filter's shared routines: the PDOP of the double-difference rows
// and the integer ambiguity resolution of one epoch.
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/ppprtk/ppp_rtk.h"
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

// ppprtk_resamb ns aralpha x(3 + ns) P((3 + ns)², by columns)
//   -> rc ratio bias(rc) x_fix(3) P_fix(3 × 3) xa-biases(ns)
// The PPP-RTK layout on one frequency without ionosphere or troposphere states: the position,
// then the phase biases of GPS satellites 1..ns (locked, high); the other biases are 0.
bool resamb(const Args& a, std::string& out) {
    int ns = 0, aralpha = 0;
    if (a.size() < 2 || !arg_int(a[0], &ns) || !arg_int(a[1], &aralpha) || ns < 1 || ns > 20) return bad(out);
    const int m = 3 + ns;
    if (a.size() != 2u + m + static_cast<size_t>(m) * m) return bad(out);
    std::vector<double> v(m + static_cast<size_t>(m) * m);
    for (size_t i = 0; i < v.size(); i++) {
        if (!arg_double(a[2 + i], &v[i])) return bad(out);
    }
    resetsysopts();
    proc_options_t opt;
    getsysopts(&opt, nullptr, nullptr);
    opt.posmode = PMODE_PPP_RTK;
    opt.frequency = 1;
    opt.ionoopt = IONOOPT_OFF;
    opt.tropopt = TROPOPT_OFF;
    opt.armode = 1;
    opt.aralpha = aralpha;
    opt.arminamb = 0;
    auto rtk = std::make_unique<rtk_state_t>();
    rtkinitppprtk(rtk.get(), &opt);
    const int nx = rtk->nx;
    std::vector<int> index(m);
    for (int i = 0; i < m; i++) index[i] = i < 3 ? i : bias_index(&rtk->opt, i - 2, 0);
    for (int i = 0; i < m; i++) {
        rtk->x[index[i]] = v[i];
        for (int j = 0; j < m; j++) rtk->P[index[i] + static_cast<size_t>(index[j]) * nx] = v[m + i + j * m];
    }
    for (int s = 1; s <= ns; s++) {
        sat_status_t& ss = rtk->sat_status[s - 1];
        ss.sys = SYS_GPS;
        ss.vsat[0] = 1;
        ss.lock[0] = 1;
        ss.azel[1] = 1.0;
    }
    std::vector<double> bias(nx), xa(nx);
    const int rc = resamb_LAMBDA(rtk.get(), bias.data(), xa.data());
    out = fmt::format("{} {:.17g}", rc, rtk->sol.ratio);
    if (rc > 0) {
        out += " ";
        put(out, bias.data(), rc);
        for (int i = 0; i < 3; i++) out += fmt::format(" {:.17g}", rtk->x_fix[i]);
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) out += fmt::format(" {:.17g}", rtk->P_fix[i + j * rtk->n_fix]);
        }
        for (int i = 3; i < m; i++) out += fmt::format(" {:.17g}", xa[index[i]]);
    }
    rtkfreeppprtk(rtk.get());
    return true;
}

}  // namespace

const std::vector<Command>& ppprtk_commands() {
    static const std::vector<Command> commands = {
        {"ppprtk_pdop_sd", "elmask m [lowbyte el hx hy hz]*m", pdop_sd},
        {"ppprtk_resamb", "ns aralpha x(3+ns) P((3+ns)^2)", resamb},
    };
    return commands;
}

}  // namespace korvane::probe
