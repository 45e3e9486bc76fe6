#include "clas/src/obs_utilities.h"

#include "clas/src/numbering.h"
#include "clas/src/trace.h"

namespace korvane::clas {
namespace {

constexpr int kQzsL1Unhealthy = 0x20, kQzsL2Unhealthy = 0x08, kQzsL5Unhealthy = 0x04;

// -1 when the options leave the decision to health, else the result.
int option_decision(int sat, const proc_options_t* opt) {
    if (!opt) return -1;
    const int flag = sat >= 1 && sat <= SAT_COUNT ? opt->exsats[sat - 1] : 0;
    if (flag == 1) return 1;
    if (flag == 2) return 0;  // forced in, whatever the health
    return (sat_system_of(sat, nullptr) & opt->navsys) ? -1 : 1;
}

}  // namespace

int sat_excluded(int sat, int svh, const proc_options_t* opt) {
    if (svh < 0) return 1;
    if (const int d = option_decision(sat, opt); d >= 0) return d;
    if (sat_system_of(sat, nullptr) == SYS_QZS) svh &= 0xFE;
    if (svh) {
        trace_log(3, "unhealthy satellite: sat=%3d svh=%02X\n", sat, svh);
        return 1;
    }
    return 0;
}

int obs_sat_excluded(obs_record_t* obs, int svh, const proc_options_t* opt) {
    if (svh < 0) return 1;
    if (const int d = option_decision(obs->sat, opt); d >= 0) return d;
    if (svh && sat_system_of(obs->sat, nullptr) != SYS_QZS) {
        trace_log(3, "unhealthy satellite: sat=%3d svh=%02X\n", obs->sat, svh);
        return 1;
    }
    const int bits[FREQ_SLOTS] = {kQzsL1Unhealthy, kQzsL2Unhealthy, kQzsL5Unhealthy};
    if (!(svh & (bits[0] | bits[1] | bits[2]))) return 0;
    for (int f = 0; f < FREQ_SLOTS; f++) {
        if (svh & bits[f]) obs->L[f] = obs->P[f] = 0.0;
    }
    trace_log(3, "unhealthy qzss satellite: sat=%3d svh=%02X\n", obs->sat, svh);
    return 0;
}

}  // namespace korvane::clas
