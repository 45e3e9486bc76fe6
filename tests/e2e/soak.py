#!/usr/bin/env python3
"""Soak of the core worker: a 10 Hz receiver on loopback TCP with NTRIP both ways, for ten minutes.

    python3 tests/e2e/soak.py [--build DIR] [--duration SECONDS] [--warmup SECONDS]

The simulated receiver sends a 10 Hz epoch (GGA, GSV, RMC and one numbered RTCM 3 frame) every
100 ms; the worker uploads the RTCM to the test caster and pulls corrections from it (started by
the worker itself, 5 s after the link comes up, as app.json asks), and forwards them to the
receiver. One healthy bridge client reads everything.

Passes when, at the end:
- the worker's resident memory is flat: the median of the last minute is within 5% of the median
  of the minute after the warm-up;
- the healthy client lost no event: the receiver bytes of its stream.raw events and the caster
  bytes of its ntrip.correction.raw events are exactly the bytes sent, in order;
- the corrections reached the receiver and the receiver's RTCM reached the caster, complete and in
  order;
- the worker stops cleanly on SIGTERM (exit 0).
Prints the figures (idle and loaded resident memory, event counts) either way; exit status 0 or 1.
Not part of `make test`: run it with `make soak`.
"""

import argparse
import json
import os
import signal
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "core"))
import harness  # noqa: E402


class Scope:
    """Cleanups of the processes started here, run last-first at the end (as a test would)."""

    def __init__(self):
        self.cleanups = []

    def addCleanup(self, fn, *args):
        self.cleanups.append((fn, args))

    def close(self):
        while self.cleanups:
            fn, args = self.cleanups.pop()
            try:
                fn(*args)
            except Exception as e:  # keep ending the others
                print("cleanup: %s" % e, file=sys.stderr)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Follower:
    """Checks that a byte stream delivered in pieces is a prefix of `pattern` repeated, piece by
    piece, without keeping the pieces."""

    def __init__(self, pattern, sync=0):
        """With `sync` > 0, bytes before the first `sync` bytes of the pattern are passed over (the
        receiver's answers to the start-up queries come before its stream)."""
        self.pattern = pattern
        self.offset = 0
        self.total = 0
        self.bad = None
        self.sync = sync
        self.head = b""

    def feed(self, data):
        if self.bad is not None:
            return
        if self.sync:
            self.head += data
            at = self.head.find(self.pattern[:self.sync])
            if at < 0:
                self.head = self.head[-self.sync:]
                return
            data, self.head, self.sync = self.head[at:], b"", 0
        p = self.pattern
        i = 0
        while i < len(data):
            n = min(len(data) - i, len(p) - self.offset)
            if data[i:i + n] != p[self.offset:self.offset + n]:
                self.bad = self.total + i
                return
            i += n
            self.offset = (self.offset + n) % len(p)
        self.total += len(data)


def epoch(n):
    """One 100 ms epoch of the receiver: always the same length, so a chunk is one epoch."""
    t = "%02d%02d%02d.%02d" % ((n // 36000) % 24, (n // 600) % 60, (n // 10) % 60, (n % 10) * 10)
    return b"".join([
        harness.nmea("GNGGA,%s,3540.1234,N,13945.5678,E,4,12,0.61,40.5,M,39.6,M,1.0,0001" % t),
        harness.nmea("GPGSV,1,1,04,05,45,120,42,12,30,200,38,25,60,300,45,29,10,040,33,1"),
        harness.nmea("GNRMC,%s,A,3540.1234,N,13945.5678,E,0.004,,141226,,,A,V" % t),
        harness.rtcm_1029(2, "soak %06d" % n, seconds=n % 86400),
    ])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(HERE)), "build"))
    ap.add_argument("--duration", type=float, default=600)
    ap.add_argument("--warmup", type=float, default=60)
    ap.add_argument("--sample", type=float, default=5)
    args = ap.parse_args()
    for var, name in (("KORVANE_BIN", "korvane"), ("KORVANE_SIM", "korvane-sim"),
                      ("KORVANE_CASTER", "korvane-caster")):
        os.environ.setdefault(var, os.path.join(os.path.abspath(args.build), name))
    warmup = min(args.warmup, args.duration / 3)
    window = min(60.0, (args.duration - warmup) / 2)

    scope = Scope()
    failures = []
    try:
        # Five minutes of distinct epochs, looped; the corrections likewise.
        epochs = [epoch(n) for n in range(3000)]
        assert len(set(map(len, epochs))) == 1
        receiver = b"".join(epochs)
        uploads = b"".join(harness.split_rtcm(receiver))
        corrections = b"".join(harness.numbered_rtcm(1500, 1, "corr"))
        gap_ms = 100
        chunk = 200
        repeats = int(args.duration * 1000 / gap_ms * chunk / len(corrections)) + 2
        caster = harness.Caster(scope, stream=corrections * repeats, chunk=chunk, gap_ms=gap_ms)
        sim = harness.Sim(scope, "tcp", stream=receiver,
                          args=["--stream-wait", "--stream-loop", "--stream-chunk", str(len(epochs[0])),
                                "--stream-ms", "100"])
        config = {
            "ntripserver": {"enabled": True, "host": "127.0.0.1", "port": caster.port, "mountpoint": "UP",
                            "user": "src", "password": "soak-up"},
            "ntripclient": {"enabled": True, "auto_connect": True, "base_url": "127.0.0.1",
                            "port": caster.port, "mountpoint": "MP", "user": "rover", "password": "soak-in",
                            "ntrip_ver": "v1"},
        }
        worker = harness.Worker(scope, app_json=json.dumps(config)).start()

        raw = Follower(receiver, sync=len(epochs[0]))
        corr = Follower(corrections)
        counts = {}
        lock = threading.Lock()

        def sink(ev):
            t = ev["type"]
            with lock:
                counts[t] = counts.get(t, 0) + 1
            if t == "stream.raw":
                raw.feed(bytes.fromhex(ev["payload"]["hex"]))
                return False
            if t == "ntrip.correction.raw":
                corr.feed(bytes.fromhex(ev["payload"]["hex"]))
                return False
            return t in ("connection.state", "ntrip.status", "command.ok", "command.error")

        client = harness.BridgeClient(worker.addr, worker.token, sink=sink)
        scope.addCleanup(client.close)
        time.sleep(2)
        idle = rss_kib(worker.pid)

        m = client.mark()
        client.ok("tcp_set", {"addr": sim.addr})
        client.ok("connect")
        client.wait_type("connection.state", lambda p: p["state"] == "connected", start=m)
        caster.wait_sessions(lambda s: any(x["method"] in ("POST", "SOURCE") for x in s), what="the upload")
        # The receiver answers the three start-up queries first; its stream follows them.
        for _ in harness.deadline_loop(5, 0.1):
            if len(sim.frames()) >= 3:
                break
        time.sleep(0.3)
        sim.start_stream()
        client.wait_type("ntrip.status", lambda p: p["state"] == "connected", timeout=15, start=m)
        started = time.monotonic()

        samples = []
        while time.monotonic() - started < args.duration:
            time.sleep(args.sample)
            if worker.exit_code(0) is not None:
                failures.append("the worker ended during the soak")
                break
            samples.append((time.monotonic() - started, rss_kib(worker.pid)))
            if raw.bad is not None or corr.bad is not None:
                break

        early = [r for t, r in samples if warmup <= t < warmup + window]
        late = [r for t, r in samples if t >= samples[-1][0] - window] if samples else []
        if early and late:
            base, final = statistics.median(early), statistics.median(late)
            growth = final / base - 1
        else:
            base = final = growth = float("nan")
        print("resident memory: idle %d KiB; loaded %.0f KiB after warm-up, %.0f KiB at the end (%+.1f%%); "
              "max %d KiB; %d samples over %.0f s" % (idle, base, final, growth * 100,
                                                      max((r for _, r in samples), default=0), len(samples),
                                                      samples[-1][0] if samples else 0))
        print("events: %s" % json.dumps(dict(sorted(counts.items()))))
        print("receiver bytes via stream.raw: %d; corrections via ntrip.correction.raw: %d" % (raw.total, corr.total))

        if not growth < 0.05:
            failures.append("resident memory grew by %.1f%% (limit 5%%)" % (growth * 100))
        if raw.bad is not None:
            failures.append("stream.raw lost or changed receiver bytes at offset %d" % raw.bad)
        if corr.bad is not None:
            failures.append("ntrip.correction.raw lost or changed caster bytes at offset %d" % corr.bad)
        if raw.total < args.duration * len(epochs[0]) * 10 * 0.9:
            failures.append("too few receiver bytes reached the client: %d" % raw.total)
        if corr.total == 0:
            failures.append("no corrections reached the client")

        # Both NTRIP directions, complete and in order.
        got = sim.passthrough()
        sent = corrections * repeats
        if got != sent[:len(got)] or len(got) < corr.total - 4096:
            failures.append("corrections at the receiver differ from the caster's (%d bytes)" % len(got))
        ups = [s for s in caster.sessions() if s["method"] in ("POST", "SOURCE")]
        body = bytes.fromhex(ups[-1]["body"]) if ups else b""
        if len(ups) != 1:
            failures.append("the upload logged in %d times" % len(ups))
        follow = Follower(uploads)
        follow.feed(body)
        frame_len = len(harness.split_rtcm(epochs[0])[0])
        if follow.bad is not None or len(body) < 0.9 * frame_len * 10 * (time.monotonic() - started):
            failures.append("uploaded RTCM differs from the receiver's (%d bytes)" % len(body))

        worker.signal(signal.SIGTERM)
        code = worker.exit_code(15)
        if code != 0:
            failures.append("exit code after SIGTERM: %r" % code)
    except AssertionError as e:
        failures.append(str(e))
    finally:
        scope.close()

    for f in failures:
        print("FAIL: " + f)
    print("soak %s" % ("FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
