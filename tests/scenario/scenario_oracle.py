#!/usr/bin/python3
"""The scenario generator's geometry against independent tools: geodetic coordinates and
azimuth/elevation against PROJ (python3-pyproj), the Sun and Moon against ERFA (python3-erfa),
and the broadcast orbits and clocks of its synthetic ephemerides against the orbit model written
from the interface documents in tests/engine/ephemeris_oracle.py (1 mm, 1e-12 s).

Usage: scenario_oracle.py SCENARIO_PROBE [unittest arguments]. Lines in scenario_probe.cpp.
"""

import math
import os
import subprocess
import sys
import unittest
import warnings

import erfa
import numpy as np
from pyproj import Transformer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))
import ephemeris_oracle  # noqa: E402
import frames_oracle  # noqa: E402

warnings.simplefilter("ignore", erfa.ErfaWarning)  # leap seconds of years after the table
PROBE = ""
GPS_EPOCH_UNIX = 315964800
# (seed, GPS week, seconds of week, duration): a week crossing, and an ordinary day.
RUNS = [(1, 2400, 604800 - 1800, 3600), (7, 2449, 177400, 1800)]
FIELDS = ["A", "e", "i0", "OMG0", "omg", "M0", "deln", "OMGd", "idot", "crc", "crs", "cuc", "cus", "cic",
          "cis", "f0", "f1", "f2"]


def probe(run):
    out = subprocess.run([PROBE] + [str(x) for x in run], capture_output=True, text=True, timeout=120,
                         check=True).stdout
    lines = {}
    for line in out.splitlines():
        kind, *rest = line.split()
        lines.setdefault(kind, []).append(rest)
    return lines


class Scenario(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runs = [probe(r) for r in RUNS]

    def test_geodetic_against_proj(self):
        to_llh = Transformer.from_crs("EPSG:4978", "EPSG:4979", always_xy=True)
        n = 0
        for lines in self.runs:
            for x, y, z, lat, lon, h in (map(float, r) for r in lines["rover"]):
                plon, plat, ph = to_llh.transform(x, y, z)
                self.assertAlmostEqual(math.radians(plat), lat, delta=1e-10)
                self.assertAlmostEqual(math.radians(plon), lon, delta=1e-10)
                self.assertAlmostEqual(ph, h, delta=1e-4)
                n += 1
        self.assertGreater(n, 100)

    def test_azimuth_elevation_against_proj(self):
        n = 0
        for lines in self.runs:
            topo = {}
            for r in lines["azel"]:
                rx, ry, rz, sx, sy, sz, az, el = map(float, r[1:])
                key = (rx, ry, rz)
                if key not in topo:
                    topo[key] = Transformer.from_pipeline(
                        f"+proj=topocentric +ellps=WGS84 +X_0={rx!r} +Y_0={ry!r} +Z_0={rz!r}")
                e, nn, u = topo[key].transform(sx, sy, sz)
                want_az = math.atan2(e, nn) % (2 * math.pi)
                want_el = math.atan2(u, math.hypot(e, nn))
                self.assertAlmostEqual(el, want_el, delta=1e-9)
                self.assertAlmostEqual(math.remainder(az - want_az, 2 * math.pi), 0.0, delta=1e-9)
                self.assertGreaterEqual(el, math.radians(10.0) - 1e-12)  # the generator's mask
                n += 1
        self.assertGreater(n, 1000)

    def test_sun_and_moon_against_erfa(self):
        # The engine's model, which the generator takes, is coarse: 0.02 deg (Sun) and 0.3 deg (Moon)
        # plus the general precession since 2000 that it adds once more (see frames_oracle.py).
        au = 149597870700.0
        n = 0
        for lines in self.runs:
            for r in lines["sunmoon"][::10]:
                epoch = tuple(int(v) for v in r[:5]) + (float(r[5]),)
                got = np.array([float(v) for v in r[6:]])
                drift = abs(epoch[0] + epoch[1] / 12 - 2000) * 50.3 / 3600 * frames_oracle.D2R
                _, tt, ut1 = frames_oracle.julian_dates(epoch, 0.0)
                c2t = erfa.c2t06a(*tt, *ut1, 0.0, 0.0)
                pvh, _ = erfa.epv00(*tt)
                sun = c2t @ (-np.array(pvh[0].tolist()) * au)
                moon = c2t @ (np.array(erfa.moon98(*tt)[0].tolist()) * au)
                self.assertLess(frames_oracle.angle_between(got[0:3], sun), 0.02 * frames_oracle.D2R + drift)
                self.assertLess(frames_oracle.angle_between(got[3:6], moon), 0.3 * frames_oracle.D2R + drift)
                self.assertAlmostEqual(np.linalg.norm(got[0:3]) / np.linalg.norm(sun), 1.0, delta=1e-3)
                self.assertAlmostEqual(np.linalg.norm(got[3:6]) / np.linalg.norm(moon), 1.0, delta=1e-2)
                n += 1
        self.assertGreater(n, 5)

    def test_broadcast_orbits_against_the_orbit_oracle(self):
        n = 0
        for lines in self.runs:
            ephs = {}
            for r in lines["eph"]:
                eph = dict(sys=r[0], prn=int(r[1]), **{k: float(v) for k, v in zip(FIELDS, r[4:])})
                ephs.setdefault((r[0], int(r[1])), []).append((float(r[2]), float(r[3]), eph))
            for r in lines["brdc"]:
                sat = (r[0], int(r[1]))
                t = float(r[2])
                got = np.array([float(v) for v in r[3:6]])
                # The record in use: nearest reference time, the later one on a tie.
                toe, toc, eph = min(ephs[sat], key=lambda x: (abs(t - x[0]), -x[0]))
                pos, clk = ephemeris_oracle.orbit(eph, toe, toc, t)
                np.testing.assert_allclose(got, pos, rtol=0, atol=1e-3, err_msg=str(sat))
                self.assertLess(abs(float(r[6]) - clk), 1e-12)
                n += 1
            # Records are at the broadcast resolution (LSBs of the navigation messages).
            for recs in ephs.values():
                for _, _, eph in recs:
                    gal = eph["sys"] == "E"
                    for name, lsb in (("e", 2 ** -33), ("cuc", 2 ** -29), ("crs", 2 ** -5),
                                      ("f0", 2 ** -34 if gal else 2 ** -31)):
                        q = eph[name] / lsb
                        self.assertEqual(q, round(q), name)
                    q = eph["M0"] / math.pi / 2 ** -31
                    self.assertAlmostEqual(q, round(q), delta=1e-6)
                    q = math.sqrt(eph["A"]) / 2 ** -19
                    self.assertEqual(q, round(q))
        self.assertGreater(n, 100)


if __name__ == "__main__":
    PROBE = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
