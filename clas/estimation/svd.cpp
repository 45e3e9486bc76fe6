// Singular value decomposition by Householder reduction to bidiagonal form followed by the
// implicitly shifted QR iteration (Golub and Reinsch).
#include <cmath>
#include <cstdio>

#include "clas/base/engine_state.h"
#include "clas/estimation/matrix.h"

namespace korvane::clas {

namespace {

// Limit of passes for each singular value. If the last pass still finds no convergence, a line is
// printed, its sweep is done and work moves on to the next value; svdcmp returns 0 all the same.
// The printed text carries the number itself and must be changed along with this constant.
constexpr int kMaxIterations = 30;

// √(a² + b²) without destructive overflow or underflow.
double hypotenuse(double a, double b) {
    const double fa = std::fabs(a);
    const double fb = std::fabs(b);
    // Factoring out the larger magnitude keeps the squared ratio at 1 or below. For 3e200 and
    // 4e200 the result is 4e200·√(1 + 0.75²) = 5e200, though the plain squares would overflow.
    if (fa > fb) return fa * std::sqrt(1.0 + (fb / fa) * (fb / fa));
    // Reached with fb = 0 only when both are 0, where the ratio would be 0/0.
    return fb == 0.0 ? 0.0 : fb * std::sqrt(1.0 + (fa / fb) * (fa / fb));
}

// A zero sign counts as positive, so a non-zero magnitude never yields 0.
double with_sign_of(double magnitude, double sign) {
    return sign >= 0.0 ? std::fabs(magnitude) : -std::fabs(magnitude);
}

// Column-major views: a is m × n, v is n × n.
struct Views {
    double* a;
    double* v;
    int m;
    int n;
    // The cast makes the column offset a size_t product, which an int could not hold for large
    // matrices.
    double& A(int i, int j) const { return a[i + static_cast<std::size_t>(j) * m]; }
    double& V(int i, int j) const { return v[i + static_cast<std::size_t>(j) * n]; }
};

// Householder reduction to bidiagonal form: w gets the diagonal, rv1 the superdiagonal.
// Returns the norm used for the negligibility tests.
double bidiagonalize(const Views& s, double* w, double* rv1) {
    const int m = s.m;
    const int n = s.n;
    double g = 0.0;
    double scale = 0.0;
    double anorm = 0.0;
    for (int i = 0; i < n; i++) {
        const int l = i + 1;
        // scale and g still hold the row step of the previous pass, whose product is the
        // superdiagonal element. On the first pass both are 0, which gives the rv1[0] = 0 that
        // diagonalize relies on.
        rv1[i] = scale * g;
        g = 0.0;
        scale = 0.0;
        double sum = 0.0;
        if (i < m) {
            // Dividing by the sum of magnitudes keeps the squares from overflowing. A column that
            // is zero from the diagonal down needs no reflection and leaves w[i] = 0.
            for (int k = i; k < m; k++) scale += std::fabs(s.A(k, i));
            if (scale != 0.0) {
                for (int k = i; k < m; k++) {
                    s.A(k, i) /= scale;
                    sum += s.A(k, i) * s.A(k, i);
                }
                double f = s.A(i, i);
                // g takes the sign opposite to f, so f − g adds magnitudes and loses no digits.
                // For a column (3, 4), scale is 7, sum is 25/49 and g is −5/7, so w[i] becomes −5.
                // Negative values are allowed here; diagonalize turns them positive.
                g = -with_sign_of(std::sqrt(sum), f);
                const double h = f * g - sum;
                s.A(i, i) = f - g;
                for (int j = l; j < n; j++) {
                    double dot = 0.0;
                    for (int k = i; k < m; k++) dot += s.A(k, i) * s.A(k, j);
                    f = dot / h;
                    for (int k = i; k < m; k++) s.A(k, j) += f * s.A(k, i);
                }
                // The reflection vector stays in the column at its original scale, matching w[i] =
                // scale·g, because accumulate_left rebuilds U from the two together.
                for (int k = i; k < m; k++) s.A(k, i) *= scale;
            }
        }
        w[i] = scale * g;
        g = 0.0;
        scale = 0.0;
        sum = 0.0;
        // The same reflection is now applied to row i, starting right of the diagonal so that w[i]
        // is not disturbed. The last column has nothing to its right.
        if (i < m && i != n - 1) {
            for (int k = l; k < n; k++) scale += std::fabs(s.A(i, k));
            if (scale != 0.0) {
                for (int k = l; k < n; k++) {
                    s.A(i, k) /= scale;
                    sum += s.A(i, k) * s.A(i, k);
                }
                const double f = s.A(i, l);
                g = -with_sign_of(std::sqrt(sum), f);
                const double h = f * g - sum;
                s.A(i, l) = f - g;
                // The part of rv1 from l on is borrowed as work space here; later passes overwrite
                // it with the real superdiagonal.
                for (int k = l; k < n; k++) rv1[k] = s.A(i, k) / h;
                for (int j = l; j < m; j++) {
                    double dot = 0.0;
                    for (int k = l; k < n; k++) dot += s.A(j, k) * s.A(i, k);
                    for (int k = l; k < n; k++) s.A(j, k) += dot * rv1[k];
                }
                for (int k = l; k < n; k++) s.A(i, k) *= scale;
            }
        }
        // The largest sum of a diagonal element and its superdiagonal neighbour is the yardstick
        // against which diagonalize judges an element negligible.
        const double size = std::fabs(w[i]) + std::fabs(rv1[i]);
        if (size > anorm) anorm = size;
    }
    return anorm;
}

// Accumulates the right-hand transformations into V.
void accumulate_right(const Views& s, const double* rv1) {
    const int n = s.n;
    double g = 0.0;
    int l = n;
    // Runs backwards so that each reflection acts only on the block from l on that is already
    // built. g is rv1[i + 1] from the pass before. When m < n it is 0 for i ≥ m, so rows that a
    // does not have are not read.
    for (int i = n - 1; i >= 0; i--) {
        if (i < n - 1) {
            if (g != 0.0) {
                // Two divisions avoid a possible underflow.
                for (int j = l; j < n; j++) s.V(j, i) = (s.A(i, j) / s.A(i, l)) / g;
                for (int j = l; j < n; j++) {
                    double dot = 0.0;
                    for (int k = l; k < n; k++) dot += s.A(i, k) * s.V(k, j);
                    for (int k = l; k < n; k++) s.V(k, j) += dot * s.V(k, i);
                }
            }
            for (int j = l; j < n; j++) {
                s.V(i, j) = 0.0;
                s.V(j, i) = 0.0;
            }
        }
        s.V(i, i) = 1.0;
        g = rv1[i];
        l = i;
    }
}

// Accumulates the left-hand transformations into a, which becomes U.
void accumulate_left(const Views& s, const double* w) {
    const int m = s.m;
    const int n = s.n;
    // Also backwards, replacing each stored reflection vector by a column of U. Clearing the row
    // right of the diagonal destroys the vectors that accumulate_right reads.
    for (int i = (m < n ? m : n) - 1; i >= 0; i--) {
        const int l = i + 1;
        double g = w[i];
        for (int j = l; j < n; j++) s.A(i, j) = 0.0;
        if (g != 0.0) {
            g = 1.0 / g;
            for (int j = l; j < n; j++) {
                double dot = 0.0;
                for (int k = l; k < m; k++) dot += s.A(k, i) * s.A(k, j);
                const double f = (dot / s.A(i, i)) * g;
                for (int k = i; k < m; k++) s.A(k, j) += f * s.A(k, i);
            }
            for (int j = i; j < m; j++) s.A(j, i) *= g;
        } else {
            // Without a reflection the column becomes the unit vector i, once the 1 below is
            // added.
            for (int j = i; j < m; j++) s.A(j, i) = 0.0;
        }
        s.A(i, i) += 1.0;
    }
}

// Plane rotation of columns p and q of a matrix with `rows` rows.
void rotate(double* base, int rows, int p, int q, double c, double s) {
    double* cp = base + static_cast<std::size_t>(p) * rows;
    double* cq = base + static_cast<std::size_t>(q) * rows;
    for (int r = 0; r < rows; r++) {
        // Both old values are read before either is written, since each new value needs both.
        const double y = cp[r];
        const double z = cq[r];
        cp[r] = y * c + z * s;
        cq[r] = z * c - y * s;
    }
}

// Diagonalises the bidiagonal form by QR sweeps, one singular value at a time from the last.
void diagonalize(const Views& s, double* w, double* rv1, double anorm) {
    const int m = s.m;
    const int n = s.n;
    for (int k = n - 1; k >= 0; k--) {
        for (int its = 1; its <= kMaxIterations; its++) {
            bool cancel = true;
            int l = k;
            int nm = 0;
            // Looks upwards for the start l of a block that can be treated alone. An element is
            // negligible when adding it to anorm changes nothing: with anorm = 1, 1e-17 is, 1e-15
            // is not.
            for (; l >= 0; l--) {
                nm = l - 1;
                // rv1[0] is always 0, so the loop ends at l = 0 at the latest.
                if (l == 0 || std::fabs(rv1[l]) + anorm == anorm) {
                    cancel = false;
                    break;
                }
                if (std::fabs(w[nm]) + anorm == anorm) break;
            }
            // w[l − 1] is negligible but rv1[l] is not, so rotations of column nm with columns l
            // to k of U remove rv1[l]. Starting with c = 0 and sn = 1 makes the first f equal to
            // rv1[l] and sets that element to 0.
            if (cancel) {
                double c = 0.0;
                double sn = 1.0;
                for (int i = l; i <= k; i++) {
                    const double f = sn * rv1[i];
                    rv1[i] = c * rv1[i];
                    if (std::fabs(f) + anorm == anorm) break;
                    const double g = w[i];
                    double h = hypotenuse(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    sn = -f * h;
                    rotate(s.a, m, nm, i, c, sn);
                }
            }
            const double z = w[k];
            // The superdiagonal element next to w[k] is negligible, so the value is final.
            // Negating it together with its column of V leaves the product U·diag(w)·Vᵀ unchanged.
            if (l == k) {
                if (z < 0.0) {
                    w[k] = -z;
                    for (int j = 0; j < n; j++) s.V(j, k) = -s.V(j, k);
                }
                break;
            }
            if (its == kMaxIterations) std::printf("no convergence in 30 svdcmp iterations\n");
            double x = w[l];
            nm = k - 1;
            double y = w[nm];
            double g = rv1[nm];
            double h = rv1[k];
            // The shift comes from the lower end of the block and speeds up convergence. The
            // search went past l = k, so rv1[k] and w[k − 1], the divisors here, were not
            // negligible.
            double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = hypotenuse(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + with_sign_of(g, f))) - h)) / x;
            double c = 1.0;
            double sn = 1.0;
            // Each step rotates columns of V and then of U, pushing the unwanted element one place
            // down until it leaves the block at k.
            for (int j = l; j <= nm; j++) {
                const int i = j + 1;
                g = rv1[i];
                y = w[i];
                h = sn * g;
                g = c * g;
                double zz = hypotenuse(f, h);
                rv1[j] = zz;
                c = f / zz;
                sn = h / zz;
                f = x * c + g * sn;
                g = g * c - x * sn;
                h = y * sn;
                y *= c;
                rotate(s.v, n, j, i, c, sn);
                zz = hypotenuse(f, h);
                w[j] = zz;
                // With zz = 0 any rotation would do, so c and sn keep their values and the
                // division by zero is avoided.
                if (zz != 0.0) {
                    zz = 1.0 / zz;
                    c = f * zz;
                    sn = h * zz;
                }
                f = c * g + sn * y;
                x = c * y - sn * g;
                rotate(s.a, m, j, i, c, sn);
            }
            // The block start is now decoupled, while rv1[k] keeps the remainder that the next
            // pass tests.
            rv1[l] = 0.0;
            rv1[k] = f;
            w[k] = x;
        }
    }
}

}  // namespace

// Empty sizes return before w and v are touched. The values in w are not sorted; each belongs to
// the column of U and V with the same index.
int svdcmp(double* a, int m, int n, double* w, double* v) {
    if (m <= 0 || n <= 0) return 0;
    // This one reports a failed allocation itself instead of stopping the engine.
    MatrixPtr rv1(static_cast<double*>(engine_state().matrix.allocate(sizeof(double) * n)));
    if (rv1 == nullptr) {
        std::printf("svdcmp(): Unable to allocate vector\n");
        return -1;
    }
    const Views views{a, v, m, n};
    const double anorm = bidiagonalize(views, w, rv1.get());
    // Must come before accumulate_left, which overwrites the row vectors in a that this call
    // needs.
    accumulate_right(views, rv1.get());
    accumulate_left(views, w);
    diagonalize(views, w, rv1.get(), anorm);
    return 0;
}

}  // namespace korvane::clas
