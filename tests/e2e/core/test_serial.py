"""A receiver on a pseudo-terminal, driven over the bridge the way the desktop drives it.

One worker and one simulated receiver serve the whole class; the steps run in their numbered order
(connect and stream, message selection, command file, firmware update, disconnect), each step a
test of its own so that one failing step still lets the others report.
"""

import gzip
import random
import unittest

import harness
from harness import Sim, Worker

# Where the demo NMEA of korvane-sim places the receiver: 3540.1234 N, 13945.5678 E.
LAT = 35 + 40.1234 / 60
LON = 139 + 45.5678 / 60


class _ClassScope:
    """Lets the per-test helpers of the harness live as long as the class."""

    def __init__(self, cls):
        self.addCleanup = cls.addClassCleanup


def cfg_msg(full_id, rate):
    return (0x06, 0x01, bytes([full_id >> 8, full_id & 0xFF, rate, 0xFF]))


class SerialReceiver(harness.Scenario):
    @classmethod
    def setUpClass(cls):
        scope = _ClassScope(cls)
        cls.sim = Sim(scope, "pty", args=["--nmea-ms", "200"])
        cls.worker = Worker(scope, app_json="{}").start()
        cls.client = cls.worker.client()

    def setUp(self):
        self.c = self.client
        # The worker lives as long as the class: show its logs after the step that failed.
        self.addCleanup(self.worker._dump_on_failure, self)

    def require_connected(self):
        m = self.c.mark()
        self.c.send("get_snapshot")
        state = self.c.wait_type("snapshot.state", start=m)["payload"]
        if not state.get("connected"):
            self.skipTest("the receiver link is not up (see test_1)")

    def test_1_connect_and_stream(self):
        c = self.c
        ev = c.call("serial_set", {"device": self.sim.addr, "baud": 115200})
        self.assertEqual(ev["type"], "command.ok", ev["payload"])
        cfg = c.wait_type("serial.config")["payload"]
        self.assertEqual(cfg, {"device": self.sim.addr, "baud": 115200, "rtscts": False})

        m = c.mark()
        c.ok("connect")
        connecting = c.wait_type("connection.state", start=m)
        self.assertEqual(connecting["payload"]["state"], "connecting", connecting["payload"])
        self.assertEqual(connecting["payload"]["device"], self.sim.addr)
        c.wait_type("connection.state", lambda p: p["state"] == "connected", start=m)

        raw = c.wait_type("stream.raw", start=m)["payload"]["hex"]
        self.assertRegex(raw, r"^[0-9A-F]+$")
        line = c.wait_type("stream.line", lambda p: p["kind"] == "ASCII" and "GGA," in p["text"], start=m)
        self.assertTrue(line["payload"]["text"].startswith("$GNGGA,"), line["payload"])
        pos = c.wait_type("position.update", lambda p: p.get("lat"), start=m)["payload"]
        self.assertAlmostEqual(pos["lat"], LAT, places=6)
        self.assertAlmostEqual(pos["lon"], LON, places=6)
        gsv = c.wait_type("gsv.update", lambda p: p.get("source") == "nmea", start=m)["payload"]
        self.assertEqual(gsv["talker"], "GP")
        self.assertEqual([s["prn"] for s in gsv["satellites"]], [5, 12, 25])

        # The receiver saw the three start-up queries, in order.
        for _ in harness.deadline_loop(3, 0.1):
            ids = [(cls, mid) for cls, mid, _ in self.sim.frames()]
            if len(ids) >= 3:
                break
        self.assertEqual(ids[:3], [(0x0A, 0x04), (0x06, 0x44), (0x06, 0x00)])

    def test_2_message_selection(self):
        self.require_connected()
        c = self.c
        before = len(self.sim.frames())
        selection = {"nmea": {"GGA": True, "RMC": True}, "rtcm": {"1005": True, "1077": True},
                     "nav": {"NAV-PVT": False}}
        m = c.mark()
        c.send("msg_bulk_set", dict(selection, hz=1, interval_ms=100))
        opened = c.wait_type("command.batch", lambda p: p["action"] == "msg_bulk_set", start=m)["payload"]
        self.assertEqual(opened, {"action": "msg_bulk_set", "sent": 12, "acks": 0, "naks": 0, "done": 0})
        done = c.wait(lambda e: e["type"] in ("command.ok", "command.error")
                      and e["payload"].get("action") == "msg_bulk_set" and "id" not in e["payload"],
                      timeout=12 * 0.1 + 8, start=m)
        self.assertEqual(done["type"], "command.ok", done["payload"])
        self.assertEqual((done["payload"]["acks"], done["payload"]["naks"], done["payload"]["sent"]), (12, 0, 12))

        sent = self.sim.frames()[before:]
        self.assertEqual(sent[0][:2], (0x06, 0x44), "the output-rate frame comes first")
        want = [cfg_msg(i, r) for i, r in [(0xF000, 1), (0xF002, 0), (0xF004, 0), (0xF007, 0), (0xF006, 0),
                                           (0xF005, 1), (0xF008, 0), (0xF020, 0), (0xF805, 1), (0xF84D, 1),
                                           (0x01C2, 0)]]
        self.assertEqual(sent[1:12], want)

        # Poll the same selection back: one cfgmsg.update per message with the rate just set.
        m = c.mark()
        c.send("msg_bulk_poll", selection)
        done = c.wait(lambda e: e["type"] in ("command.ok", "command.error")
                      and e["payload"].get("action") == "msg_bulk_poll" and "id" not in e["payload"],
                      timeout=11 * 0.05 + 5 + 2, start=m)
        self.assertEqual(done["type"], "command.ok", done["payload"])
        rates = {e["payload"]["full_id"]: e["payload"]["rate"] for e in c.all("cfgmsg.update", start=m)}
        self.assertEqual(rates, {0xF000: 1, 0xF002: 0, 0xF004: 0, 0xF007: 0, 0xF006: 0, 0xF005: 1, 0xF008: 0,
                                 0xF020: 0, 0xF805: 1, 0xF84D: 1, 0x01C2: 0})
        self.assertEqual(done["payload"]["naks"], 0, done["payload"])

    def test_3_command_file(self):
        self.require_connected()
        c = self.c
        frames = [harness.zod_frame(*cfg_msg(0xF008, 1)), harness.zod_frame(*cfg_msg(0xF008, 0)),
                  harness.zod_frame(0x06, 0x09, bytes([0, 0, 0, 0, 7, 0, 0, 0]))]
        path = self.worker.path("setup.cmd")
        with open(path, "w") as f:
            f.write("# receiver set-up\n\n; GST on and off, then save\n")
            f.write("!HEX " + " ".join("%02x" % b for b in frames[0]) + "\r\n")
            f.write(frames[1].hex().upper() + "\n")
            f.write("// save\n" + "_".join(frames[2].hex()[i:i + 4] for i in range(0, 32, 4)) + "\n")
        before = len(self.sim.frames())
        m = c.mark()
        c.send("send_cmd_file", {"file": path, "interval_ms": 150})
        done = c.wait(lambda e: e["type"] in ("command.ok", "command.error")
                      and e["payload"].get("action") == "send_cmd_file", timeout=3 * 0.15 + 20, start=m)
        self.assertEqual(done["type"], "command.ok", done["payload"])
        self.assertEqual(done["payload"]["acks"], 3, done["payload"])
        got = [harness.zod_frame(cls, mid, p) for cls, mid, p in self.sim.frames()[before:]]
        self.assertEqual(got, frames)

    def test_4_firmware_update_and_resume(self):
        self.require_connected()
        c = self.c
        rng = random.Random(17)
        image = b"\x55\x55" + bytes(rng.randrange(256) for _ in range(9000))
        header = b"container header, not interpreted"
        container = (b"\x0A\x11" + len(header).to_bytes(2, "big") + header + b"junk before the stream"
                     + gzip.compress(b"preamble" + image))
        path = self.worker.path("update.cyfm")
        with open(path, "wb") as f:
            f.write(container)

        m = c.mark()
        fid = c.send("fw_upgrade", {"file": path, "verify": True})
        done = c.wait(lambda e: e["type"] == "fw.done" and e["payload"].get("id") == fid, timeout=60, start=m)
        events = c.all(start=m)
        reply = [e for e in events if e["type"] in ("command.ok", "command.error")
                 and e["payload"].get("id") == fid]
        self.assertTrue(reply and reply[0]["type"] == "command.ok", harness.summarize(events[-12:]))
        self.assertIs(done["payload"]["succeeded"], True)
        logs = [e["payload"]["text"] for e in events if e["type"] == "fw.log"]
        self.assertIn("firmware: start\n", logs)
        self.assertIn("Firmware update success\n", logs)
        self.assertIn("Reset command sent (CFG-SIMPLERST mode=0x00)\n", logs)
        percents = [e["payload"]["percent"] for e in events if e["type"] == "fw.progress"]
        self.assertTrue(percents and percents[-1] == 100, percents)
        self.assertEqual(percents, sorted(percents))

        uploads, size = self.sim.firmware()
        self.assertEqual(uploads, 1)
        self.assertEqual(size, len(image))

        # The link resumes on the same port: the receiver's output flows again, without a new connect.
        m = c.mark()
        c.wait_type("stream.line", lambda p: p["kind"] == "ASCII" and "GGA," in p["text"], timeout=5, start=m)
        self.assertFalse([e for e in c.all("connection.state", start=m)], "the link was reconnected")

    def test_5_disconnect(self):
        self.require_connected()
        c = self.c
        m = c.mark()
        c.ok("disconnect")
        c.wait_type("connection.state", lambda p: p["state"] == "disconnecting", start=m)
        c.wait_type("connection.state", lambda p: p["state"] == "disconnected", start=m)
        quiet = c.mark()
        c.ok("get_snapshot")  # a round trip later, and half a second of receiver output
        for _ in harness.deadline_loop(0.5):
            pass
        self.assertFalse(c.all("stream.raw", start=quiet), "receiver bytes after the disconnect")


if __name__ == "__main__":
    unittest.main()
