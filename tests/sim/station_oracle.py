#!/usr/bin/python3
"""Checks from outside that the simulated receiver's station record stands under its own sky.

korvane-sim runs with each way of sending NMEA beside its 1005 station record. gpsd's gpsdecode (an
independent decoder) reads the station's ECEF position from the RTCM 3 frames; the GGA fixes are read
here (latitude, longitude, and altitude plus geoid separation: the height above the ellipsoid), and
PROJ turns each into ECEF. The station must stand where the receiver's fixes are: the nearest fix
within half a metre of it, and none farther than the sky's wander of a few metres (twelve fixes take
in all its kinds: fixed, float and single).

Usage: station_oracle.py KORVANE_SIM
"""
import json
import math
import re
import select
import socket
import subprocess
import sys
import time

from pyproj import Transformer

# WGS 84 geographic 3D (latitude, longitude, ellipsoidal height) to WGS 84 geocentric.
TO_ECEF = Transformer.from_crs("EPSG:4979", "EPSG:4978", always_xy=True)
TO_GEODETIC = Transformer.from_crs("EPSG:4978", "EPSG:4979", always_xy=True)
NEAREST_M = 0.5
FARTHEST_M = 5.0
CASES = [
    ["--nmea-ms", "100", "--rtcm-ms", "100"],
    ["--sky-ms", "100", "--rtcm-ms", "100"],
    ["--nmea-ms", "100", "--sky-ms", "100", "--rtcm-ms", "300"],
]
GGA = re.compile(rb"\$G[A-Z]GGA,[^,]*,(\d\d)(\d\d\.\d+),([NS]),(\d\d\d)(\d\d\.\d+),([EW]),\d,\d*,[^,]*,"
                 rb"(-?[\d.]+),M,(-?[\d.]+),M,")


def fixes_in(data):
    """(longitude, latitude, ellipsoidal height) of every GGA in `data`."""
    out = []
    for m in GGA.finditer(data):
        lat = (int(m[1]) + float(m[2]) / 60) * (1 if m[3] == b"N" else -1)
        lon = (int(m[4]) + float(m[5]) / 60) * (1 if m[6] == b"E" else -1)
        out.append((lon, lat, float(m[7]) + float(m[8])))
    return out


def stations_in(data):
    """The ECEF positions of every 1005 station record in `data`, as gpsdecode reads them."""
    out = subprocess.run(["gpsdecode", "-j"], input=data, capture_output=True, check=True).stdout.decode()
    rows = [json.loads(line) for line in out.splitlines() if line.strip()]
    return [(r["x"], r["y"], r["z"]) for r in rows if r.get("class") == "RTCM3" and r.get("type") == 1005]


def heard(sim, args, fixes=12, stations=3, limit_s=30.0):
    """What korvane-sim sends with `args`, at least `fixes` GGA and `stations` 1005 or all of `limit_s`."""
    proc = subprocess.Popen([sim, "--tcp"] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        line = proc.stdout.readline().decode().strip()
        if not line.startswith("SIM_ADDR="):
            raise AssertionError("korvane-sim said %r" % line)
        host, port = line[len("SIM_ADDR="):].rsplit(":", 1)
        data = b""
        with socket.create_connection((host, int(port)), timeout=5) as s:
            end = time.monotonic() + limit_s
            while time.monotonic() < end:
                if select.select([s], [], [], 0.2)[0]:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                # A 1005 frame begins D3 00 13 (19 bytes) 3E D (message 1005) 0 (station 100 begins 0).
                if len(fixes_in(data)) >= fixes and data.count(b"\xd3\x00\x13\x3e\xd0") >= stations:
                    break
        return fixes_in(data), stations_in(data)
    finally:
        proc.kill()
        proc.wait()


def main():
    sim = sys.argv[1]
    failures = 0
    for args in CASES:
        name = " ".join(args)
        fixes, stations = heard(sim, args)
        if len(fixes) < 12 or len(stations) < 3:
            print("FAIL %s: heard %d fixes and %d station records" % (name, len(fixes), len(stations)))
            failures += 1
            continue
        if len(set(stations)) != 1:
            print("FAIL %s: the station moves: %s" % (name, sorted(set(stations))))
            failures += 1
            continue
        station = stations[0]
        distances = [math.dist(TO_ECEF.transform(*fix), station) for fix in fixes]
        lon, lat, h = TO_GEODETIC.transform(*station)
        ok = min(distances) <= NEAREST_M and max(distances) <= FARTHEST_M
        print("%s %s: %d fixes; station %.4f %.4f %.4f (%.7f N %.7f E, %.3f m); fixes %.3f to %.3f m from it"
              % ("ok  " if ok else "FAIL", name, len(fixes), *station, lat, lon, h, min(distances),
                 max(distances)))
        failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
