/*
 * Prepares observations for processing: screens satellites, sorts and thins records, smooths
 * pseudoranges, and also sets code priorities and looks up a reference position. Both exclusion
 * checks put the options before satellite health through option_decision. csmooth follows the
 * records in array order, so they must already be in time order, as sortobs leaves them. Those two
 * rewrite the caller's set in place, while setcodepri changes the shared engine state.
 */
#include "clas/models/obs_utilities.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"

namespace korvane::clas {
namespace {

constexpr int kQzsL1Unhealthy = 0x20, kQzsL2Unhealthy = 0x08, kQzsL5Unhealthy = 0x04;

// -1 when the options leave the decision to health, else the result.
int option_decision(int sat, const proc_options_t* opt) {
    if (!opt) return -1;
    // A satellite number out of range gets flag 0 instead of indexing exsats. Flags 1 and 2 both
    // take precedence over the navsys mask tested last.
    const int flag = sat >= 1 && sat <= SAT_COUNT ? opt->exsats[sat - 1] : 0;
    if (flag == 1) return 1;
    if (flag == 2) return 0;  // forced in, whatever the health
    return (sat_system_of(sat, nullptr) & opt->navsys) ? -1 : 1;
}

}  // namespace

int sat_excluded(int sat, int svh, const proc_options_t* opt) {
    // Tested before the options, so a negative health value excludes even a satellite that is
    // forced in.
    if (svh < 0) return 1;
    if (const int d = option_decision(sat, opt); d >= 0) return d;
    // For QZSS the lowest health bit is ignored: 0x01 becomes 0 and is accepted, 0x21 becomes 0x20
    // and is excluded.
    if (sat_system_of(sat, nullptr) == SYS_QZS) svh &= 0xFE;
    if (svh) {
        trace_log(3, "unhealthy satellite: sat=%3d svh=%02X\n", sat, svh);
        return 1;
    }
    return 0;
}

int obs_sat_excluded(obs_record_t* obs, int svh, const proc_options_t* opt) {
    if (svh < 0) return 1;
    // A satellite forced in returns here, so its measurements are not cleared below.
    if (const int d = option_decision(obs->sat, opt); d >= 0) return d;
    if (svh && sat_system_of(obs->sat, nullptr) != SYS_QZS) {
        trace_log(3, "unhealthy satellite: sat=%3d svh=%02X\n", obs->sat, svh);
        return 1;
    }
    const int bits[FREQ_SLOTS] = {kQzsL1Unhealthy, kQzsL2Unhealthy, kQzsL5Unhealthy};
    if (!(svh & (bits[0] | bits[1] | bits[2]))) return 0;
    for (int f = 0; f < FREQ_SLOTS; f++) {
        // Zero stands for "no measurement". A health value of 0x28 clears the first two slots and
        // keeps the third, and the satellite itself stays in use.
        if (svh & bits[f]) obs->L[f] = obs->P[f] = 0.0;
    }
    trace_log(3, "unhealthy qzss satellite: sat=%3d svh=%02X\n", obs->sat, svh);
    return 0;
}

int sortobs(obs_set_t* obs) {
    trace_log(3, "sortobs: nobs=%d\n", obs->n);
    if (obs->n <= 0) return 0;
    constexpr double kSameEpoch = 0.005;  // s
    // Times within 5 ms compare as one epoch, so receiver and satellite then decide the order.
    // Being stable, the sort keeps duplicates in input order, and the first of them survives
    // below.
    std::stable_sort(obs->data, obs->data + obs->n, [](const obs_record_t& a, const obs_record_t& b) {
        const double tt = time_diff_seconds(a.time, b.time);
        if (std::fabs(tt) > kSameEpoch) return tt < 0.0;
        if (a.rcv != b.rcv) return a.rcv < b.rcv;
        return a.sat < b.sat;
    });
    int j = 0;
    for (int i = 0; i < obs->n; i++) {
        const obs_record_t& o = obs->data[i];
        if (j > 0) {
            const obs_record_t& p = obs->data[j - 1];
            // Duplicates need exactly equal times; two records 2 ms apart are both kept, though
            // they count as one epoch.
            if (o.sat == p.sat && o.rcv == p.rcv && time_diff_seconds(o.time, p.time) == 0.0) continue;
        }
        obs->data[j++] = o;
    }
    obs->n = j;
    int epochs = 0;
    for (int i = 0, first = 0; i < obs->n; i++) {
        // Comparing with the epoch's first record stops small gaps from chaining: times 0, 4 and 8
        // ms make two epochs.
        if (i == 0 || time_diff_seconds(obs->data[i].time, obs->data[first].time) > kSameEpoch) {
            first = i;
            epochs++;
        }
    }
    return epochs;
}

void setcodepri(int sys, int freq, const char* pri) {
    trace_log(3, "setcodepri:sys=%d freq=%d pri=%s\n", sys, freq, pri);
    if (freq < 1 || freq > 7) return;
    // Table rows in order: GPS, GLONASS, Galileo, QZSS, SBAS, BeiDou.
    constexpr int kRowSystems[6] = {SYS_GPS, SYS_GLO, SYS_GAL, SYS_QZS, SYS_SBAS, SYS_CMP};
    CodePriorityTable& table = engine_state().code_priority;
    for (int r = 0; r < 6; r++) {
        // sys is a mask, so one call can set the row of several systems.
        if (!(sys & kRowSystems[r])) continue;
        char* row = table.rows[r][freq - 1];
        // At most 15 characters are kept, plus the terminator.
        std::snprintf(row, 16, "%s", pri);
    }
}

void readpos(const char* file, const char* sta, double* pos) {
    constexpr int kMaxStations = 2048;
    constexpr size_t kNameLength = 15;
    trace_log(3, "readpos: file=%s\n", file);
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (!fp) {
        std::fprintf(stderr, "reference position file open error : %s\n", file);
        // A failed open leaves pos untouched, whereas a station that is not found sets it to zeros
        // at the end.
        return;
    }
    const size_t sta_len = std::strlen(sta);
    char line[1024];
    int stations = 0;
    bool found = false;
    double found_pos[3] = {};
    while (!found && stations < kMaxStations && std::fgets(line, sizeof line, fp)) {
        if (line[0] == '%' || line[0] == '#') continue;
        double p[3];
        char name[256];
        if (text_scan(line, "%lf %lf %lf %255s", &p[0], &p[1], &p[2], name) < 4) continue;
        stations++;
        name[kNameLength] = '\0';  // kept names are cut; a longer query then matches none
        // Matches by prefix, and the first match in the file wins: "ABC" finds "ABCD" if that
        // comes first.
        if (std::strncmp(name, sta, sta_len) == 0) {
            found_pos[0] = p[0] * (M_PI / 180.0);
            found_pos[1] = p[1] * (M_PI / 180.0);
            found_pos[2] = p[2];
            found = true;
        }
    }
    std::fclose(fp);
    for (int i = 0; i < 3; i++) pos[i] = found_pos[i];
}

void csmooth(obs_set_t* obs, int ns) {
    trace_log(3, "csmooth: nobs=%d,ns=%d\n", obs->n, ns);
    constexpr double kWavelength[FREQ_SLOTS] = {0.19029367279836487, 0.24421021342456825,
                                                0.25482804879085386};
    // Holds the smoothed range in metres, the last phase in cycles and the length of the unbroken
    // run. make_unique zeroes it, so n = 0 marks a track not yet started.
    struct Track {
        double ps, lp;
        int n;
    };
    // Receivers 1 and 2, every satellite and slot; a fresh series at each call.
    auto state = std::make_unique<Track[][SAT_COUNT][FREQ_SLOTS]>(2);
    for (int i = 0; i < obs->n; i++) {
        obs_record_t& o = obs->data[i];
        if (o.sat < 1 || o.sat > SAT_COUNT || o.rcv < 1 || o.rcv > 2) continue;
        for (int f = 0; f < FREQ_SLOTS; f++) {
            // A gap neither updates nor resets the track; the next phase difference then spans it.
            if (o.L[f] == 0.0 || o.P[f] == 0.0) continue;
            Track& t = state[o.rcv - 1][o.sat - 1][f];
            if (!(o.LLI[f] & 1) && t.n > 0) {
                t.n++;
                // Carries the old range forward by the phase change and blends in 1/ns of the new
                // code range. With ns = 10, a carried range of 20000100 m and a measured 20000110
                // m give 20000101 m.
                t.ps = o.P[f] / ns + (t.ps + (o.L[f] - t.lp) * kWavelength[f]) * (ns - 1) / ns;
            } else {
                t.n = 1;
                t.ps = o.P[f];
            }
            t.lp = o.L[f];
            // Until a run reaches ns samples the pseudorange is cleared, so after a cycle slip ns
            // - 1 epochs have none.
            o.P[f] = t.n >= ns ? t.ps : 0.0;
        }
    }
}

}  // namespace korvane::clas
