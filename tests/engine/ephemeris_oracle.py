#!/usr/bin/python3
"""The engine's broadcast orbit and clock models against an independent implementation written
from the interface documents: IS-GPS-200 (Keplerian orbit with harmonic corrections, satellite
clock polynomial and relativistic term; also QZSS), the Galileo OS SIS ICD (its gravitational
constant and Earth rotation rate) and the BeiDou ICD (GEO satellites: orbit in an inertial-like
frame, rotated by -5 degrees about x and by the Earth's rotation since toe about z).

Usage: ephemeris_oracle.py ENGINE_PROBE [unittest arguments]. Commands in probe_ephemeris.cpp.
"""

import math
from fractions import Fraction
import subprocess
import sys
import unittest

import numpy as np

PROBE = ""
WEEK = 2400
C = 299792458.0
CONSTANTS = {  # mu (m^3/s^2), Earth rotation rate (rad/s)
    "G": (3.986005e14, 7.2921151467e-5),
    "J": (3.986005e14, 7.2921151467e-5),
    "E": (3.986004418e14, 7.2921151467e-5),
    "C": (3.986004418e14, 7.2921150e-5),
}
URA_M = [2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24.0, 48.0, 96.0, 192.0, 384.0, 768.0, 1536.0, 3072.0, 6144.0]

# Realistic broadcast elements: GPS and Galileo MEO, a QZSS quasi-zenith orbit, BeiDou GEO
# (PRN 3 and 5), IGSO (PRN 6) and MEO (PRN 20).
EPHS = [
    dict(sys="G", prn=7, A=5153.6550**2, e=0.0121, i0=0.9610, OMG0=-2.2150, omg=0.8712, M0=1.3011,
         deln=4.6e-9, OMGd=-8.1e-9, idot=2.1e-10, crc=231.5, crs=-40.3, cuc=-2.08e-6, cus=7.9e-6,
         cic=1.1e-7, cis=-5.2e-8, f0=-1.23e-4, f1=-4.2e-12, f2=0.0, sva=0),
    dict(sys="E", prn=11, A=5440.6123**2, e=0.00031, i0=0.9757, OMG0=0.4521, omg=-1.0210, M0=-2.4117,
         deln=2.9e-9, OMGd=-5.6e-9, idot=-1.9e-10, crc=180.2, crs=21.7, cuc=1.1e-6, cus=9.0e-6,
         cic=-3.7e-8, cis=2.2e-8, f0=3.87e-4, f1=1.1e-11, f2=1.0e-19, sva=107),
    dict(sys="J", prn=194, A=6493.2870**2, e=0.0752, i0=0.7120, OMG0=2.3303, omg=-1.5678, M0=0.3012,
         deln=2.1e-9, OMGd=-2.9e-9, idot=1.0e-10, crc=-310.4, crs=-520.1, cuc=-1.5e-5, cus=1.9e-5,
         cic=3.0e-7, cis=1.2e-7, f0=-2.9e-7, f1=2.3e-12, f2=0.0, sva=1),
    dict(sys="C", prn=3, A=6493.4500**2, e=0.00051, i0=0.0212, OMG0=-3.0100, omg=2.9100, M0=-1.2200,
         deln=1.1e-9, OMGd=2.4e-9, idot=5.0e-11, crc=-410.0, crs=-95.0, cuc=-3.1e-6, cus=-2.0e-6,
         cic=-1.0e-7, cis=9.0e-8, f0=5.1e-4, f1=2.9e-11, f2=0.0, sva=2),
    dict(sys="C", prn=5, A=6493.3900**2, e=0.00090, i0=0.0870, OMG0=1.2000, omg=-0.4000, M0=2.8000,
         deln=-1.0e-9, OMGd=-3.0e-9, idot=-1.2e-10, crc=120.0, crs=300.0, cuc=8.0e-6, cus=2.0e-6,
         cic=5.0e-8, cis=-7.0e-8, f0=-6.0e-5, f1=-1.0e-11, f2=0.0, sva=0),
    dict(sys="C", prn=6, A=6493.5100**2, e=0.0052, i0=0.9600, OMG0=-0.7000, omg=-2.2000, M0=0.9000,
         deln=1.5e-9, OMGd=-2.2e-9, idot=3.0e-10, crc=-80.0, crs=250.0, cuc=7.0e-6, cus=1.0e-5,
         cic=-2.0e-7, cis=1.5e-7, f0=2.2e-4, f1=3.0e-12, f2=0.0, sva=3),
    dict(sys="C", prn=20, A=5282.6200**2, e=0.00081, i0=0.9640, OMG0=2.0000, omg=0.3000, M0=-0.6000,
         deln=3.8e-9, OMGd=-6.9e-9, idot=-8.0e-11, crc=190.0, crs=-12.0, cuc=-6.0e-7, cus=8.0e-6,
         cic=2.0e-8, cis=-4.0e-8, f0=-7.0e-4, f1=-2.0e-11, f2=0.0, sva=4),
]
FIELDS = ["A", "e", "i0", "OMG0", "omg", "M0", "deln", "OMGd", "idot", "crc", "crs", "cuc", "cus", "cic",
          "cis", "f0", "f1", "f2", "sva"]


def rot_x(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[1.0, 0.0, 0.0], [0.0, c, s], [0.0, -s, c]])


def rot_z(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]])


def orbit(eph, toe, toc, t):
    """Position (ECEF, m) and clock (s) at t, all times as seconds on one continuous scale."""
    mu, we = CONSTANTS[eph["sys"]]
    tk = t - toe
    n = math.sqrt(mu / eph["A"] ** 3) + eph["deln"]
    m = eph["M0"] + n * tk
    e = eph["e"]
    ecc = m
    for _ in range(50):
        step = (ecc - e * math.sin(ecc) - m) / (1 - e * math.cos(ecc))
        ecc -= step
        if abs(step) < 1e-15:
            break
    nu = math.atan2(math.sqrt(1 - e * e) * math.sin(ecc), math.cos(ecc) - e)
    phi = nu + eph["omg"]
    s2, c2 = math.sin(2 * phi), math.cos(2 * phi)
    u = phi + eph["cus"] * s2 + eph["cuc"] * c2
    r = eph["A"] * (1 - e * math.cos(ecc)) + eph["crs"] * s2 + eph["crc"] * c2
    inc = eph["i0"] + eph["idot"] * tk + eph["cis"] * s2 + eph["cic"] * c2
    xp, yp = r * math.cos(u), r * math.sin(u)
    toes = toe % 604800
    geo = eph["sys"] == "C" and eph["prn"] <= 5
    if geo:
        om = eph["OMG0"] + eph["OMGd"] * tk - we * toes
    else:
        om = eph["OMG0"] + (eph["OMGd"] - we) * tk - we * toes
    pos = np.array([xp * math.cos(om) - yp * math.cos(inc) * math.sin(om),
                    xp * math.sin(om) + yp * math.cos(inc) * math.cos(om),
                    yp * math.sin(inc)])
    if geo:
        pos = rot_z(we * tk) @ rot_x(math.radians(-5.0)) @ pos
    dt = t - toc
    rel = -2 * math.sqrt(mu) / C ** 2 * e * math.sqrt(eph["A"]) * math.sin(ecc)
    clk = eph["f0"] + eph["f1"] * dt + eph["f2"] * dt * dt + rel
    return pos, clk


def variance(eph):
    if eph["sys"] == "E":
        s = eph["sva"]
        sisa = s * 0.01 if s < 50 else 0.5 + (s - 50) * 0.02 if s < 75 else \
            1 + (s - 75) * 0.04 if s < 100 else 2 + (s - 100) * 0.16
        return sisa ** 2
    return URA_M[eph["sva"]] ** 2


def request(eph, toe, toc, t):
    tw, ts = divmod(t, 604800)
    ew = toe // 604800
    return "satpos %s %d %d %r %r %d %r %s" % (
        eph["sys"], eph["prn"], ew, float(toe - ew * 604800), float(toc - ew * 604800), tw, float(ts),
        " ".join(repr(float(eph[f])) for f in FIELDS))


def run_probe(requests):
    out = subprocess.run([PROBE], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         timeout=60, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == len(requests), out[:500]
    return lines


class BroadcastOrbit(unittest.TestCase):
    def cases(self):
        """(eph, toe, toc, t) over +-2 h from toe, and toe late in a week with t in the next."""
        base = WEEK * 604800
        out = []
        for eph in EPHS:
            for toe_sow in (302400, 597600):
                toe = base + toe_sow
                for dt in (-7200, -3599.25, 0, 1.5, 3600, 7200):
                    out.append((eph, toe, toe - 16, toe + dt))
        return out

    def test_positions_clocks_and_velocities(self):
        cases = self.cases()
        lines = run_probe([request(*c) for c in cases])
        crossed = 0
        for (eph, toe, toc, t), line in zip(cases, lines):
            with self.subTest(sys=eph["sys"], prn=eph["prn"], toe=toe, t=t):
                self.assertFalse(line.startswith("error"), line)
                v = [float(x) for x in line.split()]
                pos, clk = orbit(eph, toe, toc, t)
                np.testing.assert_allclose(v[0:3], pos, rtol=0, atol=1e-3)
                has_index = eph["sys"] != "C"
                vclk, vvar = (v[6], v[8]) if has_index else (v[3], v[4])
                self.assertLess(abs(vclk - clk), 1e-12)
                self.assertEqual(vvar, variance(eph))
                if has_index:
                    # Central difference of the oracle orbit against the engine's 1 ms one.
                    h = 0.5
                    vel = (orbit(eph, toe, toc, t + h)[0] - orbit(eph, toe, toc, t - h)[0]) / (2 * h)
                    np.testing.assert_allclose(v[3:6], vel, rtol=0, atol=2e-3)
                    drift = (orbit(eph, toe, toc, t + h)[1] - orbit(eph, toe, toc, t - h)[1]) / (2 * h)
                    self.assertLess(abs(v[7] - drift), 1e-14)
                    self.assertEqual(v[9], 0)
                crossed += (t // 604800) != (toe // 604800)
        self.assertGreater(crossed, 0)

    def test_geo_rotation_only_for_prn_up_to_5(self):
        """PRN 5 and PRN 6 with the same elements: only PRN 5 is rotated into the GEO frame."""
        eph5 = dict(EPHS[4])
        eph6 = dict(eph5, prn=6)
        toe = WEEK * 604800 + 302400
        lines = run_probe([request(e, toe, toe, toe + 600) for e in (eph5, eph6)])
        p5 = np.array([float(x) for x in lines[0].split()[:3]])
        p6 = np.array([float(x) for x in lines[1].split()[:3]])
        np.testing.assert_allclose(p5, orbit(eph5, toe, toe, toe + 600)[0], rtol=0, atol=1e-3)
        np.testing.assert_allclose(p6, orbit(eph6, toe, toe, toe + 600)[0], rtol=0, atol=1e-3)
        self.assertGreater(np.linalg.norm(p5 - p6), 1e5)


class AntennaOffset(unittest.TestCase):
    def test_ionosphere_free_offset_in_the_body_frame(self):
        """Body frame: z to the Earth's centre, y = z x (Sun - satellite), x = y x z; the two
        phase-centre offsets combined as the ionosphere-free phase (same Sun as the engine)."""
        f = {"L1": 1575.42e6, "L2": 1227.60e6, "E5a": 1176.45e6}
        cases = [
            ("G", 7, [1.4e7, -2.0e7, 8.0e6], f["L1"], f["L2"], [0.279, 0.0, 2.5], [0.279, 0.001, 2.4]),
            ("E", 11, [-1.8e7, 1.5e7, 1.9e7], f["L1"], f["E5a"], [0.15, -0.02, 0.85], [0.15, -0.02, 0.75]),
            ("J", 194, [-3.3e7, 2.4e7, 2.3e7], f["L1"], f["L2"], [0.0, 0.0, 3.1], [0.0, 0.0, 3.0]),
        ]
        reqs = []
        for k, (sys_, prn, rs, f1, f2, o1, o2) in enumerate(cases):
            reqs.append("satantoff %s %d %d %r %s %r %r %s %s" % (
                sys_, prn, WEEK, 86400.0 * (k + 1) + 3600.5, " ".join(repr(float(x)) for x in rs), C / f1, C / f2,
                " ".join(repr(x) for x in o1), " ".join(repr(x) for x in o2)))
        for (sys_, prn, rs, f1, f2, o1, o2), line in zip(cases, run_probe(reqs)):
            v = [float(x) for x in line.split()]
            r, sun = np.array(rs), np.array(v[3:6])
            ez = -r / np.linalg.norm(r)
            es = (sun - r) / np.linalg.norm(sun - r)
            ey = np.cross(ez, es)
            ey /= np.linalg.norm(ey)
            ex = np.cross(ey, ez)
            body = np.column_stack([ex, ey, ez])
            g = (f1 / f2) ** 2
            want = g / (g - 1) * body @ np.array(o1) - 1 / (g - 1) * body @ np.array(o2)
            np.testing.assert_allclose(v[0:3], want, rtol=0, atol=1e-4, err_msg=sys_)
            self.assertGreater(np.linalg.norm(want), 0.1)


class PreciseInterpolation(unittest.TestCase):
    """Each epoch's position turned by the Earth's rotation to the asked time, then the
    degree-10 Lagrange polynomial through the 11 epochs around it, evaluated with exact fractions."""
    STEP = 900.0
    N = 15

    def epochs(self):
        out = []
        for j in range(self.N):
            a = 2 * math.pi * j * self.STEP / 43082.0
            out.append([2.6e7 * math.cos(a), 2.6e7 * math.sin(a) * 0.5, 2.6e7 * math.sin(a) * 0.86, 1e-4 + 1e-9 * j])
        return out

    def oracle(self, eps, t):
        ts = [j * self.STEP for j in range(self.N)]
        index = max(0, sum(1 for x in ts if x < t) - 1)
        first = 0 if index < 5 else self.N - 11 if index + 5 >= self.N else index - 5
        xs, ys = [], [[], [], []]
        for j in range(first, first + 11):
            dt = ts[j] - t
            a = 7.2921151467e-5 * dt
            x, y, z = eps[j][:3]
            p = [math.cos(a) * x - math.sin(a) * y, math.sin(a) * x + math.cos(a) * y, z]
            xs.append(Fraction(dt))
            for k in range(3):
                ys[k].append(Fraction(p[k]))
        out = []
        for k in range(3):
            total = Fraction(0)
            for i in range(11):
                w = Fraction(1)
                for m in range(11):
                    if m != i:
                        w *= (0 - xs[m]) / (xs[i] - xs[m])
                total += w * ys[k][i]
            out.append(float(total))
        return out

    def test_lagrange_and_window(self):
        eps = self.epochs()
        last = (self.N - 1) * self.STEP
        times = [0.0, 450.0, 3000.5, 6300.0, 9000.25, last, -900.0, last + 900.0]
        flat = " ".join(repr(v) for e in eps for v in e)
        reqs = ["pephpos %d %r %r %s" % (self.N, self.STEP, t, flat) for t in times + [-901.0, last + 901.0]]
        lines = run_probe(reqs)
        for t, line in zip(times, lines):
            v = [float(x) for x in line.split()]
            np.testing.assert_allclose(v[:3], self.oracle(eps, t), rtol=0, atol=1e-4, err_msg=str(t))
        self.assertTrue(lines[-2].startswith("error"))
        self.assertTrue(lines[-1].startswith("error"))


if __name__ == "__main__":
    PROBE = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
