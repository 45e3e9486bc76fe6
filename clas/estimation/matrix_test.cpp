/*
 * Exercises the matrix kit through hand-computed results, and checks that failures leave the
 * caller's arrays alone. Memory exhaustion is simulated by putting a counting allocator into the
 * shared engine state, where one chosen call returns null. Output arguments are filled beforehand
 * with marker values such as 7 or 9, so a write on a failure path shows up. The fixture resets the
 * engine state around each test because the allocator hook would otherwise outlive the test that
 * set it.
 */
#include "clas/estimation/matrix.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "clas/base/engine_fatal.h"
#include "clas/base/engine_state.h"

namespace korvane::clas {
namespace {

class Matrix : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override { engine_state_reset(); }
};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    // Comparing bytes is stricter than ==: 0.0 and −0.0 differ, while a NaN equals its own copy.
    // The size check comes first, so memcmp stays inside both arrays.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Fails the allocation numbered g_fail_at (from 1); counts every call.
int g_calls = 0;
// With 0 no call fails, since the count is already 1 when it is first compared.
int g_fail_at = 0;
// Only the one chosen call returns null; the calls after it succeed again. Blocks come from
// std::malloc because the matrix owners release them with std::free.
void* failing_allocate(std::size_t bytes) { return ++g_calls == g_fail_at ? nullptr : std::malloc(bytes); }
// Restarts the count, so the number refers to allocations made after this call. The hook stays in
// place until the engine state is reset or another one is set.
void fail_allocation(int number) {
    g_calls = 0;
    g_fail_at = number;
    engine_state().matrix.allocate = failing_allocate;
}

TEST_F(Matrix, AllocatorsRefuseEmptySizes) {
    EXPECT_EQ(mat_new(0, 3), nullptr);
    EXPECT_EQ(mat_new(3, -1), nullptr);
    EXPECT_EQ(mat_new_int(-2, 1), nullptr);
    EXPECT_EQ(mat_new_zero(1, 0), nullptr);
    EXPECT_EQ(mat_new_identity(0), nullptr);
    MatrixPtr identity(mat_new_identity(3));
    // In a 3 × 3 column-major array the diagonal sits at indices 0, 4 and 8, the multiples of 4.
    for (int i = 0; i < 9; i++) EXPECT_EQ(identity[i], i % 4 == 0 ? 1.0 : 0.0);
}

TEST_F(Matrix, ExhaustedMemoryStopsTheEngineNotTheProcess) {
    struct Case {
        const char* name;
        // The lambdas capture nothing and so convert to plain function pointers. Each one puts its
        // result into an owner, so nothing leaks if the expected exception does not come.
        void (*allocate)();
        const char* message;
    };
    const Case cases[] = {
        {"double", [] { MatrixPtr p(mat_new(5, 7)); }, "matrix memory allocation error: n=5,m=7\n"},
        {"zero", [] { MatrixPtr p(mat_new_zero(2, 3)); }, "matrix memory allocation error: n=2,m=3\n"},
        {"identity", [] { MatrixPtr p(mat_new_identity(4)); }, "matrix memory allocation error: n=4,m=4\n"},
        {"int", [] { IntMatrixPtr p(mat_new_int(6, 1)); },
         "integer matrix memory allocation error: n=6,m=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fail_allocation(1);
        testing::internal::CaptureStderr();
        try {
            c.allocate();
            ADD_FAILURE() << "no exception";
        } catch (const EngineFatalError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Read after the try block, so the capture ends whether or not the exception came. The
        // same text is expected in the exception and on stderr.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // A size whose byte count does not fit in a size_t is the same failure, not a wrapped
    // (small) request.
    engine_state_reset();
    testing::internal::CaptureStderr();
    // The request is for about 2^62 elements of 8 bytes, or 2^65 bytes, which is more than a
    // 64-bit size_t can hold.
    EXPECT_THROW(MatrixPtr(mat_new(INT_MAX, INT_MAX)), EngineFatalError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "matrix memory allocation error: n=2147483647,m=2147483647\n");
}

// Every work array of the update can fail; each time the caller's arrays stay as they were.
TEST_F(Matrix, FailedWorkAllocationLeavesTheUpdateInputsUntouched) {
    const int n = 3;
    const int m = 2;
    // State 1 is zero and therefore inactive, so the update has to pick out states 0 and 2 rather
    // than use the arrays whole.
    const std::vector<double> x0 = {1, 0, 2};
    const std::vector<double> P0 = {4, 0.5, 0, 0.5, 3, 0, 0, 0, 2};
    const std::vector<double> H = {1, 0, 1, 0, 0, 1};
    const std::vector<double> v = {0.3, -0.2};
    const std::vector<double> R = {1, 0, 0, 1};
    int failures = 0;
    // Each pass fails one later allocation on fresh copies of x and P. The bound of 40 only keeps
    // the loop finite; the normal way out is the break below.
    for (int number = 1; number < 40; number++) {
        std::vector<double> x = x0;
        std::vector<double> P = P0;
        fail_allocation(number);
        testing::internal::CaptureStderr();
        try {
            kalman_update(x.data(), P.data(), H.data(), v.data(), R.data(), n, m);
        } catch (const EngineFatalError&) {
            failures++;
            EXPECT_TRUE(same_bits(x, x0)) << "allocation " << number;
            EXPECT_TRUE(same_bits(P, P0)) << "allocation " << number;
        }
        std::string err = testing::internal::GetCapturedStderr();
        // Fewer calls than the chosen number means that the update ran to its end without a
        // failure. With 10 allocations, for example, pass 11 counts 10 calls and stops. The
        // captured text is fetched before this point, so no capture is left open.
        if (g_calls < number) break;  // every allocation has been failed once
        EXPECT_NE(err.find("memory allocation error"), std::string::npos) << "allocation " << number;
    }
    // Guards against a test that passes without testing: if the update did not use the hook, the
    // first pass would count no calls and leave the loop with no failure seen.
    EXPECT_GE(failures, 8);
}

TEST_F(Matrix, ProductHonoursCodesScalingAndZeroFactors) {
    // A = [[1, 2], [3, 4]], B = [[5, 6], [7, 8]] column-major.
    const double A[] = {1, 3, 2, 4};
    const double B[] = {5, 7, 6, 8};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* code;
        double alpha;
        double beta;
        double expected[4];  // column-major, starting from M = all 1 (or NaN when beta = 0)
    };
    const Case cases[] = {
        {"NN", 1, 0, {19, 43, 22, 50}},  {"NT", 1, 0, {17, 39, 23, 53}},
        {"TN", 1, 0, {26, 38, 30, 44}},  {"TT", 1, 0, {23, 34, 31, 46}},
        {"NN", 2, 1, {39, 87, 45, 101}}, {"TT", -1, 0.5, {-22.5, -33.5, -30.5, -45.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " alpha=" + std::to_string(c.alpha));
        double M[4];
        // If M were read despite β = 0, the product 0·NaN would turn the result into NaN and fail
        // the comparison. In the fifth case M starts at 1, so its first element is 2·19 + 1·1 =
        // 39.
        for (double& e : M) e = c.beta == 0 ? nan : 1.0;  // not read when beta is 0
        mat_product(c.code, 2, 2, 2, c.alpha, A, B, c.beta, M);
        for (int i = 0; i < 4; i++) EXPECT_EQ(M[i], c.expected[i]) << i;
    }
    // Infinity or NaN facing an exact zero adds nothing; facing a non-zero it does.
    const double Ainf[] = {inf, 1, nan, 1};
    const double Bzero[] = {0, 1, 0, 2};
    double M[4];
    // A has the rows (inf, NaN) and (1, 1), B the columns (0, 1) and (0, 2). M[0] skips inf·0 but
    // adds NaN·1, hence NaN; M[3] is 1·0 + 1·2 = 2.
    mat_product("NN", 2, 2, 2, 1, Ainf, Bzero, 0, M);
    EXPECT_TRUE(std::isnan(M[0]));
    EXPECT_EQ(M[1], 1.0);
    EXPECT_TRUE(std::isnan(M[2]));
    EXPECT_EQ(M[3], 2.0);
    const double Bfirst[] = {0, 1, 1, 0};
    mat_product("TN", 2, 2, 2, 1, Ainf, Bfirst, 0, M);
    EXPECT_EQ(M[0], 1.0);  // inf·0 skipped, 1·1
    EXPECT_EQ(M[1], 1.0);  // NaN·0 skipped, 1·1
    EXPECT_EQ(M[2], inf);
    EXPECT_TRUE(std::isnan(M[3]));
}

TEST_F(Matrix, InverseUsesPivotingAndRefusesSingularMatrices) {
    // The first diagonal element is 0, so elimination without a row exchange would divide by zero.
    // The matrix is its own inverse.
    double swap[] = {0, 1, 1, 0};
    ASSERT_EQ(mat_invert(swap, 2), 0);
    EXPECT_EQ(std::vector<double>(swap, swap + 4), (std::vector<double>{0, 1, 1, 0}));

    const std::vector<std::vector<double>> singular = {
        {1, 2, 2, 4},                 // dependent rows
        {1, 0, 2, 0},                 // all-zero row
        {0, 0, 0, 0},                 // all zero
        {1, 2, 3, 2, 4, 6, 0, 1, 5},  // dependent columns, 3 × 3
    };
    for (const auto& s : singular) {
        std::vector<double> A = s;
        // The order follows from the element count: 4 elements are 2 × 2, and the remaining case
        // with 9 is 3 × 3.
        const int n = s.size() == 4 ? 2 : 3;
        EXPECT_EQ(mat_invert(A.data(), n), -1);
        EXPECT_TRUE(same_bits(A, s));
        std::vector<double> X(n, 7.0);
        const std::vector<double> Y(n, 1.0);
        EXPECT_EQ(mat_solve_linear("N", s.data(), Y.data(), n, 1, X.data()), -1);
        EXPECT_EQ(X, std::vector<double>(n, 7.0));
    }
    double nothing = 5;
    EXPECT_EQ(mat_invert(&nothing, 0), 0);
    EXPECT_EQ(nothing, 5);
}

TEST_F(Matrix, KalmanUpdateTouchesOnlyActiveStates) {
    const int n = 3;
    std::vector<double> x = {1, 0, 2};
    std::vector<double> P = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Indices 1 and 3 are the elements (1, 0) and (0, 1). If state 1 were wrongly included, the
    // innovation variance would be 1 + 1 + 1 + 2·0.25 + 1 = 4.5 instead of 3, and the gains would
    // change with it.
    P[1] = P[3] = 0.25;  // a correlation with the inactive state must survive untouched
    const std::vector<double> x0 = x;
    const std::vector<double> P0 = P;
    // One measurement of state 0 + state 1 + state 2; state 1 is inactive (x = 0).
    const double H[] = {1, 1, 1};
    const double v[] = {0.5};
    const double R[] = {1};
    ASSERT_EQ(kalman_update(x.data(), P.data(), H, v, R, n, 1), 0);
    // Active states 0 and 2: innovation variance 1 + 1 + 1 = 3, gain 1/3 each.
    EXPECT_DOUBLE_EQ(x[0], 1 + 0.5 / 3);
    EXPECT_DOUBLE_EQ(x[2], 2 + 0.5 / 3);
    EXPECT_EQ(x[1], x0[1]);
    // Walks along both row 1 and column 1, as the update must not write to either.
    for (int j = 0; j < n; j++) {
        EXPECT_EQ(P[1 + j * n], P0[1 + j * n]);
        EXPECT_EQ(P[j + 1 * n], P0[j + 1 * n]);
    }
    // The covariance falls by gain times projected covariance: 1 − 1/3·1 = 2/3 on the diagonal,
    // and 0 − 1/3·1 = −1/3 between states 0 and 2.
    EXPECT_DOUBLE_EQ(P[0], 2.0 / 3);
    EXPECT_DOUBLE_EQ(P[2 + 2 * n], 2.0 / 3);
    EXPECT_DOUBLE_EQ(P[2], -1.0 / 3);

    // Nothing active: nothing changes and the result is that of inverting R.
    std::vector<double> zeros(3, 0.0);
    std::vector<double> Pz = P0;
    EXPECT_EQ(kalman_update(zeros.data(), Pz.data(), H, v, R, n, 1), 0);
    EXPECT_EQ(zeros, std::vector<double>(3, 0.0));
    EXPECT_TRUE(same_bits(Pz, P0));
    const double Rzero[] = {0};
    EXPECT_EQ(kalman_update(zeros.data(), Pz.data(), H, v, Rzero, n, 1), -1);
}

TEST_F(Matrix, KalmanUpdateWithSingularInnovationKeepsTheState) {
    std::vector<double> x = {1, 2};
    std::vector<double> P = {1, 0, 0, 1};
    const std::vector<double> x0 = x;
    const std::vector<double> P0 = P;
    // Two identical measurements without noise: the innovation covariance is singular.
    const double H[] = {1, 0, 1, 0};
    const double v[] = {0.1, 0.1};
    const double R[] = {0, 0, 0, 0};
    EXPECT_EQ(kalman_update(x.data(), P.data(), H, v, R, 2, 2), -1);
    EXPECT_TRUE(same_bits(x, x0));
    EXPECT_TRUE(same_bits(P, P0));
}

TEST_F(Matrix, LeastSquaresNeedsAtLeastAsManyMeasurementsAsStates) {
    const double A[] = {1, 0, 0, 0, 1, 0};  // 3 states, 2 measurements
    const double y[] = {1, 2};
    double x[3] = {9, 9, 9};
    double Q[9] = {};
    EXPECT_EQ(least_squares_solve(A, y, 3, 2, x, Q), -1);
    EXPECT_EQ(x[0], 9);
    // Two states measured twice each, but the normal matrix is singular: x and Q unchanged.
    const double B[] = {1, 1, 1, 1};
    const double yb[] = {1, 2};
    double xb[2] = {9, 9};
    double Qb[4] = {8, 8, 8, 8};
    EXPECT_EQ(least_squares_solve(B, yb, 2, 2, xb, Qb), -1);
    EXPECT_EQ(xb[0], 9);
    EXPECT_EQ(Qb[0], 8);
}

TEST_F(Matrix, VectorOperations) {
    const double a[] = {3, 0, 4};
    const double b[] = {0, 1, 0};
    // A length of 0 gives the empty sum, without regard to the elements.
    EXPECT_EQ(vec_dot(a, b, 0), 0.0);
    EXPECT_EQ(vec_norm(a, 3), 5.0);
    double c[3];
    vec_cross3(a, b, c);
    EXPECT_EQ(std::vector<double>(c, c + 3), (std::vector<double>{-4, 0, 3}));
    double u[3] = {7, 7, 7};
    EXPECT_EQ(vec_unit3(a, u), 1);
    EXPECT_EQ(std::vector<double>(u, u + 3), (std::vector<double>{0.6, 0, 0.8}));
    const double zero[3] = {};
    EXPECT_EQ(vec_unit3(zero, u), 0);
    // The 0.6 is left from the successful call above, which shows that a zero vector does not
    // overwrite the output.
    EXPECT_EQ(u[0], 0.6);
}

TEST_F(Matrix, WritePrintsRowsWithWidthAndDecimals) {
    const double A[] = {1, 2, 3, 4, 5, 6};
    char* text = nullptr;
    std::size_t size = 0;
    // The stream keeps its text in a malloc buffer that it grows itself. The pointer and size are
    // valid only after a flush or close, hence fclose before the comparison and std::free after
    // it.
    std::FILE* f = open_memstream(&text, &size);
    mat_write(A, 2, 3, 5, 1, f);
    mat_write(A, 3, 0, 5, 1, f);
    std::fclose(f);
    EXPECT_STREQ(text, "   1.0   3.0   5.0\n   2.0   4.0   6.0\n\n\n\n");
    std::free(text);
}

TEST_F(Matrix, SvdReportsItsOwnAllocationFailure) {
    double a[] = {1, 2, 3, 4};
    double w[2];
    double v[4];
    // The first allocation is the work vector, requested before the reduction starts, so the input
    // matrix must still be intact. The message goes to stdout and no exception is thrown, unlike
    // with the mat_new family.
    fail_allocation(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(svdcmp(a, 2, 2, w, v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "svdcmp(): Unable to allocate vector\n");
    EXPECT_EQ(a[0], 1);
}

}  // namespace
}  // namespace korvane::clas
