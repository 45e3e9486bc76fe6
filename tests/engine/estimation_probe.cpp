// Drives the engine's estimation functions for an outside oracle. Reads whitespace-separated
// requests from standard input, one after another, and answers each with one line of
// numbers printed with 17 significant digits (matrices column-major, as the engine keeps
// them):
//   product CODE n k m alpha beta A(n·m) B(m·k) M(n·k)  -> M
//   invert n A                                          -> rc A
//   solve CODE n m A Y                                  -> rc X
//   lsq n m A(n·m) y(m)                                 -> rc x Q
//   kalman n m x P H(n·m) v R(m·m)                      -> rc x P
//   combine n xf Qf xb Qb                               -> rc xs Qs
//   svd m n a(m·n)                                      -> rc U(m·n) w(n) V(n·n)
//   lambda n m a Q                                      -> rc F(n·m) s(m)
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "clas/src/lambda.h"
#include "clas/src/matrix.h"

namespace {

using Vec = std::vector<double>;

Vec read(std::size_t count) {
    Vec v(count);
    for (double& e : v) std::cin >> e;
    return v;
}

void put(const Vec& v) {
    for (double e : v) std::printf(" %.17g", e);
}

int answer(const std::string& op) {
    using namespace korvane::clas;
    if (op == "product") {
        std::string code;
        int n, k, m;
        double alpha, beta;
        std::cin >> code >> n >> k >> m >> alpha >> beta;
        Vec A = read(n * m), B = read(m * k), M = read(n * k);
        mat_product(code.c_str(), n, k, m, alpha, A.data(), B.data(), beta, M.data());
        put(M);
    } else if (op == "invert") {
        int n;
        std::cin >> n;
        Vec A = read(n * n);
        std::printf("%d", mat_invert(A.data(), n));
        put(A);
    } else if (op == "solve") {
        std::string code;
        int n, m;
        std::cin >> code >> n >> m;
        Vec A = read(n * n), Y = read(n * m), X(n * m);
        std::printf("%d", mat_solve_linear(code.c_str(), A.data(), Y.data(), n, m, X.data()));
        put(X);
    } else if (op == "lsq") {
        int n, m;
        std::cin >> n >> m;
        Vec A = read(n * m), y = read(m), x(n), Q(n * n);
        std::printf("%d", least_squares_solve(A.data(), y.data(), n, m, x.data(), Q.data()));
        put(x);
        put(Q);
    } else if (op == "kalman") {
        int n, m;
        std::cin >> n >> m;
        Vec x = read(n), P = read(n * n), H = read(n * m), v = read(m), R = read(m * m);
        std::printf("%d", kalman_update(x.data(), P.data(), H.data(), v.data(), R.data(), n, m));
        put(x);
        put(P);
    } else if (op == "combine") {
        int n;
        std::cin >> n;
        Vec xf = read(n), Qf = read(n * n), xb = read(n), Qb = read(n * n), xs(n), Qs(n * n);
        std::printf("%d",
                    kalman_combine(xf.data(), Qf.data(), xb.data(), Qb.data(), n, xs.data(), Qs.data()));
        put(xs);
        put(Qs);
    } else if (op == "svd") {
        int m, n;
        std::cin >> m >> n;
        Vec a = read(m * n), w(n), v(n * n);
        std::printf("%d", svdcmp(a.data(), m, n, w.data(), v.data()));
        put(a);
        put(w);
        put(v);
    } else if (op == "lambda") {
        int n, m;
        std::cin >> n >> m;
        Vec a = read(n), Q = read(n * n), F(n * m), s(m);
        std::printf("%d", lambda_ils(n, m, a.data(), Q.data(), F.data(), s.data()));
        put(F);
        put(s);
    } else {
        std::fprintf(stderr, "unknown request %s\n", op.c_str());
        return 1;
    }
    std::printf("\n");
    return 0;
}

}  // namespace

int main() {
    std::string op;
    while (std::cin >> op) {
        if (answer(op) != 0) return 1;
    }
    return 0;
}
