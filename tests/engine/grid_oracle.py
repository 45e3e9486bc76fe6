#!/usr/bin/python3
"""The engine's CLAS grid interpolation against numpy: the STEC of four grid points at the
corners of a rectangle is interpolated on the bilinear surface through them, that of three
points on the plane through them, at random rover positions; a rover on a corner gets that
corner's value. The surfaces are solved here with numpy.linalg from the corner values as the
engine stores them (single precision).

Usage: grid_oracle.py ENGINE_PROBE [unittest arguments]. Commands in probe_grid.cpp.
"""

import subprocess
import sys
import unittest

import numpy as np

PROBE = ""
RNG = np.random.default_rng(20260115)


def run_probe(requests):
    out = subprocess.run([PROBE], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         timeout=60, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == len(requests), out[:500]
    return lines


def request(rover, points):
    words = ["grid_interp", repr(rover[0]), repr(rover[1])]
    for lat, lon, value in points:
        words += [repr(lat), repr(lon), repr(value)]
    return " ".join(words)


def stored(value):
    return float(np.float32(value))


def bilinear(points, rover):
    a = np.array([[1.0, lat, lon, lat * lon] for lat, lon, _ in points])
    coef = np.linalg.solve(a, np.array([stored(v) for _, _, v in points]))
    return coef @ np.array([1.0, rover[0], rover[1], rover[0] * rover[1]])


def planar(points, rover):
    a = np.array([[1.0, lat, lon] for lat, lon, _ in points])
    coef = np.linalg.solve(a, np.array([stored(v) for _, _, v in points]))
    return coef @ np.array([1.0, rover[0], rover[1]])


def rectangle():
    lat0 = RNG.uniform(30.0, 40.0)
    lon0 = RNG.uniform(130.0, 140.0)
    dlat = RNG.uniform(0.1, 0.4)
    dlon = RNG.uniform(0.1, 0.4)
    corners = [(lat0, lon0), (lat0 + dlat, lon0), (lat0, lon0 + dlon), (lat0 + dlat, lon0 + dlon)]
    return [(lat, lon, RNG.uniform(5.0, 60.0)) for lat, lon in corners], (lat0, lon0, dlat, dlon)


class Interpolation(unittest.TestCase):
    def check(self, got, want):
        self.assertLessEqual(abs(got - want), 1e-9 * max(abs(want), 1.0), (got, want))

    def test_bilinear_surface_through_four_corners(self):
        cases, reqs = [], []
        for _ in range(200):
            points, (lat0, lon0, dlat, dlon) = rectangle()
            rover = (lat0 + RNG.uniform(0.02, 0.98) * dlat, lon0 + RNG.uniform(0.02, 0.98) * dlon)
            cases.append((points, rover))
            reqs.append(request(rover, points))
        for (points, rover), line in zip(cases, run_probe(reqs)):
            words = line.split()
            self.assertEqual(words[0], "4", line)
            weights = [float(w) for w in words[1:5]]
            self.assertAlmostEqual(sum(weights), 1.0, places=12)
            self.check(float(words[5]), bilinear(points, rover))

    def test_plane_through_three_points(self):
        cases, reqs = [], []
        for _ in range(200):
            lat0 = RNG.uniform(30.0, 40.0)
            lon0 = RNG.uniform(130.0, 140.0)
            tri = [(lat0, lon0), (lat0 + RNG.uniform(0.1, 0.3), lon0 + RNG.uniform(0.05, 0.1)),
                   (lat0 + RNG.uniform(0.0, 0.05), lon0 + RNG.uniform(0.15, 0.3))]
            points = [(lat, lon, RNG.uniform(5.0, 60.0)) for lat, lon in tri]
            w = RNG.dirichlet([1.0, 1.0, 1.0])
            rover = (sum(w[i] * tri[i][0] for i in range(3)), sum(w[i] * tri[i][1] for i in range(3)))
            cases.append((points, rover))
            reqs.append(request(rover, points))
        for (points, rover), line in zip(cases, run_probe(reqs)):
            words = line.split()
            self.assertEqual(words[0], "3", line)
            self.assertEqual(float(words[4]), 0.0)
            self.check(float(words[5]), planar(points, rover))
            # The weights are the rover's barycentric coordinates in the triangle.
            a = np.array([[p[0] for p in points], [p[1] for p in points], [1.0, 1.0, 1.0]])
            bary = np.linalg.solve(a, np.array([rover[0], rover[1], 1.0]))
            weights = sorted(float(x) for x in words[1:4])
            for got, want in zip(weights, sorted(bary)):
                self.assertAlmostEqual(got, want, places=7)

    def test_a_corner_returns_its_value(self):
        cases, reqs = [], []
        for _ in range(50):
            points, _ = rectangle()
            corner = points[RNG.integers(0, 4)]
            cases.append(corner)
            reqs.append(request((corner[0], corner[1]), points))
        for corner, line in zip(cases, run_probe(reqs)):
            words = line.split()
            self.assertEqual(words[0], "4", line)
            self.check(float(words[5]), stored(corner[2]))


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
