"""The slowing of failed authentications holds a source for its own failures
only, charges a check when it starts, and does not hold up a stop.

A real ordanel (loopback allow-listed, as by default) in front of a real
payment server that knows one user, the clerk; the clerk is root's point of
sale, the guesser a process of another account (setpriv).  What reached the
payment server is read from its request log."""

import json
import os
import signal
import subprocess
import threading
import time
import unittest

from harness import BIN, PS_BIN, SYSTEM_PYTHON, as_account, main
from test_cancel_status import until
from test_flows_quorvan import ask, ask_raw
from test_guessing import _GUESSES, RIGHT, GuessingBed

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
GUESSER = 54341

# Run as another account: wrong passwords for clerk, each on a connection
# of its own (from a loopback address of its own) closed as soon as the
# request is sent, sixteen at a time for the given seconds; prints how many
# were sent.
_HANG_UPS = r"""
import socket, ssl, sys, threading, time
port, cafile, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
ctx = ssl.create_default_context(cafile=cafile)
end = time.monotonic() + seconds
sent = []
def loop(k):
    n = 0
    while time.monotonic() < end:
        n += 1
        try:
            src = "127.%d.%d.%d" % (1 + k, n // 250 % 250, 1 + n % 250)
            raw = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(src, 0))
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"\x02h\x1co_action=expirecached\r\nusername=clerk\r\npassword=hang-up-%d-%d\x03" % (k, n))
        except OSError:
            time.sleep(0.01)
    sent.append(n)
threads = [threading.Thread(target=loop, args=(k,)) for k in range(16)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sum(sent))
"""


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Sources(GuessingBed):
    prefix = "ordanel_sources_"

    def guess(self, n, wait, first=0):
        """n wrong guesses at once from the guesser's account, each on a
        connection of its own: [seconds, answer text] of each."""
        r = subprocess.run(as_account(GUESSER, SYSTEM_PYTHON, "-I", "-c", _GUESSES, str(self.svc.port), self.cert,
                                      "std", "clerk", str(first), str(n), str(wait)),
                           capture_output=True, timeout=wait + 30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def checks(self):
        return len(self.ps.requests("chkpwd"))

    def clerk(self, password=RIGHT):
        t0 = time.monotonic()
        a = ask(self.svc, {"o_action": "expirecached", "username": "clerk", "password": password}, timeout=30)
        return time.monotonic() - t0, a

    def test_a_typo_of_the_clerk_and_a_guesser_as_clerk_do_not_hold_the_clerk(self):
        _, a = self.clerk("typo")
        self.assertEqual(a.get("o_errorcode"), "QUORVAN_AUTH_ERROR", a)
        stop = threading.Event()

        def keep_guessing():
            first = 0
            while not stop.is_set():
                self.guess(4, 10, first)
                first += 4

        guesser = threading.Thread(target=keep_guessing)
        guesser.start()
        try:
            time.sleep(2)
            for _ in range(3):
                took, a = self.clerk()
                self.assertEqual(a.get("o_errorcode"), "SUCCESS", (took, a))
                self.assertLess(took, 5, a)
        finally:
            stop.set()
            guesser.join()
        # The guesser was held meanwhile: far fewer checks than guesses.
        self.assertLessEqual(self.checks(), 20)

    def test_a_typo_against_the_stored_password_is_one_failure(self):
        # The clerk's password passed online: it is stored here.  A stored
        # list checks the stored hash first, then the server.
        _, a = self.clerk()
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        before = self.checks()
        t0 = time.monotonic()
        typo = ask(self.svc, {"o_action": "standin", "o_standin": "list", "username": "clerk", "password": "rigth-one"},
                   timeout=30)
        self.assertEqual(typo.get("o_errorcode"), "QUORVAN_AUTH_ERROR", typo)
        self.assertEqual(self.checks(), before + 1)
        # The list comes as CSV, a refusal as pairs.
        right = ask_raw(self.svc, {"o_action": "standin", "o_standin": "list", "username": "clerk",
                                   "password": RIGHT})
        took = time.monotonic() - t0
        self.assertNotIn(b"o_errorcode", right, (took, right))
        # One failure waits a second; charged twice it waited two more.
        self.assertLess(took, 2, (typo, right))

    def test_a_hang_up_does_not_skip_the_charge(self):
        # Unslowed, nearly every one of several hundred reached the server.
        seconds = 30
        r = subprocess.run(as_account(GUESSER, SYSTEM_PYTHON, "-I", "-c", _HANG_UPS, str(self.svc.port), self.cert,
                                      str(seconds)),
                           capture_output=True, timeout=seconds + 30)
        self.assertEqual(r.returncode, 0, r.stderr)
        sent = int(r.stdout)
        self.assertGreater(sent, 50)
        time.sleep(1)
        self.assertLessEqual(self.checks(), 15, sent)
        # Root's clerk, never failed, is served at once.
        took, a = self.clerk()
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertLess(took, 5)

    def test_a_stop_answers_a_held_check_at_once(self):
        # Four failures at once: the next check of that account waits 8 s.
        answers = self.guess(4, 10)
        self.assertEqual([a for a in answers if "QUORVAN_AUTH_ERROR" not in a[1]], [])
        parsed = self.svc.log_text().count(") parsed")
        started = time.monotonic()
        held = subprocess.Popen(as_account(GUESSER, SYSTEM_PYTHON, "-I", "-c", _GUESSES, str(self.svc.port),
                                           self.cert, "std", "clerk", "100", "1", "40"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(held.kill)
        # The guesser's process (another account's python) may take a while
        # to start on a busy machine: the stop comes once its check is in.
        until(lambda: self.svc.log_text().count(") parsed") > parsed, "the held check at the service", 30)
        time.sleep(1)
        before = self.checks()
        stopped = time.monotonic()
        self.svc.proc.send_signal(signal.SIGTERM)
        try:
            code = self.svc.proc.wait(15)
        except subprocess.TimeoutExpired:
            code = None
        out, _ = held.communicate(timeout=40)
        self.assertIsNotNone(code, "still running 15 s after SIGTERM")
        self.assertEqual(code, 0, self.svc.log_tail())
        took, answer = json.loads(out)[0]
        self.assertIn("Too many failed authentications", answer, answer)
        # Answered at once, not when the wait would have ended.
        self.assertLess(started + took - stopped, 3, answer)
        self.assertEqual(self.checks(), before)

if __name__ == "__main__":
    main()
