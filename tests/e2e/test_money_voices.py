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


if __name__ == "__main__":
    main()
