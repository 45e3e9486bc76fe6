/*
 * Dense linear algebra on column-major matrices, where element (i, j) of a matrix with n rows sits
 * at i + j·n. mat_product hands the work to one of two kernels, chosen by whether A is transposed.
 * mat_invert factors a copy with lu_decompose and then solves for one column of the inverse at a
 * time with lu_back_substitute; mat_solve_linear and least_squares_solve multiply by that inverse.
 * Work memory comes from the allocator in engine_state(), and a failed allocation goes to
 * fatal_error_exit.
 */
#include "clas/src/matrix.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "clas/src/engine_fatal.h"
#include "clas/src/engine_state.h"

namespace korvane::clas {

namespace {

// Null when the size does not fit; the caller reports it as exhausted memory.
void* allocate(int n, int m, std::size_t element) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    // The callers have already turned away sizes below 1, because a negative int would become a
    // huge size_t here.
    if (__builtin_mul_overflow(static_cast<std::size_t>(n), static_cast<std::size_t>(m), &count) ||
        __builtin_mul_overflow(count, element, &bytes)) {
        return nullptr;
    }
    return engine_state().matrix.allocate(bytes);
}

// Column-major element access.
inline double& at(double* A, int n, int i, int j) { return A[i + static_cast<std::size_t>(j) * n]; }
inline double at(const double* A, int n, int i, int j) { return A[i + static_cast<std::size_t>(j) * n]; }

// Product with A as stored ("N?"): column l of A is contiguous, so each output column is
// built by adding whole columns of A scaled by op(B)(l, j), l ascending. A zero of op(B)
// skips the column; a zero of A adds +0, which leaves every partial sum as it was (a sum
// that starts at +0 can never become −0), so each element equals the term-skipping sum.
void product_a_stored(bool b_transposed, int n, int k, int m, double alpha, const double* A, const double* B,
                      double beta, double* M) {
    // Sums gather in a stack buffer of 256 rows, so M keeps its old values for the beta term until
    // a chunk is complete. With n = 600 the chunks have 256, 256 and 88 rows.
    constexpr int kChunk = 256;
    double d[kChunk];
    for (int i0 = 0; i0 < n; i0 += kChunk) {
        const int rows = n - i0 < kChunk ? n - i0 : kChunk;
        for (int j = 0; j < k; j++) {
            for (int r = 0; r < rows; r++) d[r] = 0.0;
            for (int l = 0; l < m; l++) {
                // A transposed B is stored k × m, so its column stride is k instead of m.
                const double b = b_transposed ? at(B, k, j, l) : at(B, m, l, j);
                if (b == 0.0) continue;
                const double* a = A + static_cast<std::size_t>(l) * n + i0;
                for (int r = 0; r < rows; r++) d[r] += a[r] != 0.0 ? a[r] * b : 0.0;
            }
            double* out = M + static_cast<std::size_t>(j) * n + i0;
            // With beta 0 the old M is not read, so it may be uninitialised memory straight from
            // mat_new.
            if (beta == 0.0) {
                for (int r = 0; r < rows; r++) out[r] = alpha * d[r];
            } else {
                for (int r = 0; r < rows; r++) out[r] = alpha * d[r] + beta * out[r];
            }
        }
    }
}

// Product with A transposed ("T?"): row i of op(A) is column i of A, contiguous. Its
// non-zero positions are listed once and each element sums only over them, l ascending.
void product_a_transposed(bool b_transposed, int n, int k, int m, double alpha, const double* A,
                          const double* B, double beta, double* M) {
    // Up to 1024 inner elements fit the list; longer columns test for zeros inside the sum and
    // give the same result.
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
// pivoting on implicitly scaled rows. perm[j] is the row exchanged with row j. Returns
// false when the matrix is singular.
bool lu_decompose(double* a, int n, int* perm, double* scale) {
    // Each row's scale is the reciprocal of its largest magnitude, so a row in large units does
    // not win the pivot choice by its units alone. A row of zeros has no scale and means a
    // singular matrix.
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
        // Elements above the diagonal belong to U and need only the columns already finished, so i
        // must ascend.
        for (int i = 0; i < j; i++) {
            double sum = at(a, n, i, j);
            for (int k = 0; k < i; k++) sum -= at(a, n, i, k) * at(a, n, k, j);
            at(a, n, i, j) = sum;
        }
        double big = 0.0;
        int imax = j;
        for (int i = j; i < n; i++) {
            double sum = at(a, n, i, j);
            for (int k = 0; k < j; k++) sum -= at(a, n, i, k) * at(a, n, k, j);
            at(a, n, i, j) = sum;
            // Greater-or-equal: of two equally good rows the later one is the pivot.
            const double merit = scale[i] * std::fabs(sum);
            if (merit >= big) {
                big = merit;
                imax = i;
            }
        }
        // Whole rows are exchanged, including the multipliers already stored left of column j, so
        // that L stays consistent with perm. Row j's old scale is not needed again and is simply
        // dropped.
        if (imax != j) {
            for (int k = 0; k < n; k++) {
                const double t = at(a, n, imax, k);
                at(a, n, imax, k) = at(a, n, j, k);
                at(a, n, j, k) = t;
            }
            scale[imax] = scale[j];
        }
        perm[j] = imax;
        // Checked for the last column too, since back substitution divides by every diagonal
        // element.
        if (at(a, n, j, j) == 0.0) return false;
        if (j != n - 1) {
            const double inv = 1.0 / at(a, n, j, j);
            for (int i = j + 1; i < n; i++) at(a, n, i, j) *= inv;
        }
    }
    return true;
}

// Solves LU·x = b in place for one right-hand side, skipping the leading zeros of b.
void lu_back_substitute(const double* a, int n, const int* perm, double* b) {
    int first = -1;
    for (int i = 0; i < n; i++) {
        // Replays the row exchanges in the order lu_decompose made them, interleaved with forward
        // substitution. L's unit diagonal is not stored, so this pass has no division.
        const int ip = perm[i];
        double sum = b[ip];
        b[ip] = b[i];
        if (first >= 0) {
            for (int j = first; j < i; j++) sum -= at(a, n, i, j) * b[j];
        } else if (sum != 0.0) {
            first = i;
        }
        b[i] = sum;
    }
    // U is solved from the last row upwards, as each row needs the unknowns after it.
    for (int i = n - 1; i >= 0; i--) {
        double sum = b[i];
        for (int j = i + 1; j < n; j++) sum -= at(a, n, i, j) * b[j];
        b[i] = sum / at(a, n, i, i);
    }
}

}  // namespace

double* mat_new(int n, int m) {
    // An empty size gives null without being an error, so callers must accept null for it.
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
    // Written so that a NaN length fails as well as a zero one; out is then left untouched. For
    // (3, 0, 4) r is 5 and out becomes (0.6, 0, 0.8).
    if (!(r > 0.0)) return 0;
    for (int i = 0; i < 3; i++) out[i] = a[i] / r;
    return 1;
}

void mat_copy(double* dst, const double* src, int n, int m) {
    if (n <= 0 || m <= 0) return;
    std::memcpy(dst, src, static_cast<std::size_t>(n) * m * sizeof(double));
}

// Computes M = alpha·op(A)·op(B) + beta·M, where M is n × k and m is the inner dimension. Only the
// letter T selects a transpose. M must not overlap A or B, as parts of it are written while they
// are still being read.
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
    MatrixPtr column(mat_new(n, 1));
    IntMatrixPtr perm(mat_new_int(n, 1));
    // Working on a copy leaves A unchanged when the matrix turns out singular.
    mat_copy(lu.get(), A, n, n);
    if (!lu_decompose(lu.get(), n, perm.get(), scale.get())) return -1;
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < n; i++) column[i] = 0.0;
        // Column j of the inverse is the solution for the j-th unit vector.
        column[j] = 1.0;
        lu_back_substitute(lu.get(), n, perm.get(), column.get());
        for (int i = 0; i < n; i++) at(A, n, i, j) = column[i];
    }
    return 0;
}

int mat_solve_linear(const char* code, const double* A, const double* Y, int n, int m, double* X) {
    if (n < 1) return 0;
    MatrixPtr inverse(mat_new(n, n));
    mat_copy(inverse.get(), A, n, n);
    if (mat_invert(inverse.get(), n) != 0) return -1;
    // The transpose of the inverse is the inverse of the transpose, so one inversion serves both
    // A·X = Y and Aᵀ·X = Y.
    mat_product(code[0] == 'N' ? "NN" : "TN", n, m, n, 1.0, inverse.get(), Y, 0.0, X);
    return 0;
}

// A holds one column per measurement: 4 unknowns and 6 measurements make it 4 × 6. The result is x
// = (A·Aᵀ)⁻¹·A·y, and Q receives that inverse. Fewer measurements than unknowns, or a singular
// normal matrix, return −1 with x and Q untouched.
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
    // Prints one matrix row per line, stepping across the stored columns.
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < m; j++) std::fprintf(file, " %*.*f", width, decimals, at(A, n, i, j));
        std::fprintf(file, "\n");
    }
}

void mat_dump(const double* A, int n, int m, int width, int decimals) {
    mat_write(A, n, m, width, decimals, stdout);
}

}  // namespace korvane::clas
