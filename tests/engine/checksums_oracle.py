#!/usr/bin/python3
"""Compares engine_probe's checksums with crcmod on random buffers, and its navigation-word
parity check with words built here from the IS-GPS-200 parity equations.

Usage: checksums_oracle.py ENGINE_PROBE
"""
import random
import sys

import crcmod

from oracle_batch import Batch

CRC24Q = crcmod.mkCrcFun(0x1864CFB, initCrc=0, rev=False, xorOut=0)
CRC16_XMODEM = crcmod.mkCrcFun(0x11021, initCrc=0, rev=False, xorOut=0)
CRC32_ZERO = crcmod.mkCrcFun(0x104C11DB7, initCrc=0, rev=True, xorOut=0)

# IS-GPS-200 parity: each parity bit is the previous word's D29* or D30* plus the listed
# source data bits d1..d24.
PARITY = [
    ("D29*", [1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23]),
    ("D30*", [2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24]),
    ("D29*", [1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22]),
    ("D30*", [2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23]),
    ("D30*", [1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24]),
    ("D29*", [3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24]),
]


def nav_word(data, d29s, d30s):
    """The 30 transmitted bits with the previous word's D29*, D30* in front (bits 31, 30)."""
    d = [None] + [(data >> (24 - i)) & 1 for i in range(1, 25)]
    prev = {"D29*": d29s, "D30*": d30s}
    parity = 0
    for star, bits in PARITY:
        p = prev[star]
        for i in bits:
            p ^= d[i]
        parity = parity << 1 | p
    sent = data ^ (0xFFFFFF if d30s else 0)  # D30* = 1 sends the data bits inverted
    return d29s << 31 | d30s << 30 | sent << 6 | parity


def main():
    probe = sys.argv[1]
    rng = random.Random(123)
    batch = Batch()

    check = b"123456789"
    batch.ask("crc24q " + check.hex(), "cde703")
    batch.ask("crc16 " + check.hex(), "31c3")
    batch.ask("crc32 ''", "0")
    for _ in range(1500):
        n = rng.choice([1, 2, 3, rng.randint(0, 64), rng.randint(0, 1100)])
        buf = bytes(rng.getrandbits(8) for _ in range(n))
        arg = buf.hex() or "''"
        batch.ask("crc24q " + arg, "%x" % CRC24Q(buf))
        batch.ask("crc16 " + arg, "%x" % CRC16_XMODEM(buf))
        batch.ask("crc32 " + arg, "%x" % CRC32_ZERO(buf))

    for _ in range(300):
        data = rng.getrandbits(24)
        d29s, d30s = rng.getrandbits(1), rng.getrandbits(1)
        word = nav_word(data, d29s, d30s)
        batch.ask("decodeword %08x" % word, "1 %06x" % data)
        for bit in range(30):  # every single-bit error in the transmitted bits is caught
            batch.ask("decodeword %08x" % (word ^ (1 << bit)), "0")

    return batch.run(probe, "checksums")


if __name__ == "__main__":
    sys.exit(main())
