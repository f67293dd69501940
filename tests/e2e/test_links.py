"""Test links: ORDANEL_TEST_LINKS makes the service reach simulated terminals
where a device would be opened over USB HID, Bluetooth classic or an iOS
accessory.  Real ordanel, payment_server and termsim processes: a sale on
each kind of link, a far end that drops, the device lists, and the links
files that refuse start-up."""

import csv
import io
import json
import os
import shutil
import tempfile
import unittest

from harness import BIN, PS_BIN, TERMSIM, Ordanel, PaymentServer, Termsim, env_set, main
from test_cancel_status import Held, until
from test_dispatch import signed
from test_flows_quorvan import ask, ask_raw

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))
BT = "BT:00:11:22:33:44:55"
MFI = "MFI:com.ingenico.rba-terminal"
# The report size of the HID terminal (termsim's "hid" link carries whole
# reports of it, and the links file tells the service the same size, as a
# device's report descriptor would).
REPORT = 65


def write_links(path, links):
    with open(path, "w") as f:
        json.dump(links, f)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class LinkedTerminals(unittest.TestCase):
    """One service whose links file names a Bluetooth and an accessory
    terminal at start-up; the HID terminal is added to the file later."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_links_")
        cls.svc = cls.ps = None
        cls.terms = []
        try:
            cls.links = os.path.join(cls.dir, "links.json")
            cls.bt = cls.termsim()
            cls.mfi = cls.termsim()
            write_links(cls.links, {BT: {"tcp": "127.0.0.1:" + cls.bt.first},
                                    MFI: {"tcp": "127.0.0.1:" + cls.mfi.first}})
            cls.ps = PaymentServer(cls.dir, log=True)
            with env_set({"ORDANEL_TEST_LINKS": cls.links}):
                cls.svc = Ordanel(dir=tempfile.mkdtemp(dir=cls.dir),
                                  sections={"payment_server": {"host": "127.0.0.1", "port": cls.ps.port},
                                            "standin": {"enabled": "no"}})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.svc is not None:
            cls.svc.close(remove=False)
        if cls.ps is not None:
            cls.ps.stop()
        for t in cls.terms:
            t.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def termsim(cls, profile=None):
        t = Termsim(cls.dir, "ip", profile)
        cls.terms.append(t)
        return t

    def sale(self, device, amount="12.34", **extra):
        req = {"o_action": "txnrequest", "action": "sale", "amount": amount, "o_device": device,
               "o_devicetype": "ingenico_rba", "username": "clerk", "password": "pw", "o_flags": "delayresponse"}
        req.update(extra)
        return ask(self.svc, req)

    def assert_sale_on(self, device, term):
        a = self.sale(device)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"),
                         (device, a, self.svc.log_tail(40), term.records()[-12:]))
        for message in ("23.", "33.00.0000", "33.04.0000"):
            self.assertTrue(term.received(message), (device, message, term.received()[-12:]))

    def test_start_up_warns_of_the_test_bed(self):
        self.assertTrue(self.svc.wait_log("TEST BED: HID, Bluetooth and accessory devices reach the test links in "
                                          + self.links), self.svc.log_tail())

    def test_sale_over_bluetooth_and_accessory_links(self):
        for device, term in ((BT, self.bt), (MFI, self.mfi)):
            with self.subTest(device):
                self.assert_sale_on(device, term)

    def test_hid_terminal_added_after_start_up_sells_and_is_listed(self):
        term = self.termsim({"link": "hid", "report_size": REPORT})
        with open(self.links) as f:
            links = json.load(f)
        links["HID:"] = {"tcp": "127.0.0.1:" + term.first, "report_size": REPORT}
        write_links(self.links, links)
        self.assert_sale_on("HID:", term)
        rows = list(csv.reader(io.StringIO(ask_raw(self.svc, signed("e2e-secret", "hidlist")).decode())))
        self.assertIn(["UNKNOWN", "Unknown", "Unknown", "TEST LINK (tcp 127.0.0.1:%s)" % term.first, "", "HID:"],
                      rows, rows)

    def test_hid_terminal_with_64_byte_reports_opens_and_sells(self):
        # The driver frames its reports at the size the link gives.
        term = self.termsim({"link": "hid", "report_size": 64})
        device = "HID:R64"
        with open(self.links) as f:
            links = json.load(f)
        links[device] = {"tcp": "127.0.0.1:" + term.first, "report_size": 64}
        write_links(self.links, links)
        a = ask(self.svc, {"o_action": "deviceinfo", "o_device": device, "o_devicetype": "ingenico_rba",
                           "username": "clerk", "password": "pw", "o_flags": "delayresponse"})
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, self.svc.log_tail(30)))
        self.assertTrue(a.get("serialnum"), a)
        self.assert_sale_on(device, term)

    def test_far_end_dropping_is_the_devices_disconnect(self):
        term = self.termsim({"cards": [{"kind": "none"}]})
        device = "BT:00:11:22:33:44:66"
        with open(self.links) as f:
            links = json.load(f)
        links[device] = {"tcp": "127.0.0.1:" + term.first}
        write_links(self.links, links)
        held = Held(self.svc, {"o_action": "txnrequest", "action": "sale", "amount": "3.00", "o_device": device,
                               "o_devicetype": "ingenico_rba", "username": "clerk", "password": "pw",
                               "o_flags": "delayresponse"})
        held.start()
        until(lambda: term.received("23."), "the card request on the terminal")
        term.stop()
        held.join(60)
        self.assertIsNotNone(held.answer)
        self.assertEqual((held.answer.get("o_errorcode"), held.answer.get("verbiage")),
                         ("DEVICE_ERROR", "Failure - Payment: (Device unexpectedly disconnected) "
                                          "Device unexpectedly disconnected"), (held.answer, self.svc.log_tail()))


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class BadLinksFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_links_bad_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_bad_files_refuse_start_up_naming_the_key(self):
        cases = [
            ("not JSON", '{"HID:": ', "test links file "),
            ("BLE key", '{"BLE:AA:BB": {"tcp": "127.0.0.1:9"}}', 'key "BLE:AA:BB": Bluetooth LE stays on'),
            ("other prefix", '{"SER:/dev/ttyS0": {"pty": "/dev/pts/1"}}', 'key "SER:/dev/ttyS0": not a HID:'),
            ("value of another form", '{"BT:00:11": {"udp": "127.0.0.1:9"}}', 'key "BT:00:11": the value is neither'),
        ]
        for what, text, fault in cases:
            with self.subTest(what):
                path = os.path.join(self.dir, "links.json")
                with open(path, "w") as f:
                    f.write(text)
                with env_set({"ORDANEL_TEST_LINKS": path}):
                    svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir), wait=False)
                try:
                    self.assertEqual(svc.wait_exit(), 2, svc.output())
                    self.assertTrue(svc.wait_log("INIT FAILED: Cannot start: test links file %s: " % path),
                                    svc.log_tail())
                    self.assertIn(fault, svc.log_text())
                finally:
                    svc.close()


if __name__ == "__main__":
    main()
