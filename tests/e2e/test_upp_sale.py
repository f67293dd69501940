"""Sales on a UPP terminal end to end: the termsim program's UPP terminal
over TLS, TCP and a pseudo-terminal, a real ordanel that opens and loads it
with the UPP device type and runs the sale (card read, continue, the payment
server's approval, completion on the card, removal, signature), and the
approval the terminal was asked to show (a clip or the text, by firmware),
read from the terminal's own record."""

import os
import unittest

import test_upp as upp
from harness import Termsim, json_lines, main
from terminals import signature_vectors
from test_flows_quorvan import ask
from test_rba_terminal import RbaBed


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
        return [r.get("data", "") for r in json_lines(self.record) if r.get("dir") == "rx" and not r.get("kind")]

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


APPROVED_TEXT = "24.MSG.K3Z\x1cTPROMPTLINE1,APPROVED"


@unittest.skipUnless(upp.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UppSaleRoads(RbaBed):
    """One payment server with a request log and one ordanel for the class;
    each test runs UPP terminals of its own, over TCP ("IP:") or a
    pseudo-terminal ("SER:")."""

    kind = "upp"
    devicetype = "ingenico_upp"

    def termsim(self, mode, profile):
        t = Termsim(self.dir, mode, profile, kind=self.kind)
        self.addCleanup(t.stop)
        return t

    def sent(self, action, amount):
        return [r["request"] for r in self.ps.requests(action) if r["request"].get("amount") == amount]

    def images(self, ttid):
        return [r["request"] for r in self.ps.requests("admin")
                if r["request"].get("admin") == "imageadd" and r["request"].get("ttid") == ttid]

    @staticmethod
    def messages(term):
        """What the host sent, file blocks left out."""
        return [m for m in term.received() if not m.startswith("62.")]

    def test_chip_sales_over_tcp_and_pty_with_pin_then_signature(self):
        """A new terminal is opened and loaded in full, then takes a chip
        card with online PIN and a chip card the customer signs for; each
        is approved, completed on the card and taken out.  The terminal on
        TCP runs UPP 6.6.0 (the approval text), the one on the
        pseudo-terminal 8.0.0 (the Visa approval clip)."""
        # Each card is still in at the first removal check.
        profile = {"cards": [{"kind": "chip", "cvm": "pin", "removal_polls": 1},
                             {"kind": "chip", "cvm": "signature", "removal_polls": 1}],
                   "signature": signature_vectors()}
        for mode, version, amount in (("ip", "6.6.0", "21.01"), ("ser", "8.0.0", "21.02")):
            with self.subTest(mode=mode, version=version):
                term = self.termsim(mode, dict(profile, version=version))
                a = self.sale(term, amount)
                self.assert_approved(a, term)
                self.assertEqual(a.get("rcpt_emv_cvm"), "pin", a)
                got = self.messages(term)
                # Opened and loaded before the card was asked for.
                card = next(i for i, m in enumerate(got) if m.startswith("23."))
                self.assertTrue(term.received("62."), "loaded in full")
                self.assertTrue([m for m in got[:card] if m.startswith("63.")], got[:card])
                for message in ("33.00.", "04.1B", "33.04."):
                    self.assertTrue([m for m in got[card:] if m.startswith(message)], (message, got[card:]))
                # Completed, then the card status asked until the card is out,
                # before the approval is shown.
                done = next(i for i, m in enumerate(got) if m.startswith("33.04."))
                shown = next(i for i in range(done, len(got)) if got[i].startswith(("24.MSG", "24.VQAPPR")))
                self.assertGreaterEqual(len([m for m in got[done:shown] if m.startswith("33.01.")]), 2,
                                        got[done:])
                sent = self.sent("sale", amount)
                self.assertEqual(len(sent), 1, sent)
                self.assertTrue(sent[0].get("icc"), sent[0])
                self.assertFalse(self.images(a.get("ttid")), "no signature after an online PIN")
                # The second card: signed for on the pad, the image stored
                # with the sale.
                uploads = len(term.received("62."))
                b = self.sale(term, amount)
                self.assert_approved(b, term)
                self.assertEqual(b.get("rcpt_emv_cvm"), "sig", b)
                self.assertNotEqual(b.get("o_need_signature"), "yes", b)
                self.assertTrue(term.received("20."))
                self.assertEqual(len(self.images(b.get("ttid"))), 1, self.ps.requests("admin")[-3:])
                self.assertEqual(len(term.received("62.")), uploads, "loaded once")
                got = self.messages(term)
                got = got[next(i for i, m in enumerate(got) if m.startswith("23.")):]
                clips = [m for m in got if m.startswith("24.VQAPPR")]
                texts = [i for i, m in enumerate(got) if m == APPROVED_TEXT]
                if version == "6.6.0":
                    self.assertEqual((len(texts), clips), (2, []), got)
                    # The text stays for a while, then the screen is cleared.
                    self.assertTrue(any(m.startswith("00.") for m in got[texts[-1]:]), got[texts[-1]:])
                else:
                    self.assertEqual((texts, clips), ([], ["24.VQAPPRVI.K3Z"] * 2), got)
                    # The terminal answers "24." when each clip has played.
                    rows = [(r["dir"], r["data"]) for r in term.records() if "kind" not in r]
                    ends = [i for i, (d, m) in enumerate(rows)
                            if d == "tx" and m.startswith("24.") and rows[i - 1] == ("rx", "24.VQAPPRVI.K3Z")]
                    self.assertEqual(len(ends), 2, rows[-30:])

    def test_tap_and_keyed_sales_on_the_sde_terminal(self):
        term = self.termsim("ip", {"cards": [{"kind": "tap"}, {"kind": "keyed", "pan": "4111111111111111",
                                                               "exp": "2811"}]})
        a = self.sale(term, "22.01")
        self.assert_approved(a, term)
        self.assertEqual(a.get("rcpt_entry_mode"), "T", a)
        sent = self.sent("sale", "22.01")
        self.assertEqual(len(sent), 1, sent)
        self.assertTrue(sent[0].get("icc"), sent[0])
        b = self.sale(term, "22.02", o_flags="delayresponse|key")
        self.assert_approved(b, term)
        self.assertEqual((b.get("rcpt_entry_mode"), b.get("account")), ("M", "XXXXXXXXXXXX1111"), b)
        sent = self.sent("sale", "22.02")
        self.assertEqual(len(sent), 1, sent)
        # On-Guard SDE keys the card's November 2028 as 1128 (MMYY), and
        # the server gets the expiry as the terminal sent it.
        keyed = [r["data"] for r in term.records() if r["dir"] == "tx" and "^KEYED^" in r["data"]]
        self.assertTrue(keyed and "^KEYED^1128" in keyed[-1], keyed)
        self.assertEqual({k: sent[0].get(k) for k in ("expdate", "e_datafieldfmt", "e_datafieldmasked")},
                         {"expdate": "1128", "e_datafieldfmt": "account|expdate|cvv2",
                          "e_datafieldmasked": "411111******1111"}, sent[0])
        self.assertNotIn("account", sent[0])


if __name__ == "__main__":
    main()
