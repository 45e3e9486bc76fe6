#!/usr/bin/python3
"""Compares engine_probe's numbering, code priority, SNR mask and bit-field results with
independent computations: bit fields through Python's arbitrary-precision integers, the
numbering and priorities from the published RINEX 3 observation code list.

Usage: numbering_oracle.py ENGINE_PROBE
"""
import math
import random
import subprocess
import sys

GPS, SBAS, GLO, GAL, QZS, CMP, IRN = 1, 2, 4, 8, 16, 32, 128

CODES = ("1C 1P 1W 1Y 1M 1N 1S 1L 1E 1A 1B 1X 1Z 2C 2D 2S 2L 2X 2P 2W 2Y 2M 2N 5I 5Q 5X "
         "7I 7Q 7X 6A 6B 6C 6X 6Z 6S 6L 8L 8Q 8X 2I 2Q 6I 6Q 3I 3Q 3X 1I 1Q").split()
BAND_FREQ = {"1": 1, "2": 2, "5": 3, "3": 3, "6": 4, "7": 5, "8": 6}
PRIORITY = {
    GPS: ["CPYWMNSL", "PYWCMNDSLX", "IQX", "", "", "", ""],
    GLO: ["PC", "PC", "IQX", "", "", "", ""],
    GAL: ["CABXZ", "", "IQX", "ABCXZ", "IQX", "IQX", ""],
    QZS: ["CSLXZ", "SLX", "IQX", "SLX", "", "", ""],
    SBAS: ["C", "", "IQX", "", "", "", ""],
    CMP: ["IQX", "IQX", "IQX", "IQX", "IQX", "", ""],
}
OPTION = {GPS: "-GL", GLO: "-RL", GAL: "-EL", QZS: "-JL", SBAS: "-SL", CMP: "-CL"}


def sat_from_prn(sys_, prn):
    if sys_ == GPS and 1 <= prn <= 32:
        return prn
    if sys_ == GAL and 1 <= prn <= 36:
        return prn + 32
    if sys_ == QZS and 193 <= prn <= 205:
        return prn - 124
    return 0


def sat_system(sat):
    if 1 <= sat <= 32:
        return GPS, sat
    if 33 <= sat <= 68:
        return GAL, sat - 32
    if 69 <= sat <= 81:
        return QZS, sat + 124
    return 0, 0


def sat_text(sat):
    s, prn = sat_system(sat)
    return {GPS: "G%02d" % prn, GAL: "E%02d" % prn, QZS: "J%02d" % (prn - 192)}.get(s, "''")


def priority(sys_, code, opt):
    if sys_ not in PRIORITY or not 1 <= code <= 48:
        return 0
    text = CODES[code - 1]
    if opt is not None:
        for i, ch in enumerate(opt):
            if ch != "-" or not opt.startswith(OPTION[sys_], i):
                continue
            rest = opt[i + 3:].lstrip(" \t\n\v\f\r")
            if not rest:
                continue
            word = rest[:2]
            if len(word) == 2 and word[1] in " \t\n\v\f\r":
                word = word[0]
            if word[0] != text[0]:
                continue
            return 15 if len(word) == 2 and word[1] == text[1] else 0
    row = PRIORITY[sys_][BAND_FREQ[text[0]] - 1]
    k = row.find(text[1])
    return 14 - k if k >= 0 else 0


def field(data, start, length):
    """Unsigned value of the field and its two's complement reading, from a big integer."""
    if length <= 0:
        return 0, 0
    whole = int.from_bytes(data, "big")
    total = len(data) * 8
    v = (whole >> (total - start - length)) & ((1 << length) - 1)
    v &= 0xFFFFFFFF
    bits = min(length, 32)
    signed = v - (1 << bits) if v >> (bits - 1) & 1 and bits < 32 else v
    if bits == 32 and v >= 1 << 31:
        signed = v - (1 << 32)
    return v, signed


def put(data, start, length, value):
    if not 1 <= length <= 32:
        return data
    total = len(data) * 8
    whole = int.from_bytes(data, "big")
    mask = ((1 << length) - 1) << (total - start - length)
    whole = (whole & ~mask) | ((value & ((1 << length) - 1)) << (total - start - length))
    return whole.to_bytes(len(data), "big")


def put_signed(data, start, length, value):
    if not 1 <= length <= 32:
        return data
    bits = value & 0xFFFFFFFF
    top = 1 << (length - 1)
    bits = bits | top if value < 0 else bits & ~top
    return put(data, start, length, bits)


def snr_reject(enable, slot, el, snr, row):
    if not enable or not 0 <= slot <= 2:
        return 0, False
    x = (el * 180.0 / math.pi + 5.0) / 10.0
    if not x >= 1.0:
        m = row[0]
    elif x >= 9.0:
        m = row[8]
    else:
        i = math.floor(x)
        m = (1.0 - (x - i)) * row[i - 1] + (x - i) * row[i]
    # Values within rounding of the mask may fall either way.
    return (1 if m > snr else 0), abs(m - snr) < 1e-9


def main():
    probe = sys.argv[1]
    rng = random.Random(20261214)
    cmds, expect = [], []

    def ask(cmd, want, loose=False):
        cmds.append(cmd)
        expect.append((want, loose))

    for s in (0, GPS, SBAS, GLO, GAL, QZS, CMP, IRN, GPS | GAL):
        for prn in list(range(-2, 40)) + list(range(118, 212)):
            ask("sat_from_prn %d %d" % (s, prn), str(sat_from_prn(s, prn)))
    for sat in range(-3, 90):
        s, prn = sat_system(sat)
        ask("sat_system %d" % sat, "%d %d" % (s, prn))
        ask("sat_to_text %d" % sat, sat_text(sat))
        if 1 <= sat <= 81:
            ask("sat_from_text %s" % sat_text(sat), str(sat))
    for n in range(-2, 260):
        want = n if 1 <= n <= 32 else n - 124 if 193 <= n <= 205 else 0
        ask("sat_from_text %d" % n, str(want))
    for letter in "GEJRCSIX":
        for n in range(0, 40):
            want = {"G": sat_from_prn(GPS, n), "E": sat_from_prn(GAL, n),
                    "J": sat_from_prn(QZS, n + 192) if n >= 1 else 0}.get(letter, 0)
            ask("sat_from_text %s%02d" % (letter, n), str(want))

    for code in range(-1, 51):
        text = CODES[code - 1] if 1 <= code <= 48 else "''"
        freq = BAND_FREQ[text[0]] if 1 <= code <= 48 else 0
        ask("code_to_text %d" % code, "%s %d" % (text, freq))
    for band in "0123456789":
        for attr in "ABCDEFGHIJKLMNOPQRSTUVWXYZ":
            t = band + attr
            code = CODES.index(t) + 1 if t in CODES else 0
            ask("code_from_text %s" % t, "%d %d" % (code, BAND_FREQ[band] if code else 0))

    options = [None, "-GL1W", "-GL2P", "-GL1C", "-EL1X", "-JL2L", "-CL5I", "-RL1P", "-SL5Q",
               "-GL2X-GL1P", "-EL5X -EL1Z", "-CL2I-JL6L", "-GL1", "-GL", "x-GL1Y"]
    for s in (GPS, GLO, GAL, QZS, SBAS, CMP, IRN, 0):
        for code in range(0, 50):
            for opt in options:
                cmd = "code_priority %d %d" % (s, code) + ("" if opt is None else " " + opt)
                ask(cmd, str(priority(s, code, opt)))

    for _ in range(3000):
        enable = rng.randint(0, 1)
        rcv = rng.choice([0, 0, 0, 1, 2, -1])
        slot = rng.choice([0, 1, 2, 2, 3, -1])
        el = rng.uniform(-0.3, 1.8)
        row = [float(rng.randint(20, 50)) for _ in range(9)]
        snr = rng.choice([rng.uniform(15, 55), float(rng.randint(20, 50))])
        ena_r, ena_b = (enable, rng.randint(0, 1)) if rcv == 0 else (rng.randint(0, 1), enable)
        active = enable if rcv in (0, 1) else 0
        want, loose = snr_reject(active, slot, el, snr, row)
        ask("snr_mask %d %d %r %r %d %d %s" % (rcv, slot, el, snr, ena_r, ena_b, " ".join("%r" % v for v in row)),
            str(want), loose)

    for _ in range(4000):
        n = rng.randint(1, 12)
        data = bytes(rng.getrandbits(8) for _ in range(n))
        length = rng.choice([0, 1, 31, 32, 33, rng.randint(1, 32), rng.randint(-3, 40)])
        max_start = n * 8 - max(length, 0)
        if max_start < 0:
            continue
        start = rng.randint(0, max_start)
        u, s = field(data, start, length)
        ask("bits_get %s %d %d" % (data.hex(), start, length), "%d %d" % (u, s))
        plen = rng.choice([0, 1, 31, 32, 33, rng.randint(1, 32)])
        if start + min(max(plen, 1), 32) > n * 8:
            continue
        value = rng.getrandbits(32)
        ask("bits_put %s %d %d %d u" % (data.hex(), start, plen, value),
            put(data, start, plen, value).hex())
        sv = rng.randint(-(1 << 31), (1 << 31) - 1) >> rng.randint(0, 31)
        ask("bits_put %s %d %d %d s" % (data.hex(), start, plen, sv),
            put_signed(data, start, plen, sv).hex())

    result = subprocess.run([probe], input="\n".join(cmds) + "\n", capture_output=True, text=True,
                            check=True, timeout=120)
    lines = result.stdout.splitlines()
    if len(lines) != len(cmds):
        print("probe answered %d lines for %d commands" % (len(lines), len(cmds)))
        return 1
    failures = 0
    for cmd, got, (want, loose) in zip(cmds, lines, expect):
        if got != want and not loose:
            failures += 1
            if failures <= 20:
                print("MISMATCH %s: probe %r, oracle %r" % (cmd, got, want))
    print("%d commands, %d mismatches" % (len(cmds), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
