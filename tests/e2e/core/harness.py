"""Shared pieces of the core worker's end-to-end scenarios (python3 standard library only).

Every scenario runs real processes: the worker (`korvane --core-worker`) started the way the
desktop process starts it, the simulated receiver (`korvane-sim`) and the test caster
(`korvane-caster`). Their paths come from the environment (KORVANE_BIN, KORVANE_SIM,
KORVANE_CASTER; ctest sets them), else from build/ beside the sources.

Each process is started in a fresh temporary directory and ended by its pid in the cleanup of the
test that started it; every wait is bounded.
"""

import ctypes
import hmac
import json
import os
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
import bridge_peer  # noqa: E402  (the independent handshake code, shared with the bridge tests)


def tool(var, name):
    path = os.environ.get(var) or os.path.join(SOURCE_DIR, "build", name)
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("%s not built (%s)" % (name, path))
    return path


def korvane():
    return tool("KORVANE_BIN", "korvane")


def sim_tool():
    return tool("KORVANE_SIM", "korvane-sim")


def caster_tool():
    return tool("KORVANE_CASTER", "korvane-caster")


def deadline_loop(timeout, step=0.02):
    """Yields until `timeout` seconds have passed, sleeping `step` between passes."""
    end = time.monotonic() + timeout
    while True:
        yield
        if time.monotonic() >= end:
            return
        time.sleep(step)


def become_subreaper():
    """Orphans of this process (a worker whose parent we killed) are re-parented to us, so that
    their exit status can still be collected."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


# Pids this process has reaped: the kernel may give them to any new process (pid_max is often
# 32768, and a test run starts thousands), so a cleanup must not signal them again.
_reaped = set()


def wait_pid(pid, timeout):
    """Exit code of child `pid` (negative: killed by that signal), or None when still running."""
    for _ in deadline_loop(timeout):
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if done == pid:
            _reaped.add(pid)
            return os.waitstatus_to_exitcode(status)
    return None


class LineReader:
    """Whole lines from a pipe with a time limit; keeps what it read past the line for the next."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.buf = b""

    def readline(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            ready, _, _ = select.select([self.fd], [], [], max(left, 0))
            if not ready:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.decode(errors="replace")


def kill_pid(pid):
    """Kills and reaps child `pid` unless it was reaped already (its number may be another's now)."""
    if pid in _reaped:
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    try:
        os.waitpid(pid, 0)
        _reaped.add(pid)
    except ChildProcessError:
        pass


# ---------------------------------------------------------------------------------------------
# Wire helpers for the streams the scenarios send.

def crc24q(data):
    crc = 0
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def rtcm_frame(payload):
    head = bytes([0xD3, (len(payload) >> 8) & 0x03, len(payload) & 0xFF]) + payload
    crc = crc24q(head)
    return head + bytes([crc >> 16, (crc >> 8) & 0xFF, crc & 0xFF])


class BitWriter:
    def __init__(self):
        self.value = 0
        self.bits = 0

    def put(self, width, v):
        self.value = (self.value << width) | (v & ((1 << width) - 1))
        self.bits += width

    def bytes(self):
        pad = (-self.bits) % 8
        return (self.value << pad).to_bytes((self.bits + pad) // 8, "big")


def rtcm_1005(station, x_m=-3957500.0, y_m=3320100.0, z_m=3708000.0):
    """A 1005 station record (reference station id `station`, ECEF in metres)."""
    w = BitWriter()
    w.put(12, 1005)
    w.put(12, station)
    w.put(6, 0)
    w.put(4, 0b1000)
    w.put(38, round(x_m * 10000))
    w.put(2, 0)
    w.put(38, round(y_m * 10000))
    w.put(2, 0)
    w.put(38, round(z_m * 10000))
    return rtcm_frame(w.bytes())


def rtcm_1029(station, text, mjd=60000, seconds=0):
    """A 1029 text message: the numbered frames of a stream tell their order by their text."""
    raw = text.encode()
    w = BitWriter()
    w.put(12, 1029)
    w.put(12, station)
    w.put(16, mjd)
    w.put(17, seconds)
    w.put(7, len(text))
    w.put(8, len(raw))
    for b in raw:
        w.put(8, b)
    return rtcm_frame(w.bytes())


def numbered_rtcm(count, station, tag):
    """`count` distinct frames in a known order: 1029 texts "<tag> <n>", with a 1005 every tenth."""
    out = []
    for n in range(count):
        out.append(rtcm_1029(station, "%s %06d" % (tag, n), seconds=n % 86400))
        if n % 10 == 0:
            out.append(rtcm_1005(station))
    return out


def nmea(body):
    x = 0
    for c in body.encode():
        x ^= c
    return ("$%s*%02X\r\n" % (body, x)).encode()


def receiver_epoch(n):
    """One second of a receiver's NMEA output: GGA, GSV (two messages), RMC."""
    hh, mm, ss = (n // 3600) % 24, (n // 60) % 60, n % 60
    t = "%02d%02d%02d.00" % (hh, mm, ss)
    return b"".join([
        nmea("GNGGA,%s,3540.1234,N,13945.5678,E,1,08,1.01,40.5,M,39.6,M,," % t),
        nmea("GPGSV,2,1,05,05,45,120,42,12,30,200,38,25,60,300,45,29,10,040,33,1"),
        nmea("GPGSV,2,2,05,31,15,250,27,1"),
        nmea("GNRMC,%s,A,3540.1234,N,13945.5678,E,0.004,,141226,,,A,V" % t),
    ])


def zod_frame(cls, mid, payload=b""):
    body = bytes([cls, mid, len(payload) & 0xFF, len(payload) >> 8]) + payload
    a = b = 0
    for c in body:
        a = (a + c) & 0xFF
        b = (b + a) & 0xFF
    return b"\xF1\xD9" + body + bytes([a, b])


def rtcm_number(frame):
    return (frame[3] << 4) | (frame[4] >> 4)


def split_rtcm(data):
    """The RTCM 3 frames found in `data`, in order (frames with a bad CRC are skipped)."""
    frames = []
    i = 0
    while i + 6 <= len(data):
        if data[i] != 0xD3:
            i += 1
            continue
        n = ((data[i + 1] & 0x03) << 8) | data[i + 2]
        end = i + 3 + n + 3
        if end > len(data):
            break
        if crc24q(data[i:end - 3]) == int.from_bytes(data[end - 3:end], "big"):
            frames.append(data[i:end])
            i = end
        else:
            i += 1
    return frames


# ---------------------------------------------------------------------------------------------
# The bridge, from the desktop's side.

class BridgeClient:
    """One authenticated bridge connection. A reader task collects every event (unless `read` is
    false: a stalled client that never reads after the handshake)."""

    def __init__(self, addr, token, read=True, rcvbuf=None, timeout=5.0, sink=None):
        """`sink`, when given, sees every event first; only those it returns true for are kept
        (a long run keeps its memory flat that way)."""
        self.sink = sink
        host, _, port = addr.rpartition(":")
        self.sock = socket.socket(socket.AF_INET6 if ":" in host.strip("[]") else socket.AF_INET)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((host.strip("[]"), int(port)))
        self.buf = b""
        self.rx_bytes = 0  # received by the reader task
        self.events = []
        self.closed = False
        self.close_error = None
        self.cond = threading.Condition()
        self._handshake(token)
        self._seq = 0
        self.reader = None
        if read:
            self.reader = threading.Thread(target=self._read_loop, daemon=True)
            self.reader.start()

    def _line(self, timeout):
        self.sock.settimeout(timeout)
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("bridge closed during the handshake")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return json.loads(line)

    def _handshake(self, token):
        ev = self._line(5)
        assert ev["type"] == "bridge.challenge", ev
        sn = ev["payload"]["nonce"]
        cn = secrets.token_hex(24)
        self._write({"id": "velm-auth", "action": "bridge_auth",
                     "payload": {"server_nonce": sn, "client_nonce": cn,
                                 "proof": bridge_peer.proof(token, bridge_peer.CLIENT_LABEL, sn, cn)}})
        ev = self._line(5)
        assert ev["type"] == "bridge.auth" and ev["payload"].get("authenticated") is True, ev
        expected = bridge_peer.proof(token, bridge_peer.SERVER_LABEL, sn, cn)
        assert hmac.compare_digest(ev["payload"].get("proof", ""), expected), "server proof does not verify"

    def _write(self, obj):
        self.sock.sendall(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def _read_loop(self):
        self.sock.settimeout(None)
        pending = self.buf
        self.buf = b""
        try:
            while True:
                while b"\n" in pending:
                    line, _, pending = pending.partition(b"\n")
                    ev = json.loads(line)
                    ev["_rx"] = time.monotonic()
                    if self.sink is not None and not self.sink(ev):
                        continue
                    with self.cond:
                        self.events.append(ev)
                        self.cond.notify_all()
                chunk = self.sock.recv(262144)
                if not chunk:
                    break
                self.rx_bytes += len(chunk)
                pending += chunk
        except OSError as e:
            self.close_error = e
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    # -- commands --
    def send(self, action, payload=None, id=None):
        if id is None:
            self._seq += 1
            id = "e2e-%d" % self._seq
        cmd = {"id": id, "action": action}
        if payload is not None:
            cmd["payload"] = payload
        self._write(cmd)
        return id

    def reply(self, id, action, timeout=10.0):
        """The command.ok or command.error that carries this id."""
        return self.wait(lambda e: e["type"] in ("command.ok", "command.error")
                         and e["payload"].get("id") == id and e["payload"].get("action") == action,
                         timeout, what="reply to %s %s" % (action, id))

    def call(self, action, payload=None, timeout=10.0):
        id = self.send(action, payload)
        return self.reply(id, action, timeout)

    def ok(self, action, payload=None, timeout=10.0):
        ev = self.call(action, payload, timeout)
        if ev["type"] != "command.ok":
            raise AssertionError("%s refused: %r" % (action, ev["payload"]))
        return ev

    # -- events --
    def mark(self):
        with self.cond:
            return len(self.events)

    def wait(self, pred, timeout=10.0, start=0, what="event"):
        end = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.events):
                    if pred(self.events[i]):
                        return self.events[i]
                    i += 1
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError("timed out waiting for %s; last events: %s"
                                         % (what, summarize(self.events[-8:])))
                self.cond.wait(min(left, 0.2))

    def wait_type(self, type, pred=lambda p: True, timeout=10.0, start=0):
        return self.wait(lambda e: e["type"] == type and pred(e.get("payload", {})), timeout, start,
                         what="%s" % type)

    def all(self, type=None, start=0):
        with self.cond:
            return [e for e in self.events[start:] if type is None or e["type"] == type]

    def wait_closed(self, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while not self.closed and time.monotonic() < end:
                self.cond.wait(0.1)
            return self.closed

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if self.reader:
            self.reader.join(2)


def summarize(events):
    out = []
    for e in events:
        p = json.dumps(e.get("payload", {}))
        out.append("%s %s" % (e["type"], p[:160]))
    return "\n  " + "\n  ".join(out)


# ---------------------------------------------------------------------------------------------
# Scenarios.

class Scenario(unittest.TestCase):
    """A scenario with an overall deadline: whatever it is waiting for when the time is up (a socket,
    a condition, a process), it ends there as a failure, and its cleanups still end every process it
    started. KORVANE_E2E_DEADLINE (seconds) sets it for slow builds; ctest's own limit is per file."""

    deadline = float(os.environ.get("KORVANE_E2E_DEADLINE", "120"))

    def setUp(self):
        super().setUp()

        def expired(signum, frame):
            raise TimeoutError("%s exceeded its overall deadline of %gs" % (self.id(), self.deadline))

        signal.signal(signal.SIGALRM, expired)
        signal.setitimer(signal.ITIMER_REAL, self.deadline)

    def doCleanups(self):
        # The cleanups end the processes: they are never cut short by the deadline.
        signal.setitimer(signal.ITIMER_REAL, 0)
        return super().doCleanups()


# ---------------------------------------------------------------------------------------------
# Processes.

class Worker:
    """The core worker in a temporary working directory (where it keeps app.json and run.log)."""

    def __init__(self, test, app_json=None, via_parent=False, env=None, token=None, dir=None):
        """`dir`: the working directory of an earlier worker, to start again where it stopped."""
        self.test = test
        if dir is None:
            self.dir = tempfile.mkdtemp(prefix="korvane-e2e-")
            test.addCleanup(self._remove_dir)
        else:
            self.dir = dir
        self.token = token or secrets.token_hex(24)
        self.via_parent = via_parent
        self.extra_env = env or {}
        self.pid = None
        self.parent_pid = None
        self.proc = None
        self.addr = None
        self.clients = []
        if app_json is not None:
            with open(self.path("app.json"), "w") as f:
                f.write(app_json if isinstance(app_json, str) else json.dumps(app_json, indent=4))
            os.chmod(self.path("app.json"), 0o644)
        exe_dir = os.path.dirname(korvane())
        # app.json beside the executable would be found before ours and be written by the worker.
        for c in (os.path.join(exe_dir, "app.json"), os.path.join(exe_dir, "bin", "app.json"),
                  os.path.join(os.path.dirname(exe_dir), "bin", "app.json")):
            if os.path.exists(c):
                raise AssertionError("%s exists and would take the place of the test's app.json" % c)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _remove_dir(self):
        if os.environ.get("KORVANE_E2E_KEEP"):
            sys.stderr.write("kept %s\n" % self.dir)
            return
        shutil.rmtree(self.dir, ignore_errors=True)

    def _env(self, parent_pid):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVANE_", "KORV_"))}
        env.update({
            "KORVANE_BRIDGE_TOKEN": self.token,
            "KORV_UI_BRIDGE_ADDR": "127.0.0.1:0",
            "KORVANE_BRIDGE_BOOTSTRAP": "stdio",
            "KORVANE_UI_PARENT_PID": str(parent_pid),
        })
        env.update(self.extra_env)
        return env

    def start(self, bridge=True, timeout=10.0):
        out = self.path("stdout.txt")
        err = self.path("stderr.txt")
        if not self.via_parent:
            with open(out, "wb") as o, open(err, "wb") as e:
                self.proc = subprocess.Popen([korvane(), "--core-worker"], cwd=self.dir,
                                             env=self._env(os.getpid()), stdin=subprocess.DEVNULL,
                                             stdout=o, stderr=e)
            self.pid = self.proc.pid
            self.test.addCleanup(self._kill)
        else:
            # A stand-in for the desktop process: it starts the worker as its direct child, names
            # itself as the parent to watch, reports the worker's pid and then waits to be killed.
            script = ("import os,subprocess,sys,time\n"
                      "env=dict(os.environ); env['KORVANE_UI_PARENT_PID']=str(os.getpid())\n"
                      "o=open(sys.argv[2],'wb'); e=open(sys.argv[3],'wb')\n"
                      "p=subprocess.Popen([sys.argv[1],'--core-worker'],env=env,stdin=subprocess.DEVNULL,"
                      "stdout=o,stderr=e)\n"
                      "print(p.pid,flush=True)\n"
                      "time.sleep(3600)\n")
            become_subreaper()
            self.proc = subprocess.Popen([sys.executable, "-c", script, korvane(), out, err], cwd=self.dir,
                                         env=self._env(0), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            self.parent_pid = self.proc.pid
            self.test.addCleanup(self._kill)
            line = LineReader(self.proc.stdout).readline(timeout)
            assert line, "the stand-in parent did not report the worker"
            self.pid = int(line)
            self.test.addCleanup(kill_pid, self.pid)
        self.test.addCleanup(self._dump_on_failure)
        if bridge:
            self.addr = self.wait_bootstrap(timeout)
        self.wait_log("App RunDaemon() started", timeout)
        return self

    def wait_bootstrap(self, timeout=10.0):
        for _ in deadline_loop(timeout):
            with open(self.path("stdout.txt"), "rb") as f:
                for line in f.read().splitlines():
                    if line.startswith(b"KORVANE_BRIDGE="):
                        return json.loads(line[len(b"KORVANE_BRIDGE="):])["addr"]
            if self.exit_code(0) is not None:
                break
        raise AssertionError("no bootstrap line from the worker\n" + self.describe())

    def bootstrap_lines(self):
        with open(self.path("stdout.txt"), "rb") as f:
            return [l for l in f.read().splitlines() if l.startswith(b"KORVANE_BRIDGE=")]

    def read_stdout(self):
        with open(self.path("stdout.txt"), "rb") as f:
            return f.read().decode(errors="replace")

    def run_log(self):
        try:
            with open(self.path("run.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=10.0):
        for _ in deadline_loop(timeout):
            if text in self.run_log():
                return
        raise AssertionError("run.log never showed %r\n%s" % (text, self.describe()))

    def client(self, **kw):
        c = BridgeClient(self.addr, self.token, **kw)
        self.clients.append(c)
        self.test.addCleanup(c.close)
        return c

    def exit_code(self, timeout):
        if self.proc is not None and not self.via_parent:
            try:
                return self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                return None
        return wait_pid(self.pid, timeout)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def describe(self):
        def tail(name, n=40):
            try:
                with open(self.path(name), "rb") as f:
                    lines = f.read().decode(errors="replace").splitlines()
            except FileNotFoundError:
                return "(no %s)" % name
            return "\n".join(lines[-n:])
        return "--- stdout\n%s\n--- stderr\n%s\n--- run.log\n%s" % (
            tail("stdout.txt"), tail("stderr.txt"), tail("run.log", 60))

    def _dump_on_failure(self, test=None):
        test = test or self.test
        result = getattr(test, "_outcome", None)
        result = getattr(result, "result", None)
        if result is None:
            return
        if any(t is test for t, _ in result.failures + result.errors):
            sys.stderr.write("\n=== worker in %s\n%s\n" % (self.dir, self.describe()))
            if self.exit_code(0) is None and shutil.which("gdb"):
                # A worker that is still running when a step timed out: where is it waiting?
                try:
                    bt = subprocess.run(["gdb", "-p", str(self.pid), "-batch", "-ex", "thread apply all bt 15"],
                                        capture_output=True, text=True, timeout=30).stdout
                except subprocess.TimeoutExpired:
                    bt = "(gdb timed out)"
                sys.stderr.write("--- threads of the running worker\n%s\n" % bt[-20000:])


class Sim:
    """The simulated receiver as a process, with its control commands on stdin."""

    def __init__(self, test, transport="pty", args=(), stream=None, record=True):
        self.dir = tempfile.mkdtemp(prefix="korvane-sim-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        cmd = [sim_tool(), "--" + transport, "--control"]
        if stream is not None:
            path = os.path.join(self.dir, "stream.bin")
            with open(path, "wb") as f:
                f.write(stream)
            cmd += ["--stream-file", path]
        cmd += list(args)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        test.addCleanup(self.kill)
        self.out = LineReader(self.proc.stdout)
        line = self._readline(5)
        assert line.startswith("SIM_ADDR="), line
        self.addr = line[len("SIM_ADDR="):]

    def _readline(self, timeout):
        line = self.out.readline(timeout)
        if line is None:
            raise AssertionError("korvane-sim did not answer")
        return line

    def _ask(self, cmd):
        self.proc.stdin.write((cmd + "\n").encode())
        self.proc.stdin.flush()

    def frames(self):
        """[(cls, id, payload bytes)] of every ZOD frame the receiver got so far."""
        self._ask("frames")
        out = []
        while True:
            line = self._readline(5)
            if line == "END":
                return out
            cls, mid, payload = (line.split(" ") + [""])[:3]
            out.append((int(cls, 16), int(mid, 16), bytes.fromhex(payload)))

    def passthrough(self):
        self._ask("pass")
        # Megabytes of hex after a long run: a loaded machine may take a while to write them.
        line = self._readline(60)
        assert line.startswith("PASS "), line
        return bytes.fromhex(line[5:])

    def passthrough_size(self):
        """How many pass-through bytes the receiver got so far (cheap to ask often)."""
        self._ask("passlen")
        line = self._readline(5)
        assert line.startswith("PASSLEN "), line
        return int(line[len("PASSLEN "):])

    def start_stream(self):
        self._ask("start")
        assert self._readline(5) == "STARTED"

    def firmware(self):
        self._ask("fw")
        line = self._readline(5)
        parts = dict(p.split("=") for p in line.split()[1:])
        return int(parts["uploads"]), int(parts["size"])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass


class Caster:
    """The test caster as a process. `kill` and a new Caster(port=old.port) give a caster that
    dies and comes back on the same port."""

    def __init__(self, test, stream=b"", chunk=256, gap_ms=100, refuse=None, refuse_v2=False,
                 records=(), port=0, timed=b"", live=False):
        self.dir = tempfile.mkdtemp(prefix="korvane-caster-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        cmd = [caster_tool(), "--port", str(port), "--chunk", str(chunk), "--gap-ms", str(gap_ms)]
        if stream:
            path = os.path.join(self.dir, "stream.bin")
            with open(path, "wb") as f:
                f.write(stream)
            cmd += ["--stream-file", path]
        if timed:
            # Pieces each with its time (see korvane-caster); served instead of a stream file.
            path = os.path.join(self.dir, "stream.timed")
            with open(path, "wb") as f:
                f.write(timed)
            cmd += ["--timed-file", path]
        if live:
            cmd.append("--live")
        if refuse:
            cmd += ["--refuse", refuse]
        if refuse_v2:
            cmd.append("--refuse-v2")
        for r in records:
            cmd += ["--source-table", r]
        self.proc = None
        for _ in deadline_loop(5, 0.1):  # a port just freed by a killed caster may need a moment
            self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
            self.out = LineReader(self.proc.stdout)
            line = self.out.readline(5) or ""
            if line.startswith("CASTER_PORT="):
                break
            self.proc.kill()
            self.proc.wait()
        else:
            raise AssertionError("korvane-caster did not start: %s" % self.proc.stderr.read().decode())
        test.addCleanup(self.kill)
        self.port = int(line.strip().split("=")[1])

    def _ask(self, cmd):
        self.proc.stdin.write((cmd + "\n").encode())
        self.proc.stdin.flush()
        line = self.out.readline(5)
        assert line is not None, "korvane-caster did not answer %r" % cmd
        return json.loads(line)

    def sessions(self):
        return self._ask("sessions")["sessions"]

    def refuse(self, status_line):
        self._ask("refuse " + status_line)

    def accept(self):
        self._ask("accept")

    def drop(self, seconds):
        """Resets every client now and every login for `seconds`; the caster's answer."""
        return self._ask("drop %d" % seconds)

    def wait_sessions(self, pred, timeout=10.0, what="caster sessions"):
        for _ in deadline_loop(timeout, 0.1):
            s = self.sessions()
            if pred(s):
                return s
        raise AssertionError("timed out waiting for %s: %r" % (what, [
            {k: v for k, v in x.items() if k != "body"} for x in self.sessions()]))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


# ---------------------------------------------------------------------------------------------
# app.json as text: the raw members of the top-level object.

def _skip_ws(s, i):
    while i < len(s) and s[i] in " \t\r\n":
        i += 1
    return i


def _scan_string(s, i):
    assert s[i] == '"'
    i += 1
    while s[i] != '"':
        i += 2 if s[i] == "\\" else 1
    return i + 1


def _scan_value(s, i):
    if s[i] == '"':
        return _scan_string(s, i)
    if s[i] in "{[":
        depth = 0
        while True:
            c = s[i]
            if c == '"':
                i = _scan_string(s, i)
                continue
            if c in "{[":
                depth += 1
            elif c in "}]":
                depth -= 1
                if depth == 0:
                    return i + 1
            i += 1
    while i < len(s) and s[i] not in ",}] \t\r\n":
        i += 1
    return i


def raw_members(text):
    """[(key, raw value text)] of the top-level object, in file order."""
    i = _skip_ws(text, 0)
    assert text[i] == "{"
    i = _skip_ws(text, i + 1)
    out = []
    while text[i] != "}":
        end = _scan_string(text, i)
        key = json.loads(text[i:end])
        i = _skip_ws(text, end)
        assert text[i] == ":"
        i = _skip_ws(text, i + 1)
        end = _scan_value(text, i)
        out.append((key, text[i:end]))
        i = _skip_ws(text, end)
        if text[i] == ",":
            i = _skip_ws(text, i + 1)
    return out


def without_ws(raw):
    """The JSON text with the white space outside strings removed."""
    out = []
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == '"':
            end = _scan_string(raw, i)
            out.append(raw[i:end])
            i = end
            continue
        if c not in " \t\r\n":
            out.append(c)
        i += 1
    return "".join(out)
