#!/usr/bin/env python3
"""Soak of the desktop and its core worker: a 10 Hz receiver on loopback TCP with NTRIP both ways,
for ten minutes.

    python3 tests/e2e/soak.py [--build DIR] [--duration SECONDS] [--warmup SECONDS] [--worker-only]

The desktop runs in browser mode with Debian's Chromium (headless) showing its pages, and starts the
core worker as it always does; with --worker-only the worker runs alone.

The simulated receiver sends a 10 Hz epoch (GGA, GSV, RMC and one numbered RTCM 3 frame) every
100 ms; the worker uploads the RTCM to the test caster and pulls corrections from it (started by
the worker itself, 5 s after the link comes up, as app.json asks), and forwards them to the
receiver. One healthy bridge client reads everything.

Passes when, at the end:
- the resident memory of the desktop and of the worker is flat: for each, the median of the last
  minute is within 5% of the median of the minute after the warm-up;
- the desktop kept its first worker (none was restarted);
- the healthy client lost no event: the receiver bytes of its stream.raw events and the caster
  bytes of its ntrip.correction.raw events are exactly the bytes sent, in order;
- the corrections reached the receiver and the receiver's RTCM reached the caster, complete and in
  order;
- the worker stops cleanly on SIGTERM (exit 0).
Prints the figures (idle and loaded resident memory, event counts, the correction bytes from the
caster beside those at the receiver) either way; exit status 0 or 1.
Not part of `make test`: run it with `make soak`.
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "core"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "browser"))
import harness  # noqa: E402
import window_test  # noqa: E402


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


class Desktop:
    """The desktop process in browser mode, from its own copy of the executable in a temporary
    directory (so that the app.json beside it is the soak's), its core worker on a known bridge
    address and token, and headless Chromium showing its pages. Ended by pid in `scope`'s cleanup."""

    def __init__(self, scope, config):
        self.dir = tempfile.mkdtemp(prefix="korvane-soak-")
        scope.addCleanup(shutil.rmtree, self.dir, True)
        os.mkdir(os.path.join(self.dir, "bin"))
        exe = os.path.join(self.dir, "bin", "korvane")
        try:
            os.link(harness.korvane(), exe)
        except OSError:
            shutil.copy(harness.korvane(), exe)
        with open(os.path.join(self.dir, "bin", "app.json"), "w") as f:
            json.dump(config, f)
        self.token = secrets.token_hex(24)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.addr = "127.0.0.1:%d" % s.getsockname()[1]
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVANE_", "KORV_"))}
        env.update(KORVANE_SHELL="browser", KORVANE_BRIDGE_TOKEN=self.token, KORV_UI_BRIDGE_ADDR=self.addr,
                   XDG_DATA_HOME=os.path.join(self.dir, "data"))
        out = os.path.join(self.dir, "stdout.txt")
        with open(out, "wb") as o:
            self.proc = subprocess.Popen([exe], cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=o)
        self.pid = self.proc.pid
        scope.addCleanup(window_test.stop, self.proc)

        def url():
            with open(out) as f:
                m = re.search(r"http://127\.0\.0\.1:\d+/\S+", f.read())
            return m and m.group(0)

        page = window_test.wait_until(url, 10)
        assert page, "the desktop printed no address"
        self.browser = subprocess.Popen(
            ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--no-first-run", "--window-size=1180,720",
             "--user-data-dir=" + os.path.join(self.dir, "profile"), page],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        # Chromium's helpers are in its own process group: ended with it.
        scope.addCleanup(self._stop_browser)
        workers = window_test.wait_until(lambda: window_test.core_workers(self.pid), 10)
        assert workers, "the desktop started no core worker"
        self.worker = workers[0]

    def _stop_browser(self):
        if self.browser.poll() is None:
            os.killpg(self.browser.pid, signal.SIGTERM)
            try:
                self.browser.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.browser.pid, signal.SIGKILL)
                self.browser.wait()

    def client(self, sink):
        for _ in harness.deadline_loop(10, 0.1):
            try:
                host, port = self.addr.rsplit(":", 1)
                with socket.create_connection((host, int(port)), timeout=1):
                    break
            except OSError:
                pass
        return harness.BridgeClient(self.addr, self.token, sink=sink)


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


def first_difference(a, b):
    """The first offset where `a` and `b` differ; the shorter one's length when it is a prefix of the other."""
    n = min(len(a), len(b))
    block = 65536
    at = 0
    while at < n and a[at:at + block] == b[at:at + block]:
        at += block
    while at < n and a[at] == b[at]:
        at += 1
    return min(at, n)


def kept(name, data):
    """Writes `data` where it outlives the run, for a look at a failure; the file's path."""
    d = tempfile.mkdtemp(prefix="korvane-soak-")
    path = os.path.join(d, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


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
    ap.add_argument("--worker-only", action="store_true", help="the core worker alone, without the desktop")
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
        if args.worker_only:
            worker = harness.Worker(scope, app_json=json.dumps(config)).start()
            watched = {"worker": worker.pid}
        else:
            desktop = Desktop(scope, config)
            watched = {"desktop": desktop.pid, "worker": desktop.worker}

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

        if args.worker_only:
            client = harness.BridgeClient(worker.addr, worker.token, sink=sink)
        else:
            client = desktop.client(sink)
        scope.addCleanup(client.close)
        time.sleep(2)
        idle = {name: rss_kib(pid) for name, pid in watched.items()}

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

        samples = []  # (seconds, {name: KiB})
        while time.monotonic() - started < args.duration:
            time.sleep(args.sample)
            gone = [name for name, pid in watched.items() if not os.path.exists("/proc/%d/status" % pid)]
            if gone:
                failures.append("the %s ended during the soak" % " and the ".join(gone))
                break
            samples.append((time.monotonic() - started, {n: rss_kib(pid) for n, pid in watched.items()}))
            if raw.bad is not None or corr.bad is not None:
                break

        for name in watched:
            early = [r[name] for t, r in samples if warmup <= t < warmup + window]
            late = [r[name] for t, r in samples if t >= samples[-1][0] - window] if samples else []
            if early and late:
                base, final = statistics.median(early), statistics.median(late)
                growth = final / base - 1
            else:
                base = final = growth = float("nan")
            print("resident memory of the %s: idle %d KiB; loaded %.0f KiB after warm-up, %.0f KiB at the end "
                  "(%+.1f%%); max %d KiB; %d samples over %.0f s"
                  % (name, idle[name], base, final, growth * 100, max((r[name] for _, r in samples), default=0),
                     len(samples), samples[-1][0] if samples else 0))
            if not growth < 0.05:
                failures.append("resident memory of the %s grew by %.1f%% (limit 5%%)" % (name, growth * 100))
        if not args.worker_only:
            now = window_test.core_workers(desktop.pid)
            if now != [desktop.worker]:
                failures.append("the desktop's worker changed during the soak: %s, then %s" % (desktop.worker, now))
        print("events: %s" % json.dumps(dict(sorted(counts.items()))))
        print("receiver bytes via stream.raw: %d" % raw.total)

        if raw.bad is not None:
            failures.append("stream.raw lost or changed receiver bytes at offset %d" % raw.bad)
        if corr.bad is not None:
            failures.append("ntrip.correction.raw lost or changed caster bytes at offset %d" % corr.bad)
        if raw.total < args.duration * len(epochs[0]) * 10 * 0.9:
            failures.append("too few receiver bytes reached the client: %d" % raw.total)
        if corr.total == 0:
            failures.append("no corrections reached the client")

        # Both NTRIP directions, complete and in order. The receiver gets the corrections through the
        # worker's send queue and the link, after the client has seen them in events: on a loaded
        # machine it can be seconds behind. It is given time to catch up with what the client saw
        # (well within the caster's stream, which outlasts the soak by two loops of the corrections),
        # and a difference in content and a shortfall are told apart.
        seen = corr.total
        for _ in harness.deadline_loop(30, 0.2):
            if sim.passthrough_size() >= seen:
                break
        got = sim.passthrough()
        sent = corrections * repeats
        # Side by side, so that a run's output shows whether the receiver got every caster byte.
        print("correction bytes: from the caster (ntrip.correction.raw) %d; at the receiver %d" % (seen, len(got)))
        at = first_difference(got, sent)
        if at < min(len(got), len(sent)):
            failures.append("corrections at the receiver differ from the caster's at byte %d of %d: %s... where "
                            "the caster sent %s... (received bytes in %s)"
                            % (at, len(got), got[at:at + 16].hex(), sent[at:at + 16].hex(),
                               kept("received.bin", got)))
        elif len(got) > len(sent):
            failures.append("the receiver got %d correction bytes, more than the caster's %d" % (len(got), len(sent)))
        elif len(got) < seen:
            failures.append("corrections at the receiver stopped short: %d bytes, while the client saw %d"
                            % (len(got), seen))
        ups = [s for s in caster.sessions() if s["method"] in ("POST", "SOURCE")]
        body = bytes.fromhex(ups[-1]["body"]) if ups else b""
        if len(ups) != 1:
            failures.append("the upload logged in %d times" % len(ups))
        follow = Follower(uploads)
        follow.feed(body)
        frame_len = len(harness.split_rtcm(epochs[0])[0])
        if follow.bad is not None or len(body) < 0.9 * frame_len * 10 * (time.monotonic() - started):
            failures.append("uploaded RTCM differs from the receiver's (%d bytes)" % len(body))

        if args.worker_only:
            worker.signal(signal.SIGTERM)
            code = worker.exit_code(15)
        else:
            desktop.proc.send_signal(signal.SIGTERM)
            try:
                code = desktop.proc.wait(15)
            except subprocess.TimeoutExpired:
                code = "none within 15 s"
            if window_test.wait_until(lambda: not os.path.exists("/proc/%d/status" % desktop.worker) or
                                      "State:\tZ" in open("/proc/%d/status" % desktop.worker).read(), 10) is False:
                failures.append("the worker outlived the desktop")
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
