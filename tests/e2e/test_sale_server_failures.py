"""A card sale whose payment server fails, end to end: a real ordanel, the
fake terminal and a real payment_server process that closes the link on
9.98 and never answers 9.99.  The clerk's answer names the failure and says
why: the connection's error text, or "Transaction timeout" with the code
"timeout", in lower case as no other code is.  The closed link's code is DENY,
yet the server had the sale: docs/flows.md tells a point of sale what each
leaves unknown.

The request's own "timeout" (seconds the server may take, to which the
service adds 45 s on a live link) shortens the wait for 9.99 from 75 s to
46 s."""

import os
import unittest

from harness import BIN, PS_BIN, frame_pairs, main
from terminals import HAVE_TERMINAL
from test_flows_quorvan import exchange
from test_sale import SaleBed

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN) and HAVE_TERMINAL


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class ServerFailures(SaleBed):
    def test_failure_answers_carry_their_text(self):
        cases = [
            ("link closed", "9.98", {}, "QUORVAN_CONNFAIL", "Connection closed by the server", "DENY"),
            ("no answer", "9.99", {"timeout": "1"}, "QUORVAN_TIMEOUT", "Transaction timeout", "timeout"),
        ]
        term = self.swiper("failures")
        for name, amount, extra, errorcode, verbiage, code in cases:
            with self.subTest(name):
                pairs = {"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                         "amount": amount, "o_flags": "delayresponse"}
                pairs.update(term.pairs())
                pairs.update(extra)
                r = frame_pairs(exchange(self.svc, pairs, timeout=180))[1]
                self.assertEqual(r.get("o_errorcode"), errorcode, r)
                self.assertEqual(r.get("verbiage"), verbiage, r)
                self.assertEqual(r.get("code"), code, r)
        # Both reached the server: the failures are its, not the terminal's.
        self.assertEqual([s.get("amount") for s in self.sales_sent(0)], ["9.98", "9.99"])


if __name__ == "__main__":
    main()
