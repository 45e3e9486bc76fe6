#include "clas/estimation/matrix.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "clas/base/engine_fatal.h"
#include "clas/base/engine_state.h"

namespace korvane::clas {

namespace {

// Null when the size does not fit; the caller reports it as exhausted memory.
void* allocate(int n, int m, std::size_t element) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(n), static_cast<std::size_t>(m), &count) ||
        __builtin_mul_overflow(count, element, &bytes)) {
        return nullptr;
    }
    return engine_state().matrix.allocate(bytes);
}

// Column-major element access.
inline double& at(double* A, int n, int i, int j) { return A[i + static_cast<std::size_t>(j) * n]; }
inline double at(const double* A, int n, int i, int j) { return A[i + static_cast<std::size_t>(j) * n]; }

bool all_finite(const double* A, std::size_t count) {
    for (std::size_t i = 0; i < count; i++) {
        if (!std::isfinite(A[i])) return false;
    }
    return true;
}

// Product with A as stored ("N?"): column l of A is contiguous, so each output column is
// built by adding whole columns of A scaled by op(B)(l, j), l ascending, which keeps every
// element's sum in the order of the definition. A zero of op(B) skips the column.
//
// With finite operands a zero of A makes a term of ±0, which leaves every partial sum as it
// was (a sum that starts at +0 can never become −0), so the plain multiply-add equals the
// term-skipping sum bit for bit; four output columns then share each load of A. With an
// infinity or NaN anywhere, each term is masked instead.
void product_a_stored(bool b_transposed, int n, int k, int m, double alpha, const double* A, const double* B,
                      double beta, double* M) {
    constexpr int kChunk = 256;
    constexpr int kBlock = 4;
    double d[kBlock][kChunk];
    auto op_b = [&](int l, int j) { return b_transposed ? at(B, k, j, l) : at(B, m, l, j); };
    const bool finite =
        all_finite(A, static_cast<std::size_t>(n) * m) && all_finite(B, static_cast<std::size_t>(m) * k);
    for (int i0 = 0; i0 < n; i0 += kChunk) {
        const int rows = n - i0 < kChunk ? n - i0 : kChunk;
        for (int j0 = 0, cols = 1; j0 < k; j0 += cols) {
            cols = finite && k - j0 >= kBlock ? kBlock : 1;
            for (int c = 0; c < cols; c++) {
                for (int r = 0; r < rows; r++) d[c][r] = 0.0;
            }
            for (int l = 0; l < m; l++) {
                const double* a = A + static_cast<std::size_t>(l) * n + i0;
                if (cols == kBlock) {
                    const double b0 = op_b(l, j0), b1 = op_b(l, j0 + 1), b2 = op_b(l, j0 + 2),
                                 b3 = op_b(l, j0 + 3);
                    if (b0 == 0.0 && b1 == 0.0 && b2 == 0.0 && b3 == 0.0) continue;
                    for (int r = 0; r < rows; r++) {
                        const double e = a[r];
                        d[0][r] += e * b0;
                        d[1][r] += e * b1;
                        d[2][r] += e * b2;
                        d[3][r] += e * b3;
                    }
                    continue;
                }
                const double b = op_b(l, j0);
                if (b == 0.0) continue;
                if (finite) {
                    for (int r = 0; r < rows; r++) d[0][r] += a[r] * b;
                } else {
                    for (int r = 0; r < rows; r++) {
                        const double term = a[r] * b;
                        d[0][r] += a[r] != 0.0 ? term : 0.0;
                    }
                }
            }
            for (int c = 0; c < cols; c++) {
                double* out = M + static_cast<std::size_t>(j0 + c) * n + i0;
                if (beta == 0.0) {
                    for (int r = 0; r < rows; r++) out[r] = alpha * d[c][r];
                } else {
                    for (int r = 0; r < rows; r++) out[r] = alpha * d[c][r] + beta * out[r];
                }
            }
        }
    }
}

// Product with A transposed ("T?"): row i of op(A) is column i of A, contiguous. Its
// non-zero positions are listed once and each element sums only over them, l ascending.
void product_a_transposed(bool b_transposed, int n, int k, int m, double alpha, const double* A,
                          const double* B, double beta, double* M) {
    constexpr int kMaxListed = 1024;
    int listed[kMaxListed];
    for (int i = 0; i < n; i++) {
        const double* a = A + static_cast<std::size_t>(i) * m;
        int count = 0;
        if (m <= kMaxListed) {
            for (int l = 0; l < m; l++) {
                if (a[l] != 0.0) listed[count++] = l;
            }
        }
        for (int j = 0; j < k; j++) {
            double d = 0.0;
            if (m <= kMaxListed) {
                for (int t = 0; t < count; t++) {
                    const int l = listed[t];
                    const double b = b_transposed ? at(B, k, j, l) : at(B, m, l, j);
                    if (b != 0.0) d += a[l] * b;
                }
            } else {
                for (int l = 0; l < m; l++) {
                    const double b = b_transposed ? at(B, k, j, l) : at(B, m, l, j);
                    if (a[l] != 0.0 && b != 0.0) d += a[l] * b;
                }
            }
            double& out = at(M, n, i, j);
            out = beta == 0.0 ? alpha * d : alpha * d + beta * out;
        }
    }
}

// LU decomposition of a (n × n, column-major) in place by Crout's method with partial
// pivoting on implicitly scaled rows; perm[j] is the row exchanged with row j. False when the
// matrix is singular.
//
// The reductions run column after column of the trailing matrix ("right-looking") so that
// the inner loops walk down contiguous columns; every element still receives its
// subtractions in the same order as in the row-times-column form, so the factors are the
// same bit for bit.
bool lu_decompose(double* a, int n, int* perm, double* scale) {
    for (int i = 0; i < n; i++) {
        double big = 0.0;
        for (int j = 0; j < n; j++) {
            const double v = std::fabs(at(a, n, i, j));
            if (v > big) big = v;
        }
        if (!(big > 0.0)) return false;
        scale[i] = 1.0 / big;
    }
    for (int j = 0; j < n; j++) {
        double big = 0.0;
        int imax = j;
        for (int i = j; i < n; i++) {
            // Greater-or-equal: of two equally good rows the later one is the pivot.
            const double merit = scale[i] * std::fabs(at(a, n, i, j));
            if (merit >= big) {
                big = merit;
                imax = i;
            }
        }
        if (imax != j) {
            for (int k = 0; k < n; k++) {
                const double t = at(a, n, imax, k);
                at(a, n, imax, k) = at(a, n, j, k);
                at(a, n, j, k) = t;
            }
            scale[imax] = scale[j];
        }
        perm[j] = imax;
        if (at(a, n, j, j) == 0.0) return false;
        double* column = a + static_cast<std::size_t>(j) * n;
        if (j != n - 1) {
            const double inv = 1.0 / column[j];
            for (int i = j + 1; i < n; i++) column[i] *= inv;
        }
        for (int jj = j + 1; jj < n; jj++) {
            double* target = a + static_cast<std::size_t>(jj) * n;
            const double u = target[j];
            for (int i = j + 1; i < n; i++) target[i] -= column[i] * u;
        }
    }
    return true;
}

// Inverts from the LU factors: solves LU·X = P·I for all n columns at once. Column c of P·I
// has its single 1 at row q where order[q] = c; held at column q instead, the columns form
// the identity and the forward solve stays lower triangular, so it skips exactly the
// leading zeros of each column. x is row-major (x[i·n + q]) so the inner loops run along its
// rows; each element sees the same operations in the same order as a column-by-column solve.
void lu_inverse_rows(const double* a, int n, const int* perm, double* x, int* order) {
    for (int i = 0; i < n; i++) order[i] = i;
    for (int i = 0; i < n; i++) {
        const int t = order[i];
        order[i] = order[perm[i]];
        order[perm[i]] = t;
    }
    for (std::size_t i = 0, count = static_cast<std::size_t>(n) * n; i < count; i++) x[i] = 0.0;
    for (int i = 0; i < n; i++) x[static_cast<std::size_t>(i) * n + i] = 1.0;
    for (int i = 1; i < n; i++) {
        double* ri = x + static_cast<std::size_t>(i) * n;
        for (int j = 0; j < i; j++) {
            const double l = at(a, n, i, j);
            const double* rj = x + static_cast<std::size_t>(j) * n;
            for (int q = 0; q <= j; q++) ri[q] -= l * rj[q];
        }
    }
    for (int i = n - 1; i >= 0; i--) {
        double* ri = x + static_cast<std::size_t>(i) * n;
        for (int j = i + 1; j < n; j++) {
            const double u = at(a, n, i, j);
            const double* rj = x + static_cast<std::size_t>(j) * n;
            for (int q = 0; q < n; q++) ri[q] -= u * rj[q];
        }
        const double pivot = at(a, n, i, i);
        for (int q = 0; q < n; q++) ri[q] /= pivot;
    }
}

// Below this share of its own diagonal, a Cholesky pivot means a column nearly dependent on
// the ones before it; the general inverse then decides, as it would have alone.
constexpr double kMinPivotShare = 1e-8;

// A = L·Lᵀ into the lower triangle of a (the strict upper triangle is left alone), then the
// lower triangle of A⁻¹ = L⁻ᵀ·L⁻¹ in its place, with m (n × n) as work. False, with a partly
// overwritten, when A is not clearly positive definite (a NaN pivot counts as not positive).
// Every inner loop runs down a contiguous column.
bool cholesky_inverse_lower(double* a, double* m, int n) {
    for (int j = 0; j < n; j++) {
        double* cj = a + static_cast<std::size_t>(j) * n;
        const double diagonal = cj[j];
        for (int k = 0; k < j; k++) {
            const double* ck = a + static_cast<std::size_t>(k) * n;
            const double l = ck[j];
            for (int i = j; i < n; i++) cj[i] -= ck[i] * l;
        }
        if (!(cj[j] > kMinPivotShare * diagonal)) return false;
        const double d = std::sqrt(cj[j]);
        cj[j] = d;
        for (int i = j + 1; i < n; i++) cj[i] /= d;
    }
    // Column j of M = L⁻¹ solves L·x = e_j, forward and column by column.
    for (int j = 0; j < n; j++) {
        double* x = m + static_cast<std::size_t>(j) * n;
        for (int i = j; i < n; i++) x[i] = 0.0;
        x[j] = 1.0;
        for (int l = j; l < n; l++) {
            const double* cl = a + static_cast<std::size_t>(l) * n;
            const double xl = x[l] / cl[l];
            x[l] = xl;
            if (xl == 0.0) continue;
            for (int i = l + 1; i < n; i++) x[i] -= cl[i] * xl;
        }
    }
    // A⁻¹(i, j) = Σ_{k ≥ i} M(k, i)·M(k, j) for i ≥ j.
    for (int j = 0; j < n; j++) {
        double* cj = a + static_cast<std::size_t>(j) * n;
        const double* mj = m + static_cast<std::size_t>(j) * n;
        for (int i = j; i < n; i++) {
            const double* mi = m + static_cast<std::size_t>(i) * n;
            double sum = 0.0;
            for (int k = i; k < n; k++) sum += mi[k] * mj[k];
            cj[i] = sum;
        }
    }
    return true;
}

}  // namespace

double* mat_new(int n, int m) {
    if (n <= 0 || m <= 0) return nullptr;
    auto* p = static_cast<double*>(allocate(n, m, sizeof(double)));
    if (p == nullptr) fatal_error_exit("matrix memory allocation error: n=%d,m=%d\n", n, m);
    return p;
}

int* mat_new_int(int n, int m) {
    if (n <= 0 || m <= 0) return nullptr;
    auto* p = static_cast<int*>(allocate(n, m, sizeof(int)));
    if (p == nullptr) fatal_error_exit("integer matrix memory allocation error: n=%d,m=%d\n", n, m);
    return p;
}

double* mat_new_zero(int n, int m) {
    double* p = mat_new(n, m);
    if (p != nullptr) {
        for (std::size_t i = 0, count = static_cast<std::size_t>(n) * m; i < count; i++) p[i] = 0.0;
    }
    return p;
}

double* mat_new_identity(int n) {
    double* p = mat_new_zero(n, n);
    if (p != nullptr) {
        for (int i = 0; i < n; i++) at(p, n, i, i) = 1.0;
    }
    return p;
}

double vec_dot(const double* a, const double* b, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; i++) sum += a[i] * b[i];
    return sum;
}

double vec_norm(const double* a, int n) { return std::sqrt(vec_dot(a, a, n)); }

void vec_cross3(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

int vec_unit3(const double* a, double* out) {
    const double r = vec_norm(a, 3);
    if (!(r > 0.0)) return 0;
    for (int i = 0; i < 3; i++) out[i] = a[i] / r;
    return 1;
}

void mat_copy(double* dst, const double* src, int n, int m) {
    if (n <= 0 || m <= 0) return;
    std::memcpy(dst, src, static_cast<std::size_t>(n) * m * sizeof(double));
}

void mat_clear_row_col(double* A, int n, int k) {
    for (int i = 0; i < n; i++) A[i + static_cast<size_t>(k) * n] = A[k + static_cast<size_t>(i) * n] = 0.0;
}

void mat_product(const char* code, int n, int k, int m, double alpha, const double* A, const double* B,
                 double beta, double* M) {
    if (n <= 0 || k <= 0) return;
    const bool b_transposed = code[1] == 'T';
    if (code[0] == 'T') {
        product_a_transposed(b_transposed, n, k, m, alpha, A, B, beta, M);
    } else {
        product_a_stored(b_transposed, n, k, m, alpha, A, B, beta, M);
    }
}

int mat_invert(double* A, int n) {
    if (n < 1) return 0;
    MatrixPtr lu(mat_new(n, n));
    MatrixPtr scale(mat_new(n, 1));
    MatrixPtr rows(mat_new(n, n));
    IntMatrixPtr perm(mat_new_int(n, 1));
    IntMatrixPtr order(mat_new_int(n, 1));
    mat_copy(lu.get(), A, n, n);
    if (!lu_decompose(lu.get(), n, perm.get(), scale.get())) return -1;
    lu_inverse_rows(lu.get(), n, perm.get(), rows.get(), order.get());
    for (int q = 0; q < n; q++) {
        double* column = A + static_cast<std::size_t>(order[q]) * n;
        for (int i = 0; i < n; i++) column[i] = rows[static_cast<std::size_t>(i) * n + q];
    }
    return 0;
}

int mat_invert_symmetric(double* A, int n) {
    if (n < 1) return 0;
    MatrixPtr work(mat_new(n, n));
    MatrixPtr inverse_factor(mat_new(n, n));
    mat_copy(work.get(), A, n, n);
    if (!cholesky_inverse_lower(work.get(), inverse_factor.get(), n)) return mat_invert(A, n);
    for (int j = 0; j < n; j++) {
        for (int i = j; i < n; i++) at(A, n, i, j) = at(A, n, j, i) = at(work.get(), n, i, j);
    }
    return 0;
}

int mat_solve_linear(const char* code, const double* A, const double* Y, int n, int m, double* X) {
    if (n < 1) return 0;
    MatrixPtr inverse(mat_new(n, n));
    mat_copy(inverse.get(), A, n, n);
    if (mat_invert(inverse.get(), n) != 0) return -1;
    mat_product(code[0] == 'N' ? "NN" : "TN", n, m, n, 1.0, inverse.get(), Y, 0.0, X);
    return 0;
}

int least_squares_solve(const double* A, const double* y, int n, int m, double* x, double* Q) {
    if (m < n) return -1;
    MatrixPtr Ay(mat_new(n, 1));
    MatrixPtr normal(mat_new(n, n));
    mat_product("NN", n, 1, m, 1.0, A, y, 0.0, Ay.get());
    mat_product("NT", n, n, m, 1.0, A, A, 0.0, normal.get());
    if (mat_invert(normal.get(), n) != 0) return -1;
    mat_product("NN", n, 1, n, 1.0, normal.get(), Ay.get(), 0.0, x);
    mat_copy(Q, normal.get(), n, n);
    return 0;
}

void mat_write(const double* A, int n, int m, int width, int decimals, std::FILE* file) {
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < m; j++) std::fprintf(file, " %*.*f", width, decimals, at(A, n, i, j));
        std::fprintf(file, "\n");
    }
}

void mat_dump(const double* A, int n, int m, int width, int decimals) {
    mat_write(A, n, m, width, decimals, stdout);
}

}  // namespace korvane::clas
