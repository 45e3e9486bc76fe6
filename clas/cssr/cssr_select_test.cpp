/*
 * Drives the choice of correction sets with encoded messages: helpers build orbit, clock, bias and
 * atmosphere messages for ten satellites and feed them into a channel's bank, then the tests
 * select, check grid status or restore a backup and read back the set, the navigation data and the
 * trace text. Times are seconds added to one fixed time of week, and raw values grow with the
 * satellite's list position, so data from a wrong source or satellite shows up as a wrong number.
 * Banks, selected sets and change-check memory outlive a single call, so several looping tests
 * reset the channel per case, while the change check depends on the order of its steps.
 */
#include "clas/cssr/cssr_select.h"

#include <cmath>

#include "clas/cssr/cssr_atmos.h"
#include "clas/cssr/cssr_test_fixture.h"

namespace korvane::clas::testing {
namespace {

// Ten satellites: GPS 1-8 and QZSS 194, 195 (satellites 70 and 71, the audited pair).
constexpr int kSats = 10;
constexpr int kGpsSig = 3;

// Shared set-up and message builders. The order of sats_ ties the helpers together: positions 0-7
// are GPS 1-8, positions 8 and 9 are satellites 70 and 71, and the values of a satellite are
// derived from that position.
class CssrSelect : public CssrTest {
  protected:
    void SetUp() override {
        CssrTest::SetUp();
        // Networks 1-31: three grid points each, about 0.2 degree apart.
        grid_definition_t& def = cssr_grid().def;
        // Network 3, for example, gets latitudes 31.5, 31.7 and 31.9 with longitudes 130.0, 130.2
        // and 130.4. Entry 0 is left alone, since network 0 stands for the global corrections
        // here.
        for (int n = 1; n < 32; ++n) {
            for (int i = 0; i < 3; ++i) {
                def.pos[n][i][0] = 30.0 + n * 0.5 + 0.2 * i;
                def.pos[n][i][1] = 130.0 + 0.2 * i;
                def.pos[n][i][2] = 0.0;
            }
            def.count[n] = 3;
        }
        mask_ = gps_mask(kTow, 1, {1, 2, 3, 4, 5, 6, 7, 8});
        sc::GnssBlock q;
        q.gnss_id = 4;
        // The bits count down from PRN 193 at bit 39, so 194 is bit 38 and 195 is bit 37. The
        // single signal bit below gives both satellites one signal, which the nsig=1 of the audit
        // line depends on.
        q.sat_mask = (uint64_t{1} << 38) | (uint64_t{1} << 37);  // PRN 194, 195
        q.sig_mask = 0x8000;
        mask_.blocks.push_back(q);
        // Must follow the QZSS block: listed earlier, sats_ would hold eight satellites while
        // kSats says ten, and biases() would read past its end at sats_[8].
        sats_ = sc::list_sats(mask_);
    }
    static sc::CssrHead head(int epoch) {
        sc::CssrHead h;
        h.epoch = epoch;
        h.iod = 1;
        return h;
    }
    // Puts the mask in front of each batch, so a batch carries its own satellite list and can be
    // fed right after a channel reset. It settles the channel before returning, so tests can
    // select at once.
    void feed(int ch, std::vector<sc::CssrMessage> messages) {
        messages.insert(messages.begin(), sc::build_mask(mask_));
        host().feed(ch, subframe(messages));
        host().settle(ch);
    }
    gnss_time_t at(int e) { return gps_week_to_time(kWeek, kTow + e); }
    // Orbit and clock at second e of the hour: global (network 0) or the network's combined set.
    void orbit_clock(int e, int network = 0, int ch = 0) {
        // The two branches use different clock offsets so that a test can tell the sources apart.
        // For the first satellite at second 45 the global clock is raw 200 + 0 + 45 = 245, the
        // network's combined one 345, which at 0.0016 m per unit is 0.392 m against 0.552 m.
        if (network == 0) {
            std::vector<sc::OrbitSat> o;
            std::vector<int> c0;
            for (int i = 0; i < kSats; ++i) {
                o.push_back({10 + i, 100 * (i + 1), -10 * (i + 1), 5 * (i + 1)});
                c0.push_back(200 + i + e);
            }
            feed(ch, {sc::build_orbit(head(e), sats_, o), sc::build_clock(head(e), c0)});
            return;
        }
        sc::Network net{true, network, std::vector<bool>(kSats, true)};
        std::vector<sc::ComboSat> v;
        for (int i = 0; i < kSats; ++i)
            v.push_back({{10 + i, 100 * (i + 1), -10 * (i + 1), 5 * (i + 1)}, 300 + i + e});
        feed(ch, {sc::build_combo(head(e), sats_, true, true, net, v)});
    }
    // Code and phase biases of every signal: value + satellite index (raw units).
    void biases(int e, int network, int cb, int pb, bool code = true, bool phase = true, int ch = 0) {
        // Signals of one satellite share a value, so an expected bias depends only on the list
        // position. With code or phase switched off the message carries one kind alone, which lets
        // TimeWindows give the two different ages.
        std::vector<std::vector<sc::SignalBias>> v;
        for (int i = 0; i < kSats; ++i)
            v.push_back(std::vector<sc::SignalBias>(sats_[i].nsig, sc::SignalBias{cb + i, pb + i, 0}));
        sc::Network net{network != 0, network, std::vector<bool>(kSats, true)};
        feed(ch, {sc::build_bias(head(e), sats_, code, phase, net, v)});
    }
    // Atmosphere of a network at second e: valid STEC for the satellites (list positions) in
    // valid[g] at grid point g, invalid for the others; troposphere invalid at bad_trop.
    void atmos(int e, int network, const std::vector<std::vector<int>>& valid, int bad_trop = -1,
               int ch = 0) {
        sc::AtmosSpec a;
        a.trop_avail = 3;
        a.stec_avail = 3;
        a.network = network;
        a.ngrid = static_cast<int>(valid.size());
        a.t00 = 20;
        a.trop_residual_size = 1;
        // -128 is the invalid marker for the troposphere residual; the other points get their own
        // index as a small valid value.
        for (int g = 0; g < a.ngrid; ++g) a.trop_residual.push_back(g == bad_trop ? -128 : g);
        // Each satellite is listed in the message whatever valid says; only its residual at a
        // point decides whether it counts there. With valid = {{0, 1}, {0}}, position 1 is good at
        // point 0 and invalid at point 1.
        a.mask.assign(kSats, true);
        for (int i = 0; i < kSats; ++i) {
            sc::AtmosSat s;
            s.poly.c00 = 100 + i;
            s.residual_size = 3;  // 7 bits, invalid -64
            for (int g = 0; g < a.ngrid; ++g) {
                bool ok = false;
                for (int k : valid[g]) ok |= k == i;
                s.residual.push_back(ok ? i : -64);
            }
            a.sats.push_back(s);
        }
        feed(ch, {sc::build_atmos(head(e), a)});
    }
    // List positions 0 to n-1. first(8) is therefore the GPS satellites without the key pair 70
    // and 71, and first(kSats) includes both.
    static std::vector<int> first(int n) {
        std::vector<int> v;
        for (int i = 0; i < n; ++i) v.push_back(i);
        return v;
    }
    // Full set of a network at second e: orbit/clock, biases, three grid points of all satellites.
    void full(int e, int network) {
        orbit_clock(e);
        biases(e, 0, 10, 100);
        atmos(e, network, {first(kSats), first(kSats), first(kSats)});
    }
    // Recovers the candidate order from the trace, since the selection does not return it. The 8
    // skips the text "network=", and stoi stops at the first character after the number.
    std::vector<int> tried(const std::string& trace) {
        std::vector<int> out;
        const std::string key = "try_get_close_cssr_network(): tow=";
        for (size_t p = trace.find(key); p != std::string::npos; p = trace.find(key, p + 1)) {
            const size_t q = trace.find("network=", p + key.size());
            out.push_back(std::stoi(trace.substr(q + 8)));
        }
        return out;
    }

    sc::MaskLayout mask_;
    std::vector<sc::ListedSat> sats_;
};

// A request from 1 to 31 is tried alone; 0, 32 and -1 lie outside that range and open the full
// list. That list is networks 2 and 12 followed by the other 29 in rising order, 31 in total.
TEST_F(CssrSelect, CandidatesAreTheRequestAloneOrTwoTwelveAndTheRest) {
    struct Case {
        int request;
        std::vector<int> head;
        size_t count;
    } cases[] = {{0, {2, 12, 1, 3, 4}, 31},
                 {32, {2, 12, 1, 3, 4}, 31},
                 {-1, {2, 12, 1, 3, 4}, 31},
                 {12, {12}, 1},
                 {5, {5}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Each case needs a trace of its own: were the lines to pile up, the second case would
        // count 62 candidates instead of 31.
        trace_to_file(4);
        // Empty banks: every candidate is tried and fails, nothing is published.
        EXPECT_EQ(select_close_cssr(at(100), c.request, 0), 0);
        const std::vector<int> got = tried(trace_text());
        // Has to stop the test on a mismatch, because the next line builds a range of head.size()
        // elements from got.
        ASSERT_EQ(got.size(), c.count);
        EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + static_cast<long>(c.head.size())), c.head);
        EXPECT_EQ(current_cssr_selection(0).valid, 0);
    }
}

TEST_F(CssrSelect, TheRoversNetworkWinsOverKeySatellitesElsewhere) {
    // As the real service sends it some minutes: the rover's network 7 lists no STEC for the key
    // satellites 70 and 71 (list positions 8, 9) while networks 2 and 12 do.
    struct Case {
        const char* name;
        int request;
        bool own_atmosphere;  // network 7's atmosphere is in the bank
        int want;             // 0: nothing published
    } cases[] = {
        {"requested network taken without key satellites", 7, true, 7},
        {"requested network without atmosphere: none, no far network", 7, false, 0},
        {"no request: the score still decides", 0, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both resets are needed per case. Without the first, network 7's atmosphere from case one
        // would still be in the bank for case two; without the second, the set published in case
        // one would still be current and hide that nothing was chosen. A cleared set has network
        // 0, which is why want = 0 can be compared directly.
        reset_cssr_channel(0);
        clear_cssr_selection();
        orbit_clock(45);
        biases(45, 0, 10, 100);
        if (c.own_atmosphere) atmos(45, 7, {first(8), first(8)});
        atmos(45, 2, {first(kSats)});
        atmos(45, 12, {first(kSats)});
        trace_to_file(2);
        EXPECT_EQ(select_close_cssr(at(50), c.request, 0), c.want ? 1 : 0);
        EXPECT_EQ(current_cssr_selection(0).network, c.want) << trace_text();
        EXPECT_EQ(current_cssr_selection(0).valid, c.want ? 1 : 0);
    }
}

TEST_F(CssrSelect, PublishedSetCarriesEncodedValuesPlusBaseValues) {
    // Base biases of network 0 at xx:30, the network-3 set at xx:45 (tow mod 30 = 15).
    biases(30, 0, 7, 70);
    orbit_clock(45, 3);
    biases(45, 3, 20, 200);
    // The second point is the odd one: STEC for positions 0, 1, 2 and 9 only, and no valid
    // troposphere. Satellite 71 (position 9) is thus found at three points, while satellite 70
    // (position 8) and satellite 5 (position 4) are found at two.
    atmos(45, 3, {first(kSats), {0, 1, 2, 9}, first(kSats)}, 1);
    trace_to_file(2);
    ASSERT_EQ(select_close_cssr(at(50), 3, 0), 1);
    const std::string trace = trace_text();
    const cssr_selection_t& S = current_cssr_selection(0);
    EXPECT_EQ(S.network, 3);
    EXPECT_EQ(S.valid, 1);
    EXPECT_EQ(S.gridnum, 3);
    EXPECT_EQ(S.facility, 0);
    // The merged biases keep the time of the network's own set at second 45, not that of the base
    // set at second 30.
    EXPECT_EQ(time_diff_seconds(S.cbias_time, at(45)), 0.0);
    // bias_sig=26 is 8 GPS satellites with 3 signals plus 2 QZSS satellites with 1. The line
    // prints the facility plus one, so fac=1 goes with S.facility 0.
    EXPECT_NE(trace.find("bank_audit[get_close]: ch=0 fac=1(delivery=193) net=3 orbit_sat=10 clock_sat=10 "
                         "bias_sat=10 bias_sig=26 grid=3 sat70(grid=2 obs=2 t="),
              std::string::npos)
        << trace;
    // STEC entries only where valid; the troposphere entry also where invalid.
    EXPECT_EQ(S.stec_gp[0].n, kSats);
    EXPECT_EQ(S.stec_gp[1].n, 4);
    EXPECT_EQ(S.trop_gp[1].n, 1);
    EXPECT_EQ(S.trop_gp[1].data[0].total, static_cast<float>(CSSR_INVALID));
    EXPECT_NE(S.trop_gp[0].data[0].total, static_cast<float>(CSSR_INVALID));
    EXPECT_EQ(S.trop_gp[0].data[0].acc, 9999.0f);
    int grids, entries;
    gnss_time_t latest;
    count_selected_stec_entries(&S, 71, &grids, &entries, &latest);  // listed at all three points
    EXPECT_EQ(grids, 3);
    EXPECT_EQ(entries, 3);
    EXPECT_EQ(time_diff_seconds(latest, at(45)), 0.0);
    count_selected_stec_entries(&S, 5, &grids, &entries, &latest);
    EXPECT_EQ(grids, 2);

    // Into the navigation data: encoded values, biases plus the base of xx:30.
    auto nav = std::make_unique<nav_data_t>();
    // Runs over each satellite number, also those without corrections, as the check of satellite
    // 21 below needs the copy to have been attempted for it.
    for (int s = 1; s <= SAT_COUNT; ++s) update_global_cssr(&nav->ssr_ch[0][s - 1], s, 0);
    for (int i = 0; i < kSats; ++i) {
        SCOPED_TRACE(i);
        // GPS satellites are numbered by PRN, while QZSS starts at 69 for PRN 193, so 194 becomes
        // 70 and 195 becomes 71.
        const int sat = sats_[i].gnss_id == 0 ? sats_[i].prn : 69 + sats_[i].prn - 193;
        const ssr_sat_t& r = nav->ssr_ch[0][sat - 1];
        EXPECT_EQ(r.deph[0], 100 * (i + 1) * 0.0016);
        EXPECT_EQ(r.deph[1], -10 * (i + 1) * 0.0064);
        EXPECT_EQ(r.iode, 10 + i);
        EXPECT_EQ(r.dclk[0], (300 + i + 45) * 0.0016);
        EXPECT_EQ(r.update, 1);
        ASSERT_EQ(r.nsig, sats_[i].nsig);
        for (int j = 0; j < r.nsig; ++j) {
            const int code = r.sig_codes[j];
            // The selected set stores biases by signal position, the navigation data by
            // observation code minus 1, so the code has to be read from sig_codes first. For the
            // first satellite the code bias is (20 + 7) * 0.02 = 0.54 m and the phase bias (200 +
            // 70) * 0.001 = 0.27 m.
            EXPECT_NEAR(r.cbias[code - 1], (20 + i) * 0.02 + (7 + i) * 0.02, 1e-5);
            EXPECT_NEAR(r.pbias[code - 1], (200 + i) * 0.001 + (70 + i) * 0.001, 1e-5);
        }
        EXPECT_EQ(time_diff_seconds(r.t0[SSR_PBIAS], at(45)), 0.0);
    }
    EXPECT_EQ(nav->ssr_ch[0][20].t0[SSR_ORBIT].time, 0);  // a satellite not in the set
    EXPECT_EQ(current_facility(0), 1);
}

TEST_F(CssrSelect, MissingBaseSlotAndInvalidBiases) {
    orbit_clock(45);
    // The helper adds the list position to the raw value, so GPS 1 carries exactly -1024 and
    // -16384. The checks below read that satellite.
    biases(45, 2, -1024, -16384);  // every value of the network set sent as invalid
    atmos(45, 2, {first(kSats)});
    trace_to_file(2);
    ASSERT_EQ(select_close_cssr(at(45), 2, 0), 1);
    const std::string trace = trace_text();
    // The base time is the bias time rounded down to 30 seconds: 345645 - 15 = 345630. Not finding
    // a set there is only traced, and the selection still succeeds.
    EXPECT_NE(trace.find("add_base_value_to_cbias(): not found cbias, network=0, bias_time=345645, "
                         "base_time=345630"),
              std::string::npos)
        << trace;
    const cssr_selection_t& S = current_cssr_selection(0);
    EXPECT_EQ(S.cbias[0][0], CSSR_INVALID);
    EXPECT_EQ(time_diff_seconds(S.cbias_time, at(45)), 0.0);  // used without base values
    // With a base slot the invalid values stay invalid through the merge.
    biases(30, 0, 5, 5);
    trace_to_file(4);
    ASSERT_EQ(select_close_cssr(at(45), 2, 0), 1);
    const std::string merged = trace_text();
    EXPECT_NE(
        merged.find("add_base_value_to_cbias(): bias_tow=345645, network=2, base_tow=345630, network=0"),
        std::string::npos)
        << merged;
    EXPECT_EQ(S.cbias[0][0], CSSR_INVALID);
    EXPECT_EQ(S.pbias[0][0], CSSR_INVALID);
}

// In the first case each network has one key satellite and three satellites in all, so the earlier
// one stays. In the second, network 12 brings both key satellites and four in all, and wins. In
// the third, network 2 reaches four with a key satellite and ends the search, even though network
// 12 would offer six and both key satellites.
TEST_F(CssrSelect, ScoreDecidesBetweenCandidates) {
    // List positions: 0-7 GPS 1-8, 8 and 9 satellites 70 and 71.
    struct Case {
        const char* name;
        std::vector<int> net2, net12;
        int want;
        bool tried12;
    } cases[] = {
        // key_hit 1 with overlap 3 goes on; an equal 12 keeps the earlier 2.
        {"overlap 3 goes on, tie keeps 2", {8, 0, 1}, {8, 2, 3}, 2, true},
        {"better later candidate wins", {8, 0, 1}, {8, 9, 2, 3}, 12, true},
        {"overlap 4 taken at once", {8, 0, 1, 2}, {8, 9, 0, 1, 2, 3}, 2, false},
        {"no key satellite: trop_valid", {0, 1}, {0, 1, 2}, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_cssr_channel(0);
        orbit_clock(45);
        biases(45, 0, 10, 100);
        // Guards the counting of distinct satellites: counted per point, {8, 0, 1} at two points
        // would give 6 instead of 3, and network 2 would be taken without trying 12.
        atmos(45, 2, {c.net2, c.net2});  // the same satellites at two points count once
        atmos(45, 12, {c.net12});
        trace_to_file(2);
        ASSERT_EQ(select_close_cssr(at(50), 0, 0), 1);
        const std::string trace = trace_text();
        EXPECT_EQ(current_cssr_selection(0).network, c.want);
        EXPECT_EQ(trace.find("cand=12 ") != std::string::npos, c.tried12) << trace;
        const std::string want2 = "cand=2 overlap=" + std::to_string(c.net2.size());
        EXPECT_NE(trace.find(want2), std::string::npos) << trace;
    }
}

// The troposphere is at second 60. A phase bias from second 30 is 30 s older and gets replaced by
// the set of second 58; one from 31 is 29 s older and is kept. In the last case the phase bias at
// 40 is recent enough, but the code bias at 35 is older than it, so the network is refused.
TEST_F(CssrSelect, TimeWindows) {
    struct Case {
        const char* name;
        int pbias_old, cbias_old;  // second of the first bias sets
        bool ok;
        int want_pbias;
    } cases[] = {
        {"pbias 30 s before trop is looked up again", 30, 30, true, 58},
        {"pbias 29 s before trop stays", 31, 31, true, 31},
        {"cbias older than pbias fails", 40, 35, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_cssr_channel(0);
        orbit_clock(55);
        biases(c.pbias_old, 0, 10, 100, false, true);
        biases(c.cbias_old, 0, 10, 100, true, false);
        biases(58, 0, 11, 110);
        atmos(60, 2, {first(kSats)});
        trace_to_file(2);
        EXPECT_EQ(select_close_cssr(at(62), 2, 0), c.ok ? 1 : 0);
        const std::string trace = trace_text();
        if (c.ok) {
            EXPECT_EQ(current_cssr_selection(0).t0[0][SSR_PBIAS].time, at(c.want_pbias).time);
        } else {
            EXPECT_NE(trace.find("network=2, obs=345662.0, cbias=345635, pbias=345640, time is not much."),
                      std::string::npos)
                << trace;
        }
    }
}

// With merging, a return of 0 does not mean that nothing changed: channel 0 is chosen before
// channel 1's bank is found not ready, and its new set stays published.
TEST_F(CssrSelect, InvalidBankReturnsZero) {
    cssr_channel_state(1).bank.valid = 0;
    full(45, 2);
    EXPECT_EQ(select_close_cssr(at(45), 2, 1), 0);
    EXPECT_EQ(current_cssr_selection(0).network, 2);  // channel 0 was still chosen
}

// Eight satellites with valid STEC make a point usable and seven do not; a point with an invalid
// troposphere is refused even with ten. The flags are kept per network at index network - 1, so
// fastfix[1] belongs to network 2 and fastfix[2] to network 3.
TEST_F(CssrSelect, GridStatusMarksPointsAndEndsFastFix) {
    // Channel 1 starts with its fast-fix flags set; the troposphere of network 2 is at xx:50.
    orbit_clock(45, 0, 1);
    atmos(50, 2, {first(8), first(7), first(kSats)}, 2, 1);
    cssr_bank_t& bank = cssr_channel_state(1).bank;
    ASSERT_EQ(bank.fastfix[1], 1);
    EXPECT_EQ(host().nav().ssr_ch[1][0].deph[0], 0.0);
    host().rover_epoch(at(48));
    EXPECT_EQ(host().nav().ssr_ch[1][0].deph[0], 100 * 0.0016);  // the decoded records copied over
    EXPECT_EQ(host().nav().corr_mode,
              CORR_MODE_CSSR);  // troposphere later than the epoch: used while fast fix lasts
    EXPECT_EQ(grid_usable(1, 2, 0), 1);
    EXPECT_EQ(grid_usable(1, 2, 1), 0);  // 7 valid satellites
    EXPECT_EQ(grid_usable(1, 2, 2), 0);  // invalid troposphere
    EXPECT_EQ(bank.fastfix[1], 1);
    EXPECT_EQ(grid_usable(0, 2, 0), 0);  // channel 0 has nothing
    host().rover_epoch(at(50));          // at the troposphere epoch: fast fix ends for good
    EXPECT_EQ(bank.fastfix[1], 0);
    EXPECT_EQ(bank.fastfix[2], 1);
    // The same epoch as before is repeated with the flag already cleared. The troposphere is again
    // 2 s later than the rover's time, but now it is not admitted, so the point that was usable at
    // first is not usable any more.
    reset_cssr_channel(1);  // keeps the flags
    orbit_clock(45, 0, 1);
    atmos(50, 2, {first(8)}, -1, 1);
    host().rover_epoch(at(48));
    EXPECT_EQ(grid_usable(1, 2, 0), 0);
    EXPECT_EQ(bank.fastfix[1], 0);
    EXPECT_EQ(bank.fastfix[2], 1);  // the reset left the other networks' flags alone
    // The status check worked on channel 1, and the current channel has to be 0 again afterwards,
    // because many calls act on whichever channel is current.
    EXPECT_EQ(get_cssr_channel(), 0);
}

TEST_F(CssrSelect, FastFixAdmitsALaterTroposphereAndAFailedChannelKeepsItsSet) {
    // Channel 0 has nothing; channel 1 (fast fix on) has a troposphere 2 s after the epoch.
    orbit_clock(45, 0, 1);
    biases(45, 0, 10, 100, true, true, 1);
    atmos(50, 2, {first(kSats)}, -1, 1);
    EXPECT_EQ(select_close_cssr(at(48), 2, 1), 1);  // channel 0's failure does not stop channel 1
    // Unlike the rover epoch in the previous test, a merged selection leaves channel 1 current.
    // Code that goes on with channel 0 has to switch back itself.
    EXPECT_EQ(get_cssr_channel(), 1);
    const cssr_selection_t& S = current_cssr_selection(1);
    EXPECT_EQ(S.network, 2);
    EXPECT_EQ(time_diff_seconds(S.trop_time, at(50)), 0.0);
    EXPECT_EQ(current_cssr_selection(0).valid, 0);
    // Without fast fix a troposphere at 50 is too late for an epoch at 49, so the call fails. The
    // set of second 48 is left in place, so a caller has to look at the return value and not only
    // at the stored set.
    cssr_channel_state(1).bank.fastfix[1] = 0;
    EXPECT_EQ(select_close_cssr(at(49), 2, 1), 0);
    EXPECT_EQ(time_diff_seconds(S.obs_time, at(48)), 0.0);  // the previous set stays

    // The position goes in as radians and is stored in degrees. Point 0 held ten STEC entries from
    // the selection above, so the zero counts show that placing a point also empties it.
    const double pos[3] = {35.0 * M_PI / 180.0, 139.5 * M_PI / 180.0, 40.0};
    set_selection_grid_pos(pos, 0, 1);
    EXPECT_NEAR(S.stec_gp[0].lat, 35.0, 1e-12);
    EXPECT_NEAR(S.trop_gp[0].lon, 139.5f, 1e-4);
    EXPECT_EQ(S.stec_gp[0].hgt, 40.0);
    EXPECT_EQ(S.stec_gp[0].n, 0);
    EXPECT_EQ(S.trop_gp[0].n, 0);
}

// With empty banks the line names network 1 in two digits and writes NULL for both missing
// records. The newline in the match fixes where the line ends.
TEST_F(CssrSelect, GridStatusNotFoundLineIsLiteral) {
    trace_to_file(2);
    host().rover_epoch(at(48));
    const std::string trace = trace_text();
    EXPECT_NE(trace.find("check_cssr_grid_status(): correction is not found, network=01, obs=345648.0, "
                         "orbit=NULL, trop=NULL\n"),
              std::string::npos)
        << trace;
}

class CssrBackup : public CssrSelect {
  protected:
    // Raw values from 500 lie clear of those from orbit_clock(), so a refreshed clock cannot be
    // mistaken for the saved one: 500 * 0.0016 = 0.8 m against 245 * 0.0016 = 0.392 m.
    void clock_only(int e) {
        std::vector<int> c0;
        for (int i = 0; i < kSats; ++i) c0.push_back(500 + i);
        feed(0, {sc::build_clock(head(e), c0)});
    }
    nav_data_t& nav() { return host().nav(); }
};

TEST_F(CssrBackup, ChangeCheckReportsOnceAndRaisesTheRightFlag) {
    full(45, 3);
    ASSERT_EQ(select_close_cssr(at(50), 3, 0), 1);
    CssrChannel& c0 = cssr_channel_state(0);
    ASSERT_EQ(c0.l6_prn, 193);
    cssr_selection_t& S = current_cssr_selection(0);
    const std::string first =
        "CSSR facility changed[ch:0]        ---> 1(delivery=193,ptn=" + std::to_string(c0.l6_pattern + 1) +
        ")";
    // The steps build on each other, as each is compared with the values the previous one left
    // behind; reordering them changes the expected lines. A first sighting is reported but raises
    // no flag. When facility and network change together, the filter reset stands alone and
    // grid_changed stays 0.
    struct Step {
        const char* name;
        int prn, facility, network;
        std::vector<std::string> lines;
        int filter_reset, grid_changed;
    } steps[] = {
        {"first check after start",
         193,
         0,
         3,
         {first, "CSSR facility changed[ch:1]        ---> 1(delivery=-1,ptn=-1)"},
         0,
         0},
        {"equal check writes nothing", 193, 0, 3, {}, 0, 0},
        {"delivery change is only reported",
         194,
         0,
         3,
         {"CSSR delivery changed[ch:0] fac=1(delivery=193,"},
         0,
         0},
        {"facility and network change: filter reset only",
         194,
         2,
         5,
         {"CSSR facility changed[ch:0] 1(delivery=194,", "---> 3(delivery=194,",
          "CSSR network changed[ch:0], 3 ---> 5"},
         1,
         0},
        {"network change alone",
         194,
         2,
         6,
         {"CSSR network changed[ch:0], 5 ---> 6", "CSSR network changed[ch:1], 5 ---> 6"},
         0,
         1},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        // The source change is imitated by writing straight into the channel and its current set,
        // so no new messages are needed. Both flags are zeroed per step so that a flag seen
        // afterwards was raised by that step.
        c0.l6_prn = st.prn;
        S.facility = st.facility;
        nav().filter_reset = nav().grid_changed = 0;
        trace_to_file(1);
        check_cssr_facility_change(&nav(), st.network, 1);
        const std::string trace = trace_text();
        for (const std::string& l : st.lines) EXPECT_NE(trace.find(l), std::string::npos) << trace;
        if (st.lines.empty()) {
            EXPECT_EQ(trace.find("CSSR"), std::string::npos) << trace;
        }
        EXPECT_EQ(nav().filter_reset, st.filter_reset);
        EXPECT_EQ(nav().grid_changed, st.grid_changed);
    }
    // A new engine context starts with first sightings again.
    engine_state_reset();
    // Read through the accessors again rather than through S, which was taken from the engine
    // state that has just been reset.
    EXPECT_EQ(cssr_selection().prev_facility[0], -1);
    EXPECT_EQ(current_cssr_selection(0).valid, 0);
}

TEST_F(CssrBackup, FreshnessAndRestoreWithClockRefresh) {
    full(45, 2);
    ASSERT_EQ(select_close_cssr(at(50), 2, 0), 1);
    grid_select_t g{};
    g.network = 2;
    g.count = 1;
    g.index[0] = 1;
    EXPECT_EQ(backup_cssr_is_fresh(at(50), 1), 0);  // never saved
    save_backup_cssr(&g, 0);
    EXPECT_EQ(time_diff_seconds(backup_cssr_latest_time(0), at(45)), 0.0);
    struct Case {
        int t, merge, fresh;
    } cases[] = {{45 + 180, 0, 1}, {45 + 181, 0, 0}, {45 + 181, 1, 0}};
    // The age limit of 180 s is inclusive, counted from the newest time in the backup: saved at
    // 45, it is fresh at 225 and stale at 226. Asking with merge does not help as long as channel
    // 1 has no backup.
    for (const Case& c : cases) EXPECT_EQ(backup_cssr_is_fresh(at(c.t), c.merge), c.fresh) << c.t;

    // A stale backup is not restored: the current set stays.
    cssr_selection_t& S = current_cssr_selection(0);
    // 9 is a marker that the saved set does not contain; a restore would overwrite it with 2.
    S.network = 9;
    grid_select_t out{};
    restore_current_cssr(at(45 + 181), &out, 0);
    EXPECT_EQ(S.network, 9);
    EXPECT_EQ(out.network, 0);

    // A fresh one is, with the clock part refreshed from the bank.
    clock_only(70);
    trace_to_file(2);
    restore_current_cssr(at(100), &out, 0);
    EXPECT_NE(trace_text().find("restore_current_cssr(): network= 2, diff=25.0, orbit=345645, clock=345670"),
              std::string::npos);
    EXPECT_EQ(S.network, 2);
    EXPECT_EQ(out.network, 2);
    EXPECT_EQ(out.index[0], 1);
    EXPECT_EQ(time_diff_seconds(S.clock_time, at(70)), 0.0);
    EXPECT_EQ(S.dclk[0], 500 * 0.0016);
    EXPECT_EQ(time_diff_seconds(S.t0[0][SSR_CLOCK], at(70)), 0.0);
    // The grid records hold pointers to their entries. After a plain copy they would still point
    // into the backup, so the restored set has to be linked to its own arrays again.
    EXPECT_EQ(S.stec_gp[0].data, S.stec_entries[0]);  // linked to its own storage
    EXPECT_EQ(S.stec_gp[0].n, kSats);

    // With merging, channel 1's fresh backup alone is enough.
    cssr_selection().backup[1].orbit_time = at(300);
    EXPECT_EQ(backup_cssr_is_fresh(at(400), 0), 0);
    EXPECT_EQ(backup_cssr_is_fresh(at(400), 1), 1);

    // Clearing also wipes the backups: the set saved at 45 would otherwise be 55 s old at second
    // 100 and still count as fresh. The grid records of current and backup sets must be linked
    // again afterwards.
    clear_cssr_selection();
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(current_cssr_selection(ch).valid, 0);
        EXPECT_EQ(current_cssr_selection(ch).stec_gp[5].data, current_cssr_selection(ch).stec_entries[5]);
        EXPECT_EQ(cssr_selection().backup[ch].trop_gp[5].data, &cssr_selection().backup[ch].trop_entries[5]);
    }
    EXPECT_EQ(backup_cssr_is_fresh(at(100), 1), 0);
}

TEST_F(CssrBackup, AuditLinksTheGridsAndCountsTheKeySatellites) {
    biases(30, 0, 7, 70);
    orbit_clock(45, 3);
    biases(45, 3, 20, 200);
    atmos(45, 3, {first(kSats), {0, 1, 2, 9}, first(kSats)});
    ASSERT_EQ(select_close_cssr(at(50), 3, 0), 1);
    for (int s = 1; s <= SAT_COUNT; ++s) update_global_cssr(&nav().ssr_ch[0][s - 1], s, 0);
    trace_to_file(2);
    bank_audit_local(&nav(), 0);
    const std::string trace = trace_text();
    const cssr_selection_t& S = current_cssr_selection(0);
    // The navigation data receives pointers to the selected set's grids, not copies, so a later
    // selection or clear is visible through them too.
    EXPECT_EQ(nav().stec_ch[0], S.stec_gp);
    EXPECT_EQ(nav().trop_ch[0], S.trop_gp);
    // The iode values follow the list positions, 10 + 8 = 18 and 10 + 9 = 19. The stec pair gives
    // grid points and entries: satellite 70 is absent from the second point, satellite 71 is
    // present at all three.
    EXPECT_NE(
        trace.find("bank_audit[local]: ch=0 net=3 fac=1 sat70(t0o=345645.0 t0c=345645.0 t0b=345645.0 nsig=1 "
                   "iode=18 stec=2/2) sat71(t0o=345645.0 t0c=345645.0 t0b=345645.0 nsig=1 iode=19 stec=3/3)"),
        std::string::npos)
        << trace;
}

}  // namespace
}  // namespace korvane::clas::testing
