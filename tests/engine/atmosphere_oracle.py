#!/usr/bin/python3
"""The engine's atmosphere models and SBAS corrections against independent implementations:
the broadcast ionosphere of IS-GPS-200 (numpy), Saastamoinen's zenith delays with a standard
atmosphere, the RTCA MOPS (DO-229) meteorological table, zenith delays, SBAS troposphere,
UDRE/GIVE tables, degradation factors and IGP bands, and Niell's (1996) mapping functions.
SBAS messages are written bit by bit here from the message layouts and sealed with crcmod's
CRC-24Q.

Usage: atmosphere_oracle.py ENGINE_PROBE [unittest arguments]. Commands in probe_atmosphere.cpp.
"""

import math
import subprocess
import sys
import unittest

import crcmod
import numpy as np

PROBE = ""
C = 299792458.0
D2R = math.pi / 180.0
WEEK = 2300
# 2024-02-04 00:00 GPS is the start of week 2299 + 7 days; day-of-year offsets below are computed.
GPS_EPOCH_DAYS = 3657  # 1970-01-01 to 1980-01-06


def run_probe(requests):
    out = subprocess.run([PROBE], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         timeout=60, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == len(requests), out[:500]
    return lines


def floats(line):
    return [float(x) for x in line.split()]


def day_of_year(week, tow):
    """Fractional day of year (1.0 at 1 January 00:00) of a GPS week and time of week."""
    import datetime
    t = datetime.datetime(1980, 1, 6) + datetime.timedelta(weeks=week, seconds=tow)
    start = datetime.datetime(t.year, 1, 1)
    return (t - start).total_seconds() / 86400.0 + 1.0


# ---- IS-GPS-200 broadcast ionosphere -------------------------------------------------------

DEFAULT_ION = [1.118e-08, -7.451e-09, -5.961e-08, 1.192e-07, 1.167e5, -2.294e5, -1.311e5, 1.049e6]


def klobuchar(tow, ion, lat, lon, h, az, el):
    if not np.any(ion):
        ion = DEFAULT_ION
    if h < -1e3 or el <= 0:
        return 0.0
    E = el / math.pi  # semicircles
    psi = 0.0137 / (E + 0.11) - 0.022
    phi_i = lat / math.pi + psi * math.cos(az)
    phi_i = min(max(phi_i, -0.416), 0.416)
    lam_i = lon / math.pi + psi * math.sin(az) / math.cos(phi_i * math.pi)
    phi_m = phi_i + 0.064 * math.cos((lam_i - 1.617) * math.pi)
    t = (4.32e4 * lam_i + tow) % 86400.0
    F = 1.0 + 16.0 * (0.53 - E) ** 3
    amp = max(sum(ion[n] * phi_m ** n for n in range(4)), 0.0)
    per = max(sum(ion[4 + n] * phi_m ** n for n in range(4)), 72000.0)
    x = 2.0 * math.pi * (t - 50400.0) / per
    if abs(x) < 1.57:
        return C * F * (5e-9 + amp * (1.0 - x * x / 2.0 + x ** 4 / 24.0))
    return C * F * 5e-9


# ---- Saastamoinen, MOPS, Niell --------------------------------------------------------------

def saastamoinen(lat, h, el, humi):
    if h < -100.0 or h > 1e4 or el <= 0:
        return 0.0
    h = max(h, 0.0)
    p = 1013.25 * (1.0 - 2.2557e-5 * h) ** 5.2568
    t = 15.0 - 6.5e-3 * h + 273.16
    e = 6.108 * humi * math.exp((17.15 * t - 4684.0) / (t - 38.45))
    z = math.pi / 2.0 - el
    return (0.0022768 * p / (1.0 - 0.00266 * math.cos(2.0 * lat) - 0.00028 * h / 1e3) / math.cos(z)
            + 0.002277 * (1255.0 / t + 0.05) * e / math.cos(z))


# DO-229 Table A-2: latitude, then P0 (hPa), T0 (K), e0 (hPa), beta0 (K/m), lambda0; seasonal the same.
MOPS_AVG = {15: (1013.25, 299.65, 26.31, 6.30e-3, 2.77), 30: (1017.25, 294.15, 21.79, 6.05e-3, 3.15),
            45: (1015.75, 283.15, 11.66, 5.58e-3, 2.57), 60: (1011.75, 272.15, 6.78, 5.39e-3, 1.81),
            75: (1013.00, 263.65, 4.11, 4.53e-3, 1.55)}
MOPS_SEA = {15: (0.0, 0.0, 0.0, 0.0, 0.0), 30: (-3.75, 7.0, 8.85, 0.25e-3, 0.33),
            45: (-2.25, 11.0, 7.24, 0.32e-3, 0.46), 60: (-1.75, 15.0, 5.36, 0.81e-3, 0.74),
            75: (-0.50, 14.5, 3.39, 0.62e-3, 0.30)}


def mops_row(table, latd):
    lats = sorted(table)
    if latd <= lats[0]:
        return np.array(table[lats[0]])
    if latd >= lats[-1]:
        return np.array(table[lats[-1]])
    for lo, hi in zip(lats, lats[1:]):
        if lo <= latd <= hi:
            a = (latd - lo) / (hi - lo)
            return np.array(table[lo]) * (1 - a) + np.array(table[hi]) * a


def mops_met(latd, doy, dmin=28.0):
    return mops_row(MOPS_AVG, latd) - mops_row(MOPS_SEA, latd) * math.cos(2 * math.pi * (doy - dmin) / 365.25)


def mops_zenith(lat, hgt, geoid, doy):
    p0, t0, e0, beta, lam = mops_met(lat / D2R, doy)
    g, rd = 9.80665, 287.0537625
    dh = hgt - geoid
    t = t0 - beta * dh
    zhd = 1e-3 * 2.2768 * p0 * (1 - beta * dh / t0) ** (g / (rd * beta)) / (
        1 - 0.00266 * math.cos(2 * lat) - 2.8e-7 * hgt)
    es = 6.11 * (t / 273.15) ** -5.3 * math.exp(25.2 * (t - 273.15) / t)
    zwd = 1e-3 * 2.2768 * (1255 / t + 0.05) * min(es, e0 * (1 - beta * dh / t0) ** ((lam + 1) * g / (rd * beta)))
    return zhd, zwd


def sbas_trop(lat, h, el, doy):
    if h < -100 or h > 1e4 or el <= 0:
        return 0.0, 0.0
    p, t, e, beta, lam = mops_met(abs(lat) / D2R, doy, 28.0 if lat >= 0 else 211.0)
    k1, k2, rd, gm, g = 77.604, 382000.0, 287.054, 9.784, 9.80665
    zh = 1e-6 * k1 * rd * p / gm * (1 - beta * h / t) ** (g / (rd * beta))
    zw = 1e-6 * k2 * rd / (gm * (lam + 1) - beta * rd) * e / t * (1 - beta * h / t) ** ((lam + 1) * g / (rd * beta) - 1)
    m = 1.001 / math.sqrt(0.002001 + math.sin(el) ** 2)
    return (zh + zw) * m, 0.12 ** 2 * m * m


# Niell (1996), Table 3: hydrostatic a, b, c averages and amplitudes, wet a, b, c; per latitude.
NIELL_LATS = [15, 30, 45, 60, 75]
NIELL_HA = [(1.2769934e-3, 2.9153695e-3, 62.610505e-3), (1.2683230e-3, 2.9152299e-3, 62.837393e-3),
            (1.2465397e-3, 2.9288445e-3, 63.721774e-3), (1.2196049e-3, 2.9022565e-3, 63.824265e-3),
            (1.2045996e-3, 2.9024912e-3, 64.258455e-3)]
NIELL_HAMP = [(0.0, 0.0, 0.0), (1.2709626e-5, 2.1414979e-5, 9.0128400e-5),
              (2.6523662e-5, 3.0160779e-5, 4.3497037e-5), (3.4000452e-5, 7.2562722e-5, 84.795348e-5),
              (4.1202191e-5, 11.723375e-5, 170.37206e-5)]
NIELL_W = [(5.8021897e-4, 1.4275268e-3, 4.3472961e-2), (5.6794847e-4, 1.5138625e-3, 4.6729510e-2),
           (5.8118019e-4, 1.4572752e-3, 4.3908931e-2), (5.9727542e-4, 1.5007428e-3, 4.4626982e-2),
           (6.1641693e-4, 1.7599082e-3, 5.4736038e-2)]


def marini(el, a, b, c):
    s = math.sin(el)
    return (1 + a / (1 + b / (1 + c))) / (s + a / (s + b / (s + c)))


def niell(doy, lat, h, el):
    if el <= 0:
        return 0.0, 0.0
    y = (doy - 28.0) / 365.25 + (0.5 if lat < 0 else 0.0)
    cosy = math.cos(2 * math.pi * y)
    latd = abs(lat / D2R)
    coef = lambda rows: np.array([np.interp(latd, NIELL_LATS, [r[i] for r in rows]) for i in range(3)])
    ah = coef(NIELL_HA) - coef(NIELL_HAMP) * cosy
    aw = coef(NIELL_W)
    dm = (1 / math.sin(el) - marini(el, 2.53e-5, 5.49e-3, 1.14e-3)) * h / 1e3
    return marini(el, *ah) + dm, marini(el, *aw)


class Models(unittest.TestCase):
    def test_klobuchar(self):
        ions = [[1.1176e-08, 7.4506e-09, -5.9605e-08, -5.9605e-08, 9.0112e4, 1.6384e4, -1.9661e5, -6.5536e4],
                [2.0e-08, 0.0, -1.2e-07, 0.0, 1.4e5, 0.0, -3.3e5, 1.9e5], [0.0] * 8]
        cases = []
        for ion in ions:
            for lat in (-80.0, -35.0, 0.0, 36.1, 78.0):
                for lon in (-170.0, 0.0, 139.7):
                    for az in (0.0, 1.3, 3.5, 5.9):
                        for el in (0.05, 0.4, 1.2, math.pi / 2):
                            for tow in (1000.0, 50400.0, 140000.0, 300000.0):
                                cases.append((tow, ion, lat * D2R, lon * D2R, 50.0, az, el))
        cases.append((3600.0, ions[0], 0.6, 2.4, 0.0, 1.0, 0.0))      # elevation 0
        cases.append((3600.0, ions[0], 0.6, 2.4, -1001.0, 1.0, 0.5))  # below -1000 m
        reqs = ["klobuchar %d %r %s %r %r %r %r %r" % (WEEK, c[0], " ".join(repr(v) for v in c[1]), *c[2:])
                for c in cases]
        for c, line in zip(cases, run_probe(reqs)):
            want = klobuchar(c[0], c[1], *c[2:])
            self.assertAlmostEqual(float(line), want, delta=1e-9 + 1e-12 * abs(want), msg=str(c))
        self.assertEqual(float(run_probe([reqs[-2]])[0]), 0.0)
        # Zero parameters are the defaults; at night only the constant 5 ns remains.
        zero = run_probe(["klobuchar %d 3600 %s 0.6 2.4 10 1 0.5" % (WEEK, " ".join(["0"] * 8)),
                          "klobuchar %d 3600 %s 0.6 2.4 10 1 0.5" % (WEEK, " ".join(map(repr, DEFAULT_ION)))])
        self.assertEqual(zero[0], zero[1])
        night = klobuchar(0.0, ions[0], 0.6, 0.0, 0.0, 0.0, 0.5)
        self.assertAlmostEqual(night, C * (1 + 16 * (0.53 - 0.5 / math.pi) ** 3) * 5e-9, delta=1e-12)

    def test_mapping_and_pierce_point(self):
        lines = run_probe(["ionmapf 0.6 2.4 0 0 %r" % (math.pi / 2), "ionmapf 0.6 2.4 400000 0 0.1",
                           "ionmapf 0.6 2.4 100 0 0.3", "pierce 0.6 2.4 100 1.0 0.3 6378.1363 350",
                           "pierce 1.35 0.2 0 0.1 0.2 6371 450"])
        self.assertEqual(float(lines[0]), 1.0)
        self.assertEqual(float(lines[1]), 1.0)
        want = 1 / math.cos(math.asin((6378137.0 + 100) / 6728137.0 * math.sin(math.pi / 2 - 0.3)))
        self.assertAlmostEqual(float(lines[2]), want, delta=1e-12)
        for (lat, lon, h, az, el, re, hion), line in zip(
                [(0.6, 2.4, 100, 1.0, 0.3, 6378.1363, 350), (1.35, 0.2, 0, 0.1, 0.2, 6371, 450)], lines[3:]):
            # Spherical triangle receiver - Earth centre - pierce point.
            rp = (re + min(h / 1e3, hion)) / (re + hion) * math.cos(el)
            ap = math.pi / 2 - el - math.asin(rp)
            plat = math.asin(math.sin(lat) * math.cos(ap) + math.cos(lat) * math.sin(ap) * math.cos(az))
            over_pole = lat > 70 * D2R and math.tan(ap) * math.cos(az) > math.tan(math.pi / 2 - lat)
            dlon = math.asin(math.sin(ap) * math.sin(az) / math.cos(plat))
            plon = lon + (math.pi - dlon if over_pole else dlon)
            np.testing.assert_allclose(floats(line), [1 / math.sqrt(1 - rp * rp), plat, plon, hion], rtol=1e-13)

    def test_saastamoinen(self):
        cases = [(lat * D2R, h, el, humi) for lat in (-60.0, 0.0, 35.7) for h in (-100.0, -50.0, 0.0, 40.0, 2500.0, 10000.0)
                 for el in (0.1, 0.7, math.pi / 2) for humi in (0.0, 0.7)]
        cases += [(0.6, 10001.0, 0.5, 0.7), (0.6, -101.0, 0.5, 0.7), (0.6, 100.0, 0.0, 0.7)]
        reqs = ["saast %d 0 %r 2.4 %r 0 %r %r" % (WEEK, lat, h, el, humi) for lat, h, el, humi in cases]
        for c, line in zip(cases, run_probe(reqs)):
            self.assertAlmostEqual(float(line), saastamoinen(*c), delta=1e-12, msg=str(c))
        # A height just below sea level is taken as sea level.
        a, b = run_probe(["saast %d 0 0.6 2.4 -50 0 0.5 0.7" % WEEK, "saast %d 0 0.6 2.4 0 0 0.5 0.7" % WEEK])
        self.assertEqual(a, b)

    def test_mops(self):
        cases = [(15.0, 28.0), (37.5, 28.0), (75.0, 28.0), (37.5, 200.3), (80.0, 100.0), (5.0, 10.0), (52.0, 300.0),
                 (-45.0, 28.0), (-80.0, 150.0)]
        lines = run_probe(["mopsmet %r %r" % (lat * D2R, doy) for lat, doy in cases])
        for (lat, doy), line in zip(cases, lines):
            v = floats(line)
            self.assertEqual(v[0], 0)
            # The latitude keeps its sign: every southern latitude takes the 15-degree row.
            np.testing.assert_allclose(v[1:], mops_met(lat, doy), rtol=1e-13, err_msg=str(lat))
        # 37.5 degrees on day 28: mean of the 30 and 45 rows, average minus seasonal.
        want = (np.array(MOPS_AVG[30]) - MOPS_SEA[30] + np.array(MOPS_AVG[45]) - MOPS_SEA[45]) / 2
        np.testing.assert_allclose(floats(lines[1])[1:], want, rtol=1e-13)

        zcases = [(36.0, 40.0, 38.5, 100000.0), (36.0, 2000.0, 38.5, 200000.0), (-30.0, 500.0, 20.0, 300000.0),
                  (70.0, 10.0, 30.0, 5000.0)]
        lines = run_probe(["mopstrop %d %r %r %r %r" % (WEEK, tow, lat * D2R, h, n) for lat, h, n, tow in zcases])
        for (lat, h, n, tow), line in zip(zcases, lines):
            v = floats(line)
            self.assertEqual(v[0], 0)
            np.testing.assert_allclose(v[1:], mops_zenith(lat * D2R, h, n, day_of_year(WEEK, tow)), rtol=1e-12)

    def test_niell_and_sbas_troposphere(self):
        cases = [(lat * D2R, h, el, tow) for lat in (-50.0, -10.0, 22.5, 36.0, 50.0, 80.0)
                 for h in (0.0, 1500.0) for el in (0.08, 0.5, 1.1) for tow in (0.0, 320000.0)]
        reqs = ["tropmapf %d %r %r 2.4 %r 0.3 %r" % (WEEK, tow, lat, h, el) for lat, h, el, tow in cases]
        for (lat, h, el, tow), line in zip(cases, run_probe(reqs)):
            np.testing.assert_allclose(floats(line), niell(day_of_year(WEEK, tow), lat, h, el), rtol=1e-12)
        edge = run_probe(["tropmapf %d 0 0.6 2.4 0 0 %r" % (WEEK, math.pi / 2), "tropmapf %d 0 0.6 2.4 20001 0 0.5" % WEEK,
                          "tropmapf %d 0 0.6 2.4 -1001 0 0.5" % WEEK, "tropmapf %d 0 0.6 2.4 0 0 0" % WEEK])
        np.testing.assert_allclose(floats(edge[0]), [1.0, 1.0], rtol=1e-15)
        for line in edge[1:]:
            self.assertEqual(floats(line), [0.0, 0.0])

        # Zenith delays are kept per position: the second case at a position reuses the first's.
        tcases = [(lat * D2R, h, el, tow) for lat, h in ((36.0, 40.0), (-33.9, 300.0), (62.0, 1200.0), (10.0, 9999.0))
                  for el, tow in ((0.2, 0.0), (1.0, 400000.0))]
        reqs = ["sbstrop %d %r %r 2.4 %r 0 %r" % (WEEK, tow, lat, h, el) for lat, h, el, tow in tcases]
        reqs += ["sbstrop %d 0 0.6 2.4 10001 0 0.5" % WEEK, "sbstrop %d 0 0.6 2.4 -101 0 0.5" % WEEK]
        lines = run_probe(reqs)
        first_doy = {}
        for (lat, h, el, tow), line in zip(tcases, lines):
            doy = first_doy.setdefault((lat, h), day_of_year(WEEK, tow))
            np.testing.assert_allclose(floats(line), sbas_trop(lat, h, el, doy), rtol=1e-12)
        self.assertEqual(floats(lines[-2]), [0.0, 0.0])
        self.assertEqual(floats(lines[-1]), [0.0, 0.0])


# ---- SBAS messages ---------------------------------------------------------------------------

CRC24Q = crcmod.mkCrcFun(0x1864CFB, initCrc=0, rev=False, xorOut=0)
PREAMBLE = 0x53
UDRE_VAR = [0.0520, 0.0924, 0.1444, 0.2830, 0.4678, 0.8315, 1.2992, 1.8709, 2.5465, 3.3260, 5.1968, 20.7870,
            230.9661, 2078.695]
GIVE_VAR = [0.0084, 0.0333, 0.0749, 0.1331, 0.2079, 0.2994, 0.4075, 0.5322, 0.6735, 0.8315, 1.1974, 1.8709,
            3.3260, 20.787, 187.0826]
DEGRADATION = [0.0058, 0.00005, 0.00009, 0.00012, 0.00015, 0.00020, 0.00030, 0.00045, 0.00060, 0.00090, 0.00150,
               0.00210, 0.00270, 0.00330, 0.00460, 0.00580]


class Message:
    """226 message bits: preamble, type, data."""

    def __init__(self, mtype):
        self.bits = [0] * 226
        self.put(0, 8, PREAMBLE)
        self.put(8, 6, mtype)

    def put(self, pos, length, value):
        value &= (1 << length) - 1
        for i in range(length):
            self.bits[pos + i] = (value >> (length - 1 - i)) & 1

    def msg_bytes(self):
        """29 bytes from bit 0; the last holds bits 224-225 in its top two bits."""
        bits = self.bits + [0] * 6
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, 232, 8))

    def words(self):
        aligned = [0] * 6 + self.bits
        crc = CRC24Q(bytes(int("".join(map(str, aligned[i:i + 8])), 2) for i in range(0, 232, 8)))
        body = self.msg_bytes()
        words = [int.from_bytes(body[i:i + 4], "big") for i in range(0, 28, 4)]
        words.append((self.bits[224] << 25) | (self.bits[225] << 24) | crc)
        return words


def igp_bands():
    """IGP positions of bands 0-10 in mask order, typed from the DO-229 band tables."""
    full = [-75, -65] + list(range(-55, 60, 5)) + [65, 75]
    cols = {"x1": full + [85], "x2": list(range(-55, 60, 5)), "x3": full, "x4": [-85] + full}
    bands = []
    for b in range(9):
        igps = []
        for c in range(8):
            lon = -180 + 40 * b + 5 * c
            kind = ("x2" if lon % 10 else "x1" if lon in (-180, -90, 0, 90) else "x4" if lon in (-140, -50, 40, 130)
                    else "x3")
            igps += [(lat, lon) for lat in cols[kind]]
        bands.append(igps)
    for sign, first85 in ((1, -180), (-1, -170)):
        igps = [(60 * sign, lon) for lon in range(-180, 180, 5)]
        for lat in (65, 70, 75):
            igps += [(lat * sign, lon) for lon in range(-180, 180, 10)]
        igps += [(85 * sign, lon) for lon in range(first85, 180, 30)]
        bands.append(igps)
    return bands


class Sbas(unittest.TestCase):
    T0 = 345600  # time of week of the messages (day 4 00:00)

    def update(self, msg, tow=None, prn=129, week=WEEK):
        return "sbsupdate %d %d %d %s" % (week, self.T0 if tow is None else tow, prn, msg.msg_bytes().hex())

    def test_frame_check(self):
        m = Message(26)
        for i in range(14, 221, 7):
            m.put(i, 3, i % 8)
        words = m.words()
        text = " ".join("%08x" % w for w in words)
        bad_words = list(words)
        bad_words[3] ^= 0x10
        bad = " ".join("%08x" % w for w in bad_words)
        bad_crc = " ".join("%08x" % w for w in words[:7] + [words[7] ^ 1])
        lines = run_probe(["sbsdecode %d 86400.004 131 %s" % (WEEK, text), "sbsdecode %d 0 131 %s" % (WEEK, bad),
                           "sbsdecode %d 0 131 %s" % (WEEK, bad_crc), "sbsdecode 0 0 131 %s" % text])
        self.assertEqual(lines[0], "1 %d 86400 %s" % (WEEK, m.msg_bytes().hex()))
        self.assertTrue(lines[1].startswith("0 "))
        self.assertTrue(lines[2].startswith("0 "))
        self.assertTrue(lines[3].startswith("0 "))

    def mask_message(self, prns, iodp):
        m = Message(1)
        for prn in prns:
            m.put(13 + prn, 1, 1)
        m.put(224, 2, iodp)
        return m

    def test_corrections(self):
        iodp = 2
        # GPS 1, 5, 7, 9-18, GLONASS slot 1 (mask bit 38) and QZSS 193: two blocks of the mask.
        prns = [1, 5, 7] + list(range(9, 19)) + [38, 193]
        mask = self.mask_message(prns, iodp)
        sats = [1, 5, 7] + list(range(9, 19)) + [0, 69]

        deg = Message(7)
        deg.put(14, 4, 3)   # system latency 3 s
        deg.put(18, 2, iodp)
        ai = [(i * 5) % 16 for i in range(len(prns))]
        for i, a in enumerate(ai):
            deg.put(22 + 4 * i, 4, a)

        def fast(mtype, prc, udre, iodf, p=iodp):
            m = Message(mtype)
            m.put(14, 2, iodf)
            m.put(16, 2, p)
            for k, (c, u) in enumerate(zip(prc, udre)):
                m.put(18 + 12 * k, 12, c)
                m.put(174 + 4 * k, 4, u)
            return m

        prc1 = [-2048, -5, 0, 17, 2047, 8, 9, 10, 11, 12, 13, 14, 15]
        prc2 = [-2040, -1, 4, 17, 2000, 8, 9, 10, 11, 12, 13, 14, 15]
        udre = [0, 3, 13, 14, 15, 1, 2, 3, 4, 5, 6, 7, 8]
        integrity = Message(6)
        for b, f in enumerate((1, 3, 0, 2)):
            integrity.put(14 + 2 * b, 2, f)
        new_udre = [(i + 6) % 16 for i in range(51)]
        for i, u in enumerate(new_udre):
            integrity.put(22 + 4 * i, 4, u)

        # Long-term corrections: a type 25 with two velocity-code-0 halves ...
        lt = Message(25)
        for half, p in enumerate((14, 120)):
            lt.put(p, 1, 0)
            for k, (n, iode, dx, dy, dz, af0) in enumerate(
                    [(1 + 2 * half, 40 + half, 12, -7, 255, -512), (2 + 2 * half, 50 + half, -256, 3, 0, 511)]):
                q = p + 1 + 51 * k
                m_fields = [(6, n), (8, iode), (9, dx), (9, dy), (9, dz), (10, af0)]
                for length, value in m_fields:
                    lt.put(q, length, value)
                    q += length
            lt.put(p + 103, 2, iodp)
        # ... and a type 24: six fast corrections of block 1 and a velocity-code-1 half for mask entry 5.
        mixed = Message(24)
        prc24 = [100, -100, 7, -7, 0, 2047]
        udre24 = [1, 2, 3, 4, 5, 6]
        for k in range(6):
            mixed.put(14 + 12 * k, 12, prc24[k])
            mixed.put(86 + 4 * k, 4, udre24[k])
        mixed.put(110, 2, iodp)
        mixed.put(112, 2, 1)  # block 1: mask entries 13-18 (only 13, 14 exist)
        mixed.put(114, 2, 3)
        lt1 = [(6, 5), (8, 77), (11, -1024), (11, 1023), (11, 5), (11, -3), (8, -128), (8, 127), (8, 1), (8, -2),
               (13, 5399)]  # t0 = 5399 * 16 s = 86384 s of day: the previous day
        q = 121
        mixed.put(120, 1, 1)
        for length, value in lt1:
            mixed.put(q, length, value)
            q += length
        mixed.put(120 + 104, 2, iodp)

        reqs = ["sbsclear", self.update(mask), self.update(deg), self.update(fast(2, prc1, udre, 1), tow=self.T0 - 10),
                self.update(fast(2, prc2, udre, 1)), self.update(fast(3, prc1, udre, 2)),
                self.update(fast(4, prc1, udre, 2, p=1)), self.update(integrity), self.update(lt),
                self.update(mixed), "sbsmask",
                self.update(fast(2, prc1, udre, 1), week=0)]
        lines = run_probe(reqs)
        self.assertEqual(lines[1:10], ["1", "7", "2", "2", "3", "-1", "6", "25", "24"])
        self.assertEqual(lines[11], "-1")
        head, *entries = lines[10].split(" | ")
        self.assertEqual(head, "%d %d 3" % (iodp, len(prns)))
        dt = 10.0
        for i, entry in enumerate(entries):
            v = entry.split()
            sat, eudre, eai, iodf = map(int, v[:4])
            prc, rrc, fdt, ft0 = map(float, v[4:8])
            self.assertEqual(sat, sats[i])
            self.assertEqual(eai, ai[i])
            if i < 13:
                want_prc = prc2[i] * 0.125
                self.assertEqual(prc, want_prc)
                self.assertEqual(iodf, 1)
                if ai[i]:
                    self.assertAlmostEqual(rrc, (prc2[i] - prc1[i]) * 0.125 / dt, delta=1e-12)
                    self.assertEqual(fdt, dt)
                else:
                    self.assertEqual((rrc, fdt), (0.0, 0.0))
                # Block 0 of the integrity message carries iodf 1: its UDREs replace those of type 2.
                self.assertEqual(eudre, new_udre[i] + 1)
            else:
                k = i - 13
                self.assertEqual(prc, prc24[k] * 0.125)
                self.assertEqual(iodf, 3)
                self.assertEqual(eudre, udre24[k] + 1)
                self.assertEqual(ft0, float(self.T0))
            iode = int(v[8])
            lcorr = list(map(float, v[9:]))
            halves = {1: (40, 12, -7, 255, -512), 2: (50, -256, 3, 0, 511), 3: (41, 12, -7, 255, -512),
                      4: (51, -256, 3, 0, 511)}
            if i + 1 in halves:
                e, dx, dy, dz, af0 = halves[i + 1]
                self.assertEqual(iode, e)
                self.assertEqual(lcorr, [dx * 0.125, dy * 0.125, dz * 0.125, 0, 0, 0, af0 * 2.0 ** -31, 0,
                                         float(self.T0)])
            elif i == 4:
                self.assertEqual(iode, 77)
                self.assertEqual(lcorr, [-1024 * 0.125, 1023 * 0.125, 5 * 0.125, -128 * 2.0 ** -11, 127 * 2.0 ** -11,
                                         1 * 2.0 ** -11, -3 * 2.0 ** -31, -2 * 2.0 ** -39, self.T0 - 16.0])

        # Satellite corrections: G05 is mask entry 1, so the type-25 correction for n = 2 is its own.
        tlat = 3
        cases = [(self.T0 + 30 - tlat, 1), (self.T0 + 30.001 - tlat, 0), (self.T0 - 30 - tlat, 1),
                 (self.T0 + 12.5, 1)]
        reqs = ["sbssatcorr %d %r G 5" % (WEEK, t) for t, _ in cases]
        reqs += ["sbssatcorr %d %r G 11" % (WEEK, self.T0 + 1.0), "sbssatcorr %d %r G 30" % (WEEK, self.T0)]
        lines = run_probe(["sbsclear", self.update(mask), self.update(deg), self.update(fast(2, prc2, udre, 1)),
                           self.update(lt)] + reqs)[5:]
        for (t, ok), line in zip(cases, lines):
            v = floats(line)
            self.assertEqual(int(v[0]), ok, msg=str(t))
            if not ok:
                continue
            tt = t - self.T0 + tlat
            want = [-256 * 0.125, 3 * 0.125, 0.0, 511 * 2.0 ** -31 + prc2[1] * 0.125 / C,
                    UDRE_VAR[udre[1]] + 0.5 * DEGRADATION[ai[1]] * tt * tt]
            np.testing.assert_allclose(v[1:], want, rtol=1e-12, atol=1e-15)
        # G11 (mask entry 5) has no long-term correction, G30 is not in the mask.
        self.assertEqual(int(floats(lines[4])[0]), 0)
        self.assertEqual(int(floats(lines[5])[0]), 0)

    def test_igp_bands_and_ionosphere(self):
        bands = igp_bands()
        reqs = ["sbsclear"]
        for b in range(11):
            m = Message(18)
            m.put(18, 4, b)
            m.put(22, 2, b % 4)
            for i in range(1, 202):
                m.put(23 + i, 1, 1)
            reqs.append(self.update(m))
            reqs.append("sbsband %d" % b)
        band11 = Message(18)
        band11.put(18, 4, 11)
        reqs.append(self.update(band11))
        lines = run_probe(reqs)
        for b in range(11):
            self.assertEqual(lines[1 + 2 * b], "18")
            head, *igps = lines[2 + 2 * b].split(" | ")
            self.assertEqual(head, "%d %d" % (b % 4, len(bands[b])))
            self.assertEqual([tuple(map(int, g.split()[:2])) for g in igps], bands[b], msg="band %d" % b)
        self.assertEqual(lines[-1], "-1")
        self.assertEqual([len(b) for b in bands], [201] * 8 + [200, 192, 192])

        # Japan: band 7 (100-135 E) holds 130, 135 E; band 8 holds 140 E. IGPs at 35/40 N.
        def igp_mask(band, wanted, iodi):
            m = Message(18)
            m.put(18, 4, band)
            m.put(22, 2, iodi)
            for i, g in enumerate(bands[band]):
                if g in wanted:
                    m.put(23 + i + 1, 1, 1)
            return m

        grid = {(35, 135): (40, 3), (40, 135): (60, 5), (35, 140): (80, 2), (40, 140): (511, 4)}

        def delays(band, iodi, tow, drop=()):
            igps = [g for g in bands[band] if g in grid]
            msgs = []
            m = Message(26)
            m.put(14, 4, band)
            m.put(18, 4, 0)
            m.put(217, 2, iodi)
            for k, g in enumerate(igps):
                d, give = grid[g]
                m.put(22 + 13 * k, 9, d)
                m.put(31 + 13 * k, 4, 15 if g in drop else give)
            msgs.append(self.update(m, tow=tow))
            return msgs

        lat, lon, h = 34.0 * D2R, 135.5 * D2R, 50.0
        az, el = 0.4, 0.9
        t = self.T0 + 60
        setup = ["sbsclear", self.update(igp_mask(7, grid, 1)), self.update(igp_mask(8, grid, 2))]
        setup += delays(7, 1, self.T0) + delays(8, 2, self.T0)
        bad_iodi = Message(26)
        bad_iodi.put(14, 4, 7)
        bad_iodi.put(217, 2, 3)
        setup.append(self.update(bad_iodi))
        q = "sbsioncorr %d %r %r %r %r %r %r" % (WEEK, t, lat, lon, h, az, el)
        lines = run_probe(setup + [q] + ["sbsioncorr %d %r 0.6 2.4 -101 0 0.5" % (WEEK, t)])
        self.assertEqual(lines[1:6], ["18", "18", "26", "26", "-1"])
        # Pierce point on a 350 km shell over a 6378.1363 km sphere.
        re, hion = 6378.1363, 350.0
        rp = (re + min(h / 1e3, hion)) / (re + hion) * math.cos(el)
        ap = math.pi / 2 - el - math.asin(rp)
        plat = math.asin(math.sin(lat) * math.cos(ap) + math.cos(lat) * math.sin(ap) * math.cos(az))
        plon = lon + math.asin(math.sin(ap) * math.sin(az) / math.cos(plat))
        fs = 1 / math.sqrt(1 - rp * rp)
        la, lo = plat / D2R, plon / D2R
        self.assertTrue(35 < la < 40 and 135 < lo < 140, (la, lo))
        x, y = (lo - 135) / 5, (la - 35) / 5
        corners = [((35, 135), (1 - x) * (1 - y)), ((35, 140), x * (1 - y)), ((40, 135), (1 - x) * y),
                   ((40, 140), x * y)]
        dion = fs * sum(w * (0.0 if grid[g][0] == 511 else grid[g][0] * 0.125) for g, w in corners)
        var = fs * fs * sum(w * GIVE_VAR[grid[g][1]] * 9e-8 * 60 for g, w in corners)  # grid holds GIVEIs
        v = floats(lines[6])
        self.assertEqual(v[0], 1)
        np.testing.assert_allclose(v[1:], [dion, var], rtol=1e-6)  # IGP delays are single precision
        self.assertEqual(floats(lines[7]), [1, 0, 0])

        # Three IGPs (the north-east one has GIVEI 15, not monitored): triangle with the right
        # angle at the south-west corner, inside when x + y <= 1.
        setup3 = ["sbsclear", self.update(igp_mask(7, grid, 1)), self.update(igp_mask(8, grid, 2))]
        setup3 += delays(7, 1, self.T0) + delays(8, 2, self.T0, drop=[(40, 140)])
        lines = run_probe(setup3 + [q])
        v = floats(lines[-1])
        if x + y <= 1:
            w = {(35, 135): 1 - x - y, (35, 140): x, (40, 135): y}
            dion3 = fs * sum(w[g] * grid[g][0] * 0.125 for g in w)
            self.assertEqual(v[0], 1)
            self.assertAlmostEqual(v[1], dion3, delta=1e-5)
        else:
            self.assertEqual(v[0], 0)
        # Two IGPs only: no correction.
        setup2 = ["sbsclear", self.update(igp_mask(7, grid, 1))] + delays(7, 1, self.T0)
        self.assertEqual(floats(run_probe(setup2 + [q])[-1])[0], 0)

    def test_geo_navigation_is_checked_not_kept(self):
        m = Message(9)
        lines = run_probe([self.update(m, prn=129), self.update(m, prn=12)])
        self.assertEqual(lines, ["9", "-1"])


if __name__ == "__main__":
    PROBE = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
