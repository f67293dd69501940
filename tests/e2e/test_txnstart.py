"""A sale started before its amount is known, end to end: txnstart reads the
card on the terminal Q_TERMINAL names (terminals.py) and answers "Transaction started" at once on its
connection while the sale waits; a txnfinish on another connection brings
the amount, and the final answer comes on the finish's connection with the
sale charged once, for that amount."""

import os
import unittest

import test_sale
from test_cancel_status import Held, until
from test_flows_quorvan import ask
from terminals import needs, skip_unless_fake
from test_sale import HAVE_BINS

POLE = 0x800000  # the fake terminal's pole display capability


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TxnStart(test_sale.SaleBed):
    def start_sale(self, o_id, term, **extra):
        pairs = {"o_action": "txnstart", "action": "sale", "username": "clerk", "password": "pw", "o_id": o_id}
        pairs.update(term.pairs())
        pairs.update(extra)
        # A start left parked by a failed test would hold the terminal for the next.
        self.addCleanup(self.gone, o_id)
        return ask(self.svc, pairs)

    def follow(self, o_action, o_id, user="clerk", **extra):
        pairs = {"o_action": o_action, "o_id": o_id, "username": user, "password": "pw"}
        pairs.update(extra)
        return ask(self.svc, pairs)

    def gone(self, o_id):
        self.follow("cancel", o_id)
        until(lambda: self.follow("status", o_id).get("o_errorcode") == "UID_NOT_FOUND", "the start ended")

    def parked(self, o_id):
        seen = []

        def waiting():
            s = self.follow("status", o_id)
            seen.append(s)
            return s if s.get("verbiage") == "Waiting..." else None
        try:
            return until(waiting, "the started sale parked", seconds=20)
        except AssertionError:
            raise AssertionError(seen[-3:])

    def test_start_answers_early_and_the_finish_charges_its_amount(self):
        term = self.swiper("start")
        before = len(self.ps.requests("sale"))
        a = self.start_sale("start-1", term)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Transaction started"), a)
        # The early answer leaves through the same exit as the last one.
        self.assertEqual(a.get("o_card_state"), "not charged;", a)
        self.assertEqual(len(self.ps.requests("sale")), before, "nothing is charged before the finish")
        self.parked("start-1")
        f = self.follow("txnfinish", "start-1", amount="6.50", action="sale", o_flags="delayresponse|noconfirm")
        self.assertEqual((f.get("o_errorcode"), f.get("code")), ("SUCCESS", "AUTH"), f)
        sent = [r["request"] for r in self.ps.requests("sale")][before:]
        self.assertEqual([s.get("amount") for s in sent], ["6.50"], sent)
        self.assertEqual(self.follow("status", "start-1").get("o_errorcode"), "UID_NOT_FOUND")

    def test_finish_refusals(self):
        term = self.swiper("refuse")
        self.assertEqual(self.start_sale("start-2", term).get("verbiage"), "Transaction started")
        self.parked("start-2")
        cases = [
            ({"action": "return", "amount": "1.00"}, "INVALID_PARAM", "Start and Finish action cannot be different"),
            ({"o_id": "nobody", "amount": "1.00"}, "UID_NOT_FOUND", "No outstanding transaction found"),
        ]
        for extra, code, text in cases:
            extra = dict(extra)
            o_id = extra.pop("o_id", "start-2")
            user = extra.pop("user", "clerk")
            f = self.follow("txnfinish", o_id, user=user, **extra)
            self.assertEqual((f.get("o_errorcode"), f.get("verbiage")), (code, text), (extra, f))
        # Still parked and finished once, with the purchase alias allowed.
        f = self.follow("txnfinish", "start-2", amount="2.25", action="purchase", o_flags="delayresponse|noconfirm")
        self.assertEqual(f.get("o_errorcode"), "SUCCESS", f)

    @skip_unless_fake("holds the card read until a file exists")
    def test_pole_display_and_external_selection(self):
        pole = POLE
        gate = os.path.join(self.dir, "card-read-pole")
        name = test_sale.Sale.terminal(self, "pole", {
            "capabilities": str(test_sale.BASE | pole),
            "QD_dev_payment_start": [{"data": {"card": "swipe"}, "wait_file": gate}]})
        held = Held(self.svc, {"o_action": "txnstart", "action": "sale", "username": "clerk", "password": "pw",
                               "o_device": "HID:" + name, "o_devicetype": "fake", "o_id": "pole-1"})
        self.addCleanup(self.gone, "pole-1")
        held.start()
        until(lambda: self.follow("status", "pole-1").get("o_status", "").startswith("CARD"), "card entry on the terminal")
        p = self.follow("devicepolemsg", "pole-1", o_message="Coffee 2.50", o_device="HID:" + name, o_devicetype="fake")
        self.assertIn((p.get("o_errorcode"), p.get("verbiage")),
                      [("SUCCESS", "Pole message sent to device"),
                       ("TRY_AGAIN", "Pole display cannot be updated at this time: operation cannot start"),
                       ("TRY_AGAIN", "Pole display cannot be updated at this time: operation tried to run")], p)
        if p.get("o_errorcode") == "TRY_AGAIN":
            self.assertEqual(p.get("code"), "retry", p)
        s = self.follow("externalselect", "pole-1", o_selection="2")
        self.assertEqual((s.get("o_errorcode"), s.get("verbiage")), ("SUCCESS", "Selection received"), s)
        s = self.follow("externalselect", "pole-1")
        # Intake refuses it before the flow (whose own text is checked in process).
        self.assertEqual((s.get("o_errorcode"), s.get("verbiage")), ("INVALID_USE", "Missing required key: 'o_selection'"), s)
        open(gate, "w").close()
        held.join(60)
        self.assertIsNotNone(held.answer)

    @skip_unless_fake("needs a terminal without a pole display; the RBA and UPP models have one")
    def test_pole_refusals(self):
        term = self.swiper("nopole")
        self.start_sale("nopole-1", term)
        self.parked("nopole-1")
        p = self.follow("devicepolemsg", "nopole-1", o_message="hi", **term.pairs())
        self.assertEqual((p.get("o_errorcode"), p.get("verbiage")),
                         ("ACTION_NOT_SUPPORTED", "Device does not support pole display"), p)
        p = self.follow("devicepolemsg", "nobody", o_message="hi", **term.pairs())
        self.assertEqual(p.get("verbiage"), "No outstanding transaction found", p)

    @needs("display", "pole")
    def test_pole_after_card_entry(self):
        # Parked, the card entry is over.
        term = self.swiper("pole2", caps=test_sale.BASE | POLE)
        self.start_sale("pole-2", term)
        self.parked("pole-2")
        p = self.follow("devicepolemsg", "pole-2", o_message="late", **term.pairs())
        self.assertEqual((p.get("o_errorcode"), p.get("code"), p.get("verbiage")),
                         ("TRY_AGAIN", "retry", "Pole display cannot be updated at this time: not allowed"), p)


if __name__ == "__main__":
    test_sale.main()
