#!/usr/bin/python3
"""Antenna positions written in options files against PROJ's cct (proj-bin): a position given
as latitude, longitude (degrees) and height must load as the ECEF point that
`cct +proj=cart +ellps=WGS84` gives; one given as xyz loads unchanged; the other position types
leave the position alone and name its source.

Usage: options_oracle.py ENGINE_PROBE. All requests go to one run of the probe (commands in
probe_options.cpp).
"""

import os
import subprocess
import sys
import tempfile

POINTS = [  # latitude, longitude (degrees), height (m)
    (35.0, 139.0, 50.0),
    (-33.8688, 151.2093, 58.0),
    (89.9, -179.5, 1200.0),
    (0.0, 0.0, 0.0),
    (-45.25, -75.5, -30.0),
]
TYPES = {"single": 1, "posfile": 2, "rinexhead": 3, "rtcm": 4}


def cct(rows):
    text = "".join("%r %r %r 0\n" % (lon, lat, h) for lat, lon, h in rows)
    out = subprocess.run(["cct", "-d", "12", "+proj=cart", "+ellps=WGS84"], input=text, capture_output=True,
                         text=True, timeout=60, check=True).stdout
    return [[float(t) for t in line.split()[:3]] for line in out.splitlines() if line.strip()]


def main():
    probe = sys.argv[1]
    want = cct(POINTS)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        requests, checks = [], []
        for i, ((lat, lon, h), xyz) in enumerate(zip(POINTS, want)):
            # The rover as llh; the base as xyz of the same point, then one of the other types.
            kind = list(TYPES)[i % len(TYPES)]
            path = os.path.join(tmp, "p%d.conf" % i)
            with open(path, "w") as f:
                f.write("ant1-postype       =llh\nant1-pos1 =%r\nant1-pos2=%r\nant1-pos3=%r\n" % (lat, lon, h))
                f.write("ant2-postype=xyz\nant2-pos1=%r\nant2-pos2=%r\nant2-pos3=%r\n" % tuple(xyz))
            requests.append("options_positions " + path)
            checks.append((xyz, 0, xyz, 0))
            path2 = os.path.join(tmp, "q%d.conf" % i)
            with open(path2, "w") as f:
                f.write("ant1-postype=%s\nant1-pos1=%r\nant2-postype=%s\n" % (kind, lat, kind))
            requests.append("options_positions " + path2)
            checks.append(([0, 0, 0], TYPES[kind], [0, 0, 0], TYPES[kind]))
        out = subprocess.run([probe], input="\n".join(requests) + "\n", capture_output=True, text=True,
                             timeout=60, check=True).stdout.splitlines()
        assert len(out) == len(requests), out
        for req, line, (ru, su, rb, sb) in zip(requests, out, checks):
            v = line.split()
            got_ru, got_rb = [float(t) for t in v[0:3]], [float(t) for t in v[4:7]]
            err = max(abs(a - b) for a, b in zip(got_ru + got_rb, ru + rb))
            if err > 1e-6 or int(v[3]) != su or int(v[7]) != sb:
                failures += 1
                print("MISMATCH %s: probe %s, want %s %d %s %d" % (req, line, ru, su, rb, sb))
    print("options positions: %d files, %d mismatches" % (len(requests), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
