#!/usr/bin/python3
"""The engine's estimation functions against numpy on random well-conditioned cases, and its
integer ambiguity search against brute-force enumeration.

Usage: estimation_oracle.py ENGINE_PROBE [unittest arguments]. The probe answers every request
of a test in one run (commands in probe_estimation.cpp).
"""

import itertools
import os
import subprocess
import sys
import unittest

import numpy as np

PROBE = ""
RNG_SEED = 20261214


def flat(a):
    """Column-major text of a matrix or vector, as the engine stores it."""
    return " ".join(repr(float(v)) for v in np.asarray(a, dtype=float).flatten(order="F"))


def run_probe(requests):
    """Sends every request at once; returns one list of floats per request."""
    out = subprocess.run([PROBE], input="\n".join(requests) + "\n", capture_output=True,
                         text=True, timeout=60, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == len(requests), out
    for line in lines:
        assert not line.startswith("error"), line
    return [[float(t) for t in line.split()] for line in lines]


def take(values, shape):
    """Pops a column-major matrix (or vector) of the given shape off the front of values."""
    count = int(np.prod(shape))
    part, rest = values[:count], values[count:]
    values[:] = rest
    return np.array(part).reshape(shape, order="F")


def well_conditioned(rng, n):
    """A random matrix whose singular values lie in [1, 4]."""
    u, _ = np.linalg.qr(rng.standard_normal((n, n)))
    v, _ = np.linalg.qr(rng.standard_normal((n, n)))
    return u @ np.diag(rng.uniform(1, 4, n)) @ v.T


def spd(rng, n, low=0.5, high=4.0):
    """A random symmetric positive definite matrix with eigenvalues in [low, high]."""
    u, _ = np.linalg.qr(rng.standard_normal((n, n)))
    return u @ np.diag(rng.uniform(low, high, n)) @ u.T


class ProbeTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(PROBE and os.path.exists(PROBE), "no engine probe given")
        self.rng = np.random.default_rng(RNG_SEED)

    def close(self, got, want, tol=1e-9):
        np.testing.assert_allclose(got, want, rtol=tol, atol=tol)


class MatrixOracle(ProbeTest):
    def test_product_codes_scaling_and_sparse_factors(self):
        requests, expected = [], []
        for code in ("NN", "NT", "TN", "TT"):
            for alpha, beta in ((1.0, 0.0), (-0.5, 1.0), (2.0, -3.0)):
                n, k, m = self.rng.integers(1, 9, 3)
                opa = self.rng.standard_normal((n, m))
                opb = self.rng.standard_normal((m, k))
                # Exact zeros, as in the filters' sparse design matrices.
                opa[self.rng.random((n, m)) < 0.3] = 0.0
                opb[self.rng.random((m, k)) < 0.3] = 0.0
                M = self.rng.standard_normal((n, k))
                A = opa.T if code[0] == "T" else opa
                B = opb.T if code[1] == "T" else opb
                requests.append(f"product {code} {n} {k} {m} {alpha!r} {beta!r} "
                                f"{flat(A)} {flat(B)} {flat(M)}")
                expected.append(((n, k), alpha * opa @ opb + beta * M))
        for (shape, want), got in zip(expected, run_probe(requests)):
            self.close(take(got, shape), want, 1e-12)

    def test_inverse_and_linear_solve(self):
        requests, expected = [], []
        for n in (1, 2, 3, 5, 8, 13):
            A = well_conditioned(self.rng, n)
            requests.append(f"invert {n} {flat(A)}")
            expected.append(("invert", n, 0, np.linalg.inv(A)))
            for code in ("N", "T"):
                m = int(self.rng.integers(1, 5))
                Y = self.rng.standard_normal((n, m))
                inv = np.linalg.inv(A)
                want = (inv if code == "N" else inv.T) @ Y
                requests.append(f"solve {code} {n} {m} {flat(A)} {flat(Y)}")
                expected.append(("solve", n, m, want))
        for (kind, n, m, want), got in zip(expected, run_probe(requests)):
            self.assertEqual(got.pop(0), 0, kind)
            shape = (n, n) if kind == "invert" else (n, m)
            self.close(take(got, shape), want)

    def test_least_squares(self):
        requests, expected = [], []
        for n, m in ((1, 1), (2, 5), (4, 4), (4, 12), (7, 20)):
            A = self.rng.standard_normal((n, m)) * 3
            y = self.rng.standard_normal(m)
            Q = np.linalg.inv(A @ A.T)
            requests.append(f"lsq {n} {m} {flat(A)} {flat(y)}")
            expected.append((n, Q @ A @ y, Q, np.linalg.lstsq(A.T, y, rcond=None)[0]))
        for (n, x_want, Q_want, x_lstsq), got in zip(expected, run_probe(requests)):
            self.assertEqual(got.pop(0), 0)
            x = take(got, (n,))
            self.close(x, x_want)
            self.close(x, x_lstsq)
            self.close(take(got, (n, n)), Q_want)

    def test_kalman_update_is_the_dense_update_on_the_active_states(self):
        requests, expected = [], []
        for n, m in ((3, 1), (6, 4), (12, 7), (30, 18)):
            P = spd(self.rng, n)
            x = self.rng.standard_normal(n)
            inactive = self.rng.random(n) < 0.35
            x[inactive & (self.rng.random(n) < 0.5)] = 0.0      # no value yet
            for i in np.where(inactive & (x != 0))[0]:          # no variance yet
                P[i, i] = 0.0
            H = self.rng.standard_normal((n, m))
            H[self.rng.random((n, m)) < 0.4] = 0.0
            v = self.rng.standard_normal(m)
            R = spd(self.rng, m, 0.2, 1.0)
            requests.append(f"kalman {n} {m} {flat(x)} {flat(P)} {flat(H)} {flat(v)} {flat(R)}")
            act = np.where((x != 0) & (np.diag(P) > 0))[0]
            xa, Pa, Ha = x[act], P[np.ix_(act, act)], H[act, :]
            Q = Ha.T @ Pa @ Ha + R
            K = Pa @ Ha @ np.linalg.inv(Q)
            x_want, P_want = x.copy(), P.copy()
            x_want[act] = xa + K @ v
            P_want[np.ix_(act, act)] = (np.eye(len(act)) - K @ Ha.T) @ Pa
            expected.append((n, x_want, P_want, act, x, P))
        for (n, x_want, P_want, act, x0, P0), got in zip(expected, run_probe(requests)):
            self.assertEqual(got.pop(0), 0)
            x, P = take(got, (n,)), take(got, (n, n))
            self.close(x, x_want)
            self.close(P, P_want)
            rest = np.setdiff1d(np.arange(n), act)
            # Inactive states and their rows and columns are not touched at all.
            np.testing.assert_array_equal(x[rest], x0[rest])
            np.testing.assert_array_equal(P[rest, :], P0[rest, :])
            np.testing.assert_array_equal(P[:, rest], P0[:, rest])

    def test_kalman_combine(self):
        requests, expected = [], []
        for n in (1, 3, 6):
            Qf, Qb = spd(self.rng, n), spd(self.rng, n)
            xf, xb = self.rng.standard_normal(n), self.rng.standard_normal(n)
            Qs = np.linalg.inv(np.linalg.inv(Qf) + np.linalg.inv(Qb))
            xs = Qs @ (np.linalg.inv(Qf) @ xf + np.linalg.inv(Qb) @ xb)
            requests.append(f"combine {n} {flat(xf)} {flat(Qf)} {flat(xb)} {flat(Qb)}")
            expected.append((n, xs, Qs))
        for (n, xs, Qs), got in zip(expected, run_probe(requests)):
            self.assertEqual(got.pop(0), 0)
            self.close(take(got, (n,)), xs)
            self.close(take(got, (n, n)), Qs)

    def test_svd_rebuilds_the_matrix(self):
        requests, expected = [], []
        for m, n in ((1, 1), (3, 3), (6, 4), (9, 5), (4, 4), (12, 12), (3, 5)):
            a = self.rng.standard_normal((m, n))
            requests.append(f"svd {m} {n} {flat(a)}")
            expected.append((m, n, a))
        for (m, n, a), got in zip(expected, run_probe(requests)):
            self.assertEqual(got.pop(0), 0)
            U, w, V = take(got, (m, n)), take(got, (n,)), take(got, (n, n))
            self.close(U @ np.diag(w) @ V.T, a, 1e-10)
            # A wide matrix has n − m further singular values of 0.
            want = np.zeros(n)
            want[:min(m, n)] = np.linalg.svd(a, compute_uv=False)
            self.close(np.sort(w)[::-1], want, 1e-10)
            self.close(V.T @ V, np.eye(n), 1e-10)
            if m >= n:
                self.close(U.T @ U, np.eye(n), 1e-10)
            self.assertTrue((w >= 0).all())


def brute_force_best_two(a, Q, reach=3):
    """The two integer vectors nearest to a in the metric Q⁻¹, by enumerating a box."""
    Qi = np.linalg.inv(Q)
    base = np.round(a)
    found = []
    for offset in itertools.product(range(-reach, reach + 1), repeat=len(a)):
        z = base + np.array(offset)
        d = (z - a) @ Qi @ (z - a)
        found.append((d, z))
    found.sort(key=lambda t: t[0])
    return found[:2]


class LambdaOracle(ProbeTest):
    def test_best_two_match_enumeration(self):
        requests, expected = [], []
        for n in (1, 2, 3, 4):
            for _ in range(6):
                # Correlated ambiguities, as between satellites sharing a reference.
                L = np.tril(self.rng.uniform(-0.8, 0.8, (n, n)), -1) + np.eye(n)
                Q = L @ np.diag(self.rng.uniform(0.02, 0.3, n)) @ L.T
                a = self.rng.uniform(-20, 20, n)
                requests.append(f"lambda {n} 2 {flat(a)} {flat(Q)}")
                expected.append((n, brute_force_best_two(a, Q)))
        for (n, best), got in zip(expected, run_probe(requests)):
            self.assertEqual(got.pop(0), 0)
            F, s = take(got, (n, 2)), take(got, (2,))
            self.assertLess(best[1][0] - best[0][0], 1e100)
            # Distances match; vectors match unless two distances tie.
            self.close(s, [best[0][0], best[1][0]], 1e-8)
            if abs(best[0][0] - best[1][0]) > 1e-9:
                np.testing.assert_array_equal(F[:, 0], best[0][1])
                np.testing.assert_array_equal(F[:, 1], best[1][1])

    def test_forty_ambiguities_give_integers_and_sorted_distances(self):
        n = 40
        L = np.tril(self.rng.uniform(-0.3, 0.3, (n, n)), -1) + np.eye(n)
        Q = L @ np.diag(self.rng.uniform(0.001, 0.05, n)) @ L.T
        truth = self.rng.integers(-50, 50, n).astype(float)
        a = truth + np.linalg.cholesky(Q) @ self.rng.standard_normal(n) * 0.3
        (got,) = run_probe([f"lambda {n} 2 {flat(a)} {flat(Q)}"])
        self.assertEqual(got.pop(0), 0)
        F, s = take(got, (n, 2)), take(got, (2,))
        np.testing.assert_array_equal(F, np.round(F))
        Qi = np.linalg.inv(Q)
        for j in range(2):
            d = (F[:, j] - a) @ Qi @ (F[:, j] - a)
            self.close(s[j], d, 1e-7)
        self.assertLessEqual(s[0], s[1])
        np.testing.assert_array_equal(F[:, 0], truth)


class AmbiguityConfidenceOracle(ProbeTest):
    """The PPP ambiguity confidence: its erfc, taken through the incomplete gamma function,
    against scipy's erfc in the same sum."""

    def test_confidence_matches_scipy_erfc(self):
        from scipy.special import erfc  # python3-scipy

        cases = []
        for n in (-3, 0, 7):
            for frac in (-0.49, -0.3, -0.1, 0.0, 0.02, 0.1, 0.25, 0.45):
                for sigma in (0.01, 0.05, 0.1, 0.2, 0.35, 0.5, 1.0, 2.0):
                    cases.append((n, n + frac, sigma))
        got = run_probe([f"ppp_confidence {n} {b!r} {s!r}" for n, b, s in cases])
        for (n, b, sigma), (value,) in zip(cases, got):
            x = abs(b - n)
            s = np.sqrt(2.0) * sigma
            want = 1.0 - sum(erfc((i - x) / s) - erfc((i + x) / s) for i in range(1, 8))
            self.assertAlmostEqual(value, want, delta=1e-12, msg=(n, b, sigma))


if __name__ == "__main__":
    PROBE = sys.argv.pop(1) if len(sys.argv) > 1 else ""
    unittest.main(verbosity=2)
