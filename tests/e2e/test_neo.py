"""The road of a NEO reader: a real ordanel and payment_server, and termsim's
NEO reader reached over USB HID through a test link (64-byte reports).  The
reader's identity, the first sale that loads it and is approved, a second
sale that loads nothing, the cards a NEO reader reads, a sale cancelled
while the reader waits for a card, and a reader that stops answering."""

import os
import unittest

from harness import BIN, PS_BIN, TERMSIM, main
from terminals import link_terminal, NEO_KIND, Road
from test_cancel_status import Held, until
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))


def commands(term):
    """The command codes the host sent, in order ("0240", "6011", ...)."""
    return [NEO_KIND.message(m).split(" ")[0] for m in term.received()]


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class NeoRoad(Road):
    prefix = "ordanel_neo_"
    kind = "neo"
    links = True
    # Configuration 2C has no PIN: the built-in terminal capabilities
    # (E0F8C8, online and offline PIN) fail the reader's LOA check, so the
    # server answers those of the reader's configuration.
    scenario = {"rules": list(NEO_KIND.server["rules"])}

    @classmethod
    def reader(cls, name, profile=None):
        """A NEO reader on the test link "HID:<name>"."""
        t = cls.terminal(dict(NEO_KIND.profile, **(profile or {})))
        assert link_terminal(NEO_KIND.link, name, t.first) == "HID:" + name, "a reader name used twice"
        return t

    def request(self, o_action, name, **extra):
        req = {"o_action": o_action, "o_device": "HID:" + name, "o_devicetype": "idtech_neo",
               "username": "clerk", "password": "pw", "o_flags": "delayresponse"}
        req.update(extra)
        return ask(self.svc, req)

    def sale(self, name, amount="12.34"):
        return self.request("txnrequest", name, action="sale", amount=amount)

    def test_deviceinfo_names_the_reader(self):
        self.reader("info")
        a = self.request("deviceinfo", "info")
        got = {k: a.get(k) for k in ("device_model", "device_manuf", "device_app", "serialnum")}
        self.assertEqual(got, {"device_model": "VP5300", "device_manuf": "ID Tech", "device_app": "NEO2",
                               "serialnum": "5300000001"}, (a, self.svc.log_tail(30)))

    def test_first_sale_loads_and_the_second_does_not(self):
        term = self.reader("sale")
        a = self.sale("sale")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(40)))
        sent = commands(term)
        for cmd in ("0409", "6016", "600A", "0402", "6011", "6012"):
            self.assertIn(cmd, sent, sent)
        self.assertTrue("0240" in sent or "6010" in sent, sent)
        before = len(sent)
        b = self.sale("sale", amount="5.00")
        self.assertEqual((b.get("o_errorcode"), b.get("code")), ("SUCCESS", "AUTH"), (b, self.svc.log_tail(40)))
        again = commands(term)[before:]
        self.assertNotIn("0409", again, again)
        self.assertIn("6012", again, again)

    def test_card_roads(self):
        """Each card kind on a loaded reader: what the sale answers and
        what the host sent for it."""
        cases = [
            ("tap", {"kind": "tap", "aid": "A0000000041010"}, ("SUCCESS", "AUTH"), ("0240",), ("6011",)),
            ("swipe", {"kind": "swipe"}, ("SUCCESS", "AUTH"), ("0240",), ("6011", "6012")),
            ("declined", {"kind": "chip", "result": "decline"}, None, ("6011", "6012"), ()),
            # A contactless stripe tap is refused; the card asked again is
            # the reader's own chip card.
            ("msd", {"kind": "tap_msd"}, ("SUCCESS", "AUTH"), ("0240", "6011", "6012"), ()),
        ]
        for name, card, answer, sent, not_sent in cases:
            with self.subTest(name):
                term = self.reader("road-" + name, {"cards": [card]})
                a = self.sale("road-" + name, amount="3.00")
                got = commands(term)
                if answer is not None:
                    self.assertEqual((a.get("o_errorcode"), a.get("code")), answer, (a, got))
                else:
                    self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", (a, got))
                for cmd in sent:
                    self.assertIn(cmd, got, (a, got))
                for cmd in not_sent:
                    self.assertNotIn(cmd, got, (a, got))

    def test_customer_who_never_comes_is_canceled_from_the_point_of_sale(self):
        term = self.reader("held", {"cards": [{"kind": "none"}]})
        held = Held(self.svc, {"o_action": "txnrequest", "action": "sale", "amount": "3.00", "o_id": "neo-held",
                               "o_device": "HID:held", "o_devicetype": "idtech_neo", "username": "clerk",
                               "password": "pw", "o_flags": "delayresponse"})
        sales = len(self.ps.requests("sale"))
        held.start()
        # The reader waits for a card once it took the start.
        until(lambda: "0240" in commands(term), "the start on the reader")
        c = ask(self.svc, {"o_action": "cancel", "o_id": "neo-held", "username": "clerk", "password": "pw"})
        self.assertEqual(c.get("o_errorcode"), "SUCCESS", c)
        held.join(60)
        self.assertIsNotNone(held.answer)
        self.assertEqual(held.answer.get("o_errorcode"), "CANCELED", (held.answer, self.svc.log_tail(30)))
        sent = commands(term)
        # The reader is told to drop the transaction after the start.
        self.assertIn("0501", sent[sent.index("0240"):], sent)
        self.assertEqual(len(self.ps.requests("sale")), sales)

    def test_silent_reader_roads(self):
        """A reader that stops answering: the step it left unanswered times
        out, the sale ends TIMEOUT, and the reader is told to drop the
        transaction."""
        cases = [
            # At the chip's continue, after the card was read: nothing
            # reaches the server.
            ("continue", "6011", ("0240", "6011"), []),
            # At the completion, after the server approved: the approval is
            # reversed.
            ("complete", "6012", ("0240", "6011", "6012"), ["sale", "reversal"]),
        ]
        for name, command, sent, server in cases:
            with self.subTest(name):
                term = self.reader("silent-" + name, {"faults": {command: {"silent": True}}})
                before = len(self.ps.requests())
                a = self.sale("silent-" + name, amount="4.00")
                got = commands(term)
                self.assertEqual(a.get("o_errorcode"), "TIMEOUT", (a, got))
                payments = [r["action"] for r in self.ps.requests()[before:]
                            if r["action"] not in ("chkpwd", "admin", "termload")]
                self.assertEqual(payments, server, a)
                for cmd in sent:
                    self.assertIn(cmd, got, (a, got))
                self.assertIn("0501", got[got.index(command):], (a, got))

if __name__ == "__main__":
    main()
