"""Guessing the clerk's password through the stand-alone port: a host that
connects in as RBA terminals, one after another, each handing over the
clerk's user name and a guess as its stored credentials, is slowed like any
other peer, by its address.

A real ordanel with a stand-alone RBA port, a real payment server that logs
its requests, and termsim terminals that connect in and are stopped as soon
as they handed their credentials over."""

import os
import shutil
import tempfile
import time
import unittest

from harness import BIN, PS_BIN, TERMSIM, Ordanel, PaymentServer, Termsim, free_port, main

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))
RIGHT = "right-one"
# The bound is 20 checks in 60 s; the same share of a shorter window.
WINDOW, MOST = 30, 10


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TerminalGuessing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_terminal_guessing_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ps = PaymentServer(self.dir, log=True,
                                scenario={"credentials": {"users": [{"username": "clerk", "password": RIGHT}]}})
        self.addCleanup(self.ps.stop)
        self.port = free_port()
        self.svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir),
                           sections={"payment_server": {"host": "127.0.0.1", "port": self.ps.port},
                                     "standin": {"enabled": "no"},
                                     "device_server": {"ipserver_standalone": "ingenico_rba:%d" % self.port}})
        self.addCleanup(self.svc.close, False)
        self.assertTrue(self.svc.wait_log("Started IP device server on port %d" % self.port), self.svc.log_tail())

    def checks(self):
        return [e for e in self.ps.requests("chkpwd") if e["request"].get("username") == "clerk"]

    def hand_over(self, n, wait):
        """Terminal n (a serial number of its own): hands over clerk and a
        guess and hangs up once they were asked for (or after wait
        seconds)."""
        term = Termsim(self.dir, "connect", port=self.port,
                       profile={"serial": "%08d" % n, "config": {"14.4": "clerk", "14.5": "guess-%d" % n}})
        try:
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline and not term.received("61.14"):
                time.sleep(0.02)
            return bool(term.received("61.14"))
        finally:
            term.stop()

    def test_stored_credentials_handed_over_in_a_loop_are_slowed(self):
        start = time.monotonic()
        tries = handed = 0
        while time.monotonic() - start < WINDOW:
            tries += 1
            handed += self.hand_over(tries, 5)
        checks = self.checks()
        self.assertGreater(handed, MOST, "the terminals did not get as far as their credentials")
        self.assertGreater(len(checks), 0, self.svc.log_tail(60))
        self.assertLessEqual(len(checks), MOST, (tries, handed, len(checks)))
        self.assertFalse([c for c in checks if c["request"].get("password") == RIGHT])


if __name__ == "__main__":
    main()
