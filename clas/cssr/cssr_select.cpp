// The per-epoch correction selection of a channel, its publication, the copy into the
// navigation data and the grid status check.
#include "clas/cssr/cssr_select.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"

namespace korvane::clas {

// Picks one consistent set of orbit, clock, bias and atmosphere corrections per channel and epoch,
// and copies it out of the bank. select_close_cssr makes each channel current in turn, since the
// bank lookups work on the current channel. Candidate networks are looked up, given their base
// biases and scored; the winner is written to the channel's published set. update_global_cssr
// reads that set, so a selection has to come before it. The grid status check does not use the
// published set: it searches the bank itself and shares only the bank's fastfix flags with the
// selection.
void CssrSelectionDelete::operator()(CssrSelection* p) const noexcept { delete p; }

namespace {

constexpr double kRad2Deg = 180.0 / M_PI;
constexpr double kWindow = 30.0;    // s: the time windows between the chosen sets
constexpr double kBaseStep = 30.0;  // s: base biases are sent at the start of every 30 s
constexpr int kGridValidMin = 8;    // satellites with a valid STEC that make a grid point usable
constexpr int kSat70 = 70, kSat71 = 71;

double tow_of(gnss_time_t t) { return time_to_gps_week(t, nullptr); }
// Drops the fraction of a second; only trace lines use it, so no time window depends on the
// rounding.
int itow(gnss_time_t t) { return static_cast<int>(tow_of(t)); }
// An exact comparison: it works only while the mark is stored untouched, so nothing may be added
// to an invalid value.
bool valid(double v) { return v != CSSR_INVALID; }

// The chosen slots of one candidate.
struct Choice {
    // Borrowed pointers into the current bank, except that Q and P may point into the selection's
    // merged copies once the base values are added. Nothing here owns its slot.
    const cssr_orbit_slot_t* O = nullptr;
    const cssr_clock_slot_t* K = nullptr;
    const cssr_bias_slot_t* Q = nullptr;
    const cssr_bias_slot_t* P = nullptr;
    const atmos_slot_t* T = nullptr;
};

struct Score {
    // Starting at -1 lets a first candidate that scores 0 everywhere still beat the empty best.
    int key_hit = -1, overlap = -1, trop_valid = -1;
};

// Copies slot src into dst reusing dst's storage: once warm, no allocation.
void copy_bias_slot(cssr_bias_slot_t* dst, const cssr_bias_slot_t& src) {
    dst->in_use = src.in_use;
    dst->time = src.time;
    dst->network = src.network;
    dst->flags = src.flags;
    std::memcpy(dst->sat, src.sat, sizeof dst->sat);
    std::memcpy(dst->udi, src.udi, sizeof dst->udi);
    std::memcpy(dst->iod, src.iod, sizeof dst->iod);
    for (int i = 0; i < SAT_COUNT; ++i) dst->signals[i].assign(src.signals[i].begin(), src.signals[i].end());
}

// The set with the base values of its 30-second interval added (kind b: 0 code, 1 phase),
// written into scratch; the set itself when there is no base slot.
const cssr_bias_slot_t* add_base_value(const cssr_bias_slot_t* set, int n, int b, cssr_bias_slot_t* scratch) {
    const char* name = b == 0 ? "add_base_value_to_cbias" : "add_base_value_to_pbias";
    const char* value = b == 0 ? "cbias" : "pbias";
    // Bit 1 marks a code value and bit 2 a phase value, in the slot flags as well as in each
    // signal's flags.
    const int bit = 1 << b;
    // The base comes from the other side: a set of network 0 takes the base of network n, and a
    // set of a network of its own takes the base of network 0.
    const int base_network = set->network == 0 ? n : 0;
    const double tow = tow_of(set->time);
    // A set at 345 s is 15 s into its interval, so its base must be stamped exactly 330 s.
    const gnss_time_t base_time = time_add_seconds(set->time, -std::fmod(tow, kBaseStep));
    const cssr_bank_t& bank = cssr_current_bank();
    const cssr_bias_slot_t* base = nullptr;
    for (const cssr_bias_slot_t& s : bank.bias) {
        if (s.in_use && s.network == base_network && time_diff_seconds(s.time, base_time) == 0.0) {
            base = &s;
            break;
        }
    }
    // A base slot may hold the other kind only; then the set goes back unchanged and still points
    // into the bank.
    if (!base || !(base->flags & bit)) {
        trace_log(2, "%s(): not found %s, network=%d, bias_time=%d, base_time=%d\n", name, value,
                  base_network, itow(set->time), itow(base_time));
        return set;
    }
    trace_log(4, "%s(): bias_tow=%d, network=%d, base_tow=%d, network=%d, flag=0x%02x\n", name,
              itow(set->time), set->network, itow(base->time), base->network, base->flags);
    // The sum is built in a copy, because adding inside the bank would add the base again at each
    // selection that uses the slot.
    copy_bias_slot(scratch, *set);
    for (int i = 0; i < SAT_COUNT; ++i) {
        if (!scratch->sat[i] || !base->sat[i]) continue;
        std::vector<cssr_bias_signal_t>& sigs = scratch->signals[i];
        for (size_t j = 0; j < base->signals[i].size(); ++j) {
            const cssr_bias_signal_t& bs = base->signals[i][j];
            // Unused positions and signals without this kind of value add nothing.
            if (!bs.code || !(bs.code_flags & bit)) continue;
            const double base_value = b == 0 ? bs.cbias : bs.pbias;
            trace_log(5, "%s(): j=%2d, prn=%2d, tow=%d, mode=%2d, flag=0x%02x, value=%.3f\n", name,
                      static_cast<int>(j), i + 1, itow(base->time), bs.code, bs.code_flags, base_value);
            // Signals are matched by code, since the two sets may list them in a different order.
            size_t pos = 0;
            while (pos < sigs.size() && sigs[pos].code != bs.code) ++pos;
            if (pos == sigs.size()) {
                // A full list drops further codes, because publish uses the list index directly as
                // the position in the published arrays.
                if (sigs.size() == CSSR_BIAS_POSITIONS) continue;
                // A new position holds nothing of the kind yet: the base value alone.
                sigs.push_back({bs.code, 0, 0.0, 0.0});
            }
            cssr_bias_signal_t& sig = sigs[pos];
            sig.code = bs.code;
            // Without this bit publish would skip the value.
            sig.code_flags |= bit;
            double& v = b == 0 ? sig.cbias : sig.pbias;
            // One invalid part makes the sum invalid; adding to the mark would give a number that
            // passes valid().
            if (!valid(v) || !valid(base_value)) {
                v = CSSR_INVALID;
            } else {
                trace_log(5, "%s(): pos=%d, bias_%s=%.3f, base_%s=%.3f\n", name, static_cast<int>(pos), value,
                          v, value, base_value);
                v += base_value;
            }
            trace_log(5, "%s(): pos=%d, bias_%s=%.3f\n", name, static_cast<int>(pos), value, v);
        }
    }
    // The result lives in scratch and lasts until the next merge into the same scratch.
    return scratch;
}

// Prefers the network's own phase biases and falls back to those of network 0.
const cssr_bias_slot_t* pbias_at(gnss_time_t t, int n) {
    const cssr_bias_slot_t* p = get_close_pbias_correction(t, n);
    return p ? p : get_close_pbias_correction(t, 0);
}

// Counts satellites, not grid entries, so a satellite listed at ten grid points counts once. The
// caller must have filled O, P and T.
Score score_of(const Choice& c, int n) {
    Score sc{0, 0, 0};
    // Networks count from 1 and the array from 0, so n must be at least 1.
    const atmos_net_t& net = c.T->net[n - 1];
    // One bit more than there are satellites, so the satellite number is the index and bit 0 stays
    // unused.
    std::bitset<SAT_COUNT + 1> seen;
    for (int g = 0; g < net.gridnum && g < GRID_POINTS; ++g) {
        const atmos_point_t& p = net.point[g];
        for (int j = 0; j < p.satnum && j < CSSR_NET_SATS; ++j) {
            const int s = p.prn[j];
            // The range test protects the bitset, whose set() throws for a position outside it.
            if (s >= 1 && s <= SAT_COUNT && valid(atmos_iono(p, j))) seen.set(s);
        }
    }
    for (int s = 1; s <= SAT_COUNT; ++s) {
        if (!seen[s]) continue;
        // Each count narrows the one before. If six satellites have STEC, among them 70, and five
        // of these including 70 also have orbit and phase bias, the result is trop_valid 6,
        // overlap 5, key_hit 1.
        ++sc.trop_valid;
        if (!c.O->sat[s - 1] || !c.P->sat[s - 1]) continue;
        ++sc.overlap;
        if (s == kSat70 || s == kSat71) ++sc.key_hit;
    }
    return sc;
}

// Looks the candidate's slots up; false (traced) when one is missing or the windows fail.
bool try_network(gnss_time_t t, int n, Choice* c) {
    const double tow = tow_of(t);
    trace_log(4, "try_get_close_cssr_network(): tow=%.1f, network=%d\n", tow, n);
    c->O = get_close_orbit_correction(t, n);
    // Looked up at the orbit's time, not at t, so that the phase biases belong to the chosen
    // orbit.
    c->P = c->O ? pbias_at(c->O->time, n) : nullptr;
    if (!c->O || !c->P) {
        trace_log(
            2,
            "try_get_close_cssr_network(): network=%d, obs=%.1f, orbit or pbias correction is not found.\n",
            n, tow);
        return false;
    }
    // The lookup gets 0 while the network's fastfix flag is set and 1 after check_cssr_grid_status
    // has cleared it.
    const int tropless = cssr_current_bank().fastfix[n - 1] ? 0 : 1;
    c->T = get_close_trop_correction(t, c->O->time, n, tropless);
    if (!c->T) {
        trace_log(
            2,
            "try_get_close_cssr_network(): network=%d, obs=%.1f, orbit=%d, trop correction is not found.\n",
            n, tow, itow(c->O->time));
        return false;
    }
    const double tp = time_diff_seconds(c->T->time, c->P->time);
    // The atmosphere must be 0 to less than 30 s newer than the phase biases. With the atmosphere
    // at 600 s and the biases at 605 s the difference is -5, so the biases are looked up again at
    // 600 s.
    if (tp < 0.0 || tp >= kWindow) {
        c->P = pbias_at(c->T->time, n);
        if (!c->P) {
            trace_log(2,
                      "try_get_close_cssr_network(): network=%d, obs=%.1f, trop=%d, pbias correction is not "
                      "found.\n",
                      n, tow, itow(c->T->time));
            return false;
        }
    }
    // Follows the possible replacement of P above, because the code biases are tied to the final
    // phase bias time; network 0 is again the fallback.
    c->Q = get_close_cbias_correction(c->P->time, n);
    if (!c->Q) c->Q = get_close_cbias_correction(c->P->time, 0);
    if (!c->Q) {
        trace_log(
            2,
            "try_get_close_cssr_network(): network=%d, obs=%.1f, pbias=%d, cbias correction is not found.\n",
            n, tow, itow(c->P->time));
        return false;
    }
    c->K = get_close_clock_correction(t, c->O->time, n);
    if (!c->K) {
        trace_log(2, "try_get_close_cssr_network(): network=%d, obs=%.1f, clock correction is not found.\n",
                  n, tow);
        return false;
    }
    const double pq = time_diff_seconds(c->P->time, c->Q->time);
    // The code biases may carry the phase biases' time or one up to 30 s later. With P at 600 s, Q
    // at 600 or 630 s passes and Q at 595 s is refused.
    if (pq < -kWindow || pq > 0.0) {
        trace_log(
            2, "try_get_close_cssr_network(): network=%d, obs=%.1f, cbias=%d, pbias=%d, time is not much.\n",
            n, tow, itow(c->Q->time), itow(c->P->time));
        return false;
    }
    const double to = time_diff_seconds(c->T->time, c->O->time);
    // The atmosphere may lie up to 30 s before the orbit, or less than 30 s after it.
    if (to < -kWindow || to >= kWindow) {
        trace_log(
            2, "try_get_close_cssr_network(): network=%d, obs=%.1f, orbit=%d, trop=%d, time is not much.\n",
            n, tow, itow(c->O->time), itow(c->T->time));
        return false;
    }
    const double tp2 = time_diff_seconds(c->T->time, c->P->time);
    // The same window as above, tested again because the second lookup may have returned a set
    // that does not meet it either.
    if (tp2 < 0.0 || tp2 >= kWindow) {
        trace_log(
            2, "try_get_close_cssr_network(): network=%d, obs=%.1f, pbias=%d, trop=%d, time is not much.\n",
            n, tow, itow(c->P->time), itow(c->T->time));
        return false;
    }
    return true;
}

// Writes the whole set anew from the chosen slots. Values are copied, so the set no longer depends
// on the bank or on the merged copies.
void publish(cssr_selection_t& S, const Choice& c, gnss_time_t t, int r, int n, int ch) {
    const cssr_bank_t& bank = cssr_current_bank();
    const atmos_net_t& net = c.T->net[n - 1];
    // Limited to the array size, as both the loop below and later readers rely on S.gridnum.
    const int gridnum = std::min(net.gridnum, GRID_POINTS);
    trace_log(3,
              "update cssr: facility=%d, request_network=%d, selected_network=%d, obs=%.1f, orbit=%.1f, "
              "clock=%.1f, cbias=%.1f, pbias=%.1f, trop=%.1f, gridnum=%d\n",
              bank.facility + 1, r, n, tow_of(t), tow_of(c.O->time), tow_of(c.K->time), tow_of(c.Q->time),
              tow_of(c.P->time), tow_of(c.T->time), gridnum);
    // Clears what the last epoch left for satellites that are now missing.
    std::memset(&S, 0, sizeof S);
    // The memset also wiped the grid points' data pointers and capacities, which the add calls
    // below need.
    link_selection_grids(&S);
    for (int i = 0; i < SAT_COUNT; ++i) {
        if (c.Q->sat[i]) {
            const auto& sigs = c.Q->signals[i];
            for (size_t j = 0; j < sigs.size(); ++j) {
                // Positions without a code value stay zero, and a code of 0 marks a position as
                // unused.
                if (!sigs[j].code || !(sigs[j].code_flags & 1)) continue;
                S.cbias[i][j] = sigs[j].cbias;
                S.code[i][j] = sigs[j].code;
                trace_log(4, "sub_get_close_cssr(): cbias, network=%d, j=%d, prn=%d, mode=%d, cbias=%.6f\n",
                          n, static_cast<int>(j), i + 1, sigs[j].code, sigs[j].cbias);
            }
        }
        if (c.P->sat[i]) {
            const auto& sigs = c.P->signals[i];
            for (size_t j = 0; j < sigs.size(); ++j) {
                if (!sigs[j].code || !(sigs[j].code_flags & 2)) continue;
                S.pbias[i][j] = sigs[j].pbias;
                S.code[i][j] = sigs[j].code;
                trace_log(4, "sub_get_close_cssr(): pbias, network=%d, j=%d, prn=%d, mode=%d, pbias=%.6f\n",
                          n, static_cast<int>(j), i + 1, sigs[j].code, sigs[j].pbias);
            }
        }
        // Times are written for all satellites, whether corrected or not; the present flags tell
        // which ones have biases.
        S.t0[i][SSR_CBIAS] = c.Q->time;
        S.t0[i][SSR_PBIAS] = c.P->time;
        S.udi[i][SSR_CBIAS] = c.Q->udi[i];
        S.udi[i][SSR_PBIAS] = c.P->udi[i];
        S.iod[i][SSR_CBIAS] = c.Q->iod[i];
        S.iod[i][SSR_PBIAS] = c.P->iod[i];
        S.present[i][SSR_CBIAS] = c.Q->sat[i];
        S.present[i][SSR_PBIAS] = c.P->sat[i];
    }
    for (int i = 0; i < SAT_COUNT; ++i) {
        // A missing satellite keeps the zeros of the memset, including present, which readers test
        // first.
        if (!c.O->sat[i]) continue;
        trace_log(4, "sub_get_close_cssr(): orbit, prn=%d, iode=%d, deph0=%f, deph1=%f, deph2=%f\n", i + 1,
                  c.O->iode[i], c.O->radial[i], c.O->along[i], c.O->cross[i]);
        S.t0[i][SSR_ORBIT] = c.O->time;
        S.udi[i][SSR_ORBIT] = c.O->udi[i];
        S.present[i][SSR_ORBIT] = c.O->sat[i];
        S.iod[i][SSR_ORBIT] = c.O->iod[i];
        S.iode[i] = c.O->iode[i];
        S.deph[0][i] = c.O->radial[i];
        S.deph[1][i] = c.O->along[i];
        S.deph[2][i] = c.O->cross[i];
    }
    S.gridnum = gridnum;
    for (int g = 0; g < gridnum; ++g) {
        const atmos_point_t& p = net.point[g];
        stec_grid_point_t& sg = S.stec_gp[g];
        // The bank holds latitude and longitude in radians, the published grid points in degrees.
        sg.lat = p.pos[0] * kRad2Deg;
        sg.lon = p.pos[1] * kRad2Deg;
        sg.hgt = p.pos[2];
        sg.n = 0;
        trop_grid_point_t& tg = S.trop_gp[g];
        tg.lat = static_cast<float>(sg.lat);
        tg.lon = static_cast<float>(sg.lon);
        tg.hgt = static_cast<float>(sg.hgt);
        tg.n = 0;
        for (int j = 0; j < p.satnum && j < CSSR_NET_SATS; ++j) {
            const double iono = atmos_iono(p, j);
            // Invalid STEC is left out rather than passed on, so a reader of the list meets no
            // mark.
            if (!valid(iono)) continue;
            add_stec_grid_entry(&sg, c.T->time, p.prn[j], 0, iono, 0.0, 0.0, 0.0);
        }
        // One troposphere entry per point, which is all that link_selection_grids provides room
        // for.
        add_trop_grid_entry(&tg, c.T->time, p.wet, p.total, 0.0, 9999.0, 1);
    }
    for (int i = 0; i < SAT_COUNT; ++i) {
        if (!c.K->sat[i]) continue;
        trace_log(4, "sub_get_close_cssr(): clock, prn=%d, c0=%f\n", i + 1, c.K->c0[i]);
        S.t0[i][SSR_CLOCK] = c.K->time;
        S.udi[i][SSR_CLOCK] = c.K->udi[i];
        S.present[i][SSR_CLOCK] = c.K->sat[i];
        S.iod[i][SSR_CLOCK] = c.K->iod[i];
        S.dclk[i] = c.K->c0[i];
    }
    S.obs_time = t;
    S.orbit_time = c.O->time;
    S.clock_time = c.K->time;
    S.cbias_time = c.Q->time;
    S.trop_time = c.T->time;
    // Set after all the corrections have been copied.
    S.valid = 1;
    S.facility = bank.facility;
    S.network = n;
    // The set is complete here; the counting below serves only the trace line and is skipped when
    // that level is off.
    if (!trace_enabled(2)) return;
    int orbit_sat = 0, clock_sat = 0, bias_sat = 0, bias_sig = 0;
    for (int i = 0; i < SAT_COUNT; ++i) {
        orbit_sat += S.present[i][SSR_ORBIT] != 0;
        clock_sat += S.present[i][SSR_CLOCK] != 0;
        bias_sat += S.present[i][SSR_CBIAS] || S.present[i][SSR_PBIAS];
        for (int j = 0; j < CSSR_BIAS_POSITIONS; ++j) bias_sig += S.code[i][j] != 0;
    }
    int grid[2], obs[2];
    gnss_time_t latest[2];
    for (int k = 0; k < 2; ++k) count_selected_stec_entries(&S, kSat70 + k, &grid[k], &obs[k], &latest[k]);
    // A zero time means that the satellite has no entry, shown as -1.0.
    auto tow_or_none = [](gnss_time_t x) { return x.time == 0 ? -1.0 : tow_of(x); };
    trace_log(2,
              "bank_audit[get_close]: ch=%d fac=%d(delivery=%d) net=%d orbit_sat=%d clock_sat=%d bias_sat=%d "
              "bias_sig=%d grid=%d sat70(grid=%d obs=%d t=%.1f) sat71(grid=%d obs=%d t=%.1f)\n",
              ch, S.facility + 1, cssr_channel_state(ch).l6_prn, S.network, orbit_sat, clock_sat, bias_sat,
              bias_sig, S.gridnum, grid[0], obs[0], tow_or_none(latest[0]), grid[1], obs[1],
              tow_or_none(latest[1]));
}

// Chooses and publishes the current channel's set; 1 when published.
int select_channel(gnss_time_t t, int r, int ch) {
    // Tries the candidate networks in order and publishes the winner. When none qualifies the
    // published set is not touched, so the one from an earlier epoch remains.
    CssrSelection& sel = cssr_selection();
    trace_log(4, "sub_get_close_cssr(): tow=%.1f, request_network=%d\n", tow_of(t), r);
    int order[CLAS_NETWORKS - 1];
    int count = 0;
    bool listed[CLAS_NETWORKS] = {};
    auto add = [&](int n) {
        // Drops numbers outside 1 to 31 and repeats, so a request of 0 adds nothing and 2 and 12
        // are not tried a second time by the loop below.
        if (n < 1 || n > 31 || listed[n]) return;
        listed[n] = true;
        order[count++] = n;
    };
    // A requested network is the one whose grid holds the rover: its atmosphere is the only one
    // that can be interpolated there, so it is the only candidate, whatever satellites another
    // network's STEC lists. Another network's set would be published beside the rover's grid
    // points, which it does not describe. Without a requested network the score decides.
    const bool rovers_own = r >= 1 && r <= 31;
    add(r);
    if (!rovers_own) {
        // The order is 2, 12, 1, 3, 4 and so on. It matters because the search can end early and a
        // tie keeps the earlier candidate.
        add(2);
        add(12);
        for (int n = 1; n <= 31; ++n) add(n);
    }

    // merged[0..1]: the candidate's code and phase copies; merged[2..3]: the best's.
    int cand_q = 0, cand_p = 1, best_q = 2, best_p = 3;
    Choice best;
    Score best_score;
    int best_n = 0;
    bool taken = false;
    for (int k = 0; k < count && !taken; ++k) {
        const int n = order[k];
        Choice c;
        // A network with a missing slot or a failed time window just drops out.
        if (!try_network(t, n, &c)) continue;
        // From here Q and P may point into the candidate's merged copies, which the next candidate
        // overwrites.
        c.Q = add_base_value(c.Q, n, 0, &sel.merged[cand_q]);
        c.P = add_base_value(c.P, n, 1, &sel.merged[cand_p]);
        trace_log(5, "try_get_close_cssr_network(): obs=%.1f, flag=%d\n", tow_of(t),
                  time_diff_seconds(c.Q->time, c.P->time) == 0.0 ? 1 : 0);
        const Score s = score_of(c, n);
        trace_log(2, "sub_get_close_cssr(): cand=%d overlap=%d key_hit=%d trop_valid=%d grid=%d\n", n,
                  s.overlap, s.key_hit, s.trop_valid, atmos_gridnum(*c.T, n));
        // Compared in the order key_hit, overlap, trop_valid: (1, 3, 9) beats (0, 8, 8). The
        // strict comparisons leave the earlier candidate in place on a tie.
        const bool better = s.key_hit > best_score.key_hit ||
                            (s.key_hit == best_score.key_hit && s.overlap > best_score.overlap) ||
                            (s.key_hit == best_score.key_hit && s.overlap == best_score.overlap &&
                             s.trop_valid > best_score.trop_valid);
        if (rovers_own) {
            // The only candidate is taken whatever its score; the score is then just traced.
            trace_log(2, "sub_get_close_cssr(): select cand=%d as the rover's network\n", n);
            taken = true;
        } else if (s.key_hit > 0 && s.overlap > 3) {
            // Good enough to end the search: satellite 70 or 71 is usable and at least four
            // satellites overlap.
            trace_log(2, "sub_get_close_cssr(): select cand=%d by key_hit+overlap\n", n);
            taken = true;
        }
        // Taken wins over better: a candidate with key_hit 1 and overlap 4 replaces an earlier
        // best with key_hit 2 and overlap 3, which did not end the search.
        if (taken || better) {
            // The copied pointers still refer to the candidate's merged slots, so both indexes
            // must be swapped below; otherwise the next candidate would overwrite the best one's
            // biases.
            best = c;
            best_score = s;
            best_n = n;
            // The candidate's merged copies now belong to the best.
            std::swap(cand_q, best_q);
            std::swap(cand_p, best_p);
        }
    }
    // Networks count from 1, so 0 means that no candidate qualified.
    if (!best_n) {
        trace_log(2, "sub_get_close_cssr(): no available correction for request_network=%d\n", r);
        return 0;
    }
    if (!taken) {
        trace_log(2, "sub_get_close_cssr(): fallback select cand=%d key_hit=%d overlap=%d trop_valid=%d\n",
                  best_n, best_score.key_hit, best_score.overlap, best_score.trop_valid);
    }
    // Copies the values out before a later selection reuses the merged slots.
    publish(sel.current[ch], best, t, r, best_n, ch);
    return 1;
}

}  // namespace

// Creates the state on first use and links the grids of both sets of each channel, so that the
// grid points have storage before the first publication.
CssrSelection& cssr_selection() {
    CssrState& state = engine_state().cssr;
    if (!state.selection) {
        state.selection.reset(new CssrSelection{});
        for (int ch = 0; ch < CORR_CHANNELS; ++ch) {
            link_selection_grids(&state.selection->current[ch]);
            link_selection_grids(&state.selection->backup[ch]);
        }
    }
    return *state.selection;
}

// The mask keeps the index at 0 or 1 for whatever number is passed.
cssr_selection_t& current_cssr_selection(int ch) { return cssr_selection().current[ch & 1]; }

// Points each grid point at storage inside the same set. It has to be repeated after the set is
// cleared, and after a plain struct copy, whose pointers would still lead into the source set.
void link_selection_grids(cssr_selection_t* set) {
    for (int g = 0; g < GRID_POINTS; ++g) {
        set->stec_gp[g].nmax = SAT_COUNT;
        set->stec_gp[g].data = set->stec_entries[g];
        set->trop_gp[g].nmax = 1;
        set->trop_gp[g].data = &set->trop_entries[g];
    }
}

// Without merge only channel 0 is served. The last channel handled stays the current one, and the
// result is 1 when at least one channel published.
int select_close_cssr(gnss_time_t time, int network, int merge) {
    int published = 0;
    for (int ch = 0; ch < (merge ? CORR_CHANNELS : 1); ++ch) {
        set_cssr_channel(ch);
        // Unreachable after start-up, but a bank never prepared has nothing to offer.
        if (!cssr_current_bank().valid) return 0;
        published |= select_channel(time, network, ch);
    }
    return published;
}

// Copies one satellite's published values into its navigation record. For a missing kind only the
// time is zeroed and the old values stay, so a reader must look at t0 before using them.
void update_global_cssr(ssr_sat_t* r, int sat, int ch) {
    if (sat < 1 || sat > SAT_COUNT) return;
    const cssr_selection_t& S = current_cssr_selection(ch);
    const int i = sat - 1;
    const double tow = tow_of(S.obs_time);
    // The code bias flag decides for both kinds: without it the phase bias time is zeroed too.
    if (!S.present[i][SSR_CBIAS]) {
        r->t0[SSR_CBIAS] = r->t0[SSR_PBIAS] = gnss_time_t{};
    } else {
        // Values are stored by signal code, so a signal that is no longer sent would otherwise
        // keep its old bias.
        std::memset(r->cbias, 0, sizeof r->cbias);
        std::memset(r->pbias, 0, sizeof r->pbias);
        std::memset(r->sig_codes, 0, sizeof r->sig_codes);
        r->nsig = 0;
        for (int j = 0; j < CSSR_BIAS_POSITIONS; ++j) {
            const int x = S.code[i][j];
            // The code serves as an index below, so 0 and codes beyond the table are skipped.
            if (!x || x > OBS_CODE_COUNT) continue;
            trace_log(
                3,
                "update_global_cssr(): bias correction, network=%d, tow=%.1f, sat=%d, mode=%d, cbias=%.6f, "
                "pbias=%.6f\n",
                S.network, tow, sat, x, S.cbias[i][j], S.pbias[i][j]);
            // Code x goes to index x - 1, whatever its position j: code 9 at position 2 fills
            // cbias[8], while sig_codes[2] keeps the code itself.
            r->cbias[x - 1] = static_cast<float>(S.cbias[i][j]);
            r->pbias[x - 1] = static_cast<float>(S.pbias[i][j]);
            r->sig_codes[j] = x;
            ++r->nsig;
        }
        for (int k : {SSR_CBIAS, SSR_PBIAS}) {
            r->udi[k] = S.udi[i][k];
            r->iod[k] = S.iod[i][k];
            r->t0[k] = S.t0[i][k];
        }
    }
    if (!S.present[i][SSR_ORBIT]) {
        r->t0[SSR_ORBIT] = gnss_time_t{};
    } else {
        trace_log(
            3, "update_global_cssr(): orbit correction, network=%d, tow=%.1f, sat=%d, iode=%d, deph0=%.6f\n",
            S.network, tow, sat, S.iode[i], S.deph[0][i]);
        r->t0[SSR_ORBIT] = S.t0[i][SSR_ORBIT];
        r->udi[SSR_ORBIT] = S.udi[i][SSR_ORBIT];
        r->iod[SSR_ORBIT] = S.iod[i][SSR_ORBIT];
        r->iode = S.iode[i];
        for (int k = 0; k < 3; ++k) {
            r->deph[k] = S.deph[k][i];
            // The published set has no rates, so those of an earlier source must not stay in the
            // record.
            r->ddeph[k] = 0.0;
        }
    }
    if (!S.present[i][SSR_CLOCK]) {
        r->t0[SSR_CLOCK] = gnss_time_t{};
    } else {
        trace_log(3, "update_global_cssr(): clock correction, network=%d, tow=%.1f, sat=%d, dclk=%.6f\n",
                  S.network, tow, sat, S.dclk[i]);
        r->t0[SSR_CLOCK] = S.t0[i][SSR_CLOCK];
        r->udi[SSR_CLOCK] = S.udi[i][SSR_CLOCK];
        r->iod[SSR_CLOCK] = S.iod[i][SSR_CLOCK];
        r->dclk[0] = S.dclk[i];
        r->dclk[1] = r->dclk[2] = 0.0;
        // Raised only when there is a clock; new orbit or bias values alone do not set it.
        r->update = 1;
    }
}

// The bank counts facilities from 0; callers get them from 1.
int current_facility(int ch) { return current_cssr_selection(ch).facility + 1; }

// The two pointers are ignored, and modes other than CORR_MODE_CSSR leave the flags as they are.
void update_cssr_grid_status(const void*, const void*, gnss_time_t time, int mode) {
    if (mode == CORR_MODE_CSSR) check_cssr_grid_status(time);
}

// Decides for the current channel which grid points can be used at time t. It also clears fastfix
// flags in the bank, which changes the atmosphere lookup of later selections.
void check_cssr_grid_status(gnss_time_t t) {
    cssr_bank_t& bank = cssr_current_bank();
    const int ch = get_cssr_channel();
    const double tow = tow_of(t);
    // Every point of every network is written each epoch: straight into the flags, not a checked
    // call per point.
    if (ch < 0 || ch >= CORR_CHANNELS) return;
    auto& usable = cssr_grid().usable[ch];
    // Clears the whole network, so points found usable in an earlier epoch do not outlive its
    // corrections.
    auto unusable = [&usable](int n) {
        std::fill(std::begin(usable[n]), std::end(usable[n]), std::uint8_t{0});
    };
    for (int n = 1; n <= 31; ++n) {
        // Missing corrections of networks 1 to 12 are traced at level 2, those of the others only
        // at level 5.
        const int level = n <= 12 ? 2 : 5;
        const cssr_orbit_slot_t* O = get_close_orbit_correction(t, n);
        if (!O) O = get_close_orbit_correction(t, 0);
        if (!O) {
            trace_log(
                level,
                "check_cssr_grid_status(): correction is not found, network=%02d, obs=%.1f, orbit=NULL, "
                "trop=NULL\n",
                n, tow);
            unusable(n);
            continue;
        }
        // An orbit slot of network 0 serves all networks, so the number asked for is used in its
        // place.
        const int net = O->network ? O->network : n;
        const atmos_slot_t* T = get_close_trop_correction(t, O->time, net, 1);
        // A reference, so that clearing it below changes the bank.
        int& fastfix = bank.fastfix[net - 1];
        // The second lookup, with 0 as last argument, is tried only while the network's flag is
        // still set.
        if (!T && fastfix == 1) T = get_close_trop_correction(t, O->time, net, 0);
        if (!T) {
            trace_log(level,
                      "check_cssr_grid_status(): correction is not found, network=%02d, obs=%.1f, orbit=%d, "
                      "trop=NULL\n",
                      n, tow, itow(O->time));
            unusable(n);
            continue;
        }
        // Once the atmosphere found is no newer than the epoch the flag goes down, and try_network
        // passes 1 instead of 0 for this network from then on.
        if (fastfix == 1 && time_diff_seconds(T->time, t) <= 0.0) fastfix = 0;
        const atmos_net_t& an = T->net[net - 1];
        trace_log(
            2,
            "check_cssr_grid_status(): ch=%d network=%2d fastfix=%d obs=%.1f orbit=%d trop=%d trop_bank=%d "
            "grids=%d\n",
            ch, net, fastfix, tow, itow(O->time), itow(T->time), static_cast<int>(T - bank.atmos),
            an.gridnum);
        if (net < 0 || net >= GRID_NETWORKS) continue;
        for (int g = 0; g < an.gridnum && g < GRID_POINTS; ++g) {
            const atmos_point_t& p = an.point[g];
            // Both troposphere values are needed; a point lacking either is unusable however many
            // STEC values it has.
            if (!valid(p.total) || !valid(p.wet)) {
                trace_log(3, "%2d-%2d, total=%.4f, wet=%.4f\n", net - 1, g, p.total, p.wet);
                usable[net][g] = 0;
                continue;
            }
            int count = 0;
            for (int j = 0; j < p.satnum && j < CSSR_NET_SATS; ++j) count += valid(atmos_iono(p, j));
            if (count < kGridValidMin) trace_log(3, "%2d-%2d, valid=%2d\n", net - 1, g, count);
            // Eight valid satellites are enough: 8 of 11 gives 1, 7 of 11 gives 0.
            usable[net][g] = count >= kGridValidMin ? 1 : 0;
        }
    }
}

// Sets the flag for all networks of the current bank; check_cssr_grid_status takes them down one
// by one.
void set_cssr_valid_flags() {
    for (int& f : cssr_current_bank().fastfix) f = 1;
}

// Takes latitude and longitude in radians and stores them in degrees. The point's entries are
// dropped with the move, since they described the old position; the set's gridnum is not changed.
void set_selection_grid_pos(const double* pos, int g, int ch) {
    if (g < 0 || g >= GRID_POINTS) return;
    cssr_selection_t& S = current_cssr_selection(ch);
    S.stec_gp[g].lat = pos[0] * kRad2Deg;
    S.stec_gp[g].lon = pos[1] * kRad2Deg;
    S.stec_gp[g].hgt = pos[2];
    S.stec_gp[g].n = 0;
    S.trop_gp[g].lat = static_cast<float>(pos[0] * kRad2Deg);
    S.trop_gp[g].lon = static_cast<float>(pos[1] * kRad2Deg);
    S.trop_gp[g].hgt = static_cast<float>(pos[2]);
    S.trop_gp[g].n = 0;
}

void count_selected_stec_entries(const cssr_selection_t* set, int sat, int* grids, int* entries,
                                 gnss_time_t* latest) {
    *grids = *entries = 0;
    *latest = gnss_time_t{};
    const int n = std::min(set->gridnum, GRID_POINTS);
    for (int g = 0; g < n; ++g) {
        const stec_grid_point_t& gp = set->stec_gp[g];
        // Each grid point counts once in grids, while each matching entry counts in entries: two
        // entries at one point and one at another give 2 and 3.
        bool listed = false;
        for (int k = 0; k < gp.n && gp.data; ++k) {
            const stec_record_t& e = gp.data[k];
            if (e.sat != sat) continue;
            listed = true;
            ++*entries;
            // A latest time of zero means that nothing was found yet, so the first match is taken
            // whatever its time.
            if ((latest->time == 0 && latest->sec == 0.0) || time_diff_seconds(e.time, *latest) > 0.0)
                *latest = e.time;
        }
        *grids += listed;
    }
}

}  // namespace korvane::clas
