"""More of the card sale end to end, through the real ordanel, payment_server,
the terminal Q_TERMINAL names (see terminals.py) and SQLite file: a chip sale
completed, tip and food amounts, a cancel while the server holds the sale,
the signature, standin (and a standin canceled before its answer) and MACing."""

import os
import sqlite3
import unittest

from test_cancel_status import Held, until

from harness import main, not_taken, standin_key
from terminals import FAKE, KIND, TERMINAL, Card, needs, skip_unless_fake
from test_flows_quorvan import ask
import test_device_load
import test_sale
from test_sale import CHIP_ICC, HAVE_BINS

# A terminal that can ask for an amount (the tip).
AMOUNTPROMPT = 0x2000
# Long enough for the cancel to come while the sale is held at the server.
HOLD_MS = 8000
# A terminal that takes signatures.
SIGNATURE = 0x80
# How long the server holds an upload: the sale's cancel comes meanwhile.
UPLOAD_HOLD_MS = 6000
# The amounts of standins whose upload the server takes, answers NOREPLY (not taken) or drops (unanswered).
UPLOAD_TAKEN, UPLOAD_NOT_TAKEN, UPLOAD_UNANSWERED = "8.01", "8.02", "8.03"


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class SaleMore(test_sale.SaleBed):
    @classmethod
    def scenario(cls):
        # User "tipper" belongs to a merchant that offers tips.
        return {"merchants": {"tipper": {"termparams": {
            "merch_name": "Tip Merchant", "merch_tippercent": "15|18|20", "currencycode": "840",
            "countrycode": "840", "merch_lang": "en"}},
            # A merchant whose EMV settings waive chip cards' signatures.
            "nochipsig": {"termparams": {"merch_name": "No Chip Signature", "emvsuppresssig": "1"}}}, "rules": [
            {"match": {"custref": "hold"}, "delay_ms": HOLD_MS}]}

    def test_chip_sale_continues_and_completes(self):
        term = self.swiper("chip", Card("chip", fake={"icc": CHIP_ICC}))
        before = len(self.ps.requests("sale"))
        a = self.pay(term, "12.34")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, term.tail()))
        sent = self.sales_sent(before)
        self.assertEqual(len(sent), 1, sent)
        self.assertTrue(sent[0].get("icc"), sent[0])
        if FAKE:
            self.assertEqual(len(term.calls("QD_dev_payment_continue")), 1)
        else:
            # The kernel resumed with the amount (where it pauses for it),
            # then took the host's answer.
            if "continue" not in TERMINAL.lacks:
                self.assertTrue(term.asked("continue"), term.tail(30))
            self.assertEqual(term.asked("complete"), 1, term.tail(30))
        done = [r["request"] for r in self.ps.requests("emvcomplete")]
        self.assertEqual([d.get("ttid") for d in done], [a["ttid"]], done)
        self.assertTrue(done[0].get("icc"), done)

    @skip_unless_fake("an over-limit tap is scripted")
    def test_over_limit_tap_asks_for_the_card_again(self):
        """A tap over the contactless limit brings no card data: the sale asks
        for the card again, telling the point of sale why, and the chip
        inserted then is sold."""
        gate = os.path.join(self.dir, "overlimit-gate")
        term = self.swiper("overlimit", fake={"QD_dev_payment_start": [
            {"result": "CLESS_OVERLIMIT"}, {"data": {"card": "chip", "icc": CHIP_ICC}, "wait_file": gate}]})
        held = Held(self.svc, dict(term.pairs(), o_action="txnrequest", action="sale", username="clerk",
                                   password="pw", amount="60.00", o_flags="delayresponse", o_id="overlimit-1"))
        held.start()
        self.addCleanup(lambda: open(gate, "a").close())
        # The second card request waits on the gate; a sale that gave up has answered instead.
        status = until(lambda: "answered" if not held.is_alive() else (lambda s: s if "o_represent" in s else None)(
            ask(self.svc, {"o_action": "status", "o_id": "overlimit-1", "username": "clerk", "password": "pw"})),
            "the card asked again, or the sale's answer")
        self.assertNotEqual(status, "answered", held.answer)
        self.assertTrue(status.get("o_status", "").startswith("CARD"), status)
        self.assertEqual(status["o_represent"], "OVER_TRAN_LIMIT_TAP", status)
        open(gate, "w").close()
        held.join(60)
        self.assertIsNotNone(held.answer, "the sale never answered")
        self.assertEqual((held.answer.get("o_errorcode"), held.answer.get("code")), ("SUCCESS", "AUTH"),
                         (held.answer, term.tail()))
        self.assertEqual(len(term.calls("QD_dev_payment_start")), 2)

    @needs("prompts")
    def test_tip_amount_reaches_the_server(self):
        # The first of the merchant's tips (15 %), on a form of an RBA or UPP terminal.
        term = self.swiper("tip", caps=test_sale.BASE | AMOUNTPROMPT, buttons=["0a"],
                           fake={"QD_dev_select_amount": [{"data": {"percent": "15"}}]})
        before = len(self.ps.requests("sale"))
        a = self.pay(term, "10.00", username="tipper")
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, term.tail()))
        if FAKE:
            self.assertEqual(len(term.calls("QD_dev_select_amount")), 1)
        else:
            self.assertEqual(term.asked("tip"), 1, term.tail(30))
        sent = self.sales_sent(before)
        self.assertEqual([(s.get("amount"), s.get("examount")) for s in sent], [("11.50", "1.50")], sent)

    @needs("prompts", "pin", "dukpt")
    def test_food_amount_reaches_the_server(self):
        # An EBT food sale: the food amount is what the server charges (its
        # PIN is a DUKPT one).
        term = self.swiper("food", Card("ebt"), caps=test_sale.ASKING, buttons=[True])
        a = self.pay(term, "10.00", action="ebtfssale", o_foodamount="4.00")
        self.assertEqual((a.get("o_errorcode"), a.get("o_wasfood")), ("SUCCESS", "yes"), (a, term.tail()))
        sent = [r["request"] for r in self.ps.requests() if r["request"].get("amount") == "4.00"]
        self.assertEqual(len(sent), 1, self.ps.requests()[-3:])

    def test_sale_canceled_while_held_is_reversed(self):
        term = self.swiper("held")
        held = Held(self.svc, dict(term.pairs(), o_action="txnrequest", action="sale", username="clerk",
                                   password="pw", amount="7.00", o_flags="delayresponse", o_id="held-1",
                                   custref="hold"))
        held.start()
        until(lambda: [r for r in self.ps.requests("sale") if r["request"].get("custref") == "hold"],
              "the held sale at the server")
        c = ask(self.svc, {"o_action": "cancel", "o_id": "held-1", "username": "clerk", "password": "pw"})
        # The cancel says the sale now ends by the server's answer.
        self.assertEqual(c.get("o_errorcode"), "SUCCESS", c)
        self.assertTrue(c.get("verbiage", "").startswith(
            "Canceling transaction: its request is at the Payment Server"), c)
        held.join(HOLD_MS / 1000 + 60)
        self.assertIsNotNone(held.answer, "the held sale was answered")
        self.assertEqual(held.answer.get("o_errorcode"), "CANCELED", held.answer)
        # The simulator's log keeps no answers, so the ttid is checked for its form.
        reversals = until(lambda: [r["request"] for r in self.ps.requests("reversal")], "the reversal")
        self.assertEqual([r.get("reversal_reason") for r in reversals], ["CLERKCANCEL"], reversals)
        self.assertTrue(reversals[0].get("ttid", "").isdigit(), reversals)

    @needs("signature")
    def test_signature_goes_with_the_sales_ttid(self):
        # A merchant without a floor takes the signature for every credit sale.
        term = self.swiper("sig", caps=test_sale.BASE | SIGNATURE, signature=True)
        images = lambda: [r["request"] for r in self.ps.requests() if r["request"].get("admin") == "imageadd"]
        before = len(images())
        a = self.pay(term, "25.00")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, term.tail()))
        self.assertEqual(term.signature_asks(), 1, term.tail(30))
        self.assertEqual([i.get("ttid") for i in images()[before:]], [a["ttid"]], images())

    @needs("signature")
    def test_chip_signature_unless_the_merchant_waives_it(self):
        # A chip card that verified the cardholder by signature.
        for user, asks in (("clerk", 1), ("nochipsig", 0)):
            term = self.swiper("chipsig-" + user, Card("chip", fake={"icc": CHIP_ICC}, profile={"cvm": "signature"}),
                               caps=test_sale.BASE | SIGNATURE, signature=True)
            a = self.pay(term, "12.34", username=user)
            self.assertEqual((a.get("o_errorcode"), a.get("rcpt_emv_cvm", "").lower()), ("SUCCESS", "sig"),
                             (user, a, term.tail()))
            self.assertEqual(term.signature_asks(), asks, (user, term.tail(30)))
            self.assertNotIn("o_need_signature", a)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class StandinSale(test_sale.SaleBed):
    """The server answers the password and merchant steps but does not take the sale."""

    @classmethod
    def scenario(cls):
        key = os.path.join(cls.dir, "standin.pem")
        pem = standin_key(key)
        upload = {"standin": "yes"}
        return {"merchants": {"clerk": {"standin_key": pem}}, "rules": [
            {"action": "sale", "match": dict(upload, amount=UPLOAD_TAKEN), "delay_ms": UPLOAD_HOLD_MS},
            {"action": "sale", "match": dict(upload, amount=UPLOAD_NOT_TAKEN), "delay_ms": UPLOAD_HOLD_MS,
             "answer": {"code": "DENY", "phard_code": "NOREPLY"}},
            {"action": "sale", "match": dict(upload, amount=UPLOAD_UNANSWERED), "delay_ms": UPLOAD_HOLD_MS,
             "behaviour": "drop"},
            {"action": "sale", "match": upload},
            not_taken("sale")]}

    @classmethod
    def standin(cls):
        return {"enabled": "yes", "max_trans": "10", "max_tran_amount": "50.00", "max_aggregate_amount": "500.00",
                "max_offline_time": "3"}

    def test_swiped_sale_stands_in(self):
        term = self.swiper("standin")
        before = len(self.ps.requests("sale"))
        a = self.pay(term, "9.00", o_rcpt=None)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage"), a.get("o_standin")),
                         ("SUCCESS", "STANDIN AUTH", "yes"), a)
        self.assertRegex(a.get("auth", ""), r"^SA[0-9A]{4}$")
        self.assertRegex(a.get("ttid", ""), r"^O[0-9]+$")
        self.assertEqual([r.get("code") for r in self.ps.requests("sale")[before:]], ["TIMEOUT"])
        con = sqlite3.connect(os.path.join(self.svc.dir, "data", "ordanel.db"), timeout=30)
        try:
            e_id = con.execute('SELECT "val" FROM "stored_trans" WHERE "o_ttid" = ? AND "key" = \'e_id\'',
                               (int(a["ttid"][1:]),)).fetchone()
        finally:
            con.close()
        self.assertTrue(e_id and e_id[0].startswith("FERROLATCH|"), e_id)

    @unittest.skipIf(KIND in ("neo", "neo_ble"), "the simulated NEO reader stages no card left in: the "
                     "cancel cannot be staged while the card completes, and races the sale's end")
    def test_standin_canceled_while_the_card_completes(self):
        """The clerk cancels a chip sale approved in standin while the card completes it (the customer
        leaves it in).  With no upload about, the stored sale is gone before the answer, or the upload
        would charge a sale the point of sale was told is canceled.  While an upload holds it, the cancel
        waits for the upload's outcome: not taken by the server, the row is removed; taken, the server's
        ttid is reversed and its local response removed; unanswered (the server may have it), the sale
        is answered unknown with its auth and local ttid, kept to settle by.  The sale's own send the server did
        not take, so with the standin undone nothing stands and the answer is CANCELED."""
        db = os.path.join(self.svc.dir, "data", "ordanel.db")

        def rows(table):
            con = sqlite3.connect(db, timeout=30)
            try:
                return {row[0] for row in con.execute('SELECT "o_ttid" FROM "%s"' % table)}
            finally:
                con.close()

        for amount in ("8.00", UPLOAD_NOT_TAKEN, UPLOAD_TAKEN, UPLOAD_UNANSWERED):
            with self.subTest(amount=amount):
                before, seen = rows("stored_trans_meta"), len(self.ps.entries())
                left_card, left_profile = TERMINAL.left_in
                term = self.swiper("standincancel" + amount, Card("chip", fake={"icc": CHIP_ICC}, profile=left_card),
                                   fake={"QD_dev_payment_complete": [{"delay_ms": 60000}]}, profile=left_profile)
                held = Held(self.svc, dict(term.pairs(), o_action="txnrequest", action="sale", username="clerk",
                                           password="pw", amount=amount, o_flags="delayresponse",
                                           o_id="standin-" + amount))
                held.start()
                (row,) = until(lambda: rows("stored_trans_meta") - before, "the standin stored")
                if amount != "8.00":
                    a = ask(self.svc, {"o_action": "standin", "o_standin": "send", "username": "clerk",
                                       "password": "pw"})
                    self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
                    until(lambda: [r for r in self.ps.requests("sale")
                                   if r["request"].get("standin") == "yes" and r["request"].get("amount") == amount],
                          "the upload at the server")
                c = ask(self.svc, {"o_action": "cancel", "o_id": "standin-" + amount, "username": "clerk",
                                   "password": "pw"})
                self.assertEqual(c.get("o_errorcode"), "SUCCESS", c)
                held.join(UPLOAD_HOLD_MS / 1000 + 90)
                a, why = held.answer, (held.answer, term.tail(30))
                self.assertIsNotNone(a, "the canceled sale was answered")
                undone = [e["request"] for e in self.ps.entries()[seen:] if e.get("action") in ("reversal", "void")]
                if amount == UPLOAD_UNANSWERED:
                    # The server may hold the upload: whether it is charged is
                    # unknown, settled by the local id once an upload learns it.
                    self.assertEqual((a.get("o_errorcode"), a.get("o_standin"), a.get("ttid")),
                                     ("QUORVAN_TIMEOUT", "yes", "O%d" % row), why)
                    self.assertTrue(a.get("auth"), why)
                    self.assertIn("whether the approval stands is unknown", a.get("verbiage", ""), why)
                    self.assertNotIn("o_flowflags", a)
                    self.assertIn(row, rows("stored_trans_meta"), "kept for the next upload to learn its ttid")
                    self.assertEqual(undone, [])
                    continue
                self.assertEqual((a.get("o_errorcode"), a.get("o_flowflags")), ("CANCELED", "REVERSED"), why)
                self.assertNotIn(row, rows("stored_trans_meta"), why)
                if amount == UPLOAD_TAKEN:
                    self.assertEqual(a.get("o_standin_void"), "voided", why)
                    self.assertEqual([(u.get("action"), u.get("ttid"), u.get("reversal_reason")) for u in undone],
                                     [("reversal", a.get("o_voided_ttid"), "CLERKCANCEL")], undone)
                    self.assertTrue(a["o_voided_ttid"].isdigit(), a)
                    self.assertNotIn(row, rows("stored_response_meta"))
                else:
                    self.assertEqual(a.get("o_standin_void"), "removed", why)
                    self.assertEqual(undone, [])


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class MacSale(test_sale.SaleBed):
    """A merchant that MACs (Interac, and here its Visa cards): the swiped sale goes MACed and the
    answer's session keys go to the terminal."""

    @classmethod
    def scenario(cls):
        params = test_device_load.cardparams(interac_mac=True).replace(
            "VISA,A0000000031010,false,CONTACT|CONTACTLESS,false", "VISA,A0000000031010,false,CONTACT|CONTACTLESS,true")
        return {"merchants": {"macuser": {"cardparams": params}}}

    @needs("mac")
    def test_swiped_sale_is_maced(self):
        term = self.swiper("macsale", caps=test_device_load.READER)
        a = self.pay(term, "6.00", username="macuser", o_rcpt=None)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, term.tail()))
        self.assertTrue([r for r in self.ps.requests("interacmac") if r["request"].get("amount") == "6.00"])
        sale = [r["request"] for r in self.ps.requests("sale") if r["request"].get("amount") == "6.00"]
        self.assertEqual(len(sale), 1, sale)
        # A master/session MAC from a simulated terminal carries no key serial number.
        for key in ("mac", "sequenceid") + (("mac_ksn",) if FAKE else ()):
            self.assertTrue(sale[0].get(key), (key, sale[0]))
        if FAKE:
            self.assertTrue(term.calls("QD_dev_ms_key_load"), [c["op"] for c in term.calls()])
        else:
            # The MAC the terminal gave is the one sent (its keys are the terminal's own).
            self.assertTrue(any(sale[0]["mac"] in m for m in term.sent()), term.tail(30))


if __name__ == "__main__":
    main()
