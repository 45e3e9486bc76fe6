#!/usr/bin/python3
"""The engine's RINEX readers against files from rinex_writer.py, an independent writer made
from the published RINEX 2.11 and 3.04 definitions. Expected records come from the writer's own
truth: which band fills which slot, the 0.25 dB-Hz signal strength unit, loss-of-lock bits,
the broadcast orbit fields in file order, URA and SISA indexes from the GPS and Galileo
interface documents.

Usage: rinex_oracle.py ENGINE_PROBE [unittest arguments]. Commands in probe_rinex.cpp.
"""

import math
import os
import subprocess
import sys
import tempfile
import unittest
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rinex_writer as rw  # noqa: E402

PROBE = ""

# Satellite numbering of the engine: GPS 1-32, Galileo 33-68, QZSS (PRN 193-205) 69-81.
def sat_index(sid):
    prn = int(sid[1:])
    return {"G": prn, "E": 32 + prn, "J": 68 + prn}.get(sid[0], 0)


# Which band fills slots 0, 1, 2 and with which code, per system and file version.
SLOTS = {
    "3.04": {"G": [("1", "1C"), ("2", "2W"), ("5", "5Q")], "E": [("1", "1C"), None, ("5", "5Q")],
             "J": [("1", "1C"), ("2", "2L"), ("5", "5Q")]},
    "2.11": {"G": [("1", "1C"), ("2", "2W"), ("5", "5X")], "E": [("1", "1X"), None, ("5", "5X")],
             "J": [("1", "1C"), ("2", None), ("5", "5X")]},
}

URA_M = [2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24.0, 48.0, 96.0, 192.0, 384.0, 768.0, 1536.0, 3072.0, 6144.0]


def ura_index(metres):
    for i, bound in enumerate(URA_M):
        if metres <= bound:
            return i
    return 15


def sisa_index(metres):
    cm = Fraction(str(metres)) * 100
    for n in range(0, 126):
        if n < 50:
            v = n
        elif n < 75:
            v = 50 + 2 * (n - 50)
        elif n < 100:
            v = 100 + 4 * (n - 75)
        else:
            v = 200 + 16 * (n - 100)
        if v >= cm:
            return n
    return 255


def probe(command):
    out = subprocess.run([PROBE], input=command + "\n", capture_output=True, text=True, check=True).stdout
    return out.strip()


def week_tow(t):
    return rw.gps_week_tow(t)


class Observations(unittest.TestCase):
    def check_file(self, version, writer, epochs, nsat):
        truth = rw.scenario(epochs, nsat, 30.0, seed=7)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "test.obs")
            writer(path, truth)
            out = probe("rinex_obs " + path)
        head, *records = out.split(";")
        expected = []
        for t, obs in truth:
            for sid, bands in obs.items():
                if sat_index(sid):
                    expected.append((t, sid, bands))
        self.assertEqual(head, "1 %d" % len(expected))
        for (t, sid, bands), rec in zip(expected, records):
            w = rec.split()
            self.assertEqual(int(w[0]), sat_index(sid))
            week, tow = week_tow(t)
            self.assertEqual(int(w[1]), week)
            self.assertAlmostEqual(float(w[2]), tow, places=6)
            for slot in range(3):
                code, p, l, lli, dop, snr = w[4 + slot * 6: 10 + slot * 6]
                m = SLOTS[version][sid[0]][slot]
                where = "%s %s slot %d at %s" % (version, sid, slot, t)
                if m is None:
                    self.assertEqual((code, float(p), float(l)), ("-", 0.0, 0.0), where)
                    continue
                band, want_code = m
                b = bands[band]
                if want_code is None:  # phase without a pseudorange on this band
                    self.assertEqual((code, float(p)), ("-", 0.0), where)
                else:
                    # RINEX 2: P1 is used only where C1 is blank; the writer always writes C1.
                    want_p = b["P"] if (version == "2.11" and band == "2") else b["C"]
                    self.assertEqual(code, want_code if want_p else "-", where)
                    self.assertAlmostEqual(float(p), want_p, delta=1e-9, msg=where)
                self.assertAlmostEqual(float(l), b["L"], delta=1e-9, msg=where)
                self.assertEqual(int(lli), b["lli"] & 3, where)
                self.assertAlmostEqual(float(dop), b["D"], delta=5e-4, msg=where)
                self.assertEqual(int(snr), int(math.floor(b["S"] * 4 + 0.5)), where)

    def test_rinex_304(self):
        self.check_file("3.04", rw.write_obs304, 20, 16)

    def test_rinex_211(self):
        self.check_file("2.11", rw.write_obs211, 20, 16)

    def test_options_select_systems(self):
        truth = rw.scenario(3, 9, 30.0, seed=3)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "test.obs")
            rw.write_obs304(path, truth)
            out = probe("rinex_obs %s -SYS=J" % path)
        records = out.split(";")[1:]
        self.assertEqual(len(records), 3 * 3)
        self.assertTrue(all(69 <= int(r.split()[0]) <= 81 for r in records))


def parsed(v):
    """The value as the file holds it (D19.12)."""
    return float(rw.d19(v).replace("D", "E"))


class Navigation(unittest.TestCase):
    def check_file(self, writer, systems):
        ephs = rw.ephemerides(seed=5)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "test.nav")
            writer(path, ephs)
            out = probe("rinex_nav " + path)
        head, *records = out.split(";")
        want = [(sid, toc, d) for sid, toc, d in ephs if sid[0] in systems]
        self.assertEqual(head, "1 %d" % len(want))
        for (sid, toc, d), rec in zip(want, records):
            w = rec.split()
            gal = sid[0] == "E"
            v = [parsed(x) for x in d]
            week = int(v[21])
            self.assertEqual(int(w[0]), sat_index(sid), sid)
            self.assertEqual(int(w[1]), int(v[3]), sid)  # IODE / IODnav
            self.assertEqual(int(w[2]), 0 if gal else int(v[26]), sid)
            self.assertEqual(int(w[3]), sisa_index(d[23]) if gal else ura_index(v[23]), sid)
            self.assertEqual(int(w[4]), int(v[24]), sid)
            self.assertEqual(int(w[5]), week, sid)
            self.assertEqual(int(w[6]), int(v[20]), sid)  # codes on L2 / data sources
            self.assertEqual(int(w[7]), 0 if gal else int(v[22]), sid)
            self.assertEqual((int(w[8]), float(w[9])), (week, v[11]), sid)
            self.assertEqual((int(w[10]), float(w[11])), week_tow(toc), sid)
            self.assertEqual((int(w[12]), float(w[13])), (week, v[27]), sid)
            nums = [float(x) for x in w[14:]]
            want_nums = [v[10] * v[10], v[8], v[15], v[13], v[17], v[6], v[5], v[18], v[19], v[16], v[4], v[7],
                         v[9], v[12], v[14], v[11], 0.0 if gal else v[28], v[0], v[1], v[2], v[25],
                         v[26] if gal else 0.0]
            self.assertEqual(nums, want_nums, sid)

    def test_rinex_304_mixed(self):
        self.check_file(rw.write_nav304, "GEJ")

    def test_rinex_211_gps(self):
        self.check_file(rw.write_nav211, "G")


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
