// Events of the VRS-RTK epoch on generated scenarios: the position guard, the window between the
// fix acceptance and rejection bounds, partial ambiguity resolution, the hold, base observations
// ahead of the rover, two correction channels of the same or of different facilities, and the
// lowest satellites of a 5-degree mask in the fix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/scenario/vrs_rtk_fixture.h"
#include "tests/support/engine_trace.h"

namespace korvane::scenario {
namespace {

using namespace korvane::scenario::vrs_rtk_fixture;

size_t count_of(const std::string& text, const std::string& mark) {
    size_t n = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) n++;
    return n;
}

// The trace of each epoch, split where the VRS-RTK epoch starts.
std::vector<std::string> epoch_traces(const std::string& text) {
    const std::string mark = "relposvrs  : time=";
    std::vector<std::string> out;
    for (size_t at = text.find(mark); at != std::string::npos;) {
        const size_t next = text.find(mark, at + 1);
        out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return out;
}

// Satellites of the first epoch at or above min_el, lowest first.
std::vector<int> by_elevation(const Scenario& s, double min_el, int sys = 0) {
    const ReceiverEpoch& r = s.epochs[0].rover;
    std::vector<std::pair<double, int>> v;
    for (size_t i = 0; i < r.obs.size(); i++) {
        if (r.truth[i].azel[1] < min_el) continue;
        if (sys != 0 && sat_system_of(r.obs[i].sat, nullptr) != sys) continue;
        v.emplace_back(r.truth[i].azel[1], r.obs[i].sat);
    }
    std::sort(v.begin(), v.end());
    std::vector<int> out;
    for (const auto& p : v) out.push_back(p.second);
    return out;
}

class VrsRtkEvents : public VrsRtkScenario {
  protected:
    void trace_on(int level) { trace_.emplace(level, dir_ / "trace.txt"); }
    std::string trace_off() { return trace_->text(); }
    bool cleared() const { return rtk_->x[0] == 0.0 && rtk_->x[1] == 0.0 && rtk_->x[2] == 0.0; }
    std::optional<testsupport::TraceCapture> trace_;
};

// Far from the single point solution for longer than the allowed count, a float filter starts
// over; a fixed one only counts.
TEST_F(VrsRtkEvents, PositionGuardResetsOnlyAFloatFilter) {
    restart(noise_free(12.0), 3.0, [](proc_options_t& o) {
        o.armode = 0;
        o.rejdiffpse = 1e-4;
        o.poserrcnt = 3;
    });
    trace_on(2);
    std::vector<size_t> resets;
    for (size_t k = 0; k < scenario_->epochs.size(); k++) {
        ASSERT_GT(step(k), 0);
        EXPECT_NE(rtk_->sol.stat, SOLQ_FIX);
        if (cleared()) resets.push_back(k);
    }
    std::string text = trace_off();
    // Counts 1 to 4 and the fourth resets; the next epoch counts 1 again.
    EXPECT_EQ(resets, (std::vector<size_t>{3, 7, 11}));
    EXPECT_EQ(count_of(text, "reset all states due to large pos error"), 3u);

    restart(noise_free(30.0), 3.0, nullptr);
    trace_on(2);
    size_t k = 0;
    for (; k < scenario_->epochs.size() && rtk_->sol.stat != SOLQ_FIX; k++) step(k);
    ASSERT_EQ(rtk_->sol.stat, SOLQ_FIX) << std::string(rtk_->error_text, rtk_->error_len);
    rtk_->opt.rejdiffpse = 1e-4;
    rtk_->opt.poserrcnt = 3;
    const size_t first = k;
    for (; k < first + 8; k++) {
        step(k);
        EXPECT_EQ(rtk_->sol.stat, SOLQ_FIX) << k;
        EXPECT_FALSE(cleared());
    }
    text = trace_off();
    EXPECT_EQ(engine_state().positioning.vrs_epoch.poserr_count, 8);
    EXPECT_EQ(text.find("reset all states due to large pos error"), std::string::npos);
}

// An epoch whose filter finds no solution (every rover phase a metre off: no satellite passes)
// reports SINGLE at its own single point position, not the filter's prediction from the epochs
// before.
TEST_F(VrsRtkEvents, AnEpochWithoutAFilterSolutionReportsItsSinglePointPosition) {
    restart(noise_free(30.0), 3.0, nullptr);
    size_t k = 0;
    for (; k < scenario_->epochs.size() && rtk_->sol.stat != SOLQ_FIX; k++) step(k);
    ASSERT_EQ(rtk_->sol.stat, SOLQ_FIX);
    const size_t bad = k;
    std::vector<obs_record_t> rover;
    edit_ = [&](size_t at, std::vector<obs_record_t>& obs, size_t nu, int) {
        if (at != bad) return;
        for (size_t i = 0; i < nu; i++) {
            for (int f = 0; f < 2; f++) {
                if (obs[i].L[f] != 0.0)
                    obs[i].L[f] += (1.0 + 0.37 * static_cast<double>(i)) / wavelength_of_freq(obs[i].sat, f);
            }
        }
        rover.assign(obs.begin(), obs.begin() + static_cast<long>(nu));
    };
    step(bad);
    ASSERT_EQ(rtk_->sol.stat, SOLQ_SINGLE);
    solution_t spp{};
    std::copy(rtk_->sol.rr, rtk_->sol.rr + 3, spp.rr);
    char msg[PNTPOS_MSG_SIZE] = "";
    ASSERT_EQ(pntpos(rover.data(), static_cast<int>(rover.size()), &host_->nav(), &rtk_->opt, &spp, nullptr,
                     nullptr, msg),
              1)
        << msg;
    const double* truth = scenario_->epochs[bad].rover.position;
    for (int i = 0; i < 3; i++) EXPECT_NEAR(rtk_->sol.rr[i], spp.rr[i], 0.01) << i;
    EXPECT_GT(std::hypot(rtk_->sol.rr[0] - truth[0], rtk_->sol.rr[1] - truth[1], rtk_->sol.rr[2] - truth[2]),
              0.1);
}

// A fix is counted and may be held when its residuals pass the acceptance bound; between that and
// the rejection bound it is output fixed but neither counted nor held; beyond it the epoch is float.
TEST_F(VrsRtkEvents, FixValidationBounds) {
    struct Case {
        const char* name;
        double accept, reject;  // pos2-rejionno4, pos2-rejionno5
        bool fixed, counted;
    };
    const Case cases[] = {
        {"within the acceptance bound", 0.5, 5.0, true, true},
        {"between the bounds", 0.0, 1e9, true, false},
        {"beyond the rejection bound", 0.5, 0.0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart(noise_free(20.0), 3.0, [&c](proc_options_t& o) {
            o.rejionno[3] = c.accept;
            o.rejionno[4] = c.reject;
        });
        trace_on(3);
        int fixed = 0, most_counted = 0;
        for (size_t k = 0; k < scenario_->epochs.size(); k++) {
            step(k);
            fixed += rtk_->sol.stat == SOLQ_FIX;
            most_counted = std::max(most_counted, rtk_->fix_epochs);
        }
        const std::string text = trace_off();
        int held = 0;
        for (const auto& ss : rtk_->sat_status) held += ss.fix[0] == 3;
        EXPECT_NE(text.find("resamb : validation ok"), std::string::npos);
        EXPECT_EQ(fixed > 0, c.fixed) << fixed;
        if (c.counted) {
            EXPECT_GE(most_counted, rtk_->opt.arminfix);
            EXPECT_NE(text.find("holdamb :"), std::string::npos);
            EXPECT_GT(held, 0);
            EXPECT_LT(error_3d(scenario_->epochs.size() - 1), 0.02);
        } else {
            EXPECT_EQ(most_counted, 0);
            EXPECT_EQ(text.find("holdamb :"), std::string::npos);
            EXPECT_EQ(held, 0);
        }
    }
}

// A satellite whose rover phase is half a cycle off keeps the whole set from fixing; partial
// resolution leaves out the lowest satellites one by one, puts back each one that did not help, and
// fixes without the faulty one.
TEST_F(VrsRtkEvents, PartialResolutionLeavesOutTheFaultySatellite) {
    for (const bool partial : {false, true}) {
        SCOPED_TRACE(partial ? "partial resolution" : "whole set only");
        restart(noise_free(20.0), 3.0,
                [partial](proc_options_t& o) { set_switch(&o, "pos1-posopt7", partial ? 1 : 0); });
        const std::vector<int> sats = by_elevation(*scenario_, 17.0 * kDeg);
        ASSERT_GE(sats.size(), 6u);
        const int lowest = sats[0], faulty = sats[1];
        edit_ = [faulty](size_t, std::vector<obs_record_t>& obs, size_t nu, int) {
            for (size_t i = 0; i < nu; i++) {
                if (obs[i].sat != faulty) continue;
                obs[i].L[0] += 0.5;
                obs[i].L[1] += 0.5;
            }
        };
        trace_on(2);
        int fixed = 0;
        for (size_t k = 0; k < scenario_->epochs.size(); k++) {
            step(k);
            fixed += rtk_->sol.stat == SOLQ_FIX;
        }
        const std::string text = trace_off();
        if (!partial) {
            EXPECT_EQ(fixed, 0);
            continue;
        }
        EXPECT_GT(fixed, 0);
        char mark[64];
        std::snprintf(mark, sizeof mark, "excluded sat=%2d", faulty);
        EXPECT_NE(text.find(mark), std::string::npos) << text.substr(0, 3000);
        std::snprintf(mark, sizeof mark, "excluded sat=%2d", lowest);
        EXPECT_EQ(text.find(mark), std::string::npos);
        // The lowest satellite was tried first and put back, so it takes part in the fix.
        EXPECT_GE(rtk_->sat_status[lowest - 1].fix[0], 2);
        EXPECT_EQ(rtk_->sat_status[faulty - 1].fix[0], 0);
        EXPECT_LT(error_3d(scenario_->epochs.size() - 1), 0.02);
    }
}

// A base observation more than a second newer than the rover's leaves the common list; one exactly
// a second newer, or older by any amount, stays.
TEST_F(VrsRtkEvents, BaseObservationsAheadOfTheRover) {
    restart(noise_free(1.0), 3.0, nullptr);
    const std::vector<int> sats = by_elevation(*scenario_, 25.0 * kDeg);
    ASSERT_GE(sats.size(), 5u);
    // The first base observation sets the channel's age; shift only later ones.
    const int ahead = sats[1], edge = sats[2], older = sats[3];
    mutate_ = [=](size_t, obs_record_t* base, int nb) {
        for (int i = 1; i < nb; i++) {
            double shift = 0.0;
            if (base[i].sat == ahead) shift = 1.5;
            if (base[i].sat == edge) shift = 1.0;
            if (base[i].sat == older) shift = -20.0;
            base[i].time = time_add_seconds(base[i].time, shift);
        }
    };
    trace_on(5);
    for (size_t k = 0; k < scenario_->epochs.size(); k++) step(k);
    const std::string text = trace_off();
    const size_t epochs = scenario_->epochs.size();
    auto listed = [&](int sat) {
        char mark[32];
        std::snprintf(mark, sizeof mark, "sat=%3d iu=", sat);
        return count_of(text, mark);
    };
    char mark[64];
    std::snprintf(mark, sizeof mark, "ch:0 obs[i].sat:%d dt:-1.500000", ahead);
    EXPECT_EQ(count_of(text, mark), epochs);
    EXPECT_EQ(count_of(text, "ch:0 obs[i].sat:"), epochs);
    EXPECT_EQ(listed(ahead), 0u);
    EXPECT_EQ(listed(edge), epochs);
    EXPECT_EQ(listed(older), epochs);
}

// Two correction channels through the whole epoch, the second made of receiver-3 copies of the
// synthesised base observations. One satellite is missing in channel 0 for the first epochs, so the
// fuller channel 1 is preferred, then it returns and channel 0 is preferred again: with one
// facility the double differences simply move; with two, every satellite whose double difference
// changes channel has its phase bias re-initialised, and only in those two epochs.
TEST_F(VrsRtkEvents, TwoChannelsOfOneOrTwoFacilities) {
    constexpr size_t kReturns = 8;
    for (const bool two_facilities : {false, true}) {
        SCOPED_TRACE(two_facilities ? "two facilities" : "one facility");
        restart(noise_free(25.0), 3.0, [](proc_options_t& o) { o.l6mrg = 1; });
        const std::vector<int> gps = by_elevation(*scenario_, 25.0 * kDeg, SYS_GPS);
        ASSERT_GE(gps.size(), 3u);
        const int moving = gps[0];
        edit_ = [&](size_t k, std::vector<obs_record_t>& obs, size_t nu, int nb) {
            std::vector<obs_record_t> ch1(obs.begin() + static_cast<long>(nu),
                                          obs.begin() + static_cast<long>(nu) + nb);
            for (auto& o : ch1) {
                o.rcv = 3;
                if (two_facilities) o.facility = static_cast<uint8_t>(o.facility + 1);
            }
            if (k < kReturns) {
                obs.erase(std::remove_if(obs.begin() + static_cast<long>(nu), obs.end(),
                                         [&](const obs_record_t& o) { return o.sat == moving; }),
                          obs.end());
            }
            obs.insert(obs.end(), ch1.begin(), ch1.end());
        };
        trace_on(3);
        const VrsDdTables& dd = engine_state().positioning.vrs_dd;
        for (size_t k = 0; k < scenario_->epochs.size(); k++) {
            ASSERT_GT(step(k), 0);
            if (k + 1 == kReturns) {
                EXPECT_EQ(dd.dd_channel[0][moving - 1], 1);
            }
        }
        EXPECT_EQ(dd.dd_channel[0][moving - 1], 0);
        const std::string text = trace_off();
        const std::vector<std::string> epochs = epoch_traces(text);
        ASSERT_EQ(epochs.size(), scenario_->epochs.size());
        char mark[96];
        std::snprintf(mark, sizeof mark, "set initial states of phase-bias(set_init_pb), sat=%2d f= 1",
                      moving);
        for (size_t k = 0; k < epochs.size(); k++) {
            const bool moved = two_facilities && (k == 0 || k == kReturns);
            EXPECT_EQ(epochs[k].find("(set_init_pb)") != std::string::npos, moved) << k;
            EXPECT_EQ(epochs[k].find(mark) != std::string::npos, moved) << k;
        }
        EXPECT_EQ(text.find("VRS facility changed[ch:1],    --->") != std::string::npos, true);
        EXPECT_EQ(text.find("relposvrs(): reset filter"), std::string::npos);
        EXPECT_EQ(rtk_->sol.stat, SOLQ_FIX) << std::string(rtk_->error_text, rtk_->error_len);
        EXPECT_LT(error_3d(scenario_->epochs.size() - 1), 0.02);
    }
}

// Two facilities, and the QZSS satellites only in channel 1: their group finds no reference usable
// in both channels, takes one from channel 1 alone and forms its double differences there.
TEST_F(VrsRtkEvents, GroupOnlyInTheSecondChannelIsFormedThere) {
    restart(noise_free(15.0), 3.0, [](proc_options_t& o) { o.l6mrg = 1; });
    edit_ = [](size_t, std::vector<obs_record_t>& obs, size_t nu, int nb) {
        std::vector<obs_record_t> ch1(obs.begin() + static_cast<long>(nu),
                                      obs.begin() + static_cast<long>(nu) + nb);
        for (auto& o : ch1) {
            o.rcv = 3;
            o.facility = static_cast<uint8_t>(o.facility + 1);
        }
        obs.erase(
            std::remove_if(obs.begin() + static_cast<long>(nu), obs.end(),
                           [](const obs_record_t& o) { return sat_system_of(o.sat, nullptr) == SYS_QZS; }),
            obs.end());
        obs.insert(obs.end(), ch1.begin(), ch1.end());
    };
    const std::vector<int> qzs = by_elevation(*scenario_, 20.0 * kDeg, SYS_QZS);
    ASSERT_GE(qzs.size(), 2u);
    trace_on(3);
    for (size_t k = 0; k < scenario_->epochs.size(); k++) step(k);
    const std::string text = trace_off();
    EXPECT_NE(text.find("refsat is selected from one side ch.(ch=1)."), std::string::npos);
    EXPECT_EQ(text.find("refsat is selected from one side ch.(ch=0)."), std::string::npos);
    const VrsDdTables& dd = engine_state().positioning.vrs_dd;
    for (const int s : qzs) EXPECT_TRUE(dd.dd_channel[0][s - 1] == 1 || dd.dd_channel[0][s - 1] == 2) << s;
    EXPECT_EQ(rtk_->sol.stat, SOLQ_FIX) << std::string(rtk_->error_text, rtk_->error_len);
    EXPECT_LT(error_3d(scenario_->epochs.size() - 1), 0.02);
}

// A 5-degree mask with satellites just above it, three frequencies and the ionosphere estimated:
// the lowest satellites take part in the fix. (With the ionosphere off and the reference 3 km away,
// the gradient the generator puts into the ionosphere keeps their ambiguities off the integers.)
TEST_F(VrsRtkEvents, LowSatellitesFixWithTheIonosphereEstimated) {
    ScenarioConfig c = noise_free(40.0);
    c.elevation_mask = 0.0;
    c.gps_l5_fraction = 1.0;
    restart(c, 3.0, [](proc_options_t& o) {
        o.frequency = 3;
        o.elmask = 5.0 * kDeg;
        o.ionoopt = IONOOPT_EST;
    });
    std::vector<int> low;
    const ReceiverEpoch& last = scenario_->epochs.back().rover;
    for (size_t i = 0; i < last.obs.size(); i++) {
        const double el = last.truth[i].azel[1];
        if (el >= 5.05 * kDeg && el < 8.0 * kDeg) low.push_back(last.obs[i].sat);
    }
    ASSERT_FALSE(low.empty());
    int fixed = 0;
    for (size_t k = 0; k < scenario_->epochs.size(); k++) {
        step(k);
        fixed += rtk_->sol.stat == SOLQ_FIX;
    }
    EXPECT_GE(fixed, 20);
    EXPECT_EQ(rtk_->sol.stat, SOLQ_FIX) << std::string(rtk_->error_text, rtk_->error_len);
    EXPECT_LT(error_3d(scenario_->epochs.size() - 1), 0.02);
    for (const int s : low) EXPECT_GE(rtk_->sat_status[s - 1].fix[0], 2) << s;
}

}  // namespace
}  // namespace korvane::scenario
