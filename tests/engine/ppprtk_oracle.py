#!/usr/bin/python3
"""The PPP-RTK filter's PDOP from double-difference rows against numpy: sqrt(trace(inv(A A^T)))
over the position partials of the slot-0 carrier-phase rows whose satellite lies above the mask,
1000 without such rows or with a singular geometry.

Usage: ppprtk_oracle.py ENGINE_PROBE [unittest arguments]. Commands in probe_ppprtk.cpp.
"""

import subprocess
import sys
import unittest

import numpy as np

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


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
