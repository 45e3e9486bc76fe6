"""rtcm-decode on a real RTCM 3 capture (testdata/rtcm3.log, the RTCM 3 standard's example frames
of 1029 and 1005; see testdata/COPYING), checked against gpsd's reading of the same bytes (the
values gpsd decoded from the capture, written out below)."""

import math
import os
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.environ.get("RTCM_DECODE", os.path.join(HERE, "..", "build", "bench", "rtcm-decode"))

with open(os.path.join(HERE, "testdata", "rtcm3.log"), "rb") as f:
    CAPTURE = f.read()
FRAME_1005 = CAPTURE.index(bytes([0xD3, 0x00, 0x13]))

# gpsd's reading of the 1005 frame: station 2003, ECEF metres.
GPSD_1005 = {"station_id": 2003, "x": 1114104.5999, "y": -4850729.7108, "z": 3975521.4643}


def run(stream, *args):
    p = subprocess.run([PROGRAM, *args], input=stream, capture_output=True, timeout=30)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def ecef_to_lla(x, y, z):
    """WGS 84 latitude and longitude in degrees and ellipsoidal height, by fixed-point iteration."""
    a, f = 6378137.0, 1 / 298.257223563
    e2 = f * (2 - f)
    lon = math.atan2(y, x)
    p = math.hypot(x, y)
    lat = math.atan2(z, p * (1 - e2))
    for _ in range(20):
        n = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
        h = p / math.cos(lat) - n
        lat = math.atan2(z, p * (1 - e2 * n / (n + h)))
    n = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
    return math.degrees(lat), math.degrees(lon), p / math.cos(lat) - n


class RtcmDecodeTest(unittest.TestCase):
    def test_capture_summaries_agree_with_gpsd(self):
        code, out, err = run(CAPTURE)
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 2, out)
        # 1029 (a text message) has no decoder here: its summary names it and it counts as an error.
        self.assertEqual(lines[0], "RTCM 1029(039): --:--:--.-- Unknown (1029)")
        self.assertTrue(lines[1].startswith("RTCM 1005(019): Station %d, " % GPSD_1005["station_id"]), lines[1])
        fields = dict(part.split("=") for part in lines[1].split(", ")[1:])
        lat, lon, alt = ecef_to_lla(GPSD_1005["x"], GPSD_1005["y"], GPSD_1005["z"])
        self.assertAlmostEqual(float(fields["Lat"]), lat, places=7)
        self.assertAlmostEqual(float(fields["Lon"]), lon, places=7)
        self.assertAlmostEqual(float(fields["Alt"]), alt, places=3)
        self.assertEqual(err, "frames 2 errors 1 1005:1 1029:1\n")

    def test_streams(self):
        damaged = bytearray(CAPTURE)
        damaged[FRAME_1005 + 10] ^= 0x01
        cases = [
            # name, stream, arguments, stdout lines, stderr
            ("quiet", CAPTURE, ["-q"], 0, "frames 2 errors 1 1005:1 1029:1\n"),
            ("cut inside the last frame", CAPTURE[: FRAME_1005 + 12], [], 1, "frames 1 errors 1 1029:1\n"),
            ("damaged frame dropped by its CRC", bytes(damaged), [], 1, "frames 1 errors 1 1029:1\n"),
            ("the 1005 frame alone, three times", CAPTURE[FRAME_1005:] * 3, [], 3, "frames 3 errors 0 1005:3\n"),
            ("empty payload header", bytes([0xD3, 0x00, 0x00]), [], 0, "frames 0 errors 1\n"),
            ("nothing", b"", [], 0, "frames 0 errors 0\n"),
        ]
        for name, stream, args, nlines, want_err in cases:
            with self.subTest(name):
                code, out, err = run(stream, *args)
                self.assertEqual(code, 0, err)
                self.assertEqual(len(out.splitlines()), nlines, out)
                self.assertEqual(err, want_err)

    def test_usage_error(self):
        code, out, err = run(b"", "-x")
        self.assertEqual(code, 2)
        self.assertEqual(out, "")
        self.assertIn("usage: rtcm-decode", err)


if __name__ == "__main__":
    unittest.main()
