"""The card sale end to end: a real ordanel takes txnrequest over TLS, reads
the card on the terminal Q_TERMINAL names (the scripted fake one, or
termsim's RBA or UPP terminal; see terminals.py), sends the sale to a real
payment_server and answers with the result and its receipt blocks; the
service keeps its data in a real SQLite file."""

import json
import os
import re
import shutil
import tempfile
import unittest

from harness import BIN, PS_BIN, Ordanel, PaymentServer, calls_of, frame_values, main
from terminals import (FAKE, HAS_DISPLAY, HAVE_TERMINAL, KIND, TERMINAL, VISA_PAN, Bench, Card, Scenario,
                       needs, without_terminal)
from test_card_requests import BASE, start
from test_flows_quorvan import ask, exchange

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN) and HAVE_TERMINAL
# A merchant that takes Visa as credit and as debit.
DEBIT_CARDPARAMS = (
    "cardtype,rid_or_aid,is_contactless,emv,mac_required,can_standin,auth_merchid,auth_proc,indcode,description\r\n"
    "VISA,A0000000031010,false,CONTACT,false,true,00001234,SIM,r,Visa Credit\r\n"
    "VISADEBIT,,false,,false,false,00001234,SIM,r,Visa Debit\r\n"
    "OTHERDEBIT,,false,,false,false,00001234,SIM,r,Debit\r\n")
# A reader that also takes PINs and asks the customer to confirm.
ASKING = BASE | 0x200 | 0x8000
# A Visa chip read whose data carry the track 2 equivalent (tag 57), as a
# real kernel's first data set does.
CHIP_ICC = ("4F07A0000000031010" "9F34031E0300" "57124761730000000011D2712201000000000000"
            "5A0847617300000000115F2403271231" "9F2701809F26081234567890ABCDEF")
VISA_TRACK = "%B4111111111111111^TEST/CARD^2712101000000000000?;4111111111111111=27121010000000000000?"


class SaleBed(unittest.TestCase):
    """For the whole class: a payment server playing scenario(), an ordanel
    with the [standin] section standin(), and the class's terminals (bench,
    of the kind Q_TERMINAL names; fake scripts in cls.scripts)."""

    mode = "ip"
    # The terminal kind (None: the one Q_TERMINAL names).
    kind = None

    @classmethod
    def scenario(cls):
        return {}

    @classmethod
    def standin(cls):
        return None

    @classmethod
    def service_dir(cls):
        """A new folder for the service's settings, logs and data."""
        return tempfile.mkdtemp(dir=cls.dir)

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_%s_" % cls.__name__.lower())
        cls.bench = Bench(cls.dir, kind=cls.kind, mode=cls.mode)
        cls.scripts = cls.bench.scripts
        cls.ps = cls.svc = None
        try:
            cls.ps = PaymentServer(cls.dir, log=True, scenario=cls.scenario())
            cls.svc = start(cls.service_dir(), cls.scripts, cls.ps, {}, cls.standin())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        # A suite built on this bed may start its service by hand, without a bench.
        if "bench" in cls.__dict__:
            cls.bench.close()
        if getattr(cls, "svc", None) is not None:
            cls.svc.close(remove=False)
        if getattr(cls, "ps", None) is not None:
            cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def term(self, name, scenario=None):
        """A terminal of the bench's kind playing scenario, stopped after the test."""
        t = self.bench.terminal(name, scenario)
        self.addCleanup(t.close)
        return t

    def pay(self, term, amount, values=False, **extra):
        """A sale of amount on term (extra keys given None are left out);
        answers the reply's keys (values: read as frame_values reads them,
        receipt blocks whole)."""
        pairs = {"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                 "amount": amount, "o_flags": "delayresponse", "o_rcpt": "plain"}
        pairs.update(term.pairs())
        pairs.update(extra)
        pairs = {k: v for k, v in pairs.items() if v is not None}
        try:
            return frame_values(exchange(self.svc, pairs)) if values else ask(self.svc, pairs)
        except TimeoutError:
            self.fail("no answer; the terminal's last: %r" % term.tail(20))

    def sales_sent(self, before):
        return [r["request"] for r in self.ps.requests("sale")][before:]

    def swiper(self, name, *cards, caps=BASE, **scenario):
        """A terminal whose customer brings cards (a swiped Visa credit card
        when none is named); caps: what the fake one can do."""
        fake = dict(scenario.pop("fake", {}), capabilities=str(caps))
        return self.term(name, Scenario(*(cards or [Card("swipe")]), fake=fake, **scenario))


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class Sale(SaleBed):
    @classmethod
    def scenario(cls):
        return {"merchants": {"debit": {"cardparams": DEBIT_CARDPARAMS},
                              # Terminal parameters that name no merchant lines.
                              "nameless": {"termparams": {"merch_lang": "en"}},
                              "visaonly": {"cardparams": DEBIT_CARDPARAMS.splitlines(True)[0] +
                                           DEBIT_CARDPARAMS.splitlines(True)[1]}}}

    # Fake terminals by script, for the suites built on this bed.
    def terminal(self, name, script):
        script = dict(script)
        script.setdefault("serial", "SN-" + name)
        script.setdefault("capabilities", str(BASE))
        with open(os.path.join(self.scripts, name + ".json"), "w") as f:
            json.dump(script, f)
        return name

    def calls(self, name, op=None):
        path = os.path.join(self.scripts, name + ".calls.jsonl")
        return calls_of(path, op)

    def sale(self, name, amount, **extra):
        pairs = {"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                 "o_device": "HID:" + name, "o_devicetype": "fake", "amount": amount,
                 "o_flags": "delayresponse", "o_rcpt": "plain"}
        pairs.update(extra)
        return ask(self.svc, pairs)

    def test_swiped_credit_sale_is_approved_with_receipt(self):
        term = self.swiper("swipe")
        before = len(self.ps.requests("sale"))
        a = self.pay(term, "12.34", values=True)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, term.tail()))
        self.assertTrue(a.get("ttid"), a)
        self.assertTrue(a.get("auth"), a)
        mask = "X" * 12 + VISA_PAN[-4:]
        self.assertEqual((a.get("amount"), a.get("account")), ("12.34", mask), a)
        # Both copies of the receipt carry what was paid, with which card and
        # under which authorisation.
        for copy in ("cust", "merch"):
            for block, line in (("money", r"TOTAL:\s+\$12\.34"), ("reference", r"CARD:\s+" + mask),
                                ("reference", r"AUTH: %s(\s.*)?" % re.escape(a.get("auth", "")))):
                key = "o_rcpt_%s_%s" % (copy, block)
                got = [text.strip() for text in a.get(key, "").splitlines()]
                self.assertTrue([text for text in got if re.fullmatch(line, text)], (key, line, got))
        sent = self.sales_sent(before)
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual(sent[0].get("amount"), "12.34")
        # Only the keys every request carries (group, version) begin "o_".
        leaked = [k for k in sent[0] if k.startswith("o_") and k not in ("o_groupid", "o_version", "o_appver")]
        self.assertEqual(leaked, [], sent[0])
        self.assertNotIn("4111111111111111", json.dumps(sent[0]), "the track is hidden in the log")
        if HAS_DISPLAY:
            self.assertTrue(term.approval_shown(), term.tail(20))
        if KIND == "upp":
            # UPP 6.6.0 plays no approval clips: the text, then a clean screen.
            got = term.received()
            self.assertFalse([m for m in got if m.startswith("24.VQAPPR")], got)
            shown = [i for i, m in enumerate(got) if m == "24.MSG.K3Z\x1cTPROMPTLINE1,APPROVED"]
            self.assertTrue(shown and any(m.startswith("00.") for m in got[shown[-1]:]), got[-20:])

    def test_declined_sale_answers_deny_and_shows_the_decline(self):
        term = self.swiper("decline")
        a = self.pay(term, "5.05")
        self.assertEqual((a.get("code"), a.get("verbiage")), ("DENY", "DECLINED"), (a, term.tail()))
        self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", a)
        if HAS_DISPLAY:
            self.assertTrue(any(t for t in term.shown()), term.tail(20))
            self.assertFalse(term.approval_shown(), term.tail(20))

    def test_refused_card_is_not_shown_as_approved(self):
        # The password check's answer came back "auth": the sale's own outcome is what counts.
        if FAKE:
            term, user = self.swiper("gift", Card("gift")), "clerk"
        else:
            # A real terminal names no card type: a Mastercard, at a
            # merchant that takes only Visa credit cards.
            term, user = self.swiper("mc", Card("swipe", profile={"pan": "5413330089010012"})), "visaonly"
        a = self.pay(term, "10.00", username=user)
        self.assertEqual(a.get("o_errorcode"), "CARD_NOT_SUPPORTED", (a, term.tail()))
        if HAS_DISPLAY:
            self.assertFalse(term.approval_shown(), term.tail(20))
            self.assertEqual(term.shown()[-1:], ["CARD NOT SUPPORTED"], term.tail(20))
        if FAKE:
            # Only the refusal (a real terminal also shows its first load).
            self.assertEqual(len(term.shown()), 1, term.tail(20))
            self.assertEqual(term.calls("QD_dev_display_approval"), [])

    def test_receipt_names_the_merchant(self):
        # The merchant lines of both copies are the payment server's merchant
        # information; where it names none, the receipt's own texts for them.
        for user, lines in (("clerk", ["ORDANEL TEST MERCHANT", "100 MAIN STREET", "SPRINGFIELD, IL 62701",
                                       "555-0100"]),
                            ("nameless", ["UNKNOWN MERCHANT NAME", "UNKNOWN ADDRESS", "UNKNOWN PHONE"])):
            with self.subTest(user):
                term = self.swiper("merchant-" + user)
                pairs = dict(term.pairs(), o_action="txnrequest", action="sale", username=user, password="pw",
                             amount="2.00", o_flags="delayresponse", o_rcpt="plain")
                a = frame_values(exchange(self.svc, pairs))
                self.assertEqual(a.get("code"), "AUTH", (a, term.tail()))
                for block in ("o_rcpt_cust_merch_info", "o_rcpt_merch_merch_info"):
                    self.assertEqual([line.strip() for line in a.get(block, "").splitlines()], lines,
                                     (block, a.get(block)))

    def test_chip_return_is_approved(self):
        # A return needs no authorisation from the card: the chip gives its
        # data, the kernel is stopped (or decides offline) and the return goes
        # to the server; the card's leaving is not a card pulled out mid-way.
        # As a full request, and as the quick one a point of sale sends when
        # only the terminal may take the card.
        for o_action, extra in (("txnrequest", {}), ("txnquick", {"o_flags": "DEVICEONLY"})):
            with self.subTest(o_action):
                term = self.swiper("chipreturn-" + o_action, Card("chip", fake={"icc": CHIP_ICC}))
                before = len(self.ps.requests("return"))
                a = self.pay(term, "3.00", o_action=o_action, action="return", **extra)
                self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, term.tail(30)))
                sent = [r["request"] for r in self.ps.requests("return")][before:]
                self.assertEqual([(s.get("amount"), bool(s.get("icc"))) for s in sent], [("3.00", True)], sent)
                self.assertIn("APPROVED", a.get("o_rcpt_cust_disposition", ""), a)

    def test_partial_approval_keeps_authamount(self):
        term = self.swiper("partial")
        a = self.pay(term, "5.10")
        self.assertEqual((a.get("code"), a.get("authamount")), ("AUTH", "5.00"), (a, term.tail()))
        full = self.swiper("full")
        self.assertNotIn("authamount", self.pay(full, "10.00"))

    @needs("pin", "dukpt", "cardclass", "confirm")
    def test_retry_roads(self):
        """Retry codes of the simulator: the customer confirms every retry."""
        # BAD_PIN on a swiped debit card asks the PIN again; the third answer stands.
        # A terminal whose card data are encrypted (UPP, PAX): a new PIN
        # needs the card read again (and its class asked again).
        reads = 3 if TERMINAL.encrypted_reads else 1
        buttons = ["debit", True, "debit", True, "debit"] if reads == 3 else ["debit", True, True]
        term = self.swiper("badpin", *[Card("debit")] * reads, caps=ASKING, buttons=buttons)
        before = len(self.ps.requests("sale"))
        a = self.pay(term, "5.23", username="debit")
        self.assertEqual((a.get("code"), a.get("phard_code")), ("DENY", "BAD_PIN"), (a, term.tail()))
        self.assertEqual(len(self.sales_sent(before)), 3)
        self.assertEqual(term.pin_asks(), 3, term.tail(30))
        self.assertEqual(term.card_reads(), reads, term.tail(30))
        # RETRY sends once more and no further.
        term = self.swiper("retry", caps=ASKING, buttons=[True])
        before = len(self.ps.requests("sale"))
        a = self.pay(term, "5.21")
        self.assertEqual(a.get("phard_code"), "RETRY", (a, term.tail()))
        self.assertEqual(len(self.sales_sent(before)), 2)
        # A new-card code reads the card again.
        term = self.swiper("newcard", Card("swipe"), Card("swipe"), caps=ASKING, buttons=[True])
        before = len(self.ps.requests("sale"))
        a = self.pay(term, "5.26")
        self.assertEqual(a.get("phard_code"), "INSUFFICIENT_FUNDS", (a, term.tail()))
        self.assertEqual(term.card_reads(), 2, term.tail(30))
        self.assertEqual(len(self.sales_sent(before)), 2)

    @needs("confirm")
    def test_declined_retry_keeps_the_saved_answer(self):
        term = self.swiper("noretry", caps=ASKING, buttons=["cancel"])
        before = len(self.ps.requests("sale"))
        a = self.pay(term, "5.26")
        self.assertEqual((a.get("code"), a.get("verbiage")), ("DENY", "Insufficient funds"), (a, term.tail()))
        self.assertEqual(term.confirm_asks(), 1, term.tail(30))
        self.assertEqual(len(self.sales_sent(before)), 1)


@unittest.skipUnless(HAVE_BINS and "ser" in TERMINAL.starts, "terminals on a serial line only, and the programs built")
class SaleOverSerial(SaleBed):
    """The terminal reached over a serial line (a pseudo-terminal)."""

    mode = "ser"
    scenario = Sale.scenario
    test_swiped_credit_sale_is_approved_with_receipt = Sale.test_swiped_credit_sale_is_approved_with_receipt
    test_declined_sale_answers_deny_and_shows_the_decline = Sale.test_declined_sale_answers_deny_and_shows_the_decline


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
@without_terminal
class GuiSale(unittest.TestCase):
    """A sale without a terminal: the card is swiped on the headless operator dialog."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_guisale_")
        self.ps = PaymentServer(self.dir, log=True)
        self.svc = None

    def tearDown(self):
        if self.svc is not None:
            self.svc.close(remove=False)
        self.ps.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve(self, dialog, variable="ORDANEL_FAKE_GUI"):
        """The service with the stand-in playing dialog (or, with variable
        ORDANEL_GUI_AUTOPILOT, the real dialog driven by it)."""
        script = os.path.join(self.dir, "dialog.json")
        with open(script, "w") as f:
            json.dump(dialog, f)
        saved = os.environ.get(variable)
        os.environ[variable] = script
        try:
            self.svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir),
                               sections={"payment_server": {"host": "127.0.0.1", "port": self.ps.port},
                                         "standin": {"enabled": "no"}})
        finally:
            if saved is None:
                os.environ.pop(variable, None)
            else:
                os.environ[variable] = saved
        return script

    def sale(self, flags="guionly|delayresponse"):
        return ask(self.svc, {"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                              "amount": "3.00", "o_flags": flags})

    def test_gui_sale_is_approved(self):
        script = self.serve({"features": 3, "o_gui_show_swipe": [{"result": "entry",
                                                                  "data": {"trackdata": VISA_TRACK}}]})
        a = self.sale()
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        self.assertEqual([r["request"].get("amount") for r in self.ps.requests("sale")], ["3.00"])
        with open(script + ".calls.jsonl") as f:
            ops = [json.loads(line)["op"] for line in f]
        self.assertIn("o_gui_show_swipe", ops)

    def test_gui_sale_on_the_real_dialog(self):
        # The dialog itself: the autopilot types the reader's text into the swipe page.
        self.serve({"swipe": [[{"type": {"cardEntryEdit": VISA_TRACK}}]], "shots": False},
                   variable="ORDANEL_GUI_AUTOPILOT")
        a = self.sale()
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        self.assertEqual([r["request"].get("amount") for r in self.ps.requests("sale")], ["3.00"])

    def test_without_gui_features_no_sale_is_sent(self):
        # No terminal named: the sale would go to the dialog, which has nothing to offer.
        self.serve({"features": 0})
        a = self.sale("delayresponse")
        self.assertEqual(a.get("o_errorcode"), "INVALID_USE", a)
        self.assertEqual(self.ps.requests("sale"), [])


if __name__ == "__main__":
    main()
