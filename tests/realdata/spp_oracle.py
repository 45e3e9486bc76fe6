#!/usr/bin/python3
"""An independent code-only point solution of a RINEX 3 recording, the yardstick of the engine's
single-point heights on the real recordings. It shares nothing with the engine: its own RINEX
readers and models, and the broadcast orbit and clock of the engine's independent orbit oracle
(tests/engine/ephemeris_oracle.py).

    spp_oracle.py OBS NAV [--mode sf|if-l2|if-l5] [--epochs N]

Prints one line per epoch with a solution: GPS seconds of week, ECEF x y z (m), ellipsoidal
height (m) and the number of satellites used. --epochs N reads only the first N epochs (0: all).

Each code is taken less its broadcast group delay against the clock its ephemeris gives: GPS and
QZSS refer their clock to L1 and L2 P(Y) (QZSS: L2C) with TGD, L1 lying TGD behind it, L2
gamma12 x TGD, and L5 taken as L1 (its own inter-signal correction needs the civil navigation
message); Galileo I/NAV refers its clock to E1 and E5b, E1 lying BGD E5b/E1 behind it, E5a
placed by BGD E5a/E1 as well.

--mode sf (the default): single-frequency L1 C/A and E1 codes, the broadcast (Klobuchar)
  ionosphere of the navigation file's header.
--mode if-l2: ionosphere-free GPS L1 C/A with L2 P(Y), QZSS L1 C/A with L2C, Galileo E1 with E5b.
--mode if-l5: ionosphere-free L1 C/A with L5 (GPS and QZSS satellites without L5 with L2, as
  above) and Galileo E1 with E5a.
All with the Saastamoinen troposphere of a standard atmosphere.

Broadcast orbits of GPS, Galileo (I/NAV) and QZSS, healthy satellites at or above 15 degrees,
one receiver clock per system, weighted least squares, the worst satellite dropped while its
residual exceeds 4 sigma.
"""
import math
import os
import sys
from datetime import datetime

import numpy as np

# The Kepler orbit and clock of a broadcast ephemeris, shared with the engine's orbit oracle.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))
from ephemeris_oracle import orbit  # noqa: E402

C = 299792458.0
OMEGA_E = 7.2921151467e-5
F1, F2, F5, F7 = 1575.42e6, 1227.60e6, 1176.45e6, 1207.14e6
MASK = math.radians(15.0)
GPS_EPOCH = datetime(1980, 1, 6)
WEEK = 604800.0


def gps_seconds(y, mo, d, h, mi, s):
    return (datetime(y, mo, d, h, mi) - GPS_EPOCH).total_seconds() + s


def read_nav(path):
    """Broadcast ephemerides by satellite, and the header's Klobuchar parameters (8)."""
    ephs, alpha, beta = {}, None, None
    with open(path) as f:
        lines = f.read().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if "IONOSPHERIC CORR" in line:
            vals = [float(v.replace("D", "E")) for v in line[5:53].split()]
            if line.startswith("GPSA"):
                alpha = vals[:4]
            elif line.startswith("GPSB"):
                beta = vals[:4]
        if "END OF HEADER" in line:
            break
    while i < len(lines):
        line = lines[i]
        sysc = line[:1]
        nlines = 4 if sysc in "RS" else 8
        rec = lines[i:i + nlines]
        i += nlines
        if sysc not in "GEJ":
            continue
        fields = [rec[0][23 + 19 * k:42 + 19 * k] for k in range(3)]
        for r in rec[1:]:
            fields += [r[4 + 19 * k:23 + 19 * k] for k in range(4)]
        d = [float(v.replace("D", "E")) if v.strip() else 0.0 for v in fields]
        y, mo, dd, h, mi, s = (int(v) for v in rec[0][4:23].split())
        toc = gps_seconds(y, mo, dd, h, mi, s)
        if sysc == "E":
            if not int(d[20]) & 0x5:  # F/NAV: its clock is for E1/E5a
                continue
        eph = {
            "sys": sysc, "prn": int(rec[0][1:3]), "toc": toc, "f0": d[0], "f1": d[1], "f2": d[2],
            "crs": d[4], "deln": d[5], "M0": d[6], "cuc": d[7], "e": d[8], "cus": d[9], "A": d[10] ** 2,
            "cic": d[12], "OMG0": d[13], "cis": d[14], "i0": d[15], "crc": d[16], "omg": d[17],
            "OMGd": d[18], "idot": d[19], "svh": int(d[24]), "toe": d[21] * WEEK + d[11], "tgd": d[25],
            "bgd_e5a": d[25], "bgd_e5b": d[26], "ttr": d[21] * WEEK + d[27],
        }
        ephs.setdefault(rec[0][:3], []).append(eph)
    return ephs, (alpha + beta if alpha and beta else None)


def select_eph(ephs, sat, t):
    """The newest ephemeris received by t whose reference time lies within four hours."""
    best = None
    for e in ephs.get(sat, []):
        if e["ttr"] > t + 1e-6 or abs(t - e["toe"]) > 4 * 3600:
            continue
        if best is None or e["toe"] > best["toe"] or (e["toe"] == best["toe"] and e["ttr"] > best["ttr"]):
            best = e
    return best


def sat_state(e, t):
    """Satellite ECEF position and clock (s, relativity included) at GPS time t."""
    return orbit(e, e["toe"], e["toc"], t)


def geodetic(x):
    a, f = 6378137.0, 1 / 298.257223563
    e2 = f * (2 - f)
    p = math.hypot(x[0], x[1])
    lat = math.atan2(x[2], p * (1 - e2))
    for _ in range(10):
        n = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
        h = p / math.cos(lat) - n
        lat = math.atan2(x[2], p * (1 - e2 * n / (n + h)))
    n = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
    return lat, math.atan2(x[1], x[0]), p / math.cos(lat) - n


def az_el(llh, rr, rs):
    lat, lon, _ = llh
    d = rs - rr
    d /= np.linalg.norm(d)
    east = -math.sin(lon) * d[0] + math.cos(lon) * d[1]
    north = -math.sin(lat) * math.cos(lon) * d[0] - math.sin(lat) * math.sin(lon) * d[1] + math.cos(lat) * d[2]
    up = math.cos(lat) * math.cos(lon) * d[0] + math.cos(lat) * math.sin(lon) * d[1] + math.sin(lat) * d[2]
    return math.atan2(east, north), math.asin(max(-1.0, min(1.0, up)))


def klobuchar(ion, llh, az, el, tow):
    """Broadcast L1 ionospheric delay (m), IS-GPS-200 20.3.3.5.2.5."""
    e = el / math.pi
    psi = 0.0137 / (e + 0.11) - 0.022
    phi = max(-0.416, min(0.416, llh[0] / math.pi + psi * math.cos(az)))
    lam = llh[1] / math.pi + psi * math.sin(az) / math.cos(phi * math.pi)
    phim = phi + 0.064 * math.cos((lam - 1.617) * math.pi)
    t = (43200.0 * lam + tow) % 86400.0
    amp = max(0.0, sum(ion[k] * phim ** k for k in range(4)))
    per = max(72000.0, sum(ion[4 + k] * phim ** k for k in range(4)))
    x = 2 * math.pi * (t - 50400.0) / per
    f = 1.0 + 16.0 * (0.53 - e) ** 3
    if abs(x) < 1.57:
        return C * f * (5e-9 + amp * (1 - x * x / 2 + x ** 4 / 24))
    return C * f * 5e-9


def saastamoinen(llh, el):
    """Tropospheric delay (m) of a standard atmosphere, 70 % humidity."""
    h = max(0.0, llh[2])
    pres = 1013.25 * (1 - 2.2557e-5 * h) ** 5.2568
    temp = 15.0 - 6.5e-3 * h + 273.16
    e = 6.108 * 0.7 * math.exp((17.15 * temp - 4684.0) / (temp - 38.45))
    z = math.pi / 2 - el
    return 0.002277 / math.cos(z) * (pres + (1255.0 / temp + 0.05) * e - math.tan(z) ** 2)


def read_obs(path):
    """(GPS time, approx position, {sat: {type: value}}) per epoch."""
    types, approx = {}, None
    with open(path) as f:
        for line in f:
            label = line[60:].strip()
            if label == "APPROX POSITION XYZ":
                approx = np.array([float(v) for v in line[:42].split()])
            elif label == "SYS / # / OBS TYPES":
                if line[0] != " ":
                    cur = line[0]
                    types[cur] = []
                types[cur] += line[7:58].split()
            elif label == "END OF HEADER":
                break
        epoch = None
        for line in f:
            if line.startswith(">"):
                if epoch:
                    yield epoch
                v = line[1:].split()
                t = gps_seconds(int(v[0]), int(v[1]), int(v[2]), int(v[3]), int(v[4]), float(v[5]))
                epoch = (t, approx, {}) if int(v[6]) in (0, 1) else None
                continue
            if epoch is None or line[0] not in types:
                continue
            sat = line[:3].replace(" ", "0")
            vals = {}
            for k, name in enumerate(types[line[0]]):
                field = line[3 + 16 * k:17 + 16 * k]
                if field.strip():
                    vals[name] = float(field)
            epoch[2][sat] = vals
        if epoch:
            yield epoch


def first(vals, *names):
    for name in names:
        if vals.get(name):
            return vals[name]
    return None


def code_of(sat, e, vals, mode):
    """The range (m) the mode uses with the satellite's group delay against its broadcast clock
    taken off, or None."""
    s = sat[0]
    p1 = first(vals, "C1C", "C1X")
    if not p1:
        return None
    # Each signal's group delay (s) against the clock: GPS and QZSS LNAV refer theirs to L1 and
    # L2 P(Y) (QZSS: L2C) with TGD; L5 is taken as L1's (its ISC needs CNAV). Galileo I/NAV
    # refers its clock to E1 and E5b with BGD E5b/E1; E5a follows from BGD E5a/E1.
    if s in "GJ":
        g2, g5 = (F1 / F2) ** 2, (F1 / F5) ** 2
        b1, b2, b5 = e["tgd"], g2 * e["tgd"], e["tgd"]
        p2 = first(vals, "C2W") if s == "G" else first(vals, "C2L", "C2X")
        p5 = first(vals, "C5Q", "C5X", "C5I")
    else:
        g2, g5 = (F1 / F7) ** 2, (F1 / F5) ** 2
        b1, b2, b5 = e["bgd_e5b"], g2 * e["bgd_e5b"], e["bgd_e5b"] + (g5 - 1) * e["bgd_e5a"]
        p2 = first(vals, "C7Q", "C7X", "C7I")
        p5 = first(vals, "C5Q", "C5X", "C5I")
    if mode == "sf":
        return p1 - C * b1
    if mode == "if-l5" and p5:
        g, p, b = g5, p5, b5
    elif mode == "if-l2" or (s in "GJ" and p2):
        g, p, b = g2, p2, b2
    else:
        return None
    if not p:
        return None
    return (g * (p1 - C * b1) - (p - C * b)) / (g - 1)


def solve(t, x0, obs, ephs, ion, mode):
    rows = []
    for sat, vals in obs.items():
        if sat[0] not in "GEJ":
            continue
        e = select_eph(ephs, sat, t)
        if e is None or e["svh"] != 0:
            continue
        p = code_of(sat, e, vals, mode)
        if p is None:
            continue
        tx = t - p / C
        _, clk = sat_state(e, tx)
        rs, clk = sat_state(e, tx - clk)
        rows.append((sat, p, rs, clk))
    systems = sorted({r[0][0] for r in rows})
    x = np.concatenate([x0, np.zeros(len(systems))])
    dropped = set()
    for _ in range(8):
        for _ in range(10):
            llh = geodetic(x[:3])
            hs, ys, ws, used = [], [], [], []
            for sat, p, rs, clk in rows:
                if sat in dropped:
                    continue
                tau = np.linalg.norm(rs - x[:3]) / C
                a = OMEGA_E * tau
                rsr = np.array([rs[0] * math.cos(a) + rs[1] * math.sin(a),
                                -rs[0] * math.sin(a) + rs[1] * math.cos(a), rs[2]])
                rng = np.linalg.norm(rsr - x[:3])
                az, el = az_el(llh, x[:3], rsr)
                if el < MASK and np.linalg.norm(x[:3]) > 6e6:
                    continue
                model = rng - C * clk
                if np.linalg.norm(x[:3]) > 6e6 and el > 0:
                    model += saastamoinen(llh, el)
                    if mode == "sf" and ion:
                        model += klobuchar(ion, llh, az, el, t % WEEK)
                h = np.zeros(len(x))
                h[:3] = -(rsr - x[:3]) / rng
                k = systems.index(sat[0])
                h[3 + k] = 1.0
                model += x[3 + k]
                sig = (0.3 + 0.3 / math.sin(max(el, 0.1))) * (1.0 if mode == "sf" else 3.0)
                hs.append(h)
                ys.append(p - model)
                ws.append(1.0 / sig)
                used.append(sat)
            if len(used) < 3 + len(systems) + 1:
                return None
            hm = np.array(hs) * np.array(ws)[:, None]
            # A system without a satellite keeps its clock at zero.
            keep = np.any(hm != 0.0, axis=0)
            dx = np.zeros(len(x))
            dx[keep] = np.linalg.lstsq(hm[:, keep], np.array(ys) * np.array(ws), rcond=None)[0]
            x = x + dx
            if np.linalg.norm(dx) < 1e-4:
                break
        res = (np.array(ys) - np.array(hs) @ dx) * np.array(ws)
        worst = int(np.argmax(np.abs(res)))
        if abs(res[worst]) <= 4.0 or len(used) <= 3 + len(systems) + 2:
            return x[:3], len(used)
        dropped.add(used[worst])
    return x[:3], len(used)


def main(argv):
    args = argv[1:]
    mode, limit = "sf", 0
    if "--mode" in args:
        k = args.index("--mode")
        mode = args[k + 1]
        del args[k:k + 2]
    if "--epochs" in args:
        k = args.index("--epochs")
        limit = int(args[k + 1])
        del args[k:k + 2]
    if len(args) != 2 or mode not in ("sf", "if-l2", "if-l5"):
        sys.stderr.write(__doc__)
        return 2
    ephs, ion = read_nav(args[1])
    count = 0
    for t, approx, obs in read_obs(args[0]):
        if limit and count >= limit:
            break
        count += 1
        got = solve(t, approx.copy(), obs, ephs, ion, mode)
        if got is None:
            continue
        x, n = got
        print(f"{t % WEEK:.1f} {x[0]:.3f} {x[1]:.3f} {x[2]:.3f} {geodetic(x)[2]:.3f} {n}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
