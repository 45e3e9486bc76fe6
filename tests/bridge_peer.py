#!/usr/bin/env python3
"""An independent UI bridge peer, written from the wire protocol with the standard library only.

usage: bridge_peer.py HOST:PORT {handshake,refusals}
The shared token comes from the environment variable KORVANE_BRIDGE_TOKEN.

handshake: answer the challenge, check the server's proof, send "ping" and wait for three
           "log.append" events (the test server publishes them for every ping).
refusals:  answers the server must refuse, and whether each one uses up the single attempt.

Prints "OK" and exits 0 when every check holds; otherwise prints the failed check and exits 1.
"""

import hashlib
import hmac
import json
import os
import secrets
import socket
import sys

CLIENT_LABEL = "korvane-ui"
SERVER_LABEL = "korvane-core"
SEPARATOR = "|"

# The same vector the C++ tests check, computed with `openssl dgst -sha256 -mac HMAC`.
KAT_TOKEN = "k0rvane-test-token-0123456789abcdef"
KAT_SERVER_NONCE = "000102030405060708090a0b0c0d0e0f1011121314151617"
KAT_CLIENT_NONCE = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7"
KAT_CLIENT_PROOF = "e7b032e175f745696d99898149a5b448074328e28ec1a9b41b29dfb37e854814"


class CheckFailed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise CheckFailed(what)


def proof(token, label, server_nonce, client_nonce):
    msg = (label + server_nonce + SEPARATOR + client_nonce).encode()
    return hmac.new(token.encode(), msg, hashlib.sha256).hexdigest()


class Peer:
    def __init__(self, addr, timeout=5.0):
        host, _, port = addr.rpartition(":")
        self.sock = socket.create_connection((host.strip("[]"), int(port)), timeout=timeout)
        self.buf = b""

    def send_line(self, obj, ending=b"\n"):
        self.sock.sendall(json.dumps(obj, separators=(",", ":")).encode() + ending)

    def event(self, timeout=5.0):
        """The next event, or None when nothing arrives within `timeout`."""
        self.sock.settimeout(timeout)
        while b"\n" not in self.buf:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            check(chunk, "connection closed by the server")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        ev = json.loads(line)
        check(isinstance(ev.get("type"), str) and ev["ts"].endswith("Z"), "malformed event %r" % ev)
        return ev

    def challenge(self):
        ev = self.event()
        check(ev is not None and ev["type"] == "bridge.challenge", "no challenge: %r" % ev)
        nonce = ev["payload"]["nonce"]
        check(len(nonce) == 48 and all(c in "0123456789abcdef" for c in nonce), "bad nonce %r" % nonce)
        return nonce

    def answer(self, server_nonce, client_nonce, proof_text):
        self.send_line({"id": "velm-auth", "action": "bridge_auth",
                        "payload": {"server_nonce": server_nonce, "client_nonce": client_nonce,
                                    "proof": proof_text}})
        ev = self.event()
        check(ev is not None and ev["type"] == "bridge.auth", "no bridge.auth: %r" % ev)
        return ev["payload"]

    def close(self):
        self.sock.close()


def login(addr, token):
    peer = Peer(addr)
    sn = peer.challenge()
    cn = secrets.token_hex(24)
    reply = peer.answer(sn, cn, proof(token, CLIENT_LABEL, sn, cn))
    check(reply.get("authenticated") is True, "answer refused: %r" % reply)
    check(reply["server_nonce"] == sn and reply["client_nonce"] == cn, "nonces not echoed: %r" % reply)
    expected = proof(token, SERVER_LABEL, sn, cn)
    check(hmac.compare_digest(reply.get("proof", ""), expected), "server proof does not verify")
    return peer


def handshake(addr, token):
    check(proof(KAT_TOKEN, CLIENT_LABEL, KAT_SERVER_NONCE, KAT_CLIENT_NONCE) == KAT_CLIENT_PROOF,
          "known-answer vector")
    peer = login(addr, token)
    peer.send_line({"id": "p1", "action": "ping"})
    lines = []
    while len(lines) < 3:
        ev = peer.event()
        check(ev is not None, "no log.append after ping")
        if ev["type"] == "log.append":
            lines.append(ev["payload"]["line"])
    check(lines == ["peer line 0", "peer line 1", "peer line 2"], "log lines %r" % lines)
    peer.close()


def refusals(addr, token):
    peer = Peer(addr)
    sn = peer.challenge()
    cn = secrets.token_hex(24)
    good = proof(token, CLIENT_LABEL, sn, cn)

    # Refused without using up the attempt.
    other = secrets.token_hex(24)
    r = peer.answer(other, cn, proof(token, CLIENT_LABEL, other, cn))
    check(r == {"authenticated": False, "server_nonce": other, "client_nonce": cn}, "wrong server nonce: %r" % r)
    short = cn[:31]
    r = peer.answer(sn, short, proof(token, CLIENT_LABEL, sn, short))
    check(r["authenticated"] is False and "proof" not in r, "31-byte client nonce: %r" % r)

    # Commands before a grant get no reply at all.
    peer.send_line({"id": "early", "action": "ping"})
    check(peer.event(timeout=0.3) is None, "reply to a command before authentication")

    # Upper-case hexadecimal is a different proof, and uses up the attempt.
    r = peer.answer(sn, cn, good.upper())
    check(r["authenticated"] is False, "upper-case proof accepted")
    r = peer.answer(sn, cn, good)
    check(r["authenticated"] is False, "second attempt accepted")
    peer.close()

    # A fresh connection may try again; CRLF line endings are read like LF.
    peer = login(addr, token)
    peer.send_line({"id": "crlf", "action": "ping"}, ending=b"\r\n")
    ev = peer.event()
    check(ev is not None and ev["type"] == "log.append", "no reply to a CRLF command: %r" % ev)
    peer.close()


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("handshake", "refusals"):
        print(__doc__, file=sys.stderr)
        return 2
    token = os.environ.get("KORVANE_BRIDGE_TOKEN", "").strip()
    try:
        {"handshake": handshake, "refusals": refusals}[sys.argv[2]](sys.argv[1], token)
    except (CheckFailed, OSError, ValueError, KeyError) as e:
        print("FAIL %s: %s" % (type(e).__name__, e))
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
