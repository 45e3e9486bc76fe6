#!/usr/bin/python3
"""The positioning filters' models against independent computations: the stored chi-square
quantiles against scipy's chi2.ppf, and the tidal displacement (solid Earth tide with its
degree-2 and degree-3 terms, K1 correction and permanent tide; BLQ ocean loading; pole tide with
the IERS 2010 mean pole) written here from the published formulas, on ERFA's Sun and Moon.

Usage: positioning_oracle.py ENGINE_PROBE [unittest arguments]. Commands in probe_positioning.cpp.
"""

import datetime
import math
import subprocess
import sys
import unittest
import warnings

import erfa
import numpy as np
from scipy.stats import chi2

PROBE = ""
# Epochs past the last known leap second are "dubious" to ERFA; the tide does not depend on them.
warnings.simplefilter("ignore", erfa.ErfaWarning)
AU = 149597870700.0
AS2R = math.pi / 180.0 / 3600.0
D2R = math.pi / 180.0
GME, GMS, GMM = 3.986004415e14, 1.327124e20, 4.902801e12
RE = 6378137.0


def run_probe(requests):
    out = subprocess.run([PROBE], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         timeout=60, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == len(requests), out[:500]
    return [[float(x) for x in line.split()] for line in lines]


def req(*words):
    return " ".join(repr(w) if isinstance(w, float) else str(w) for w in words)


# ---- Sun, Moon and sidereal time from ERFA ------------------------------------------------------

def sun_moon_gmst(epoch, xp, yp, dut1):
    y, mo, d, h, mi, s = epoch
    u1, u2 = erfa.dtf2d("UTC", y, mo, d, h, mi, s)
    tt = erfa.taitt(*erfa.utctai(u1, u2))
    ut1 = erfa.utcut1(u1, u2, dut1)
    c2t = erfa.c2t06a(tt[0], tt[1], ut1[0], ut1[1], xp, yp)
    pvh, _ = erfa.epv00(*tt)
    sun = c2t @ (-np.array(pvh[0].tolist()) * AU)
    moon = c2t @ (np.array(erfa.moon98(*tt)[0].tolist()) * AU)
    return sun, moon, erfa.gmst06(ut1[0], ut1[1], tt[0], tt[1])


# ---- The displacement formulas ------------------------------------------------------------------

def site_frame(r):
    lat = math.asin(r[2] / np.linalg.norm(r))
    lon = math.atan2(r[1], r[0])
    e = np.array([-math.sin(lon), math.cos(lon), 0.0])
    n = np.array([-math.sin(lat) * math.cos(lon), -math.sin(lat) * math.sin(lon), math.cos(lat)])
    u = np.array([math.cos(lat) * math.cos(lon), math.cos(lat) * math.sin(lon), math.sin(lat)])
    return lat, lon, e, n, u


def body_term(u, rp, gm, lat, lon):
    r = np.linalg.norm(rp)
    ep = rp / r
    latp, lonp = math.asin(ep[2]), math.atan2(ep[1], ep[0])
    k2 = gm / GME * RE ** 4 / r ** 3
    k3 = k2 * RE / r
    p = (3 * math.sin(lat) ** 2 - 1) / 2
    h2, l2 = 0.6078 - 0.0006 * p, 0.0847 + 0.0002 * p
    h3, l3 = 0.292, 0.015
    c = float(ep @ u)
    dp = 3 * k2 * l2 * c + k3 * l3 * (7.5 * c * c - 1.5)
    du = (k2 * (h2 * (1.5 * c * c - 0.5) - 3 * l2 * c * c)
          + k3 * (h3 * (2.5 * c ** 3 - 1.5 * c) - l3 * (7.5 * c * c - 1.5) * c)
          + 0.75 * 0.0025 * k2 * math.sin(2 * latp) * math.sin(2 * lat) * math.sin(lon - lonp)
          + 0.75 * 0.0022 * k2 * math.cos(latp) ** 2 * math.cos(lat) ** 2 * math.sin(2 * (lon - lonp)))
    return dp * ep + du * u


def solid(r, sun, moon, gmst, permanent=True):
    lat, lon, _, n, u = site_frame(r)
    d = body_term(u, sun, GMS, lat, lon) + body_term(u, moon, GMM, lat, lon)
    d = d - 0.012 * math.sin(2 * lat) * math.sin(gmst + lon) * u
    if permanent:
        d = d + 0.1196 * (1.5 * math.sin(lat) ** 2 - 0.5) * u + 0.0247 * math.sin(2 * lat) * n
    return d


CONSTITUENTS = [  # rad/s, H0, S0, P0, cycles
    (1.40519e-4, 2, -2, 0, 0.0), (1.45444e-4, 0, 0, 0, 0.0), (1.37880e-4, 2, -3, 1, 0.0),
    (1.45842e-4, 2, 0, 0, 0.0), (0.72921e-4, 1, 0, 0, 0.25), (0.67598e-4, 1, -2, 0, -0.25),
    (0.72523e-4, -1, 0, 0, -0.25), (0.64959e-4, 1, -3, 1, -0.25), (0.53234e-5, 0, 2, 0, 0.0),
    (0.26392e-5, 0, 1, -1, 0.0), (0.03982e-5, 2, 0, 0, 0.0)]


def ut1_datetime(epoch, dut1):
    y, mo, d, h, mi, s = epoch
    return datetime.datetime(y, mo, d, h, mi) + datetime.timedelta(seconds=s + dut1)


def ocean(r, blq, ut1):
    _, _, e, n, u = site_frame(r)
    fday = ut1.hour * 3600 + ut1.minute * 60 + ut1.second + ut1.microsecond * 1e-6
    days = (datetime.datetime(ut1.year, ut1.month, ut1.day) - datetime.datetime(1975, 1, 1)).days + 1
    t = (27392.500528 + 1.000000035 * days) / 36525.0
    h0 = (279.69668 + 36000.768930485 * t + 3.03e-4 * t * t) * D2R
    s0 = (270.434358 + 481267.88314137 * t - 0.001133 * t * t + 1.9e-6 * t ** 3) * D2R
    p0 = (334.329653 + 4069.0340329577 * t - 0.010325 * t * t - 1.2e-5 * t ** 3) * D2R
    up = west = south = 0.0
    for i, (f, a, b, c, off) in enumerate(CONSTITUENTS):
        ang = f * fday + a * h0 + b * s0 + c * p0 + 2 * math.pi * off
        amp, ph = blq[6 * i:6 * i + 3], blq[6 * i + 3:6 * i + 6]
        up += amp[0] * math.cos(ang - ph[0] * D2R)
        west += amp[1] * math.cos(ang - ph[1] * D2R)
        south += amp[2] * math.cos(ang - ph[2] * D2R)
    return -west * e - south * n + up * u


def pole(r, xp, yp, ut1):
    lat, lon, e, n, u = site_frame(r)
    y = (ut1 - datetime.datetime(2000, 1, 1)).total_seconds() / 86400.0 / 365.25
    if y * 365.25 < 3653.0:
        xm = 55.974 + 1.8243 * y + 0.18413 * y * y + 0.007024 * y ** 3
        ym = 346.346 + 1.7896 * y - 0.10729 * y * y - 0.000908 * y ** 3
    else:
        xm, ym = 23.513 + 7.6141 * y, 358.891 - 0.6287 * y
    m1 = xp / AS2R - xm * 1e-3
    m2 = -yp / AS2R + ym * 1e-3
    de = 9e-3 * math.sin(lat) * (m1 * math.sin(lon) - m2 * math.cos(lon))
    dn = -9e-3 * math.cos(2 * lat) * (m1 * math.cos(lon) + m2 * math.sin(lon))
    du = -33e-3 * math.sin(2 * lat) * (m1 * math.cos(lon) + m2 * math.sin(lon))
    return de * e + dn * n + du * u


def ecef(lat, lon, h):
    a, e2 = 6378137.0, 0.0066943799901413165
    lat, lon = lat * D2R, lon * D2R
    v = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
    return np.array([(v + h) * math.cos(lat) * math.cos(lon), (v + h) * math.cos(lat) * math.sin(lon),
                     (v * (1 - e2) + h) * math.sin(lat)])


SITES = [ecef(35.71, 139.76, 40.0), ecef(0.0, 30.0, 10.0), ecef(70.2, -20.5, 300.0),
         ecef(-33.87, 151.21, 60.0), ecef(24.3, 123.9, 5.0)]
EPOCHS = [((1995, 6, 1, 3, 0, 0.0), 0.05, 0.42, 0.31),
          ((2005, 2, 17, 18, 45, 12.5), 0.03, 0.38, -0.6),
          ((2009, 12, 31, 22, 0, 0.0), 0.11, 0.25, 0.1),   # just before the mean-pole switch
          ((2010, 1, 1, 2, 0, 0.0), 0.11, 0.25, 0.1),      # just after it
          ((2024, 3, 10, 7, 30, 0.0), 0.12, 0.31, 0.02),
          ((2037, 9, 23, 12, 0, 30.0), 0.2, 0.35, -0.2)]


def blq_values(k):
    rng = np.random.default_rng(k)
    vals = []
    for _ in range(11):
        vals += list(rng.uniform(0.0, 0.03, 3)) + list(rng.uniform(-180.0, 180.0, 3))
    return vals


def tide_req(epoch, r, model, xp, yp, dut1, blq=None):
    words = ["tidedisp", *epoch, *[float(x) for x in r], model, xp * AS2R, yp * AS2R, dut1]
    if blq is not None:
        words += [float(x) for x in blq]
    return req(*words)


class ChiSquareTest(unittest.TestCase):
    def test_each_stored_quantile_is_scipys_to_its_digits(self):
        got = run_probe(["chisq"])[0]
        self.assertEqual(len(got), 100)
        for n, value in enumerate(got, start=1):
            self.assertEqual("%.1f" % value, "%.1f" % chi2.ppf(0.999, n), msg=f"{n} degrees of freedom")
        self.assertEqual(got[:3], [10.8, 13.8, 16.3])


class TideTest(unittest.TestCase):
    def cases(self):
        for epoch, xp, yp, dut1 in EPOCHS:
            for r in SITES:
                yield epoch, xp, yp, dut1, r

    def test_solid_tide_on_erfa_sun_and_moon(self):
        reqs, wants, tolerances = [], [], []
        for epoch, xp, yp, dut1, r in self.cases():
            sun, moon, gmst = sun_moon_gmst(epoch, xp * AS2R, yp * AS2R, dut1)
            reqs.append(tide_req(epoch, r, 1, xp, yp, dut1))
            wants.append(solid(r, sun, moon, gmst))
            tolerances.append(solid_tolerance(epoch[0]))
        for g, w, tol, req_text in zip(run_probe(reqs), wants, tolerances, reqs):
            self.assertLess(np.linalg.norm(np.array(g) - w), tol, msg=req_text)

    def test_solid_tide_formulas_on_the_engines_sun_and_moon(self):
        # The same formulas on the engine's own Sun, Moon and sidereal time isolate the tide
        # model from the coarse body ephemeris.
        reqs, bodies = [], []
        for epoch, xp, yp, dut1, r in self.cases():
            reqs.append(tide_req(epoch, r, 1, xp, yp, dut1))
            bodies.append(req("sunmoon", *epoch, xp * AS2R, yp * AS2R, dut1))
        got = run_probe(reqs)
        sm = run_probe(bodies)
        for g, b, (epoch, _, _, _, r) in zip(got, sm, self.cases()):
            want = solid(r, np.array(b[0:3]), np.array(b[3:6]), b[6])
            np.testing.assert_allclose(g, want, atol=1e-7, err_msg=str(epoch))

    def test_permanent_tide_at_the_equator(self):
        r = ecef(0.0, 30.0, 0.0)
        for epoch, xp, yp, dut1 in EPOCHS:
            sm = run_probe([req("sunmoon", *epoch, xp * AS2R, yp * AS2R, dut1)])[0]
            got = np.array(run_probe([tide_req(epoch, r, 1, xp, yp, dut1)])[0])
            rest = solid(r, np.array(sm[0:3]), np.array(sm[3:6]), sm[6], permanent=False)
            _, _, e, n, u = site_frame(r)
            perm = got - rest
            self.assertAlmostEqual(float(perm @ u), -0.0598, delta=1e-7)
            self.assertAlmostEqual(float(perm @ n), 0.0, delta=1e-7)
            self.assertAlmostEqual(float(perm @ e), 0.0, delta=1e-7)

    def test_ocean_loading_and_pole_tide(self):
        # Model 2 with zero coefficients minus model 1 is the pole tide alone; model 2 with
        # coefficients minus model 2 without them is the loading alone.
        zero = [0.0] * 66
        reqs, wants = [], []
        for k, (epoch, xp, yp, dut1, r) in enumerate(self.cases()):
            blq = blq_values(k)
            ut1 = ut1_datetime(epoch, dut1)
            reqs += [tide_req(epoch, r, 1, xp, yp, dut1), tide_req(epoch, r, 2, xp, yp, dut1, zero),
                     tide_req(epoch, r, 2, xp, yp, dut1, blq)]
            wants.append((epoch, pole(r, xp * AS2R, yp * AS2R, ut1), ocean(r, blq, ut1)))
        got = run_probe(reqs)
        for i, (epoch, want_pole, want_ocean) in enumerate(wants):
            solid_only, with_pole, with_ocean = (np.array(g) for g in got[3 * i:3 * i + 3])
            np.testing.assert_allclose(with_pole - solid_only, want_pole, atol=1e-9, err_msg=str(epoch))
            np.testing.assert_allclose(with_ocean - with_pole, want_ocean, atol=1e-7, err_msg=str(epoch))

    def test_mean_pole_model_switches_at_3653_days(self):
        # Far from the switch the two mean-pole models differ by tens of milliarcseconds, which
        # the pole tide shows; each side must use its own model.
        r = ecef(45.0, 10.0, 0.0)
        for epoch in [(2001, 1, 1, 0, 0, 0.0), (2009, 12, 31, 23, 0, 0.0), (2010, 1, 2, 0, 0, 0.0),
                      (2030, 1, 1, 0, 0, 0.0)]:
            got = run_probe([tide_req(epoch, r, 1, 0.1, 0.3, 0.0), tide_req(epoch, r, 2, 0.1, 0.3, 0.0, [0.0] * 66)])
            want = pole(r, 0.1 * AS2R, 0.3 * AS2R, ut1_datetime(epoch, 0.0))
            np.testing.assert_allclose(np.array(got[1]) - np.array(got[0]), want, atol=1e-9, err_msg=str(epoch))

    def test_zero_models(self):
        r = SITES[0]
        for model in (0, 4, 7):
            self.assertEqual(run_probe([tide_req(EPOCHS[0][0], r, model, 0.1, 0.3, 0.0)])[0], [0.0, 0.0, 0.0])


# The engine's Sun and Moon come from a short series whose ecliptic coordinates of date are
# precessed once more as if they were of J2000, so their directions drift by 50.3"/year from 2000
# on (0.35 deg by 2025). Within six years of 2000 the tide agrees within 1 mm; later the Moon's
# drift alone moves it by up to 4 mm. The formulas themselves are checked on the engine's own
# bodies to 1e-7 m.
def solid_tolerance(year):
    return 0.001 if abs(year - 2000) <= 6 else 0.005


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
