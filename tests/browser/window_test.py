"""The desktop window under Xvfb: `korvane` opens a 1180x720 window titled "Korvane" (checked with
xwininfo, and a screenshot is saved for a person to look at), closes cleanly on SIGTERM and ends its
core worker; `korvane --prtk-settings` edits its files when driven with xdotool, and without the
PRTK plugin flag refuses to start.

Runs with /usr/bin/python3 (the screenshot uses Debian's python3-gi)."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
KORVANE = os.path.abspath(os.environ.get("KORVANE_BIN") or os.path.join(SOURCE, "build", "korvane"))


# Every wait ends as soon as what it waits for holds; the limits are for a machine running other tests
# beside this one (a window under load took more than 20 s to map).
def wait_until(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def children(pid):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                found.append(int(name))
        except (OSError, ValueError):
            pass
    return found


def core_workers(pid):
    found = []
    for child in children(pid):
        try:
            with open("/proc/%d/cmdline" % child, "rb") as f:
                if b"--core-worker" in f.read().split(b"\0"):
                    found.append(child)
        except OSError:
            pass
    return found


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def xvfb_env(test):
    """Starts Xvfb for `test` (ended in its cleanup) and returns the environment of a window on it."""
    r, w = os.pipe()
    # -noreset: without it the server resets whenever its last client leaves (each xwininfo poll), and
    # a window whose connection was accepted but not yet set up at that moment is closed with the
    # rest: its toolkit reports no display. Seen once on a loaded machine.
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    test.addCleanup(stop, xvfb)
    test.xvfb = xvfb
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    test.assertTrue(number.strip(), "Xvfb did not report its display")
    env = dict(os.environ, DISPLAY=":" + number.decode().strip(), KORVANE_BRIDGE_TOKEN="",
               KORV_UI_BRIDGE_ADDR="", NO_AT_BRIDGE="1")
    env.pop("KORVANE_SHELL", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def xvfb_state(test):
    """For a failure's message: whether the test's Xvfb still runs (a window that finds no display)."""
    code = test.xvfb.poll()
    return "Xvfb running" if code is None else "Xvfb exited %d" % code


class WindowTest(unittest.TestCase):
    def setUp(self):
        if not os.access(KORVANE, os.X_OK):
            self.skipTest("korvane not built")
        if not shutil.which("Xvfb") or not shutil.which("xwininfo"):
            self.skipTest("Xvfb or xwininfo missing")
        self.work = tempfile.mkdtemp(prefix="korvane-window-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = xvfb_env(self)

    def stop(self, proc):
        stop(proc)

    def xwininfo(self, *args):
        return subprocess.run(["xwininfo", *args], env=self.env, capture_output=True, text=True).stdout

    def test_main_window(self):
        desktop = subprocess.Popen([KORVANE], cwd=self.work, env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, desktop)
        info = wait_until(lambda: desktop.poll() is not None or (
            "Width:" in self.xwininfo("-name", "Korvane") and self.xwininfo("-name", "Korvane")), 90)
        if not isinstance(info, str):
            self.fail("no window titled Korvane (desktop %s; %s)" % (
                "running" if desktop.poll() is None else
                "exited %d: %s" % (desktop.returncode, desktop.stderr.read().decode(errors="replace")[-2000:]),
                xvfb_state(self)))
        width = int(re.search(r"Width: (\d+)", info).group(1))
        height = int(re.search(r"Height: (\d+)", info).group(1))
        self.assertEqual((width, height), (1180, 720), info)

        worker = wait_until(lambda: core_workers(desktop.pid), 60)
        self.assertTrue(worker, "the window started no core worker")
        time.sleep(2)  # let the page load before the picture
        shot = os.environ.get("KORVANE_SCREENSHOT")
        if shot:
            subprocess.run(["/usr/bin/python3", "-c", SCREENSHOT, shot], env=self.env, check=False, timeout=30)

        desktop.send_signal(signal.SIGTERM)
        self.assertEqual(desktop.wait(60), 0, desktop.stderr.read().decode())
        for pid in worker:
            self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % pid) or
                                       open("/proc/%d/stat" % pid).read().split(") ")[1][0] == "Z", 60),
                            "the core worker outlived the window")

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True, timeout=10)

    def shade(self, wid):
        """The mean brightness of a strip at the left edge of window `wid` (the screen's pixels)."""
        x, y = self.window_origin(wid)
        out = subprocess.run(["/usr/bin/python3", "-c", SHADE, str(x + 4), str(y + 200), "10", "200"], env=self.env,
                             capture_output=True, text=True, check=True, timeout=30)
        return float(out.stdout)

    def window_origin(self, wid):
        info = self.xwininfo("-id", wid)
        return (int(re.search(r"Absolute upper-left X: +(-?\d+)", info).group(1)),
                int(re.search(r"Absolute upper-left Y: +(-?\d+)", info).group(1)))

    def test_settings_window(self):
        """The settings window edits app.json and the profile through WebKitGTK, driven by xdotool at
        the places where its page puts the buttons in a 760x580 window."""
        if not shutil.which("xdotool"):
            self.skipTest("xdotool missing")
        os.mkdir(os.path.join(self.work, "data"))
        shutil.copy(os.path.join(SOURCE, "data", "prtk_defaults.conf"), os.path.join(self.work, "data"))
        profile = os.path.join(self.work, "data", "clas_test.conf")
        shutil.copy(os.path.join(SOURCE, "data", "clas_L1CL5.conf"), profile)
        os.chmod(profile, 0o640)
        app_json = os.path.join(self.work, "app.json")
        with open(app_json, "w") as f:
            json.dump({"plugin": {"prtk": True}, "ntripclient": {"password": "keep"},
                       "prtk": {"config_file": "data/clas_test.conf", "output_1": "sol/out.pos", "cycle_ms": 20}}, f)
        os.chmod(app_json, 0o600)

        settings = subprocess.Popen([KORVANE, "--prtk-settings"], cwd=self.work, env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, settings)
        info = wait_until(lambda: "Width:" in self.xwininfo("-name", "PRTK Settings") and
                          self.xwininfo("-name", "PRTK Settings"), 90)
        self.assertTrue(info, "no window titled PRTK Settings")
        size = (int(re.search(r"Width: (\d+)", info).group(1)), int(re.search(r"Height: (\d+)", info).group(1)))
        self.assertEqual(size, (760, 580), info)
        wid = re.search(r"Window id: (0x[0-9a-f]+)", info).group(1)
        self.assertEqual(core_workers(settings.pid), [], "the settings window starts no core worker")
        time.sleep(2)  # the page loads its settings
        shot = os.environ.get("KORVANE_SCREENSHOT")
        if shot:
            subprocess.run(["/usr/bin/python3", "-c", SCREENSHOT, shot.replace(".png", "-prtk.png")], env=self.env,
                           check=False, timeout=30)

        # The frameless window moves by its header. The move starts when the page has seen the press and
        # asked for it, late on a loaded machine, and follows the pointer's motions from then on: the
        # button is held and the pointer moved a step at a time until the window has followed. A press
        # that came before the page could take it moves nothing: it is let go and pressed again.
        before = self.window_origin(wid)
        end = time.monotonic() + 60
        while self.window_origin(wid) == before and time.monotonic() < end:
            self.xdotool("mousemove", "--window", wid, 300, 30, "mousedown", 1)
            for _ in range(25):
                if self.window_origin(wid) != before:
                    break
                self.xdotool("mousemove_relative", "--", 2, 1)
                time.sleep(0.2)
            self.xdotool("mouseup", 1)
        self.assertNotEqual(self.window_origin(wid), before, "the header did not move the window")

        # "Settings", then the dialog's "OK": the profile is replaced by its rewrite (a new file under
        # the same name), which for values left as they were is the profile as it was, without the
        # defaults' keys copied into it.
        def profile_text():
            with open(profile) as f:
                return f.read()
        # The dialog opens when the page has read the profile, and closes when the save has answered;
        # the page behind it is dimmed meanwhile, as a strip at the window's left edge shows (the dialog
        # itself never reaches it). Each click waits for the dialog it needs.
        page_shade = self.shade(wid)
        shipped, inode = profile_text(), os.stat(profile).st_ino
        self.xdotool("mousemove", "--window", wid, 689, 140, "click", 1)
        self.assertTrue(wait_until(lambda: self.shade(wid) < 0.8 * page_shade, 60, 0.2), "the dialog did not open")
        self.xdotool("mousemove", "--window", wid, 675, 535, "click", 1)
        self.assertTrue(wait_until(lambda: os.stat(profile).st_ino != inode, 60),
                        "the positioning options were not saved")
        self.assertEqual(profile_text(), shipped)
        self.assertEqual(os.stat(profile).st_mode & 0o777, 0o640)
        self.assertTrue(wait_until(lambda: self.shade(wid) > 0.95 * page_shade, 60, 0.2), "the dialog did not close")

        # "OK" saves the form and closes the window.
        self.xdotool("mousemove", "--window", wid, 706, 556, "click", 1)
        self.assertEqual(settings.wait(60), 0, settings.stderr.read().decode())
        with open(app_json) as f:
            stored = json.load(f)
        self.assertEqual(stored["prtk"]["output_1"], "file://sol/out.pos")
        self.assertEqual(stored["ntripclient"], {"password": "keep"})
        self.assertEqual(os.stat(app_json).st_mode & 0o777, 0o600)

    def test_core_worker_with_another_argument_opens_the_main_window(self):
        env = dict(self.env, KORVANE_SHELL="browser")
        desktop = subprocess.Popen([KORVANE, "--core-worker", "extra"], cwd=self.work, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, desktop)
        line = desktop.stdout.readline().decode()
        self.assertRegex(line, r"open http://127\.0\.0\.1:\d+/\S+ in a browser")
        self.assertTrue(wait_until(lambda: core_workers(desktop.pid), 60), "no core worker started")
        desktop.send_signal(signal.SIGTERM)
        self.assertEqual(desktop.wait(60), 0)

    def test_settings_window_needs_the_plugin_flag(self):
        with open(os.path.join(self.work, "app.json"), "w") as f:
            f.write('{"plugin": {"prtk": false}}')
        for args in (["--prtk-settings"], ["--core-worker", "--prtk-settings"], ["-x", "--prtk-settings"]):
            res = subprocess.run([KORVANE, *args], cwd=self.work, env=self.env, capture_output=True, text=True,
                                 timeout=20)
            self.assertEqual(res.returncode, 1, args)
            self.assertEqual(res.stderr, "PRTK settings unavailable: PRTK plugin is unavailable\n")
        self.assertNotIn("Width:", self.xwininfo("-name", "PRTK Settings"))


SCREENSHOT = """
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
pix = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
pix.savev(sys.argv[1], "png", [], [])
"""
SHADE = """
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y, w, h = map(int, sys.argv[1:])
pix = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
data = pix.get_pixels()
print(round(sum(data) / len(data), 1))
"""

if __name__ == "__main__":
    unittest.main(verbosity=2)
