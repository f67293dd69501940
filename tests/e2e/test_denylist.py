"""Black-box test of the deny list: a peer that keeps failing the TLS handshake
is banned and its next connection is dropped at accept, while a second
address on the same machine is served as before.

Loopback has the whole 127.0.0.0/8 range, so the two peers are 127.0.0.2 and
127.0.0.3, both talking to the service's 127.0.0.1 listener.
"""

import hashlib
import hmac
import ipaddress
import re
import socket
import ssl
import struct
import time
import unittest

from harness import ETX, FS, STX, Ordanel, frame_pairs, main, read_frames, signed

# The secret of the master commands (the reports).
MC_SECRET = "e2e-mc-secret"


def connect_from(source, port):
    s = socket.socket()
    s.settimeout(20)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


class DenyList(unittest.TestCase):
    def setUp(self):
        # Loopback is not on the allow list here, or it could never be banned.
        self.svc = Ordanel(sections={"deny_list": {"allowlist": "192.0.2.1", "max_failures": 3}},
                           sharedsecret_mc=MC_SECRET)

    def tearDown(self):
        self.svc.close()

    def tls_from(self, source):
        raw = connect_from(source, self.svc.port)
        return self.svc.context().wrap_socket(raw, server_hostname="localhost")

    def test_repeated_failures_ban_one_peer_only(self):
        # Each plain-text "request" fails the TLS negotiation: one failure each.
        for _ in range(4):
            with connect_from("127.0.0.2", self.svc.port) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
        self.assertTrue(self.svc.wait_log("127.0.0.2 adding to ban list"), self.svc.log_text())
        # Banned: dropped at accept, so even a good handshake fails.
        with self.assertRaises((ssl.SSLError, OSError)):
            with self.tls_from("127.0.0.2") as s:
                s.sendall(STX + b"x" + FS + b"o_action=version" + ETX)
                if not s.recv(4096):
                    raise OSError("closed")
        # The ban is in the reports: blacklisted, banned and blacklist_history
        # list the bans in force, banned_history the bans given.
        for i, (name, header) in enumerate((("blacklisted", "ipaddr,ban_event,expire_ts"),
                                            ("banned", "ipaddr,ban_event,expire_ts"),
                                            ("blacklist_history", "ipaddr,ban_event,expire_ts"),
                                            ("banned_history", "ipaddr,ban_event,banned_ts"))):
            pairs = signed({"o_action": "sysinfo", "o_sysinfo": name}, MC_SECRET, sequence=str(i + 1))
            with self.svc.connect() as s:
                s.sendall(STX + b"s" + FS + "\r\n".join("%s=%s" % kv for kv in pairs.items()).encode() + ETX)
                rows = read_frames(s, 1)[0].partition(FS)[2].decode().splitlines()
            self.assertEqual(rows[0], header, name)
            self.assertEqual([r.split(",")[0] for r in rows[1:]], ["127.0.0.2"], (name, rows))
        # Another address is unaffected.
        with self.tls_from("127.0.0.3") as s:
            s.sendall(STX + b"y" + FS + b"o_action=version" + ETX)
            self.assertEqual(frame_pairs(read_frames(s, 1)[0])[0], b"y")
            # Refused signatures count as failures too: the ban they earn
            # closes the connection they came on, which takes no more tries.
            bad = (b"o_action=version\r\no_id=1\r\no_req_sequence=1\r\n"
                   b"o_req_timestamp=%d\r\no_req_hmacsha256=00" % time.time())
            closed = False
            for i in range(10):  # the ban comes with the second
                try:
                    s.sendall(STX + b"h%d" % i + FS + bad + ETX)
                    if not read_frames(s, 1)[0]:
                        closed = True
                        break
                except OSError:
                    closed = True
                    break
            self.assertTrue(closed, "a banned peer's connection stayed open")
            self.assertTrue(self.svc.wait_log("127.0.0.3 adding to ban list"), self.svc.log_text())


    def served_through_proxy(self, header):
        """Whether a version request relayed with this PROXY header is answered."""
        try:
            with self.svc.connect(self.svc.proxy_port, header) as s:
                s.sendall(STX + b"p" + FS + b"o_action=version" + ETX)
                frames = read_frames(s, 1)
                return bool(frames and frames[0])
        except (ssl.SSLError, OSError):
            return False

    def test_ban_holds_for_the_ipv4_mapped_form(self):
        client = "198.51.100.7"
        for _ in range(4):  # plain text where TLS is due: one failure each
            with connect_from("127.0.0.1", self.svc.proxy_port) as s:
                s.sendall(b"PROXY TCP4 %s 127.0.0.1 40000 443\r\nGET / HTTP/1.0\r\n\r\n" % client.encode())
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
        self.assertTrue(self.svc.wait_log(client + " adding to ban list"), self.svc.log_text())
        mapped = ipaddress.IPv6Address("::ffff:" + client)
        v2 = (b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x21, 0x21]) + struct.pack("!H", 36) + mapped.packed +
              ipaddress.IPv6Address("::1").packed + struct.pack("!HH", 40000, 443))
        for name, header in (("v1 dotted", b"PROXY TCP6 ::ffff:%s ::1 40000 443\r\n" % client.encode()),
                             ("v1 hex", b"PROXY TCP6 ::ffff:c633:6407 ::1 40000 443\r\n"),
                             ("v2", v2),
                             ("v4", b"PROXY TCP4 %s 127.0.0.1 40000 443\r\n" % client.encode())):
            self.assertFalse(self.served_through_proxy(header), name)
        # A neighbour of the banned address is still served.
        self.assertTrue(self.served_through_proxy(b"PROXY TCP6 ::ffff:198.51.100.8 ::1 40000 443\r\n"),
                        self.svc.log_text())


class RefusalEvents(unittest.TestCase):
    """Each kind of refused request is counted as its own deny-list event,
    and the ban it earns names that event.  Authentication failures have a
    limit of their own, set out of reach here, so a refusal counted as one
    would earn no ban at all."""

    MC_SECRET = "e2e-mc-secret"

    def setUp(self):
        self.svc = Ordanel(sections={"deny_list": {"allowlist": "192.0.2.1", "max_failures": 3,
                                                   "max_authentication_failures": 100}},
                           sharedsecret_mc=self.MC_SECRET, enable_modifyconfig="no")

    def tearDown(self):
        self.svc.close()

    def signed(self, action, secret):
        """A body signed afresh at each call (a signature is taken once)."""
        def body():
            self.sequence = getattr(self, "sequence", 0) + 1
            seq = b"%d" % self.sequence
            now = b"%d" % time.time()
            mac = hmac.new(secret.encode(), action + b"1" + seq + now, hashlib.sha256).hexdigest().encode()
            return (b"o_action=%s\r\no_id=1\r\no_req_sequence=%s\r\no_req_timestamp=%s\r\no_req_hmacsha256=%s"
                    % (action, seq, now, mac))
        return body

    def ban_reason(self, source, body):
        """Sends body from source, one connection each, until source is
        banned; the reason the ban names."""
        for i in range(8):
            try:
                raw = connect_from(source, self.svc.port)
                with self.svc.context().wrap_socket(raw, server_hostname="localhost") as s:
                    s.sendall(STX + b"r%d" % i + FS + (body() if callable(body) else body) + ETX)
                    read_frames(s, 1)
            except (ssl.SSLError, OSError):
                pass  # banned, and cut off
            if source + " adding to ban list" in self.svc.log_text():
                break
        self.assertTrue(self.svc.wait_log(source + " adding to ban list"), self.svc.log_text())
        found = re.search(re.escape(source) + r" adding to ban list \(expires \d+\): (.*)", self.svc.log_text())
        return found.group(1).strip()

    def test_each_refusal_earns_the_ban_of_its_event(self):
        cases = [
            ("wrong signature", "127.0.0.4", self.signed(b"version", "not-the-secret"),
             "LIMIT EXCEEDED (FAILURE RESTRICTED)"),
            ("unknown action", "127.0.0.5", b"o_action=fortune", "LIMIT EXCEEDED (FAILURE VALIDATION)"),
            ("configuration change switched off", "127.0.0.6", self.signed(b"modifyconfig", self.MC_SECRET),
             "LIMIT EXCEEDED (FAILURE)"),
        ]
        for name, source, body, reason in cases:
            with self.subTest(name):
                self.assertEqual(self.ban_reason(source, body), reason)


if __name__ == "__main__":
    main()
