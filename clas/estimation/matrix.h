// The engine's dense linear-algebra kit: matrices, products, inverse, least squares and the
// Kalman measurement update.
//
// A matrix is an array of n × m doubles in column-major order: element (i, j) is at
// i + j·n. A vector is an n × 1 matrix. Arrays handed out by the allocators belong to the
// caller, who releases them with std::free. When memory is exhausted the allocators stop
// the engine through fatal_error_exit (an EngineFatalError); functions that need work space
// hold it in owners, so nothing leaks on the way out and the caller's arrays are unchanged.
//
// In least_squares_solve and kalman_update the design matrix has one row per state and one
// column per measurement: the measurement model is v = Hᵀ·x.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace korvane::clas {

// n × m doubles, contents undefined; null when n ≤ 0 or m ≤ 0.
double* mat_new(int n, int m);
// n × m ints; null when n ≤ 0 or m ≤ 0.
int* mat_new_int(int n, int m);
// n × m doubles set to 0; null when n ≤ 0 or m ≤ 0.
double* mat_new_zero(int n, int m);
// n × n identity; null when n ≤ 0.
double* mat_new_identity(int n);

// Owners for work arrays, released with std::free.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using MatrixPtr = std::unique_ptr<double[], FreeDeleter>;
using IntMatrixPtr = std::unique_ptr<int[], FreeDeleter>;

double vec_dot(const double* a, const double* b, int n);
double vec_norm(const double* a, int n);
void vec_cross3(const double* a, const double* b, double* out);
// 1 and out = a / |a|; 0 and out untouched when |a| ≤ 0.
int vec_unit3(const double* a, double* out);

// dst := src (n·m doubles).
void mat_copy(double* dst, const double* src, int n, int m);
// Zeroes row and column k of the n x n matrix A (column-major), as a state leaves the filter.
void mat_clear_row_col(double* A, int n, int k);

// M (n × k) := α·op(A)·op(B) + β·M, op(A) n × m and op(B) m × k, code "NN", "NT", "TN" or
// "TT" ("T" = transposed as stored). A term is added only when both factors are non-zero,
// so NaN or infinity facing an exact zero contributes nothing. With β = 0, M is not read.
void mat_product(const char* code, int n, int k, int m, double alpha, const double* A, const double* B,
                 double beta, double* M);

// 0 and A replaced by its inverse; −1 (singular) with A unchanged. n < 1: 0, nothing done.
int mat_invert(double* A, int n);

// As mat_invert for a symmetric A. A positive definite A is inverted from the Cholesky factors
// of its lower triangle, about half the work of the general inverse, and the result is exactly
// symmetric; any other A goes to mat_invert.
int mat_invert_symmetric(double* A, int n);

// X (n × m) := A⁻¹·Y (code "N") or (A⁻¹)ᵀ·Y (code "T"); A unchanged; result as
// mat_invert, X unchanged on failure.
int mat_solve_linear(const char* code, const double* A, const double* Y, int n, int m, double* X);

// Weighted least squares with A (n × m), y (m): x = (A·Aᵀ)⁻¹·A·y and Q = (A·Aᵀ)⁻¹.
// −1 when m < n or A·Aᵀ is singular; x and Q are then unchanged.
int least_squares_solve(const double* A, const double* y, int n, int m, double* x, double* Q);

// Kalman measurement update of x (n) and P (n × n) with H (n × m), innovations v (m) and
// measurement covariance R (m × m), over the active states only (x[i] ≠ 0 and P(i, i) > 0).
// −1 when the innovation covariance cannot be inverted; x and P are then unchanged.
int kalman_update(double* x, double* P, const double* H, const double* v, const double* R, int n, int m);

// Forward/backward combination: Qs = (Qf⁻¹ + Qb⁻¹)⁻¹, xs = Qs·(Qf⁻¹·xf + Qb⁻¹·xb).
// −1 when an inversion fails; xs and Qs are then unchanged.
int kalman_combine(const double* xf, const double* Qf, const double* xb, const double* Qb, int n, double* xs,
                   double* Qs);

// a = U·diag(w)·Vᵀ: a (m × n) is replaced by U, w gets the n singular values, v (n × n) = V.
// −1 only when the work vector cannot be allocated.
int svdcmp(double* a, int m, int n, double* w, double* v);

// Prints each row of A (n × m) as " %*.*f" elements and a line end; m ≤ 0 gives n empty lines.
void mat_write(const double* A, int n, int m, int width, int decimals, std::FILE* file);
void mat_dump(const double* A, int n, int m, int width, int decimals);

}  // namespace korvane::clas
