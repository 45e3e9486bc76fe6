#!/usr/bin/env python3
"""How fast the whole worker takes a receiver's output: the simulated receiver sends a mixed
stream (NMEA epochs and RTCM 3 frames) over loopback TCP as fast as it can, and one bridge client
reads every event. Reports the bytes per second that came back as stream.raw, as a ratio to a
921,600 baud line (8N1: 92,160 bytes/s). A measurement, not a test.

    python3 tests/e2e/readrate.py [--build DIR] [--megabytes N]
"""

import argparse
import calendar
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "core"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from soak import Scope, epoch  # noqa: E402

LINE_RATE = 92160


def worker_seconds(ts):
    """The worker's wall-clock time of an event ("ts", RFC 3339 in UTC, up to nanoseconds) in seconds
    since the epoch, the clock time.time() reads on the same machine."""
    whole, _, frac = ts.rstrip("Z").partition(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + (float("0." + frac) if frac else 0.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(HERE)), "build"))
    ap.add_argument("--megabytes", type=float, default=4)
    ap.add_argument("--seconds", type=float, default=20)
    args = ap.parse_args()
    for var, name in (("KORVANE_BIN", "korvane"), ("KORVANE_SIM", "korvane-sim"),
                      ("KORVANE_CASTER", "korvane-caster")):
        os.environ.setdefault(var, os.path.join(os.path.abspath(args.build), name))

    scope = Scope()
    try:
        block = b"".join(epoch(n) for n in range(1000))
        block += b"".join(harness.numbered_rtcm(2000, 5, "rate"))
        data = block * max(1, int(args.megabytes * 1e6 / len(block)))
        sim = harness.Sim(scope, "tcp", stream=data,
                          args=["--stream-wait", "--stream-chunk", "65536", "--stream-ms", "0"])
        worker = harness.Worker(scope, app_json="{}").start()
        got = [0]
        rx = [0]
        samples = []
        done = threading.Event()
        first = [None]

        def sink(ev):
            if ev["type"] == "stream.raw":
                if first[0] is None:
                    first[0] = time.monotonic()
                got[0] += len(ev["payload"]["hex"]) // 2
                if got[0] >= len(data):
                    done.set()
                return False
            if ev["type"] == "io.bytes":
                rx[0] = ev["payload"]["rx"]
                # Dated when the worker counted, not when this client got round to the line: the
                # client reads behind a queue that can hold hundreds of lines.
                samples.append((worker_seconds(ev["ts"]), rx[0]))
            return ev["type"] in ("connection.state", "command.ok", "command.error")

        client = harness.BridgeClient(worker.addr, worker.token, sink=sink)
        scope.addCleanup(client.close)
        client.ok("tcp_set", {"addr": sim.addr})
        m = client.mark()
        client.ok("connect")
        client.wait_type("connection.state", lambda p: p["state"] == "connected", start=m)
        time.sleep(1.5)  # the start-up queries and their answers
        rx0 = rx[0]
        got[0] = 0
        first[0] = None
        started = time.monotonic()
        started_wall = time.time()
        sim.start_stream()
        done.wait(args.seconds)
        took = time.monotonic() - started
        time.sleep(1.2)  # one more io.bytes report
        # The worker's own count, reported every second: the rate while it was still reading.
        busy = [(t, r) for t, r in samples if t >= started_wall]
        busy = [busy[i] for i in range(len(busy)) if i == 0 or busy[i - 1][1] < len(data) + rx0]
        bound = ""
        if len(busy) >= 2 and busy[-1][0] > busy[0][0]:
            read_rate = (busy[-1][1] - busy[0][1]) / (busy[-1][0] - busy[0][0])
        else:
            # The client fell so far behind that the counts of the reading itself were among the lines
            # it lost: the last count before the stream and the first with every byte bound the rate.
            before = [(t, r) for t, r in samples if t < started_wall]
            after = [(t, r) for t, r in samples if t >= started_wall and r >= len(data) + rx0]
            if before and after and after[0][0] > before[-1][0]:
                read_rate = (after[0][1] - before[-1][1]) / (after[0][0] - before[-1][0])
                bound = "at least "
            else:
                read_rate = float("nan")
        print("sent %d bytes; the worker read them at %s%.0f bytes/s = %.1fx a 921,600 baud line (%d of its counts "
              "while reading); the client got %d (%.2f%%) back as stream.raw in %.1f s"
              % (len(data), bound, read_rate, read_rate / LINE_RATE, len(busy), got[0],
                 100.0 * got[0] / len(data), took))
    finally:
        scope.close()


if __name__ == "__main__":
    main()
