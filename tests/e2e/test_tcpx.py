"""The road of a TCPX terminal: a real ordanel and payment_server, and
termsim's TCPX terminal over TCP.  The terminal's identity, the first sale
that loads its EMV parameters and runs VEGA's chip transaction, a second sale
that loads nothing, and the cards a customer brings (tap, swipe, a chip that
asks for its PIN, a chip that declines)."""

import os
import unittest

from harness import BIN, PS_BIN, TERMSIM, main
from terminals import Road, TCPX_KIND, tcpx_vega_commands

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))

# VEGA service codes: start, go online, start contactless.
EMV_START, GO_ONLINE, START_CONTACTLESS = 2, 14, 25


# The EMV parameter loads a terminal took.
loads = TCPX_KIND.loads


def scodes(term):
    return [c[0] for c in tcpx_vega_commands(term)]


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TcpxRoad(Road):
    prefix = "ordanel_tcpx_"
    kind = "tcpx"

    def test_deviceinfo_names_the_terminal(self):
        # Over TCP and over a serial line.
        for mode in ("ip", "ser"):
            with self.subTest(mode):
                term = self.terminal(mode=mode)
                a = self.request("deviceinfo", term)
                got = {k: a.get(k) for k in ("device_manuf", "device_app", "device_model", "serialnum")}
                self.assertEqual(got, {"device_manuf": "Ingenico", "device_app": "TCPX", "device_model": "iPP320",
                                       "serialnum": "12345678"}, (a, self.svc.log_tail(30)))

    def test_first_sale_loads_and_the_second_does_not(self):
        term = self.terminal()
        a = self.sale(term)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(40)))
        self.assertEqual(loads(term), 1)
        sent = scodes(term)
        self.assertIn(EMV_START, sent, sent)
        online = [c for c in tcpx_vega_commands(term) if c[0] == GO_ONLINE]
        self.assertEqual(len(online), 1, sent)
        self.assertEqual(online[0][1], 1)  # the host's answer, with its tags
        self.assertIn(b"\x00\x8a\x00\x02", online[0][2])
        before = len(sent)
        b = self.sale(term, amount="5.00")
        self.assertEqual((b.get("o_errorcode"), b.get("code")), ("SUCCESS", "AUTH"), (b, self.svc.log_tail(40)))
        self.assertEqual(loads(term), 1)
        again = scodes(term)[before:]
        self.assertIn(EMV_START, again, again)
        self.assertIn(GO_ONLINE, again, again)
        # The terminal holds the load id the server gave.
        self.assertTrue(TCPX_KIND.held_loadid(term.state()))

    def test_card_roads(self):
        """Each card on a terminal: what the sale answers, what VEGA was asked."""
        cases = [
            ("tap", {"kind": "tap"}, "AUTH", (START_CONTACTLESS,), (EMV_START,)),
            ("swipe", {"kind": "swipe", "pan": "4111111111111111", "exp": "2712"}, "AUTH", (), (EMV_START,)),
            ("pin", {"kind": "chip", "cvm": "pin"}, "AUTH", (EMV_START, GO_ONLINE), ()),
            ("declined", {"kind": "chip", "outcome": "D"}, None, (EMV_START, GO_ONLINE), ()),
        ]
        for name, card, code, sent, not_sent in cases:
            with self.subTest(name):
                term = self.terminal({"cards": [card]})
                a = self.sale(term, amount="3.00")
                got = scodes(term)
                if code is not None:
                    self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", code), (a, got))
                else:
                    self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", (a, got))
                for c in sent:
                    self.assertIn(c, got, (a, got))
                for c in not_sent:
                    self.assertNotIn(c, got, (a, got))
                if name == "pin":
                    self.assertEqual(len(term.received("69.")), 1, a)


if __name__ == "__main__":
    main()
