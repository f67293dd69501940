"""The operator dialog's claim at the end of a cancelled request, end to
end: a real ordanel, a real payment_server and termsim's XPI and PAX
terminals.  A terminal request marks the dialog in use; once the point of
sale's cancel of a card read is answered, the dialog is free for the next
sale, sent at once on another terminal, while the cancelled read's terminal
still winds its cancel down."""

import os
import shutil
import tempfile
import threading
import unittest

from harness import BIN, PS_BIN, TERMSIM, PaymentServer, main
from terminals import Bench, Card, Scenario
from test_cancel_status import until
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))
CREDS = {"username": "clerk", "password": "pw"}
KINDS = ("xpi", "pax")


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class ClaimAfterCancel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_gui_claim_")
        cls.ps = PaymentServer(cls.dir, log=True)
        cls.svc = Bench(cls.dir).service(dir=tempfile.mkdtemp(dir=cls.dir), sections={
            "payment_server": {"host": "127.0.0.1", "port": cls.ps.port}, "standin": {"enabled": "no"}},
            unsupportedcard="cardreq")
        # The clerk passes the online check once, so the status and cancel
        # requests find it offline.
        a = ask(cls.svc, dict(CREDS, o_action="passthrough", action="sale", amount="1.00"))
        assert a.get("o_errorcode") == "SUCCESS", a

    @classmethod
    def tearDownClass(cls):
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_next_sale_after_a_cancelled_card_read(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                bench = Bench(tempfile.mkdtemp(dir=self.dir), kind=kind)
                self.addCleanup(bench.close)
                # Nobody brings a card to the read.
                term = bench.terminal("read-" + kind, Scenario(Card("none")))
                other = bench.terminal("sale-" + kind, Scenario(Card("chip")))
                o_id = "card-" + kind
                box = {}
                pairs = dict(CREDS, o_action="cardrequest", o_id=o_id, **term.pairs())
                read = threading.Thread(target=lambda: box.update(a=ask(self.svc, pairs)))
                read.start()
                until(lambda: ask(self.svc, dict(CREDS, o_action="status", o_id=o_id)).get(
                    "o_status", "").startswith("CARD"), "the card read on the terminal")
                c = ask(self.svc, dict(CREDS, o_action="cancel", o_id=o_id))
                self.assertEqual(c.get("verbiage"), "Canceling transaction", c)
                read.join(90)
                self.assertEqual(box.get("a", {}).get("o_errorcode"), "CANCELED", (box, term.tail()))
                sale = ask(self.svc, dict(CREDS, o_action="txnrequest", action="sale", amount="3.00",
                                          o_flags="delayresponse", **other.pairs()))
                self.assertNotEqual(sale.get("o_errorcode"), "DEVICE_INUSE", (sale, self.svc.log_tail(20)))
                self.assertEqual((sale.get("o_errorcode"), sale.get("code")), ("SUCCESS", "AUTH"),
                                 (sale, other.tail()))


if __name__ == "__main__":
    main()
