// Cost of the engine's estimation steps as a share of its 20 ms epoch cycle.
//
// The measurement update runs on a PPP-RTK-sized filter: 300 states of which 150 carry a
// value (position, ionosphere and ambiguity states of the satellites in view), 120
// double-difference measurements, each touching the three position states and the
// ionosphere and ambiguity states of its satellite and of the reference satellite. The same
// update with every state active shows what working on the active subset saves. The integer
// search runs on 40 float ambiguities with a covariance shaped like the filters' (strongly
// correlated through the shared reference satellite).
//
// "cycle_pct" is the time per call as a percentage of 20 ms (goal: update ≤ 10, search ≤ 5).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "clas/estimation/kalman_staged.h"
#include "clas/estimation/lambda.h"
#include "clas/estimation/matrix.h"

namespace {

using namespace korvane::clas;

constexpr double kCycleSeconds = 0.020;
constexpr int kStates = 300;
constexpr int kMeasurements = 120;

void report_cycle_share(benchmark::State& state) {
    // Rate of (iterations × cycle/100) inverted: seconds per call / cycle × 100.
    state.counters["cycle_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCycleSeconds / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Filter {
    std::vector<double> x, P, H, v, R;
};

// A filter with `active` states holding a value (the first three are the position), a dense
// positive definite covariance and a sparse design matrix.
Filter make_filter(int active) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    const int n = kStates;
    const int m = kMeasurements;
    Filter f;
    f.x.assign(n, 0.0);
    // The position, then every other state (or every state when all are active).
    std::vector<int> live = {0, 1, 2};
    const int stride = active >= n ? 1 : 2;
    for (int i = 3; i < n && static_cast<int>(live.size()) < active; i += stride) live.push_back(i);
    for (int i : live) f.x[i] = normal(rng) + 10.0;
    // P = G·Gᵀ/n + I over all states: dense and well conditioned.
    std::vector<double> G(static_cast<std::size_t>(n) * n);
    for (double& g : G) g = normal(rng);
    f.P.assign(static_cast<std::size_t>(n) * n, 0.0);
    mat_product("NT", n, n, n, 1.0 / n, G.data(), G.data(), 0.0, f.P.data());
    for (int i = 0; i < n; i++) f.P[i + static_cast<std::size_t>(i) * n] += 1.0;
    // Measurement j: satellite state pairs (ionosphere and ambiguity) of its satellite and of
    // the reference satellite, plus the position.
    f.H.assign(static_cast<std::size_t>(n) * m, 0.0);
    const int pairs = (static_cast<int>(live.size()) - 3) / 2;
    for (int j = 0; j < m; j++) {
        double* col = &f.H[static_cast<std::size_t>(j) * n];
        for (int p = 0; p < 3; p++) col[live[p]] = normal(rng);
        const int sat = 1 + j % (pairs - 1);
        col[live[3 + 2 * sat]] = 1.0;
        col[live[4 + 2 * sat]] = 0.19;
        col[live[3]] = -1.0;
        col[live[4]] = -0.19;
    }
    f.v.resize(m);
    for (double& e : f.v) e = 0.01 * normal(rng);
    f.R.assign(static_cast<std::size_t>(m) * m, 0.0);
    for (int j = 0; j < m; j++) {
        for (int l = 0; l < m; l++) f.R[j + static_cast<std::size_t>(l) * m] = j == l ? 2e-4 : 1e-4;
    }
    return f;
}

void BM_KalmanUpdate(benchmark::State& state) {
    const Filter f = make_filter(static_cast<int>(state.range(0)));
    std::vector<double> x = f.x, P = f.P;
    for (auto _ : state) {
        x = f.x;
        P = f.P;
        if (kalman_update(x.data(), P.data(), f.H.data(), f.v.data(), f.R.data(), kStates, kMeasurements) !=
            0) {
            state.SkipWithError("update failed");
            break;
        }
        benchmark::DoNotOptimize(P.data());
    }
    report_cycle_share(state);
}
// 150 active states as in the live filter; 300 is the same update on the full dense matrix.
BENCHMARK(BM_KalmanUpdate)->ArgName("active")->Arg(150)->Arg(300)->Unit(benchmark::kMillisecond);

// The staged update of the same filter (stage 0): two frequencies, 60 satellites against one
// reference satellite, every check switched on and every measurement passing them.
void BM_KalmanUpdateStaged(benchmark::State& state) {
    const Filter f = make_filter(150);
    auto rtk = std::make_unique<rtk_state_t>();
    rtk->opt.frequency = 2;
    rtk->opt.rejionno[0] = 4.0;
    rtk->opt.rejionno[1] = 8.0;
    rtk->opt.rejionno[2] = 8.0;
    std::vector<uint32_t> flags(kMeasurements);
    for (int j = 0; j < kMeasurements; j++) {
        flags[j] = static_cast<uint32_t>(j % 2) | static_cast<uint32_t>(1 + j / 2) << kMeasSatShift |
                   static_cast<uint32_t>(61) << kMeasRefSatShift;
    }
    std::vector<double> x = f.x, P = f.P;
    for (auto _ : state) {
        for (sat_status_t& st : rtk->sat_status) st.vsat[0] = st.vsat[1] = 1;
        x = f.x;
        P = f.P;
        if (kalman_update_staged(rtk.get(), x.data(), P.data(), nullptr, f.H.data(), f.v.data(), f.R.data(),
                                 kStates, kMeasurements, flags.data(), 0) != 0) {
            state.SkipWithError("update failed");
            break;
        }
        benchmark::DoNotOptimize(P.data());
    }
    state.counters["chisq"] = rtk->sol.chisq;
    report_cycle_share(state);
}
BENCHMARK(BM_KalmanUpdateStaged)->Unit(benchmark::kMillisecond);

// The state copy that every iteration above includes, for reference.
void BM_StateCopyOnly(benchmark::State& state) {
    const Filter f = make_filter(150);
    std::vector<double> x = f.x, P = f.P;
    for (auto _ : state) {
        x = f.x;
        P = f.P;
        benchmark::DoNotOptimize(P.data());
    }
    report_cycle_share(state);
}
BENCHMARK(BM_StateCopyOnly)->Unit(benchmark::kMillisecond);

// Float ambiguities near integers with a covariance L·D·Lᵀ of the filters' shape.
void BM_LambdaSearch(benchmark::State& state) {
    const int n = 40;
    const int m = 2;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(-0.4, 0.4);
    std::vector<double> L(static_cast<std::size_t>(n) * n, 0.0), D(n), Q(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; i++) {
        L[i + static_cast<std::size_t>(i) * n] = 1.0;
        for (int j = 0; j < i; j++) L[i + static_cast<std::size_t>(j) * n] = uniform(rng);
        D[i] = 0.002 + 0.02 * std::abs(normal(rng));
    }
    std::vector<double> LD = L;
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < n; i++) LD[i + static_cast<std::size_t>(j) * n] *= D[j];
    }
    mat_product("NT", n, n, n, 1.0, LD.data(), L.data(), 0.0, Q.data());
    std::vector<double> a(n);
    for (int i = 0; i < n; i++) a[i] = std::round(40 * normal(rng)) + 0.1 * normal(rng);
    std::vector<double> F(static_cast<std::size_t>(n) * m), s(m);
    for (auto _ : state) {
        if (lambda_ils(n, m, a.data(), Q.data(), F.data(), s.data()) != 0) {
            state.SkipWithError("search failed");
            break;
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.counters["ratio"] = s[1] / s[0];
    report_cycle_share(state);
}
BENCHMARK(BM_LambdaSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
