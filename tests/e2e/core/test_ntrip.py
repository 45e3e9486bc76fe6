"""A receiver on loopback TCP with NTRIP both ways: corrections pulled from the test caster reach the
receiver, and the receiver's own RTCM 3 is uploaded to the caster. Both byte streams must arrive
complete and in order."""

import base64
import json
import unittest

import harness
from harness import Caster, Sim, Worker

CLIENT_PASSWORD = "p@ss:word"  # "@" and ":" must survive: credentials travel as separate fields
UPLOAD_PASSWORD = "up-secret"


def receiver_stream(frames, per_epoch=10):
    """The receiver's output: one second of NMEA, then `per_epoch` of its RTCM frames, repeated."""
    out = []
    for k in range(0, len(frames), per_epoch):
        out.append(harness.receiver_epoch(k // per_epoch))
        out.extend(frames[k:k + per_epoch])
    return b"".join(out)


def stream_gap(got, sent):
    """Where `got` first departs from `sent`, and how many bytes of `sent` are missing there."""
    n = min(len(got), len(sent))
    i = next((k for k in range(n) if got[k] != sent[k]), n)
    if i == len(sent) and len(got) == len(sent):
        return "equal the receiver's stream"
    for gap in range(1, len(sent) - i):
        if got[i:i + 32] == sent[i + gap:i + gap + 32]:
            return "lack %d bytes at offset %d (of %d sent, %d published)" % (gap, i, len(sent), len(got))
    return "depart from the receiver's stream at offset %d (of %d sent, %d published)" % (i, len(sent), len(got))


def upload_config(port, enabled=True):
    return {"ntripserver": {"enabled": enabled, "host": "127.0.0.1", "port": port, "mountpoint": "UP",
                            "user": "src", "password": UPLOAD_PASSWORD}}


def connect_tcp_receiver(test, c, sim):
    ev = c.call("tcp_set", {"addr": sim.addr})
    test.assertEqual(ev["type"], "command.ok", ev["payload"])
    m = c.mark()
    c.ok("connect")
    c.wait_type("connection.state", lambda p: p["state"] == "connected", start=m)


def save_client_settings(test, c, port, **extra):
    payload = {"base_url": "127.0.0.1", "port": port, "mountpoint": "MP", "user": "rover",
               "password": CLIENT_PASSWORD, "enabled": False, "auto_connect": False}
    payload.update(extra)
    ev = c.call("ntrip_save", payload)
    test.assertEqual(ev["type"], "command.ok", ev["payload"])


def upload_sessions(sessions):
    return [s for s in sessions if s["method"] in ("POST", "SOURCE")]


class NtripBothWays(harness.Scenario):
    def test_corrections_in_and_rtcm_out(self):
        corrections = harness.numbered_rtcm(150, 1, "corr")
        uploads = harness.numbered_rtcm(120, 2, "base")
        caster = Caster(self, stream=b"".join(corrections), chunk=300, gap_ms=50)
        sim = Sim(self, "tcp", stream=receiver_stream(uploads),
                  args=["--stream-wait", "--stream-chunk", "200", "--stream-ms", "20"])
        w = Worker(self, app_json=json.dumps(upload_config(caster.port))).start()
        c = w.client()

        connect_tcp_receiver(self, c, sim)
        # The upload logs in when the link comes up; the receiver starts talking once it has.
        up = caster.wait_sessions(lambda s: upload_sessions(s), what="the upload login")
        self.assertEqual(up[-1]["method"], "POST", "NTRIP 2.0 login expected first")
        self.assertIn("POST /UP HTTP/1.1\r\n", up[-1]["head"])
        self.assertIn("Authorization: Basic %s\r\n" % base64.b64encode(("src:" + UPLOAD_PASSWORD).encode()).decode(),
                      up[-1]["head"])
        for _ in harness.deadline_loop(5, 0.1):  # the receiver answers the start-up queries first
            if len(sim.frames()) >= 3:
                break
        for _ in harness.deadline_loop(0.3):
            pass
        streaming = c.mark()
        sim.start_stream()

        m = c.mark()
        save_client_settings(self, c, caster.port)
        saved = c.wait_type("ntrip.status", lambda p: p["state"] == "config_saved", start=m)["payload"]
        config = c.wait_type("ntrip.config", start=m)["payload"]
        self.assertIs(config["password_configured"], True)
        self.assertNotIn("password", config)
        self.assertTrue(saved["path"].endswith("app.json"))

        m = c.mark()
        c.ok("ntrip_connect")
        c.wait_type("ntrip.status", lambda p: p["state"] == "connecting", start=m)
        c.wait_type("ntrip.status", lambda p: p["state"] == "connected", start=m)

        # Corrections: complete and in order at the receiver, and each reported on the bridge.
        want = b"".join(corrections)
        for _ in harness.deadline_loop(10, 0.1):
            got = sim.passthrough()
            if len(got) >= len(want):
                break
        self.assertEqual(len(got), len(want), "corrections missing at the receiver")
        self.assertEqual(harness.split_rtcm(got), corrections, "corrections out of order or damaged")
        # Each chunk is published before it is forwarded, but the event travels its own way to this
        # client: under load it may still be on its way when the receiver already has the bytes.
        for _ in harness.deadline_loop(10, 0.1):
            raw = b"".join(bytes.fromhex(e["payload"]["hex"]) for e in c.all("ntrip.correction.raw", start=m))
            monitors = c.all("ntrip.monitor", start=m)
            if len(raw) >= len(want) and len(monitors) >= len(corrections):
                break
        self.assertEqual(raw, want)
        self.assertEqual([e["payload"]["type"] for e in monitors],
                         [harness.rtcm_number(f) for f in corrections])
        get = [s for s in caster.sessions() if s["method"] == "GET"][-1]
        lines = get["head"].split("\r\n")
        self.assertEqual(lines[0], "GET /MP HTTP/1.0")
        self.assertIn("User-Agent: NTRIP PRTK/0.0.1", lines)
        self.assertIn("Authorization: Basic " + base64.b64encode(("rover:" + CLIENT_PASSWORD).encode()).decode(),
                      lines)
        self.assertNotIn("Accept: */*", lines)

        # The receiver's RTCM 3: every frame at the caster, byte for byte, in order; nothing else.
        want_up = b"".join(uploads)
        for _ in harness.deadline_loop(10, 0.1):
            body = bytes.fromhex(upload_sessions(caster.sessions())[-1]["body"])
            if len(body) >= len(want_up):
                break
        got_up = harness.split_rtcm(body)
        if got_up != uploads:
            sent = receiver_stream(uploads)
            raw = b"".join(bytes.fromhex(e["payload"]["hex"]) for e in c.all("stream.raw", start=streaming))
            missing = [i for i, f in enumerate(uploads) if f not in got_up]
            self.fail("uploaded frames missing or out of order: %d of %d arrived; missing %s; of those the "
                      "worker published %s in stream.raw, whose bytes %s; %d RTCM stream.line events; "
                      "received-byte counts of the last io.bytes: %s"
                      % (len(got_up), len(uploads), missing[:20], [i for i in missing if uploads[i] in raw][:20],
                         stream_gap(raw, sent), len([e for e in c.all("stream.line") if e["payload"]["kind"] == "RTCM"]),
                         [e["payload"].get("rx") for e in c.all("io.bytes")][-2:]))
        self.assertEqual(body, want_up)
        self.assertFalse(upload_sessions(caster.sessions())[-1]["chunk_error"], "bad chunk framing")

        # Traffic every 5 s while connected.
        traffic = c.wait_type("ntrip.bytes", timeout=7, start=m)["payload"]
        self.assertGreater(traffic["rx"], 0)

        # An explicit connect does not turn the stored "enabled" on; no secret leaks anywhere.
        with open(w.path("app.json")) as f:
            stored = json.load(f)
        self.assertIs(stored["ntripclient"]["enabled"], False)
        self.assertEqual(stored["ntripclient"]["password"], CLIENT_PASSWORD)
        c.ok("ntrip_disconnect")
        c.wait_type("ntrip.status", lambda p: p["state"] == "disconnected", start=m)
        events = json.dumps([e for e in c.all()])
        logs = w.run_log() + w.read_stdout()
        for secret in (CLIENT_PASSWORD, UPLOAD_PASSWORD,
                       base64.b64encode(("rover:" + CLIENT_PASSWORD).encode()).decode(),
                       base64.b64encode(("src:" + UPLOAD_PASSWORD).encode()).decode()):
            self.assertNotIn(secret, events)
            self.assertNotIn(secret, logs)

    def test_upload_falls_back_to_ntrip_1(self):
        uploads = harness.numbered_rtcm(40, 3, "v1")
        caster = Caster(self, refuse_v2=True)
        sim = Sim(self, "tcp", stream=receiver_stream(uploads),
                  args=["--stream-wait", "--stream-chunk", "200", "--stream-ms", "20"])
        w = Worker(self, app_json=json.dumps(upload_config(caster.port))).start()
        c = w.client()
        connect_tcp_receiver(self, c, sim)
        s = caster.wait_sessions(lambda s: [x for x in s if x["method"] == "SOURCE"], what="an NTRIP 1.0 login")
        v1 = [x for x in s if x["method"] == "SOURCE"][-1]
        self.assertRegex(v1["head"].split("\r\n")[0], "^SOURCE %s /?UP$" % UPLOAD_PASSWORD)
        self.assertEqual([x["method"] for x in s][:2], ["POST", "SOURCE"])
        for _ in harness.deadline_loop(0.3):
            pass
        sim.start_stream()
        want = b"".join(uploads)
        for _ in harness.deadline_loop(10, 0.1):
            body = bytes.fromhex([x for x in caster.sessions() if x["method"] == "SOURCE"][-1]["body"])
            if len(body) >= len(want):
                break
        self.assertEqual(body, want)


if __name__ == "__main__":
    unittest.main()
