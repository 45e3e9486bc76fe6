/*
 * Checks mat_invert_symmetric against mat_invert, which serves as the reference. Well-conditioned
 * covariances must give nearly the same inverse, while matrices that are not positive definite
 * must give the same result code and the same elements, because both calls then end in the general
 * routine. Inputs are copied before each call, since both functions work in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/estimation/matrix.h"

namespace korvane::clas {
namespace {

class MatrixSymmetric : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override { engine_state_reset(); }
};

// A covariance of order n with correlations, as a filter forms it: B·Bᵀ + diagonal.
std::vector<double> covariance(int n) {
    std::vector<double> B(static_cast<size_t>(n) * n), A(B.size());
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) B[i + j * n] = std::sin(1.0 + i * 0.7 + j * 1.3);
    }
    mat_product("NT", n, n, n, 1.0, B.data(), B.data(), 0.0, A.data());
    // For n above 2 this term makes A invertible: sin(1 + 0.7·i + 1.3·j) splits into two products
    // of a row factor and a column factor, so B has rank 2 at most.
    for (int i = 0; i < n; i++) A[i + i * n] += 0.01 * (i + 1);
    return A;
}

TEST_F(MatrixSymmetric, InverseMatchesTheGeneralOneAndIsExactlySymmetric) {
    for (const int n : {1, 2, 7, 40}) {
        SCOPED_TRACE("n=" + std::to_string(n));
        const std::vector<double> A = covariance(n);
        std::vector<double> general = A, symmetric = A;
        ASSERT_EQ(mat_invert(general.data(), n), 0);
        ASSERT_EQ(mat_invert_symmetric(symmetric.data(), n), 0);
        // The tolerance is relative to the largest element of the inverse, as the two routes round
        // differently; symmetry is compared exactly.
        double scale = 0.0;
        for (const double g : general) scale = std::max(scale, std::fabs(g));
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < n; j++) {
                EXPECT_NEAR(symmetric[i + j * n], general[i + j * n], 1e-9 * scale);
                EXPECT_EQ(symmetric[i + j * n], symmetric[j + i * n]);
            }
        }
    }
}

TEST_F(MatrixSymmetric, NotPositiveDefiniteFallsBackToTheGeneralInverse) {
    struct Case {
        const char* name;
        std::vector<double> A;
        int result;
    };
    const std::vector<Case> cases = {
        {"indefinite", {1, 2, 2, 1}, 0},
        {"negative diagonal", {-2, 0, 0, 4}, 0},
        {"singular", {1, 2, 2, 4}, -1},
        {"nearly singular", {1, 2, 2, 4 + 1e-12}, 0},
        {"singular after rounding", {0.5, 0.5, 0.5, 0.5}, -1},
        {"NaN", {std::nan(""), 0, 0, 1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> general = c.A, symmetric = c.A;
        EXPECT_EQ(mat_invert(general.data(), 2), c.result);
        EXPECT_EQ(mat_invert_symmetric(symmetric.data(), 2), c.result);
        for (size_t i = 0; i < symmetric.size(); i++) {
            // NaN compares unequal even to itself, so EXPECT_EQ would fail on an element that was
            // rightly left alone.
            if (std::isnan(general[i])) {
                EXPECT_TRUE(std::isnan(symmetric[i]));
            } else {
                EXPECT_EQ(symmetric[i], general[i]);
            }
        }
    }
    double nothing = 5;
    EXPECT_EQ(mat_invert_symmetric(&nothing, 0), 0);
    EXPECT_EQ(nothing, 5);
}

}  // namespace
}  // namespace korvane::clas
