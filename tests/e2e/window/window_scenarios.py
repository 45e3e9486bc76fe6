"""The desktop scenarios once in the real WebKitGTK window under Xvfb, with a screenshot of every page
for a person to look at: the serial receiver (position, sky, signals, raw output, a message poll
pressed in the window), the TCP receiver with NTRIP both ways, the Tools pages, and the faults (the
receiver unplugged, the caster killed and back, the core worker killed and restarted).

The window is driven as a person would, by xdotool clicks at the places Chromium lays the same pages
out at the window's size (layout.mjs); the receiver and caster steps the Chromium scenarios make in
the forms go through the core bridge here, which the window shares. The byte streams are checked at
the simulated receiver and the test caster.

Runs with /usr/bin/python3 (the screenshot uses Debian's python3-gi). KORVANE_SCREENSHOT_DIR names
where the pictures go (window-*.png); without it they go to the test's temporary directory."""

import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "browser"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e", "core"))

import harness  # noqa: E402
import window_test  # noqa: E402
from harness import BridgeClient, Caster, Sim  # noqa: E402
from test_ntrip import receiver_stream  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WindowScenarios(harness.Scenario):
    deadline = 240

    def setUp(self):
        super().setUp()
        for tool in ("Xvfb", "xwininfo", "xdotool", "node"):
            if not shutil.which(tool):
                self.skipTest("%s missing" % tool)
        if not os.access(harness.korvane(), os.X_OK):
            self.skipTest("korvane not built")
        self.work = tempfile.mkdtemp(prefix="korvane-window-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.shots = os.environ.get("KORVANE_SCREENSHOT_DIR") or self.work
        layout = subprocess.run(["node", os.path.join(HERE, "layout.mjs")], capture_output=True, text=True,
                                timeout=60, env=os.environ)
        self.assertEqual(layout.returncode, 0, layout.stderr)
        self.layout = json.loads(layout.stdout)
        self.env = window_test.xvfb_env(self)

    def start_window(self, app_json):
        # Its own executable (with the window module it loads from beside it): the app.json beside it
        # stays this test's own.
        os.mkdir(os.path.join(self.work, "bin"))
        exe = os.path.join(self.work, "bin", "korvane")
        built = os.path.dirname(harness.korvane())
        for name in ("korvane", "libkorvane-window.so"):
            try:
                os.link(os.path.join(built, name), os.path.join(self.work, "bin", name))
            except OSError:
                shutil.copy(os.path.join(built, name), os.path.join(self.work, "bin", name))
        with open(os.path.join(self.work, "bin", "app.json"), "w") as f:
            json.dump(app_json, f)
        self.token = secrets.token_hex(24)
        self.addr = "127.0.0.1:%d" % free_port()
        env = dict(self.env, KORVANE_BRIDGE_TOKEN=self.token, KORV_UI_BRIDGE_ADDR=self.addr,
                   XDG_DATA_HOME=os.path.join(self.work, "data"))
        errors = os.path.join(self.work, "desktop.stderr")
        with open(errors, "wb") as err:
            self.desktop = subprocess.Popen([exe], cwd=self.work, env=env, stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(window_test.stop, self.desktop)
        # As long as a window under load may take (see window_test.wait_until), unless the desktop ends.
        info = window_test.wait_until(lambda: self.desktop.poll() is not None or (
            "Width:" in self.xwininfo("-name", "Korvane") and self.xwininfo("-name", "Korvane")), 90)
        if not isinstance(info, str):
            with open(errors, errors="replace") as f:
                self.fail("no window titled Korvane (desktop %s; %s): %s" % (
                    "running" if self.desktop.poll() is None else "exited %d" % self.desktop.returncode,
                    window_test.xvfb_state(self), f.read()[-2000:]))
        self.wid = re.search(r"Window id: (0x[0-9a-f]+)", info).group(1)

    def xwininfo(self, *args):
        return subprocess.run(["xwininfo", *args], env=self.env, capture_output=True, text=True).stdout

    def bridge(self):
        """A bridge client of the window's core worker, once it listens."""
        client = window_test.wait_until(self._dial, 20, 0.2)
        self.assertTrue(client, "the window's core worker never listened on %s" % self.addr)
        self.addCleanup(client.close)
        return client

    def _dial(self):
        host, _, port = self.addr.rpartition(":")
        try:
            with socket.create_connection((host, int(port)), timeout=1):
                pass
            return BridgeClient(self.addr, self.token)
        except (OSError, AssertionError, ConnectionError):
            return None

    def click(self, selector):
        x, y = self.layout[selector]
        subprocess.run(["xdotool", "mousemove", "--window", self.wid, str(x), str(y), "click", "1"],
                       env=self.env, check=True, timeout=10)

    def settle(self, c, n=3):
        """Waits for `n` more lines of receiver output, so that the window has painted what came."""
        m = c.mark()
        c.wait(lambda e: len(c.all("stream.line", start=m)) >= n, timeout=10, start=m, what="receiver output")

    def wait_painted(self):
        """Waits until the window shows the page: a blank window makes a picture of a few kilobytes."""
        path = os.path.join(self.work, "painted.png")

        def painted():
            subprocess.run(["/usr/bin/python3", "-c", window_test.SCREENSHOT, path], env=self.env, check=True,
                           timeout=30)
            return os.path.getsize(path) > 20000

        self.assertTrue(window_test.wait_until(painted, 30, 0.2), "the window never showed the page")

    def shot(self, name):
        path = os.path.join(self.shots, "window-%s.png" % name)
        subprocess.run(["/usr/bin/python3", "-c", window_test.SCREENSHOT, path], env=self.env, check=True,
                       timeout=30)
        self.assertGreater(os.path.getsize(path), 0)

    def test_scenarios_in_the_window(self):
        corrections = harness.numbered_rtcm(300, 1, "corr")
        uploads = harness.numbered_rtcm(60, 2, "base")
        caster = Caster(self, stream=b"".join(corrections), chunk=120, gap_ms=100)
        self.start_window({"ntripserver": {"enabled": True, "host": "127.0.0.1", "port": caster.port,
                                           "mountpoint": "UP", "user": "src", "password": "up-secret"}})
        c = self.bridge()
        self.wait_painted()

        # 1. A serial receiver: the monitor pages, and a message poll pressed in the window.
        pty = Sim(self, "pty", args=["--sky-ms", "200"])
        self.assertEqual(c.call("serial_set", {"device": pty.addr, "baud": 115200})["type"], "command.ok")
        m = c.mark()
        c.ok("connect")
        c.wait_type("connection.state", lambda p: p["state"] == "connected", start=m)
        self.settle(c, 15)
        self.shot("1-gnss")
        self.click("#tab-output")
        self.settle(c)
        self.shot("1-output")
        self.click("#section-configuration")
        self.click("#tab-messages")
        before = len(pty.frames())

        def polls():
            return [f for f in pty.frames()[before:] if f[:2] == (0x06, 0x01) and len(f[2]) == 2]

        # The Poll button stays disabled until the page itself has seen the link up (the bridge told
        # this test first), and while a poll runs: pressed again, as a person would, until the receiver
        # is asked. A press while the poll runs does nothing, so no second poll starts.
        for _ in harness.deadline_loop(30, 0):
            self.click("#msg-poll")
            if window_test.wait_until(polls, 3, 0.1):
                break
        for _ in harness.deadline_loop(20, 0.1):
            if len(polls()) >= 20:
                break
        self.assertGreaterEqual(len(polls()), 20, "the poll pressed in the window asked %d of 20 messages"
                                % len(polls()))
        self.settle(c)
        self.shot("1-messages")
        self.click("#tab-receiver")
        self.settle(c)
        self.shot("1-receiver")
        self.click("#tab-fixed")
        self.settle(c)
        self.shot("1-fixed")
        self.click("#section-tools")
        self.click("#tab-firmware")
        self.settle(c)
        self.shot("1-firmware")

        # 4a. The serial receiver unplugged mid-stream.
        m = c.mark()
        pty.kill()
        c.wait_type("connection.state", lambda p: p["state"] == "disconnected", timeout=5, start=m)
        self.click("#section-monitor")
        self.click("#tab-gnss")
        c.ok("get_snapshot")
        self.shot("4-unplugged")

        # 2. A TCP receiver with NTRIP both ways.
        # One writer only: a sky sent between the stream's chunks would cut its frames.
        # The receiver talks once it has answered the link's start-up queries, so that no answer falls
        # inside its stream.
        sim = Sim(self, "tcp", stream=receiver_stream(uploads),
                  args=["--stream-wait", "--stream-loop", "--stream-chunk", "100", "--stream-ms", "50"])
        self.assertEqual(c.call("tcp_set", {"addr": sim.addr})["type"], "command.ok")
        m = c.mark()
        c.ok("connect")
        c.wait_type("connection.state", lambda p: p["state"] == "connected", start=m)
        # The link's own NTRIP start, after its wait, finds the client disabled in app.json; the
        # operator connects after that, as in the pages.
        c.wait_type("ntrip.status", lambda p: p["state"] == "skipped", timeout=15, start=m)
        for _ in harness.deadline_loop(5, 0.1):
            if len(sim.frames()) >= 3:
                break
        sim.start_stream()
        self.assertEqual(c.call("ntrip_save", {"base_url": "127.0.0.1", "port": caster.port, "mountpoint": "MP",
                                               "user": "rover", "password": "secret", "enabled": False,
                                               "auto_connect": False})["type"], "command.ok")
        m = c.mark()
        c.ok("ntrip_connect")
        try:
            c.wait_type("ntrip.status", lambda p: p["state"] == "connected", timeout=20, start=m)
        except AssertionError:
            raise AssertionError("NTRIP never connected: %s; caster sessions %s" % (
                [e["payload"] for e in c.all("ntrip.status", start=m)],
                [(x["method"], x["target"]) for x in caster.sessions()]))
        for _ in harness.deadline_loop(15, 0.1):
            got = harness.split_rtcm(sim.passthrough())
            ups = [s for s in caster.sessions() if s["method"] in ("POST", "SOURCE")]
            body = harness.split_rtcm(bytes.fromhex(ups[-1]["body"])) if ups else []
            if len(got) >= 20 and len(body) >= 20:
                break
        self.assertEqual(got, corrections[:len(got)], "corrections out of order or damaged at the receiver")
        self.assertGreaterEqual(len(body), 20, "the receiver's RTCM 3 did not reach the caster")
        # The receiver loops its frames and the upload joins somewhere in the loop: from there, in order.
        # The numbered texts tell the frames apart (the station frames among them are all alike).
        texts = [f for f in body if harness.rtcm_number(f) == 1029]
        numbered = [f for f in uploads if harness.rtcm_number(f) == 1029]
        start = numbered.index(texts[0])
        looped = numbered * (len(texts) // len(numbered) + 2)
        self.assertEqual(texts, looped[start:start + len(texts)], "upload out of order or damaged")
        c.wait_type("ntrip.bytes", timeout=7, start=m)
        self.click("#section-tools")
        self.click("#tab-ntrip")
        self.settle(c)
        self.shot("2-ntrip")
        self.click("#section-monitor")
        self.click("#tab-gnss")
        self.settle(c, 5)
        self.shot("2-gnss")

        # 3. The Tools pages over TCP (Firmware is closed on a TCP link).
        self.click("#section-tools")
        self.click("#tab-commands")
        self.settle(c)
        self.shot("3-commands")
        self.click("#tab-about")
        self.settle(c)
        self.shot("3-about")

        # 4b. The caster killed while serving, and back on its port.
        port = caster.port
        m = c.mark()
        caster.kill()
        c.wait_type("ntrip.status", lambda p: p["state"] != "connected", timeout=10, start=m)
        self.click("#tab-ntrip")
        self.settle(c)
        self.shot("4-caster-down")
        back = Caster(self, stream=b"".join(corrections), chunk=120, gap_ms=100, port=port)
        c.wait_type("ntrip.status", lambda p: p["state"] == "connected", timeout=30, start=m)
        back.wait_sessions(lambda s: any(x["method"] == "GET" for x in s), timeout=10, what="the client back")
        self.settle(c)
        self.shot("4-caster-back")

        # 4c. The core worker killed outright: the window starts another and shows the new one.
        workers = window_test.core_workers(self.desktop.pid)
        self.assertEqual(len(workers), 1)
        os.kill(workers[0], signal.SIGKILL)
        c.wait_closed(10)
        again = self.bridge()
        self.assertTrue(window_test.wait_until(lambda: window_test.core_workers(self.desktop.pid) and
                                               window_test.core_workers(self.desktop.pid) != workers, 10))
        self.assertEqual(again.call("tcp_set", {"addr": sim.addr})["type"], "command.ok")
        m = again.mark()
        again.ok("connect")
        again.wait_type("connection.state", lambda p: p["state"] == "connected", start=m)
        self.click("#section-monitor")
        self.click("#tab-gnss")
        self.settle(again, 10)
        self.shot("4-worker-restarted")


if __name__ == "__main__":
    unittest.main(verbosity=2)
