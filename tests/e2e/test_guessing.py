"""Guessing the clerk's password through the service is slowed, per source
(a program of this machine by its account), allow-listed or not; the
merchant's clerk at another source is served at once with the right
password.

A real ordanel (loopback allow-listed, as by default) in front of a real
payment server that knows one user.  The guesses come from processes of
other accounts (numeric uids through setpriv), many connections at once, as
STD requests and as REST Basic authentication; what reached the payment
server is read from its request log."""

import json
import os
import shutil
import tempfile
import time
import unittest
import subprocess

from harness import BIN, PS_BIN, SYSTEM_PYTHON, PaymentServer, as_account, main, public_copy, skip_unless_other_accounts
from test_flows_quorvan import ask, service
from test_rest import Client, basic

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
GUESSER, NEIGHBOUR = 54331, 54332
RIGHT = "right-one"

# Run as another account: n guesses of user's password at once, each on a
# connection of its own, as STD expirecached or REST cache clear; prints
# [seconds, answer text] per guess ("" when none came within wait seconds).
_GUESSES = r"""
import base64, json, socket, ssl, sys, threading, time
port, cafile, mode, user, first, n, wait = sys.argv[1:8]
port, first, n, wait = int(port), int(first), int(n), float(wait)
ctx = ssl.create_default_context(cafile=cafile)
out = [None] * n
def one(i):
    t0 = time.monotonic()
    pw = "guess-%d" % (first + i)
    data = b""
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=wait)
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            if mode == "std":
                s.sendall(b"\x02g\x1co_action=expirecached\r\nusername=" + user.encode() + b"\r\npassword="
                          + pw.encode() + b"\x03")
            else:
                auth = base64.b64encode(("%s:%s" % (user, pw)).encode()).decode()
                s.sendall(("DELETE /api/v1/merchant/cache/clear HTTP/1.1\r\nHost: localhost\r\n"
                           "Authorization: Basic %s\r\nConnection: close\r\n\r\n" % auth).encode())
            s.settimeout(max(0.1, wait - (time.monotonic() - t0)))
            while not (mode == "std" and b"\x03" in data):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        pass
    out[i] = [time.monotonic() - t0, data.decode(errors="replace")]
threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(out))
"""


class GuessingBed(unittest.TestCase):
    """A service in front of a payment server that knows the clerk, in a
    folder other accounts may enter (their guesses are run as them)."""

    prefix = "ordanel_guessing_"

    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        self.dir = tempfile.mkdtemp(prefix=self.prefix)
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ps = PaymentServer(self.dir, log=True,
                                scenario={"credentials": {"users": [{"username": "clerk", "password": RIGHT}]}})
        self.addCleanup(self.ps.stop)
        os.mkdir(os.path.join(self.dir, "svc"), 0o700)
        self.svc = service(os.path.join(self.dir, "svc"), self.ps.port)
        self.addCleanup(self.svc.close)
        self.cert = public_copy(self, self.svc.cert, self.dir)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Guessing(GuessingBed):
    def guess(self, uid, mode, n, wait, first=0):
        r = subprocess.run(as_account(uid, SYSTEM_PYTHON, "-I", "-c", _GUESSES, str(self.svc.port), self.cert, mode,
                                      "clerk", str(first), str(n), str(wait)),
                           capture_output=True, timeout=wait + 30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def checks(self):
        return len(self.ps.requests("chkpwd"))

    def merchant_std(self):
        t0 = time.monotonic()
        a = ask(self.svc, {"o_action": "expirecached", "username": "clerk", "password": RIGHT}, timeout=30)
        return time.monotonic() - t0, a

    def test_guesses_from_one_account_wait_and_the_clerk_elsewhere_is_served_at_once(self):
        # Thirty guesses at once: a few reach the payment server (four at
        # most before the first failure, then one a wait), the rest wait (no
        # check is made for them while the wait runs).  Unslowed, all thirty
        # were checked within a second.
        answers = self.guess(GUESSER, "std", 30, 5)
        self.assertLessEqual(self.checks(), 11, answers)
        self.assertFalse([a for a in answers if "SUCCESS" in a[1]], answers)
        self.assertTrue([a for a in answers if a[1] == ""], answers)
        # A neighbour is held for its own failures only: its first guesses
        # are checked at once whatever the guesser did, and then it waits.
        first = self.guess(NEIGHBOUR, "std", 4, 10, first=100)
        self.assertEqual([a for a in first if "QUORVAN_AUTH_ERROR" not in a[1]], [], first)
        before = self.checks()
        held = self.guess(NEIGHBOUR, "std", 1, 2, first=200)
        self.assertEqual(held[0][1], "", held)
        self.assertEqual(self.checks(), before)
        # The merchant's clerk, at another source that never failed, is
        # checked at once with the right password whatever the neighbours did.
        took, a = self.merchant_std()
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertLess(took, 4, a)

    def test_rest_basic_guesses_wait_too(self):
        answers = self.guess(GUESSER, "rest", 30, 5)
        self.assertLessEqual(self.checks(), 11, answers)
        self.assertTrue([a for a in answers if a[1] == ""], answers)
        t0 = time.monotonic()
        status, _, body = Client(self.svc).call("DELETE", "/api/v1/merchant/cache/clear",
                                                {"Authorization": basic("clerk:" + RIGHT)})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body).get("o_errorcode"), "SUCCESS", body)
        self.assertLess(time.monotonic() - t0, 4)


if __name__ == "__main__":
    main()
