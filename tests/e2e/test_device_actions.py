"""Terminals opened, answered and closed, end to end: a real ordanel with
terminals of the kind Q_TERMINAL names (see terminals.py), a real
payment_server for the password check, and the service's SQLite file read
by Python's sqlite3.

What a fake terminal saw is read from its <name>.calls.jsonl record, what
termsim's terminal was sent from its record; what the service did with the
handle (close or destroy) from its connection log."""

import json
import os
import shutil
import sqlite3
import tempfile
import time
import unittest

from harness import BIN, PS_BIN, PaymentServer, main
from terminals import FAKE, HAVE_TERMINAL, TERMINAL, Bench, Card, Scenario, needs, skip_unless_fake
from test_cancel_status import Held
from test_flows_quorvan import ask, db_path

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN) and HAVE_TERMINAL
# A card reader without KEY, PRINT, BARCODEREAD and CASHDRAWER (for the
# refusal cases).
CAPS_NO_KEY = 0x1 | 0x2 | 0x4 | 0x8 | 0x40000 | 0x80000 | 0x200000


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class DeviceActions(unittest.TestCase):
    mode = "ip"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_devices_")
        cls.bench = Bench(cls.dir, mode=cls.mode)
        # User "nocard" may do all a sale needs but type cards.
        cls.ps = PaymentServer(cls.dir, log=True, scenario={"merchants": {"nocard": {
            "getperms": "username,obscure,trantypes,admintypes\r\nnocard,1,sale termload interacmac emvcomplete reversal void admin,chkpwd\r\n"}}})
        # The operator dialog is the headless stand-in, so "Verify - GUI"
        # always finds one (and claims it beside the terminal).
        cls.gui = os.path.join(cls.dir, "gui.json")
        with open(cls.gui, "w") as f:
            json.dump({}, f)
        cls.svc = cls.bench.service(env={"ORDANEL_FAKE_GUI": cls.gui}, dir=cls.dir, sections={
            "payment_server": {"host": "127.0.0.1", "port": cls.ps.port}, "standin": {"enabled": "no"}})

    @classmethod
    def tearDownClass(cls):
        cls.bench.close()
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # ---- helpers ----

    def terminal(self, name, scenario=None, **script):
        """A terminal: fake, playing script; termsim's, playing scenario."""
        t = self.bench.terminal(name, scenario or Scenario(fake=script))
        if self.mode != "ser":
            # Serial terminals stay to the end of the class: a pty path
            # freed comes again for the next one, which the service would
            # take for the same line.
            self.addCleanup(t.close)
        t.log_from = len(self.svc.log_text())
        return t

    def ops(self, term):
        return [c["op"] for c in term.calls()]

    def request(self, o_action, term, **extra):
        req = dict(term.pairs(), o_action=o_action, username="clerk", password="pw")
        req.update(extra)
        # The answer waits for the end of the device's use ("Done with
        # device"), so what the terminal saw is complete once it is in.
        flags = [f for f in req.get("o_flags", "").split("|") if f]
        req["o_flags"] = "|".join(flags + ["delayresponse"])
        return ask(self.svc, req)

    def terminal_row(self, term):
        con = sqlite3.connect(db_path(self.dir), timeout=30)
        try:
            return con.execute('SELECT "last_open_ts", "next_dt_ts" FROM "terminal" WHERE "sid" = ?',
                               (term.sid,)).fetchone()
        finally:
            con.close()

    def set_row(self, term, column, value):
        con = sqlite3.connect(db_path(self.dir), timeout=30)
        try:
            con.execute('UPDATE "terminal" SET "%s" = ? WHERE "sid" = ?' % column, (value, term.sid))
            con.commit()
        finally:
            con.close()

    def ends(self, term, kind):
        """How many closes ("C") or destroys ("D") of the handle the log shows."""
        text = self.svc.log_text()[term.log_from:]
        return text.count("DEVICE '%s:%s' CLOSE - %s" % (term.device, term.devicetype, kind))

    def ended(self, term, kind, count=1):
        """The log shows count closes ("C") or destroys ("D") of the handle
        (the log is written by its own thread: waited for, bounded)."""
        deadline = time.time() + 20
        while self.ends(term, kind) < count:
            if time.time() > deadline:
                return False
            time.sleep(0.1)
        return True

    def clock_sets(self, term):
        """How many times the terminal's clock was set."""
        if FAKE:
            return self.ops(term).count("QD_dev_set_datetime")
        return term.asked("clock")

    # ---- deviceinfo, the open road and the terminal row ----

    def test_deviceinfo_then_already_open_with_persistdevice(self):
        term = self.terminal("info", model="M400", version="7.1")
        a = self.request("deviceinfo", term, o_flags="persistdevice")
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("SUCCESS", "Device info"), a)
        self.assertEqual(a["serialnum"], term.serial)
        self.assertEqual(a.get("model") if FAKE else a.get("device_model"), TERMINAL.model, a)
        self.assertIn("EMV", a["device_functionality"])
        self.assertTrue(a.get("o_version"))
        row = self.terminal_row(term)
        self.assertIsNotNone(row)
        self.assertGreater(row[0], 0)
        # Kept open and reset, not closed.
        if FAKE:
            self.assertIn("QD_dev_reset_state", self.ops(term))
            self.assertNotIn("QD_close", self.ops(term))
        self.assertEqual(self.ends(term, "C") + self.ends(term, "D"), 0, self.svc.log_tail())

        self.set_row(term, "last_open_ts", 0)
        b = self.request("deviceinfo", term, o_flags="persistdevice")
        self.assertEqual(b["o_errorcode"], "SUCCESS", b)
        if FAKE:
            self.assertEqual(self.ops(term).count("QD_open"), 1, self.ops(term))
        else:
            # The open identifies the terminal: once.
            self.assertEqual(term.asked("open"), 1, term.tail())
        self.assertGreater(self.terminal_row(term)[0], 0)

        # Without persistdevice the device is closed (and kept in the registry).
        c = self.request("deviceinfo", term)
        self.assertEqual(c["o_errorcode"], "SUCCESS", c)
        if FAKE:
            self.assertEqual(self.ops(term)[-1], "QD_close", self.ops(term))
        self.assertTrue(self.ended(term, "C"), self.svc.log_tail())

    @needs("clock")
    def test_clock_is_set_once_a_day(self):
        term = self.terminal("clock")
        self.request("deviceinfo", term)
        self.assertEqual(self.clock_sets(term), 1, term.tail())
        due = self.terminal_row(term)[1]
        self.assertGreaterEqual(due - int(time.time()), 86400 - 5)
        self.assertLessEqual(due - int(time.time()), 100800)
        self.request("deviceinfo", term)
        self.assertEqual(self.clock_sets(term), 1, term.tail())
        self.set_row(term, "next_dt_ts", 1)
        self.request("deviceinfo", term)
        self.assertEqual(self.clock_sets(term), 2, term.tail())

    @skip_unless_fake("a terminal whose clock cannot be set is scripted")
    def test_clock_not_supported_still_answers(self):
        term = self.terminal("noclock", QD_dev_set_datetime=[{"result": "FUNCNOTSUPPORTED"}])
        a = self.request("deviceinfo", term)
        self.assertEqual(a["o_errorcode"], "SUCCESS", a)

    def test_card_reader_without_serial_number_is_refused(self):
        # Terminals without a serial number would share one terminal row,
        # load state and keys: a card reader must name itself.
        reader = self.terminal("noserial", Scenario(fake={"serial": "   "}, profile=TERMINAL.no_serial))
        a = self.request("deviceinfo", reader)
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("DEVICE_ERROR", TERMINAL.no_serial_refusal),
                         (a, reader.tail()))
        if FAKE:
            # A printer-only peripheral needs none.
            printer = self.terminal("plainprinter", serial="   ", capabilities=0x100000 | 0x40000)
            b = self.request("deviceinfo", printer)
            self.assertEqual(b["o_errorcode"], "SUCCESS", b)

    # ---- open failures ----

    @skip_unless_fake("a terminal swapped at the open is scripted")
    def test_swapped_terminal_is_reopened_once(self):
        once = self.terminal("swap1", QD_open=[{"result": "DEVICE_SWAPPED"}])
        a = self.request("deviceinfo", once)
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("SUCCESS", "Device info"), a)
        self.assertEqual(a["serialnum"], "swap1-2")
        self.assertEqual(self.ops(once).count("QD_open"), 2)
        self.assertTrue(self.ended(once, "D"))

        twice = self.terminal("swap2", QD_open=[{"result": "DEVICE_SWAPPED"}, {"result": "DEVICE_SWAPPED"}])
        b = self.request("deviceinfo", twice)
        self.assertEqual(b["o_errorcode"], "DEVICE_ERROR", b)
        self.assertTrue(b["verbiage"].startswith("Could not open device r: (DEVICE_SWAPPED) "), b)

    def test_device_held_by_a_running_transaction_refuses_a_second_caller(self):
        if FAKE:
            gate = os.path.join(self.dir, "condition-read")
            term = self.terminal("busy", QD_dev_condition=[{"result": "SUCCESS", "wait_file": gate}])
            first = Held(self.svc, dict(term.pairs(), o_action="devicecondition", o_id="busy-1", username="clerk",
                                        password="pw", o_flags="delayresponse"))
            release = lambda: open(gate, "w").close()
        else:
            # A sale whose customer never comes holds the terminal until canceled.
            term = self.terminal("busy", Scenario(Card("none")))
            first = Held(self.svc, dict(term.pairs(), o_action="txnrequest", action="sale", amount="1.00",
                                        o_id="busy-1", username="clerk", password="pw", o_flags="delayresponse"))
            release = lambda: ask(self.svc, {"o_action": "cancel", "o_id": "busy-1", "username": "clerk",
                                             "password": "pw"})
        first.start()
        try:
            self.assertTrue(self.svc.wait_log("[O_ID busy-1] Marking device '%s:%s' in use"
                                              % (term.device, term.devicetype), 60), self.svc.log_tail())
            b = self.request("deviceinfo", term, o_id="busy-2")
        finally:
            release()
            first.join(60)
        self.assertEqual((b["o_errorcode"], b["verbiage"]),
                         ("DEVICE_INUSE", "Device is currently in use by another caller"), b)
        self.assertIsNotNone(first.answer)
        if FAKE:
            self.assertEqual(first.answer.get("verbiage"), "Condition returned", first.answer)
        else:
            self.assertEqual(first.answer.get("o_errorcode"), "CANCELED", first.answer)

    # ---- refusals before the flow ----

    def test_refusals(self):
        # The fake reader lacks KEY, PRINT, BARCODEREAD and CASHDRAWER; an
        # iSC250 or L5000 has no printer, scanner or drawer, and keys cards.
        nokey = self.terminal("nokey", capabilities=CAPS_NO_KEY)
        cases = [
            ("deviceprint", {"o_flags": "guionly", "o_text": "x"}, "INVALID_USE",
             "GUIONLY flag cannot be used with o_actions that require a device"),
            ("deviceprint", {"o_text": "hello"}, "ACTION_NOT_SUPPORTED", "Device does not support printing"),
            ("readbarcode", {}, "ACTION_NOT_SUPPORTED", "Device is not barcode read capable"),
            ("opencashdrawer", {}, "ACTION_NOT_SUPPORTED", "Device is not cash drawer capable"),
        ]
        if FAKE:
            cases.append(("deviceinfo", {"o_flags": "key"}, "INVALID_PARAM",
                          "o_devicetype provided does not support KEY entry"))
        for action, extra, code, text in cases:
            with self.subTest(action=action, extra=extra):
                a = self.request(action, nokey, **extra)
                self.assertEqual((a["o_errorcode"], a["verbiage"]), (code, text), a)
        # A sale needs the merchant's card typing: checked once the terminal
        # is open, before anything is asked of it.
        reader = self.terminal("reader")
        a = self.request("txnrequest", reader, action="sale", amount="1.00", username="nocard")
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("INVALID_PARAM", "Missing cardtype permission"), a)
        self.assertEqual(reader.card_reads(), 0, reader.tail())

    # ---- the device actions ----

    @skip_unless_fake("no simulated RBA or UPP model has a printer")
    def test_print(self):
        term = self.terminal("printer", QD_dev_print=[{"result": "SUCCESS", "data": {"printed_lines": "3"}}])
        a = self.request("deviceprint", term, o_text="RECEIPT")
        self.assertEqual((a["o_errorcode"], a["verbiage"], a.get("printed_lines")),
                         ("SUCCESS", "Receipt printed", "3"), a)
        self.assertEqual([c["args"]["text"] for c in term.calls("QD_dev_print")], ["RECEIPT"])
        # Every transaction plays the script from its start.
        term = self.terminal("nopaper", QD_dev_print=[{"result": "NOPAPER"}])
        b = self.request("deviceprint", term, o_text="RECEIPT")
        self.assertEqual((b["o_errorcode"], b["verbiage"]), ("NO_PAPER", "Could not print receipt - No paper"), b)
        self.assertIn("NO PAPER", term.shown())

    @skip_unless_fake("no simulated RBA or UPP model has a printer")
    def test_failed_print_destroys_the_handle(self):
        term = self.terminal("jam", QD_dev_print=[{"result": "PAPERJAM", "error": "jammed"}])
        a = self.request("deviceprint", term, o_text="x", o_flags="persistdevice")
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("DEVICE_ERROR", "Failure - Print: (PAPERJAM) jammed"),
                         a)
        self.assertTrue(self.ended(term, "D"))
        self.assertNotIn("QD_dev_reset_state", self.ops(term))

    @needs("reboot")
    def test_condition_and_reboot(self):
        term = self.terminal("cond", QD_dev_condition=[{"result": "FUNCNOTSUPPORTED"}])
        a = self.request("devicecondition", term)
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("SUCCESS", "Condition returned"), (a, term.tail()))
        b = self.request("devicereboot", term)
        self.assertEqual((b["o_errorcode"], b["verbiage"]), ("SUCCESS", "Reboot complete"), (b, term.tail()))
        if not FAKE:
            self.assertEqual(term.asked("reboot"), 1, term.tail())
            # Reached again after its reboot.
            c = self.request("deviceinfo", term)
            self.assertEqual(c["o_errorcode"], "SUCCESS", (c, term.tail()))

    @needs("upload")
    def test_upload_then_a_fresh_handle(self):
        term = self.terminal("upl", needs_reboot="yes")
        a = self.request("deviceupload", term, o_b64data="aGk=", o_filename="form.k3z", o_flags="persistdevice")
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("SUCCESS", "Data uploaded"), (a, term.tail()))
        if not FAKE:
            # The terminal keeps the file, two bytes.
            self.assertEqual(term.sim.state()["files"].get("/HOST/FORM.K3Z"), 2, term.tail())
            return
        # The fake terminal asks for a reboot after it: the handle is not kept.
        self.assertEqual(a.get("o_needreboot"), "yes", a)
        up = term.calls("QD_dev_upload_file")
        self.assertEqual((up[0]["args"]["size"], up[0]["args"]["name"]), (2, "form.k3z"))
        self.assertTrue(self.ended(term, "D"))
        opens = self.ops(term).count("QD_open")
        self.request("deviceinfo", term)
        self.assertEqual(self.ops(term).count("QD_open"), opens + 1)

    @skip_unless_fake("no simulated RBA or UPP model has a scanner or a cash drawer")
    def test_barcode_and_cash_drawer(self):
        cases = [
            ("readbarcode", "QD_dev_read_barcode", {"result": "SUCCESS", "data": {"barcode": "0123"}}, "SUCCESS",
             "Barcode returned"),
            ("readbarcode", "QD_dev_read_barcode", {"result": "TIMEOUT"}, "TIMEOUT", "Timeout while reading barcode"),
            ("readbarcode", "QD_dev_read_barcode", {"result": "CANCEL"}, "CANCELED", "Canceled"),
            ("readbarcode", "QD_dev_read_barcode", {"result": "GENERICFAIL", "error": "no scanner"}, "DEVICE_ERROR",
             "Failure - Barcode read: (GENERICFAIL) no scanner"),
            ("opencashdrawer", "QD_dev_cashdrawer_open", {"result": "SUCCESS"}, "SUCCESS", "Open"),
            ("opencashdrawer", "QD_dev_cashdrawer_open", {"result": "ALREADYOPEN"}, "SUCCESS", "Open"),
            ("opencashdrawer", "QD_dev_cashdrawer_open", {"result": "NOTOPEN"}, "DEVICE_ERROR",
             "Failed to open drawer"),
            ("opencashdrawer", "QD_dev_cashdrawer_open", {"result": "TIMEOUT"}, "TIMEOUT",
             "Timeout wiating for cash drawer open"),
        ]
        for i, (action, op, step, code, text) in enumerate(cases):
            with self.subTest(action=action, step=step):
                term = self.terminal("peri%d" % i, **{op: [step]})
                a = self.request(action, term)
                self.assertEqual((a["o_errorcode"], a["verbiage"]), (code, text), a)
                if code == "SUCCESS" and action == "readbarcode":
                    self.assertEqual(a["o_barcode"], "0123")


@unittest.skipUnless(HAVE_BINS and "ser" in TERMINAL.starts, "terminals on a serial line only, and the programs built")
class DeviceActionsOverSerial(DeviceActions):
    """The terminal reached over a serial line (a pseudo-terminal)."""

    mode = "ser"


for _name in [n for n in dir(DeviceActions) if n.startswith("test_")]:
    if _name not in ("test_deviceinfo_then_already_open_with_persistdevice", "test_condition_and_reboot"):
        setattr(DeviceActionsOverSerial, _name, None)


if __name__ == "__main__":
    main()
