#!/usr/bin/python3
"""Checks engine_probe's RTCM 3 encoder from outside: every frame's length field and CRC-24Q
against crcmod; legacy observations, station messages and the GPS ephemeris against gpsd's
gpsdecode (an independent decoder); MSM1-7, the QZSS and Galileo ephemerides and the SSR
messages against a bit reader written here from the message layouts. Values must come back
within the resolution of their fields.

Usage: rtcm_encode_oracle.py ENGINE_PROBE
"""
import json
import math
import random
import struct
import subprocess
import sys

import crcmod

from oracle_batch import Batch

CRC24Q = crcmod.mkCrcFun(0x1864CFB, initCrc=0, rev=False, xorOut=0)
C = 299792458.0
RANGE_MS = C * 0.001
PI = 3.1415926535898
FREQ = {1: 1575.42e6, 2: 1227.60e6, 3: 1176.45e6, 4: 1278.75e6, 5: 1207.140e6, 6: 1191.795e6}
WEEK, TOW = 2448, 388800.0  # 2026-12-14 12:00 GPS time, about

# MSM signal ids of the codes used here, per system, with the frequency number of each code.
MSM_IDS = {
    "G": {"1C": 2, "1P": 3, "1W": 4, "2C": 8, "2P": 9, "2W": 10, "2S": 15, "2L": 16, "2X": 17, "5I": 22,
          "5Q": 23, "5X": 24, "1L": 31, "1X": 32},
    "E": {"1C": 2, "1B": 4, "1X": 5, "6C": 8, "7Q": 15, "7X": 16, "8Q": 19, "5Q": 23, "5X": 24},
    "J": {"1C": 2, "6L": 10, "2S": 15, "2L": 16, "2X": 17, "5Q": 23, "5X": 24, "1L": 31},
}
CODE_FREQ = {"1": 1, "2": 2, "5": 3, "6": 4, "7": 5, "8": 6}
SAT_BASE = {"G": 0, "E": 32, "J": 68}  # satellite index = base + PRN (QZSS: PRN - 192)
MSM_BASE = {"G": 1070, "E": 1090, "J": 1110}


def sat_index(sys_, prn):
    return SAT_BASE[sys_] + (prn - 192 if sys_ == "J" else prn)


def wavelength(code):
    return C / FREQ[CODE_FREQ[code[0]]]


class Reader:
    def __init__(self, data, pos=24):
        self.value = int.from_bytes(data, "big")
        self.n = len(data) * 8
        self.pos = pos

    def u(self, w):
        v = self.value >> (self.n - self.pos - w) & ((1 << w) - 1)
        self.pos += w
        return v

    def s(self, w):
        v = self.u(w)
        return v - (1 << w) if v >> (w - 1) else v


def frames_of(hexstr):
    """Splits the probe's answer into frames, checking each length field and CRC."""
    data = bytes.fromhex(hexstr)
    out, i = [], 0
    while i < len(data):
        if data[i] != 0xD3 or i + 6 > len(data):
            raise ValueError("no frame at byte %d" % i)
        n = (data[i + 1] & 3) << 8 | data[i + 2]
        f = data[i:i + n + 6]
        if len(f) != n + 6 or CRC24Q(f[:-3]) != int.from_bytes(f[-3:], "big"):
            raise ValueError("bad length or CRC at byte %d" % i)
        out.append(f)
        i += n + 6
    return out


def near(what, got, want, tol):
    if abs(got - want) > tol:
        return "%s: %r, expected %r (+-%g)" % (what, got, want, tol)
    return None


def first(*complaints):
    for c in complaints:
        if c:
            return c
    return None


# ---- MSM -------------------------------------------------------------------------------------

MSM_LAYOUT = {  # integer ms, extended, pr bits, cp bits, lock bits, half, cnr bits, fine rate
    1: (False, False, 15, 0, 0, False, 0, False),
    2: (False, False, 0, 22, 4, True, 0, False),
    3: (False, False, 15, 22, 4, True, 0, False),
    4: (True, False, 15, 22, 4, True, 6, False),
    5: (True, True, 15, 22, 4, True, 6, True),
    6: (True, False, 20, 24, 10, True, 10, False),
    7: (True, True, 20, 24, 10, True, 10, True),
}


def read_msm(f):
    r = Reader(f)
    h = {"type": r.u(12), "staid": r.u(12), "epoch": r.u(30), "sync": r.u(1), "iods": r.u(3)}
    r.u(7 + 2 + 2 + 1 + 3)
    satmask, sigmask = r.u(64), r.u(32)
    sats = [k + 1 for k in range(64) if satmask >> (63 - k) & 1]
    sigs = [k + 1 for k in range(32) if sigmask >> (31 - k) & 1]
    cells = [(s, g) for s in sats for g in sigs if r.u(1)]
    intms, ext, prb, cpb, lockb, half, cnrb, frate = MSM_LAYOUT[h["type"] % 10]
    n = len(sats)
    rough = {s: [None, 0, None, 0] for s in sats}  # integer ms, extended, modulo, rate
    if intms:
        for s in sats:
            rough[s][0] = r.u(8)
    if ext:
        for s in sats:
            rough[s][1] = r.u(4)
    for s in sats:
        rough[s][2] = r.u(10)
    if ext:
        for s in sats:
            rough[s][3] = r.s(14)
    vals = {c: {} for c in cells}
    for key, bits in (("pr", prb), ("cp", cpb), ("lock", lockb), ("half", 1 if half else 0),
                      ("cnr", cnrb), ("rate", 15 if frate else 0)):
        if not bits:
            continue
        for c in cells:
            vals[c][key] = r.u(bits) if key in ("lock", "half", "cnr") else r.s(bits)
    body_end = r.pos
    length = (f[1] & 3) << 8 | f[2]
    if (body_end + 7) // 8 != length + 3:
        raise ValueError("body of %d bits in a frame of %d bytes" % (body_end - 24, length))
    h["n"], h["nsig"] = n, len(sigs)
    return h, rough, cells, vals


def check_msm(epoch_obs, sys_, msm, sync, staid, tow_ms):
    """A check of the frames of one MSM request against the observations given to the probe."""
    ids = MSM_IDS[sys_]

    def check(answer):
        frames = frames_of(answer)
        SPLIT_EPOCHS[0] += len(frames) > 1
        seen = {}
        for i, f in enumerate(frames):
            h, rough, cells, vals = read_msm(f)
            if h["type"] != MSM_BASE[sys_] + msm or h["staid"] != staid or h["epoch"] != tow_ms:
                return "header %r" % h
            want_sync = sync if i == len(frames) - 1 else 1
            if h["sync"] != want_sync:
                return "multiple-message flag %d of frame %d" % (h["sync"], i)
            if h["n"] * h["nsig"] > 64:
                return "frame %d of %d satellites and %d signals" % (i, h["n"], h["nsig"])
            for (slot, sig), v in vals.items():
                seen[(slot, sig)] = (rough[slot], v)
        want_cells = {}
        for prn, signals in epoch_obs:
            slot = prn - 192 if sys_ == "J" else prn
            for code, P, L, D, snr in signals:
                want_cells[(slot, ids[code])] = (code, P, L, D, snr)
        if set(want_cells) != set(seen):
            return "cells %s, expected %s" % (sorted(seen), sorted(want_cells))
        hi = msm >= 6
        for key, (code, P, L, D, snr) in want_cells.items():
            (ims, _, mod, rrate), v = seen[key]
            lam = wavelength(code)
            pr0 = P if key[0] else 0
            # The rough range: the probe's first pseudorange of the satellite, whole ms known
            # from the input where the message carries none.
            whole = ims if ims is not None else int(pr0 / RANGE_MS * 1024 + 0.5) >> 10
            rough_m = (whole + mod / 1024.0) * RANGE_MS
            sat_first = next(sig for prn, sig in epoch_obs if (prn - 192 if sys_ == "J" else prn) == key[0])
            if abs(rough_m - sat_first[0][1]) > RANGE_MS / 2048 + 1e-6:
                return "rough range %r of satellite %d, first pseudorange %r" % (rough_m, key[0], sat_first[0][1])
            if "pr" in v:
                got = rough_m + v["pr"] * (2.0 ** (-29 if hi else -24)) * RANGE_MS
                c = near("pseudorange %r" % (key,), got, P, 2.0 ** (-30 if hi else -25) * RANGE_MS + 1e-6)
                if c:
                    return c
            if "cp" in v:
                # Only the fine phase relative to a whole number of cycles is sent.
                got = rough_m + v["cp"] * (2.0 ** (-31 if hi else -29)) * RANGE_MS
                cycles = (got - L * lam) / lam
                if abs(cycles - round(cycles)) * lam > 2.0 ** (-32 if hi else -30) * RANGE_MS + 1e-6:
                    return "phase %r: %r m is not a whole number of cycles from %r" % (key, got, L * lam)
            if "cnr" in v:
                want = min(math.floor(snr * 0.25 * (16 if hi else 1) + 0.5), 1023 if hi else 63)
                if v["cnr"] != want:
                    return "CNR %r: %d, expected %d" % (key, v["cnr"], want)
            if "rate" in v:
                rate = sat_first[0][3] * -wavelength(sat_first[0][0])
                if rrate != math.floor(rate + 0.5):
                    return "rough rate %d, expected %r" % (rrate, rate)
                got = rrate + v["rate"] * 0.0001
                c = near("rate %r" % (key,), got, -D * lam, 0.00005 + abs(D * lam) * 1e-7)
                if c:
                    return c
        return None

    return check


SPLIT_EPOCHS = [0]  # epochs that came out as more than one message


def msm_cases(run, rng):
    codes = {"G": [("1C", "1W"), ("2W", "2L", "2X"), ("5Q", "5X")], "E": [("1C", "1X"), ("5Q", "5X"), ("7Q",)],
             "J": [("1C", "1L"), ("2L", "2X"), ("5Q",)]}
    prns = {"G": range(1, 33), "E": range(1, 37), "J": range(193, 203)}
    tow = TOW
    for case in range(60):
        sys_ = "GEJ"[case % 3]
        msm = 1 + case % 7
        staid = rng.randint(0, 4095)
        tow += 1.0 + rng.randint(0, 999) / 1000.0
        run.ask("rtcm3_enc_reset %d %.3f %d" % (WEEK, tow, staid))
        nsat = rng.randint(1, 25 if case % 5 == 0 else 8)
        epoch = []
        for prn in sorted(rng.sample(list(prns[sys_]), min(nsat, len(prns[sys_])))):
            signals = []
            P0 = rng.uniform(2.0e7, 2.6e7)
            D0 = rng.uniform(-4000, 4000)
            for band in codes[sys_][:rng.randint(1, 3)]:
                code = rng.choice(band)
                lam = wavelength(code)
                # Values as the probe reads them back from the command line.
                P = round(P0 + rng.uniform(-20, 20), 4)
                L = round((P + rng.uniform(-5, 5)) / lam + rng.randint(-100, 100), 5)
                D = round(D0 * wavelength(codes[sys_][0][0]) / lam + rng.uniform(-0.5, 0.5), 4)
                snr = rng.randint(80, 255)
                signals.append((code, P, L, D, snr))
            epoch.append((prn, signals))
            args = " ".join("%s %.4f %.5f %.4f %d 0" % s for s in signals)
            run.ask("rtcm3_enc_obs %d %s" % (sat_index(sys_, prn), args))
        # Doppler is held as float in the engine's record.
        epoch = [(prn, [(c, P, L, float.fromhex(float(D).hex()), s) for c, P, L, D, s in sig]) for prn, sig in epoch]
        sync = rng.randint(0, 1)
        run.ask("rtcm3_gen %d %d" % (MSM_BASE[sys_] + msm, sync),
                check_msm(epoch, sys_, msm, sync, staid, int(tow * 1000 + 0.5)))


# ---- gpsdecode ----------------------------------------------------------------------------------


def gpsdecode(frame):
    out = subprocess.run(["gpsdecode", "-j"], input=frame, capture_output=True, timeout=20).stdout
    lines = [json.loads(l) for l in out.decode("utf-8", "replace").splitlines() if l.startswith("{")]
    if len(lines) != 1:
        raise ValueError("gpsdecode read %d messages" % len(lines))
    return lines[0]


def read_legacy(f, typ):
    """1001-1004 in the shape of gpsdecode's reading."""
    r = Reader(f)
    g = {"type": r.u(12), "station_id": r.u(12), "tow": r.u(30)}
    r.u(1)
    n = r.u(5)
    r.u(4)
    g["satellites"] = []
    for _ in range(n):
        s = {"ident": r.u(6)}
        l1 = {"ind": r.u(1), "prange": r.u(24) * 0.02, "delta": r.s(20) * 0.0005, "lockt": r.u(7)}
        if typ in (1002, 1004):
            l1["amb"], l1["CNR"] = r.u(8), r.u(8) * 0.25
        s["L1"] = l1
        if typ in (1003, 1004):
            l2 = {"ind": r.u(2), "prange": r.s(14) * 0.02, "delta": r.s(20) * 0.0005, "lockt": r.u(7)}
            if typ == 1004:
                l2["CNR"] = r.u(8) * 0.25
            s["L2"] = l2
        g["satellites"].append(s)
    if (r.pos + 7) // 8 != len(f) - 3:
        raise ValueError("body ends at bit %d" % r.pos)
    return g


def legacy_cases(run, rng):
    for case in range(24):
        typ = 1001 + case % 4
        staid = rng.randint(0, 4095)
        tow = TOW + case * 1.5
        run.ask("rtcm3_enc_reset %d %.3f %d" % (WEEK, tow, staid))
        sats = []
        for prn in sorted(rng.sample(range(1, 33), rng.randint(1, 12))):
            # Values as the probe reads them back from the command line.
            P1 = round(rng.uniform(2.0e7, 2.6e7), 3)
            P2 = round(P1 + rng.uniform(-150, 150), 3)
            L1 = round((P1 + rng.uniform(-50, 50)) / wavelength("1C"), 4)
            L2 = round((P1 + rng.uniform(-50, 50)) / wavelength("2W"), 4)
            c1, c2 = rng.choice(["1C", "1P", "1W"]), rng.choice(["2W", "2P", "2X", "2D"])
            s1, s2 = rng.randint(100, 220), rng.randint(100, 220)
            sats.append((prn, c1, P1, L1, s1, c2, P2, L2, s2))
            run.ask("rtcm3_enc_obs %d %s %.3f %.4f 0 %d 0 %s %.3f %.4f 0 %d 0" % (prn, c1, P1, L1, s1, c2, P2, L2, s2))

        def check(answer, typ=typ, staid=staid, tow=tow, sats=sats):
            (f,) = frames_of(answer)
            if typ == 1003:
                # gpsd 3.22 misreads 1003 (its JSON for it is not even well formed): the layout is
                # read here instead.
                g = read_legacy(f, typ)
            else:
                g = gpsdecode(f)
            if g.get("type") != typ or g.get("station_id") != staid or abs(g.get("tow", -1) - tow * 1000) > 0.5:
                return "header %r" % {k: g.get(k) for k in ("type", "station_id", "tow")}
            got = g.get("satellites", [])
            if [s["ident"] for s in got] != [s[0] for s in sats]:
                return "satellites %r" % [s["ident"] for s in got]
            for s, want in zip(got, sats):
                prn, c1, P1, L1, s1, c2, P2, L2, s2 = want
                l1 = s.get("L1", s)  # 1001 and 1002 come out flat
                if l1["ind"] != (0 if c1 == "1C" else 1):
                    return "L1 code indicator %r for %s" % (l1["ind"], c1)
                amb = l1.get("amb", int(P1 // RANGE_MS))
                r = amb * RANGE_MS + l1["prange"]
                c = near("P1 of %d" % prn, r, P1, 0.01 + 1e-6)
                if c:
                    return c
                # delta: phase range minus pseudorange (m), within +-750 cycles.
                x = L1 - r / wavelength("1C")
                x -= 1500 * math.floor((x + 750) / 1500)
                c = near("L1 - P1 of %d" % prn, l1["delta"], x * wavelength("1C"), 0.0003)  # printed to 0.1 mm
                if c:
                    return c
                if "CNR" in l1 and abs(l1["CNR"] - s1 * 0.25) > 1e-9:
                    return "L1 CNR %r, expected %r" % (l1["CNR"], s1 * 0.25)
                if typ in (1003, 1004):
                    l2 = s["L2"]
                    ind = {"2D": 2, "2P": 1, "2W": 3, "2X": 0}[c2]
                    if l2["ind"] != ind:
                        return "L2 code indicator %r for %s" % (l2["ind"], c2)
                    # gpsd 3.22 reads the 14-bit L2-L1 difference unsigned: compare modulo 2^14.
                    d = (l2["prange"] - (P2 - r)) / 0.02
                    if abs(d - 16384 * round(d / 16384)) > 0.5 + 1e-6:
                        return "P2 - P1 of %d: %r, expected %r" % (prn, l2["prange"], P2 - r)
                    x = L2 - r / wavelength("2W")
                    x -= 1500 * math.floor((x + 750) / 1500)
                    c = near("L2 - P1 of %d" % prn, l2["delta"], x * wavelength("2W"), 0.0003)
                    if c:
                        return c
                    if "CNR" in l2 and abs(l2["CNR"] - s2 * 0.25) > 1e-9:
                        return "L2 CNR %r" % l2["CNR"]
            return None

        run.ask("rtcm3_gen %d 0" % typ, check)


def station_cases(run, rng):
    for case in range(30):
        staid = rng.randint(0, 4095)
        run.ask("rtcm3_enc_reset %d %.3f %d" % (WEEK, TOW, staid))
        xyz = [rng.randint(-7_000_000_0000, 7_000_000_0000) / 10000.0 for _ in range(3)]
        h = rng.randint(0, 65535) / 10000.0
        texts = ["".join(rng.choice("ABCXYZ0123-_.") for _ in range(rng.randint(0, 40))) or "''" for _ in range(5)]
        setup = rng.randint(0, 255)
        sats = rng.choice([[], [3], [40], [3, 40], [70]])
        for s in sats:
            run.ask("rtcm3_enc_obs %d 1C 2.1e7 0 0 160 0" % s)
        run.ask("rtcm3_enc_station %.4f %.4f %.4f %.4f %d %s" % (*xyz, h, setup, " ".join(texts)))
        t = [x if x != "''" else "" for x in texts]
        typ = [1005, 1006, 1007, 1008, 1033][case % 5]

        def check(answer, typ=typ, staid=staid, xyz=xyz, h=h, t=t, setup=setup, sats=sats):
            (f,) = frames_of(answer)
            g = gpsdecode(f)
            if g.get("type") != typ or g.get("station_id") != staid:
                return "header %r" % g
            if typ in (1005, 1006):
                systems = (["GPS"] if any(s <= 32 for s in sats) else []) + \
                          (["GALILEO"] if any(32 < s <= 68 for s in sats) else [])
                if sorted(g["system"]) != sorted(systems) or g["refstation"] is not True:
                    return "indicators %r %r, expected %r" % (g["system"], g["refstation"], systems)
                for k, want in zip("xyz", xyz):
                    # Truncated to 0.1 mm: a whole number of 0.1 mm comes back as it went.
                    c = near(k, g[k], want, 0.00005)
                    if c:
                        return c
                if typ == 1006:
                    return near("height", g["h"], h, 0.00005)
                return None
            if g["desc"] != t[0][:31] or g["setup_id"] != setup:
                return "descriptor %r %r" % (g["desc"], g["setup_id"])
            if typ >= 1008 and g["serial"] != t[1][:31]:
                return "serial %r" % g["serial"]
            # gpsd 3.22 cuts the firmware text to the length of the receiver text.
            if typ == 1033 and (g["receiver"], g["firmware"]) != (t[2][:31], t[3][:31][:len(t[2][:31])]):
                return "receiver %r %r, expected %r" % (g["receiver"], g["firmware"], t)
            return None

        run.ask("rtcm3_gen %d 0" % typ, check)


# ---- ephemerides --------------------------------------------------------------------------------

def random_ephemeris(rng):
    return {
        "week": rng.randint(2200, 2500), "iode": rng.randint(0, 255), "iodc": rng.randint(0, 1023),
        "sva": rng.randint(0, 15), "svh": rng.randint(0, 63), "code": rng.randint(0, 3), "flag": rng.randint(0, 1),
        "toes": rng.randint(0, 37799) * 16.0, "toc": rng.randint(0, 37799) * 16.0, "fit": rng.choice([0.0, 2.0, 4.0]),
        "A": rng.uniform(5100, 6500) ** 2, "e": rng.uniform(0, 0.03), "i0": rng.uniform(0.8, 1.2),
        "OMG0": rng.uniform(-3.1, 3.1), "omg": rng.uniform(-3.1, 3.1), "M0": rng.uniform(-3.1, 3.1),
        "deln": rng.uniform(0, 5e-9), "OMGd": rng.uniform(-9e-9, 0), "idot": rng.uniform(-5e-10, 5e-10),
        "crc": rng.uniform(-300, 300), "crs": rng.uniform(-100, 100), "cuc": rng.uniform(-1e-5, 1e-5),
        "cus": rng.uniform(-1e-5, 1e-5), "cic": rng.uniform(-1e-7, 1e-7), "cis": rng.uniform(-1e-7, 1e-7),
        "f0": rng.uniform(-1e-4, 1e-4), "f1": rng.uniform(-1e-11, 1e-11), "f2": 0.0,
        "tgd0": rng.uniform(-1e-8, 1e-8), "tgd1": rng.uniform(-1e-8, 1e-8),
    }


EPH_ORDER = ["week", "iode", "iodc", "sva", "svh", "code", "flag", "toes", "toc", "fit", "A", "e", "i0", "OMG0",
             "omg", "M0", "deln", "OMGd", "idot", "crc", "crs", "cuc", "cus", "cic", "cis", "f0", "f1", "f2", "tgd0",
             "tgd1"]


def read_kepler(r, toe_bits, toe_unit):
    return {"M0": r.s(32) * 2.0 ** -31 * PI, "cuc": r.s(16) * 2.0 ** -29, "e": r.u(32) * 2.0 ** -33,
            "cus": r.s(16) * 2.0 ** -29, "sqrtA": r.u(32) * 2.0 ** -19, "toes": r.u(toe_bits) * toe_unit,
            "cic": r.s(16) * 2.0 ** -29, "OMG0": r.s(32) * 2.0 ** -31 * PI, "cis": r.s(16) * 2.0 ** -29,
            "i0": r.s(32) * 2.0 ** -31 * PI, "crc": r.s(16) * 2.0 ** -5, "omg": r.s(32) * 2.0 ** -31 * PI,
            "OMGd": r.s(24) * 2.0 ** -43 * PI}


def compare_orbit(got, e):
    tol = {"M0": 2.0 ** -31 * PI, "cuc": 2.0 ** -29, "e": 2.0 ** -33, "cus": 2.0 ** -29, "cic": 2.0 ** -29,
           "OMG0": 2.0 ** -31 * PI, "cis": 2.0 ** -29, "i0": 2.0 ** -31 * PI, "crc": 2.0 ** -5,
           "omg": 2.0 ** -31 * PI, "OMGd": 2.0 ** -43 * PI}
    for k, t in tol.items():
        c = near(k, got[k], e[k], t / 2 + 1e-15)
        if c:
            return c
    return near("sqrtA", got["sqrtA"], math.sqrt(e["A"]), 2.0 ** -20 + 1e-9)


def check_ephemeris(typ, prn, stored):
    def check(answer):
        e = stored
        (f,) = frames_of(answer)
        if typ == 1019:
            g = gpsdecode(f)
            if g.get("type") != 1019:
                return "gpsdecode %r" % g
        r = Reader(f)
        if r.u(12) != typ:
            return "type"
        got = {}
        if typ == 1019:
            got.update(id=r.u(6), week=r.u(10), sva=r.u(4), code=r.u(2), idot=r.s(14) * 2.0 ** -43 * PI,
                       iode=r.u(8), toc=r.u(16) * 16.0, f2=r.s(8) * 2.0 ** -55, f1=r.s(16) * 2.0 ** -43,
                       f0=r.s(22) * 2.0 ** -31, iodc=r.u(10), crs=r.s(16) * 2.0 ** -5, deln=r.s(16) * 2.0 ** -43 * PI)
            got.update(read_kepler(r, 16, 16.0))
            got.update(tgd0=r.s(8) * 2.0 ** -31, svh=r.u(6), flag=r.u(1), fitflag=r.u(1))
            want_id, want_week, fitflag = prn, e["week"] % 1024, 0 if e["fit"] > 0 else 1
            if g.get("ident") not in (None, prn) or g.get("week") not in (None, want_week):
                return "gpsdecode ident/week %r %r" % (g.get("ident"), g.get("week"))
        elif typ == 1044:
            got.update(id=r.u(4), toc=r.u(16) * 16.0, f2=r.s(8) * 2.0 ** -55, f1=r.s(16) * 2.0 ** -43,
                       f0=r.s(22) * 2.0 ** -31, iode=r.u(8), crs=r.s(16) * 2.0 ** -5, deln=r.s(16) * 2.0 ** -43 * PI)
            got.update(read_kepler(r, 16, 16.0))
            got.update(idot=r.s(14) * 2.0 ** -43 * PI, code=r.u(2), week=r.u(10), sva=r.u(4), svh=r.u(6),
                       tgd0=r.s(8) * 2.0 ** -31, iodc=r.u(10), fitflag=r.u(1))
            want_id, want_week, fitflag = prn - 192, e["week"] % 1024, 0 if e["fit"] == 2.0 else 1
        else:
            got.update(id=r.u(6), week=r.u(12), iode=r.u(10), sva=r.u(8), idot=r.s(14) * 2.0 ** -43 * PI,
                       toc=r.u(14) * 60.0, f2=r.s(6) * 2.0 ** -59, f1=r.s(21) * 2.0 ** -46, f0=r.s(31) * 2.0 ** -34,
                       crs=r.s(16) * 2.0 ** -5, deln=r.s(16) * 2.0 ** -43 * PI)
            got.update(read_kepler(r, 14, 60.0))
            got.update(tgd0=r.s(10) * 2.0 ** -32)
            if typ == 1045:
                hs, dvs, _ = r.u(2), r.u(1), r.u(7)
                got["svh"] = hs << 4 | dvs << 3
                e = dict(e, svh=e["svh"] & 0x38)
            else:
                got["tgd1"] = r.s(10) * 2.0 ** -32
                e5b, e5bv, e1, e1v = r.u(2), r.u(1), r.u(2), r.u(1)
                got["svh"] = e5b << 7 | e5bv << 6 | e1 << 1 | e1v
                e = dict(e, svh=e["svh"] & 0x1C7)
            want_id, want_week, fitflag = prn, (e["week"] - 1024) % 4096, None
        bits = {1019: 488, 1044: 485, 1045: 496, 1046: 502}[typ]
        if r.pos != 24 + bits or len(f) != 6 + (bits + 7) // 8:
            return "body ends at bit %d" % (r.pos - 24)
        if (got["id"], got["week"], got["iode"] & 0xFF) != (want_id, want_week, e["iode"] & 0xFF):
            return "id/week/iode %r" % ((got["id"], got["week"], got["iode"]),)
        if fitflag is not None and got["fitflag"] != fitflag:
            return "fit flag %d for %r h" % (got["fitflag"], e["fit"])
        if got["svh"] != e["svh"] & (0x3F if typ < 1045 else 0x3FF):
            return "health %r, expected %r" % (got["svh"], e["svh"])
        if "iodc" in got and got["iodc"] != e["iodc"]:
            return "IODC"
        if typ < 1045 and (got["sva"], got["code"]) != (e["sva"], e["code"]):
            return "URA/code"
        c = first(compare_orbit(got, e),
                  near("toc", got["toc"], e["toc"], 30.0 if typ >= 1045 else 8.0),
                  near("toes", got["toes"], e["toes"], 30.0 if typ >= 1045 else 8.0),
                  near("f0", got["f0"], e["f0"], 2.0 ** -31), near("f1", got["f1"], e["f1"], 2.0 ** -43),
                  near("tgd0", got["tgd0"], e["tgd0"], 2.0 ** -31),
                  near("idot", got["idot"], e["idot"], 2.0 ** -44 * PI),
                  near("deln", got["deln"], e["deln"], 2.0 ** -44 * PI),
                  near("crs", got["crs"], e["crs"], 2.0 ** -6))
        if c:
            return c
        if "tgd1" in got:
            return near("tgd1", got["tgd1"], e["tgd1"], 2.0 ** -32)
        return None

    return check


def ephemeris_cases(run, rng):
    for case in range(40):
        typ = [1019, 1044, 1045, 1046][case % 4]
        sys_, prn = {1019: ("G", rng.randint(1, 32)), 1044: ("J", rng.randint(193, 202)),
                     1045: ("E", rng.randint(1, 36)), 1046: ("E", rng.randint(1, 36))}[typ]
        e = random_ephemeris(rng)
        if typ >= 1045:
            e["toes"] = rng.randint(0, 10079) * 60.0
            e["toc"] = rng.randint(0, 10079) * 60.0
            e["svh"] = rng.randint(0, 511)
            e["iode"] = rng.randint(0, 1023)
            e["sva"] = rng.randint(0, 255)
        run.ask("rtcm3_enc_reset %d %.3f 0" % (WEEK, TOW))
        run.ask("rtcm3_enc_eph %d %s" % (sat_index(sys_, prn), " ".join(repr(float(e[k])) for k in EPH_ORDER)))
        run.ask("rtcm3_gen %d 0" % typ, check_ephemeris(typ, prn, e))


# ---- SSR ---------------------------------------------------------------------------------------

SSR_BASE = {"G": 1056, "E": 1239, "J": 1245}
SSR_CODES = {"G": ["1C", "1P", "1W", "1Y", "1M", "2C", "2D", "2S", "2L", "2X", "2P", "2W", "2Y", "2M", "5I", "5Q",
                   "5X"],
             "E": ["1A", "1B", "1C", "1X", "1Z", "5I", "5Q", "5X", "7I", "7Q", "7X", "8L", "8Q", "8X", "6A", "6B",
                   "6C", "6X", "6Z"],
             "J": ["1C", "1S", "1L", "2S", "2L", "2X", "5I", "5Q", "5X", "6S", "6L", "6X", "1X"]}
UDI = [1, 2, 5, 10, 15, 30, 60, 120, 240, 300, 600, 900, 1800, 3600, 7200]


def check_ssr(sys_, subtype, sats, sync, tow):
    def check(answer):
        (f,) = frames_of(answer)
        r = Reader(f)
        if r.u(12) != SSR_BASE[sys_] + subtype or r.u(20) != math.floor(tow + 0.5):
            return "type or epoch"
        last = sats[-1] if sats else None
        udi = r.u(4)
        want_udi = next((k for k, u in enumerate(UDI) if last["udi"] <= u), 15) if last else 0
        if udi != want_udi or r.u(1) != sync:
            return "interval %d (expected %d) or sync" % (udi, want_udi)
        if subtype in (1, 4) and r.u(1) != (last["refd"] if last else 0):
            return "datum"
        if r.u(4) != (last["iod"] if last else 0) or r.u(16) != 0 or r.u(4) != 0:
            return "IOD, provider or solution"
        if r.u(4 if sys_ == "J" else 6) != len(sats):
            return "satellite count"
        for s in sats:
            if r.u(4 if sys_ == "J" else 6) != (s["prn"] - 192 if sys_ == "J" else s["prn"]):
                return "satellite id"
            if subtype in (1, 4):
                if r.u(10 if sys_ == "E" else 8) != s["iode"]:
                    return "IODE"
                for k, (w, unit) in enumerate([(22, 1e-4), (20, 4e-4), (20, 4e-4), (21, 1e-6), (19, 4e-6), (19, 4e-6)]):
                    c = near("orbit %d" % k, r.s(w) * unit, s["orbit"][k], unit / 2 + 1e-12)
                    if c:
                        return c
            if subtype in (2, 4):
                for k, (w, unit) in enumerate([(22, 1e-4), (21, 1e-6), (27, 2e-8)]):
                    c = near("clock %d" % k, r.s(w) * unit, s["clock"][k], unit / 2 + 1e-12)
                    if c:
                        return c
            if subtype == 3:
                n = r.u(5)
                got = {}
                for _ in range(n):
                    sid = r.u(5)
                    got[SSR_CODES[sys_][sid]] = r.s(14) * 0.01
                if set(got) != set(s["bias"]):
                    return "biases of %r, expected %r" % (sorted(got), sorted(s["bias"]))
                for code, b in s["bias"].items():
                    c = near("bias " + code, got[code], b, 0.005 + 1e-6)
                    if c:
                        return c
            if subtype == 5 and r.u(6) != s["ura"]:
                return "URA"
            if subtype == 6:
                c = near("high-rate clock", r.s(22) * 1e-4, s["hr"], 0.5e-4 + 1e-12)
                if c:
                    return c
        if (r.pos + 7) // 8 != len(f) - 3:
            return "body ends at bit %d of %d bytes" % (r.pos, len(f))
        return None

    return check


def ssr_cases(run, rng):
    prns = {"G": range(1, 33), "E": range(1, 37), "J": range(193, 203)}
    for case in range(36):
        sys_ = "GEJ"[case % 3]
        subtype = 1 + case % 6
        tow = TOW + rng.randint(0, 1000) + 0.5 * rng.randint(0, 1)
        run.ask("rtcm3_enc_reset %d %.3f 0" % (WEEK, tow))
        sats = []
        for prn in sorted(rng.sample(list(prns[sys_]), rng.randint(0, 6))):
            s = {"prn": prn, "iod": rng.randint(0, 15), "udi": rng.choice([1, 5, 10, 30, 60, 7200, 9000]),
                 "refd": rng.randint(0, 1), "iode": rng.randint(0, 1023 if sys_ == "E" else 255),
                 "orbit": [rng.uniform(-200, 200), rng.uniform(-200, 200), rng.uniform(-200, 200),
                           rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1)],
                 "clock": [rng.uniform(-200, 200), rng.uniform(-1, 1), rng.uniform(-0.001, 0.001)],
                 "hr": rng.uniform(-200, 200), "ura": rng.randint(0, 63),
                 "bias": {c: round(rng.uniform(-40, 40), 2) for c in rng.sample(SSR_CODES[sys_], rng.randint(0, 4))}}
            s["bias"] = {c: b for c, b in s["bias"].items() if b != 0}
            sats.append(s)
            nums = [s["iod"], s["udi"], s["refd"], s["iode"], 0] + s["orbit"] + s["clock"] + [s["hr"], s["ura"]]
            bias = " ".join("%s %r" % kv for kv in s["bias"].items())
            run.ask("rtcm3_enc_ssr %d %s %s" % (sat_index(sys_, prn), " ".join(repr(float(v)) for v in nums), bias))
        # The code biases are held as float.
        for s in sats:
            s["bias"] = {c: struct.unpack("f", struct.pack("f", b))[0] for c, b in s["bias"].items()}
        sync = rng.randint(0, 1)
        run.ask("rtcm3_gen %d %d" % (SSR_BASE[sys_] + subtype, sync), check_ssr(sys_, subtype, sats, sync, tow))


class Bits:
    def __init__(self):
        self.value, self.n = 0, 0

    def put(self, v, width):
        self.value = self.value << width | (v & ((1 << width) - 1))
        self.n += width
        return self

    def frame(self):
        pad = (-self.n) % 8
        body = (self.value << pad).to_bytes((self.n + pad) // 8, "big")
        head = bytes([0xD3, len(body) >> 8, len(body) & 0xFF]) + body
        return (head + CRC24Q(head).to_bytes(3, "big")).hex()


def golden_cases(run):
    """Whole frames built here field by field, CRC by crcmod, compared byte for byte."""
    tow = 388800.25
    tow_ms = int(tow * 1000 + 0.5)
    run.ask("rtcm3_enc_reset %d %.3f 4095" % (WEEK, tow))
    # MSM4 of an epoch without GPS: the 193-bit header with empty masks, a 22-byte body.
    empty = Bits().put(1074, 12).put(4095, 12).put(tow_ms, 30).put(0, 1).put(0, 3).put(0, 15).put(0, 64).put(0, 32)
    run.ask("rtcm3_gen 1074 0", lambda a, f=empty.frame(): None if a == f else "expected %s" % f)
    # 1005 of 1.23456 m: 12345.6 units of 0.1 mm go out truncated as 12345.
    run.ask("rtcm3_enc_station 1.23456 -2.5 6378137 0 0 '' '' '' '' ''")
    sta = Bits().put(1005, 12).put(4095, 12).put(0, 6).put(0b0001, 4).put(12345, 38).put(1, 1).put(0, 1)
    sta.put(-25000, 38).put(0, 2).put(63781370000, 38)
    run.ask("rtcm3_gen 1005 0", lambda a, f=sta.frame(): None if a == f else "expected %s" % f)
    # SSR 1057 without updated satellites: the 68-bit header.
    ssr = Bits().put(1057, 12).put(int(tow + 0.5), 20).put(0, 4).put(1, 1).put(0, 1).put(0, 4).put(0, 16)
    ssr.put(0, 4).put(0, 6)
    run.ask("rtcm3_gen 1057 1", lambda a, f=ssr.frame(): None if a == f else "expected %s" % f)


def main():
    probe = sys.argv[1]
    rng = random.Random(38)
    run = Batch()
    golden_cases(run)
    msm_cases(run, rng)
    legacy_cases(run, rng)
    station_cases(run, rng)
    ephemeris_cases(run, rng)
    ssr_cases(run, rng)
    # Refusals: an unknown type, an ephemeris of the wrong system.
    run.ask("rtcm3_gen 1029 0", lambda a: None if a == "refused" else "not refused")
    run.ask("rtcm3_gen 1020 0", lambda a: None if a == "refused" else "not refused")
    failed = run.run(probe, "rtcm_encode")
    if SPLIT_EPOCHS[0] == 0:
        print("no epoch was split into several messages")
        return 1
    print("%d epochs split into several messages" % SPLIT_EPOCHS[0])
    return failed


if __name__ == "__main__":
    sys.exit(main())
