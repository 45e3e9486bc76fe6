/*
 * Checks that a NaN latitude makes the MOPS functions return 1, and that mops_met_params reports
 * it on standard output.
 */
#include "clas/models/atmosphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clas/base/engine_state.h"

namespace korvane::clas {
namespace {

TEST(Atmosphere, MetParametersRejectALatitudeThatIsNotANumber) {
    engine_state_reset();
    double p = 0, t = 0, e = 0, beta = 0, lambda = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(mops_met_params(std::numeric_limits<double>::quiet_NaN(), 100.0, &p, &t, &e, &beta, &lambda),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "latm = nan\n");
    double zhd = 0, zwd = 0;
    // The failure comes up through mops_trop_delay and prints the same message, which is captured
    // just to keep it out of the test output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(mops_trop_delay(gnss_time_t{1700000000, 0.0}, std::numeric_limits<double>::quiet_NaN(), 10, 30,
                              &zhd, &zwd),
              1);
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace korvane::clas
