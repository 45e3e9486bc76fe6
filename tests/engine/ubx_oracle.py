#!/usr/bin/python3
"""Compares engine_probe's u-blox CFG command frames with frames packed here with struct from
the published UBX framing (sync, class 0x06, id, little-endian length, payload, 8-bit Fletcher
checksum over class to payload).

Usage: ubx_oracle.py ENGINE_PROBE
"""
import random
import struct
import sys

from oracle_batch import Batch

# name, id, struct codes of the fields ("32s" for the 32-character texts)
CFG = [
    ("PRT", 0x00, "B B H I I H H H H"),
    ("USB", 0x1B, "H H H H H H 32s 32s 32s"),
    ("MSG", 0x01, "B " * 8),
    ("NMEA", 0x17, "B " * 4),
    ("RATE", 0x08, "H H H"),
    ("CFG", 0x09, "I I I B"),
    ("TP", 0x07, "I I b B H h h i"),
    ("NAV2", 0x1A, "B B H B B B B i B B B B B B H H H H H B B H I I"),
    ("DAT", 0x06, "d d f f f f f f f"),
    ("INF", 0x02, "B " * 10),
    ("RST", 0x04, "H B B"),
    ("RXM", 0x11, "B B"),
    ("ANT", 0x13, "H H"),
    ("FXN", 0x0E, "I " * 8),
    ("SBAS", 0x16, "B B B B I"),
    ("LIC", 0x80, "H " * 6),
    ("TM", 0x10, "I I I"),
    ("TM2", 0x19, "B B H I I"),
    ("TMODE", 0x1D, "I i i i I I I"),
    ("EKF", 0x12, "B B B B I H H B B H"),
    ("GNSS", 0x3E, "B " * 8 + "I"),
    ("ITFM", 0x39, "I I"),
    ("LOGFILTER", 0x47, "B B H H H I"),
    ("NAV5", 0x24, "H B B i I b B H H H H B B B B B B H B B B B B B"),
    ("NAVX5", 0x23, "H H I " + "B " * 10 + "H " + "B " * 10 + "H"),
    ("ODO", 0x1E, "B " * 9),
    ("PM2", 0x3B, "B B B B I I I I H H"),
    ("PWR", 0x57, "B B B B I"),
    ("RINV", 0x34, "B B"),
    ("SMGR", 0x62, "B B H H B B H H H H I"),
    ("TMODE2", 0x36, "B B H i i i I I I"),
    ("TMODE3", 0x71, "B B H i i i I I I"),
    ("TPS", 0x31, "B B B B h h I I I I i I"),
    ("TXSLOT", 0x53, "B B B B I I I I I"),
]

WIDTH = {"B": 8, "b": 8, "H": 16, "h": 16, "I": 32, "i": 32}


def fletcher(body):
    a = b = 0
    for x in body:
        a = (a + x) & 0xFF
        b = (b + a) & 0xFF
    return bytes([a, b])


def field(code, token):
    if code == "32s":
        return (token or "").encode()[:32].ljust(32, b" ")
    if code in "fd":
        return struct.pack("<" + code, float(token) if token else 0.0)
    value = int(token) if token else 0
    bits = WIDTH[code]
    return struct.pack("<" + code.upper(), value & ((1 << bits) - 1))


def frame(msg_id, codes, values):
    payload = b""
    for k, code in enumerate(codes):
        payload += field(code, values[k] if k < len(values) else None)
    for token in values[len(codes):]:
        payload += field("B", token)
    body = bytes([0x06, msg_id]) + struct.pack("<H", len(payload)) + payload
    return b"\xb5\x62" + body + fletcher(body)


def main():
    probe = sys.argv[1]
    rng = random.Random(64)
    batch = Batch()

    def ask(text, want):
        batch.ask("genubx " + (text.encode().hex() or "''"), want.hex() if want else "0")

    ask("CFG-RATE 1000 1 0", bytes.fromhex("B562060806 00E803010000000037".replace(" ", "")))
    for text in ["", "   ", "cfg-rate 1000", "RATE 1000", "CFG-NOPE 1", "CFG-"]:
        ask(text, None)

    for name, msg_id, codes in CFG:
        codes = codes.split()
        ask("CFG-" + name, frame(msg_id, codes, []))
        for _ in range(25):
            n = rng.randint(0, 31)
            values = []
            for k in range(n):
                code = codes[k] if k < len(codes) else "B"
                if code == "32s":
                    values.append("".join(rng.choice("abcXYZ019_-") for _ in range(rng.randint(1, 40))))
                elif code in "fd":
                    values.append(repr(rng.uniform(-1e7, 1e7)) if rng.random() < 0.8 else "%.3f" % rng.uniform(-9, 9))
                else:
                    values.append(str(rng.randint(-(2**33), 2**33)))
            text = " " * rng.randint(0, 2) + ("CFG-" + name + " " + "  ".join(values)).strip() + " " * rng.randint(0, 2)
            ask(text, frame(msg_id, codes, values))
    sys.exit(batch.run(probe, "ubx"))


if __name__ == "__main__":
    main()
