"""The card sale end to end: a real ordanel takes txnrequest over TLS, reads
the card on a scripted fake terminal (ORDANEL_FAKE_TERMINALS), sends the
sale to a real payment_server and answers with the result and its receipt
blocks; the service keeps its data in a real SQLite file."""

import json
import os
import shutil
import tempfile
import unittest

from harness import BIN, PS_BIN, Ordanel, PaymentServer, main
from test_card_requests import BASE, start
from test_flows_quorvan import ask

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
# A merchant that takes Visa as credit and as debit.
DEBIT_CARDPARAMS = (
    "cardtype,rid_or_aid,is_contactless,emv,mac_required,can_standin,auth_merchid,auth_proc,indcode,description\r\n"
    "VISA,A0000000031010,false,CONTACT,false,true,00001234,SIM,r,Visa Credit\r\n"
    "VISADEBIT,,false,,false,false,00001234,SIM,r,Visa Debit\r\n"
    "OTHERDEBIT,,false,,false,false,00001234,SIM,r,Debit\r\n")
# A reader that also takes PINs and asks the customer to confirm.
ASKING = BASE | 0x200 | 0x8000
VISA_TRACK = "%B4111111111111111^TEST/CARD^2712101000000000000?;4111111111111111=27121010000000000000?"


class SaleBed(unittest.TestCase):
    """For the whole class: a payment server playing scenario(), and an
    ordanel playing the fake terminals scripted in cls.scripts, with the
    [standin] section standin()."""

    @classmethod
    def scenario(cls):
        return {}

    @classmethod
    def standin(cls):
        return None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_%s_" % cls.__name__.lower())
        cls.scripts = os.path.join(cls.dir, "terminals")
        os.mkdir(cls.scripts)
        cls.ps = PaymentServer(cls.dir, log=True, scenario=cls.scenario())
        cls.svc = start(tempfile.mkdtemp(dir=cls.dir), cls.scripts, cls.ps, {}, cls.standin())

    @classmethod
    def tearDownClass(cls):
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Sale(SaleBed):
    @classmethod
    def scenario(cls):
        return {"merchants": {"debit": {"cardparams": DEBIT_CARDPARAMS}}}

    def terminal(self, name, script):
        script = dict(script)
        script.setdefault("serial", "SN-" + name)
        script.setdefault("capabilities", str(BASE))
        with open(os.path.join(self.scripts, name + ".json"), "w") as f:
            json.dump(script, f)
        return name

    def calls(self, name, op=None):
        path = os.path.join(self.scripts, name + ".calls.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [c for c in (json.loads(line) for line in f if line.strip()) if op is None or c["op"] == op]

    def sale(self, name, amount, **extra):
        pairs = {"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                 "o_device": "HID:" + name, "o_devicetype": "fake", "amount": amount,
                 "o_flags": "delayresponse", "o_rcpt": "plain"}
        pairs.update(extra)
        return ask(self.svc, pairs)

    def sales_sent(self, before):
        return [r["request"] for r in self.ps.requests("sale")][before:]

    def test_swiped_credit_sale_is_approved_with_receipt(self):
        name = self.terminal("swipe", {"QD_dev_payment_start": [{"data": {"card": "swipe"}}]})
        before = len(self.ps.requests("sale"))
        a = self.sale(name, "12.34")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        self.assertTrue(a.get("ttid"), a)
        self.assertTrue(a.get("auth"), a)
        self.assertTrue([k for k in a if k.startswith("o_rcpt_")], a)
        sent = self.sales_sent(before)
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual(sent[0].get("amount"), "12.34")
        # Only the keys every request carries (group, version) begin "o_".
        leaked = [k for k in sent[0] if k.startswith("o_") and k not in ("o_groupid", "o_version", "o_appver")]
        self.assertEqual(leaked, [], sent[0])
        self.assertNotIn("4111111111111111", json.dumps(sent[0]), "the track is hidden in the log")

    def test_declined_sale_answers_deny_and_shows_the_decline(self):
        name = self.terminal("decline", {"QD_dev_payment_start": [{"data": {"card": "swipe"}}]})
        a = self.sale(name, "5.05")
        self.assertEqual((a.get("code"), a.get("verbiage")), ("DENY", "DECLINED"), a)
        self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", a)
        texts = [c["args"].get("text") for c in self.calls(name, "QD_dev_display_string")]
        self.assertTrue(any(t for t in texts), texts)

    def test_refused_card_is_not_shown_as_approved(self):
        # The password check's answer came back "auth": the sale's own outcome is what counts.
        name = self.terminal("gift", {"QD_dev_payment_start": [{"data": {"card": "gift"}}]})
        a = self.sale(name, "10.00")
        self.assertEqual(a.get("o_errorcode"), "CARD_NOT_SUPPORTED", a)
        self.assertEqual(self.calls(name, "QD_dev_display_approval"), [])
        self.assertEqual(len(self.calls(name, "QD_dev_display_string")), 1)

    def test_partial_approval_keeps_authamount(self):
        name = self.terminal("partial", {"QD_dev_payment_start": [{"data": {"card": "swipe"}}]})
        a = self.sale(name, "5.10")
        self.assertEqual((a.get("code"), a.get("authamount")), ("AUTH", "5.00"), a)
        full = self.terminal("full", {"QD_dev_payment_start": [{"data": {"card": "swipe"}}]})
        self.assertNotIn("authamount", self.sale(full, "10.00"))

    def test_retry_roads(self):
        """Retry codes of the simulator: the customer confirms every retry."""
        # BAD_PIN on a swiped debit card asks the PIN again; the third answer stands.
        debit = {"data": {"card": "debit"}}
        name = self.terminal("badpin", {"capabilities": str(ASKING), "QD_dev_payment_start": [debit]})
        before = len(self.ps.requests("sale"))
        a = self.sale(name, "5.23", username="debit")
        self.assertEqual((a.get("code"), a.get("phard_code")), ("DENY", "BAD_PIN"), a)
        self.assertEqual(len(self.sales_sent(before)), 3)
        self.assertEqual(len(self.calls(name, "QD_dev_pin")), 3)
        self.assertEqual(len(self.calls(name, "QD_dev_payment_start")), 1)
        # RETRY sends once more and no further.
        name = self.terminal("retry", {"capabilities": str(ASKING), "QD_dev_payment_start": [{"data": {"card": "swipe"}}]})
        before = len(self.ps.requests("sale"))
        a = self.sale(name, "5.21")
        self.assertEqual(a.get("phard_code"), "RETRY", a)
        self.assertEqual(len(self.sales_sent(before)), 2)
        # A new-card code reads the card again.
        name = self.terminal("newcard", {"capabilities": str(ASKING), "QD_dev_payment_start": [{"data": {"card": "swipe"}}] * 2})
        before = len(self.ps.requests("sale"))
        a = self.sale(name, "5.26")
        self.assertEqual(a.get("phard_code"), "INSUFFICIENT_FUNDS", a)
        self.assertEqual(len(self.calls(name, "QD_dev_payment_start")), 2)
        self.assertEqual(len(self.sales_sent(before)), 2)

    def test_declined_retry_keeps_the_saved_answer(self):
        name = self.terminal("noretry", {"capabilities": str(ASKING), "QD_dev_payment_start": [{"data": {"card": "swipe"}}],
                                         "QD_dev_confirm": [{"result": "CANCEL"}]})
        before = len(self.ps.requests("sale"))
        a = self.sale(name, "5.26")
        self.assertEqual((a.get("code"), a.get("verbiage")), ("DENY", "Insufficient funds"), a)
        self.assertEqual(len(self.calls(name, "QD_dev_confirm")), 1)
        self.assertEqual(len(self.sales_sent(before)), 1)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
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

    def serve(self, dialog):
        script = os.path.join(self.dir, "dialog.json")
        with open(script, "w") as f:
            json.dump(dialog, f)
        saved = os.environ.get("ORDANEL_FAKE_GUI")
        os.environ["ORDANEL_FAKE_GUI"] = script
        try:
            self.svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir),
                               sections={"payment_server": {"host": "127.0.0.1", "port": self.ps.port},
                                         "standin": {"enabled": "no"}})
        finally:
            if saved is None:
                os.environ.pop("ORDANEL_FAKE_GUI", None)
            else:
                os.environ["ORDANEL_FAKE_GUI"] = saved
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

    def test_without_gui_features_no_sale_is_sent(self):
        # No terminal named: the sale would go to the dialog, which has nothing to offer.
        self.serve({"features": 0})
        a = self.sale("delayresponse")
        self.assertEqual(a.get("o_errorcode"), "INVALID_USE", a)
        self.assertEqual(self.ps.requests("sale"), [])


if __name__ == "__main__":
    main()
