#include "clas/estimation/lambda.h"

#include <cmath>
#include <utility>
#include <vector>

#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"

namespace korvane::clas {

namespace {

constexpr const char* kModule = "lambda";
// Bounds the search so that an ill-conditioned epoch cannot stall the filter's cycle.
constexpr int kMaxSearchSteps = 10000;

inline double round_half_up(double x) { return std::floor(x + 0.5); }
inline double sign_of(double x) { return x <= 0.0 ? -1.0 : 1.0; }

// Square column-major matrix of order n.
struct Square {
    double* p;
    int n;
    double& operator()(int i, int j) const { return p[i + static_cast<std::size_t>(j) * n]; }
};

// Q = Lᵀ·diag(D)·L with L unit lower triangular. A is destroyed. False when Q is not
// positive definite (a NaN variance counts as not positive). row: n doubles of work.
bool factorize_ltdl(Square A, Square L, double* D, double* row) {
    const int n = A.n;
    for (int i = n - 1; i >= 0; i--) {
        D[i] = A(i, i);
        if (!(D[i] > 0.0)) return false;
        const double root = std::sqrt(D[i]);
        for (int j = 0; j <= i; j++) L(i, j) = row[j] = A(i, j) / root;
        // Each element of the leading block loses one product; taken column by column so the
        // inner loop runs down a contiguous column of A.
        for (int k = 0; k < i; k++) {
            const double lk = row[k];
            double* a = &A(0, k);
            for (int j = k; j < i; j++) a[j] -= lk * row[j];
        }
        const double diagonal = L(i, i);
        for (int j = 0; j <= i; j++) L(i, j) /= diagonal;
    }
    return true;
}

// The transformation Z and its inverse transposed W = Z⁻ᵀ, kept side by side so that the
// integer candidates go back to the original ambiguities by one exact product instead of a
// solve with Z. Every operation on Z is integer, so W stays the exact inverse. Both are held
// as column pointers, so that exchanging two ambiguities exchanges two pointers.
struct Transform {
    double** z;  // column j of Z
    double** w;  // column j of W
};

// Integer Gauss transformation: makes |L(i, j)| ≤ 1/2 by subtracting a whole multiple of
// column i from column j, in L and in Z (W adds the same multiple of column j to column i).
void gauss_transform(Square L, const Transform& t, int i, int j) {
    const int n = L.n;
    const double l = L(i, j);
    // Most elements are already reduced; this range rounds to 0 exactly as round_half_up does.
    if (l >= -0.5 && l < 0.49) return;
    const double mu = round_half_up(l);
    if (mu == 0.0) return;
    for (int k = i; k < n; k++) L(k, j) -= mu * L(k, i);
    double* zj = t.z[j];
    const double* zi = t.z[i];
    for (int k = 0; k < n; k++) zj[k] -= mu * zi[k];
    double* wi = t.w[i];
    const double* wj = t.w[j];
    for (int k = 0; k < n; k++) wi[k] += mu * wj[k];
}

// Exchanges ambiguities j and j + 1, updating the factorisation.
void permute(Square L, double* D, const Transform& t, int j, double del) {
    const int n = L.n;
    const double eta = D[j] / del;
    const double lam = D[j + 1] * L(j + 1, j) / del;
    D[j] = eta * D[j + 1];
    D[j + 1] = del;
    for (int k = 0; k < j; k++) {
        const double a0 = L(j, k);
        const double a1 = L(j + 1, k);
        L(j, k) = -L(j + 1, j) * a0 + a1;
        L(j + 1, k) = eta * a0 + lam * a1;
    }
    L(j + 1, j) = lam;
    for (int k = j + 2; k < n; k++) std::swap(L(k, j), L(k, j + 1));
    std::swap(t.z[j], t.z[j + 1]);
    std::swap(t.w[j], t.w[j + 1]);
}

// Decorrelation: reduces L and reorders the ambiguities so that D grows towards the end,
// accumulating the transformation in Z (and its inverse transposed in W).
void reduce(Square L, double* D, const Transform& t) {
    const int n = L.n;
    int j = n - 2;
    int k = n - 2;
    while (j >= 0) {
        if (j <= k) {
            for (int i = j + 1; i < n; i++) gauss_transform(L, t, i, j);
        }
        const double del = D[j] + L(j + 1, j) * L(j + 1, j) * D[j + 1];
        if (del + 1e-6 < D[j + 1]) {
            permute(L, D, t, j, del);
            k = j;
            j = n - 2;
        } else {
            j--;
        }
    }
}

struct SearchWork {
    Square S;
    double* dist;
    double* zb;
    double* zi;
    double* step;
};

// Depth-first search for the m best integer vectors of z, candidates into E (n × m) and
// their distances into s. False when the step bound is reached first.
bool search(Square L, const double* D, const double* z, int m, const SearchWork& w, double* E, double* s) {
    const int n = L.n;
    double maxdist = 1e99;
    int stored = 0;
    int imax = 0;
    int k = n - 1;
    w.dist[k] = 0.0;
    w.zb[k] = z[k];
    w.zi[k] = round_half_up(w.zb[k]);
    double y = w.zb[k] - w.zi[k];
    w.step[k] = sign_of(y);
    int steps = 0;
    for (; steps < kMaxSearchSteps; steps++) {
        const double newdist = w.dist[k] + y * y / D[k];
        if (newdist < maxdist) {
            if (k != 0) {
                k--;
                w.dist[k] = newdist;
                for (int i = 0; i <= k; i++) {
                    w.S(k, i) = w.S(k + 1, i) + (w.zi[k + 1] - w.zb[k + 1]) * L(k + 1, i);
                }
                w.zb[k] = z[k] + w.S(k, k);
                w.zi[k] = round_half_up(w.zb[k]);
                y = w.zb[k] - w.zi[k];
                w.step[k] = sign_of(y);
            } else {
                if (stored < m) {
                    if (stored == 0 || newdist > s[imax]) imax = stored;
                    for (int i = 0; i < n; i++) E[i + static_cast<std::size_t>(stored) * n] = w.zi[i];
                    s[stored++] = newdist;
                } else {
                    if (newdist < s[imax]) {
                        for (int i = 0; i < n; i++) E[i + static_cast<std::size_t>(imax) * n] = w.zi[i];
                        s[imax] = newdist;
                    }
                    imax = 0;
                    for (int i = 1; i < m; i++) {
                        if (s[imax] < s[i]) imax = i;
                    }
                    maxdist = s[imax];
                }
                w.zi[0] += w.step[0];
                y = w.zb[0] - w.zi[0];
                w.step[0] = -w.step[0] - sign_of(w.step[0]);
            }
        } else {
            if (k == n - 1) break;
            k++;
            w.zi[k] += w.step[k];
            y = w.zb[k] - w.zi[k];
            w.step[k] = -w.step[k] - sign_of(w.step[k]);
        }
    }
    // Best first; of two equal distances the one stored later comes first.
    for (int i = 0; i < m - 1; i++) {
        for (int j = i + 1; j < m; j++) {
            if (s[i] < s[j]) continue;
            std::swap(s[i], s[j]);
            for (int r = 0; r < n; r++) {
                std::swap(E[r + static_cast<std::size_t>(i) * n], E[r + static_cast<std::size_t>(j) * n]);
            }
        }
    }
    return steps < kMaxSearchSteps;
}

}  // namespace

int lambda_ils(int n, int m, const double* a, const double* Q, double* F, double* s) {
    if (n < 1 || m < 1) return -1;
    MatrixPtr A(mat_new(n, n));
    MatrixPtr L(mat_new_zero(n, n));
    MatrixPtr D(mat_new(n, 1));
    MatrixPtr Z(mat_new_identity(n));
    MatrixPtr W(mat_new_identity(n));
    MatrixPtr z(mat_new(n, 1));
    MatrixPtr E(mat_new(n, m));
    MatrixPtr distances(mat_new(m, 1));
    MatrixPtr S(mat_new_zero(n, n));
    MatrixPtr dist(mat_new(n, 1));
    MatrixPtr zb(mat_new(n, 1));
    MatrixPtr zi(mat_new(n, 1));
    MatrixPtr step(mat_new(n, 1));
    mat_copy(A.get(), Q, n, n);
    const Square Lm{L.get(), n};
    std::vector<double*> zcols(static_cast<std::size_t>(n)), wcols(static_cast<std::size_t>(n));
    for (int j = 0; j < n; j++) {
        zcols[j] = Z.get() + static_cast<std::size_t>(j) * n;
        wcols[j] = W.get() + static_cast<std::size_t>(j) * n;
    }
    const Transform transform{zcols.data(), wcols.data()};
    if (!factorize_ltdl({A.get(), n}, Lm, D.get(), dist.get())) {
        trace_log(1, "%s : LD factorization error\n", kModule);
        return -1;
    }
    reduce(Lm, D.get(), transform);
    // z = Zᵀ·a, each element summed over the terms with both factors non-zero, rows ascending.
    for (int j = 0; j < n; j++) {
        const double* column = zcols[j];
        double d = 0.0;
        for (int l = 0; l < n; l++) {
            if (column[l] != 0.0 && a[l] != 0.0) d += column[l] * a[l];
        }
        z[j] = d;
    }
    const SearchWork work{{S.get(), n}, dist.get(), zb.get(), zi.get(), step.get()};
    if (!search(Lm, D.get(), z.get(), m, work, E.get(), distances.get())) {
        trace_log(1, "%s : search loop count overflow\n", kModule);
        return -1;
    }
    // F = Z⁻ᵀ·E: integers times integers, exact in any order.
    for (int c = 0; c < m; c++) {
        double* f = F + static_cast<std::size_t>(c) * n;
        for (int i = 0; i < n; i++) f[i] = 0.0;
        for (int l = 0; l < n; l++) {
            const double e = E[l + static_cast<std::size_t>(c) * n];
            if (e == 0.0) continue;
            const double* column = wcols[l];
            if (std::isfinite(e)) {
                for (int i = 0; i < n; i++) f[i] += column[i] * e;
            } else {
                // As a product does: a zero of W facing a NaN or infinity contributes nothing.
                for (int i = 0; i < n; i++) f[i] += column[i] != 0.0 ? column[i] * e : 0.0;
            }
        }
    }
    mat_copy(s, distances.get(), m, 1);
    return 0;
}

}  // namespace korvane::clas
