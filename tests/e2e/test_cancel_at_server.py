"""A cancel never hides a charge, end to end: a real ordanel, the fake
terminal and a real payment_server process whose rules hold a sale's or a
passthrough's answer, either briefly (the answer comes in time) or past the
service's answer time-out (it comes after the service gave up).  Each request
is cancelled while it waits at the server.

- Answered in time: a chip sale's approval is reversed at the server and
  the sale answers CANCELED without "auth"; a passthrough cannot be undone
  here, so it answers the server's approval with its "auth".
- Answered too late: the server holds an approval the service never saw, so
  the request answers QUORVAN_TIMEOUT (unknown), never a word the money table
  calls "not charged", and nothing is sent to reverse it.  So does such a
  sale, not cancelled, whose terminal then fails at the completion; that
  terminal is marked failed all the same (its handle destroyed, not kept).

The service runs without standin, so the passthrough's user is never checked
online: its cancel is still taken (the offline check alone refused it).

Also here: a request refused DEVICE_INUSE because another request holds the
operator dialog claims nothing, so the lane's retry with deviceonly is taken
at once."""

import os
import shutil
import tempfile
import unittest

from harness import BIN, PS_BIN, PaymentServer, main
from terminals import FAKE, Bench, Card, Scenario
from test_cancel_status import Held, until
from test_flows_quorvan import ask
from test_sale import CHIP_ICC

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)

# A sale's timeout=1 makes the service wait 1 + 45 s for its answer on a live
# link; a passthrough waits the client library's 60 s.  The late answers come
# after those, the timely ones well before.
LATE_MS = 64000
SOON_MS = 3000
# A passthrough's answer takes the client library's whole 60 s, so a held
# request's read waits longer than the late answer.
HELD_WAIT = LATE_MS / 1000 + 60


@unittest.skipUnless(HAVE_BINS and FAKE, "ordanel or payment_server is not built, or not the fake terminal")
class CancelAtServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_cancel_server_")
        cls.bench = Bench(cls.dir)
        cls.ps = PaymentServer(cls.dir, log=True, scenario={"rules": [
            {"match": {"custref": "late"}, "delay_ms": LATE_MS},
            {"match": {"custref": "soon"}, "delay_ms": SOON_MS}]})
        cls.svc = cls.bench.service(dir=tempfile.mkdtemp(dir=cls.dir), sections={
            "payment_server": {"host": "127.0.0.1", "port": cls.ps.port},
            "standin": {"enabled": "no"}})

    @classmethod
    def tearDownClass(cls):
        cls.bench.close()
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def cancel(self, o_id, user):
        return ask(self.svc, {"o_action": "cancel", "o_id": o_id, "username": user, "password": "pw"})

    def test_cancel_while_the_request_is_at_the_server(self):
        # name, o_action, when the server answers, what the request answers
        # (o_errorcode, code, with "auth"), whether a reversal is sent, and
        # the terminal's script.  The last sale is not cancelled: its
        # terminal fails at the completion after the unanswered send.
        failing = {"QD_dev_payment_complete": [{"result": "GENERICFAIL", "error": "terminal gone"}]}
        cases = [
            ("sale-soon", "txnrequest", "soon", ("CANCELED", "DENY", False), True, {}),
            ("sale-late", "txnrequest", "late", ("QUORVAN_TIMEOUT", "timeout", False), False, {}),
            ("pt-soon", "passthrough", "soon", ("SUCCESS", "AUTH", True), False, {}),
            ("pt-late", "passthrough", "late", ("QUORVAN_TIMEOUT", "timeout", False), False, {}),
            ("sale-late-failed", "txnrequest", "late", ("QUORVAN_TIMEOUT", "timeout", False), False, failing),
        ]
        held, terms = {}, {}
        for name, action, when, _, _, script in cases:
            pairs = {"o_action": action, "action": "sale", "amount": "2.00", "custref": when, "o_id": name,
                     "ordernum": name, "timeout": "1"}
            if action == "txnrequest":
                term = terms[name] = self.bench.terminal(name, Scenario(Card("chip", fake={"icc": CHIP_ICC}),
                                                                        fake=script))
                # deviceonly: the sales run side by side, neither holds the dialog.
                pairs.update(term.pairs(), o_flags="deviceonly", username="clerk", password="pw")
            else:
                # A user no request has checked online yet.
                pairs.update(username="pt-" + name, password="pw")
            held[name] = Held(self.svc, pairs, timeout=HELD_WAIT)
            held[name].start()
        for name, action, _, _, _, script in cases:
            if script:
                continue
            with self.subTest(name, step="cancel"):
                until(lambda: [r for r in self.ps.requests("sale") if r["request"].get("ordernum") == name],
                      name + " at the server")
                user = "clerk" if action == "txnrequest" else "pt-" + name
                c = self.cancel(name, user)
                self.assertEqual(c.get("o_errorcode"), "SUCCESS", c)
                self.assertIn("ends by the server's answer", c.get("verbiage", ""), c)
        for name, _, _, (errorcode, code, with_auth), reversed_, script in cases:
            with self.subTest(name, step="answer"):
                held[name].join(HELD_WAIT)
                a = held[name].answer
                self.assertIsNotNone(a, name + " was answered")
                self.assertEqual((a.get("o_errorcode"), a.get("code"), "auth" in a), (errorcode, code, with_auth),
                                 a)
                sale = [r for r in self.ps.requests("sale") if r["request"].get("ordernum") == name]
                undo = [r for r in self.ps.requests() if r["action"] in ("reversal", "void")
                        and r["request"].get("ttid") == sale[0].get("ttid")]
                self.assertEqual([r.get("code") for r in undo], ["AUTH"] if reversed_ else [], (name, undo))
                if script:
                    # The terminal failed: its handle is destroyed, not closed and kept for the next request.
                    term = terms[name]
                    closed = "DEVICE '%s:%s' CLOSE - " % (term.device, term.devicetype)
                    self.assertTrue(self.svc.wait_log(closed), self.svc.log_tail(30))
                    self.assertIn(closed + "D", self.svc.log_text(), self.svc.log_tail(30))

    def test_a_refused_request_claims_nothing(self):
        # A sale without a terminal holds the operator dialog (its swipe page
        # waits for a card nobody swipes).
        gui = Held(self.svc, {"o_action": "txnrequest", "action": "sale", "amount": "1.00", "o_id": "gui-1",
                              "username": "clerk", "password": "pw"}, timeout=HELD_WAIT)
        gui.start()
        self.addCleanup(gui.join, 60)
        self.addCleanup(self.cancel, "gui-1", "clerk")
        until(lambda: ask(self.svc, {"o_action": "status", "o_id": "gui-1", "username": "clerk",
                                     "password": "pw"}).get("o_status", "").startswith("CARD"), "the swipe page")
        term = self.bench.terminal("lane", Scenario(Card("chip", fake={"icc": CHIP_ICC})))
        sale = dict(term.pairs(), o_action="txnrequest", action="sale", amount="1.00", username="clerk",
                    password="pw")
        refused = ask(self.svc, dict(sale, o_id="lane-1"))
        self.assertEqual((refused.get("o_errorcode"), refused.get("verbiage")),
                         ("DEVICE_INUSE", "GUI is currently in use by another caller"), refused)
        retry = ask(self.svc, dict(sale, o_id="lane-2", o_flags="deviceonly|delayresponse"))
        self.assertEqual((retry.get("o_errorcode"), retry.get("code")), ("SUCCESS", "AUTH"),
                         (retry, self.svc.log_tail(20)))


if __name__ == "__main__":
    main()
