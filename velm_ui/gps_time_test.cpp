/*
 * Pins the GPS epoch and both ends of the leap second table to fixed Unix times.
 */
#include "velm_ui/gps_time.h"

#include <gtest/gtest.h>

namespace korvane::velm_ui {
namespace {

TEST(GpsTime, EpochAndLeapSeconds) {
    EXPECT_EQ(gpsEpoch.time_since_epoch().count(), 315964800);  // date -u -d 1980-01-06 +%s
    auto table = leapSecondTable();
    ASSERT_EQ(table.size(), 18u);
    EXPECT_EQ(table.front().from.time_since_epoch().count(), 362793600);  // 1981-07-01
    EXPECT_EQ(table.back().from.time_since_epoch().count(), 1483228800);  // 2017-01-01
    // Counts must run 1 to 18 and instants strictly rise, so a doubled or swapped row fails.
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].count, int(i) + 1);
        if (i > 0) {
            EXPECT_LT(table[i - 1].from, table[i].from);
        }
    }
}

}  // namespace
}  // namespace korvane::velm_ui
