"""An approved sale on a UPP terminal end to end: the termsim program's UPP
terminal with a chip card on a TLS port of its own, a real ordanel that
opens and loads it with the UPP device type over TLS and runs the sale
(card read, continue, the payment server's approval, completion on the
card), and the approval the terminal was asked to show, read from the
terminal's own record."""

import json
import os
import unittest

import test_upp as upp
from harness import main
from test_flows_quorvan import ask


@unittest.skipUnless(upp.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UppSaleOverTls(upp.UppBed):
    prefix = "ordanel_upp_sale_"
    ps_log = True

    @classmethod
    def termsim_args(cls):
        cls.record = os.path.join(cls.dir, "terminal.jsonl")
        return ["--type", "upp-chip", "--record", cls.record]

    def received(self):
        """What the terminal received from the host, in order."""
        with open(self.record) as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [r.get("data", "") for r in rows if r.get("dir") == "rx" and not r.get("kind")]

    def test_chip_sale_is_approved_and_the_terminal_shows_it(self):
        before = len(self.ps.requests("sale"))
        a = ask(self.svc, {"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                           "o_device": "TLS:127.0.0.1:%d" % self.port, "o_devicetype": "ingenico_upp",
                           "amount": "12.34", "o_flags": "delayresponse"})
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail()))
        sent = [r["request"] for r in self.ps.requests("sale")][before:]
        self.assertEqual(len(sent), 1, sent)
        self.assertTrue(sent[0].get("icc"), sent[0])
        got = self.received()
        # The card read, continued and completed with the server's answer.
        self.assertTrue(any(m.startswith("23.") for m in got), got)
        self.assertTrue(any(m.startswith("04.1B") for m in got), got)
        self.assertTrue(any(m.startswith("33.04.") for m in got), got)
        # UPP 6.6.0 plays no approval clips: the text, then a clean screen.
        shown = [i for i, m in enumerate(got) if m == "24.MSG.K3Z\x1cTPROMPTLINE1,APPROVED"]
        self.assertTrue(shown, got[-20:])
        self.assertFalse([m for m in got if m.startswith("24.VQAPPR")], got)
        self.assertTrue(any(m.startswith("00.") for m in got[shown[-1]:]), got[shown[-1]:])


if __name__ == "__main__":
    main()
