"""Sales and device actions on a simulated RBA terminal: real ordanel,
payment_server and termsim processes.  The service drives termsim through
the RBA driver over TCP ("IP:"), over a pseudo-terminal ("SER:"), and as a
terminal that connects in to its device server ("IPCLIENT:").  What the
terminal saw is read back from termsim's record, what it keeps from its
state file, and what the server was sent from its request log."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN, PS_BIN, TERMSIM, Ordanel, PaymentServer, Termsim, main, not_taken, standin_key
from test_cancel_status import Held, until
from test_device_load import cardparams
from terminals import signature_vectors
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))
FS = "\x1c"


@unittest.skipUnless(os.path.exists(TERMSIM), "termsim is not built")
class TermsimProgram(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="termsim_prog_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_listen_prints_its_port_and_stops_cleanly(self):
        t = Termsim(self.dir)
        self.assertTrue(0 < int(t.first) < 65536, t.first)
        self.assertEqual(t.stop(), 0, t.output())

    def test_bad_profiles_are_refused_with_file_and_fault(self):
        cases = [
            ('{"cards": [{"kind": "chop"}]}', 'profile.cards[0].kind: unknown card kind "chop"'),
            ('{"modle": "iSC250"}', 'profile: unknown member "modle"'),
            ('{"cards": [{"outcome": "X"}]}', 'profile.cards[0].outcome: neither "A" nor "D"'),
            ('{"faults": {"2x": {"nak": true}}}', "profile.faults.2x: not a two-digit message id"),
            ('{"prompts": {"99": ["1"]}}', "profile.prompts.99: no prompt of that id"),
            ('{"serial": 12}', "profile.serial: not a string"),
            ('{"cards": [', "syntax error"),
        ]
        for text, fault in cases:
            with self.subTest(text=text):
                path = os.path.join(self.dir, "bad.json")
                with open(path, "w") as f:
                    f.write(text)
                p = subprocess.run([TERMSIM, "--listen", "127.0.0.1:0", "--type", "rba", "--profile", path],
                                   capture_output=True, text=True, timeout=20)
                self.assertNotEqual(p.returncode, 0)
                self.assertEqual(p.stdout, "", "no port is printed for a terminal that cannot run")
                self.assertIn("termsim: %s: " % path, p.stderr)
                self.assertIn(fault, p.stderr)
        p = subprocess.run([TERMSIM, "--listen", "127.0.0.1:0", "--type", "rba", "--profile",
                            os.path.join(self.dir, "missing.json")], capture_output=True, text=True, timeout=20)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("missing.json: cannot open the file", p.stderr)


class RbaBed(unittest.TestCase):
    """For the whole class: a payment server with a request log and one
    ordanel; each test runs terminals of its own (mode: how the service
    reaches them)."""

    mode = "ip"
    kind = "rba"
    devicetype = "ingenico_rba"

    @classmethod
    def scenario(cls):
        return None

    @classmethod
    def standin(cls):
        return {"enabled": "no"}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_%s_%s_" % (cls.kind, cls.mode))
        cls.svc = cls.ps = None
        try:
            cls.ps = PaymentServer(cls.dir, log=True, scenario=cls.scenario())
            cls.svc = Ordanel(dir=tempfile.mkdtemp(dir=cls.dir),
                              sections={"payment_server": {"host": "127.0.0.1", "port": cls.ps.port},
                                        "standin": cls.standin()})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.svc is not None:
            cls.svc.close(remove=False)
        if cls.ps is not None:
            cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def termsim(self, profile=None):
        t = Termsim(self.dir, self.mode, profile, kind=self.kind)
        self.addCleanup(t.stop)
        return t

    def request(self, term, o_action, **extra):
        req = {"o_action": o_action, "o_device": term.device, "o_devicetype": self.devicetype,
               "username": "clerk", "password": "pw", "o_flags": "delayresponse"}
        req.update(extra)
        return ask(self.svc, req)

    def sale(self, term, amount, **extra):
        return self.request(term, "txnrequest", action="sale", amount=amount, **extra)

    def sales_sent(self, before=0):
        return [r["request"] for r in self.ps.requests("sale")][before:]

    def images(self):
        return [r["request"] for r in self.ps.requests() if r["request"].get("admin") == "imageadd"]

    def assert_approved(self, a, term):
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"),
                         (a, self.svc.log_tail(60), term.records()[-12:]))


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class RbaSaleOverIp(RbaBed):
    def test_chip_sale_is_approved_after_a_full_load(self):
        term = self.termsim()
        before = len(self.ps.requests("sale"))
        a = self.sale(term, "12.34")
        self.assert_approved(a, term)
        got = term.received()
        for message in ("23.", "33.00.0000", "33.04.0000"):
            self.assertTrue([m for m in got if m.startswith(message)], (message, got))
        sent = self.sales_sent(before)
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual(sent[0].get("amount"), "12.34")
        self.assertTrue(sent[0].get("icc"), sent[0])
        # The record is one JSON object per message: its text between STX
        # and ETX with FS kept, or, for bytes that are not UTF-8 (the images
        # the load uploads), every byte in hex.
        rows = [r for r in term.records(raw=True) if "kind" not in r]
        self.assertEqual({tuple(sorted(r)) for r in rows}, {("data", "dir", "t"), ("dir", "hex", "t")})
        self.assertTrue(all(r["dir"] in ("rx", "tx") for r in rows))
        self.assertTrue(any(FS in r["data"] for r in rows if "data" in r))
        png = [bytes.fromhex(r["hex"]) for r in rows if "hex" in r]
        self.assertTrue(any(b.startswith(b"62.") and b"\x89PNG" in b for b in png), [b[:40] for b in png])
        # The first use loaded the terminal; a second sale loads nothing.
        uploads = len(term.received("62."))
        self.assertGreater(uploads, 0)
        b = self.sale(term, "1.00")
        self.assert_approved(b, term)
        self.assertEqual(len(term.received("62.")), uploads)
        state = term.state()
        self.assertIn("/HOST/EMVCONTACT.XML", state["files"], state)

    def test_device_actions(self):
        term = self.termsim()
        a = self.request(term, "deviceinfo")
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, self.svc.log_tail()))
        self.assertEqual((a.get("device_model"), a.get("serialnum"), a.get("device_appver"), a.get("device_kernver"),
                          a.get("device_encryption")), ("iSC250", "12345678", "230100", "526", "None"), a)
        a = self.request(term, "deviceload")
        self.assertEqual((a.get("o_errorcode"), a.get("loa_id")), ("SUCCESS", "2C"), (a, self.svc.log_tail()))
        a = self.request(term, "deviceupload", o_b64data="aGk=", o_filename="form.k3z")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Data uploaded"), a)
        # An iSC250 has no printer.
        a = self.request(term, "deviceprint", o_text="RECEIPT")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                         ("ACTION_NOT_SUPPORTED", "Device does not support printing"), a)
        reboots = len(term.received("97."))
        a = self.request(term, "devicereboot")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Reboot complete"), a)
        self.assertEqual(len(term.received("97.")), reboots + 1)
        # Reached again after its reboot.
        a = self.request(term, "deviceinfo")
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, self.svc.log_tail()))
        state = term.state()
        self.assertEqual(state["files"].get("/HOST/FORM.K3Z"), 2, state)
        self.assertIn("/HOST/EMVCONTACT.XML", state["files"], state)

    def test_sale_roads(self):
        """Each card the customer brings, with the answer its flow gives."""
        cases = [
            # what, profile, request keys, (o_errorcode, code), answer keys expected
            ("tap", {"cards": [{"kind": "tap"}]}, {}, ("SUCCESS", "AUTH"), {"rcpt_entry_mode": "T"}),
            ("quick chip", {"cards": [{"kind": "quickchip"}]}, {}, ("SUCCESS", "AUTH"), {"rcpt_entry_mode": "C"}),
            ("keyed", {"cards": [{"kind": "keyed", "pan": "4111111111111111"}]}, {"o_flags": "delayresponse|key"},
             ("SUCCESS", "AUTH"), {"rcpt_entry_mode": "M", "account": "XXXXXXXXXXXX1111"}),
            ("swiped with signature", {"cards": [{"kind": "swipe"}], "signature": signature_vectors()}, {},
             ("SUCCESS", "AUTH"), {"rcpt_entry_mode": "S", "o_need_signature": None}),
            ("online PIN", {"cards": [{"kind": "chip", "cvm": "pin"}]}, {}, ("SUCCESS", "AUTH"),
             {"rcpt_emv_cvm": "pin"}),
            ("declined by the server", {}, {"amount": "5.05"}, ("QUORVAN_PROC_ERROR", "DENY"),
             {"verbiage": "DECLINED"}),
            ("declined by the card", {"cards": [{"kind": "chip", "outcome": "D"}]}, {}, ("EMV_CARD_DENY", "DENY"),
             {"o_flowflags": "REVERSED"}),
            ("chip failure, then swiped", {"cards": [{"kind": "fallback"}]}, {}, ("SUCCESS", "AUTH"),
             {"rcpt_entry_mode": "F"}),
            ("canceled at the card prompt", {"cards": [{"kind": "cancel"}]}, {}, ("CANCELED", "CANCEL"),
             {"verbiage": "Canceled"}),
        ]
        for what, profile, extra, want, keys in cases:
            with self.subTest(what):
                term = self.termsim(profile)
                before = len(self.ps.requests("sale"))
                images = len(self.images())
                extra = dict(extra)
                a = self.sale(term, extra.pop("amount", "3.00"), **extra)
                self.assertEqual((a.get("o_errorcode"), a.get("code")), want,
                                 (a, self.svc.log_tail(30), term.received()[-10:]))
                self.assertEqual({k: a.get(k) for k in keys}, keys, a)
                sent = self.sales_sent(before)
                self.assertEqual(len(sent), 0 if want[0] == "CANCELED" else 1, sent)
                if what == "swiped with signature":
                    self.assertTrue(term.received("20."))
                    self.assertEqual(len(self.images()), images + 1)
                    self.assertEqual(self.images()[-1].get("ttid"), a.get("ttid"))
                if what == "declined by the card":
                    self.assertTrue(self.ps.requests("reversal"))

    def test_customer_who_never_comes_is_canceled_from_the_point_of_sale(self):
        term = self.termsim({"cards": [{"kind": "none"}]})
        held = Held(self.svc, {"o_action": "txnrequest", "action": "sale", "amount": "3.00", "o_id": "rba-held",
                               "username": "clerk", "password": "pw", "o_flags": "delayresponse",
                               "o_devicetype": "ingenico_rba", "o_device": term.device})
        held.start()
        follow = lambda action: ask(self.svc, {"o_action": action, "o_id": "rba-held", "username": "clerk",
                                               "password": "pw"})
        s = until(lambda: (lambda a: a if a.get("o_status", "").startswith("CARD") else None)(follow("status")),
                  "the card read on the terminal")
        self.assertEqual(s.get("o_cancelable"), "yes", s)
        # The status turns CARD as the flow starts the read; the cancel is
        # meant for a terminal already asking for the card.
        until(lambda: term.received("23."), "the card request on the terminal")
        self.assertEqual(follow("cancel").get("o_errorcode"), "SUCCESS")
        held.join(60)
        self.assertIsNotNone(held.answer)
        self.assertEqual(held.answer.get("o_errorcode"), "CANCELED", held.answer)
        self.assertEqual(self.sales_sent(), [r["request"] for r in self.ps.requests("sale")])


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class RbaStandin(RbaBed):
    """The server answers the password and merchant steps but does not take the sale."""

    @classmethod
    def scenario(cls):
        key = os.path.join(cls.dir, "standin.pem")
        return {"merchants": {"clerk": {"standin_key": standin_key(key)}}, "rules": [not_taken("sale")]}

    @classmethod
    def standin(cls):
        return {"enabled": "yes", "max_trans": "10", "max_tran_amount": "50.00", "max_aggregate_amount": "500.00",
                "max_offline_time": "3"}

    def test_swiped_sale_stands_in(self):
        term = self.termsim({"cards": [{"kind": "swipe"}]})
        a = self.sale(term, "9.00")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage"), a.get("o_standin")),
                         ("SUCCESS", "STANDIN AUTH", "yes"), (a, self.svc.log_tail(30)))
        self.assertRegex(a.get("auth", ""), r"^SA[0-9A]{4}$")
        self.assertRegex(a.get("ttid", ""), r"^O[0-9]+$")
        self.assertEqual([r.get("code") for r in self.ps.requests("sale")], ["TIMEOUT"])


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class RbaMac(RbaBed):
    """A merchant whose Visa and Interac cards are MACed by the terminal."""

    @classmethod
    def scenario(cls):
        params = cardparams(interac_mac=True).replace("VISA,A0000000031010,false,CONTACT|CONTACTLESS,false",
                                                      "VISA,A0000000031010,false,CONTACT|CONTACTLESS,true")
        return {"merchants": {"macuser": {"cardparams": params}}}

    def test_passthrough_is_maced_by_the_terminal(self):
        term = self.termsim()
        a = self.request(term, "passthroughmac", username="macuser", action="sale", amount="4.00")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(30)))
        macs = term.received("80.") + term.received("81.")
        self.assertEqual(len(macs), 1, term.received()[-10:])
        sale = [r["request"] for r in self.ps.requests("sale") if r["request"].get("amount") == "4.00"]
        self.assertEqual(len(sale), 1, sale)
        for key in ("mac", "mac_ksn", "sequenceid"):
            self.assertTrue(sale[0].get(key), (key, sale[0]))
        # The MAC the terminal gave is the one sent.
        self.assertTrue(any(sale[0]["mac"] in r["data"] for r in term.records() if r["dir"] == "tx"))

    def test_maced_chip_sale_is_approved_and_its_answer_verified(self):
        # A serial of its own: the session keys it takes stay with it.
        term = self.termsim({"serial": "MACSALE1"})
        before = len(self.ps.requests("sale"))
        a = self.sale(term, "4.10", username="macuser")
        self.assert_approved(a, term)
        sent = self.sales_sent(before)
        self.assertEqual(len(sent), 1, sent)
        self.assertTrue(sent[0].get("icc"), sent[0])
        for key in ("mac", "sequenceid"):
            self.assertTrue(sent[0].get(key), (key, sent[0]))
        # The terminal MACed the request and checked the answer's MAC with
        # the session key the answer brought: a MAC that did not verify
        # would have reversed the approval.
        self.assertEqual(len(term.received("80.")), 1, term.received()[-12:])
        verify = term.received("81.")
        self.assertEqual(len(verify), 1, term.received()[-12:])
        self.assertTrue(verify[0].startswith("81.01"), verify)
        self.assertFalse([r for r in self.ps.requests() if r["action"] in ("reversal", "void")])


if __name__ == "__main__":
    main()
