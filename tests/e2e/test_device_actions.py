"""Terminals opened, answered and closed, end to end: a real ordanel with
scripted fake terminals (ORDANEL_FAKE_TERMINALS), a real payment_server for
the password check, and the service's SQLite file read by Python's sqlite3.

What a terminal saw is read from its <name>.calls.jsonl record; what the
service did with the handle (close or destroy) from its connection log."""

import json
import os
import shutil
import sqlite3
import tempfile
import threading
import unittest

from harness import BIN, PS_BIN, Ordanel, PaymentServer, main
from test_flows_quorvan import ask, db_path

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)

# A card reader without KEY, PRINT, BARCODEREAD and CASHDRAWER (for the
# refusal cases).
CAPS_NO_KEY = 0x1 | 0x2 | 0x4 | 0x8 | 0x40000 | 0x80000 | 0x200000


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class DeviceActions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_devices_")
        cls.scripts = os.path.join(cls.dir, "terminals")
        os.mkdir(cls.scripts)
        # User "nocard" may do all a sale needs but type cards.
        cls.ps = PaymentServer(cls.dir, log=True, scenario={"merchants": {"nocard": {
            "getperms": "username,obscure,trantypes,admintypes\r\nnocard,1,sale termload interacmac emvcomplete reversal void admin,chkpwd\r\n"}}})
        # The operator dialog is the headless stand-in, so "Verify - GUI"
        # always finds one (and claims it beside the terminal).
        cls.gui = os.path.join(cls.dir, "gui.json")
        with open(cls.gui, "w") as f:
            json.dump({}, f)
        env = {"ORDANEL_FAKE_TERMINALS": cls.scripts, "ORDANEL_FAKE_GUI": cls.gui}
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            cls.svc = Ordanel(dir=cls.dir, sections={"payment_server": {"host": "127.0.0.1", "port": cls.ps.port},
                                                     "standin": {"enabled": "no"}})
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v

    @classmethod
    def tearDownClass(cls):
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # ---- helpers ----

    def terminal(self, name, **script):
        script.setdefault("serial", "SN-" + name)
        with open(os.path.join(self.scripts, name + ".json"), "w") as f:
            json.dump(script, f)
        return name

    def calls(self, name):
        path = os.path.join(self.scripts, name + ".calls.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def ops(self, name):
        return [c["op"] for c in self.calls(name)]

    def request(self, o_action, name, **extra):
        req = {"o_action": o_action, "o_device": "HID:" + name, "o_devicetype": "fake", "username": "clerk",
               "password": "pw"}
        req.update(extra)
        # The answer waits for the end of the device's use ("Done with
        # device"), so what the terminal saw is complete once it is in.
        flags = [f for f in req.get("o_flags", "").split("|") if f]
        req["o_flags"] = "|".join(flags + ["delayresponse"])
        return ask(self.svc, req)

    def terminal_row(self, name):
        con = sqlite3.connect(db_path(self.dir), timeout=30)
        try:
            return con.execute('SELECT "last_open_ts", "next_dt_ts" FROM "terminal" WHERE "sid" = ?',
                               ("SN-%s:fake" % name,)).fetchone()
        finally:
            con.close()

    def set_row(self, name, column, value):
        con = sqlite3.connect(db_path(self.dir), timeout=30)
        try:
            con.execute('UPDATE "terminal" SET "%s" = ? WHERE "sid" = ?' % column, (value, "SN-%s:fake" % name))
            con.commit()
        finally:
            con.close()

    def ended(self, name, kind, count=1):
        """The log shows count closes ("C") or destroys ("D") of the handle
        (the log is written by its own thread: waited for, bounded)."""
        return self.svc.wait_log_count("DEVICE 'HID:%s:fake' CLOSE - %s" % (name, kind), count)

    # ---- deviceinfo, the open road and the terminal row ----

    def test_deviceinfo_then_already_open_with_persistdevice(self):
        name = self.terminal("info", model="M400", version="7.1")
        a = self.request("deviceinfo", name, o_flags="persistdevice")
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("SUCCESS", "Device info"), a)
        self.assertEqual(a["serialnum"], "SN-info")
        self.assertEqual(a["model"], "M400")
        self.assertIn("EMV", a["device_functionality"])
        self.assertTrue(a.get("o_version"))
        row = self.terminal_row(name)
        self.assertIsNotNone(row)
        self.assertGreater(row[0], 0)
        # Kept open and reset, not closed.
        self.assertIn("QD_dev_reset_state", self.ops(name))
        self.assertNotIn("QD_close", self.ops(name))

        self.set_row(name, "last_open_ts", 0)
        b = self.request("deviceinfo", name, o_flags="persistdevice")
        self.assertEqual(b["o_errorcode"], "SUCCESS", b)
        self.assertEqual(self.ops(name).count("QD_open"), 1, self.ops(name))
        self.assertGreater(self.terminal_row(name)[0], 0)

        # Without persistdevice the device is closed (and kept in the registry).
        c = self.request("deviceinfo", name)
        self.assertEqual(c["o_errorcode"], "SUCCESS", c)
        self.assertEqual(self.ops(name)[-1], "QD_close", self.ops(name))
        self.assertTrue(self.ended(name, "C"))

    def test_clock_is_set_once_a_day(self):
        name = self.terminal("clock")
        self.request("deviceinfo", name)
        self.assertEqual(self.ops(name).count("QD_dev_set_datetime"), 1)
        import time
        due = self.terminal_row(name)[1]
        self.assertGreaterEqual(due - int(time.time()), 86400 - 5)
        self.assertLessEqual(due - int(time.time()), 100800)
        self.request("deviceinfo", name)
        self.assertEqual(self.ops(name).count("QD_dev_set_datetime"), 1)
        self.set_row(name, "next_dt_ts", 1)
        self.request("deviceinfo", name)
        self.assertEqual(self.ops(name).count("QD_dev_set_datetime"), 2)

    def test_clock_not_supported_still_answers(self):
        name = self.terminal("noclock", QD_dev_set_datetime=[{"result": "FUNCNOTSUPPORTED"}])
        a = self.request("deviceinfo", name)
        self.assertEqual(a["o_errorcode"], "SUCCESS", a)

    def test_card_reader_without_serial_number_is_refused(self):
        # Terminals without a serial number would share one terminal row,
        # load state and keys: a card reader must name itself.
        reader = self.terminal("noserial", serial="   ")
        a = self.request("deviceinfo", reader)
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("DEVICE_ERROR", "No serial number found"), a)
        # A printer-only peripheral needs none.
        printer = self.terminal("plainprinter", serial="   ", capabilities=0x100000 | 0x40000)
        b = self.request("deviceinfo", printer)
        self.assertEqual(b["o_errorcode"], "SUCCESS", b)

    # ---- open failures ----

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
        gate = os.path.join(self.dir, "condition-read")
        name = self.terminal("busy", QD_dev_condition=[{"result": "SUCCESS", "wait_file": gate}])
        first = {}
        t = threading.Thread(target=lambda: first.update(self.request("devicecondition", name, o_id="busy-1")))
        t.start()
        try:
            self.assertTrue(self.svc.wait_log("[O_ID busy-1] Marking device 'HID:busy:fake' in use"))
            b = self.request("deviceinfo", name, o_id="busy-2")
        finally:
            open(gate, "w").close()
            t.join(60)
        self.assertEqual((b["o_errorcode"], b["verbiage"]),
                         ("DEVICE_INUSE", "Device is currently in use by another caller"), b)
        self.assertEqual(first.get("verbiage"), "Condition returned", first)

    # ---- refusals before the flow ----

    def test_refusals(self):
        nokey = self.terminal("nokey", capabilities=CAPS_NO_KEY)
        cases = [
            ("deviceprint", {"o_flags": "guionly", "o_text": "x"}, "INVALID_USE",
             "GUIONLY flag cannot be used with o_actions that require a device"),
            ("deviceinfo", {"o_flags": "key"}, "INVALID_PARAM", "o_devicetype provided does not support KEY entry"),
            ("deviceprint", {"o_text": "hello"}, "ACTION_NOT_SUPPORTED", "Device does not support printing"),
            ("readbarcode", {}, "ACTION_NOT_SUPPORTED", "Device is not barcode read capable"),
            ("opencashdrawer", {}, "ACTION_NOT_SUPPORTED", "Device is not cash drawer capable"),
        ]
        for action, extra, code, text in cases:
            with self.subTest(action=action, extra=extra):
                a = self.request(action, nokey, **extra)
                self.assertEqual((a["o_errorcode"], a["verbiage"]), (code, text), a)
        # A sale needs the merchant's card typing: checked once the terminal
        # is open, before anything is asked of it.
        reader = self.terminal("reader")
        a = self.request("txnrequest", reader, action="sale", amount="1.00", username="nocard")
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("INVALID_PARAM", "Missing cardtype permission"), a)
        self.assertNotIn("QD_dev_payment_start", self.ops(reader))

    # ---- the device actions ----

    def test_print(self):
        name = self.terminal("printer", QD_dev_print=[{"result": "SUCCESS", "data": {"printed_lines": "3"}}])
        a = self.request("deviceprint", name, o_text="RECEIPT")
        self.assertEqual((a["o_errorcode"], a["verbiage"], a.get("printed_lines")),
                         ("SUCCESS", "Receipt printed", "3"), a)
        self.assertEqual([c["args"]["text"] for c in self.calls(name) if c["op"] == "QD_dev_print"], ["RECEIPT"])
        # Every transaction plays the script from its start.
        name = self.terminal("nopaper", QD_dev_print=[{"result": "NOPAPER"}])
        b = self.request("deviceprint", name, o_text="RECEIPT")
        self.assertEqual((b["o_errorcode"], b["verbiage"]), ("NO_PAPER", "Could not print receipt - No paper"), b)
        shown = [c["args"].get("text") for c in self.calls(name) if c["op"] == "QD_dev_display_string"]
        self.assertIn("NO PAPER", shown)

    def test_failed_print_destroys_the_handle(self):
        name = self.terminal("jam", QD_dev_print=[{"result": "PAPERJAM", "error": "jammed"}])
        a = self.request("deviceprint", name, o_text="x", o_flags="persistdevice")
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("DEVICE_ERROR", "Failure - Print: (PAPERJAM) jammed"),
                         a)
        self.assertTrue(self.svc.wait_log("DEVICE 'HID:jam:fake' CLOSE - D"))
        self.assertNotIn("QD_dev_reset_state", self.ops(name))

    def test_condition_and_reboot(self):
        name = self.terminal("cond", QD_dev_condition=[{"result": "FUNCNOTSUPPORTED"}])
        a = self.request("devicecondition", name)
        self.assertEqual((a["o_errorcode"], a["verbiage"]), ("SUCCESS", "Condition returned"), a)
        b = self.request("devicereboot", name)
        self.assertEqual((b["o_errorcode"], b["verbiage"]), ("SUCCESS", "Reboot complete"), b)

    def test_upload_then_a_fresh_handle(self):
        name = self.terminal("upl", needs_reboot="yes")
        a = self.request("deviceupload", name, o_b64data="aGk=", o_filename="form.k3z", o_flags="persistdevice")
        self.assertEqual((a["o_errorcode"], a["verbiage"], a.get("o_needreboot")),
                         ("SUCCESS", "Data uploaded", "yes"), a)
        up = [c for c in self.calls(name) if c["op"] == "QD_dev_upload_file"]
        self.assertEqual((up[0]["args"]["size"], up[0]["args"]["name"]), (2, "form.k3z"))
        self.assertTrue(self.svc.wait_log("DEVICE 'HID:upl:fake' CLOSE - D"))
        opens = self.ops(name).count("QD_open")
        self.request("deviceinfo", name)
        self.assertEqual(self.ops(name).count("QD_open"), opens + 1)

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
                name = self.terminal("peri%d" % i, **{op: [step]})
                a = self.request(action, name)
                self.assertEqual((a["o_errorcode"], a["verbiage"]), (code, text), a)
                if code == "SUCCESS" and action == "readbarcode":
                    self.assertEqual(a["o_barcode"], "0123")


if __name__ == "__main__":
    main()
