/*
 * Performs the Kalman measurement update on a compact copy of the active states, and merges two
 * estimates of one state by their inverse covariances. An update runs gather_active(), inverts the
 * innovation covariance in place, then calls apply_gain() and scatter(). The order matters:
 * apply_gain() expects the inverse, and scatter() reads the x′ that apply_gain() has corrected.
 */
#include "clas/estimation/kalman_active.h"
#include "clas/estimation/matrix.h"

namespace korvane::clas {

namespace {
// Matrices are stored by columns: with n = 3 the element (1, 2) is A[7]. Widening j first keeps a
// large j · n from overflowing int.
inline double& at(double* A, int n, int i, int j) { return A[i + static_cast<std::size_t>(j) * n]; }
inline double at(const double* A, int n, int i, int j) { return A[i + static_cast<std::size_t>(j) * n]; }
}  // namespace

ActiveStates gather_active(const double* x, const double* P, const double* H, const double* R, int n, int m) {
    ActiveStates s;
    s.n = n;
    s.m = m;
    s.index.reset(mat_new_int(n, 1));
    for (int i = 0; i < n; i++) {
        // A NaN variance fails the comparison, so such a state stays inactive.
        if (x[i] != 0.0 && at(P, n, i, i) > 0.0) s.index[s.k++] = i;
    }
    const int k = s.k;
    s.x.reset(mat_new(k, 1));
    s.P.reset(mat_new(k, k));
    s.H.reset(mat_new(k, m));
    s.F.reset(mat_new(k, m));
    s.Q.reset(mat_new(m, m));
    for (int a = 0; a < k; a++) {
        const int ia = s.index[a];
        s.x[a] = x[ia];
        for (int b = 0; b < k; b++) at(s.P.get(), k, a, b) = at(P, n, ia, s.index[b]);
        for (int j = 0; j < m; j++) at(s.H.get(), k, a, j) = at(H, n, ia, j);
    }
    // Q must hold R before the second product, whose factor 1.0 adds H′ᵀ·F to what is there.
    mat_copy(s.Q.get(), R, m, m);
    mat_product("NN", k, m, k, 1.0, s.P.get(), s.H.get(), 0.0, s.F.get());
    mat_product("TN", m, m, k, 1.0, s.H.get(), s.F.get(), 1.0, s.Q.get());
    return s;
}

void apply_gain(const ActiveStates& s, int a, const double* F, const double* Qinv, const double* H,
                const double* v, double* Pn, double* dx) {
    const int k = s.k;
    MatrixPtr K(mat_new(k, a));
    MatrixPtr I(mat_new_identity(k));
    MatrixPtr correction(mat_new(k, 1));
    mat_product("NN", k, a, a, 1.0, F, Qinv, 0.0, K.get());
    mat_product("NN", k, 1, a, 1.0, K.get(), v, 0.0, correction.get());
    // s is const, but x is reached through a pointer, so the shared work array changes. With P′ =
    // R = 0.5, H = 1 and v = 2, K is 0.5, x′ grows by 1 and Pn is 0.25.
    for (int i = 0; i < k; i++) s.x[i] += correction[i];
    if (dx != nullptr) mat_copy(dx, correction.get(), k, 1);
    mat_product("NT", k, k, a, -1.0, K.get(), H, 1.0, I.get());
    mat_product("NN", k, k, k, 1.0, I.get(), s.P.get(), 0.0, Pn);
}

void scatter(const ActiveStates& s, const double* Pn, double* x, double* P) {
    for (int a = 0; a < s.k; a++) {
        x[s.index[a]] = s.x[a];
        for (int b = 0; b < s.k; b++) at(P, s.n, s.index[a], s.index[b]) = at(Pn, s.k, a, b);
    }
}

int kalman_update(double* x, double* P, const double* H, const double* v, const double* R, int n, int m) {
    ActiveStates s = gather_active(x, P, H, R, n, m);
    MatrixPtr Pn(mat_new(s.k, s.k));
    if (mat_invert_symmetric(s.Q.get(), m) != 0) return -1;
    apply_gain(s, m, s.F.get(), s.Q.get(), s.H.get(), v, Pn.get(), nullptr);
    scatter(s, Pn.get(), x, P);
    return 0;
}

// Qs = (Qf⁻¹ + Qb⁻¹)⁻¹ and xs = Qs·(Qf⁻¹·xf + Qb⁻¹·xb): xf = 0, Qf = 1 and xb = 4, Qb = 3 give Qs
// = 0.75 and xs = 1. A failed inversion returns −1 before xs or Qs is written.
int kalman_combine(const double* xf, const double* Qf, const double* xb, const double* Qb, int n, double* xs,
                   double* Qs) {
    MatrixPtr invf(mat_new(n, n));
    MatrixPtr invb(mat_new(n, n));
    MatrixPtr sum(mat_new(n, n));
    MatrixPtr weighted(mat_new(n, 1));
    mat_copy(invf.get(), Qf, n, n);
    mat_copy(invb.get(), Qb, n, n);
    if (mat_invert(invf.get(), n) != 0 || mat_invert(invb.get(), n) != 0) return -1;
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < n; i++)
            at(sum.get(), n, i, j) = at(invf.get(), n, i, j) + at(invb.get(), n, i, j);
    }
    if (mat_invert(sum.get(), n) != 0) return -1;
    mat_product("NN", n, 1, n, 1.0, invf.get(), xf, 0.0, weighted.get());
    mat_product("NN", n, 1, n, 1.0, invb.get(), xb, 1.0, weighted.get());
    mat_product("NN", n, 1, n, 1.0, sum.get(), weighted.get(), 0.0, xs);
    mat_copy(Qs, sum.get(), n, n);
    return 0;
}

}  // namespace korvane::clas
