// Probe commands of the estimation kit: products, inverse, solve, least squares, the Kalman
// update and combination, SVD and the integer ambiguity search. Matrices travel column-major,
// as the engine keeps them; results are printed with 17 significant digits.
#include <fmt/format.h>

#include "clas/estimation/lambda.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/ppp.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;
using Vec = std::vector<double>;

// Reads the arguments in order; any bad or missing one makes ok() false.
class Reader {
  public:
    explicit Reader(const Args& a) : a_(a) {}
    int integer() {
        int v = 0;
        good_ = good_ && pos_ < a_.size() && arg_int(a_[pos_++], &v) && v >= 0 && v <= 100000;
        return v;
    }
    double number() {
        double v = 0;
        good_ = good_ && pos_ < a_.size() && arg_double(a_[pos_++], &v);
        return v;
    }
    std::string word() { return good_ && pos_ < a_.size() ? a_[pos_++] : (good_ = false, ""); }
    Vec numbers(long count) {
        Vec v(good_ ? count : 0);
        for (double& e : v) e = number();
        return v;
    }
    bool ok() const { return good_ && pos_ == a_.size(); }

  private:
    const Args& a_;
    std::size_t pos_ = 0;
    bool good_ = true;
};

void put(std::string& out, const Vec& v) {
    for (double e : v) out += fmt::format(" {:.17g}", e);
}

// product CODE n k m alpha beta A(n·m) B(m·k) M(n·k) -> M
bool product(const Args& a, std::string& out) {
    Reader r(a);
    const std::string code = r.word();
    const int n = r.integer(), k = r.integer(), m = r.integer();
    const double alpha = r.number(), beta = r.number();
    const Vec A = r.numbers(n * m), B = r.numbers(m * k);
    Vec M = r.numbers(n * k);
    if (!r.ok() || code.size() != 2) return bad(out);
    mat_product(code.c_str(), n, k, m, alpha, A.data(), B.data(), beta, M.data());
    put(out, M);
    return true;
}

// invert n A -> rc A
bool invert(const Args& a, std::string& out) {
    Reader r(a);
    const int n = r.integer();
    Vec A = r.numbers(n * n);
    if (!r.ok()) return bad(out);
    out = fmt::format("{}", mat_invert(A.data(), n));
    put(out, A);
    return true;
}

// solve CODE n m A(n·n) Y(n·m) -> rc X
bool solve(const Args& a, std::string& out) {
    Reader r(a);
    const std::string code = r.word();
    const int n = r.integer(), m = r.integer();
    const Vec A = r.numbers(n * n), Y = r.numbers(n * m);
    if (!r.ok()) return bad(out);
    Vec X(n * m);
    out = fmt::format("{}", mat_solve_linear(code.c_str(), A.data(), Y.data(), n, m, X.data()));
    put(out, X);
    return true;
}

// lsq n m A(n·m) y(m) -> rc x Q
bool lsq(const Args& a, std::string& out) {
    Reader r(a);
    const int n = r.integer(), m = r.integer();
    const Vec A = r.numbers(n * m), y = r.numbers(m);
    if (!r.ok()) return bad(out);
    Vec x(n), Q(n * n);
    out = fmt::format("{}", least_squares_solve(A.data(), y.data(), n, m, x.data(), Q.data()));
    put(out, x);
    put(out, Q);
    return true;
}

// kalman n m x P H(n·m) v R(m·m) -> rc x P
bool kalman(const Args& a, std::string& out) {
    Reader r(a);
    const int n = r.integer(), m = r.integer();
    Vec x = r.numbers(n), P = r.numbers(n * n);
    const Vec H = r.numbers(n * m), v = r.numbers(m), R = r.numbers(m * m);
    if (!r.ok()) return bad(out);
    out = fmt::format("{}", kalman_update(x.data(), P.data(), H.data(), v.data(), R.data(), n, m));
    put(out, x);
    put(out, P);
    return true;
}

// combine n xf Qf xb Qb -> rc xs Qs
bool combine(const Args& a, std::string& out) {
    Reader r(a);
    const int n = r.integer();
    const Vec xf = r.numbers(n), Qf = r.numbers(n * n), xb = r.numbers(n), Qb = r.numbers(n * n);
    if (!r.ok()) return bad(out);
    Vec xs(n), Qs(n * n);
    out = fmt::format("{}",
                      kalman_combine(xf.data(), Qf.data(), xb.data(), Qb.data(), n, xs.data(), Qs.data()));
    put(out, xs);
    put(out, Qs);
    return true;
}

// svd m n a(m·n) -> rc U(m·n) w(n) V(n·n)
bool svd(const Args& a, std::string& out) {
    Reader r(a);
    const int m = r.integer(), n = r.integer();
    Vec A = r.numbers(m * n);
    if (!r.ok()) return bad(out);
    Vec w(n), V(n * n);
    out = fmt::format("{}", svdcmp(A.data(), m, n, w.data(), V.data()));
    put(out, A);
    put(out, w);
    put(out, V);
    return true;
}

// lambda n m a Q -> rc F(n·m) s(m)
bool lambda(const Args& a, std::string& out) {
    Reader r(a);
    const int n = r.integer(), m = r.integer();
    const Vec fl = r.numbers(n), Q = r.numbers(n * n);
    if (!r.ok()) return bad(out);
    Vec F(n * m), s(m);
    out = fmt::format("{}", lambda_ils(n, m, fl.data(), Q.data(), F.data(), s.data()));
    put(out, F);
    put(out, s);
    return true;
}

// ppp_confidence N B sigma -> probability that B rounds to N
bool ppp_confidence(const Args& a, std::string& out) {
    Reader r(a);
    const double N = r.number(), B = r.number(), sigma = r.number();
    if (!r.ok()) return bad(out);
    out = fmt::format("{:.17g}", ppp_amb_confidence(static_cast<int>(N), B, sigma));
    return true;
}

}  // namespace

const std::vector<Command>& estimation_commands() {
    static const std::vector<Command> commands = {
        {"product", "CODE n k m alpha beta A B M", product},
        {"invert", "n A", invert},
        {"solve", "CODE n m A Y", solve},
        {"lsq", "n m A y", lsq},
        {"kalman", "n m x P H v R", kalman},
        {"combine", "n xf Qf xb Qb", combine},
        {"svd", "m n a", svd},
        {"lambda", "n m a Q", lambda},
        {"ppp_confidence", "N B sigma", ppp_confidence},
    };
    return commands;
}

}  // namespace korvane::probe
