/*
 * Sorts small shuffled arrays with the comparators and reads the order back from the satellite
 * numbers, then checks the GLONASS and SBAS orders on single pairs. Each record is set up so that
 * one particular key has to decide its place.
 */
#include "clas/base/record_order.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "clas/records/records.h"

namespace korvane::clas {
namespace {

TEST(RecordOrder, EphemeridesByReceptionThenEphemerisTimeThenSatellite) {
    // Whole seconds only: fractions do not count; times far apart must not wrap.
    const int64_t late = int64_t{1} << 40;
    std::vector<broadcast_eph_t> eph(5);
    // With late at 2^40, the difference to 50 cut to 32 bits would be -50 and sort this record too
    // early.
    eph[0].sat = 3, eph[0].ttr = {late, 0}, eph[0].toe = {100, 0};
    eph[1].sat = 2, eph[1].ttr = {50, 0.9}, eph[1].toe = {100, 0};
    eph[2].sat = 1, eph[2].ttr = {50, 0.1}, eph[2].toe = {100, 0};
    eph[3].sat = 9, eph[3].ttr = {50, 0}, eph[3].toe = {90, 0};
    eph[4].sat = 4, eph[4].ttr = {0, 0}, eph[4].toe = {200, 0};
    std::qsort(eph.data(), eph.size(), sizeof eph[0], cmp_broadcast_eph);
    std::vector<int> sats;
    for (const auto& e : eph) sats.push_back(e.sat);
    // Satellite 9 leads its second through the earlier toe; 1 and 2 tie on both times, so their
    // fractions must not matter.
    EXPECT_EQ(sats, (std::vector<int>{4, 9, 1, 2, 3}));

    glonass_eph_t g1{}, g2{};
    g1.tof = {10, 0}, g1.toe = {5, 0}, g1.sat = 7;
    g2.tof = {10, 0}, g2.toe = {5, 0}, g2.sat = 6;
    EXPECT_GT(cmp_glonass_eph(&g1, &g2), 0);
    g2.toe = {6, 0};
    EXPECT_LT(cmp_glonass_eph(&g1, &g2), 0);
    sbas_eph_t s1{}, s2{};
    // The later frame time must win although the reference time is earlier.
    s1.tof = {11, 0}, s2.tof = {10, 0}, s1.t0 = {0, 0}, s2.t0 = {99, 0};
    EXPECT_GT(cmp_sbas_eph(&s1, &s2), 0);
    s2.tof = {11, 0};
    EXPECT_LT(cmp_sbas_eph(&s1, &s2), 0);
    s2 = s1;
    EXPECT_EQ(cmp_sbas_eph(&s1, &s2), 0);
}

TEST(RecordOrder, ObservationsWithinFiveMillisecondsAreOneEpoch) {
    auto obs = [](int64_t t, double sec, int rcv, int sat) {
        obs_record_t o{};
        o.time = {t, sec};
        o.rcv = static_cast<uint8_t>(rcv);
        o.sat = static_cast<uint8_t>(sat);
        return o;
    };
    std::vector<obs_record_t> list = {obs(100, 0.004, 1, 5), obs(100, 0.0, 2, 1),  obs(100, 0.0, 1, 7),
                                      obs(99, 0.5, 2, 9),    obs(100, 0.02, 1, 1), obs(100, 0.003, 1, 2)};
    std::qsort(list.data(), list.size(), sizeof list[0], cmp_obs);
    std::vector<int> sats;
    for (const auto& o : list) sats.push_back(o.sat);
    // The records from 100.000 to 100.004 form one epoch, and 100.02 starts the next.
    EXPECT_EQ(sats, (std::vector<int>{9, 2, 5, 7, 1, 1}));
    EXPECT_EQ(list[4].rcv, 2);  // same epoch: rover before base
}

}  // namespace
}  // namespace korvane::clas
