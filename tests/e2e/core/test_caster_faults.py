"""The test caster's fault modes, which the engine's fault scenarios rely on: a timed stream served on
the caster's own clock (--live), and "drop", which resets every client and every login for a while.
A plain socket is the client, so that what arrives and when is exactly what the caster sent."""

import socket
import struct
import time

from harness import Caster, Scenario, deadline_loop


def timed(pieces):
    return b"".join(struct.pack("<II", ms, len(data)) + data for ms, data in pieces)


class CasterFaults(Scenario):
    def start_caster(self):
        # One numbered piece every 100 ms for a minute, on the caster's own clock.
        return Caster(self, timed=timed([(100 * n, b"<%04d>" % n) for n in range(600)]), live=True)

    def login(self, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(s.close)
        s.sendall(b"GET /CLAS HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n")
        return s

    def read_for(self, s, seconds):
        data = b""
        s.settimeout(0.1)
        for _ in deadline_loop(seconds, 0):
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                break
            data += chunk
        return data

    def numbers(self, data):
        return [int(data[i + 1:i + 5]) for i in range(len(data)) if data[i:i + 1] == b"<"]

    def test_live_stream_starts_where_the_clock_is(self):
        port = self.start_caster().port
        first = self.login(port)
        got = self.numbers(self.read_for(first, 1.0))
        self.assertEqual(got[:3], [0, 1, 2])
        time.sleep(1.0)
        # A second client two seconds after the first login gets the present, not the beginning.
        late = self.numbers(self.read_for(self.login(port), 1.0))
        self.assertTrue(late and 17 <= late[0] <= 24, late[:5])

    def test_drop_resets_clients_and_refuses_logins_for_its_time(self):
        caster = self.start_caster()
        port = caster.port
        s = self.login(port)
        self.assertTrue(self.numbers(self.read_for(s, 0.5)))
        self.assertEqual(caster.drop(2), {"ok": True})
        s.settimeout(2)
        with self.assertRaises(ConnectionResetError):
            while s.recv(4096):
                pass
        # While it is down a login is reset at once.
        with self.assertRaises(ConnectionResetError):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as refused:
                refused.settimeout(2)
                refused.sendall(b"GET /CLAS HTTP/1.0\r\n\r\n")
                refused.recv(4096)
        time.sleep(2.2)
        # Back: the stream goes on from where the caster's clock is.
        back = self.numbers(self.read_for(self.login(port), 1.0))
        self.assertTrue(back and back[0] >= 25, back[:5])
