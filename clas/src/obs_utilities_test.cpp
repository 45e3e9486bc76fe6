/*
 * Exercises the exclusion checks and the sort on small hand-made records, resetting the engine
 * state at the start of each test. One table of cases runs through sat_excluded, the QZSS test
 * checks which slots obs_sat_excluded zeroes, and the sort test checks order, dropped repeats and
 * the epoch count on one set.
 */
#include "clas/src/obs_utilities.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "clas/src/engine_state.h"
#include "clas/src/numbering.h"

namespace korvane::clas {
namespace {

TEST(ObsUtilities, SatelliteExclusion) {
    engine_state_reset();
    auto opt = std::make_unique<proc_options_t>();
    const int gps = sat_index_from_prn(SYS_GPS, 3), gal = sat_index_from_prn(SYS_GAL, 5),
              qzs = sat_index_from_prn(SYS_QZS, 194);
    // flag goes into exsats; with_options false passes a null opt, so flag and navsys then have no
    // effect.
    struct Case {
        int sat, svh, flag, navsys;
        bool with_options;
        int want;
    } cases[] = {
        {gps, 0, 0, 25, true, 0},    {gps, 1, 0, 25, true, 1},    {gps, 1, 2, 25, true, 0},
        {gps, 0, 1, 25, true, 1},    {gps, -1, 2, 25, true, 1},   {gps, 0, 0, 8, true, 1},
        {gal, 0, 0, 8, true, 0},     {gal, 0, 0, 8, false, 0},    {gps, 1, 0, 0, false, 1},
        {qzs, 0x01, 0, 25, true, 0}, {qzs, 0x28, 0, 25, true, 1}, {qzs, 0, 0, 8, true, 1},
        {0, 0, 0, 25, true, 1},      {82, 0, 0, 25, true, 1},
    };
    for (const Case& c : cases) {
        *opt = proc_options_t{};
        opt->navsys = c.navsys;
        // Satellite 0 has no exsats entry, so the guard keeps its row from writing before the
        // array.
        if (c.sat >= 1 && c.sat <= SAT_COUNT) opt->exsats[c.sat - 1] = static_cast<uint8_t>(c.flag);
        EXPECT_EQ(sat_excluded(c.sat, c.svh, c.with_options ? opt.get() : nullptr), c.want)
            << c.sat << " " << c.svh << " " << c.flag << " " << c.navsys;
    }
}

TEST(ObsUtilities, QzssSignalHealthKeepsTheOtherSignals) {
    engine_state_reset();
    auto opt = std::make_unique<proc_options_t>();
    opt->navsys = SYS_GPS | SYS_GAL | SYS_QZS;
    obs_record_t obs{};
    obs.sat = static_cast<uint8_t>(sat_index_from_prn(SYS_QZS, 194));
    for (int f = 0; f < FREQ_SLOTS; f++) obs.L[f] = obs.P[f] = 1.0 + f;
    EXPECT_EQ(obs_sat_excluded(&obs, 0x28, opt.get()), 0);
    EXPECT_EQ(obs.P[0], 0.0);
    EXPECT_EQ(obs.L[1], 0.0);
    EXPECT_EQ(obs.P[2], 3.0);
    EXPECT_EQ(obs.L[2], 3.0);
    obs_record_t gps{};
    gps.sat = 3;
    gps.P[0] = 1.0;
    // The same bits exclude a GPS satellite as a whole, and its range is left as it was.
    EXPECT_EQ(obs_sat_excluded(&gps, 0x28, opt.get()), 1);
    EXPECT_EQ(gps.P[0], 1.0);
    EXPECT_EQ(obs_sat_excluded(&gps, -1, opt.get()), 1);
    EXPECT_EQ(obs_sat_excluded(&gps, 0, nullptr), 0);
}

TEST(ObsUtilities, SortDropsRepeatsAndCountsEpochs) {
    engine_state_reset();
    const gnss_time_t t0 = {1700000000, 0.0};
    auto rec = [&](double dt, int rcv, int sat) {
        obs_record_t o{};
        o.time = t0;
        o.time.sec = dt;
        o.rcv = static_cast<uint8_t>(rcv);
        o.sat = static_cast<uint8_t>(sat);
        // Encodes the arguments so that a record can be recognised after sorting: rec(0.0, 1, 7)
        // gives 107.
        o.P[0] = dt * 1000 + rcv * 100 + sat;
        return o;
    };
    // 0.004 s belongs to the epoch of 0.0 s, so there receiver and satellite decide and satellite
    // 2 comes first; the records at 1.0 s form the second epoch.
    std::vector<obs_record_t> v = {rec(1.0, 1, 5), rec(0.0, 2, 3), rec(0.0, 1, 7), rec(0.004, 1, 2),
                                   rec(0.0, 1, 7), rec(1.0, 1, 4), rec(0.0, 1, 3)};
    v[4].P[0] = -1.0;  // an exact repeat: the first one read stays
    obs_set_t set{static_cast<int>(v.size()), static_cast<int>(v.size()), v.data()};
    EXPECT_EQ(sortobs(&set), 2);
    ASSERT_EQ(set.n, 6);
    const int want[][2] = {{1, 2}, {1, 3}, {1, 7}, {2, 3}, {1, 4}, {1, 5}};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(v[i].rcv, want[i][0]) << i;
        EXPECT_EQ(v[i].sat, want[i][1]) << i;
    }
    // The stable sort keeps the copy with 107 ahead of the one marked -1, so the latter is
    // dropped.
    EXPECT_EQ(v[2].P[0], 107.0);
    obs_set_t empty{0, 0, nullptr};
    EXPECT_EQ(sortobs(&empty), 0);
}

}  // namespace
}  // namespace korvane::clas
