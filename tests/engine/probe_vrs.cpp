// VRS-RTK filter helpers for vrs_oracle.py: the ratio thresholds, the double-difference covariance
// and integer ambiguity resolution on a small state.
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "clas/estimation/ratio_threshold.h"
#include "clas/ppprtk/vrs_rtk.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

bool doubles(const Args& a, size_t from, size_t count, std::vector<double>* v) {
    if (a.size() < from + count) return false;
    v->resize(count);
    for (size_t i = 0; i < count; i++) {
        if (!arg_double(a[from + i], &(*v)[i])) return false;
    }
    return true;
}

// ratio_thresholds -> the 6 × 60 table, row by row
bool thresholds(const Args& a, std::string& out) {
    if (!a.empty()) return bad(out);
    for (const auto& row : ratio_threshold_table) put(out, row, RATIO_THRESHOLD_MAX_AMB);
    return true;
}

// vrs_ddcov n nb(n) Ri(nv) Rj(nv) -> R (nv × nv)
bool ddcov_cmd(const Args& a, std::string& out) {
    int n = 0;
    if (a.empty() || !arg_int(a[0], &n) || n < 1 || a.size() < 1u + n) return bad(out);
    std::vector<int> nb(n);
    int nv = 0;
    for (int b = 0; b < n; b++) {
        if (!arg_int(a[1 + b], &nb[b]) || nb[b] < 0) return bad(out);
        nv += nb[b];
    }
    std::vector<double> Ri, Rj;
    if (a.size() != 1u + n + 2u * nv || !doubles(a, 1 + n, nv, &Ri) || !doubles(a, 1 + n + nv, nv, &Rj)) {
        return bad(out);
    }
    std::vector<double> R(static_cast<size_t>(nv) * nv);
    vrs::ddcov(nb.data(), n, Ri.data(), Rj.data(), nv, R.data());
    put(out, R.data(), nv * nv);
    return true;
}

// vrs_resamb ns aralpha x(3 + ns) P((3 + ns)²)
//   -> rc ratio bias(rc) x_fix(3 + ns) P_fix(3 × 3)
// A static single-frequency GPS state: position, then the phase biases of satellites 1..ns, all
// locked and high; the other 81 − ns biases are 0 and take no part.
bool resamb(const Args& a, std::string& out) {
    int ns = 0, aralpha = 0;
    if (a.size() < 2 || !arg_int(a[0], &ns) || !arg_int(a[1], &aralpha) || ns < 1 || ns > 20) return bad(out);
    const int m = 3 + ns;
    std::vector<double> xs, Ps;
    if (a.size() != 2u + m + static_cast<size_t>(m) * m || !doubles(a, 2, m, &xs) ||
        !doubles(a, 2 + m, m * m, &Ps)) {
        return bad(out);
    }
    auto rtk = std::make_unique<rtk_state_t>();
    rtk_state_t& r = *rtk;
    r.opt.armode = 1;
    r.opt.arthres[0] = 3.0;
    r.opt.aralpha = aralpha;
    r.opt.frequency = 1;
    const vrs::Layout l = vrs::layout(r.opt);
    r.nx = l.nx();
    r.n_fix = l.nr();
    std::vector<double> x(r.nx, 0.0), P(static_cast<size_t>(r.nx) * r.nx, 0.0), xa(r.n_fix),
        Pa(r.n_fix * r.n_fix);
    std::vector<int> index(m);
    for (int i = 0; i < m; i++) index[i] = i < 3 ? i : l.ib(i - 2, 0);
    for (int i = 0; i < m; i++) {
        x[index[i]] = xs[i];
        for (int j = 0; j < m; j++) P[index[i] + static_cast<size_t>(index[j]) * r.nx] = Ps[i + j * m];
    }
    r.x = x.data();
    r.P = P.data();
    r.x_fix = xa.data();
    r.P_fix = Pa.data();
    for (int s = 1; s <= ns; s++) {
        sat_status_t& ss = r.sat_status[s - 1];
        ss.sys = SYS_GPS;
        ss.vsat[0] = 1;
        ss.lock[0] = 1;
        ss.azel[1] = 1.0;
    }
    std::vector<double> bias(r.nx), xfix(r.nx);
    const int rc = vrs::resamb_LAMBDA(&r, bias.data(), xfix.data());
    out = fmt::format("{} {:.17g}", rc, r.sol.ratio);
    if (rc > 0) {
        out += " ";
        put(out, bias.data(), rc);
        for (int i = 0; i < m; i++) out += fmt::format(" {:.17g}", xfix[index[i]]);
        for (int i = 0; i < 9; i++) out += fmt::format(" {:.17g}", Pa[i]);
    }
    return true;
}

}  // namespace

const std::vector<Command>& vrs_commands() {
    static const std::vector<Command> commands = {
        {"ratio_thresholds", "", thresholds},
        {"vrs_ddcov", "n nb(n) Ri(nv) Rj(nv)", ddcov_cmd},
        {"vrs_resamb", "ns aralpha x(3+ns) P((3+ns)^2)", resamb},
    };
    return commands;
}

}  // namespace korvane::probe
