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
  "device": {"port": "", "baudrate": 115200, "rtscts": true, "extra": "not the worker's"},
  "plugin": {"enable_prtk": false, "Z": 1E+2, "a": null},
  "ntripclient": {"base_url": "caster.example", "port": 2101, "mountpoint": "MP", "password": "p@ss"},
  "ntripserver": {"enabled": false, "host": "127.0.0.1", "port": 2101, "mountpoint": "UP", "user": "", "password": ""},
  "ppp": {"cmd": "run <a> & <b>", "args": ""},
  "Unknown_Top": [3, 2, 1],
  "log": {"dir": "logs", "to-file": false, "trace_level": 2}
}
"""


def parent_is_gone_scenario(test, fixture):
    w = Worker(test, app_json=fixture, via_parent=True).start()
    w.proc.kill()
    w.proc.wait()
    return w


class StopPaths(harness.Scenario):
    """Each way the worker is stopped ends in the same clean stop: exit 0 and its device choice saved."""

    def check_saved(self, w):
        # The worker stores the port it would open (the first listed one, as none was named) and
        # adds nothing else: the rest of the file is not its to write.
        with open(w.path("app.json")) as f:
            saved = json.load(f)
        self.assertEqual(list(saved), ["device"], saved)
        self.assertEqual(list(saved["device"]), ["port"], saved)
        self.assertTrue(saved["device"]["port"].startswith("/dev/"), saved)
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
    """The whole-worker check of app.json on the way out: every section as stored and in its place,
    only the worker's own keys changed (here the device it would open)."""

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

        self.assertEqual(keys, [k for k, _ in raw_members(FIXTURE)], "top-level keys not in their place")
        for key in keys:
            if key in ("device", "ppp"):
                continue
            self.assertEqual(without_ws(after[key]), without_ws(before[key]), "section %s not kept as stored" % key)
        self.assertIn("1.50", after["zeta"])
        self.assertIn("1e3", after["zeta"])
        self.assertIn("1E+2", after["plugin"])

        saved = json.loads(text)
        self.assertEqual(list(json.loads(after["device"], object_pairs_hook=lambda p: [k for k, _ in p])),
                         ["port", "baudrate", "rtscts", "extra"], "device section not kept in its order")
        self.assertTrue(saved["device"]["port"].startswith("/dev/"), saved["device"])
        self.assertEqual(saved["device"]["baudrate"], 115200)
        self.assertIs(saved["device"]["rtscts"], True)
        self.assertEqual(saved["device"]["extra"], "not the worker's")
        self.assertEqual(saved["log"]["trace_level"], 2)
        self.assertEqual(saved["ntripserver"]["mountpoint"], "UP")
        self.assertEqual(saved["ppp"], json.loads(before["ppp"]))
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


class FirstStartOneSettingsFile(harness.Scenario):
    """A first start with no app.json anywhere: the NTRIP page's save and the worker's own save land in
    the one file that every reader then finds, so a restart sees both."""

    def test_ntrip_save_then_core_save_then_restart(self):
        exe_dir = os.path.dirname(harness.korvane())
        beside_exe = [os.path.join(exe_dir, "app.json"), os.path.join(exe_dir, "bin", "app.json"),
                      os.path.join(os.path.dirname(exe_dir), "bin", "app.json")]
        for p in beside_exe:  # one this test left there would shadow every later run's own
            if not os.path.exists(p):
                self.addCleanup(lambda p=p: os.path.isfile(p) and os.remove(p))

        w = Worker(self).start()
        c = w.client()
        c.ok("ntrip_save", {"base_url": "caster.example", "port": 2101, "mountpoint": "FIRST",
                            "user": "rover", "password": "pw", "enabled": False, "auto_connect": False})
        sim = harness.Sim(self, "tcp")
        c.ok("tcp_set", {"addr": sim.addr})
        m = c.mark()
        c.ok("connect")
        c.wait_type("connection.state", lambda p: p["state"] == "connected", start=m)
        for _ in harness.deadline_loop(10):  # the connect stores its target once the link is up
            if "App config saved to" in w.read_stdout():
                break
        w.signal(signal.SIGTERM)
        self.assertEqual(w.exit_code(10), 0, w.describe())

        self.assertEqual([p for p in beside_exe if os.path.exists(p)], [], "a second settings file")
        with open(w.path("app.json")) as f:
            saved = json.load(f)
        self.assertEqual(saved["ntripclient"]["mountpoint"], "FIRST", saved)
        host, port = sim.addr.rsplit(":", 1)
        self.assertEqual((saved["tcp_client"]["last_host"], saved["tcp_client"]["last_port"]),
                         (host, int(port)), saved)

        again = Worker(self, dir=w.dir).start()
        c = again.client()
        m = c.mark()
        c.ok("get_snapshot")
        state = c.wait_type("snapshot.state", start=m)["payload"]
        self.assertEqual(state["tcp_last_addr"], sim.addr, state)
        m = c.mark()
        c.ok("ntrip_get")
        config = c.wait_type("ntrip.config", start=m)["payload"]
        self.assertEqual(config["mountpoint"], "FIRST", config)


class ParentDiesWithFixture(harness.Scenario):
    def test_fixture_saved_when_parent_dies(self):
        w = parent_is_gone_scenario(self, FIXTURE)
        self.assertEqual(w.exit_code(10), 0, w.describe())
        with open(w.path("app.json")) as f:
            text = f.read()
        members = dict(raw_members(text))
        self.assertEqual(without_ws(members["zeta"]), without_ws(dict(raw_members(FIXTURE))["zeta"]))
        self.assertEqual(json.loads(members["device"])["extra"], "not the worker's")


if __name__ == "__main__":
    unittest.main()
