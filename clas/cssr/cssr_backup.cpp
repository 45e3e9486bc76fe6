// The audit of the selected sets, the detection of a changed correction source, and the backup
// set per channel that bridges a short gap in the corrections.
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_select.h"

namespace korvane::clas {

namespace {

// The limit is inclusive: a backup whose latest time is exactly 180 s old is still restored.
constexpr double kBackupAge = 180.0;  // s: oldest backup still restored
// Satellite numbers count from 1, so the per-satellite arrays are read at one less.
constexpr int kSat70 = 70, kSat71 = 71;

double tow_of(gnss_time_t t) { return time_to_gps_week(t, nullptr); }
// An unset time shows as -1.0 in the trace, so it cannot be mistaken for the start of a week.
double tow_or_none(gnss_time_t t) { return t.time == 0 ? -1.0 : tow_of(t); }
bool is_set(gnss_time_t t) { return t.time != 0 || t.sec != 0.0; }
// Without merging only channel 0 is handled, and the state of the other channel stays as it was.
int channels(int merge) { return merge ? CORR_CHANNELS : 1; }
int shown_pattern(int p) { return p < 0 ? p : p + 1; }

// The newest of the orbit, clock and code bias times decides a set's age. With an orbit at 100 s,
// a clock at 125 s and a bias at 90 s the result is 125 s.
gnss_time_t latest_of(const cssr_selection_t& s) {
    gnss_time_t l = s.orbit_time;
    for (gnss_time_t t : {s.clock_time, s.cbias_time}) {
        if (time_diff_seconds(t, l) > 0.0) l = t;
    }
    return l;
}

bool fresh(const cssr_selection_t& backup, gnss_time_t t) {
    const gnss_time_t l = latest_of(backup);
    // A backup never saved has zero times and is never fresh.
    return is_set(l) && time_diff_seconds(t, l) <= kBackupAge;
}

}  // namespace

// Hands the selected grids of each channel to the navigation data at every trace level; only the
// counting and the log line depend on level 2.
void bank_audit_local(nav_data_t* nav, int merge) {
    for (int ch = 0; ch < channels(merge); ++ch) {
        cssr_selection_t& S = current_cssr_selection(ch);
        nav->stec_ch[ch] = S.stec_gp;
        nav->trop_ch[ch] = S.trop_gp;
        if (!trace_enabled(2)) continue;
        int grid[2], obs[2];
        gnss_time_t latest[2];
        for (int k = 0; k < 2; ++k)
            count_selected_stec_entries(&S, kSat70 + k, &grid[k], &obs[k], &latest[k]);
        const ssr_sat_t& a = nav->ssr_ch[ch][kSat70 - 1];
        const ssr_sat_t& b = nav->ssr_ch[ch][kSat71 - 1];
        trace_log(2,
                  "bank_audit[local]: ch=%d net=%d fac=%d sat70(t0o=%.1f t0c=%.1f t0b=%.1f nsig=%d iode=%d "
                  "stec=%d/%d) sat71(t0o=%.1f t0c=%.1f t0b=%.1f nsig=%d iode=%d stec=%d/%d)\n",
                  ch, S.network, S.facility + 1, tow_or_none(a.t0[SSR_ORBIT]), tow_or_none(a.t0[SSR_CLOCK]),
                  tow_or_none(a.t0[SSR_PBIAS]), a.nsig, a.iode, grid[0], obs[0], tow_or_none(b.t0[SSR_ORBIT]),
                  tow_or_none(b.t0[SSR_CLOCK]), tow_or_none(b.t0[SSR_PBIAS]), b.nsig, b.iode, grid[1],
                  obs[1]);
    }
}

// Compares each channel with what the last call stored and flags what the filter must react to. A
// first facility (old value -1) or a change of delivery or pattern alone is only logged; a move
// from one facility to another asks for a filter reset.
void check_cssr_facility_change(nav_data_t* nav, int network, int merge) {
    CssrSelection& sel = cssr_selection();
    for (int ch = 0; ch < channels(merge); ++ch) {
        const CssrChannel& c = cssr_channel_state(ch);
        const int prn = c.l6_prn, pattern = c.l6_pattern, facility = sel.current[ch].facility;
        const int old_prn = sel.prev_delivery[ch], old_pattern = sel.prev_pattern[ch];
        const int old_facility = sel.prev_facility[ch];
        if (prn != old_prn || pattern != old_pattern || facility != old_facility) {
            if (old_facility == -1) {
                trace_log(1, "CSSR facility changed[ch:%d]        ---> %d(delivery=%d,ptn=%d)\n", ch,
                          facility + 1, prn, shown_pattern(pattern));
            } else if (facility == old_facility) {
                trace_log(
                    1, "CSSR delivery changed[ch:%d] fac=%d(delivery=%d,ptn=%d) ---> (delivery=%d,ptn=%d)\n",
                    ch, facility + 1, old_prn, shown_pattern(old_pattern), prn, shown_pattern(pattern));
            } else {
                trace_log(1,
                          "CSSR facility changed[ch:%d] %d(delivery=%d,ptn=%d) ---> %d(delivery=%d,ptn=%d)\n",
                          ch, old_facility + 1, old_prn, shown_pattern(old_pattern), facility + 1, prn,
                          shown_pattern(pattern));
                nav->filter_reset = 1;
            }
        }
        if (sel.prev_network[ch] != -1 && sel.prev_network[ch] != network) {
            trace_log(1, "CSSR network changed[ch:%d], %d ---> %d\n", ch, sel.prev_network[ch], network);
            // A pending filter reset takes precedence, so a network change is not flagged on top
            // of it. The flag is shared, so a reset raised by channel 0 also covers channel 1.
            if (nav->filter_reset != 1) nav->grid_changed = 1;
        }
        // Stored after the comparisons, whether or not something changed, so that each change is
        // reported once.
        sel.prev_delivery[ch] = prn;
        sel.prev_pattern[ch] = pattern;
        sel.prev_facility[ch] = facility;
        sel.prev_network[ch] = network;
    }
}

void save_backup_cssr(const grid_select_t* grid, int merge) {
    CssrSelection& sel = cssr_selection();
    for (int ch = 0; ch < channels(merge); ++ch) {
        std::memcpy(&sel.backup[ch], &sel.current[ch], sizeof(cssr_selection_t));
        // The byte copy also takes over the grid links of the current set, so they are set again
        // for the copy; restoring and clearing do the same.
        link_selection_grids(&sel.backup[ch]);
        sel.backup_grid[ch] = *grid;
    }
}

// One channel with a fresh backup is enough; the restore then judges each channel by itself.
int backup_cssr_is_fresh(gnss_time_t time, int merge) {
    CssrSelection& sel = cssr_selection();
    for (int ch = 0; ch < channels(merge); ++ch) {
        if (fresh(sel.backup[ch], time)) return 1;
    }
    return 0;
}

// Brings back each fresh backup with its grid selection, then replaces its clocks if the bank has
// a clock slot of another time that fits the backed-up orbit. The selected channel is changed and
// not put back.
void restore_current_cssr(gnss_time_t time, grid_select_t* grid, int merge) {
    CssrSelection& sel = cssr_selection();
    for (int ch = 0; ch < channels(merge); ++ch) {
        set_cssr_channel(ch);
        // This ends the whole restore, so an invalid bank in channel 0 leaves channel 1 untouched
        // too.
        if (!cssr_current_bank().valid) return;
        if (!fresh(sel.backup[ch], time)) continue;  // a stale backup: the current set stays
        cssr_selection_t& S = sel.current[ch];
        std::memcpy(&S, &sel.backup[ch], sizeof S);
        *grid = sel.backup_grid[ch];
        link_selection_grids(&S);
        const cssr_clock_slot_t* K = get_close_clock_correction(time, S.orbit_time, grid->network);
        // Without a clock slot, or with one of the same time, the backup stays as it was saved.
        if (!K || time_diff_seconds(K->time, S.clock_time) == 0.0) continue;
        trace_log(2, "restore_current_cssr(): network=%2d, diff=%.1f, orbit=%d, clock=%d\n", grid->network,
                  time_diff_seconds(K->time, S.orbit_time), static_cast<int>(tow_of(S.orbit_time)),
                  static_cast<int>(tow_of(K->time)));
        S.clock_time = K->time;
        for (int i = 0; i < SAT_COUNT; ++i) {
            if (!K->sat[i]) {
                // A satellite missing from the new slot loses its clock, so that clocks of two
                // epochs are not mixed in one set.
                S.present[i][SSR_CLOCK] = 0;
                continue;
            }
            trace_log(4, "restore_current_cssr(): clock, prn=%2d, c0=%.3f\n", i + 1, K->c0[i]);
            S.t0[i][SSR_CLOCK] = K->time;
            S.present[i][SSR_CLOCK] = K->sat[i];
            S.udi[i][SSR_CLOCK] = K->udi[i];
            S.iod[i][SSR_CLOCK] = K->iod[i];
            S.dclk[i] = K->c0[i];
        }
    }
}

// Empties both channels whether or not they are merged. The zeroed times also keep a cleared
// backup from counting as fresh.
void clear_cssr_selection() {
    CssrSelection& sel = cssr_selection();
    for (int ch = 0; ch < CORR_CHANNELS; ++ch) {
        for (cssr_selection_t* s : {&sel.current[ch], &sel.backup[ch]}) {
            std::memset(s, 0, sizeof *s);
            link_selection_grids(s);
        }
    }
}

// Only the lowest bit of ch is used, so the index stays at 0 or 1.
gnss_time_t backup_cssr_latest_time(int ch) { return latest_of(cssr_selection().backup[ch & 1]); }

}  // namespace korvane::clas
