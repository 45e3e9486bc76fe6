#!/usr/bin/python3
"""Checks engine_probe's CLAS L6 input and the test L6 encoder against L6 messages built here, bit by
bit, from the frame and mask layouts: random masks of every listed GNSS (cell masks or none, blocks
in any order, GNSS ids without satellite numbers) in a subframe of five L6 messages, behind noise
and with an L6E frame among the parts; the engine's masks, cell masks, hour, week and header values
must be the intended ones, and the test encoder must write the same bytes as this one.

Usage: cssr_oracle.py ENGINE_PROBE
"""
import random
import sys

from oracle_batch import Batch

DATA_BITS = 1695
SIGNALS = [14, 7, 12, 9, 10, 4]  # defined signals of GNSS ids 0-5
PRNS = [32, 24, 36, 37, 10, 19]  # satellites a test mask may name per GNSS id
# facility number -> facility id bits, for a transmit pattern other than 0 and for pattern 0
FACILITY_ID = {True: {2: 0, 0: 1, 3: 2, 1: 3}, False: {0: 0, 2: 1, 1: 2, 3: 3}}


def field(value, width):
    return format(value & ((1 << width) - 1), "0%db" % width)


def l6_message(prn, facility, pattern, start, data):
    fid = FACILITY_ID[pattern != 0][facility]
    mtype = 1 << 5 | fid << 3 | pattern << 1 | start
    bits = field(0x1ACFFC1D, 32) + field(prn, 8) + field(mtype, 8) + "0" + data
    return int(bits, 2).to_bytes(218, "big") + b"\x55" * 32


def mask_message(epoch, udi, iod, blocks):
    bits = field(4073, 12) + field(1, 4) + field(epoch, 20) + field(udi, 4) + "0" + field(iod, 4)
    bits += field(len(blocks), 4)
    for gid, sats, sigs, flag, cells in blocks:
        bits += field(gid, 4) + field(sats, 40) + field(sigs, 16) + field(flag, 1)
        nsig = bin(sigs).count("1")
        for c in cells if flag else []:
            bits += field(c, nsig)
    return bits


def subframe(prn, facility, pattern, message_bits):
    data = message_bits + "0" * (5 * DATA_BITS - len(message_bits))
    return [l6_message(prn, facility, pattern, int(k == 0), data[k * DATA_BITS:(k + 1) * DATA_BITS]) for k in range(5)]


def random_blocks(rng):
    blocks, total = [], 0
    for gid in rng.sample([0, 1, 2, 3, 4, 5, 7], rng.randint(1, 5)):
        sats = 0
        for j in range(PRNS[gid] if gid < 6 else 40):
            if total < 72 and rng.random() < 0.4:
                sats |= 1 << (39 - j)
                total += gid < 6
        sigs = 0
        while sigs == 0:
            for j in range(SIGNALS[gid] if gid < 6 else 16):
                if rng.random() < 0.3:
                    sigs |= 0x8000 >> j
        nsig = bin(sigs).count("1")
        flag = rng.randint(0, 1)
        cells = [rng.randint(1, (1 << nsig) - 1) for _ in range(bin(sats).count("1"))]
        blocks.append((gid, sats, sigs, flag, cells))
    return blocks


def expected(epoch, iod, prn, facility, pattern, blocks):
    last = {}
    for b in blocks:
        last[b[0]] = b
    out = "1 %d %d 2400 %d %d %d %d |" % (iod, epoch // 3600 * 3600, epoch, prn, facility, pattern)
    for gid in sorted(last):
        _, sats, sigs, flag, _ = last[gid]
        if sats:
            out += " %d:%010x:%04x:%d" % (gid, sats, sigs, flag)
    out += " |"
    for gid in range(6):
        if gid not in last:
            continue
        _, sats, sigs, flag, cells = last[gid]
        nsig = bin(sigs).count("1")
        for k in range(bin(sats).count("1")):
            out += " %04x" % (cells[k] if flag else (1 << nsig) - 1)
    return out


def main():
    probe = sys.argv[1]
    rng = random.Random(42)
    batch = Batch()
    for case in range(300):
        epoch = rng.randint(0, 604799)
        udi, iod = rng.randint(0, 15), rng.randint(0, 15)
        prn, facility, pattern = rng.choice([193, 194, 199]), rng.randint(0, 3), rng.randint(0, 3)
        blocks = random_blocks(rng)
        frames = subframe(prn, facility, pattern, mask_message(epoch, udi, iod, blocks))
        if case % 3 == 1:  # an L6E frame among the parts
            frames.insert(rng.randint(1, 4), l6_message(205, 0, 1, 1, "1" * DATA_BITS))
        noise = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 40)))
        stream = noise + b"".join(frames)
        batch.ask("cssr_feed " + stream.hex(), expected(epoch, iod, prn, facility, pattern, blocks))

        masks = " ".join("%d:%x:%x:%d%s" % (g, s, m, f, (":" + ",".join("%x" % c for c in cells)) if f else "")
                        for g, s, m, f, cells in blocks)
        batch.ask("l6_mask_frame %d %d %d %d %d %d %s" % (prn, facility, pattern, epoch, udi, iod, masks),
                  subframe(prn, facility, pattern, mask_message(epoch, udi, iod, blocks))[0].hex())
    return batch.run(probe, "cssr")


if __name__ == "__main__":
    sys.exit(main())
