/*
 * Runs lambda_ils on small problems whose answers can be worked out by hand, and checks the return
 * code, candidates, squared distances and stderr text. Work matrices come from the shared engine
 * state, so the fixture resets it around each test. The failure cases fill the outputs with 7
 * first, so a write before the failure return would show.
 */
#include "clas/estimation/lambda.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clas/base/engine_state.h"

namespace korvane::clas {
namespace {

class Lambda : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override { engine_state_reset(); }
};

TEST_F(Lambda, OneAmbiguityGivesTheTwoNearestIntegers) {
    struct Case {
        double a;
        double q;
        double first;
        double second;
        double s0;
        double s1;
    };
    // With n = 1 a distance is (z - a)²/q: 0.3 to 0 gives 0.09/0.01 = 9, to 1 gives 0.49/0.01 =
    // 49.
    const Case cases[] = {
        {0.3, 0.01, 0, 1, 9, 49},
        {-2.0, 0.25, -2, -3, 0, 4},  // exact integer: distance 0, then the lower neighbour
        // Equal distances: 1 is stored first (0.5 rounds up), so 0 comes first after sorting.
        {0.5, 0.25, 0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        double F[2] = {};
        double s[2] = {};
        ASSERT_EQ(lambda_ils(1, 2, &c.a, &c.q, F, s), 0);
        EXPECT_DOUBLE_EQ(F[0], c.first);
        EXPECT_DOUBLE_EQ(F[1], c.second);
        EXPECT_NEAR(s[0], c.s0, 1e-12);
        EXPECT_NEAR(s[1], c.s1, 1e-12);
    }
}

TEST_F(Lambda, BadInputFailsAndLeavesTheOutputs) {
    const double a[2] = {0.2, 0.7};
    struct Case {
        const char* name;
        int n;
        int m;
        std::vector<double> Q;
        // Whole expected stderr text; empty for sizes below 1, which return before anything is
        // logged.
        const char* message;
    };
    // Factorization starts at the last diagonal element: {1, 2, 2, 1} passes with 1, then leaves 1
    // - 2·2 = -3 for the first and fails.
    const Case cases[] = {
        {"no ambiguities", 0, 2, {1}, ""},
        {"no candidates", 2, 0, {1, 0, 0, 1}, ""},
        {"zero variance", 2, 2, {1, 0, 0, 0}, "lambda : LD factorization error\n"},
        {"negative variance", 2, 2, {-1, 0, 0, 1}, "lambda : LD factorization error\n"},
        {"not positive definite", 2, 2, {1, 2, 2, 1}, "lambda : LD factorization error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double F[4] = {7, 7, 7, 7};
        double s[2] = {7, 7};
        testing::internal::CaptureStderr();
        EXPECT_EQ(lambda_ils(c.n, c.m, a, c.Q.data(), F, s), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(F[0], 7);
        EXPECT_EQ(s[0], 7);
    }
}

TEST_F(Lambda, MoreCandidatesThanTheSearchBoundFails) {
    const double a = 0.3;
    const double q = 0.01;
    // With n = 1 each search step stores one candidate, and the radius shrinks only after m are
    // stored, so 10001 cannot fit in 10000 steps.
    const int m = 10001;
    std::vector<double> F(m, 7.0);
    std::vector<double> s(m, 7.0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lambda_ils(1, m, &a, &q, F.data(), s.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lambda : search loop count overflow\n");
    EXPECT_EQ(F[0], 7.0);
    // Well inside the bound the search widens until every wanted candidate is stored.
    ASSERT_EQ(lambda_ils(1, 9, &a, &q, F.data(), s.data()), 0);
    for (int i = 1; i < 9; i++) EXPECT_LE(s[i - 1], s[i]);
    EXPECT_EQ(F[8], -4.0);  // 0, 1, -1, 2, -2, 3, -3, 4, -4 by distance from 0.3
}

}  // namespace
}  // namespace korvane::clas
