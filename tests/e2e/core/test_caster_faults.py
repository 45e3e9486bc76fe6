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

    def read_until(self, s, done, seconds=30):
        """Reads until `done(numbers so far)` holds; the deadline only ends a run that hangs."""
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
            if done(self.numbers(data)):
                break
        return self.numbers(data)

    def test_live_stream_starts_where_the_clock_is(self):
        port = self.start_caster().port
        # The caster's clock starts at the first login, which comes after `started`, and piece n is
        # due n + 1 gaps after that. What the clients receive bounds where the clock is at the second
        # login from below, and the test's own clock from above; a slow machine widens the window
        # but never moves the right answer out of it.
        started = time.monotonic()
        first = self.login(port)
        # A second client about two seconds after the first login.
        got = self.read_until(first, lambda n: n and n[-1] >= 19)
        self.assertEqual(got, list(range(len(got))))
        late_login = self.login(port)
        late = self.read_until(late_login, lambda n: len(n) >= 3)
        answered = time.monotonic()
        # It gets the present: nothing the first client already had, nothing not yet due when it
        # was answered, and from there on every piece in order.
        self.assertGreater(late[0], got[-1], late[:5])
        self.assertLessEqual(late[0], int((answered - started) / 0.1), late[:5])
        self.assertEqual(late[:3], [late[0], late[0] + 1, late[0] + 2])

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
