"""The PPP-RTK acceptance run once in the real WebKitGTK window under Xvfb: the same scenario files as
the Chromium run (korvane-engine-scenario), the simulated receiver on a pty streaming the rover's
epochs once a second, the test caster serving the CLAS corrections at their real rate, and the window
with its own core worker, whose NTRIP client logs in by itself. Once the engine reports a fixed
solution the GNSS page is photographed for a person to look at (window-engine-gnss.png).

The window runs the engine: its time to the first fix, its resident memory before the receiver is
connected and after the engine runs, and its CPU while streaming are printed as one JSON line.

Runs with /usr/bin/python3 (the screenshot uses Debian's python3-gi). KORVANE_SCREENSHOT_DIR names
where the picture goes; KORVANE_ENGINE_NOISE and KORVANE_ENGINE_SECONDS choose the scenario."""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "browser"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e", "core"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e", "window"))

import harness  # noqa: E402
import window_scenarios  # noqa: E402
from harness import Caster, Sim  # noqa: E402

SCENARIO = os.environ.get("KORVANE_ENGINE_SCENARIO") or os.path.join(SOURCE, "build", "korvane-engine-scenario")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pid, seconds):
    """The process's CPU over `seconds` of wall time, in percent of one core."""
    a, t = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return round(100 * (cpu_seconds(pid) - a) / (time.monotonic() - t), 1)


class EngineWindow(window_scenarios.WindowScenarios):
    deadline = 400
    test_scenarios_in_the_window = None  # the core's own scenarios run in their own file

    def test_ppp_rtk_fix_in_the_window(self):
        if not os.access(SCENARIO, os.X_OK):
            self.skipTest("korvane-engine-scenario not built")
        seconds = int(os.environ.get("KORVANE_ENGINE_SECONDS", "150"))
        caster_port = window_scenarios.free_port()
        truth = json.loads(subprocess.run(
            [SCENARIO, self.work, "--seconds", str(seconds), "--noise", os.environ.get("KORVANE_ENGINE_NOISE", "mild"),
             "--mode", "ppp-rtk", "--caster-port", str(caster_port), "--rtcm3-port",
             str(window_scenarios.free_port())], check=True, capture_output=True, text=True, timeout=120).stdout)
        os.makedirs(os.path.join(self.work, "data"), exist_ok=True)
        shutil.copy(os.path.join(SOURCE, "data", "prtk_defaults.conf"), os.path.join(self.work, "data"))
        with open(os.path.join(self.work, "app.json")) as f:
            app = json.load(f)
        with open(os.path.join(self.work, "corrections.bin"), "rb") as f:
            corrections = f.read()

        caster = Caster(self, stream=corrections, chunk=truth["correction_block"], gap_ms=1000, port=caster_port)
        sim = Sim(self, "pty", args=["--nmea-ms", "1000", "--stream-file", os.path.join(self.work, "rover.rtcm3"),
                                     "--stream-wait", "--stream-chunk", str(truth["rover_block"]),
                                     "--stream-ms", "1000"])
        self.start_window(app)
        c = self.bridge()
        self.wait_painted()
        figures = {"noise": os.environ.get("KORVANE_ENGINE_NOISE", "mild")}
        time.sleep(2)
        figures["rss_idle_mb"] = round(rss_kb(self.desktop.pid) / 1024, 1)
        figures["cpu_idle_pct"] = cpu_share(self.desktop.pid, 5)

        self.assertEqual(c.call("serial_set", {"device": sim.addr, "baud": 115200})["type"], "command.ok")
        m = c.mark()
        c.ok("connect")
        c.wait_type("connection.state", lambda p: p["state"] == "connected", start=m)
        caster.wait_sessions(lambda s: any(x["method"] == "GET" and x["target"] == "/CLAS" for x in s),
                             timeout=30, what="the NTRIP client's login")
        sim.start_stream()
        start = time.monotonic()
        m = c.mark()
        c.wait_type("position.update", lambda p: p.get("source") == "prtk" and p.get("valid"), timeout=60, start=m)
        figures["rss_engine_mb"] = round(rss_kb(self.desktop.pid) / 1024, 1)
        figures["cpu_running_pct"] = cpu_share(self.desktop.pid, 10)
        fix = c.wait_type("position.update", lambda p: p.get("source") == "prtk" and p.get("quality") == "FIX",
                          timeout=seconds, start=m)
        figures["first_fix_s"] = round(time.monotonic() - start, 1)
        figures["first_fix_tow"] = fix["payload"].get("tow")
        # A few fixed epochs more, so that the page shows a settled fix and its sky.
        self.settle(c, 5)
        time.sleep(3)
        self.click("#section-monitor")
        self.click("#tab-gnss")
        time.sleep(2)
        self.shot("engine-gnss")
        figures["screenshot"] = os.path.join(self.shots, "window-engine-gnss.png")
        figures["rss_fixed_mb"] = round(rss_kb(self.desktop.pid) / 1024, 1)
        print(json.dumps(figures), flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
