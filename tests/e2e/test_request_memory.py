"""What requests being read may hold: another account of the machine that
sends more large bodies at once than its share of memory has the bodies past
its share refused before any work (answered 503, busy, and closed), while the
service stays up and serves the merchant's own requests, a large one too.

A real ordanel run as root with a small request size limit (1 MiB: one
account may then hold about 1 MiB of requests being read); the other
account's bodies come from a real process of that account (a numeric uid
through setpriv).  How much memory that is, is measured in bench/memory.py,
not here."""

import json
import os
import time
import subprocess
import unittest

from harness import BIN, SYSTEM_PYTHON, Ordanel, as_account, ask_as_account, frame_pairs, main, public_copy, \
    skip_unless_other_accounts

# Accounts no user of this machine has.
OTHER = 54341
OTHER2 = 54342
THIRD = 54343
FOURTH = 54344
FIFTH = 54345
KIB = 1024

# The other account's program: opens n connections and sends on each the
# head of a JSON post and `sent` bytes of its body (which is longer, so none
# is whole), one connection after the other; with kind "std", an STD frame of
# a version request whose value holds `sent` bytes, without its ETX; with
# kind "exact", a JSON post cut so that `sent` bytes are sent in all.  Then it waits until at least
# `want` of them are closed by the service (or the time is up), prints how
# many were closed and how many of those were answered 503 (busy), and holds
# the rest open until a line arrives on its standard input; then prints how
# many of those are still open and unanswered.
_FLOOD = r"""
import json, select, socket, ssl, sys, time
port, cafile, n, sent, want = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
kind = sys.argv[6] if len(sys.argv) > 6 else "json"
ctx = ssl.create_default_context(cafile=cafile)
head = ("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: %d\r\n\r\n" % (3 * sent)).encode()
body = b'{"PaymentTrans":{"big":{"o_action":"version","o_blob":"' + b"x" * sent
if kind == "exact":
    # Declared one byte longer than what is sent, within the size limit.
    for _ in range(2):
        head = ("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % (sent - len(head) + 1)).encode()
    body = body[:sent - len(head)]
elif kind == "std":
    head, body = b"\x02held\x1co_action=version\r\no_blob=", b"x" * sent
conns, closed, busy, got = [], 0, 0, {}
for _ in range(n):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30), server_hostname="localhost")
    try:
        s.sendall(head + body)
        s.setblocking(False)
        conns.append(s)
    except OSError:
        closed += 1
deadline = time.time() + 30
while closed < want and conns and time.time() < deadline:
    ready = [s for s in conns if s.pending()] or select.select(conns, [], [], 1)[0]
    for s in ready:
        try:
            data = s.recv(65536)
        except (ssl.SSLWantReadError, BlockingIOError):
            continue  # a session ticket, no answer
        except OSError:
            data = b""
        got[s] = got.get(s, b"") + data
        if not data:
            closed += 1
            busy += got[s].startswith(b"HTTP/1.1 503 ") or b"o_errorcode=TRY_AGAIN" in got[s]
            conns.remove(s)
            s.close()
print(json.dumps({"closed": closed, "open": len(conns), "busy": busy}), flush=True)
sys.stdin.readline()
# Then how many of those held open are still open and unanswered.
waiting = 0
for s in conns:
    try:
        s.recv(65536)
    except (ssl.SSLWantReadError, BlockingIOError):
        waiting += 1
    except OSError:
        pass
print(json.dumps({"waiting": waiting}), flush=True)
"""


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class RequestMemory(unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        # Loopback only, unsigned requests; the idle and request-receive
        # time-outs out of the way, so what closes a body is its share.
        self.svc = Ordanel(sharedsecret=None, req_max_size=1024 * KIB, req_receive_timeout=300,
                           idle_conn_timeout=300)
        self.addCleanup(self.svc.close)
        self.cert = public_copy(self, self.svc.cert)

    def flood(self, uid, *args, procs=None):
        """The flood program of account uid with args; ended by the test's
        clean-up (or appended to procs, for the caller to end).  Its report
        once it has sent (and waited as asked)."""
        p = subprocess.Popen(as_account(uid, SYSTEM_PYTHON, "-I", "-c", _FLOOD, str(self.svc.port), self.cert,
                                        *[str(a) for a in args]),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if procs is None:
            self.addCleanup(p.communicate, b"\n", 60)
        else:
            procs.append(p)
            self.addCleanup(lambda: p.poll() is not None or p.kill())
        line = p.stdout.readline()
        self.assertTrue(line, p.stderr.read().decode(errors="replace") if p.poll() is not None else "")
        return json.loads(line)

    def ask_version_as(self, uid):
        """The pairs of the answer to a version request of account uid ({}
        when the connection closed unanswered)."""
        return frame_pairs(ask_as_account(uid, self.svc.port, self.cert, {"o_action": "version"}))[1]

    def merchant_version(self):
        """The merchant's version request ({} when it was not answered)."""
        try:
            return self.svc.ask({"o_action": "version"})
        except OSError:
            return {}

    def big_request(self, ident, size):
        """The merchant's JSON post of a version request carrying size bytes."""
        body = json.dumps({"PaymentTrans": {ident: {"o_action": "version", "o_blob": "y" * size}}}).encode()
        head = ("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % len(body)).encode()
        with self.svc.connect() as s:
            s.sendall(head + body)
            got = b""
            while not got.endswith(b"}}}"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        return json.loads(got.partition(b"\r\n\r\n")[2])["PaymentResp"][ident]

    def test_bodies_past_an_accounts_share_are_refused_and_the_merchant_is_served(self):
        # Six bodies of 300 KiB each: at most three fit the account's share,
        # so three at least are refused.
        flood = subprocess.Popen(
            as_account(OTHER, SYSTEM_PYTHON, "-I", "-c", _FLOOD, str(self.svc.port), self.cert, "6",
                       str(300 * KIB), "3"),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = flood.stdout.readline()
            self.assertTrue(line, flood.stderr.read().decode(errors="replace") if flood.poll() is not None else "")
            report = json.loads(line)
            self.assertGreaterEqual(report["closed"], 3, report)
            # Refused before any work, with an answer that says so.
            self.assertEqual(report["busy"], report["closed"], report)
            self.assertTrue(self.svc.wait_log("(BUSY) "), self.svc.log_tail())
            # While the other account holds what it may, the merchant's own
            # requests are served, a large one among them.
            self.assertEqual(self.svc.ask({"o_action": "version"}).get("o_errorcode"), "SUCCESS")
            self.assertEqual(self.big_request("pos-1", 700 * KIB).get("o_errorcode"), "SUCCESS")
        finally:
            flood.communicate(b"\n", timeout=60)
        self.assertIsNone(self.svc.proc.poll(), "the service went down")
        self.assertEqual(self.svc.ask({"o_action": "version"}).get("o_errorcode"), "SUCCESS")

    def test_small_unfinished_frames_count_against_their_accounts_share(self):
        # A hundred frames of 60 KiB, none whole: the account's share holds
        # about seventeen; the rest are answered busy, and the merchant's
        # requests are served.
        report = self.flood(OTHER, 100, 60 * KIB, 80, "std")
        self.assertGreaterEqual(report["closed"], 80, report)
        self.assertEqual(report["busy"], report["closed"], report)
        for _ in range(3):
            self.assertEqual(self.merchant_version().get("o_errorcode"), "SUCCESS", self.svc.log_tail())

    def test_one_account_at_its_share_leaves_room_for_three_more_then_all_are_busy(self):
        # Each holds one post of the largest size less a byte, its whole
        # share: one account is a quarter of what every peer but root may
        # hold, so three more hold theirs beside it.  A fifth is then
        # answered busy (nothing done); the merchant, root, is served all
        # the while.
        floods = []
        for uid in (OTHER, OTHER2, THIRD, FOURTH):
            self.assertEqual(self.flood(uid, 1, 1024 * KIB - 1, 0, "exact", procs=floods)["open"], 1, uid)
        deadline = time.time() + 30
        fifth = self.ask_version_as(FIFTH)
        while fifth.get("o_errorcode") == "SUCCESS" and time.time() < deadline:
            fifth = self.ask_version_as(FIFTH)
        self.assertEqual((fifth.get("o_errorcode"), fifth.get("code")), ("TRY_AGAIN", "DENY"), self.svc.log_tail())
        self.assertIn("nothing was done", fifth.get("verbiage", ""))
        answered = sum(self.merchant_version().get("o_errorcode") == "SUCCESS" for _ in range(40))
        self.assertGreaterEqual(answered, 36, self.svc.log_tail())
        # None of the four was refused: each still holds its post.
        for uid, p in zip((OTHER, OTHER2, THIRD, FOURTH), floods):
            out, err = p.communicate(b"\n", 60)
            self.assertEqual(json.loads(out.decode().splitlines()[-1])["waiting"], 1, (uid, err))


if __name__ == "__main__":
    main()
