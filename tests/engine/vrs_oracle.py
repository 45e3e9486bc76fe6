#!/usr/bin/python3
"""The VRS-RTK filter's ratio thresholds against scipy's F-distribution quantiles, its
double-difference covariance and fixed state against dense numpy products, and its integer
ambiguities and ratio against brute-force enumeration.

Usage: vrs_oracle.py ENGINE_PROBE [unittest arguments] (commands in probe_vrs.cpp).
"""

import itertools
import os
import subprocess
import sys
import unittest

import numpy as np
from scipy.stats import f as fdist

PROBE = ""
RNG_SEED = 20261215
ALPHAS = [0.001, 0.005, 0.01, 0.05, 0.1, 0.2]


def flat(a):
    return " ".join(repr(float(v)) for v in np.asarray(a, dtype=float).flatten(order="F"))


def run_probe(requests):
    out = subprocess.run([PROBE], input="\n".join(requests) + "\n", capture_output=True,
                         text=True, timeout=60, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == len(requests), out
    for line in lines:
        assert not line.startswith("error"), line
    return [[float(t) for t in line.split()] for line in lines]


def threshold(level, n):
    return round(fdist.ppf(1 - ALPHAS[level], n, n), 2)


def best_two(a, Q, reach=3):
    Qi = np.linalg.inv(Q)
    base = np.round(a)
    found = []
    for offset in itertools.product(range(-reach, reach + 1), repeat=len(a)):
        z = base + np.array(offset)
        found.append(((z - a) @ Qi @ (z - a), z))
    found.sort(key=lambda t: t[0])
    return found[:2]


class VrsOracle(unittest.TestCase):
    def setUp(self):
        self.assertTrue(PROBE and os.path.exists(PROBE), "no engine probe given")
        self.rng = np.random.default_rng(RNG_SEED)

    def test_ratio_thresholds_are_scipys_f_quantiles(self):
        (got,) = run_probe(["ratio_thresholds"])
        table = np.array(got).reshape(6, 60)
        for level in range(6):
            for n in range(1, 61):
                self.assertEqual("%.2f" % table[level, n - 1], "%.2f" % threshold(level, n),
                                 msg=f"level {level}, {n} ambiguities")
        self.assertEqual(table[3, 1], 19.0)
        self.assertEqual(table[3, 19], 2.12)

    def test_ddcov_is_block_diagonal_of_common_and_own_parts(self):
        requests, expected = [], []
        for sizes in ([1], [3], [2, 0, 4], [1, 1, 1], [5, 2]):
            nv = sum(sizes)
            Ri = self.rng.uniform(0.001, 0.1, nv)
            Rj = self.rng.uniform(0.001, 0.1, nv)
            R = np.zeros((nv, nv))
            k = 0
            for nb in sizes:
                blk = slice(k, k + nb)
                R[blk, blk] = np.outer(Ri[blk], np.ones(nb)) + np.diag(Rj[blk])
                k += nb
            requests.append(f"vrs_ddcov {len(sizes)} {' '.join(map(str, sizes))} {flat(Ri)} {flat(Rj)}")
            expected.append(R)
        for R, got in zip(expected, run_probe(requests)):
            np.testing.assert_array_equal(np.array(got).reshape(R.shape, order="F"), R)

    def test_fix_matches_enumeration_and_dense_products(self):
        requests, cases = [], []
        accepted = rejected = 0
        for ns in (2, 3, 4, 5):
            for trial in range(8):
                m = 3 + ns
                u, _ = np.linalg.qr(self.rng.standard_normal((m, m)))
                P = u @ np.diag(self.rng.uniform(0.01, 0.2, m)) @ u.T
                P[:3, :3] += np.eye(3) * 0.5
                x = np.concatenate([[-3.9e6, 3.3e6, 3.7e6],
                                    self.rng.integers(-30, 30, ns) + self.rng.normal(0, 0.05 + 0.1 * trial, ns)])
                requests.append(f"vrs_resamb {ns} 3 {flat(x)} {flat(P)}")
                cases.append((ns, x, P))
        for (ns, x, P), got in zip(cases, run_probe(requests)):
            m, nb = 3 + ns, ns - 1
            D = np.zeros((m, 3 + nb))
            D[:3, :3] = np.eye(3)
            for b in range(nb):
                D[3, 3 + b] = 1.0
                D[4 + b, 3 + b] = -1.0
            y = D.T @ x
            Q = D.T @ P @ D
            a, Qb, Qab = y[3:], Q[3:, 3:], Q[:3, 3:]
            (s0, b1), (s1, _) = best_two(a, Qb)
            ratio = s1 / s0
            rc = got.pop(0)
            self.assertAlmostEqual(got.pop(0), float(np.float32(min(ratio, 999.9))), delta=1e-3 * ratio)
            if ratio < threshold(3, nb):
                self.assertEqual(rc, 0)
                rejected += 1
                continue
            accepted += 1
            self.assertEqual(rc, nb)
            np.testing.assert_array_equal(got[:nb], b1)
            xfix, Pfix = np.array(got[nb:nb + m]), np.array(got[nb + m:]).reshape(3, 3, order="F")
            gain = Qab @ np.linalg.inv(Qb)
            np.testing.assert_allclose(xfix[:3], x[:3] - gain @ (a - b1), rtol=0, atol=1e-6)
            np.testing.assert_allclose(Pfix, P[:3, :3] - gain @ Qab.T, rtol=0, atol=1e-10)
            self.assertEqual(xfix[3], x[3])
            np.testing.assert_allclose(xfix[4:], x[3] - b1, rtol=0, atol=1e-9)
        self.assertGreater(accepted, 3)
        self.assertGreater(rejected, 3)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1) if len(sys.argv) > 1 else ""
    unittest.main(verbosity=2)
