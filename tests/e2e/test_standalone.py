"""A terminal that sells on its own, end to end: a real ordanel runs the
stand-alone loop on a scripted fake terminal against a real payment server.
The clerk's choices are the script's steps; what the terminal was shown and
printed is read back from the fake's call record, what was sold from the
payment server's request log.  A loop that cannot run is tried on termsim:
it ends, gives the terminal back and answers why, and the service goes on
answering and stops when told."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN, PS_BIN, TERMSIM, Ordanel, PaymentServer, Termsim, calls_of, main
from test_card_requests import BASE
from test_flows_quorvan import ask
from test_shutdown import serve_local

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
CONFIRM, FREEFORM, LIST, PRINT, KEY = 0x8000, 0x10000, 0x20000, 0x100000, 0x100
TILL = BASE | CONFIRM | FREEFORM | LIST | KEY
PRINTER = TILL | PRINT
SWIPE = {"data": {"card": "swipe"}}
# The clerk's last step: the terminal fails at the menu and the loop ends.
GONE = {"result": "GENERICFAIL", "error": "terminal gone"}
REFUNDS_ONLY = ("username,obscure,trantypes,admintypes\r\n"
                "refunder,1,\"return\",\"getperms merchinfo chkpwd termload\"\r\n")


def pick(i):
    return {"data": {"idx": str(i)}}


def amount(cents):
    return {"data": {"input": str(cents)}}


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Standalone(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_standalone_")
        cls.scripts = os.path.join(cls.dir, "terminals")
        os.mkdir(cls.scripts)
        cls.ps = PaymentServer(cls.dir, log=True,
                               scenario={"merchants": {"refunder": {"getperms": REFUNDS_ONLY}}})
        cls.svc = serve_local(cls.dir, cls.scripts, cls.ps.port,
                              deny_list={"master_command_allowlist": "127.0.0.1"})

    @classmethod
    def tearDownClass(cls):
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start(self, name, caps, steps, user="clerk"):
        script = {"serial": "SN-" + name, "capabilities": str(caps)}
        script.update(steps)
        with open(os.path.join(self.scripts, name + ".json"), "w") as f:
            json.dump(script, f)
        a = ask(self.svc, {"o_action": "standalone", "o_device": "HID:" + name, "o_devicetype": "fake",
                           "username": user, "password": "pw"})
        return a

    def calls(self, name, op=None):
        path = os.path.join(self.scripts, name + ".calls.jsonl")
        return calls_of(path, op)

    def run_until_gone(self, name, caps, steps, user="clerk"):
        """Starts the loop and waits until the scripted menus ran out."""
        a = self.start(name, caps, steps, user)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Stand alone started"), a)
        # The loop ends when a scripted step fails (the last menu, or a card
        # that could not be read); the terminal is released after that.
        self.assertTrue(self.svc.wait_log("(serial number 'SN-%s')" % name, 60), self.svc.log_tail())
        self.assertTrue(self.svc.wait_log("Marking device 'HID:%s:fake' NOT in use" % name, 30), self.svc.log_tail())
        return self.calls(name)

    def menus(self, calls):
        return [(c["args"].get("text"), c["args"].get("items")) for c in calls if c["op"] == "QD_dev_select_list"]

    def shown(self, calls):
        return [c["args"].get("text") for c in calls if c["op"] == "QD_dev_display_string"]

    def sales(self, before, action="sale"):
        return [r["request"] for r in self.ps.requests(action)][before:]

    def test_purchase_rounds_with_receipts_then_reprint_and_last_result_are_offered(self):
        name = "till1"
        before = len(self.ps.requests("sale"))
        # purchase with both copies, then a purchase without receipts (NONE)
        calls = self.run_until_gone(name, PRINTER, {
            "QD_dev_select_from_list": [pick(0), pick(0), pick(0), pick(3), GONE],
            "QD_dev_input": [amount(1234), amount(200)],
            "QD_dev_payment_start": [SWIPE, SWIPE]})
        menus = self.menus(calls)
        self.assertEqual(menus[0], ("SELECT ACTION", ["PURCHASE", "PURCHASE - KEYED", "REFUND", "BALANCE INQUIRY"]))
        self.assertEqual(menus[1], ("PRINT RECEIPT", ["MERCHANT/CUSTOMER", "MERCHANT", "CUSTOMER", "NONE"]))
        self.assertEqual(menus[2][1][-2:], ["LAST RESULT", "REPRINT RECEIPT"])
        sent = self.sales(before)
        self.assertEqual([r.get("amount") for r in sent], ["12.34", "2.00"], sent)
        self.assertEqual((sent[0].get("amount"), sent[0].get("nsf"), sent[0].get("laneid")), ("12.34", "yes", "ill1"))
        self.assertRegex(sent[0].get("ordernum", ""), r"^ill1-\d\d/\d\d-\d\d:\d\d$")
        # Both copies with the tear pause between them.
        self.assertEqual(len([c for c in calls if c["op"] == "QD_dev_print"]), 2)
        self.assertIn("TEAR", self.shown(calls))
        self.assertTrue(self.svc.wait_log("Could not select action"), self.svc.log_tail())

    def test_partial_approval_refused_is_reversed(self):
        name = "till2"
        before = len(self.ps.requests("reversal"))
        calls = self.run_until_gone(name, TILL, {
            "QD_dev_select_from_list": [pick(0), GONE],
            "QD_dev_input": [amount(510)],
            "QD_dev_payment_start": [SWIPE],
            "QD_dev_confirm": [{"data": {"confirmed": "no"}}]})
        asked = [c["args"].get("text") for c in calls if c["op"] == "QD_dev_confirm"]
        self.assertIn("ACCEPT PARTIAL AMOUNT? 5.00", asked)
        self.assertEqual(len(self.sales(before, "reversal")), 1, self.ps.requests("reversal"))

    def test_receipts_no_paper_then_none_and_last_result(self):
        name = "till3"
        calls = self.run_until_gone(name, PRINTER, {
            # purchase, merchant copy (no paper), customer copy, then the last
            # result, then an amount of 0.00, then gone
            "QD_dev_select_from_list": [pick(0), pick(1), pick(2), pick(4), pick(0), GONE],
            "QD_dev_input": [amount(1234), amount(0)],
            "QD_dev_payment_start": [SWIPE],
            "QD_dev_print": [{"result": "NOPAPER"}]})
        self.assertIn("NO PAPER", self.shown(calls))
        prints = [c for c in calls if c["op"] == "QD_dev_print"]
        self.assertEqual(len(prints), 2, prints)
        # One sale only: the last result is replayed, and 0.00 starts over.
        self.assertEqual(len([c for c in calls if c["op"] == "QD_dev_payment_start"]), 1)
        titles = [m[0] for m in self.menus(calls)]
        self.assertEqual(titles, ["SELECT ACTION", "PRINT RECEIPT", "PRINT RECEIPT", "SELECT ACTION", "SELECT ACTION",
                                  "SELECT ACTION"], titles)

    def test_keyed_purchase_and_refund_only_merchant(self):
        name = "till4"
        calls = self.run_until_gone(name, TILL, {
            "QD_dev_select_from_list": [pick(1), GONE],
            "QD_dev_input": [amount(200)]})
        self.assertTrue([c for c in calls if c["op"] == "QD_dev_keyed"], [c["op"] for c in calls])
        self.assertEqual([c for c in calls if c["op"] == "QD_dev_payment_start"], [])
        calls = self.run_until_gone("till5", TILL, {"QD_dev_select_from_list": [GONE]}, user="refunder")
        self.assertEqual(self.menus(calls)[0][1], ["REFUND"])

    def test_loop_at_its_menu_does_not_hold_a_settings_change(self):
        a = self.start("till7", TILL, {"QD_dev_select_from_list": [{"delay_ms": "60000"}]})
        self.assertEqual(a.get("verbiage"), "Stand alone started", a)
        m = ask(self.svc, {"o_action": "modifyconfig", "ordanel/guimode": "normal"})
        self.assertEqual((m.get("o_errorcode"), m.get("verbiage")), ("SUCCESS", "Configuration modified"), m)

    def test_terminal_without_list_ends_the_loop(self):
        a = self.start("till6", BASE | FREEFORM, {})
        self.assertEqual(a.get("verbiage"), "Stand alone started", a)
        self.assertTrue(self.svc.wait_log("Could not select action - Device cannot select from list"),
                        self.svc.log_tail())


# How long a stop may take with nothing running: the 15 s grace is not
# needed, and every wait of the tear-down is bounded (the README's stop).
STOP_BOUND = 60


@unittest.skipUnless(HAVE_BINS and os.path.exists(TERMSIM), "ordanel, payment_server or termsim is not built")
class StandaloneThatCannotRun(unittest.TestCase):
    """Unsigned loopback starts without credentials, as any program of the
    machine may send them, on a service whose event loop is one thread (a
    loop that held it would freeze every answer) and a payment server that
    checks credentials."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_standalone_fail_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ps = PaymentServer(self.dir, log=True,
                                scenario={"credentials": {"users": [{"username": "clerk", "password": "pw"}]}})
        self.addCleanup(self.ps.stop)
        self.svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir), sharedsecret=None, event_loop="single",
                           sections={"payment_server": {"host": "127.0.0.1", "port": self.ps.port},
                                     "standin": {"enabled": "no"}})
        self.addCleanup(self.svc.close, False)

    def stops_in_time(self):
        self.svc.proc.terminate()
        try:
            code = self.svc.proc.wait(STOP_BOUND)
        except subprocess.TimeoutExpired:
            self.svc.proc.kill()
            self.svc.proc.wait()
            self.fail("no stop within %d s of SIGTERM\n%s" % (STOP_BOUND, self.svc.log_tail()))
        self.assertEqual(code, 0, self.svc.log_tail())

    def test_a_terminal_that_cannot_be_opened_ends_the_start_and_the_service_goes_on(self):
        cases = [
            # a connection kind the type cannot use, for either Ingenico type
            ("TLS:127.0.0.1:9", "ingenico_rba"),
            ("HID:12345", "ingenico_upp"),
        ]
        for device, devicetype in cases:
            with self.subTest(device=device):
                a = ask(self.svc, {"o_action": "standalone", "o_device": device, "o_devicetype": devicetype,
                                   "username": "clerk", "password": "pw"}, timeout=30)
                self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                                 ("INVALID_USE", "Could not open device: does not support requested connectivity "
                                                 "type"), a)
                v = ask(self.svc, {"o_action": "version"}, timeout=30)
                self.assertEqual(v.get("o_errorcode"), "SUCCESS", v)
                self.assertTrue(self.svc.wait_log("Marking device '%s:%s' NOT in use" % (device, devicetype)),
                                self.svc.log_tail())
        self.stops_in_time()

    def test_a_start_with_credentials_missing_or_refused_never_takes_the_terminal(self):
        # Such starts, sent in a loop, kept the merchant's terminal from its
        # sales and its display showing BAD USER/PASS: they are answered
        # before the terminal is opened.
        term = Termsim(self.dir, "ip")
        self.addCleanup(term.stop)
        cases = [
            ({}, ("MISSING_PARAM", "Missing parameter: authenication data missing")),
            ({"username": "clerk"}, ("MISSING_PARAM", "Missing parameter: password, required with username")),
            ({"username": "clerk", "password": "wrong"}, ("QUORVAN_AUTH_ERROR", "Authentication failed")),
        ]
        for credentials, answer in cases:
            with self.subTest(credentials=credentials):
                a = ask(self.svc, dict(credentials, o_action="standalone", o_device=term.device,
                                       o_devicetype="ingenico_rba"), timeout=30)
                self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), answer, a)
        self.assertEqual(term.received(), [])
        self.assertNotIn("Marking device '%s:ingenico_rba' in use" % term.device, self.svc.log_text())
        # The terminal sells for the merchant as ever.
        sale = ask(self.svc, {"o_action": "txnrequest", "action": "sale", "amount": "1.00", "o_device": term.device,
                              "o_devicetype": "ingenico_rba", "username": "clerk", "password": "pw"}, timeout=60)
        self.assertEqual((sale.get("o_errorcode"), sale.get("code")), ("SUCCESS", "AUTH"),
                         (sale, self.svc.log_tail()))
        self.stops_in_time()

if __name__ == "__main__":
    main()
