"""Peers that hold the service's resources by being slow: a TLS record sent a
byte at a time, and connections that send requests and never read the
answers.

A real ordanel run as root; the peers are real clients (Python's ssl over a
raw socket for the record, a process of another account through setpriv for
the hundred connections)."""

import json
import os
import select
import socket
import ssl
import subprocess
import time
import unittest

from harness import BIN, ETX, FS, STX, SYSTEM_PYTHON, Ordanel, as_account, main, public_copy, sanitized_build, skip_unless_other_accounts

# An account no user of this machine has.
OTHER = 54341

# The other account's program: opens n connections and sends on each, as
# fast as the service takes them, `count` devicetypes requests one after the
# other, never reading an answer; stops once nothing more was taken for 3 s,
# prints how many bytes it sent, and holds the connections until a line
# arrives on its standard input.
_PIPELINER = r"""
import json, select, socket, ssl, sys, time
port, cafile, n, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ctx = ssl.create_default_context(cafile=cafile)
conns = []
for _ in range(n):
    raw = socket.socket()
    # Small buffers of its own: what the service does not take stays here,
    # and what the service sends soon waits unread.
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32768)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    raw.settimeout(30)
    raw.connect(("127.0.0.1", port))
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    s.setblocking(False)
    conns.append(s)
payload = b"".join(b"\x02%d\x1co_action=devicetypes\x03" % i for i in range(count))
left = {s: memoryview(payload) for s in conns}
sent, last = 0, time.time()
while left and time.time() - last < 3:
    _, ready, _ = select.select([], list(left), [], 1)
    for s in ready:
        try:
            k = s.send(left[s][:16384])
        except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
            continue
        except OSError:
            del left[s]  # closed by the service
            continue
        if k > 0:
            sent, last = sent + k, time.time()
            left[s] = left[s][k:]
            if not left[s]:
                del left[s]
print(json.dumps({"sent": sent}), flush=True)
sys.stdin.readline()
"""


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class TrickledRecord(unittest.TestCase):
    def test_a_record_sent_a_byte_a_second_is_timed_out_from_its_first_byte(self):
        # Each byte comes well within the idle time-out; the request's own
        # time-out still ends the connection, counted from the first byte.
        svc = Ordanel(req_receive_timeout=2, idle_conn_timeout=4)
        self.addCleanup(svc.close)
        raw = socket.create_connection(("127.0.0.1", svc.port), timeout=20)
        self.addCleanup(raw.close)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = svc.context().wrap_bio(incoming, outgoing, server_hostname="localhost")
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                raw.sendall(outgoing.read())
                incoming.write(raw.recv(65536))
        raw.sendall(outgoing.read())
        tls.write(STX + b"slow" + FS + b"o_action=ping" + ETX)
        record = outgoing.read()
        first = time.time()
        closed_after = None
        for b in record[:-1]:
            try:
                raw.sendall(bytes([b]))
            except ConnectionError:
                # Closed between two bytes, and the close came first.
                closed_after = time.time() - first
                break
            # A session ticket may come; the end of the connection is what
            # is waited for, a second at most before the next byte.
            if select.select([raw], [], [], 1)[0]:
                try:
                    data = raw.recv(65536)
                except ConnectionError:
                    data = b""
                if not data:
                    closed_after = time.time() - first
                    break
            if time.time() - first > 10:
                break
        self.assertIsNotNone(closed_after, "the connection outlived 10 s of a trickled record")
        self.assertLess(closed_after, 6)
        self.assertTrue(svc.wait_log("(REQUEST TIMEOUT DISCONNECT)"), svc.log_tail())


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class UnreadAnswers(unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        # Only warnings logged: a line per request would slow the service
        # down more than the answers it writes.
        self.svc = Ordanel(sharedsecret=None, idle_conn_timeout=120, req_receive_timeout=120,
                           sections={"logging": {"level": "CRIT|ERROR|WARN"}})
        self.addCleanup(self.svc.close)
        self.cert = public_copy(self, self.svc.cert)

    def test_a_hundred_connections_that_never_read_hold_little_memory(self):
        # Each connection asks for about 100 MB of answers and reads none:
        # the service stops reading a connection whose answers wait, and its
        # memory stays far below what they asked for.
        p = subprocess.Popen(as_account(OTHER, SYSTEM_PYTHON, "-I", "-c", _PIPELINER, str(self.svc.port), self.cert,
                                        "100", "60000"),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = p.stdout.readline()
            self.assertTrue(line, p.stderr.read().decode(errors="replace") if p.poll() is not None else "")
            self.assertGreater(json.loads(line)["sent"], 0)
            peak_mb = status_kib(self.svc.proc.pid, "VmHWM") / 1024
            # (A sanitizer build's memory is mostly the sanitizer's own: the bound holds for the service.)
            if not sanitized_build():
                self.assertLess(peak_mb, 400, self.svc.log_tail())
            # The merchant is served meanwhile (a sanitizer build works through the flood several times
            # slower: its handshake is given a minute).
            self.svc.reply_timeout = 60
            self.assertEqual(self.svc.ask({"o_action": "version"}).get("o_errorcode"), "SUCCESS")
        finally:
            p.communicate(b"\n", timeout=60)
        self.assertIsNone(self.svc.proc.poll(), "the service went down")
        # Once the account has gone, the memory goes back to the system.
        if sanitized_build():
            return
        deadline = time.time() + 30
        while status_kib(self.svc.proc.pid, "VmRSS") / 1024 > 100 and time.time() < deadline:
            time.sleep(0.2)
        self.assertLess(status_kib(self.svc.proc.pid, "VmRSS") / 1024, 100)


if __name__ == "__main__":
    main()
