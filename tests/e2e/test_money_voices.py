"""Every voice that speaks of a payment's money says what the payment server
holds, end to end: a real ordanel, a real payment_server (its request log and
--state as the truth), terminals (the scripted fake one or termsim's), the
service's money.log.  The voices: the answer to the point of sale, the plain
receipt's disposition, the terminal's last screen, the money-log line.  Each
is classed charged / not charged / unknown and held to the server's record.

- A standin the card refuses while its upload is out answers its own local
  id, never the ttid of the server's reply that did not take the sale.
- A sale the server answers DUPL naming no ttid holds at the server under a
  ttid this side cannot name: unknown, never declined or cancelled, and the
  money log names what the server's records find it by.
- A charge that stands (its undo refused) or may stand (its undo unanswered)
  never prints or shows as declined or cancelled.
- A tab's void says what its closes did.
"""

import os
import re
import threading
import time
import unittest

import test_sale
from harness import main, not_taken, standin_key
from terminals import Card, skip_unless_fake
from test_cancel_status import until
from test_flows_quorvan import ask
from test_money_roads import HOLD_MS, USER, MoneyBed, money_lines
from test_standin import STANDIN

# A chip sale the server does not take (its reply naming a ttid) stands in;
# the server holds its upload 50 s and then declines it.
NOT_TAKEN_TTID = "100077"
UNDO_OUT = "10.19"


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
@skip_unless_fake("the card's completion is held while the upload goes out")
class StandinUndoAfterNotTakenReply(test_sale.SaleBed):
    """The server replies that it did not take the sale, and its reply names
    a ttid; the sale stands in; the card refuses it while its upload is out.
    The answer names the standin's local id, the one stored and uploaded."""

    @classmethod
    def scenario(cls):
        pem = standin_key(os.path.join(cls.dir, "standin.pem"))
        declined = {"code": "DENY", "msoft_code": "INT_SUCCESS", "phard_code": "DECLINE", "verbiage": "DECLINED"}
        taken_not = not_taken("sale")
        taken_not["answer"] = dict(taken_not["answer"], ttid=NOT_TAKEN_TTID)
        return {"merchants": {"clerk": {"standin_key": pem}},
                "rules": [{"action": "sale", "match": {"standin": "yes"}, "delay_ms": 50000, "replace": True,
                           "answer": declined, "name": "upload"}, taken_not]}

    @classmethod
    def standin(cls):
        return dict(STANDIN, upload_interval="600")

    def test_the_undo_names_the_local_id(self):
        held = [{"result": "CARDDECLINE", "data": {"icc": "9F2701008A025A33"}, "delay_ms": 10000}]
        term = self.swiper("undo-local", Card("chip", decline=True, fake={"icc": test_sale.CHIP_ICC}),
                           fake={"QD_dev_payment_complete": held})
        pairs = dict({"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                      "amount": UNDO_OUT, "o_flags": "delayresponse"}, **term.pairs())
        answers = []
        sale = threading.Thread(target=lambda: answers.append(ask(self.svc, pairs, timeout=150)))
        sale.start()
        sql = self.svc.sql
        until(lambda: sql('SELECT COUNT(*) FROM "stored_trans_meta"')[0][0] == 1, "the standin stored", 30)
        ottid = "O%d" % sql('SELECT "o_ttid" FROM "stored_trans_meta"')[0][0]
        sent = self.svc.ask({"o_action": "standin", "o_standin": "send", "username": "clerk", "password": "pw"})
        self.assertEqual(sent.get("o_errorcode"), "SUCCESS", sent)
        sale.join(150)
        self.assertEqual(len(answers), 1, "no answer")
        a = answers[0]
        why = (a, self.svc.log_tail(20))
        # The server's reply did not take the sale: it holds nothing by 100077.
        self.assertEqual([r["request"].get("amount") for r in self.ps.requests("sale")
                          if r["request"].get("standin") != "yes"], [UNDO_OUT])
        self.assertEqual((a.get("o_errorcode"), a.get("ttid")), ("QUORVAN_TIMEOUT", ottid), why)
        self.assertNotIn(NOT_TAKEN_TTID, repr(a), why)
        self.assertIn("whether the approval stands is unknown", a.get("verbiage", ""), why)


# The words of a request whose outcome is unknown.
UNKNOWN_WORDS = ("QUORVAN_DATA_MISMATCH", "QUORVAN_CONNFAIL", "QUORVAN_TIMEOUT")
# The server's answer DUPL naming no ttid.
DUPL_UNNAMED = {"code": "DUPL", "msoft_code": "INT_SUCCESS", "phard_code": "SUCCESS",
                "verbiage": "Duplicate transaction"}
DUPL_SALE, DUPL_HELD, DUPL_VOID = "9.41", "9.42", "9.43"


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class DuplicateNamingNoTtid(MoneyBed):
    """The server answers DUPL naming no ttid: it holds this request, under
    a ttid it does not name.  Whether it is a charge is unknown here: never
    declined, never cancelled, and the money log names what the server's
    records find it by."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"amount": DUPL_SALE}, "replace": True, "answer": DUPL_UNNAMED},
                {"action": "sale", "match": {"amount": DUPL_HELD}, "replace": True, "answer": DUPL_UNNAMED,
                 "delay_ms": HOLD_MS},
                {"action": "void", "match": {"ttid": "555001"}, "replace": True, "answer": DUPL_UNNAMED}]

    def test_a_sale_answered_dupl_naming_no_ttid_is_unknown(self):
        for name, amount, cancelled in (("dupl-alone", DUPL_SALE, False), ("dupl-cancel", DUPL_HELD, True)):
            with self.subTest(name):
                term = self.terminal(name)
                pairs = self.request(term, name, amount, o_flags="delayresponse", o_rcpt="plain")
                if cancelled:
                    held = self.cancel_at_server(pairs)
                    held.join(60)
                    a = held.answer
                else:
                    a = ask(self.svc, pairs, timeout=120)
                self.assertIsNotNone(a, name)
                (sale,) = self.at_server(name, "sale")
                self.assertEqual(sale.get("code"), "DUPL", sale)
                self.assertEqual((a.get("o_errorcode") in UNKNOWN_WORDS, a.get("code")), (True, "DUPL"),
                                 (a, self.svc.log_tail(20)))
                self.assertIn("outcome unknown", a.get("verbiage", ""), a)
                for key in ("auth", "ttid", "o_flowflags"):
                    self.assertNotIn(key, a, a)
                self.assertEqual(self.undos(sale.get("ttid")), [], "nothing is undone by a ttid not named")
                lines = money_lines(self.svc, name, "DUPL naming no ttid")
                self.assertTrue([line for line in lines if "Outcome unknown" in line and
                                 "ordernum %s, amount %s, sent 20" % (name, amount) in line], lines)
                # VOICES

    def test_a_passthrough_void_answered_dupl_naming_no_ttid_is_unknown(self):
        a = ask(self.svc, {"o_action": "passthrough", "action": "void", "ttid": "555001", "username": USER,
                           "password": "pw", "o_id": "pt-dupl", "ordernum": "pt-dupl"})
        self.assertEqual((a.get("o_errorcode") in UNKNOWN_WORDS, a.get("code")), (True, "DUPL"), a)
        self.assertNotIn("ttid", a, a)
        lines = money_lines(self.svc, "pt-dupl", "DUPL naming no ttid")
        self.assertTrue([line for line in lines if "ordernum pt-dupl" in line], lines)


if __name__ == "__main__":
    main()
