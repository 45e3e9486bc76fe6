#!/usr/bin/python3
"""The PPP-RTK filter's PDOP from double-difference rows against numpy: sqrt(trace(inv(A A^T)))
over the position partials of the slot-0 carrier-phase rows whose satellite lies above the mask,
1000 without such rows or with a singular geometry. Its integer ambiguity resolution on small
cases: integers and ratio against a brute-force search, the fixed position and covariance against
a dense D^T P D transformation, the ratio test against scipy's F quantiles.

Usage: ppprtk_oracle.py ENGINE_PROBE [unittest arguments]. Commands in probe_ppprtk.cpp.
"""

import subprocess
import sys
import unittest

import numpy as np

from vrs_oracle import best_two, flat, threshold

PROBE = ""
RNG_SEED = 20261215


def run_probe(requests):
    out = subprocess.run([PROBE], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         timeout=60, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == len(requests), out[:500]
    for line in lines:
        assert not line.startswith("error"), line
    return [float(line) for line in lines]


def request(elmask, rows):
    words = ["ppprtk_pdop_sd", repr(float(elmask)), str(len(rows))]
    for low, el, h in rows:
        words += [str(low), repr(float(el))] + [repr(float(v)) for v in h]
    return " ".join(words)


def expected(elmask, rows):
    a = np.array([h for low, el, h in rows if low == 0 and el > elmask], dtype=float).reshape(-1, 3).T
    if a.shape[1] == 0:
        return 1000.0
    n = a @ a.T
    if np.linalg.matrix_rank(n) < 3:
        return 1000.0
    return float(np.sqrt(np.trace(np.linalg.inv(n))))


def unit_rows(rng, count):
    """Differences of line-of-sight vectors, as a double difference's position partials are."""
    rows = []
    ref = rng.normal(size=3)
    ref /= np.linalg.norm(ref)
    for _ in range(count):
        e = rng.normal(size=3)
        e /= np.linalg.norm(e)
        rows.append(ref - e)
    return rows


class Pdop(unittest.TestCase):
    def test_random_geometries(self):
        rng = np.random.default_rng(RNG_SEED)
        cases = []
        for _ in range(200):
            count = int(rng.integers(3, 25))
            rows = [(int(rng.choice([0, 0, 0, 16, 1])), float(rng.uniform(0.0, 1.5)), h)
                    for h in unit_rows(rng, count)]
            cases.append((float(rng.uniform(0.0, 0.5)), rows))
        got = run_probe([request(m, rows) for m, rows in cases])
        for (m, rows), value in zip(cases, got):
            want = expected(m, rows)
            self.assertAlmostEqual(value, want, delta=1e-9 * max(1.0, want))

    def test_edges(self):
        rng = np.random.default_rng(RNG_SEED + 1)
        h = unit_rows(rng, 4)
        cases = [
            (0.1, []),                                             # no rows
            (0.1, [(16, 1.0, h[0]), (16, 1.0, h[1]), (16, 1.0, h[2])]),  # code rows only
            (0.1, [(0, 1.0, h[0]), (0, 1.0, 2.0 * h[0]), (0, 1.0, h[1])]),  # singular
            (0.3, [(0, 0.3, h[0]), (0, 0.5, h[1]), (0, 0.5, h[2]), (0, 0.5, h[3])]),  # at the mask
            (0.3, [(0, 0.31, h[0]), (0, 0.5, h[1]), (0, 0.5, h[2])]),
        ]
        got = run_probe([request(m, rows) for m, rows in cases])
        for (m, rows), value in zip(cases, got):
            self.assertAlmostEqual(value, expected(m, rows), delta=1e-9)
        self.assertEqual(got[0], 1000.0)
        self.assertEqual(got[2], 1000.0)


def run_lines(requests):
    out = subprocess.run([PROBE], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         timeout=60, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == len(requests), out[:500]
    for line in lines:
        assert not line.startswith("error"), line
    return [[float(t) for t in line.split()] for line in lines]


class Resamb(unittest.TestCase):
    def test_small_cases_match_enumeration_and_dense_transformation(self):
        rng = np.random.default_rng(RNG_SEED + 2)
        requests, cases = [], []
        for ns in (2, 3, 4, 5):  # one to four ambiguities
            for trial in range(10):
                m = 3 + ns
                u, _ = np.linalg.qr(rng.standard_normal((m, m)))
                P = u @ np.diag(rng.uniform(0.01, 0.2, m)) @ u.T
                P[:3, :3] += np.eye(3) * 0.5
                P = (P + P.T) / 2
                x = np.concatenate([[-3.9e6, 3.3e6, 3.7e6],
                                    rng.integers(-30, 30, ns) + 100.0
                                    + rng.normal(0, 0.03 + 0.08 * trial, ns)])
                requests.append(f"ppprtk_resamb {ns} 3 {flat(x)} {flat(P)}")
                cases.append((ns, x, P))
        accepted = rejected = 0
        for (ns, x, P), got in zip(cases, run_lines(requests)):
            m, nb = 3 + ns, ns - 1
            # Satellite 1 is the reference of every pair.
            D = np.zeros((m, 3 + nb))
            D[:3, :3] = np.eye(3)
            for b in range(nb):
                D[3, 3 + b] = 1.0
                D[4 + b, 3 + b] = -1.0
            y = D.T @ x
            Q = D.T @ P @ D
            a, Qb, Qab = y[3:], Q[3:, 3:], Q[:3, 3:]
            if nb < 2:
                self.assertEqual(got, [0.0, 0.0], msg="one pair never fixes")
                continue
            (s0, b1), (s1, _) = best_two(a, Qb)
            ratio = s1 / s0
            rc = got.pop(0)
            self.assertAlmostEqual(got.pop(0), float(np.float32(min(ratio, 999.9))), delta=1e-4 * ratio)
            if ratio < threshold(3, nb):
                self.assertEqual(rc, 0)
                rejected += 1
                continue
            accepted += 1
            self.assertEqual(rc, nb)
            np.testing.assert_array_equal(got[:nb], b1)
            got = got[nb:]
            xfix, Pfix, xa = np.array(got[:3]), np.array(got[3:12]).reshape(3, 3, order="F"), got[12:]
            gain = Qab @ np.linalg.inv(Qb)
            np.testing.assert_allclose(xfix, x[:3] - gain @ (a - b1), rtol=0, atol=1e-6)
            np.testing.assert_allclose(Pfix, P[:3, :3] - gain @ Qab.T, rtol=0, atol=1e-10)
            self.assertEqual(xa[0], x[3])
            np.testing.assert_allclose(xa[1:], x[3] - b1, rtol=0, atol=1e-9)
        self.assertGreater(accepted, 5)
        self.assertGreater(rejected, 5)

    def test_ratio_at_the_threshold(self):
        # Four independent double differences of equal variance, one of them a fraction f off
        # its integer: the best candidate rounds it, the second moves it by one cycle, so the
        # ratio is ((1 - f) / f)^2. The threshold for four ambiguities at 5 % is 6.39.
        self.assertEqual(threshold(3, 4), 6.39)
        requests = []
        for ratio in (6.39 * (1 + 1e-9), 6.38):
            f = 1.0 / (1.0 + np.sqrt(ratio))
            x = np.array([-3.9e6, 3.3e6, 3.7e6, 100.0, 100.0 - 7 - f, 100.0 - 3, 100.0 + 2, 100.0 + 11])
            P = np.diag([1.0, 1.0, 1.0, 0.0, 0.01, 0.01, 0.01, 0.01])
            requests.append(f"ppprtk_resamb 5 3 {flat(x)} {flat(P)}")
        passed, failed = run_lines(requests)
        self.assertEqual(passed[0], 4)
        self.assertAlmostEqual(passed[1], 6.39, places=5)
        np.testing.assert_array_equal(passed[2:6], [7, 3, -2, -11])
        self.assertEqual(failed[0], 0)
        self.assertAlmostEqual(failed[1], 6.38, places=5)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
