"""Faults from outside: a receiver that vanishes, a caster that dies or refuses, a desktop client that
stops reading. (The parent dying and SIGTERM are in test_lifecycle.)"""

import json
import socket
import time
import unittest

import harness
from harness import Caster, Sim, Worker
from test_ntrip import connect_tcp_receiver, save_client_settings, upload_config, upload_sessions


def connect_pty_receiver(test, c, sim):
    ev = c.call("serial_set", {"device": sim.addr, "baud": 115200})
    test.assertEqual(ev["type"], "command.ok", ev["payload"])
    m = c.mark()
    c.ok("connect")
    c.wait_type("connection.state", lambda p: p["state"] == "connected", start=m)


class ReceiverFaults(harness.Scenario):
    def test_pty_closes_mid_stream(self):
        sim = Sim(self, "pty", args=["--nmea-ms", "50"])
        w = Worker(self, app_json="{}").start()
        c = w.client()
        connect_pty_receiver(self, c, sim)
        c.wait_type("stream.line", lambda p: p["kind"] == "ASCII")
        m = c.mark()
        sim.kill()  # the far end of the pseudo-terminal goes away while the receiver is talking
        gone = c.wait_type("connection.state", lambda p: p["state"] == "disconnected", timeout=5, start=m)
        self.assertTrue(gone["payload"].get("reason") or gone["payload"].get("error"),
                        "disconnected without a reason: %r" % gone["payload"])
        # The normal teardown follows; then the link is really down.
        c.wait(lambda e: e is not gone and e["type"] == "connection.state" and e["payload"] == {"state": "disconnected"},
               timeout=5, start=m, what="the end of the teardown")
        m = c.mark()
        c.ok("get_snapshot")
        self.assertIs(c.wait_type("snapshot.state", start=m)["payload"]["connected"], False)


class CasterFaults(harness.Scenario):
    def setUp(self):
        self.corrections = harness.numbered_rtcm(600, 1, "corr")  # a minute of corrections at 10 chunks/s
        self.uploads = harness.numbered_rtcm(600, 2, "base")

    def start(self, caster_args=None):
        caster = Caster(self, stream=b"".join(self.corrections), chunk=60, gap_ms=100, **(caster_args or {}))
        sim = Sim(self, "tcp", stream=b"".join(self.uploads),
                  args=["--stream-after-rx", "--stream-loop", "--stream-chunk", "80", "--stream-ms", "50"])
        w = Worker(self, app_json=json.dumps(upload_config(caster.port))).start()
        c = w.client()
        connect_tcp_receiver(self, c, sim)
        save_client_settings(self, c, caster.port)
        return caster, sim, w, c

    def test_caster_dies_and_comes_back(self):
        caster, sim, w, c = self.start()
        m = c.mark()
        c.ok("ntrip_connect")
        c.wait_type("ntrip.status", lambda p: p["state"] == "connected", start=m)
        c.wait_type("ntrip.correction.raw", start=m)
        caster.wait_sessions(lambda s: any(x["body"] for x in upload_sessions(s)), what="uploaded bytes")
        port = caster.port

        caster.kill()
        died = time.monotonic()
        before = len(sim.passthrough())
        back = Caster(self, stream=b"".join(self.corrections), chunk=60, gap_ms=100, port=port)
        # The stream redials 10 s after a failure and the upload every 5 s: both must find it again,
        # within 60 s of the kill (a redial 10 times too slow fails; a loaded machine stays far below).
        sessions = back.wait_sessions(
            lambda s: any(x["method"] == "GET" for x in s) and any(x["body"] for x in upload_sessions(s)),
            timeout=60, what="the client and the upload to come back")
        took = time.monotonic() - died
        m = c.mark()
        c.wait_type("ntrip.correction.raw", start=m, timeout=5)
        for _ in harness.deadline_loop(5, 0.1):
            if len(sim.passthrough()) > before:
                break
        self.assertGreater(len(sim.passthrough()), before, "corrections did not resume at the receiver")
        body = bytes.fromhex(upload_sessions(sessions)[-1]["body"])
        self.assertTrue(harness.split_rtcm(body), "the resumed upload carries no whole frame")
        self.assertLess(took, 60)

    def test_caster_refuses_login(self):
        caster, sim, w, c = self.start({"refuse": "HTTP/1.1 401 Unauthorized"})
        m = c.mark()
        c.ok("ntrip_connect")
        refused = c.wait_type("ntrip.status", lambda p: "401" in p.get("reason", ""), timeout=5, start=m)
        self.assertIn("HTTP/1.1 401 Unauthorized", refused["payload"]["reason"])
        self.assertNotEqual(refused["payload"]["state"], "connected")
        first = time.monotonic()
        # It keeps trying; once the caster lets it in, it connects.
        caster.wait_sessions(lambda s: len([x for x in s if x["method"] == "GET"]) >= 2, timeout=15,
                             what="a second login attempt")
        self.assertGreater(time.monotonic() - first, 5, "retried without waiting")
        caster.accept()
        c.wait_type("ntrip.status", lambda p: p["state"] == "connected", timeout=15, start=m)
        c.wait_type("ntrip.correction.raw", start=m, timeout=5)


class BridgeClientStall(harness.Scenario):
    def test_stalled_client_is_dropped_others_unaffected(self):
        w = Worker(self, app_json="{}").start()
        a = w.client()
        b = w.client()
        stalled = w.client(read=False, rcvbuf=4096)

        # Keep the server publishing: get_snapshot answers every client with four events. The stalled
        # client gets what the healthy ones get, so once they have received more than its receive
        # buffer and the most the kernel buffers for the server, its writer is blocked; 3 s more
        # (beyond the 2 s write deadline) and it must be gone. A slow (instrumented) worker takes
        # longer to get there; the scenario's deadline bounds it.
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            wmem_max = int(f.read().split()[2])
        enough = wmem_max + stalled.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF) + (1 << 20)
        ids = []
        slowest = 0.0
        started_load = time.monotonic()
        full_at = None
        while True:
            now = time.monotonic()
            if full_at is None and a.rx_bytes >= enough:
                full_at = now
            if full_at is not None and now - full_at >= 3 and now - started_load >= 5:
                break
            batch = [a.send("get_snapshot") for _ in range(50)]
            started = time.monotonic()
            a.reply(batch[-1], "get_snapshot", timeout=10)
            slowest = max(slowest, time.monotonic() - started)
            # The next batch only once both healthy clients have this one: the server drops lines for
            # a client whose queue is full, and a healthy reader the machine leaves waiting must not
            # be flooded past it (a batch is 250 lines a client, the queue 512).
            b.reply(batch[-1], "get_snapshot", timeout=10)
            ids += batch
        # A publisher held by the stalled writer would hold every batch for the 2 s write deadline.
        # This bound is the one timing check of the scenarios: no event of the worker's tells a
        # batch answered at once from one answered late, so a machine that pauses the worker for
        # 1.5 s fails it (the scenario file carries the `timing` label).
        self.assertLess(slowest, 1.5, "a stalled client held up the others")

        # Every command was answered to both healthy clients, in order, with nothing lost.
        for client in (a, b):
            client.wait(lambda e: e["type"] == "command.ok" and e["payload"].get("id") == ids[-1], timeout=10)
            oks = [e["payload"]["id"] for e in client.all("command.ok") if e["payload"].get("action") == "get_snapshot"]
            self.assertEqual(oks, ids)
            self.assertEqual(len(client.all("snapshot.state")), len(ids))

        # The stalled client was dropped: what it still holds ends in the server's close.
        stalled.sock.settimeout(10)
        total = 0
        drain_end = time.monotonic() + 30
        try:
            while True:
                if time.monotonic() > drain_end:
                    self.fail("the stalled client still receives after 30 s: it was not dropped")
                chunk = stalled.sock.recv(1 << 20)
                if not chunk:
                    break
                total += len(chunk)
        except ConnectionResetError:
            pass
        except OSError as e:
            self.fail("stalled client still connected after the load: %s" % e)
        self.assertLess(total, sum(len(json.dumps(e)) for e in a.all()), "the stalled client got everything")


if __name__ == "__main__":
    unittest.main()
