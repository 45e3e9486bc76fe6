/*
 * Decides from options, satellite system and broadcast health whether data is used, and puts
 * observation sets in order. Both exclusion checks reject a negative svh first, then let
 * option_decision settle the matter, and read the health bits only when it returns -1. sortobs
 * works in place: it sorts, compacts the records and lowers n, then counts epochs over what is
 * left.
 */
#include "clas/src/obs_utilities.h"

#include <algorithm>
#include <cmath>

#include "clas/src/gnss_time.h"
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
    // Comes before the options, so a negative svh excludes even a satellite forced in with flag 2.
    if (svh < 0) return 1;
    if (const int d = option_decision(sat, opt); d >= 0) return d;
    // Clears bit 0: 0x01 becomes 0 and passes, 0x28 stays and excludes.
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
    // In slot order: svh 0x28 zeroes slots 0 and 1 and keeps slot 2.
    const int bits[FREQ_SLOTS] = {kQzsL1Unhealthy, kQzsL2Unhealthy, kQzsL5Unhealthy};
    if (!(svh & (bits[0] | bits[1] | bits[2]))) return 0;
    for (int f = 0; f < FREQ_SLOTS; f++) {
        if (svh & bits[f]) obs->L[f] = obs->P[f] = 0.0;
    }
    trace_log(3, "unhealthy qzss satellite: sat=%3d svh=%02X\n", obs->sat, svh);
    return 0;
}

int sortobs(obs_set_t* obs) {
    trace_log(3, "sortobs: nobs=%d\n", obs->n);
    if (obs->n <= 0) return 0;
    constexpr double kSameEpoch = 0.005;  // s
    std::stable_sort(obs->data, obs->data + obs->n, [](const obs_record_t& a, const obs_record_t& b) {
        const double tt = time_diff_seconds(a.time, b.time);
        if (std::fabs(tt) > kSameEpoch) return tt < 0.0;
        if (a.rcv != b.rcv) return a.rcv < b.rcv;
        return a.sat < b.sat;
    });
    // Compares each record with the last one kept; j never passes i, so no unread record is
    // overwritten.
    int j = 0;
    for (int i = 0; i < obs->n; i++) {
        const obs_record_t& o = obs->data[i];
        if (j > 0) {
            const obs_record_t& p = obs->data[j - 1];
            if (o.sat == p.sat && o.rcv == p.rcv && time_diff_seconds(o.time, p.time) == 0.0) continue;
        }
        obs->data[j++] = o;
    }
    obs->n = j;
    int epochs = 0;
    // Measured from the epoch's first record, not the previous one: times 0, 0.004 and 0.008 s in
    // that order give two epochs.
    for (int i = 0, first = 0; i < obs->n; i++) {
        if (i == 0 || time_diff_seconds(obs->data[i].time, obs->data[first].time) > kSameEpoch) {
            first = i;
            epochs++;
        }
    }
    return epochs;
}

}  // namespace korvane::clas
