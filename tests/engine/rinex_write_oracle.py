#!/usr/bin/python3
"""The engine's RINEX observation writer against a reader written here from the published
RINEX 2.11 and 3.04 definitions, which takes every field by its columns: header labels in
columns 61-80, type lists (2.11: I6 then 9(4X,A2); 3.xx: A1,2X,I3 then 13(1X,A3)), epoch
records, and observation fields F14.3 with the loss-of-lock digit and the strength digit.
The records the probe is asked to write are the truth.

Usage: rinex_write_oracle.py ENGINE_PROBE [unittest arguments]. Commands in probe_rinex_write.cpp.
"""

import os
import subprocess
import sys
import tempfile
import unittest

PROBE = ""
SYS_GPS, SYS_GAL, SYS_QZS = 1, 8, 16


def probe(command):
    out = subprocess.run([PROBE], input=command + "\n", capture_output=True, text=True, check=True).stdout
    return out.strip()


def field(line, first, last):
    """Columns first..last (counted from 1) of a line, blank-padded."""
    return line[first - 1:last].ljust(last - first + 1)


def number(text):
    return float(text) if text.strip() else None


def read_header(lines):
    header = {"types": {}, "labels": []}
    i = 0
    while True:
        line = lines[i]
        label = field(line, 61, 80).rstrip()
        header["labels"].append(label)
        assert len(line) == 80, repr(line)
        if label == "RINEX VERSION / TYPE":
            header["version"] = float(field(line, 1, 9))
        elif label == "# / TYPES OF OBSERV":
            if field(line, 1, 6).strip():
                n = int(field(line, 1, 6))
                header["types"]["*"] = []
            for k in range(9):
                t = field(line, 7 + 6 * k + 4, 7 + 6 * k + 5).strip()
                if t and len(header["types"]["*"]) < n:
                    header["types"]["*"].append(t)
        elif label == "SYS / # / OBS TYPES":
            if field(line, 1, 1).strip():
                sysl = field(line, 1, 1)
                n = int(field(line, 4, 6))
                header["types"][sysl] = []
            for k in range(13):
                t = field(line, 7 + 4 * k + 1, 7 + 4 * k + 3).strip()
                if t and len(header["types"][sysl]) < n:
                    header["types"][sysl].append(t)
        i += 1
        if label == "END OF HEADER":
            return header, i


def obs_fields(text, n):
    """n fields of 16 columns: (value, lli, ssi)."""
    out = []
    for k in range(n):
        f = text[16 * k:16 * k + 16].ljust(16)
        out.append((number(f[0:14]), f[14].strip(), f[15].strip()))
    return out


def read_v2(lines, header):
    types = header["types"]["*"]
    epochs = []
    i = 0
    while i < len(lines):
        line = first = lines[i]
        sec = float(field(line, 16, 26))
        flag = int(field(line, 29, 29))
        ns = int(field(line, 30, 32))
        sats = []
        for k in range(ns):
            if k and k % 12 == 0:
                i += 1
                line = lines[i]
            col = 33 + 3 * (k % 12)
            sats.append(field(line, col, col + 2))
        i += 1
        epoch = {"hms": (int(field(first, 11, 12)), sec), "flag": flag, "sats": {}}
        for sat in sats:
            text = ""
            for _ in range((len(types) + 4) // 5):
                text += lines[i].ljust(80)[:80]
                i += 1
            epoch["sats"][sat] = dict(zip(types, obs_fields(text, len(types))))
        epochs.append(epoch)
    return epochs


def read_v3(lines, header):
    epochs = []
    i = 0
    while i < len(lines):
        line = lines[i]
        assert line[0] == ">", line
        epoch = {"hms": (int(field(line, 14, 15)), float(field(line, 19, 29))), "flag": int(field(line, 32, 32)),
                 "sats": {}}
        ns = int(field(line, 33, 35))
        i += 1
        for _ in range(ns):
            line = lines[i]
            sat = field(line, 1, 3)
            types = header["types"][sat[0]]
            epoch["sats"][sat] = dict(zip(types, obs_fields(line[3:], len(types))))
            i += 1
        epochs.append(epoch)
    return epochs


def read_file(path):
    with open(path) as f:
        lines = f.read().split("\n")
    assert lines[-1] == ""
    lines = lines[:-1]
    header, n = read_header(lines)
    body = lines[n:]
    return header, read_v3(body, header) if header["version"] >= 3 else read_v2(body, header)


# The scenario: two epochs, GPS with L1 C/A and L2 P(Y), Galileo E1 and E5a, QZSS L1 C/A.
RECORDS = [
    ("G01", 0, [("1C", 20000000.123, 105000000.456, -1234.5, 180, 1), ("2W", 20000005.5, 81818181.25, -961.75, 160, 0)]),
    ("E05", 0, [("1C", 23000000.5, 120866666.0, 450.25, 172, 0), ("5Q", 23000001.0, 90259000.5, 336.5, 168, 2)]),
    ("J01", 0, [("1C", 37000000.0, 194000000.0, 12.0, 150, 0)]),
    ("G01", 30, [("1C", 20000100.0, 105000525.5, -1234.0, 181, 0), ("2W", 0.0, 81818590.75, 0.0, 0, 0)]),
    ("J01", 30, [("1C", 37000001.0, 194000005.0, 12.5, 151, 0)]),
]
V3_TYPES = {"G": ["C1C", "L1C", "D1C", "S1C", "C2W", "L2W"], "E": ["C1C", "L1C", "S1C", "C5Q", "L5Q", "D5Q"],
            "J": ["C1C", "L1C", "D1C", "S1C"]}
V2_TYPES = ["C1", "L1", "D1", "S1", "P2", "L2", "C5", "L5"]


def record_arg(sat, sec, slots):
    return "%s@%g=%s" % (sat, sec, "|".join("%s,%.3f,%.3f,%.3f,%d,%d" % s for s in slots))


def expected_value(version, sat, slots, t):
    """What a reader of the published format must find in field t: (value, lli)."""
    for code, p, l, d, snr, lli in slots:
        if version >= 3:
            if t[1:] != code:
                continue
        else:
            # Version 2: C1 is L1 C/A (not for Galileo, whose C1 is any band-1 code), P2 is L2 P(Y),
            # otherwise the band digit decides.
            if t == "C1" and sat[0] != "E":
                if code != "1C":
                    continue
            elif t == "P2":
                if code not in ("2D", "2P", "2W", "2Y", "2N"):
                    continue
            elif code[0] != t[1]:
                continue
        letter = t[0]
        v = {"C": p, "P": p, "L": l, "D": d, "S": snr * 0.25}[letter]
        return (v if v != 0 else None, str(lli) if letter == "L" and lli else "")
    return (None, "")


class RinexWriterOracle(unittest.TestCase):
    def write(self, version, systems, types):
        path = os.path.join(self.dir.name, "out.rnx")
        type_list = ";".join("%s:%s" % (k, ",".join(v)) for k, v in types.items())
        result = probe("rinex_write_obs %s %.2f %d %s %s" % (path, version, systems, type_list,
                                                             " ".join(record_arg(*r) for r in RECORDS)))
        self.assertEqual(result, "1")
        return read_file(path)

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def check(self, version, header, epochs):
        self.assertEqual(header["version"], version)
        self.assertEqual(len(epochs), 2)
        for (sat, sec, slots) in RECORDS:
            epoch = epochs[0 if sec == 0 else 1]
            self.assertEqual(epoch["hms"], (0, float(sec % 60)))
            self.assertEqual(epoch["flag"], 0)
            wanted = sat if version >= 3 else sat[0] + ("%2d" % int(sat[1:]))
            self.assertIn(wanted, epoch["sats"])
            for t, (value, lli, ssi) in epoch["sats"][wanted].items():
                want, want_lli = expected_value(version, sat, slots, t)
                with self.subTest(version=version, sat=sat, sec=sec, type=t):
                    if want is None:
                        self.assertIsNone(value)
                    else:
                        self.assertAlmostEqual(value, want, places=3)
                    self.assertEqual(lli, want_lli)
                    self.assertEqual(ssi, "")

    def test_version_3(self):
        for version in (3.00, 3.01, 3.02):
            header, epochs = self.write(version, SYS_GPS | SYS_GAL | SYS_QZS, V3_TYPES)
            self.assertEqual(header["types"], V3_TYPES)
            self.assertEqual("SYS / PHASE SHIFT" in header["labels"], version >= 3.01)
            self.assertEqual("GLONASS COD/PHS/BIS" in header["labels"], version >= 3.02)
            self.check(version, header, epochs)

    def test_version_2(self):
        for version in (2.11, 2.12):
            header, epochs = self.write(version, SYS_GPS | SYS_GAL | SYS_QZS, {"G": V2_TYPES})
            self.assertEqual(header["types"], {"*": V2_TYPES})
            self.assertIn("WAVELENGTH FACT L1/2", header["labels"])
            self.check(version, header, epochs)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
