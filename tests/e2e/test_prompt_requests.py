"""The stand-alone requests end to end: a real ordanel asking the terminals
Q_TERMINAL names (see terminals.py) and the headless operator dialog
(ORDANEL_FAKE_GUI), a real payment_server for the password check and the
merchant's settings.

What a fake terminal was asked is read from its <name>.calls.jsonl record,
what termsim's terminal was sent from its record, what the dialog was asked
from the dialog's own record."""

import base64
import json
import os
import shutil
import tempfile
import unittest

from harness import BIN, PS_BIN, PaymentServer, main
from terminals import FAKE, HAVE_TERMINAL, TERMINAL, Bench, Scenario, needs
from test_flows_quorvan import ask

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN) and HAVE_TERMINAL

CONFIRM = 0x8000
FREEFORM = 0x10000
LIST = 0x20000
SIGNATURE = 0x80
AMOUNTPROMPT = 0x6000
# A card reader with a display and nothing of the prompts.
BASE = 0x1 | 0x2 | 0x4 | 0x40000


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class PromptRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_prompts_")
        cls.bench = Bench(cls.dir)
        # User "tipper" belongs to a merchant that offers tips.
        cls.ps = PaymentServer(cls.dir, log=True, scenario={"merchants": {"tipper": {"termparams": {
            "merch_name": "Tip Merchant", "merch_tippercent": "15|18|20", "currencycode": "840",
            "countrycode": "840", "merch_lang": "en"}}}})
        # The dialog answers one empty phone page, then a number, then a
        # number holding the STD frame's end byte (ETX).
        cls.gui = os.path.join(cls.dir, "gui.json")
        with open(cls.gui, "w") as f:
            json.dump({"features": 3, "o_gui_show_phone": [
                {"result": "entry", "data": {"input": ""}},
                {"result": "entry", "data": {"input": "5551234567"}},
                {"result": "entry", "data": {"input": "555\x03987\x03"}}]}, f)
        cls.svc = cls.bench.service(env={"ORDANEL_FAKE_GUI": cls.gui}, dir=cls.dir, sections={
            "payment_server": {"host": "127.0.0.1", "port": cls.ps.port}, "standin": {"enabled": "no"}})

    @classmethod
    def tearDownClass(cls):
        cls.bench.close()
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # ---- helpers ----

    def terminal(self, name, caps, prompts=None, signature=False, buttons=(), **script):
        """A terminal: fake, with the capabilities caps and the calls of
        script; termsim's, with the customer's buttons (see Scenario) or
        an RBA or UPP terminal's canned prompt answers by message id."""
        script["capabilities"] = str(caps)
        profile = {"prompts": prompts} if prompts else {}
        t = self.bench.terminal(name, Scenario(signature=signature, buttons=buttons, fake=script, profile=profile))
        self.addCleanup(t.close)
        return t

    def request(self, o_action, term=None, **extra):
        req = {"o_action": o_action, "username": "clerk", "password": "pw"}
        if term is not None:
            req.update(term.pairs())
        req.update(extra)
        # The answer waits for the end of the device's use, so what the
        # terminal saw is complete once it is in.
        flags = [f for f in req.get("o_flags", "").split("|") if f]
        req["o_flags"] = "|".join(flags + ["delayresponse"])
        return ask(self.svc, req)

    def assertAnswer(self, a, code, verbiage, term=None):
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), (code, verbiage),
                         (a, term.tail() if term else ""))

    # ---- reqconfirm ----

    @needs("prompts", "confirm")
    def test_reqconfirm_yes_no_and_without_confirm(self):
        term = self.terminal("confirm", BASE | CONFIRM, QD_dev_confirm=[{"data": {"confirmed": "yes"}}],
                             buttons=[True])
        a = self.request("reqconfirm", term, o_message="Sign up?", o_long_message="For our newsletter")
        self.assertAnswer(a, "SUCCESS", "Response received", term)
        self.assertEqual(a["o_confirmed"], "yes")
        # Each request plays the terminal's script from its first step.
        term = self.terminal("confirm", BASE | CONFIRM, QD_dev_confirm=[{"data": {"confirmed": "no"}}],
                             buttons=[False])
        b = self.request("reqconfirm", term, o_message="Sign up?")
        self.assertAnswer(b, "SUCCESS", "Response received", term)
        self.assertEqual(b["o_confirmed"], "no")
        if FAKE:
            asked = term.calls("QD_dev_confirm")
            self.assertEqual([c["args"].get("text") for c in asked], ["Sign up?", "Sign up?"])
            self.assertEqual(asked[0]["args"]["long_text"], "For our newsletter")
            # A terminal that cannot ask yes or no (every RBA and UPP one can).
            plain = self.terminal("noconfirm", BASE)
            c = self.request("reqconfirm", plain, o_message="Sign up?")
            self.assertAnswer(c, "ACTION_NOT_SUPPORTED", "Device is not confirm capable")
            self.assertEqual(plain.calls("QD_dev_confirm"), [])
        else:
            self.assertEqual(term.confirm_asks(), 1, term.tail())
            # The question's text went out, in the message that asks or on a
            # display line of its own.
            sent = term.received() + term.asked_messages("confirm")
            self.assertTrue([m for m in sent if TERMINAL.prompt_line("Sign up?") in m], term.tail())

    # ---- reqinput ----

    @needs("prompts", "entry")
    def test_reqinput_amount_is_money(self):
        term = self.terminal("amount", BASE | FREEFORM, QD_dev_input=[{"data": {"input": "1234"}}],
                             prompts={"21": ["01234"]})
        a = self.request("reqinput", term, o_inputtype="amount")
        self.assertAnswer(a, "SUCCESS", "Response received", term)
        self.assertEqual(a["o_input"], "12.34")
        # An amount typed in charged nothing: the terminal shows no approval.
        self.assertFalse(term.approval_shown(), term.tail(20))
        if FAKE:
            self.assertEqual([c["args"]["input_type"] for c in term.calls("QD_dev_input")], [4])
        else:
            self.assertEqual(term.asked("input"), 1, term.tail())

    @needs("prompts", "list")
    def test_reqinput_list_answers_the_index_and_needs_its_list(self):
        term = self.terminal("list", BASE | LIST, QD_dev_select_list=[{"data": {"idx": "1"}}], prompts={"35": ["02"]})
        a = self.request("reqinput", term, o_inputtype="List", o_message="Pick a size", o_inputlist="S|M|L")
        self.assertAnswer(a, "SUCCESS", "Response received", term)
        self.assertEqual(a["o_input"], "1")
        if FAKE:
            asked = term.calls("QD_dev_select_list")
            self.assertEqual(asked[0]["args"]["items"], ["S", "M", "L"])
            self.assertEqual(asked[0]["args"]["text"], "Pick a size")
        else:
            asked = term.asked_messages("list")
            self.assertEqual(len(asked), 1, term.tail())
            # A terminal may show the texts in its own letter case.
            self.assertTrue(all(item.upper() in asked[0].upper() for item in ("Pick a size", "S", "M", "L")), asked)
        b = self.request("reqinput", term, o_inputtype="list", o_message="Pick a size", o_inputlist="")
        self.assertAnswer(b, "INVALID_PARAM", "Missing param `o_inputlist`")

    def test_reqinput_email_on_the_dialog(self):
        term = self.terminal("email", BASE | FREEFORM)
        a = self.request("reqinput", term, o_inputtype="EMAIL", o_flags="guionly")
        self.assertAnswer(a, "INVALID_PARAM", "Input type only supported on device")
        self.assertEqual(self.inputs(term), 0)

    def test_reqinput_phone_on_the_dialog(self):
        # guionly takes the phone number at the dialog even with a terminal;
        # an empty number is a failure, not a success.
        term = self.terminal("phone", BASE | FREEFORM)
        a = self.request("reqinput", term, o_inputtype="phonenum", o_flags="guionly")
        self.assertAnswer(a, "FAILURE", "Phone number missing")
        self.assertNotIn("o_input", a)
        b = self.request("reqinput", term, o_inputtype="phonenum", o_flags="guionly")
        self.assertAnswer(b, "SUCCESS", "Response received")
        self.assertEqual(b["o_input"], "5551234567")
        # An entry holding ETX cannot be framed as it is: the answer keeps
        # its result, the value loses the byte, the log names only the key.
        c = self.request("reqinput", term, o_inputtype="phonenum", o_flags="guionly")
        self.assertAnswer(c, "SUCCESS", "Response received")
        self.assertEqual(c["o_input"], "555987")
        self.assertTrue(self.svc.wait_log("Answer value of key 'o_input' held the frame end byte (ETX)"),
                        self.svc.log_tail())
        self.assertNotIn("555\x03987", self.svc.log_text())
        with open(self.gui + ".calls.jsonl") as f:
            ops = [json.loads(line)["op"] for line in f if line.strip()]
        self.assertEqual(ops.count("o_gui_show_phone"), 3, ops)
        self.assertEqual(self.inputs(term), 0)

    def inputs(self, term):
        """How many entries the terminal asked the customer for."""
        if FAKE:
            return len(term.calls("QD_dev_input"))
        return term.asked("input")

    # ---- reqsignature ----

    @needs("signature")
    def test_reqsignature_with_and_without_signature(self):
        if FAKE:
            # A terminal without a pen (every RBA and UPP one has one).
            plain = self.terminal("nosig", BASE)
            a = self.request("reqsignature", plain)
            self.assertAnswer(a, "ACTION_NOT_SUPPORTED", "Device is not signature capable")
        term = self.terminal("sig", BASE | SIGNATURE, QD_dev_signature=[{"data": {"image": "SUkqAAgAAAA="}}],
                             signature=True)
        b = self.request("reqsignature", term)
        self.assertAnswer(b, "SUCCESS", "Signature returned", term)
        if FAKE:
            self.assertEqual(b["o_signature"], "SUkqAAgAAAA=")
        else:
            # The image drawn from the terminal's vectors.
            self.assertGreater(len(base64.b64decode(b["o_signature"])), 8, b)
            self.assertEqual(term.signature_asks(), 1, term.tail())

    # ---- stand-alone tip ----

    @needs("prompts")
    def test_reqinput_tip_is_a_percent_of_the_amount(self):
        # The first of the merchant's tips (15 %), on a form of an RBA or UPP terminal.
        term = self.terminal("tip", BASE | AMOUNTPROMPT, QD_dev_select_amount=[{"data": {"percent": "15"}}],
                             buttons=["0a"])
        a = self.request("reqinput", term, o_inputtype="tip", amount="10.01", username="tipper")
        if a.get("verbiage", "").startswith("Failure - Tip:") and not (FAKE and term.calls("QD_dev_select_amount")):
            # The tip percentages are part of the terminal's load data, which
            # only the device load gives it; until then the device library
            # refuses the selection before the terminal sees it.
            self.skipTest("the terminal has no load data: " + a["verbiage"])
        self.assertAnswer(a, "SUCCESS", "Response received", term)
        self.assertEqual(a["o_tip"], "1.50")
        if FAKE:
            asked = term.calls("QD_dev_select_amount")
            self.assertEqual(len(asked), 1, asked)
            self.assertEqual((asked[0]["args"]["list_type"], asked[0]["args"]["amount"]), (1, 1001))
        else:
            self.assertEqual(term.asked("tip"), 1, term.tail())



@unittest.skipUnless(HAVE_BINS and FAKE, "ordanel or payment_server is not built; the fake terminal's run only")
class PhoneOnTheRealDialog(unittest.TestCase):
    """reqinput's phone number on the real dialog, typed by the autopilot."""

    def test_reqinput_phone_on_the_real_dialog(self):
        dir = tempfile.mkdtemp(prefix="ordanel_prompts_dialog_")
        self.addCleanup(shutil.rmtree, dir, True)
        bench = Bench(dir)
        self.addCleanup(bench.close)
        ps = PaymentServer(dir, log=True)
        self.addCleanup(ps.stop)
        pilot = os.path.join(dir, "pilot.json")
        with open(pilot, "w") as f:
            json.dump({"phone": [[{"press": "ok"}], [{"type": {"phoneEdit": "(555) 123-4567"}}, {"press": "return"}]],
                       "shots": False}, f)
        svc = bench.service(env={"ORDANEL_GUI_AUTOPILOT": pilot}, dir=dir, sections={
            "payment_server": {"host": "127.0.0.1", "port": ps.port}, "standin": {"enabled": "no"}})
        self.addCleanup(svc.close, False)
        term = bench.terminal("phone", Scenario(fake={"capabilities": str(BASE | FREEFORM)}))
        req = dict(term.pairs(), o_action="reqinput", username="clerk", password="pw", o_inputtype="phonenum",
                   o_flags="guionly|delayresponse")
        a = ask(svc, req)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("FAILURE", "Phone number missing"), a)
        b = ask(svc, req)
        self.assertEqual((b.get("o_errorcode"), b.get("o_input")), ("SUCCESS", "5551234567"), b)


if __name__ == "__main__":
    main()
