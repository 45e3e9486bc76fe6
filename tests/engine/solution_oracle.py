#!/usr/bin/python3
"""Solution lines of the engine against PROJ's cct (proj-bin): the latitude, longitude and
height of an llh line (degrees and d/m/s) against the inverse of +proj=cart, and the
baseline of an enu line against +proj=topocentric, each to the printed resolution.

Usage: solution_oracle.py ENGINE_PROBE [unittest arguments] (command in probe_solution.cpp).
"""

import subprocess
import sys
import unittest

PROBE = ""

# Latitude, longitude (degrees), height (m): both hemispheres, near the poles and the date
# line, just south of the equator and west of Greenwich (negative zero degrees in d/m/s).
POINTS = [
    (35.681236, 139.767125, 40.5),
    (-33.8688, 151.2093, 58.0),
    (51.4778, -0.0015, 45.0),
    (-0.4999999, -0.7500001, -20.0),
    (89.9, 179.99, 2800.0),
    (-78.4, -179.999999, 1200.0),
    (12.0 + 59 / 60 + 59.999999 / 3600, 100.0, 0.0),
]

# Base points and baselines (east, north, up in metres) from them.
BASES = [(36.1, 140.1, 60.0), (-23.5, -46.6, 760.0), (0.0, 0.0, 0.0)]
BASELINES = [(1234.5, -987.25, 12.0), (-15000.0, 22000.0, -30.0), (0.001, 0.0, 0.0)]


def cct(args, rows):
    text = "\n".join(" ".join(repr(float(v)) for v in r) + " 0" for r in rows) + "\n"
    out = subprocess.run(["cct", "-d", "12"] + args, input=text, capture_output=True, text=True,
                         timeout=60, check=True).stdout
    return [[float(t) for t in line.split()[:3]] for line in out.splitlines() if line.strip()]


def lines(requests):
    out = subprocess.run([PROBE], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         timeout=60, check=True).stdout.splitlines()
    assert len(out) == len(requests), out
    for line in out:
        assert not line.startswith("error"), line
    return [line.split()[2:] for line in out]  # after week and seconds


def req(*values):
    return "solline " + " ".join(repr(v) for v in values)


def dms(deg, m, s):
    value = abs(float(deg)) + float(m) / 60 + float(s) / 3600
    return -value if deg.startswith("-") else value


class SolutionLines(unittest.TestCase):
    def test_llh_lines_match_proj(self):
        xyz = cct(["+proj=cart", "+ellps=WGS84"], [(lon, lat, h) for lat, lon, h in POINTS])
        back = cct(["-I", "+proj=cart", "+ellps=WGS84"], xyz)
        deg = lines([req(0, 0, 0, *r, 0.0, 0.0, 0.0) for r in xyz])
        dmsl = lines([req(0, 1, 0, *r, 0.0, 0.0, 0.0) for r in xyz])
        for p, (lon, lat, h), d, m in zip(POINTS, back, deg, dmsl):
            self.assertLessEqual(abs(float(d[0]) - lat), 0.51e-9, f"{p} latitude {d[0]}")
            self.assertLessEqual(abs(float(d[1]) - lon), 0.51e-9, f"{p} longitude {d[1]}")
            self.assertLessEqual(abs(float(d[2]) - h), 0.6e-4, f"{p} height {d[2]}")
            self.assertLessEqual(abs(dms(*m[0:3]) - lat) * 3600, 0.51e-5, f"{p} latitude {m[0:3]}")
            self.assertLessEqual(abs(dms(*m[3:6]) - lon) * 3600, 0.51e-5, f"{p} longitude {m[3:6]}")
            self.assertNotIn("60.00000", m[2] + m[5])
            self.assertLessEqual(abs(float(m[6]) - h), 0.6e-4, f"{p} height {m[6]}")

    def test_enu_lines_match_proj(self):
        requests, wants = [], []
        for blat, blon, bh in BASES:
            base = cct(["+proj=cart", "+ellps=WGS84"], [(blon, blat, bh)])[0]
            topo = ["+proj=topocentric", "+ellps=WGS84"] + [f"+{k}_0={v!r}" for k, v in zip("XYZ", base)]
            # The rover positions are the base plus each baseline, taken back to ECEF by PROJ.
            rovers = cct(["-I"] + topo, BASELINES)
            for rover, want in zip(rovers, cct(topo, rovers)):
                requests.append(req(2, 0, 0, *rover, *base))
                wants.append(want)
        for got, want in zip(lines(requests), wants):
            for k in range(3):
                self.assertLessEqual(abs(float(got[k]) - want[k]), 0.6e-4, f"{got[:3]} vs {want}")

    def test_enu_with_zero_base_writes_nothing(self):
        out = subprocess.run([PROBE], input=req(2, 0, 0, 6378137.0, 0.0, 0.0, 0.0, 0.0, 0.0) + "\n",
                             capture_output=True, text=True, timeout=60, check=True).stdout
        self.assertTrue(out.startswith("error"), out)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
