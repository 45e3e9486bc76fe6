#!/usr/bin/python3
"""Checks engine_probe's RTCM 3 reader and frame writer with frames whose CRC-24Q crcmod computes:
station frames with random coordinates (decoded values against the written ones), single-bit
errors, streams with stray 0xD3 bytes between frames (every frame a plain rescan finds must come
out), and the writer's length field and CRC over random bodies.

Usage: rtcm_oracle.py ENGINE_PROBE
"""
import random
import sys

import crcmod

from oracle_batch import Batch

CRC24Q = crcmod.mkCrcFun(0x1864CFB, initCrc=0, rev=False, xorOut=0)


class Bits:
    def __init__(self):
        self.value = 0
        self.n = 0

    def put(self, v, width):
        self.value = self.value << width | (v & ((1 << width) - 1))
        self.n += width
        return self

    def bytes(self):
        pad = (-self.n) % 8
        return (self.value << pad).to_bytes((self.n + pad) // 8, "big")


def frame(body):
    head = bytes([0xD3, len(body) >> 8, len(body) & 0xFF]) + body
    return head + CRC24Q(head).to_bytes(3, "big")


def msg1005(staid, x, y, z):
    b = Bits().put(1005, 12).put(staid, 12).put(0, 6).put(1, 1).put(0, 3)
    b.put(x, 38).put(0, 2).put(y, 38).put(0, 2).put(z, 38)
    return b.bytes()


def rescan(stream):
    """Frames a reader that rescans after every CRC failure finds, in order."""
    found, i = [], 0
    while i < len(stream):
        if stream[i] != 0xD3 or i + 3 > len(stream):
            i += 1
            continue
        n = (stream[i + 1] & 3) << 8 | stream[i + 2]
        if i + n + 6 > len(stream):
            break
        if CRC24Q(stream[i:i + 3 + n]) == int.from_bytes(stream[i + 3 + n:i + 6 + n], "big"):
            found.append(stream[i:i + 6 + n])
            i += n + 6
        else:
            i += 1
    return found


def main():
    probe = sys.argv[1]
    rng = random.Random(37)
    batch = Batch()
    span = 1 << 37

    for _ in range(300):
        staid = rng.randint(1, 4095)
        xyz = [rng.randint(-span, span - 1) for _ in range(3)]
        f = frame(msg1005(staid, *xyz))
        pos = " ".join("%.4f" % (v * 0.0001) for v in xyz)
        batch.ask("rtcm3_feed " + f.hex(), "5 | %d %s" % (staid, pos))
        bad = bytearray(f)
        bit = rng.randrange(24, len(f) * 8)  # any bit after the length field
        bad[bit // 8] ^= 0x80 >> (bit % 8)
        batch.ask("rtcm3_feed " + bytes(bad).hex(), "| 0 0.0000 0.0000 0.0000")

    for _ in range(200):
        stream = bytearray()
        for _ in range(rng.randint(1, 6)):
            junk = bytes(0xD3 if rng.random() < 0.2 else rng.getrandbits(8) for _ in range(rng.randint(0, 60)))
            stream += junk + frame(msg1005(77, rng.randint(-span, span - 1), 0, 0))
        frames = rescan(bytes(stream))
        last = frames[-1][3:-3] if frames else None
        want = "5 " * len(frames) + "| "
        if last is None:
            want += "0 0.0000 0.0000 0.0000"
        else:
            x = int.from_bytes(last, "big") >> (len(last) * 8 - 34 - 38) & ((1 << 38) - 1)
            x -= (1 << 38) if x >> 37 else 0
            want += "77 %.4f 0.0000 0.0000" % (x * 0.0001)
        batch.ask("rtcm3_feed " + stream.hex(), want)

    for n in [1, 2, 3, 1022, 1023] + [rng.randint(1, 1023) for _ in range(200)]:
        body = bytes(rng.getrandbits(8) for _ in range(n))
        batch.ask("rtcm3_close " + body.hex(), frame(body).hex())
    batch.ask("rtcm3_close " + bytes(1024).hex(), "refused")

    return batch.run(probe, "rtcm")


if __name__ == "__main__":
    sys.exit(main())
