#!/usr/bin/python3
"""A RINEX writer for tests, written from the published RINEX 2.11 and 3.04 format definitions
(observation files: header records, epoch records, 16-column observation fields F14.3 with LLI
and signal strength digits; navigation files: the broadcast orbit records of 19-column D19.12
numbers). It shares nothing with the engine: the test scenario and its truth are made here.

Usage: rinex_writer.py obs304|obs211 OUT [EPOCHS] [SATS] [INTERVAL]
"""

import datetime
import random
import sys

START = datetime.datetime(2020, 1, 1, 0, 0, 0)
GPS_EPOCH = datetime.datetime(1980, 1, 6)

# RINEX 3 observation types written per system: three bands each (code, phase, Doppler, strength).
TYPES3 = {
    "G": ["C1C", "L1C", "D1C", "S1C", "C2W", "L2W", "D2W", "S2W", "C5Q", "L5Q", "D5Q", "S5Q"],
    "E": ["C1C", "L1C", "D1C", "S1C", "C5Q", "L5Q", "D5Q", "S5Q", "C7Q", "L7Q", "D7Q", "S7Q"],
    "J": ["C1C", "L1C", "D1C", "S1C", "C2L", "L2L", "D2L", "S2L", "C5Q", "L5Q", "D5Q", "S5Q"],
    "R": ["C1C", "L1C", "C2P", "L2P"],
    "C": ["C2I", "L2I", "C7I", "L7I"],
}
# RINEX 2.11 types of a mixed file (one list for every system).
TYPES2 = ["C1", "P1", "L1", "L2", "P2", "C5", "L5", "D1", "D2", "D5", "S1", "S2", "S5"]

CARRIER = {"1": 1575.42e6, "2": 1227.60e6, "5": 1176.45e6, "7": 1207.14e6}
C_LIGHT = 299792458.0


def gps_week_tow(t):
    d = t - GPS_EPOCH
    secs = d.days * 86400 + d.seconds + d.microseconds * 1e-6
    return int(secs // 604800), secs - 604800 * int(secs // 604800)


def satellites(count):
    """count satellites with indexes in the engine (G, E, J) plus GLONASS and BeiDou ones."""
    ids = []
    pools = [("G", range(1, 33)), ("E", range(1, 37)), ("J", range(1, 5))]
    i = 0
    while len(ids) < count:
        sys_, prns = pools[i % 3]
        prn = prns[(i // 3) % len(prns)]
        sid = "%s%02d" % (sys_, prn)
        if sid not in ids:
            ids.append(sid)
        i += 1
    return ids + ["R05", "C10"]


def scenario(epochs, nsat, interval=30.0, seed=1):
    """Truth: per epoch (time, {sat id: {band: dict(C, P, L, D, S, lli)}})."""
    rnd = random.Random(seed)
    sats = satellites(nsat)
    base = {s: rnd.uniform(2.0e7, 2.6e7) for s in sats}
    rate = {s: rnd.uniform(-800.0, 800.0) for s in sats}
    out = []
    for k in range(epochs):
        t = START + datetime.timedelta(seconds=k * interval)
        obs = {}
        for s in sats:
            rho = base[s] + rate[s] * k * interval
            bands = {}
            for band in ("1", "2", "5", "7"):
                lam = C_LIGHT / CARRIER[band]
                bands[band] = dict(
                    C=round(rho + rnd.uniform(-3, 3), 3),
                    P=round(rho + rnd.uniform(-1, 1), 3) if rnd.random() > 0.1 else 0.0,
                    L=round(rho / lam + rnd.uniform(-1, 1), 3),
                    D=round(-rate[s] / lam, 3),
                    S=round(rnd.uniform(25.0, 52.0), 3),
                    lli=rnd.choice([0, 0, 0, 0, 1, 2]),
                )
            obs[s] = bands
        out.append((t, obs))
    return out


def field(value, lli=0):
    if value == 0.0:
        return " " * 16
    return "%14.3f%s " % (value, str(lli) if lli else " ")


def hline(body, label):
    return body.ljust(60)[:60] + label + "\n"


def value3(bands, t):
    """Value of a RINEX 3 type from the truth of one satellite."""
    b = bands[t[1]]
    if t[0] == "C":
        return b["C"], 0
    if t[0] == "L":
        return b["L"], b["lli"]
    if t[0] == "D":
        return b["D"], 0
    return b["S"], 0


def value2(sid, bands, t):
    """Value of a RINEX 2 type; only the bands the system has are written."""
    have = {"G": "125", "E": "15", "J": "125", "R": "12", "C": ""}[sid[0]]
    kind, band = t[0], t[1]
    if band not in have:
        return 0.0, 0
    b = bands[band]
    if kind == "P":
        return (b["P"] if sid[0] in "GR" else 0.0), 0
    if kind == "C":
        return (b["C"] if band != "2" else 0.0), 0
    if kind == "L":
        return b["L"], b["lli"]
    if kind == "D":
        return b["D"], 0
    return b["S"], 0


def write_obs304(path, truth):
    lines = [hline("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE"),
             hline("rinex_writer.py     korvane             20200101 000000 UTC", "PGM / RUN BY / DATE"),
             hline("TEST", "MARKER NAME")]
    for s, types in TYPES3.items():
        for i in range(0, len(types), 13):
            head = "%s  %3d" % (s, len(types)) if i == 0 else "      "
            lines.append(hline(head + "".join(" " + t for t in types[i:i + 13]), "SYS / # / OBS TYPES"))
    lines.append(hline("  2020     1     1     0     0    0.0000000     GPS", "TIME OF FIRST OBS"))
    lines.append(hline("", "END OF HEADER"))
    for t, obs in truth:
        sec = t.second + t.microsecond * 1e-6
        lines.append("> %4d %02d %02d %02d %02d%11.7f  0%3d\n" % (t.year, t.month, t.day, t.hour, t.minute, sec,
                                                              len(obs)))
        for sid, bands in obs.items():
            lines.append(sid + "".join(field(*value3(bands, ty)) for ty in TYPES3[sid[0]]).rstrip() + "\n")
    with open(path, "w") as f:
        f.writelines(lines)


def write_obs211(path, truth):
    lines = [hline("     2.11           OBSERVATION DATA    M (MIXED)", "RINEX VERSION / TYPE"),
             hline("rinex_writer.py     korvane             20200101 000000 UTC", "PGM / RUN BY / DATE")]
    for i in range(0, len(TYPES2), 9):
        head = "%6d" % len(TYPES2) if i == 0 else "      "
        lines.append(hline(head + "".join("    " + t for t in TYPES2[i:i + 9]), "# / TYPES OF OBSERV"))
    lines.append(hline("  2020     1     1     0     0    0.0000000     GPS", "TIME OF FIRST OBS"))
    lines.append(hline("", "END OF HEADER"))
    for t, obs in truth:
        ids = list(obs)
        sec = t.second + t.microsecond * 1e-6
        head = " %02d %2d %2d %2d %2d%11.7f  0%3d" % (t.year % 100, t.month, t.day, t.hour, t.minute, sec, len(ids))
        for i in range(0, len(ids), 12):
            lines.append((head if i == 0 else " " * 32) + "".join(ids[i:i + 12]) + "\n")
        for sid in ids:
            vals = [field(*value2(sid, obs[sid], ty)) for ty in TYPES2]
            for i in range(0, len(vals), 5):
                lines.append("".join(vals[i:i + 5]).rstrip() + "\n")
    with open(path, "w") as f:
        f.writelines(lines)


# ---- Navigation ----

def d19(v):
    """D19.12 as Fortran writes it (the exponent letter D)."""
    return ("%19.12E" % v).replace("E", "D")


def ephemerides(seed=2):
    """Broadcast records for G, J, E (with index) and R, C (without) in RINEX order."""
    rnd = random.Random(seed)
    out = []
    toc = datetime.datetime(2020, 1, 1, 2, 0, 0)
    week, tow = gps_week_tow(toc)
    for sid in ["G01", "G17", "J02", "E11", "E30", "C10", "R05"]:
        d = [rnd.uniform(-1e-4, 1e-4), rnd.uniform(-1e-11, 1e-11), 0.0,
             float(rnd.randrange(0, 256)), rnd.uniform(-200, 200), rnd.uniform(0, 5e-9), rnd.uniform(-3, 3),
             rnd.uniform(-1e-5, 1e-5), rnd.uniform(0, 0.02), rnd.uniform(-1e-5, 1e-5), rnd.uniform(5153, 5441),
             tow, rnd.uniform(-1e-7, 1e-7), rnd.uniform(-3, 3), rnd.uniform(-1e-7, 1e-7), rnd.uniform(0.9, 1.0),
             rnd.uniform(100, 300), rnd.uniform(-3, 3), rnd.uniform(-9e-9, -7e-9), rnd.uniform(-1e-10, 1e-10),
             1.0, float(week), 0.0, 2.0, 0.0, rnd.uniform(-1e-8, 1e-8), 0.0, tow - 30.0, 4.0]
        if sid[0] == "E":
            d[20] = 517.0  # data sources
            d[23] = rnd.choice([0.3, 0.7, 1.5, 3.12])  # SISA (m)
            d[26] = rnd.uniform(-1e-8, 1e-8)  # BGD E5b/E1
            d[28] = 0.0
        else:
            d[26] = d[3] + 256.0 * rnd.randrange(0, 4)  # IODC
            d[23] = rnd.choice([2.0, 2.8, 4.85, 13.0, 200.0])
            d[24] = float(rnd.choice([0, 0, 1]))
        out.append((sid, toc, d))
    return out


def nav_record(sid, toc, d, v3):
    if v3:
        first = "%s %4d %02d %02d %02d %02d %02d" % (sid, toc.year, toc.month, toc.day, toc.hour, toc.minute,
                                                      toc.second)
        indent = "    "
    else:
        first = "%2d %02d %2d %2d %2d %2d%5.1f" % (int(sid[1:]), toc.year % 100, toc.month, toc.day, toc.hour,
                                                   toc.minute, toc.second)
        indent = "   "
    nlines = 4 if sid[0] == "R" else 8
    lines = [first + "".join(d19(x) for x in d[0:3]) + "\n"]
    for k in range(1, nlines):
        vals = d[3 + (k - 1) * 4: 3 + k * 4]
        lines.append(indent + "".join(d19(x) for x in vals) + "\n")
    return lines


def write_nav304(path, ephs):
    lines = [hline("     3.04           N: GNSS NAV DATA    M: MIXED", "RINEX VERSION / TYPE"),
             hline("rinex_writer.py     korvane             20200101 000000 UTC", "PGM / RUN BY / DATE"),
             hline("", "END OF HEADER")]
    for sid, toc, d in ephs:
        lines += nav_record(sid, toc, d, True)
    with open(path, "w") as f:
        f.writelines(lines)


def write_nav211(path, ephs):
    lines = [hline("     2.11           N: GPS NAV DATA", "RINEX VERSION / TYPE"),
             hline("rinex_writer.py     korvane             20200101 000000 UTC", "PGM / RUN BY / DATE"),
             hline("", "END OF HEADER")]
    for sid, toc, d in ephs:
        if sid[0] == "G":
            lines += nav_record(sid, toc, d, False)
    with open(path, "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    kind, out = sys.argv[1], sys.argv[2]
    epochs = int(sys.argv[3]) if len(sys.argv) > 3 else 2880
    nsat = int(sys.argv[4]) if len(sys.argv) > 4 else 30
    interval = float(sys.argv[5]) if len(sys.argv) > 5 else 30.0
    truth = scenario(epochs, nsat, interval)
    {"obs304": write_obs304, "obs211": write_obs211}[kind](out, truth)
