// The correction bank of a correction channel: slot choice, setters, queries and the facility
// change.
#include "clas/cssr/cssr_bank.h"

#include <cmath>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"

namespace korvane::clas {

namespace {

// Both ends of the orbit window are inclusive: a set exactly 180 s old still qualifies, one of 181
// s does not. Clock and bias queries have no such age limit.
constexpr double kOrbitAge = 180.0;   // oldest orbit set still taken, s
constexpr double kClockAhead = 30.0;  // clock sets at or beyond this after the reference are too new, s

double tow_of(gnss_time_t t) { return time_to_gps_week(t, nullptr); }

// Leaves in_use, time and network alone, because choose_slot has already written them when it
// calls this. A zero in sat is what marks a satellite as not stored.
void empty_orbit(cssr_orbit_slot_t& s) {
    std::memset(s.sat, 0, sizeof s.sat);
    std::memset(s.udi, 0, sizeof s.udi);
    std::memset(s.iod, 0, sizeof s.iod);
    std::memset(s.iode, 0, sizeof s.iode);
    std::memset(s.radial, 0, sizeof s.radial);
    std::memset(s.along, 0, sizeof s.along);
    std::memset(s.cross, 0, sizeof s.cross);
}

void empty_clock(cssr_clock_slot_t& s) {
    std::memset(s.sat, 0, sizeof s.sat);
    std::memset(s.udi, 0, sizeof s.udi);
    std::memset(s.iod, 0, sizeof s.iod);
    std::memset(s.c0, 0, sizeof s.c0);
}

// Works field by field because the slot holds vectors, which must not be overwritten with memset.
// As with the other two, the slot's in_use, time and network are not touched.
void empty_bias(cssr_bias_slot_t& s) {
    s.flags = 0;
    std::memset(s.sat, 0, sizeof s.sat);
    std::memset(s.udi, 0, sizeof s.udi);
    std::memset(s.iod, 0, sizeof s.iod);
    for (auto& v : s.signals) v.clear();  // the capacity stays for the next message set
}

// The slot of this network and time when one holds it, else the next of the ring, taken and
// emptied. *taken tells which.
template <typename Slot, typename Empty>
int choose_slot(Slot* slots, int* next, gnss_time_t time, int network, Empty empty) {
    // The whole ring is searched before a slot is taken, so one network and time never fill two
    // slots through the setters. The times must agree exactly. A match is returned with its
    // contents intact, which lets the phase biases join the code biases already there.
    for (int i = 0; i < CSSR_BANK_SLOTS; ++i) {
        if (slots[i].in_use && slots[i].network == network && time_diff_seconds(slots[i].time, time) == 0.0)
            return i;
    }
    // Once the ring is full, next points at the slot that was taken longest ago, so the 129th
    // distinct set overwrites the first. From index 127 it wraps to 0.
    const int i = *next;
    *next = (i + 1) % CSSR_BANK_SLOTS;
    Slot& s = slots[i];
    s.in_use = 1;
    s.time = time;
    s.network = network;
    empty(s);
    return i;
}

// Orbit and clock sets of a network count only once its combined orbit/clock was seen;
// before that the global sets serve it.
int orbit_clock_network(const cssr_bank_t& bank, int network) {
    // The range test keeps the shift between 0 and 31. Network 5 is looked up in bit 4. When that
    // bit is clear, or for network 0, the result is 0 and the caller searches the global slots
    // instead.
    if (network >= 1 && network <= 32 && ((bank.combined_networks >> (network - 1)) & 1)) return network;
    return 0;
}

// Stores one kind of bias, code for b = 0 and phase for b = 1. Both kinds go through the same ring
// with the same key, so the two messages of one time and network meet in one slot. The iod
// argument only appears in the trace; the stored iod comes from each satellite's record.
void set_bias(gnss_time_t time, const nav_data_t* nav, int network, int iod, int b) {
    const char* name = b == 0 ? "set_cssr_bank_cbias" : "set_cssr_bank_pbias";
    const char* value = b == 0 ? "cbias" : "pbias";
    const int bit = 1 << b;
    cssr_bank_t& bank = cssr_current_bank();
    const int k = choose_slot(bank.bias, &bank.next_bias, time, network, empty_bias);
    cssr_bias_slot_t& s = bank.bias[k];
    trace_log(2, "%s(): ch=%d bank=%d network=%d tow=%.1f iod=%d\n", name, get_cssr_channel(), k, network,
              tow_of(s.time), iod);
    // The slot already holds this kind, so the new set replaces it. Only this kind's values and
    // flag bits go; positions and the other kind's values stay. A position can therefore remain
    // with code_flags 0, and a reader has to test the flag before using a value.
    if (s.flags & bit) {
        trace_log(3, "%s(): clear %s bias corrections, network=%d, tow=%d, bflag=0x%02x\n", name,
                  b == 0 ? "code" : "phase", network, static_cast<int>(tow_of(s.time)), s.flags);
        for (auto& sat : s.signals) {
            for (cssr_bias_signal_t& sig : sat) {
                if (!(sig.code_flags & bit)) continue;
                sig.code_flags &= ~bit;
                (b == 0 ? sig.cbias : sig.pbias) = 0.0;
            }
        }
        s.flags &= ~bit;
    }
    for (int i = 0; i < SAT_COUNT; ++i) {
        const ssr_sat_t& r = nav->ssr[i];
        // A satellite counts only if the last message of this kind wrote it and it had signals.
        // The others keep whatever the slot already held for them.
        if (!(b == 0 ? r.cbias_upd : r.pbias_upd) || r.nsig <= 0) continue;
        const int kind = b == 0 ? CSSR_KIND_CBIAS : CSSR_KIND_PBIAS;
        trace_log(3, "%s(): tow=%.1f, network=%d, prn=%2d, num=%d\n", name, tow_of(s.time), network, i + 1,
                  r.nsig);
        s.sat[i] = i + 1;
        s.flags |= bit;
        s.udi[i] = r.udi[kind];
        s.iod[i] = r.iod[kind];
        std::vector<cssr_bias_signal_t>& sigs = s.signals[i];
        for (int j = 0; j < r.nsig && j < OBS_CODE_COUNT; ++j) {
            const int code = r.sig_codes[j];
            // A signal without an engine code leaves 0 in sig_codes and is passed over here. Codes
            // start at 1, so the value of code 14 is read from index 13.
            if (code <= 0 || code > OBS_CODE_COUNT) continue;
            // A code keeps the position it got first, whichever kind brought it. After code biases
            // for 1 and 14, phase biases for the same codes land in positions 0 and 1 and add no
            // entries.
            size_t pos = 0;
            while (pos < sigs.size() && sigs[pos].code != code) ++pos;
            if (pos == sigs.size()) {
                // A satellite with all 48 positions in use still gets updates for codes it has,
                // but a new code is dropped.
                if (sigs.size() == CSSR_BIAS_POSITIONS) continue;
                sigs.push_back({code, 0, 0.0, 0.0});
            }
            // An invalid bias is stored like any other value: -10000 is exact in a float, so after
            // widening it still compares equal to CSSR_INVALID. Readers must check for it, unlike
            // with orbits and clocks, which the setters leave out.
            cssr_bias_signal_t& sig = sigs[pos];
            (b == 0 ? sig.cbias : sig.pbias) =
                static_cast<double>(b == 0 ? r.cbias[code - 1] : r.pbias[code - 1]);
            sig.code_flags |= bit;
            trace_log(4, "network=%d, pos=%d, mode=%2d, flag=0x%02x, %s=%.4f\n", network,
                      static_cast<int>(pos), code, sig.code_flags, value, b == 0 ? sig.cbias : sig.pbias);
        }
    }
    trace_log(4, "%s(): next=%d, network=%d, bflag=0x%02x\n", name, bank.next_bias, network, s.flags);
}

// Finds the latest slot of the network that is not after t and holds the wanted kind. There is no
// limit on its age.
const cssr_bias_slot_t* close_bias(gnss_time_t t, int network, int b) {
    const char* name = b == 0 ? "get_close_cbias_correction" : "get_close_pbias_correction";
    const char* value = b == 0 ? "bias" : "pbias";
    const int bit = 1 << b;
    trace_log(3, "%s(): tow=%.1f, network=%d\n", name, tow_of(t), network);
    // Bias sets have no fallback to network 0: a network without its own slot gets null even if a
    // global set exists. Networks outside 0 to 31 are turned away before the search.
    if (network < 0 || network >= 32) return nullptr;
    const cssr_bank_t& bank = cssr_current_bank();
    int best = -1;
    for (int i = 0; i < CSSR_BANK_SLOTS; ++i) {
        const cssr_bias_slot_t& s = bank.bias[i];
        if (!s.in_use) continue;
        trace_log(5, "%s(): %s=%.1f, network=%d, flag=0x%02x\n", name, value, tow_of(s.time), s.network,
                  s.flags);
        // The flag is tested during the search rather than on the winner. Otherwise a newer slot
        // holding just code biases would hide an older one that has the phase biases.
        if (s.network != network || !(s.flags & bit) || time_diff_seconds(s.time, t) > 0.0) continue;
        if (best < 0 || time_diff_seconds(s.time, bank.bias[best].time) >= 0.0) best = i;
    }
    if (best < 0) return nullptr;
    const cssr_bias_slot_t& s = bank.bias[best];
    trace_log(4, "%s(): %s=%.1f, diff=%.1f, network=%d, flag=0x%02x\n", name, value, tow_of(s.time),
              time_diff_seconds(s.time, t), s.network, s.flags);
    return &s;
}

}  // namespace

// The setters and queries fetch the bank through here at their start, so the channel has to be
// selected before they are called.
cssr_bank_t& cssr_current_bank() { return cssr_current().bank; }

void cssr_bank_clear(cssr_bank_t* bank) {
    for (cssr_orbit_slot_t& s : bank->orbit) s = cssr_orbit_slot_t{};
    for (cssr_clock_slot_t& s : bank->clock) s = cssr_clock_slot_t{};
    // Assigning a fresh slot, as done for orbit and clock, would give up the capacity of the
    // signal vectors. They are cleared in place instead, which means the slot's own fields have to
    // be reset by hand.
    for (cssr_bias_slot_t& s : bank->bias) {
        empty_bias(s);
        s.in_use = 0;
        s.time = gnss_time_t{};
        s.network = 0;
    }
    atmos_bank_clear(bank);
    // With the bits gone, the networks are served by the global sets again until their next
    // combined message.
    bank->combined_networks = 0;
    bank->next_orbit = bank->next_clock = bank->next_bias = 0;
}

void set_cssr_bank_orbit(gnss_time_t time, const nav_data_t* nav, int network) {
    cssr_bank_t& bank = cssr_current_bank();
    const int k = choose_slot(bank.orbit, &bank.next_orbit, time, network, empty_orbit);
    cssr_orbit_slot_t& s = bank.orbit[k];
    const double tow = tow_of(s.time);
    trace_log(2, "set_cssr_bank_orbit(): ch=%d bank=%d network=%d tow=%.1f\n", get_cssr_channel(), k, network,
              tow);
    // choose_slot empties just the slots it newly takes. One found by network and time still holds
    // the earlier set, and without this call satellites missing from the new set would survive in
    // it.
    empty_orbit(s);
    for (int i = 0; i < SAT_COUNT; ++i) {
        const ssr_sat_t& r = nav->ssr[i];
        if (!r.orbit_upd) continue;
        // Testing the radial part is enough, because read_orbit marks all three components invalid
        // when one of them is. The satellite keeps 0 in sat and so looks the same as one that was
        // not sent. A real radial value stays within about 26 m and cannot collide with the
        // marker.
        if (r.deph[0] == CSSR_INVALID) {
            trace_log(3, "set_cssr_bank_orbit(): tow=%.1f, network=%d, prn=%2d, iode=%d, deph=#N/A\n", tow,
                      network, i + 1, r.iode);
            continue;
        }
        trace_log(3, "set_cssr_bank_orbit(): tow=%.1f, network=%d, prn=%2d, iode=%d, deph=%.4f\n", tow,
                  network, i + 1, r.iode, r.deph[0]);
        s.sat[i] = i + 1;
        s.udi[i] = r.udi[CSSR_KIND_ORBIT];
        s.iod[i] = r.iod[CSSR_KIND_ORBIT];
        s.iode[i] = r.iode;
        s.radial[i] = r.deph[0];
        s.along[i] = r.deph[1];
        s.cross[i] = r.deph[2];
    }
    trace_log(4, "set_cssr_bank_orbit(): tow=%d, network=%d, next=%d\n", static_cast<int>(tow), network,
              bank.next_orbit);
}

void set_cssr_bank_clock(gnss_time_t time, const nav_data_t* nav, int network) {
    cssr_bank_t& bank = cssr_current_bank();
    const int k = choose_slot(bank.clock, &bank.next_clock, time, network, empty_clock);
    cssr_clock_slot_t& s = bank.clock[k];
    const double tow = tow_of(s.time);
    trace_log(2, "set_cssr_bank_clock(): ch=%d bank=%d network=%d tow=%.1f\n", get_cssr_channel(), k, network,
              tow);
    // Needed for a slot that was found rather than taken, as in set_cssr_bank_orbit: a repeated
    // clock set replaces the earlier one as a whole.
    empty_clock(s);
    for (int i = 0; i < SAT_COUNT; ++i) {
        const ssr_sat_t& r = nav->ssr[i];
        if (!r.clock_upd) continue;
        // The marker is assigned, never computed, so an exact comparison finds it. An invalid
        // clock leaves the satellite's sat entry at 0.
        if (r.dclk[0] == CSSR_INVALID) {
            trace_log(3, "set_cssr_bank_clock(): tow=%.1f, network=%d, prn=%2d, c0=#N/A\n", tow, network,
                      i + 1);
            continue;
        }
        trace_log(3, "set_cssr_bank_clock(): tow=%.1f, network=%d, prn=%2d, c0=%.4f\n", tow, network, i + 1,
                  r.dclk[0]);
        s.sat[i] = i + 1;
        s.udi[i] = r.udi[CSSR_KIND_CLOCK];
        s.iod[i] = r.iod[CSSR_KIND_CLOCK];
        s.c0[i] = r.dclk[0];
    }
    trace_log(4, "set_cssr_bank_clock(): tow=%d, network=%d, next=%d\n", static_cast<int>(tow), network,
              bank.next_clock);
}

void set_cssr_bank_cbias(gnss_time_t time, const nav_data_t* nav, int network, int iod) {
    set_bias(time, nav, network, iod, 0);
}
void set_cssr_bank_pbias(gnss_time_t time, const nav_data_t* nav, int network, int iod) {
    set_bias(time, nav, network, iod, 1);
}

const cssr_orbit_slot_t* get_close_orbit_correction(gnss_time_t t, int network) {
    const cssr_bank_t& bank = cssr_current_bank();
    const int net = orbit_clock_network(bank, network);
    int best = -1;
    double best_dist = 0.0;
    for (int i = 0; i < CSSR_BANK_SLOTS; ++i) {
        const cssr_orbit_slot_t& s = bank.orbit[i];
        if (!s.in_use) continue;
        // Every network asks every epoch: the slots of other networks cost only the compare.
        trace_log(5, "get_close_orbit_correction(): orbit=%.1f, network=%d, diff=%.1f\n", tow_of(s.time),
                  s.network, time_diff_seconds(s.time, t));
        if (s.network != net) continue;
        const double dt = time_diff_seconds(s.time, t);
        // Orbits after t are refused. With slots at -60, -30, -5 and +10 s, the last drops out
        // here and the one at -5 s wins as the closest.
        if (dt > 0.0 || dt < -kOrbitAge) continue;
        if (best < 0 || std::fabs(dt) <= best_dist) {
            best = i;
            best_dist = std::fabs(dt);
        }
    }
    if (best < 0) return nullptr;
    const cssr_orbit_slot_t& s = bank.orbit[best];
    trace_log(4, "get_close_orbit_correction(): orbit=%.1f, network=%d, diff=%.1f\n", tow_of(s.time),
              s.network, time_diff_seconds(s.time, t));
    return &s;
}

// Two bounds apply: the set may not be later than limit, and must lie less than 30 s after ref.
// With ref 0 and limit 20, a set at +10 s is taken; with limit 5 it is not. Among those left the
// latest wins, however old it is.
const cssr_clock_slot_t* get_close_clock_correction(gnss_time_t limit, gnss_time_t ref, int network) {
    const cssr_bank_t& bank = cssr_current_bank();
    const int net = orbit_clock_network(bank, network);
    int best = -1;
    for (int i = 0; i < CSSR_BANK_SLOTS; ++i) {
        const cssr_clock_slot_t& s = bank.clock[i];
        if (!s.in_use) continue;
        const double dt = time_diff_seconds(s.time, ref);
        trace_log(5, "get_close_clock_correction(): clock=%.1f, network=%d, diff=%.1f\n", tow_of(s.time),
                  s.network, dt);
        if (s.network != net || dt >= kClockAhead || time_diff_seconds(s.time, limit) > 0.0) continue;
        if (best < 0 || time_diff_seconds(s.time, bank.clock[best].time) >= 0.0) best = i;
    }
    if (best < 0) return nullptr;
    const cssr_clock_slot_t& s = bank.clock[best];
    trace_log(4, "get_close_clock_correction(): clock=%.1f, network=%d, diff=%.1f\n", tow_of(s.time),
              s.network, time_diff_seconds(s.time, ref));
    return &s;
}

const cssr_bias_slot_t* get_close_cbias_correction(gnss_time_t time, int network) {
    return close_bias(time, network, 0);
}
const cssr_bias_slot_t* get_close_pbias_correction(gnss_time_t time, int network) {
    return close_bias(time, network, 1);
}

// Accepts a null slot, so a query's result can be passed straight in. The pointer leads into the
// slot's vector and may dangle once a later setter adds a position. A position found may hold just
// one kind, so check code_flags.
const cssr_bias_signal_t* cssr_bias_signal(const cssr_bias_slot_t* slot, int sat, int code) {
    if (!slot || sat < 1 || sat > SAT_COUNT) return nullptr;
    for (const cssr_bias_signal_t& sig : slot->signals[sat - 1]) {
        if (sig.code == code) return &sig;
    }
    return nullptr;
}

void clear_cssr_bank_on_facility_change(int facility) {
    cssr_bank_t& bank = cssr_current_bank();
    // Repeating the same facility costs nothing and keeps the bank, so the decoders can call this
    // before each store.
    if (facility == bank.facility) return;
    // Facilities are shown counting from 1, so the empty bank's -1 appears as 0.
    trace_log(4, "CCSR bank clear: facility changed, %d ---> %d\n", bank.facility + 1, facility + 1);
    cssr_bank_clear(&bank);
    // cssr_bank_clear leaves facility alone. Without this line the next call would see a change
    // again and wipe what was stored in between.
    bank.facility = facility;
}

}  // namespace korvane::clas
