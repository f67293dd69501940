"""A sale started before its amount is known, end to end: txnstart reads the
card on the fake terminal and answers "Transaction started" at once on its
connection while the sale waits; a txnfinish on another connection brings
the amount, and the final answer comes on the finish's connection with the
sale charged once, for that amount."""

import unittest

import test_sale
from test_cancel_status import Held, until
from test_flows_quorvan import ask
from test_sale import HAVE_BINS


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class TxnStart(test_sale.SaleBed):
    terminal = test_sale.Sale.terminal
    calls = test_sale.Sale.calls

    def start_sale(self, o_id, name, **extra):
        pairs = {"o_action": "txnstart", "action": "sale", "username": "clerk", "password": "pw",
                 "o_device": "HID:" + name, "o_devicetype": "fake", "o_id": o_id}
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
        name = self.terminal("start", {"QD_dev_payment_start": [{"data": {"card": "swipe"}}]})
        before = len(self.ps.requests("sale"))
        a = self.start_sale("start-1", name)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Transaction started"), a)
        self.assertEqual(len(self.ps.requests("sale")), before, "nothing is charged before the finish")
        self.parked("start-1")
        f = self.follow("txnfinish", "start-1", amount="6.50", action="sale", o_flags="delayresponse|noconfirm")
        self.assertEqual((f.get("o_errorcode"), f.get("code")), ("SUCCESS", "AUTH"), f)
        sent = [r["request"] for r in self.ps.requests("sale")][before:]
        self.assertEqual([s.get("amount") for s in sent], ["6.50"], sent)
        self.assertEqual(self.follow("status", "start-1").get("o_errorcode"), "UID_NOT_FOUND")

    def test_finish_refusals(self):
        name = self.terminal("refuse", {"QD_dev_payment_start": [{"data": {"card": "swipe"}}]})
        self.assertEqual(self.start_sale("start-2", name).get("verbiage"), "Transaction started")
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


if __name__ == "__main__":
    test_sale.main()
