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

Also here: what status's o_cancelable says along a whole sale at a slow
server (its own password check and merchant look-up, the card wait, its
request at the server, the terminal's wind-down) is what a cancel sent right
after it does; and a
request refused DEVICE_INUSE because another request holds the operator
dialog claims nothing, so the lane's retry with deviceonly is taken at once."""

import os
import shutil
import tempfile
import time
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
# Every request of the user "slow" (its password check, the sale, the
# completion) waits this long at the server, so that each step is seen.
SLOW_MS = 2000
# The fake terminal shows text (0x40000): the approval is shown after the answer.
SHOWS_TEXT = 0x1 | 0x2 | 0x4 | 0x40000


@unittest.skipUnless(HAVE_BINS and FAKE, "ordanel or payment_server is not built, or not the fake terminal")
class CancelAtServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_cancel_server_")
        cls.bench = Bench(cls.dir)
        cls.ps = PaymentServer(cls.dir, log=True, scenario={"rules": [
            {"match": {"custref": "late"}, "delay_ms": LATE_MS},
            {"match": {"custref": "soon"}, "delay_ms": SOON_MS},
            {"action": "*", "match": {"username": "slow"}, "delay_ms": SLOW_MS}]})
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

    def test_o_cancelable_says_whether_a_cancel_is_taken(self):
        """Each sale is polled with status from its start and cancelled at
        one point of its way: o_cancelable there says whether the cancel
        right after it is taken.  It says no during the sale's own password
        check and merchant look-up, yes from then on, and once it says no
        again it never says yes.  The sale's answer is the cancel's (or,
        when the cancel was not taken, the approval)."""
        # The user's follow-ups are then checked offline, at once.
        warm = ask(self.svc, {"o_action": "passthrough", "action": "sale", "amount": "1.00", "username": "slow",
                              "password": "pw"}, timeout=60)
        self.assertEqual(warm.get("o_errorcode"), "SUCCESS", warm)
        # point, o_flags, o_cancelable there, the sale's (o_errorcode, code, verbiage, o_flowflags)
        cases = [
            # its own password check and merchant look-up at the server,
            # before the card is asked for: not yet
            ("start", "", "no", ("SUCCESS", "AUTH", "APPROVED", None)),
            # the answer after the terminal's wind-down carries the text it showed
            ("card", "delayresponse", "yes", ("CANCELED", "DENY", "Canceled", None)),
            # the approval that comes is reversed
            ("server", "", "yes", ("CANCELED", "DENY", "Transaction canceled", "REVERSED")),
            # the result is known and shown: too late
            ("end", "", "no", ("SUCCESS", "AUTH", "APPROVED", None)),
        ]
        for point, flags, cancelable, answer in cases:
            with self.subTest(point):
                o_id = "when-" + point
                card_gate = os.path.join(self.dir, o_id + ".card")
                shown_gate = os.path.join(self.dir, o_id + ".shown")
                term = self.bench.terminal(o_id, Scenario(fake={
                    "capabilities": str(SHOWS_TEXT),
                    "QD_dev_payment_start": [{"data": {"card": "chip", "icc": CHIP_ICC}, "wait_file": card_gate}],
                    "QD_dev_display_approval": [{"wait_file": shown_gate}]}))
                for gate in (card_gate, shown_gate):
                    self.addCleanup(lambda g=gate: open(g, "w").close())
                sale = Held(self.svc, dict(term.pairs(), o_action="txnrequest", action="sale", amount="4.00",
                                           o_id=o_id, ordernum=o_id, username="slow", password="pw",
                                           o_flags="deviceonly" + ("|" + flags if flags else "")),
                            timeout=HELD_WAIT)
                polls = []

                def status():
                    s = ask(self.svc, {"o_action": "status", "o_id": o_id, "username": "slow", "password": "pw"})
                    if s.get("o_errorcode") == "SUCCESS":
                        polls.append((s.get("o_status"), s.get("verbiage"), s.get("o_cancelable")))
                    return s

                def poll_until(pred, what):
                    return until(lambda: (lambda s: s if s.get("o_errorcode") == "SUCCESS" and pred(s) else None)(
                        status()), o_id + ": " + what)

                at_server = lambda: [r for r in self.ps.requests("sale") if r["request"].get("ordernum") == o_id]
                warned = self.svc.log_text().count("QD_cancel failed")
                sale.start()
                if point != "start":
                    poll_until(lambda s: s.get("o_status", "").startswith("CARD"), "the card wait")
                if point in ("server", "end"):
                    open(card_gate, "w").close()
                if point == "server":
                    until(lambda: status() and at_server(), o_id + " at the server")
                if point == "end":
                    poll_until(lambda s: s.get("verbiage") == "Finishing", "the result on the terminal")
                s = poll_until(lambda s: True, "the sale")
                c = ask(self.svc, {"o_action": "cancel", "o_id": o_id, "username": "slow", "password": "pw"})
                taken = c.get("o_errorcode") == "SUCCESS" and c.get("verbiage", "").startswith("Canceling transaction")
                self.assertEqual((s.get("o_cancelable"), taken), (cancelable, cancelable == "yes"), (s, c, polls))
                if point == "server":
                    # Being cancelled (the server's answer is awaited): no,
                    # and a second cancel does nothing.
                    s = status()
                    self.assertEqual((s.get("o_status"), s.get("o_cancelable")), ("CANCEL", "no"), s)
                    again = ask(self.svc, {"o_action": "cancel", "o_id": o_id, "username": "slow", "password": "pw"})
                    self.assertEqual((again.get("o_errorcode"), again.get("verbiage")),
                                     ("SUCCESS", "Cancellation already in progress..."), again)
                elif not taken:
                    self.assertEqual((c.get("o_errorcode"), c.get("verbiage")),
                                     ("INVALID_USE", "Not eligible for cancellation"), c)
                    open(card_gate, "w").close()
                    open(shown_gate, "w").close()
                # Polled on to the sale's end.
                while sale.is_alive():
                    status()
                    time.sleep(0.02)
                sale.join()
                a = sale.answer
                self.assertIsNotNone(a, o_id + " was answered")
                self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("verbiage"), a.get("o_flowflags")), answer,
                                 (a, self.svc.log_tail(30)))
                self.assertEqual("auth" in a, point in ("start", "end"), a)
                self.assertEqual(bool(at_server()), point != "card", self.ps.requests("sale"))
                said = [p[2] for p in polls]
                after = said[said.index("yes"):] if "yes" in said else []
                self.assertNotIn("yes", after[after.index("no"):] if "no" in after else [], polls)
                if point == "start":
                    # Cancelable once its merchant information was loaded.
                    self.assertIn("QUORVAN", [p[0] for p in polls if p[2] == "yes"], polls)
                if point == "end":
                    # The whole way was seen, each step cancelable.
                    steps = [p[0] for p in polls if p[2] == "yes"]
                    self.assertTrue(any(st.startswith("CARD") for st in steps), polls)
                    self.assertIn("QUORVAN", steps, polls)
                # Nothing was running on the terminal while the sale waited
                # at the server: the cancel had nothing there to fail.
                self.assertEqual(self.svc.log_text().count("QD_cancel failed"), warned, self.svc.log_tail(30))
                term.close()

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
