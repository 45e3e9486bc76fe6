#!/usr/bin/python3
"""Checks engine_probe's decoders of the CLAS orbit, clock, code bias, phase bias and URA messages
against subframes built here bit by bit from the message layouts: random masks of GPS, Galileo and
QZSS (with GLONASS and BeiDou satellites whose bits must be passed over), random values with the
invalid codes among them; the engine's SSR records must hold the scaled values (-10000 for invalid
ones) and its bank the satellites with valid orbits and clocks.

Usage: cssr_corrections_oracle.py ENGINE_PROBE
"""
import random
import struct
import sys

from oracle_batch import Batch
from cssr_oracle import field, mask_message, subframe, SIGNALS

PRNS = [32, 24, 36, 37, 10]  # satellites a test mask may name per GNSS id 0-4
FIRST_PRN = [1, 1, 1, 1, 193]
NUMBERED = {0, 2, 4}


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def signed(rng, width, invalid):
    if rng.random() < 0.15:
        return invalid
    half = 1 << (width - 1)
    return rng.randint(-half + 1, half - 1)


def head(subtype, epoch, udi, iod):
    return field(4073, 12) + field(subtype, 4) + field(epoch, 12) + field(udi, 4) + "0" + field(iod, 4)


def random_mask(rng):
    blocks, total = [], 0
    for gid in range(5):
        if rng.random() < 0.3 and gid != 0:
            continue
        sats = 0
        for j in range(PRNS[gid]):
            if total < 60 and rng.random() < 0.35:
                sats |= 1 << (39 - j)
                total += 1
        sigs = 0
        while sigs == 0:
            for j in range(SIGNALS[gid]):
                if rng.random() < 0.3:
                    sigs |= 0x8000 >> j
        nsig = bin(sigs).count("1")
        flag = rng.randint(0, 1)
        cells = [rng.randint(1, (1 << nsig) - 1) for _ in range(bin(sats).count("1"))]
        blocks.append((gid, sats, sigs, flag, cells))
    return blocks


def listed(blocks):
    """(gid, prn, signal count) of every listed satellite in list order."""
    out = []
    for gid, sats, sigs, flag, cells in blocks:
        nsig = bin(sigs).count("1")
        k = 0
        for j in range(40):
            if sats >> (39 - j) & 1:
                out.append((gid, FIRST_PRN[gid] + j, bin(cells[k]).count("1") if flag else nsig))
                k += 1
    return out


def case(rng):
    tow = rng.randint(0, 604799)
    udi, iod = rng.randint(0, 15), rng.randint(0, 15)
    blocks = random_mask(rng)
    sats = listed(blocks)
    epoch = tow % 3600
    orbit, clock, cb, pb, ura = [], [], [], [], []
    o, c, b4, b5, u = (head(k, epoch, udi, iod) for k in (2, 3, 4, 5, 7))
    for gid, prn, nsig in sats:
        iode = rng.randint(0, 1023 if gid == 2 else 255)
        r, a, x = signed(rng, 15, -16384), signed(rng, 13, -4096), signed(rng, 13, -4096)
        orbit.append((iode, r, a, x))
        o += field(iode, 10 if gid == 2 else 8) + field(r, 15) + field(a, 13) + field(x, 13)
        clock.append(signed(rng, 15, -16384))
        c += field(clock[-1], 15)
        cb.append([signed(rng, 11, -1024) for _ in range(nsig)])
        pb.append([(signed(rng, 15, -16384), rng.randint(0, 3)) for _ in range(nsig)])
        b4 += "".join(field(v, 11) for v in cb[-1])
        b5 += "".join(field(v, 15) + field(d, 2) for v, d in pb[-1])
        ura.append(rng.randint(0, 63))
        u += field(ura[-1], 6)
    bits = mask_message(tow, udi, iod, blocks) + o + c + b4 + b5 + u
    if len(bits) > 5 * 1695:
        return None
    stream = b"".join(subframe(193, 0, 1, bits))

    out, n_orbit, n_clock, n_bias = "", 0, 0, 0
    for i, (gid, prn, nsig) in enumerate(sats):
        if gid not in NUMBERED:
            continue
        iode, r, a, x = orbit[i]
        bad = r == -16384 or a == -4096 or x == -4096
        deph = (-10000.0,) * 3 if bad else (r * 0.0016, a * 0.0064, x * 0.0064)
        c0 = -10000.0 if clock[i] == -16384 else clock[i] * 0.0016
        out += " %d:%d:%d:%.6f,%.6f,%.6f:%.6f:%d:" % ((gid, prn, iode) + deph + (c0, ura[i]))
        biases = []
        for j in range(nsig):
            vc = -10000.0 if cb[i][j] == -1024 else f32(cb[i][j] * 0.02)
            vp = -10000.0 if pb[i][j][0] == -16384 else f32(pb[i][j][0] * 0.001)
            biases.append("%.6f/%.6f/%d" % (vc, vp, pb[i][j][1]))
        out += ",".join(biases)
        n_orbit += not bad
        n_clock += clock[i] != -16384
        n_bias += nsig > 0
    return stream, out + " | %d %d %d" % (n_orbit, n_clock, n_bias)


def main():
    probe = sys.argv[1]
    rng = random.Random(43)
    batch = Batch()
    asked = 0
    while asked < 150:
        c = case(rng)
        if c is None:
            continue
        batch.ask("cssr_ssr " + c[0].hex(), c[1])
        asked += 1
    return batch.run(probe, "cssr corrections")


if __name__ == "__main__":
    sys.exit(main())
