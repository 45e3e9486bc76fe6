#!/usr/bin/python3
"""The engine's coordinate frames, geometry models and built-in geoid against independent peers:
PROJ's cct (proj-bin) for geodetic, ECEF and topocentric coordinates, ERFA (python3-erfa) for
the fundamental arguments, precession, nutation, the celestial-to-terrestrial rotation and the
Sun and Moon, numpy for covariance rotations and dilutions of precision, and the EGM96 grid
that proj-data installs for the geoid nodes.

Usage: frames_oracle.py ENGINE_PROBE [unittest arguments]. Each test sends all its requests to
one run of the probe (commands in probe_frames.cpp).
"""

import math
import os
import struct
import subprocess
import sys
import unittest

import warnings

import erfa
import numpy as np

PROBE = ""
warnings.simplefilter("ignore", erfa.ErfaWarning)  # leap seconds of years after the table
GTX = "/usr/share/proj/egm96_15.gtx"
AS2R = math.pi / 180 / 3600
D2R = math.pi / 180


def run_probe(requests):
    """Sends every request at once; returns one list of floats per request."""
    out = subprocess.run([PROBE], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         timeout=60, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == len(requests), out[:500]
    for line in lines:
        assert not line.startswith("error"), line
    return [[float(t) for t in line.split()] for line in lines]


def cct(args, rows):
    """Runs PROJ's cct on rows of 3 numbers; returns rows of 3 numbers."""
    text = "\n".join(" ".join(repr(float(v)) for v in r) + " 0" for r in rows) + "\n"
    out = subprocess.run(["cct", "-d", "12"] + args, input=text, capture_output=True, text=True,
                         timeout=60, check=True).stdout
    return [[float(t) for t in line.split()[:3]] for line in out.splitlines() if line.strip()]


def req(name, *values):
    return name + " " + " ".join(repr(float(v)) for v in values)


def colmajor(values):
    return np.array(values).reshape((3, 3), order="F")


def angle_between(a, b):
    a, b = np.asarray(a), np.asarray(b)
    c = np.dot(a, b) / np.linalg.norm(a) / np.linalg.norm(b)
    return math.acos(max(-1.0, min(1.0, c)))


def wrap(a):
    """An angle difference brought into [-pi, pi)."""
    return (a + math.pi) % (2 * math.pi) - math.pi


# Geodetic points (deg, deg, m): equator, poles, the antimeridian, heights from -100 m to
# 20,000 km.
GEODETIC = [(0, 0, 0), (0, 180, 0), (0, -180, 100), (0, 90, -100), (90, 0, 0), (-90, 0, 0),
            (89.999, 45, 10), (-89.9999, -135, 500), (35.68, 139.77, 40), (-33.9, 18.4, 1500),
            (51.48, -0.001, 45), (45, 179.999999, 8848), (-45, -179.999999, -100),
            (10, 100, 20000e3), (-60, -70, 400e3), (1e-9, 1e-9, 0), (60, 25, 1e6)]


class ProbeTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(PROBE and os.path.exists(PROBE), "no engine probe given")


class GeodeticTest(ProbeTest):
    def test_geodetic_to_ecef_matches_proj(self):
        want = cct(["+proj=cart", "+ellps=WGS84"], [(lon, lat, h) for lat, lon, h in GEODETIC])
        got = run_probe([req("pos2ecef", lat * D2R, lon * D2R, h) for lat, lon, h in GEODETIC])
        for p, w, g in zip(GEODETIC, want, got):
            for k in range(3):
                self.assertAlmostEqual(g[k], w[k], delta=1e-4, msg=f"{p} axis {k}")

    def test_ecef_to_geodetic_matches_proj(self):
        # PROJ's ECEF of each point must lead back to the point; near the Earth PROJ's own
        # inverse must agree too (its closed form drifts by 1e-10 rad at 400 km and by millimetres further out).
        xyz = cct(["+proj=cart", "+ellps=WGS84"], [(lon, lat, h) for lat, lon, h in GEODETIC])
        inverse = cct(["-I", "+proj=cart", "+ellps=WGS84"], xyz)
        got = run_probe([req("ecef2pos", *r) for r in xyz])
        for p, w, g in zip(GEODETIC, inverse, got):
            wants = [(p[1], p[0], p[2])] + ([w] if p[2] < 1e5 else [])
            for lon, lat, h in wants:
                self.assertAlmostEqual(g[0], lat * D2R, delta=1e-11, msg=f"{p} latitude")
                if abs(lat) < 89.99999:  # longitude is undefined at the poles
                    self.assertAlmostEqual(wrap(g[1] - lon * D2R), 0.0, delta=1e-11, msg=f"{p} longitude")
                self.assertAlmostEqual(g[2], h, delta=1e-4, msg=f"{p} height")

    def test_special_points(self):
        got = run_probe(["ecef2pos 0 0 0", "ecef2pos 6378137 0 0", "ecef2pos 0 0 6356752.314245",
                         "ecef2pos 0 0 -6356752.314245"])
        self.assertEqual(got[0], [-math.pi / 2, 0.0, -6378137.0])  # the Earth's centre
        self.assertEqual(got[1], [0.0, 0.0, 0.0])
        self.assertEqual(got[2][:2], [math.pi / 2, 0.0])
        self.assertAlmostEqual(got[2][2], 0.0, delta=1e-6)
        self.assertEqual(got[3][:2], [-math.pi / 2, 0.0])

    def test_local_vectors_match_proj_topocentric(self):
        rng = np.random.default_rng(33)
        origins = [(0, 0, 0), (90, 0, 0), (-90, 45, 0), (35.68, 139.77, 40), (-33.9, -179.9, 1500),
                   (60, 25, 1e6)]
        for lat, lon, h in origins:
            o = cct(["+proj=cart", "+ellps=WGS84"], [(lon, lat, h)])[0]
            vecs = rng.uniform(-3e4, 3e4, (5, 3))
            want = cct(["+proj=topocentric", "+ellps=WGS84", f"+lat_0={lat}", f"+lon_0={lon}", f"+h_0={h}"],
                       [np.array(o) + v for v in vecs])
            got = run_probe([req("ecef2enu", lat * D2R, lon * D2R, h, *v) for v in vecs] +
                            [req("enu2ecef", lat * D2R, lon * D2R, h, *w) for w in want])
            for k, v in enumerate(vecs):
                np.testing.assert_allclose(got[k], want[k], atol=1e-4, err_msg=f"origin {lat} {lon}")
                np.testing.assert_allclose(got[k + len(vecs)], v, atol=1e-4, err_msg=f"back at {lat} {lon}")

    def test_covariance_rotations_match_numpy(self):
        rng = np.random.default_rng(34)
        for lat, lon, h in GEODETIC[:10]:
            a = rng.standard_normal((3, 3))
            P = a @ a.T
            sp, cp, sl, cl = math.sin(lat * D2R), math.cos(lat * D2R), math.sin(lon * D2R), math.cos(lon * D2R)
            E = np.array([[-sl, cl, 0], [-sp * cl, -sp * sl, cp], [cp * cl, cp * sl, sp]])
            pos = (lat * D2R, lon * D2R, h)
            got = run_probe([req("covenu", *pos, *P.flatten(order="F")),
                             req("covecef", *pos, *P.flatten(order="F"))])
            np.testing.assert_allclose(colmajor(got[0]), E @ P @ E.T, atol=1e-12)
            np.testing.assert_allclose(colmajor(got[1]), E.T @ P @ E, atol=1e-12)


# Epochs (UTC) with Earth rotation parameters xp, yp (arcsec) and UT1 - UTC (s).
EPOCHS = [((1995, 6, 1, 0, 0, 0), 0.0, 0.0, 0.0), ((2000, 1, 1, 12, 0, 0), 0.05, 0.35, 0.355),
          ((2010, 7, 15, 6, 30, 12.5), 0.2, 0.4, -0.07), ((2017, 1, 1, 0, 0, 0), 0.01, 0.28, 0.59),
          ((2024, 3, 1, 12, 0, 0), 0.03, 0.4, -0.01), ((2026, 12, 14, 19, 59, 59.9), 0.15, 0.3, 0.02),
          ((2045, 9, 30, 23, 0, 0), -0.1, 0.5, -0.3)]


def julian_dates(epoch, dut1):
    """(UTC, TT, UT1) two-part Julian dates of a UTC calendar epoch."""
    y, mo, d, h, mi, s = epoch
    u1, u2 = erfa.dtf2d("UTC", y, mo, d, h, mi, s)
    tt = erfa.taitt(*erfa.utctai(u1, u2))
    ut1 = erfa.utcut1(u1, u2, dut1)
    return (u1, u2), tt, ut1


def celestial_to_terrestrial(tt, ut1, xp, yp):
    """ERFA's equinox-based rotation: polar motion · Earth rotation (GAST 1994) · bias-free
    precession-nutation (IAU 1976/1980)."""
    rnp = erfa.pnm80(*tt)
    r = erfa.rz(erfa.gst94(*ut1), rnp)
    return erfa.rxr(erfa.pom00(xp, yp, 0.0), r)


class CelestialTest(ProbeTest):
    def test_fundamental_arguments_match_erfa(self):
        ts = np.linspace(-1.0, 1.0, 21)
        got = run_probe([req("astargs", t) for t in ts])
        for t, f in zip(ts, got):
            want = [erfa.fal03(t), erfa.falp03(t), erfa.faf03(t), erfa.fad03(t), erfa.faom03(t)]
            for k in range(4):
                self.assertLess(abs(f[k]), 2 * math.pi)
                # The same polynomials: only rounding of arguments of up to 1e4 rad differs.
                self.assertAlmostEqual(wrap(f[k] - want[k]), 0.0, delta=1e-11, msg=f"t={t} argument {k}")
            # Omega's rate differs: -6962890.2665"/century here, -6962890.5431" in ERFA.
            self.assertAlmostEqual(wrap(f[4] - want[4]), 0.2766 * t * AS2R, delta=1e-11, msg=f"t={t}")

    def test_precession_matches_pmat76(self):
        for t in (-1.0, -0.3, 0.0, 0.1, 0.246, 0.5, 1.0):
            got = colmajor(run_probe([req("precession", t)])[0])
            np.testing.assert_allclose(got, erfa.pmat76(2451545.0, t * 36525), atol=1e-14, err_msg=f"t={t}")

    def test_nutation_series_matches_nut80_term_by_term(self):
        # Given ERFA's own (IAU 1980) fundamental arguments, the 106-row series must reproduce
        # nut80 far below its smallest term (0.0001" = 4.8e-10 rad), so every row is checked.
        turn = 1296000.0

        def args80(t):
            l = 485866.733 + (1325 * turn + 715922.633) * t + 31.310 * t * t + 0.064 * t ** 3
            lp = 1287099.804 + (99 * turn + 1292581.224) * t - 0.577 * t * t - 0.012 * t ** 3
            F = 335778.877 + (1342 * turn + 295263.137) * t - 13.257 * t * t + 0.011 * t ** 3
            D = 1072261.307 + (1236 * turn + 1105601.328) * t - 6.891 * t * t + 0.019 * t ** 3
            om = 450160.280 - (5 * turn + 482890.539) * t + 7.455 * t * t + 0.008 * t ** 3
            return [math.fmod(a, turn) * AS2R for a in (l, lp, F, D, om)]

        ts = np.linspace(-0.5, 0.5, 4001)
        got = run_probe([req("nutation", t, *args80(t)) for t in ts])
        worst = 0.0
        for t, g in zip(ts, got):
            dpsi, deps = erfa.nut80(2451545.0, t * 36525)
            worst = max(worst, abs(g[0] - dpsi), abs(g[1] - deps))
        self.assertLess(worst, 1e-13)

    def test_eci2ecef_matches_erfa_equinox_rotation(self):
        for epoch, xp, yp, dut1 in EPOCHS:
            _, tt, ut1 = julian_dates(epoch, dut1)
            want = celestial_to_terrestrial(tt, ut1, xp * AS2R, yp * AS2R)
            got = run_probe([req("eci2ecef", *epoch, xp * AS2R, yp * AS2R, dut1)])[0]
            np.testing.assert_allclose(colmajor(got[:9]), want, atol=1e-8, err_msg=str(epoch))
            gmst = erfa.gmst82(*ut1)
            self.assertAlmostEqual(wrap(got[9] - gmst), 0.0, delta=1e-9, msg=str(epoch))

    def test_sun_and_moon_directions_match_erfa(self):
        # The model is coarse: mean elements and a few lunar terms (0.02° for the Sun, 0.3° for
        # the Moon), and ecliptic coordinates of date that the rotation then precesses once more
        # as if they were of J2000, which adds the general precession since 2000 (50.3"/year:
        # 0.35° in 2025). Distances stay within 0.1 % (Sun) and 1 % (Moon).
        au = 149597870700.0
        epochs = EPOCHS + [((y, m, 3, 7, 0, 0), 0.0, 0.3, 0.1) for y in range(1980, 2051, 5) for m in (1, 7)]
        for epoch, xp, yp, dut1 in epochs:
            drift = abs(epoch[0] + epoch[1] / 12 - 2000) * 50.3 / 3600 * D2R
            _, tt, ut1 = julian_dates(epoch, dut1)
            c2t = celestial_to_terrestrial(tt, ut1, xp * AS2R, yp * AS2R)
            pvh, _ = erfa.epv00(*tt)
            sun = c2t @ (-np.array(pvh[0].tolist()) * au)
            moon = c2t @ (np.array(erfa.moon98(*tt)[0].tolist()) * au)
            got = run_probe([req("sunmoon", *epoch, xp * AS2R, yp * AS2R, dut1)])[0]
            self.assertLess(angle_between(got[0:3], sun), 0.02 * D2R + drift, msg=f"Sun {epoch}")
            self.assertLess(angle_between(got[3:6], moon), 0.3 * D2R + drift, msg=f"Moon {epoch}")
            self.assertAlmostEqual(np.linalg.norm(got[0:3]) / np.linalg.norm(sun), 1.0, delta=1e-3)
            self.assertAlmostEqual(np.linalg.norm(got[3:6]) / np.linalg.norm(moon), 1.0, delta=1e-2)


def gtx_nodes():
    """The whole-degree nodes of the EGM96 15' grid as {(lat, lon): metres}, lon 0-359."""
    with open(GTX, "rb") as f:
        data = f.read()
    lat0, lon0, dlat, dlon, rows, cols = struct.unpack(">4d2i", data[:40])
    nodes = {}
    for lat in range(-90, 91):
        for lon in range(360):
            r = round((lat - lat0) / dlat)
            c = round(((lon - lon0) % 360) / dlon)
            nodes[(lat, lon)] = struct.unpack_from(">f", data, 40 + 4 * (r * cols + c))[0]
    return nodes


class GeoidTest(ProbeTest):
    def test_every_node_is_the_grid_value(self):
        nodes = gtx_nodes()
        keys = list(nodes) + [(lat, -1) for lat in range(-90, 91)]  # -1° is 359°
        got = run_probe([f"geoid {lat} {lon}" for lat, lon in keys])
        for (lat, lon), g in zip(keys, got):
            # Degrees reach the engine as radians, so a node may lie 1e-14° off its cell corner.
            self.assertAlmostEqual(g[0], nodes[(lat, lon % 360)], delta=1e-9, msg=f"lat {lat} lon {lon}")

    def test_interpolation(self):
        nodes = gtx_nodes()
        cases = [(0.5, 10.5), (-45.5, 359.5), (89.5, 0.5), (35.5, 139.5)]
        got = run_probe([f"geoid {lat} {lon}" for lat, lon in cases] +
                        ["geoid 0 0", "geoid -90 0", "geoid 90 0", "geoid 90 10.5", "geoid -90 -170.5"])
        for (lat, lon), g in zip(cases, got):
            i, j = math.floor(lon), math.floor(lat)
            corners = [nodes[(j, i % 360)], nodes[(j, (i + 1) % 360)], nodes[(j + 1, i % 360)],
                       nodes[(j + 1, (i + 1) % 360)]]
            self.assertAlmostEqual(g[0], sum(corners) / 4, delta=1e-5, msg=f"cell centre {lat} {lon}")
        self.assertAlmostEqual(got[4][0], 17.162, delta=5e-4)
        self.assertAlmostEqual(got[5][0], -29.534, delta=5e-4)
        self.assertAlmostEqual(got[6][0], 13.606, delta=5e-4)
        # At the poles both rows are the top (bottom) row.
        self.assertAlmostEqual(got[7][0], (nodes[(90, 10)] + nodes[(90, 11)]) / 2, delta=1e-5)
        self.assertAlmostEqual(got[8][0], (nodes[(-90, 189)] + nodes[(-90, 190)]) / 2, delta=1e-5)

    def test_out_of_range_gives_zero(self):
        # -1e-13° becomes 359.9999999999999°, beyond the last column; 360° itself is outside too.
        got = run_probe(["geoid 90.000001 0", "geoid -90.000001 0", "geoid 0 -1e-13", "geoid 0 360", "geoid nan 0"])
        self.assertEqual([g[0] for g in got], [0.0] * 5)


class DopTest(ProbeTest):
    def test_dop_matches_numpy(self):
        rng = np.random.default_rng(35)
        for n in (4, 5, 8, 12, 30):
            azel = np.column_stack([rng.uniform(0, 2 * math.pi, n), rng.uniform(0.1, 1.5, n)])
            got = run_probe([req("dop", 0.0, *azel.flatten())])[0]
            H = np.column_stack([np.cos(azel[:, 1]) * np.sin(azel[:, 0]), np.cos(azel[:, 1]) * np.cos(azel[:, 0]),
                                 np.sin(azel[:, 1]), np.ones(n)])
            Q = np.linalg.inv(H.T @ H)
            d = np.diag(Q)
            want = [math.sqrt(d.sum()), math.sqrt(d[:3].sum()), math.sqrt(d[:2].sum()), math.sqrt(d[2])]
            np.testing.assert_allclose(got, want, rtol=1e-10, err_msg=f"n={n}")

    def test_masked_and_low_satellites_do_not_count(self):
        # Four satellites, one of them below the mask: too few, all zero. Horizon satellites never
        # count, even with a negative mask.
        got = run_probe(["dop 0.2 0 1.5 1.6 0.5 3.1 0.5 4.7 0.1",
                         "dop -1 0 1.5 1.6 0.5 3.1 0.5 4.7 0",
                         "dop 0.1 0 1.5 1.6 0.5 3.1 0.5 4.7 0.1"])
        self.assertEqual(got[0], [0.0] * 4)
        self.assertEqual(got[1], [0.0] * 4)
        self.assertGreater(got[2][0], 0.0)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1) if len(sys.argv) > 1 else ""
    unittest.main()
