/*
 * Checks the correction bank by filling SSR records by hand, passing them to the setters and
 * looking at the slots and query results. The tests cover slot reuse and ring wrap, the treatment
 * of invalid values, the sharing of bias slots, the time windows, the choice between candidates,
 * combined networks and clearing. All of them work on the current channel's bank, which the base
 * fixture prepares. Slot indexes are predictable because each test starts with an empty ring, so
 * the order of setter calls decides where a set lands.
 */
#include "clas/cssr/cssr_bank.h"

#include <memory>

#include "clas/cssr/cssr_test_fixture.h"

namespace korvane::clas::testing {
namespace {

// The records start zeroed, so a setter copies just the satellites a test has filled in. They
// persist across setter calls within a test; to drop a satellite, the test assigns a fresh
// nav_data_t.
class CssrBank : public CssrTest {
  protected:
    void SetUp() override {
        CssrTest::SetUp();
        nav_ = std::make_unique<nav_data_t>();
        *nav_ = nav_data_t{};
    }
    // Times are offsets from kTow; at(0) shows up in the expected traces as tow=345600.0.
    gnss_time_t at(double sec) { return gps_week_to_time(kWeek, kTow + sec); }
    // One orbit correction of satellite sat in the SSR records.
    void orbit(int sat, double radial) {
        ssr_sat_t& r = nav_->ssr[sat - 1];
        r.orbit_upd = 1;
        r.deph[0] = radial;
        r.iode = 7;
    }
    void clock(int sat, double c0) {
        ssr_sat_t& r = nav_->ssr[sat - 1];
        r.clock_upd = 1;
        r.dclk[0] = c0;
    }
    // Code and phase biases of the given codes.
    void biases(int sat, std::vector<int> codes, float value) {
        // Phase biases get the opposite sign of the code biases, so a value stored in the wrong
        // field would show.
        ssr_sat_t& r = nav_->ssr[sat - 1];
        r.cbias_upd = r.pbias_upd = 1;
        r.nsig = static_cast<int>(codes.size());
        for (size_t j = 0; j < codes.size(); ++j) {
            r.sig_codes[j] = codes[j];
            r.cbias[codes[j] - 1] = value;
            r.pbias[codes[j] - 1] = -value;
        }
    }
    cssr_bank_t& bank() { return cssr_current_bank(); }
    std::unique_ptr<nav_data_t> nav_;
};

TEST_F(CssrBank, SameNetworkAndTimeReuseASlotAndTheRingWraps) {
    orbit(3, 1.0);
    set_cssr_bank_orbit(at(0), nav_.get(), 0);
    *nav_ = nav_data_t{};
    orbit(5, 2.0);
    set_cssr_bank_orbit(at(0), nav_.get(), 0);  // replaces the satellites of the first
    // The second call found the first slot again, so next_orbit moved once. Satellite 3 is gone
    // from it because the setter empties a found slot before filling it.
    EXPECT_EQ(bank().next_orbit, 1);
    EXPECT_EQ(bank().orbit[0].sat[2], 0);
    EXPECT_EQ(bank().orbit[0].sat[4], 5);
    EXPECT_EQ(bank().orbit[0].iode[4], 7);
    set_cssr_bank_orbit(at(0), nav_.get(), 4);  // another network takes its own slot
    EXPECT_EQ(bank().next_orbit, 2);
    // Slots 0 and 1 are taken. Times 2 to 127 fill slots 2 to 127, and time 128 wraps around to
    // slot 0, which leaves next_orbit at 1.
    for (int i = 2; i <= CSSR_BANK_SLOTS; ++i) set_cssr_bank_orbit(at(i), nav_.get(), 0);
    EXPECT_EQ(bank().next_orbit, 1);
    EXPECT_EQ(time_diff_seconds(bank().orbit[0].time, at(CSSR_BANK_SLOTS)), 0.0);
}

TEST_F(CssrBank, InvalidOrbitAndClockAreLeftOutButBiasesKeepTheMarker) {
    orbit(3, CSSR_INVALID);
    orbit(4, 0.5);
    clock(3, 0.25);
    clock(4, CSSR_INVALID);
    biases(6, {1}, static_cast<float>(CSSR_INVALID));
    // The #N/A lines are written at trace level 3, so a lower level would leave the text checks
    // below with nothing to find.
    trace_to_file(3);
    set_cssr_bank_orbit(at(0), nav_.get(), 0);
    set_cssr_bank_clock(at(0), nav_.get(), 0);
    set_cssr_bank_cbias(at(0), nav_.get(), 0, 0);
    const std::string trace = trace_text();
    EXPECT_EQ(bank().orbit[0].sat[2], 0);
    EXPECT_EQ(bank().orbit[0].radial[3], 0.5);
    EXPECT_EQ(bank().clock[0].c0[2], 0.25);
    EXPECT_EQ(bank().clock[0].sat[3], 0);
    // Exact equality holds because -10000 survives the trip through float unchanged.
    EXPECT_EQ(cssr_bias_signal(&bank().bias[0], 6, 1)->cbias, CSSR_INVALID);
    EXPECT_NE(trace.find("set_cssr_bank_orbit(): tow=345600.0, network=0, prn= 3, iode=7, deph=#N/A"),
              std::string::npos);
    EXPECT_NE(trace.find("set_cssr_bank_clock(): tow=345600.0, network=0, prn= 4, c0=#N/A"),
              std::string::npos);
}

TEST_F(CssrBank, CodeAndPhaseBiasesOfOneTimeShareASlot) {
    biases(3, {1, 14}, 0.5f);
    set_cssr_bank_cbias(at(0), nav_.get(), 2, 5);
    set_cssr_bank_pbias(at(0), nav_.get(), 2, 5);
    // The reference remains usable for the whole test because the later calls use the same network
    // and time and so return to slot 0.
    const cssr_bias_slot_t& s = bank().bias[0];
    EXPECT_EQ(s.flags, 3);
    EXPECT_EQ(bank().next_bias, 1);
    const cssr_bias_signal_t* sig = cssr_bias_signal(&s, 3, 14);
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sig->code_flags, 3);
    EXPECT_EQ(sig->cbias, 0.5);
    EXPECT_EQ(sig->pbias, -0.5);
    // A second code bias set of that time replaces the code biases only.
    *nav_ = nav_data_t{};
    biases(3, {14, 20}, 0.25f);
    set_cssr_bank_cbias(at(0), nav_.get(), 2, 5);
    // Code 1 is absent from the second set. Its code bias bit is cleared, taking the flags from 3
    // to 2, and the position stays because the phase bias is still in it.
    EXPECT_EQ(cssr_bias_signal(&s, 3, 1)->code_flags, 2);
    // The position is looked up anew each time, since adding code 20 may have moved the vector's
    // contents.
    EXPECT_EQ(cssr_bias_signal(&s, 3, 1)->cbias, 0.0);
    EXPECT_EQ(cssr_bias_signal(&s, 3, 14)->cbias, 0.25);
    EXPECT_EQ(cssr_bias_signal(&s, 3, 14)->pbias, -0.5);
    EXPECT_EQ(cssr_bias_signal(&s, 3, 20)->code_flags, 1);
    // Positions for codes 1, 14 and 20: the repeated 14 reused its own.
    EXPECT_EQ(s.signals[2].size(), 3u);
    // Every code number finds a position.
    *nav_ = nav_data_t{};
    std::vector<int> all;
    for (int c = 1; c <= OBS_CODE_COUNT; ++c) all.push_back(c);
    biases(3, all, 1.0f);
    set_cssr_bank_cbias(at(0), nav_.get(), 2, 5);
    EXPECT_EQ(s.signals[2].size(), static_cast<size_t>(CSSR_BIAS_POSITIONS));
    EXPECT_EQ(cssr_bias_signal(&s, 3, 48)->cbias, 1.0);
}

TEST_F(CssrBank, QueriesKeepTheirTimeWindows) {
    orbit(3, 1.0);
    clock(3, 1.0);
    biases(3, {1}, 1.0f);
    // The rows sit on the edges of the windows: -180 s is the oldest orbit taken, and 30 s after
    // the reference is the first clock refused. A time after the query rules out orbits and biases
    // at once.
    const struct {
        double slot;  // slot time after the query time, s
        bool orbit, clock, bias;
    } cases[] = {
        {0.0, true, true, true},   {-180.0, true, true, true}, {-181.0, false, true, true},
        {1.0, false, true, false}, {29.9, false, true, false}, {30.0, false, false, false},
    };
    for (const auto& c : cases) {
        // Resetting leaves one slot per kind in each case, so a result cannot come from the slot
        // of an earlier row.
        reset_cssr_channel(0);
        set_cssr_bank_orbit(at(c.slot), nav_.get(), 0);
        set_cssr_bank_clock(at(c.slot), nav_.get(), 0);
        set_cssr_bank_cbias(at(c.slot), nav_.get(), 0, 0);
        set_cssr_bank_pbias(at(c.slot), nav_.get(), 0, 0);
        // The clock's limit is far ahead, so that only the 30 s reference bound counts.
        EXPECT_EQ(get_close_orbit_correction(at(0), 0) != nullptr, c.orbit) << c.slot;
        EXPECT_EQ(get_close_clock_correction(at(100), at(0), 0) != nullptr, c.clock) << c.slot;
        EXPECT_EQ(get_close_cbias_correction(at(0), 0) != nullptr, c.bias) << c.slot;
        EXPECT_EQ(get_close_pbias_correction(at(0), 0) != nullptr, c.bias) << c.slot;
    }
    EXPECT_EQ(get_close_clock_correction(at(29), at(0), 0), nullptr);  // 29.9 s is past the limit
}

TEST_F(CssrBank, QueriesPickTheClosestOrLatestSlot) {
    orbit(3, 1.0);
    clock(3, 1.0);
    biases(3, {1}, 1.0f);
    // The four times land in slots 0 to 3 in this order, which the expected addresses below rely
    // on.
    for (double t : {-60.0, -30.0, -5.0, 10.0}) {
        set_cssr_bank_orbit(at(t), nav_.get(), 0);
        set_cssr_bank_clock(at(t), nav_.get(), 0);
        set_cssr_bank_cbias(at(t), nav_.get(), 0, 0);
    }
    EXPECT_EQ(get_close_orbit_correction(at(0), 0), &bank().orbit[2]);
    // Limit 5 shuts out the clock at +10 s, leaving the one at -5 s. With limit 20 on the next
    // line it is allowed, being less than 30 s after the reference.
    EXPECT_EQ(get_close_clock_correction(at(5), at(0), 0), &bank().clock[2]);
    EXPECT_EQ(get_close_clock_correction(at(20), at(0), 0), &bank().clock[3]);
    EXPECT_EQ(get_close_cbias_correction(at(0), 0), &bank().bias[2]);
    EXPECT_EQ(get_close_pbias_correction(at(0), 0), nullptr);  // no phase biases stored
    EXPECT_EQ(get_close_cbias_correction(at(0), 3), nullptr);  // no fallback to the global set
    EXPECT_EQ(get_close_cbias_correction(at(0), 32), nullptr);
}

TEST_F(CssrBank, CombinedNetworksLookOnlyAtTheirOwnSlots) {
    orbit(3, 1.0);
    clock(3, 1.0);
    set_cssr_bank_orbit(at(0), nav_.get(), 0);
    set_cssr_bank_clock(at(0), nav_.get(), 0);
    // Network 5 gets older sets than the global ones, so the checks can tell which slots were
    // searched.
    set_cssr_bank_orbit(at(-10), nav_.get(), 5);
    set_cssr_bank_clock(at(-10), nav_.get(), 5);
    EXPECT_EQ(get_close_orbit_correction(at(0), 5), &bank().orbit[0]);  // not combined yet: global
    // Bit 4 stands for network 5. From here its own set is returned although the global one is
    // closer in time, while network 7, whose bit is clear, still gets the global set.
    bank().combined_networks |= 1u << 4;
    EXPECT_EQ(get_close_orbit_correction(at(0), 5), &bank().orbit[1]);
    EXPECT_EQ(get_close_clock_correction(at(0), at(0), 5), &bank().clock[1]);
    EXPECT_EQ(get_close_orbit_correction(at(0), 7), &bank().orbit[0]);
    EXPECT_EQ(get_close_clock_correction(at(0), at(0), 7), &bank().clock[0]);
}

TEST_F(CssrBank, AFacilityChangeEmptiesTheBankAndResetPreparesIt) {
    EXPECT_EQ(bank().valid, 1);  // the host reset both channels
    EXPECT_EQ(bank().facility, -1);
    orbit(3, 1.0);
    clock(3, 1.0);
    biases(3, {1}, 1.0f);
    trace_to_file(4);
    // Takes the facility from -1 to 0, which the trace shows as 0 ---> 1. Level 4 is needed for
    // that line to be written.
    clear_cssr_bank_on_facility_change(0);
    set_cssr_bank_orbit(at(0), nav_.get(), 0);
    set_cssr_bank_clock(at(0), nav_.get(), 0);
    set_cssr_bank_cbias(at(0), nav_.get(), 0, 0);
    set_cssr_bank_pbias(at(0), nav_.get(), 0, 0);
    // A nonzero value, so that the later check for 0 proves the clear reached it.
    bank().combined_networks = 1;
    clear_cssr_bank_on_facility_change(0);  // the same facility keeps everything
    ASSERT_NE(get_close_orbit_correction(at(0), 0), nullptr);
    clear_cssr_bank_on_facility_change(2);
    const std::string trace = trace_text();
    EXPECT_EQ(count_of(trace, "CCSR bank clear: facility changed, 0 ---> 1\n"), 1);
    EXPECT_EQ(count_of(trace, "CCSR bank clear: facility changed, 1 ---> 3\n"), 1);
    EXPECT_EQ(bank().facility, 2);
    EXPECT_EQ(bank().combined_networks, 0u);
    EXPECT_EQ(bank().next_orbit + bank().next_clock + bank().next_bias, 0);
    EXPECT_EQ(get_close_orbit_correction(at(0), 0), nullptr);
    EXPECT_EQ(get_close_clock_correction(at(0), at(0), 0), nullptr);
    EXPECT_EQ(get_close_cbias_correction(at(0), 0), nullptr);
    EXPECT_EQ(get_close_pbias_correction(at(0), 0), nullptr);

    set_cssr_bank_orbit(at(0), nav_.get(), 0);
    // Unlike a facility change, the channel reset also returns facility to -1.
    reset_cssr_channel(0);
    EXPECT_EQ(get_close_orbit_correction(at(0), 0), nullptr);
    EXPECT_EQ(bank().facility, -1);
    EXPECT_EQ(bank().valid, 1);
}

}  // namespace
}  // namespace korvane::clas::testing
