"""Password checks held back by the slowing of failed ones are bounded: one
source holds a quarter of what all may hold, and a check past that is
answered busy at once (its password never looked at), not held with its
request, its connection and its transaction's memory for up to 45 s.

A real ordanel in front of a real payment server that knows the clerk; the
guesser is a process of another account (setpriv), each guess on a
connection of its own."""

import json
import os
import subprocess
import time
import unittest

from harness import SYSTEM_PYTHON, as_account, main
from test_guessing import _GUESSES, HAVE_BINS, RIGHT, GuessingBed
from test_flows_quorvan import ask

GUESSER = 54351
# What one source may hold (a quarter of the 256 held checks in all).
SOURCE_SHARE = 64


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class HeldChecks(GuessingBed):
    prefix = "ordanel_held_"

    def test_checks_past_a_sources_share_are_answered_busy_not_held(self):
        n = 150
        r = subprocess.run(as_account(GUESSER, SYSTEM_PYTHON, "-I", "-c", _GUESSES, str(self.svc.port), self.cert,
                                      "std", "clerk", "0", str(n), "8"),
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        answers = json.loads(r.stdout)
        busy = [a for a in answers if "o_errorcode=TRY_AGAIN" in a[1]]
        failed = [a for a in answers if "QUORVAN_AUTH_ERROR" in a[1]]
        held = [a for a in answers if a[1] == ""]
        # A few checks reach the payment server and fail; of the rest, the
        # source holds its share and every other is refused busy.
        self.assertLessEqual(len(held), SOURCE_SHARE, self.svc.log_tail())
        self.assertGreaterEqual(len(busy), n - SOURCE_SHARE - len(failed), self.svc.log_tail())
        self.assertEqual(len(busy) + len(failed) + len(held), n, answers)
        self.assertTrue(all("nothing was done" in a[1] for a in busy), busy[:1])
        self.assertTrue(self.svc.wait_log("(BUSY) Not holding the credentials check"), self.svc.log_tail())
        # The clerk, at another source, is checked at once and passes.
        t0 = time.monotonic()
        a = ask(self.svc, {"o_action": "expirecached", "username": "clerk", "password": RIGHT}, timeout=30)
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertLess(time.monotonic() - t0, 4)


if __name__ == "__main__":
    main()
