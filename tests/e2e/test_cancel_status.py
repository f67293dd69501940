"""cancel and status against running requests, end to end: a real ordanel,
a real payment_server process that holds one request (a delayed rule), and a
terminal of the kind Q_TERMINAL names (see terminals.py) whose customer
never brings the card.  The follow-up requests come on connections of their
own, as a point-of-sale would send them."""

import os
import shutil
import tempfile
import threading
import time
import unittest

from harness import BIN, PS_BIN, PaymentServer, main
from terminals import FAKE, HAVE_TERMINAL, TERMINAL, Bench, Card, Scenario, needs, without_terminal
from test_flows_quorvan import ask
from test_sale import CHIP_ICC

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN) and HAVE_TERMINAL

# Long enough for the follow-ups to come while the request is held; the
# held request answers only after it, so the test waits it out once.
HOLD_MS = 15000
BASE = 0x1 | 0x2 | 0x4 | 0x40000


def until(pred, what, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.02)
    raise AssertionError("never happened: " + what)


class Held(threading.Thread):
    """A request on its own connection, answered later (within timeout
    seconds)."""

    def __init__(self, svc, pairs, timeout=60):
        super().__init__(daemon=True)
        self.svc, self.pairs, self.timeout, self.answer = svc, pairs, timeout, None

    def run(self):
        self.answer = ask(self.svc, self.pairs, timeout=self.timeout)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class CancelStatus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_cancel_")
        cls.bench = Bench(cls.dir)
        cls.ps = PaymentServer(cls.dir, log=True, scenario={"rules": [
            {"match": {"custref": "hold"}, "delay_ms": HOLD_MS}]})
        cls.svc = cls.bench.service(dir=tempfile.mkdtemp(dir=cls.dir), sections={
            "payment_server": {"host": "127.0.0.1", "port": cls.ps.port},
            "standin": {"enabled": "yes"}}, unsupportedcard="cardreq")
        # Both users pass the online check once, so the offline check of
        # their follow-ups finds them.
        for user in ("clerk", "other"):
            a = ask(cls.svc, cls.passthrough(user))
            assert a.get("o_errorcode") == "SUCCESS", a

    @classmethod
    def tearDownClass(cls):
        cls.bench.close()
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def passthrough(user, **extra):
        req = {"o_action": "passthrough", "action": "sale", "amount": "1.00", "username": user, "password": "pw"}
        req.update(extra)
        return req

    def follow(self, action, o_id, user="clerk"):
        return ask(self.svc, {"o_action": action, "o_id": o_id, "username": user, "password": "pw"})

    def assertAnswer(self, a, code, verbiage):
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), (code, verbiage), a)

    @without_terminal
    def test_request_held_at_the_server(self):
        held = Held(self.svc, self.passthrough("clerk", o_id="sale-1", custref="hold"))
        held.start()
        until(lambda: self.ps.requests(), "any request")
        until(lambda: [r for r in self.ps.requests("sale") if r["request"].get("custref") == "hold"],
              "the held request at the server")

        s = self.follow("status", "sale-1")
        self.assertEqual(s.get("o_errorcode"), "SUCCESS", s)
        self.assertEqual((s.get("o_status"), s.get("o_cancelable")), ("QUORVAN", "yes"), s)
        self.assertEqual(s.get("verbiage"), "Waiting for response from the Payment Server")

        self.assertEqual(self.follow("status", "nobody").get("o_errorcode"), "UID_NOT_FOUND")
        self.assertAnswer(self.follow("status", "sale-1", user="other"), "INVALID_PARAM", "AUTHENTICATION MISMATCH")
        self.assertAnswer(self.follow("cancel", "sale-1", user="other"), "INVALID_PARAM", "AUTHENTICATION MISMATCH")

        # The request is at the server, and a passthrough has no reversal:
        # the cancel says so, and the server's answer is the answer.
        c = self.follow("cancel", "sale-1")
        self.assertEqual(c.get("o_errorcode"), "SUCCESS", c)
        self.assertTrue(c.get("verbiage", "").startswith(
            "Canceling transaction: its request is at the Payment Server"), c)
        self.assertAnswer(self.follow("cancel", "sale-1"), "SUCCESS", "Cancellation already in progress...")
        s = self.follow("status", "sale-1")
        self.assertEqual((s.get("o_status"), s.get("verbiage"), s.get("o_cancelable")),
                         ("CANCEL", "Canceling...", "no"), s)

        held.join(HOLD_MS / 1000 + 60)
        self.assertIsNotNone(held.answer, "the held request was answered")
        self.assertEqual((held.answer.get("o_errorcode"), held.answer.get("code")), ("SUCCESS", "AUTH"),
                         held.answer)
        self.assertIn("auth", held.answer)
        # Gone once answered.
        self.assertEqual(self.follow("status", "sale-1").get("o_errorcode"), "UID_NOT_FOUND")

    def test_terminal_sale_held_at_the_server(self):
        # The card read ends before the send: the status is the server's,
        # not the card's.
        term = self.bench.terminal("sale", Scenario(Card("swipe" if FAKE else "chip")))
        self.addCleanup(term.close)
        held = Held(self.svc, dict(term.pairs(), o_action="txnrequest", action="sale", amount="7.77",
                                   custref="hold", o_id="sale-7", username="clerk", password="pw"))
        held.start()
        until(lambda: [r for r in self.ps.requests("sale") if r["request"].get("amount") == "7.77"],
              "the held sale at the server")
        s = self.follow("status", "sale-7")
        self.assertEqual((s.get("o_errorcode"), s.get("o_status"), s.get("verbiage")),
                         ("SUCCESS", "QUORVAN", "Waiting for response from the Payment Server"), (s, term.tail()))
        held.join(HOLD_MS / 1000 + 60)
        self.assertIsNotNone(held.answer, "the held sale was answered")
        self.assertEqual(held.answer.get("o_errorcode"), "SUCCESS", (held.answer, term.tail()))

    @needs("cardread")
    def test_card_read_held_on_the_terminal(self):
        term = self.bench.terminal("held", Scenario(Card("none"), reads="QD_dev_nonfinancial_swipe",
                                                    fake={"capabilities": str(BASE)}))
        self.addCleanup(term.close)
        held = Held(self.svc, dict(term.pairs(), o_action="cardrequest", o_id="card-1", username="clerk",
                                   password="pw"))
        held.start()
        # Polled until the read is what it waits for (the password check and
        # the terminal's opening come first).
        s = until(lambda: (lambda a: a if a.get("o_status", "").startswith("CARD") else None)(
            self.follow("status", "card-1")), "the card read on the terminal")
        self.assertEqual(s.get("o_cancelable"), "yes", s)
        sent_before_cancel = len(self.ps.requests())

        self.assertAnswer(self.follow("cancel", "card-1"), "SUCCESS", "Canceling transaction")
        held.join(60)
        self.assertIsNotNone(held.answer, "the card read ended at the cancel, not at the customer's coming")
        self.assertEqual(held.answer.get("o_errorcode"), "CANCELED", held.answer)
        self.assertNotIn("trackdata", held.answer)
        # Nothing reached the server after the read began.
        self.assertEqual(len(self.ps.requests()), sent_before_cancel)
        # The terminal winds its cancel down after the answer; the screen is
        # let go once it has (the next test's sale needs it).
        self.assertTrue(self.svc.wait_log("[O_ID card-1] Marking GUI NOT in use"), self.svc.log_tail())


    def showing_result(self, name):
        """A terminal whose customer pays by chip, on which the result stays
        shown until the test lets it go: the fake's approval waits for a
        file; a simulated terminal never acknowledges its first display
        message (the result's, on a terminal that needs no load), so the
        result stays until the host gives up waiting (seconds) or the link
        drops.  Returns it and what lets it go."""
        if FAKE:
            gate = os.path.join(self.dir, name + ".go")
            term = self.bench.terminal(name, Scenario(Card("chip", fake={"icc": CHIP_ICC}), fake={
                "capabilities": str(BASE), "QD_dev_display_approval": [{"wait_file": gate}]}))

            def go():
                open(gate, "w").close()
        else:
            term = self.bench.terminal(name, Scenario(Card("chip"), profile={"faults": {"24": {"no_ack": True}}}))
            go = term.close
        self.addCleanup(term.close)
        self.addCleanup(go)
        return term, go

    def sale(self, term, o_id, amount, **extra):
        return dict(term.pairs(), o_action="txnrequest", action="sale", amount=amount, o_id=o_id,
                    username="clerk", password="pw", **extra)

    def until_status(self, o_id, pred, what):
        return until(lambda: (lambda s: s if pred(s) else None)(self.follow("status", o_id)), what)

    def test_cancel_counts_until_the_result_is_known(self):
        """A sale is canceled while the terminal waits for the card; once the
        sale has its result, the terminal's wind-down (the result shown, the
        card taken out) is no longer the sale's to cancel: the cancel is
        refused, the sale stands, and the point of sale is not told
        otherwise."""
        if not FAKE and TERMINAL.sim not in ("rba", "upp"):
            self.skipTest("%s cannot be staged to keep the result shown" % TERMINAL.a_terminal)
        term = self.bench.terminal("waiting", Scenario(Card("none")))
        self.addCleanup(term.close)
        held = Held(self.svc, self.sale(term, "wait-1", "3.10"))
        held.start()
        s = self.until_status("wait-1", lambda s: s.get("o_status", "").startswith("CARD"),
                              "the card wait")
        self.assertEqual(s.get("o_cancelable"), "yes", s)
        self.assertAnswer(self.follow("cancel", "wait-1"), "SUCCESS", "Canceling transaction")
        held.join(90)
        self.assertIsNotNone(held.answer, "the sale ended at the cancel")
        self.assertEqual(held.answer.get("o_errorcode"), "CANCELED", (held.answer, term.tail()))
        # What it was loaded with, the next ones hold.
        term.close()

        for flags in ("", "delayresponse"):
            with self.subTest(o_flags=flags):
                o_id, amount = "shown-" + (flags or "plain"), "3.2%d" % bool(flags)
                term, go = self.showing_result("shown" + flags)
                seen = len(self.ps.entries())
                held = Held(self.svc, self.sale(term, o_id, amount, **({"o_flags": flags} if flags else {})))
                held.start()
                if not flags:
                    # The answer comes before the terminal winds down.
                    held.join(90)
                    self.assertEqual((held.answer or {}).get("code"), "AUTH", (held.answer, term.tail()))
                # The terminal winds down: the result stays shown.
                s = self.until_status(o_id, lambda s: s.get("verbiage") == "Finishing", "the result on the terminal")
                self.assertEqual(s.get("o_cancelable"), "no", s)
                self.assertAnswer(self.follow("cancel", o_id), "INVALID_USE", "Not eligible for cancellation")
                self.assertEqual(self.follow("status", o_id).get("o_cancelable"), "no")
                go()
                held.join(90)
                self.assertIsNotNone(held.answer, "the sale was answered")
                self.assertEqual((held.answer.get("o_errorcode"), held.answer.get("code")), ("SUCCESS", "AUTH"),
                                 (held.answer, term.tail()))
                until(lambda: self.follow("status", o_id).get("o_errorcode") == "UID_NOT_FOUND",
                      "the sale's end")
                undone = [e for e in self.ps.entries()[seen:] if e.get("action") in ("reversal", "void")]
                self.assertEqual(undone, [])


if __name__ == "__main__":
    main()
