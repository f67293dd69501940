"""The device server of the running ordanel: terminals that connect in to a
device_server listener are identified by their driver, and a listener that
cannot serve its device type stops start-up.  Also: a terminal whose reply
comes in one large burst, a listener that runs out of descriptors, and the
share of its connections one peer (another account of the machine) may
hold."""
import os
import re
import shutil
import socket
import struct
import subprocess
import time
import unittest

from harness import (SYSTEM_PYTHON, Ordanel, as_account, env_set, free_port, main, out_of_descriptors_env,
                     skip_unless_other_accounts)

# EPEMUX: a terminal's HELLO with an 8 KiB buffer, and the host's answer.
HELLO = bytes([0, 1, 0, 0, 0x20, 0])
HOST_HELLO = bytes([0, 1, 0xff, 0xff, 0xff, 0xff])
OP_DATA_REQ, OP_DATA_RESP, OP_ACK = 1, 2, 4


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("the host closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def mux_message(s):
    """One EPEMUX message from the host: (op, id, payload)."""
    op, ident = recv_exact(s, 2)
    if op in (OP_DATA_REQ, OP_DATA_RESP):
        return op, ident, recv_exact(s, struct.unpack(">I", recv_exact(s, 4))[0])
    if op == 3:
        return op, ident, recv_exact(s, 1)
    return op, ident, b""


def next_request(s):
    """The host's next DATA request (acknowledged), skipping its ACKs."""
    while True:
        op, ident, payload = mux_message(s)
        if op == OP_DATA_REQ:
            s.sendall(bytes([OP_ACK, ident]))
            return ident, payload


def reply(ident, body):
    http = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    return bytes([OP_DATA_RESP, ident]) + struct.pack(">I", len(http)) + http


# Run as another account: connects count times to the port (each says
# HELLO when hello is 1, so the host keeps it while it waits for answers)
# and holds the connections until its standard input closes; says "held"
# once all are up.
_HOLDER = r"""
import socket, sys
port, count, hello = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
held = []
for _ in range(count):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        if hello:
            s.sendall(bytes([0, 1, 0, 0, 0x20, 0]))
        held.append(s)
    except OSError as e:
        print("failed", e, flush=True)
        break
print("held", len(held), flush=True)
sys.stdin.read()
"""

# Run as another account: up to count connections one after the other, each
# closed once the host closed it; stops at the first the host keeps (it
# would close it only when its HELLO wait of 5 s is over).  Prints how many
# the host closed at once.
_KNOCKER = r"""
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
closed = 0
for _ in range(count):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.settimeout(3)
        try:
            if s.recv(16) != b"":
                break
        except socket.timeout:
            break
        except OSError:
            pass
        closed += 1
print(closed, flush=True)
"""


class DeviceServer(unittest.TestCase):
    def test_terminal_without_serial_is_closed(self):
        port = free_port()
        # A terminal that connects in and never answers the driver's hello
        # cannot be identified: the server must close it, not park it.
        o = Ordanel(sections={"device_server": {"ipserver": "equinox_epe:%d" % port}})
        try:
            self.assertTrue(o.wait_log("Started IP device server on port %d" % port), o.log_tail())
            with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                local = s.getsockname()[1]
                self.assertEqual(s.recv(16), b"", "the server keeps a terminal it could not identify")
            line = "(CLOSE) 127.0.0.1:%d UNCLEAN" % local
            self.assertTrue(o.wait_log(line), o.log_tail())
            failure = [l for l in o.log_text().splitlines() if line in l]
            self.assertIn("0 heartbeats - Timeout during OP_HELLO initialization", failure[0])
            # The listener still takes the next terminal, and shutdown with
            # one connected is clean.
            with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                self.assertEqual(s.recv(16), b"")
            # A terminal on IPv6 reaches the same port and is judged the same.
            with socket.create_connection(("::1", port), timeout=20) as s:
                local6 = s.getsockname()[1]
                self.assertEqual(s.recv(16), b"")
            self.assertTrue(o.wait_log("(CLOSE) [::1]:%d UNCLEAN" % local6), o.log_tail())
            idle = socket.create_connection(("127.0.0.1", port), timeout=20)
        finally:
            o.close(remove=False)
        idle.close()
        try:
            self.assertEqual(o.proc.returncode, 0, o.log_tail())
            self.assertIn("Stopped IP device server on port %d" % port, o.log_text())
        finally:
            shutil.rmtree(o.dir, ignore_errors=True)

    def test_type_without_ip_client_support_stops_startup(self):
        port = free_port()
        o = Ordanel(wait=False, sections={"device_server": {"ipserver": "ingenico_tcpx:%d" % port}})
        try:
            self.assertEqual(o.wait_exit(60), 2)
            self.assertIn("Failed to start IP Device Server: ingenico_tcpx does not support IP Client connections",
                          o.log_text())
        finally:
            o.close()

    def test_bad_listener_settings_stop_startup(self):
        port = free_port()
        cases = [
            ({"ipserver": "equinox_epe"}, "Failed to start Device Server: server config invalid"),
            # The first listener is up when the second fails: it is closed
            # before the loop goes.
            ({"ipserver": "equinox_epe:%d" % port, "sslserver": "equinox_epe:%d" % free_port()},
             "Failed to start TLS Device Server: key or cert not configured"),
        ]
        for settings, message in cases:
            with self.subTest(message):
                o = Ordanel(wait=False, sections={"device_server": settings})
                try:
                    self.assertEqual(o.wait_exit(60), 2, o.log_tail())
                    self.assertIn(message, o.log_text())
                finally:
                    o.close()


class BurstReply(unittest.TestCase):
    """A terminal connects in, says HELLO, acknowledges the host's first
    request and answers it in one DATA message of 8 KiB (twice the bytes the
    device's read takes at once)."""

    def test_a_reply_in_one_burst_is_read_and_the_server_goes_on(self):
        port = free_port()
        o = Ordanel(sections={"device_server": {"ipserver": "equinox_epe:%d" % port}})
        try:
            self.assertTrue(o.wait_log("Started IP device server on port %d" % port), o.log_tail())
            with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                s.sendall(HELLO)
                self.assertEqual(recv_exact(s, 6), HOST_HELLO)
                ident, first = next_request(s)
                self.assertTrue(first.startswith(b"GET /cgi-bin/"), first)
                body = b"<?xml version=\"1.0\"?><response><pad>" + b"x" * 8000 + b"</pad></response>"
                s.sendall(reply(ident, body))
                # The host took the whole reply and goes on with the open.
                _, second = next_request(s)
                self.assertTrue(second.startswith(b"GET /cgi-bin/"), (second, o.log_tail()))
                # Every loop thread still serves: terminals after it are
                # answered at once.
                for _ in range(8):
                    with socket.create_connection(("127.0.0.1", port), timeout=20) as t:
                        t.sendall(HELLO)
                        self.assertEqual(recv_exact(t, 6), HOST_HELLO)
        finally:
            code = o.stop()
        try:
            self.assertEqual(code, 0, o.log_tail())
            self.assertNotIn("did not stop in time", o.log_text())
        finally:
            o.close()


# Accounts no user of this machine has.
HOLDERS = (54341, 54342, 54343, 54344, 54345)
OTHER = 54346


class OtherAccounts(unittest.TestCase):
    """Another account of the machine against the device server of an
    ordanel run as root."""

    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        self.procs = []
        self.addCleanup(self.release)

    def release(self):
        for p in self.procs:
            if p.poll() is None:
                p.stdin.close()
                p.wait(60)
            p.stdout.close()
        self.procs = []

    def hold(self, uid, port, count, hello=False):
        p = subprocess.Popen(as_account(uid, SYSTEM_PYTHON, "-I", "-c", _HOLDER, str(port), str(count),
                                        "1" if hello else "0"),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def served(self, port):
        """A terminal connecting now gets the host's HELLO."""
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(HELLO)
            return recv_exact(s, 6) == HOST_HELLO

    def test_out_of_descriptors_the_listener_goes_on(self):
        port = free_port()
        with env_set(out_of_descriptors_env()):
            o = Ordanel(sections={"device_server": {"ipserver": "equinox_epe:%d" % port}})
        try:
            self.assertTrue(o.wait_log("Started IP device server on port %d" % port), o.log_tail())
            # The usual limit of open files: five programs of root's (held to
            # the limit of 1000 in all only) holding 230 connections each
            # run it out.
            subprocess.run(["prlimit", "--pid", str(o.proc.pid), "--nofile=1024:1024"], check=True)
            holders = [self.hold(0, port, 230) for _ in HOLDERS]
            for p in holders:
                self.assertEqual(p.stdout.readline().split(), ["held", "230"])
            fds = "/proc/%d/fd" % o.proc.pid
            deadline = time.time() + 30
            while len(os.listdir(fds)) < 1020 and time.time() < deadline:
                time.sleep(0.1)
            self.assertGreaterEqual(len(os.listdir(fds)), 1020, o.log_tail())
            self.release()
            deadline = time.time() + 60
            ok = False
            while not ok and time.time() < deadline:
                try:
                    ok = self.served(port)
                except (OSError, EOFError):
                    time.sleep(0.2)
            self.assertTrue(ok, o.log_tail())
            # Said once when accepting failed, and once when it worked again.
            self.assertTrue(o.wait_log("accepts connections again"), o.log_tail())
            said = [l for l in o.log_text().splitlines() if "cannot accept connections now" in l]
            self.assertLessEqual(len(said), 3, said)
            self.assertIn("Too many open files", said[0])
        finally:
            code = o.stop()
        try:
            self.assertEqual(code, 0, o.log_tail())
        finally:
            o.close()

    def test_one_peer_holds_its_share_and_its_refusals_are_summed(self):
        port = free_port()
        # Eight places: another account holds two (a quarter), root any.
        o = Ordanel(sections={"device_server": {"ipserver": "equinox_epe:%d" % port, "max_conns": 8}})
        try:
            self.assertTrue(o.wait_log("Started IP device server on port %d" % port), o.log_tail())
            self.assertEqual(self.hold(OTHER, port, 2, hello=True).stdout.readline().split(), ["held", "2"])
            # Past its share, each of its connections is closed at once,
            # without a word from the terminal.
            knock = subprocess.run(as_account(OTHER, SYSTEM_PYTHON, "-I", "-c", _KNOCKER, str(port), "200"),
                                   capture_output=True, text=True, timeout=300)
            self.assertEqual(knock.stdout.split(), ["200"], knock.stderr)
            # The operator's own terminals still get in.
            mine = [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(3)]
            try:
                for s in mine:
                    s.sendall(HELLO)
                    self.assertEqual(recv_exact(s, 6), HOST_HELLO)
            finally:
                for s in mine:
                    s.close()
        finally:
            code = o.stop()
        try:
            self.assertEqual(code, 0, o.log_tail())
            refused = [l for l in o.log_text().splitlines() if "Exceeds the connections one peer may hold" in l]
            self.assertIn("account %d" % OTHER, refused[0] if refused else "", o.log_tail())
            summed = re.compile(r" - (\d+) more times in the last \d+ s$")
            counted = sum(int(summed.search(l).group(1)) if summed.search(l) else 1 for l in refused)
            self.assertLessEqual(len(refused), 4, refused)
            self.assertEqual(counted, 200, refused)
        finally:
            o.close()


if __name__ == "__main__":
    main()
