"""The worker's life as the desktop sees it: start-up, the ways it stops, and app.json on the way out."""

import json
import os
import signal
import stat
import time
import unittest

import harness
from harness import Worker, raw_members, without_ws

# Sections of other owners, written the way a person or another program might: keys in no
# particular order, numbers in forms a re-encoder would change, an escaped character.
FIXTURE = """{
  "zeta": {"b": 1.50, "a": 1e3, "nested": {"y": [1.0, 2e-1], "x": "\\u003ctag\\u003e"}},
  "prtk": {"Profile": "static", "elevation_mask": 15.0, "alpha": true},
  "device": {"port": "", "baudrate": 115200, "rtscts": true, "extra": "gone after save"},
  "plugin": {"enable_prtk": false, "Z": 1E+2, "a": null},
  "ntripclient": {"base_url": "caster.example", "port": 2101, "mountpoint": "MP", "password": "p@ss"},
  "ntripserver": {"enabled": false, "host": "127.0.0.1", "port": 2101, "mountpoint": "UP", "user": "", "password": ""},
  "ppp": {"cmd": "run <a> & <b>", "args": ""},
  "Unknown_Top": [3, 2, 1],
  "log": {"dir": "logs", "to-file": false, "trace_level": 2}
}
"""

CORE_SECTIONS = ["accuracy", "device", "log", "ntripserver", "plot", "ppp", "tcp_client", "tcpsvr", "window"]
FOREIGN = ["zeta", "prtk", "plugin", "ntripclient", "Unknown_Top"]


def parent_is_gone_scenario(test, fixture):
    w = Worker(test, app_json=fixture, via_parent=True).start()
    os.kill(w.parent_pid, signal.SIGKILL)
    os.waitpid(w.parent_pid, 0)
    return w


class StopPaths(harness.Scenario):
    """Each way the worker is stopped ends in the same clean stop: exit 0 and app.json saved."""

    def check_saved(self, w):
        with open(w.path("app.json")) as f:
            saved = json.load(f)
        for key in CORE_SECTIONS:
            self.assertIn(key, saved, "core section %s not written on the way out" % key)
        self.assertIn("App config saved to", w.read_stdout())

    def test_sigterm(self):
        w = Worker(self, app_json="{}").start()
        client = w.client()
        started = time.monotonic()
        w.signal(signal.SIGTERM)
        self.assertEqual(w.exit_code(10), 0, w.describe())
        self.assertLess(time.monotonic() - started, 5, "SIGTERM took too long")
        self.check_saved(w)
        self.assertTrue(client.wait_closed(2), "bridge connection still open after the stop")

    def test_parent_dies(self):
        w = parent_is_gone_scenario(self, "{}")
        gone = time.monotonic()
        # The watch polls every 500 ms and waits a 3 s grace period before it stops the core.
        code = w.exit_code(10)
        self.assertEqual(code, 0, w.describe())
        took = time.monotonic() - gone
        self.assertGreater(took, 2.5, "stopped before the grace period")
        self.assertIn("UI parent process %d exited; stopping daemon in 3s" % w.parent_pid, w.run_log())
        self.check_saved(w)

    def test_bridge_shutdown(self):
        w = Worker(self, app_json="{}").start()
        c = w.client()
        ev = c.call("shutdown", timeout=10)
        self.assertEqual(ev["type"], "command.ok", ev)
        self.assertEqual(w.exit_code(10), 0, w.describe())
        self.check_saved(w)
        self.assertTrue(c.wait_closed(2))

    def test_one_bootstrap_line(self):
        w = Worker(self, app_json="{}").start()
        lines = w.bootstrap_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0].decode(), r'^KORVANE_BRIDGE=\{"addr":"127\.0\.0\.1:[1-9][0-9]*"\}$')
        # The token never stays in the worker's environment.
        with open("/proc/%d/environ" % w.pid, "rb") as f:
            self.assertNotIn(w.token.encode(), f.read())
        c = w.client()
        snap = c.call("get_snapshot")
        self.assertEqual(snap["type"], "command.ok", snap)
        state = c.wait_type("snapshot.state")["payload"]
        for key in ("connected", "device", "tcp_addr", "tcp_last_addr", "baud", "rtscts", "position", "firmware"):
            self.assertIn(key, state)


class AppJsonOnTheWayOut(harness.Scenario):
    """The whole-worker check of app.json: foreign sections as stored, core sections rewritten."""

    def test_fixture_after_clean_stop(self):
        w = Worker(self, app_json=FIXTURE).start()
        w.signal(signal.SIGTERM)
        self.assertEqual(w.exit_code(10), 0, w.describe())

        with open(w.path("app.json"), "rb") as f:
            data = f.read()
        text = data.decode()
        before = dict(raw_members(FIXTURE))
        members = raw_members(text)
        after = dict(members)
        keys = [k for k, _ in members]

        self.assertEqual(keys, sorted(keys, key=lambda k: k.encode()), "top-level keys not in byte order")
        self.assertEqual(set(keys), set(CORE_SECTIONS) | set(FOREIGN))
        for key in FOREIGN:
            self.assertEqual(without_ws(after[key]), without_ws(before[key]), "section %s not kept as stored" % key)
        self.assertIn("1.50", after["zeta"])
        self.assertIn("1e3", after["zeta"])
        self.assertIn("1E+2", after["plugin"])

        saved = json.loads(text)
        self.assertEqual(list(json.loads(after["device"], object_pairs_hook=lambda p: [k for k, _ in p])),
                         ["port", "baudrate", "rtscts"], "device section not rewritten")
        self.assertEqual(saved["device"]["baudrate"], 115200)
        self.assertIs(saved["device"]["rtscts"], True)
        self.assertNotIn("extra", saved["device"])
        self.assertEqual(saved["log"]["trace_level"], 2)
        self.assertNotIn("user", saved["ntripserver"])
        self.assertNotIn("password", saved["ntripserver"])
        self.assertEqual(saved["ntripserver"]["mountpoint"], "UP")
        self.assertEqual(saved["ppp"]["cmd"], "run <a> & <b>")
        self.assertIn("run \\u003ca\\u003e \\u0026 \\u003cb\\u003e", after["ppp"])
        self.assertNotIn("<", text)
        self.assertNotIn(">", text)
        self.assertNotIn("&", text)

        lines = text.split("\n")
        self.assertEqual(lines[0], "{")
        for line in lines[1:-1]:
            indent = len(line) - len(line.lstrip(" "))
            self.assertEqual(indent % 4, 0, "indent of %r" % line)
            self.assertNotIn("\t", line)
        top = [l for l in lines if l.startswith('    "') and not l.startswith('     ')]
        self.assertEqual(len(top), len(keys), "one top-level member per line, indented by four blanks")
        self.assertTrue(text.rstrip("\n").endswith("}"))

        mode = stat.S_IMODE(os.stat(w.path("app.json")).st_mode)
        self.assertEqual(mode, 0o600, oct(mode))
        leftovers = [n for n in os.listdir(w.dir) if n.startswith(".korvane-config-")]
        self.assertEqual(leftovers, [], "temporary file left behind")


class ParentDiesWithFixture(harness.Scenario):
    def test_fixture_saved_when_parent_dies(self):
        w = parent_is_gone_scenario(self, FIXTURE)
        self.assertEqual(w.exit_code(10), 0, w.describe())
        with open(w.path("app.json")) as f:
            text = f.read()
        members = dict(raw_members(text))
        self.assertEqual(without_ws(members["zeta"]), without_ws(dict(raw_members(FIXTURE))["zeta"]))
        self.assertNotIn("extra", json.loads(members["device"]))


if __name__ == "__main__":
    unittest.main()
