"""Bluetooth terminals end to end through BlueZ: a private D-Bus daemon
with the simulated BlueZ (sim/bluez/bluez_sim.py) whose devices carry
bytes to termsim terminals, a real ordanel told to use that bus
(ORDANEL_BLUEZ_BUS) and the payment server.  An RBA terminal over the
Serial Port profile, NEO and CROS readers over BLE (writes and notifications
of their GATT characteristics), the device lists, the links that cannot be made and
a link lost in the middle of a sale; a receipt printed on a Bluetooth
printer and a barcode read from an Inateck scanner over BLE."""

import json
import os
import re
import shutil
import tempfile
import time
import unittest

from bluez import HAVE_BLUEZ_SIM, ProfileHolder, SimBluez
from harness import BIN, PS_BIN, TERMSIM, Ordanel, PaymentServer, Termsim, env_set, main
from terminals import CROS_KIND, NEO_KIND
from test_cancel_status import Held, until
from test_flows_quorvan import ask

HAVE_BINS = HAVE_BLUEZ_SIM and all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))

RBA = "00:11:22:33:44:01"
NEO = "00:11:22:33:44:02"
STRANGER = "00:11:22:33:44:03"
REFUSING = "00:11:22:33:44:04"
HELD = "00:11:22:33:44:05"
PRINTER = "00:11:22:33:44:06"
CROS = "00:11:22:33:44:07"
SCANNER = "00:11:22:33:44:08"
# A printer whose serial service is a maker's own, not the Serial Port.
OWN_PRINTER = "00:11:22:33:44:09"
SILENT = "00:11:22:33:44:0A"  # a paired reader that never answers a connect
# Dual-mode scanners (BR/EDR and LE, a public address): one paired the
# usual way, which bonds it over BR/EDR, one paired over LE.
DUAL = "00:11:22:33:44:0B"
DUAL_LE = "00:11:22:33:44:0C"
SLOW = "00:11:22:33:44:0D"  # a terminal whose customer takes a while to bring the card
# A single-mode LE reader whose link goes again before BlueZ opens its GATT
# channel, on every connect.
CUT_SHORT = "00:11:22:33:44:0E"
# A dual-mode terminal whose Bluetooth classic side does not answer its page
# (busy with another host); its LE side answers.
UNPAGED = "00:11:22:33:44:0F"
# The scanner SCANNER replaced: BlueZ still keeps it, as it keeps every LE
# device it once connected, though it is gone.
OLD_SCANNER = "00:11:22:33:44:00"
OWN_SERVICE = "a3c87500-8ed3-4bdf-8a39-a01bebede295"
SPP = "00001101-0000-1000-8000-00805f9b34fb"
# The NEO reader's GATT route.
NEO_SERVICE = "0783B03E-8535-B5A0-7140-A304D2495CB7"
NEO_WRITE = "0783B03E-8535-B5A0-7140-A304D2495CBA"
NEO_NOTIFY = "0783B03E-8535-B5A0-7140-A304D2495CB8"


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server, termsim or D-Bus is not built or installed")
class BluetoothRoads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_bt_")
        cls.bluez = cls.ps = cls.svc = None
        cls.terms = []
        try:
            cls.rba = cls.term("rba", None)
            cls.neo = cls.term("neo", dict(NEO_KIND.profile, link="stream"))
            # Its customer never brings a card: a sale waits on it.
            cls.held = cls.term("rba", {"cards": [{"kind": "none"}]})
            # Its customer brings the card 6 s after the card prompt.
            cls.slow = cls.term("rba", {"faults": {"23": {"delay_ms": 6000}}})
            cls.printer = cls.term("epson_esc", None)
            # Over BLE the reader frames as over Bluetooth classic.
            cls.cros = cls.term("cros", dict(CROS_KIND.profile))
            # A clerk scanning again every half second.
            cls.scanner = cls.term("inateck", {"scans": [{"text": "\n0123456789\r\n", "repeat_ms": 500}]})
            bus_dir = tempfile.mkdtemp(dir=cls.dir)
            # The readers are not paired: BlueZ knows them only while and
            # shortly after a discovery hears them, until they are connected.
            # An LE connect to a device that is gone fails after 7 s, past
            # the service's 5 s limit of one call.
            # A classic device's services are browsed for 3 s after the first
            # connect of each new link, during which a connect is refused as
            # busy.
            cls.bluez = SimBluez(bus_dir, {"temporary_timeout": 2, "le_connect_timeout": 7, "browse_s": 3, "devices": [
                {"address": RBA, "name": "iSC250", "paired": True, "serial": "127.0.0.1:" + cls.rba.first},
                {"address": NEO, "name": "VP5300", "rssi": -52,
                 "ble": {"target": "127.0.0.1:" + cls.neo.first, "service": NEO_SERVICE, "write": [NEO_WRITE],
                         "notify": NEO_NOTIFY, "mtu": 185}},
                {"address": STRANGER, "name": "Unpaired", "serial": "127.0.0.1:" + cls.rba.first},
                {"address": REFUSING, "name": "Refusing", "paired": True, "refuse": "key",
                 "serial": "127.0.0.1:" + cls.rba.first},
                {"address": HELD, "name": "iSC250 held", "paired": True, "serial": "127.0.0.1:" + cls.held.first},
                {"address": SLOW, "name": "iSC250 slow", "paired": True, "serial": "127.0.0.1:" + cls.slow.first},
                {"address": PRINTER, "name": "TM-P20", "paired": True,
                 "serial": "127.0.0.1:" + cls.printer.first},
                {"address": OWN_PRINTER, "name": "TM-P20 own", "paired": True,
                 "services": {OWN_SERVICE: "127.0.0.1:" + cls.printer.first}},
                {"address": SILENT, "name": "WisePad silent", "paired": True, "refuse": "timeout",
                 "ble": {"target": "127.0.0.1:" + cls.cros.first, "service": "FFA0", "write": ["FFA3"],
                         "notify": "FFA1"}},
                {"address": CROS, "name": "WisePad 2", "rssi": -60,
                 "ble": {"target": "127.0.0.1:" + cls.cros.first, "service": "FFA0", "write": ["FFA3"],
                         "notify": "FFA1", "mtu": 23}},
                {"address": SCANNER, "name": "BCST-70", "rssi": -70,
                 "ble": {"target": "127.0.0.1:" + cls.scanner.first, "service": "FEEA", "notify": "2AA1"}},
                {"address": OLD_SCANNER, "name": "BCST-70", "stored": True, "refuse": "absent",
                 "ble": {"target": "127.0.0.1:" + cls.scanner.first, "service": "FEEA", "notify": "2AA1"}},
                {"address": DUAL, "name": "BCST-D1", "paired": True, "dual": True,
                 "ble": {"target": "127.0.0.1:" + cls.scanner.first, "service": "FEEA", "notify": "2AA1"}},
                {"address": DUAL_LE, "name": "BCST-D2", "paired": True, "bonded": "le", "dual": True,
                 "ble": {"target": "127.0.0.1:" + cls.scanner.first, "service": "FEEA", "notify": "2AA1"}},
                {"address": CUT_SHORT, "name": "WisePad cut", "paired": True, "att_drop": 1000,
                 "ble": {"target": "127.0.0.1:" + cls.cros.first, "service": "FFA0", "write": ["FFA3"],
                         "notify": "FFA1"}},
                {"address": UNPAGED, "name": "iSC250 dual", "paired": True, "dual": True, "refuse": "page",
                 "serial": "127.0.0.1:" + cls.rba.first,
                 "ble": {"target": "127.0.0.1:" + cls.cros.first, "service": "FFA0", "write": ["FFA3"],
                         "notify": "FFA1"}}]})
            # The NEO reader takes configuration 2C, without PIN (see its kind).
            cls.ps = PaymentServer(cls.dir, log=True, scenario={"rules": list(NEO_KIND.server["rules"])})
            with env_set({"ORDANEL_BLUEZ_BUS": cls.bluez.address, "ORDANEL_BLUEZ_TIMEOUT_MS": "5000"}):
                # No shared secret: the device lists are asked as plain requests.
                cls.svc = Ordanel(dir=tempfile.mkdtemp(dir=cls.dir), sharedsecret=None,
                                  sections={"payment_server": {"host": "127.0.0.1", "port": cls.ps.port},
                                            "standin": {"enabled": "no"}})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def term(cls, kind, profile):
        t = Termsim(cls.dir, "ip", profile, kind=kind)
        cls.terms.append(t)
        if not t.first.isdigit():
            raise RuntimeError("termsim %s did not start: %s" % (kind, t.first))
        return t

    @classmethod
    def tearDownClass(cls):
        if cls.svc is not None:
            cls.svc.close(remove=False)
        if cls.ps is not None:
            cls.ps.stop()
        if cls.bluez is not None:
            cls.bluez.stop()
        for t in cls.terms:
            t.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def printed(self):
        """What the printer was sent."""
        return b"".join(bytes.fromhex(r["hex"]) for r in self.printer.records(raw=True)
                        if r.get("dir") == "rx" and "kind" not in r and "hex" in r)

    def request(self, o_action, device, devicetype, **extra):
        req = {"o_action": o_action, "o_device": device, "o_devicetype": devicetype,
               "username": "clerk", "password": "pw", "o_flags": "delayresponse"}
        req.update(extra)
        return ask(self.svc, req)

    def test_rba_chip_sale_over_the_serial_port_profile(self):
        before = len(self.ps.requests("sale"))
        a = self.request("txnrequest", "BT:" + RBA, "ingenico_rba", action="sale", amount="12.34")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(40)))
        sent = [r["request"] for r in self.ps.requests("sale")][before:]
        self.assertEqual(len(sent), 1, sent)
        self.assertTrue(sent[0].get("icc"), sent[0])
        # The receipt lines of the answer: a chip read with its cryptogram.
        self.assertEqual((a.get("rcpt_entry_mode"), a.get("rcpt_emv_actype")), ("C", "ARQC"), a)
        self.assertTrue(a.get("rcpt_emv_ac"), a)
        self.assertIn("ConnectProfile %s %s" % (RBA, SPP), self.bluez.log())

    def test_receipt_printed_on_a_bluetooth_printer(self):
        a = self.request("deviceprint", "BT:" + PRINTER, "epson_esc", o_text="THANK YOU")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Receipt printed"),
                         (a, self.svc.log_tail(30)))
        got = b"".join(bytes.fromhex(r["hex"]) for r in self.printer.records(raw=True)
                       if r.get("dir") == "rx" and "kind" not in r and "hex" in r)
        # The text, then five lines fed and the paper cut.
        self.assertIn(b"THANK YOU" + bytes.fromhex("1B 64 05 1D 56 01"), got)

    def test_two_receipts_printed_back_to_back_both_print(self):
        """The second print opens the printer while BlueZ still browses its
        services after the first one's connect, or still lets the first
        one's service go: it is refused as busy for a moment, and prints."""
        # A new link to the printer, whose services BlueZ browses after the
        # first print connected, whatever printed on it a moment ago.
        self.bluez.control("Drop", PRINTER)
        mark = len(self.bluez.log())
        for text in ("FIRST OF TWO", "SECOND OF TWO"):
            a = self.request("deviceprint", "BT:" + PRINTER, "epson_esc", o_text=text)
            self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Receipt printed"),
                             (a, self.svc.log_tail(30)))
            self.assertIn(text.encode(), self.printed())
        connects = [l for l in self.bluez.log()[mark:] if l == "ConnectProfile %s %s" % (PRINTER, SPP)]
        self.assertGreater(len(connects), 2, self.bluez.log()[mark:])

    def test_terminal_and_printer_on_one_lane(self):
        """An RBA terminal and a printer over the Serial Port at once: each
        link gets its own device's socket, whether opened one after the
        other (the terminal kept open) or at the same moment."""
        printed = self.printed

        def check(sale, receipt, text):
            self.assertEqual((sale.get("o_errorcode"), sale.get("code")), ("SUCCESS", "AUTH"),
                             (sale, self.svc.log_tail(40)))
            self.assertEqual((receipt.get("o_errorcode"), receipt.get("verbiage")), ("SUCCESS", "Receipt printed"),
                             (receipt, self.svc.log_tail(40)))
            self.assertIn(text.encode(), printed())

        # At the same moment: a sale on the terminal, a receipt on the printer
        # (neither uses the operator dialog, which one caller holds at a time).
        pairs = {"username": "clerk", "password": "pw", "o_flags": "delayresponse|deviceonly"}
        sale = Held(self.svc, dict(pairs, o_action="txnrequest", o_device="BT:" + RBA, o_devicetype="ingenico_rba",
                                   action="sale", amount="6.10"))
        receipt = Held(self.svc, dict(pairs, o_action="deviceprint", o_device="BT:" + PRINTER,
                                      o_devicetype="epson_esc", o_text="LANE TOGETHER"))
        sale.start()
        receipt.start()
        sale.join(60)
        receipt.join(60)
        check(sale.answer or {}, receipt.answer or {}, "LANE TOGETHER")
        # One after the other: the terminal stays open while the printer opens.
        a = self.request("txnrequest", "BT:" + RBA, "ingenico_rba", action="sale", amount="6.20",
                         o_flags="delayresponse|persistdevice")
        b = self.request("deviceprint", "BT:" + PRINTER, "epson_esc", o_text="LANE AFTER")
        c = self.request("txnrequest", "BT:" + RBA, "ingenico_rba", action="sale", amount="6.30")
        check(a, b, "LANE AFTER")
        self.assertEqual((c.get("o_errorcode"), c.get("code")), ("SUCCESS", "AUTH"), (c, self.svc.log_tail(40)))
        # No RBA message of the sales (STX, two digits, a dot) reached the printer.
        self.assertIsNone(re.search(rb"\x02\d\d\.", printed()))

    def test_printer_prints_again_after_bluetoothd_restarts(self):
        """bluetoothd killed (it releases nothing) and started again knows none
        of ordanel's profiles: the next Serial Port print works all the same,
        ordanel still running."""
        a = self.request("deviceprint", "BT:" + PRINTER, "epson_esc", o_text="BEFORE THE CRASH")
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, self.svc.log_tail(30)))
        self.bluez.kill()
        try:
            a = self.request("deviceprint", "BT:" + PRINTER, "epson_esc", o_text="WHILE AWAY")
            self.assertEqual(a.get("o_errorcode"), "DEVICE_ERROR", a)
            self.assertIn("org.bluez is not on the bus (is bluetoothd running?)",
                          json.dumps(a) + self.svc.log_tail(60), a)
        finally:
            self.bluez.restart()
        a = self.request("deviceprint", "BT:" + PRINTER, "epson_esc", o_text="AFTER THE RESTART")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Receipt printed"),
                         (a, self.svc.log_tail(30)))
        self.assertIn(b"AFTER THE RESTART", self.printed())
        self.assertNotIn(b"WHILE AWAY", self.printed())
        log = self.bluez.log()
        self.assertLess(log.index("RegisterProfile " + SPP), log.index("ConnectProfile %s %s" % (PRINTER, SPP)), log)

    def test_requests_right_after_bluetoothd_starts_wait_for_its_adapter(self):
        """bluetoothd owns org.bluez before it has set up its adapter, which
        shows up a moment later and is powered later still: a print and a
        scan asked right after it (re)started are served once it is there."""
        late = {"present": True, "setup_s": 1, "power_s": 0.5}
        cases = [("deviceprint", "BT:" + PRINTER, "epson_esc", {"o_text": "RIGHT AFTER"},
                  lambda a: (a.get("o_errorcode"), a.get("verbiage")) == ("SUCCESS", "Receipt printed")),
                 ("readbarcode", "BLE:" + SCANNER, "inateck", {},
                  lambda a: (a.get("o_errorcode"), a.get("o_barcode")) == ("SUCCESS", "0123456789"))]
        try:
            for action, device, devicetype, extra, served in cases:
                with self.subTest(device):
                    self.bluez.restart(adapter=late)
                    a = self.request(action, device, devicetype, **extra)
                    self.assertTrue(served(a), (a, self.svc.log_tail(40)))
        finally:
            self.bluez.restart()
        self.assertIn(b"RIGHT AFTER", self.printed())

    def test_dual_mode_reader_paired_over_br_edr_says_to_pair_it_over_le(self):
        """BlueZ connects a dual-mode reader over Bluetooth classic when it
        was paired that way, and finds no LE service there: the request
        says so and what to do; the same reader paired over LE scans."""
        a = self.request("readbarcode", "BLE:" + DUAL, "inateck")
        self.assertEqual(a.get("o_errorcode"), "DEVICE_ERROR", a)
        self.assertIn("Failed to connect via ble: Bluetooth LE: org.bluez connected %s over Bluetooth classic "
                      "(BR/EDR), where it offers no LE service" % DUAL, json.dumps(a) + self.svc.log_tail(60), a)
        self.assertIn("pair it over LE", json.dumps(a) + self.svc.log_tail(60), a)
        a = self.request("readbarcode", "BLE:" + DUAL_LE, "inateck")
        self.assertEqual((a.get("o_errorcode"), a.get("o_barcode")), ("SUCCESS", "0123456789"),
                         (a, self.svc.log_tail(30)))

    def test_the_service_a_location_names_is_connected(self):
        a = self.request("deviceprint", "BT:%s,%s" % (OWN_PRINTER, OWN_SERVICE.upper()), "epson_esc",
                         o_text="OWN SERVICE")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Receipt printed"),
                         (a, self.svc.log_tail(30)))
        self.assertIn("ConnectProfile %s %s" % (OWN_PRINTER, OWN_SERVICE), self.bluez.log())
        # A service the device does not offer, or one that carries no
        # serial stream, is refused before anything is connected.
        for location, why in (("BT:%s,%s" % (OWN_PRINTER, SPP), "offers no service " + SPP),
                              ("BT:%s,110A" % OWN_PRINTER, "not a serial (RFCOMM) service")):
            with self.subTest(location):
                a = self.request("deviceprint", location, "epson_esc", o_text="NEVER")
                self.assertEqual(a.get("o_errorcode"), "DEVICE_ERROR", a)
                self.assertIn(why, a.get("verbiage", ""), a)

    def test_neo_sale_over_ble(self):
        a = self.request("txnrequest", "BLE:" + NEO, "idtech_neo", action="sale", amount="3.00")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(40)))
        log = [l for l in self.bluez.log() if NEO_WRITE.lower() in l or NEO_NOTIFY.lower() in l]
        # Notifications were turned on before the first command went out,
        # every command went as writes with response, none over the MTU.
        self.assertEqual(log[0], "StartNotify " + NEO_NOTIFY.lower(), log[:3])
        writes = [l.split() for l in log if l.startswith("WriteValue")]
        self.assertEqual({w[1] for w in writes}, {NEO_WRITE.lower()}, writes)
        self.assertEqual({w[3] for w in writes}, {"request"}, writes)
        self.assertLessEqual(max(len(w[2]) // 2 for w in writes), 182, writes)
        self.assertTrue(any(m.startswith("0240") or m.startswith("6010")
                            for m in (NEO_KIND.message(x) for x in self.neo.received())))

    def test_cros_sale_over_ble(self):
        a = self.request("txnrequest", "BLE:" + CROS, "bbpos_cros", action="sale", amount="5.00")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(40)))
        log = self.bluez.log()
        # The handshake: notifications of FFA1 on, answered, then the
        # reader's init written to FFA3 in 20-byte writes with response.
        ffa1 = "StartNotify 0000ffa1-0000-1000-8000-00805f9b34fb"
        self.assertIn(ffa1, log)
        writes = [l.split() for l in log[log.index(ffa1):] if l.startswith("WriteValue 0000ffa3")]
        self.assertTrue(writes, log)
        self.assertEqual({w[3] for w in writes}, {"request"}, writes)
        self.assertLessEqual(max(len(w[2]) // 2 for w in writes), 20, writes)

    def test_barcode_read_from_the_inateck_scanner_over_ble(self):
        a = self.request("readbarcode", "BLE:" + SCANNER, "inateck")
        self.assertEqual((a.get("o_errorcode"), a.get("o_barcode")), ("SUCCESS", "0123456789"),
                         (a, self.svc.log_tail(30)))
        self.assertIn("StartNotify 00002aa1-0000-1000-8000-00805f9b34fb", self.bluez.log())

    def test_ble_reader_used_again_right_after_a_request(self):
        """The service closes a BLE device after each request, and BlueZ
        keeps the link up a while after: the next request at once (a
        second scan, a second sale) gets a link of its own."""
        for request in range(2):
            with self.subTest(request):
                a = self.request("readbarcode", "BLE:" + SCANNER, "inateck")
                self.assertEqual((a.get("o_errorcode"), a.get("o_barcode")), ("SUCCESS", "0123456789"),
                                 (a, self.svc.log_tail(30)))
        for amount in ("7.01", "7.02"):
            with self.subTest(amount):
                a = self.request("txnrequest", "BLE:" + CROS, "bbpos_cros", action="sale", amount=amount)
                self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"),
                                 (a, self.svc.log_tail(40)))

    def test_scanner_opened_by_the_service_it_offers(self):
        """BlueZ keeps the scanner this one replaced, which offers the same
        service and has the same name: an open by either takes the scanner
        heard now (discovered, as BlueZ has not heard either lately)."""
        for device in ("BLESRV:FEEA", "BLE:BCST-70"):
            with self.subTest(device):
                mark = len(self.bluez.log())
                a = self.request("readbarcode", device, "inateck")
                self.assertEqual((a.get("o_errorcode"), a.get("o_barcode")), ("SUCCESS", "0123456789"),
                                 (a, self.svc.log_tail(30)))
                log = self.bluez.log()[mark:]
                self.assertIn("SetDiscoveryFilter le" + (" 0000feea-0000-1000-8000-00805f9b34fb"
                                                         if device.startswith("BLESRV") else ""), log)
                self.assertIn("Connect " + SCANNER, log)
                self.assertNotIn("Connect " + OLD_SCANNER, log)

    def test_lists_show_the_paired_and_the_seen_devices(self):
        from test_devices import report
        rows = report(self.svc, "bluetoothlist")
        self.assertEqual(rows[0], ["name", "mac", "uuid"], rows)
        self.assertIn(["iSC250", RBA, "00001101-0000-1000-8000-00805F9B34FB"], rows)
        self.assertNotIn(STRANGER, [r[1] for r in rows[1:]], rows)
        rows = report(self.svc, "blelist", o_blelist="scan", timeout="1")
        self.assertEqual(rows[0], ["devicetype", "name", "identifier"], rows)
        self.assertIn(["idtech_neo", "VP5300", NEO], rows)
        self.assertIn(["bbpos_cros", "WisePad 2", CROS], rows)
        log = self.bluez.log()
        self.assertIn("SetDiscoveryFilter le", log)
        self.assertLess(log.index("StartDiscovery"), log.index("StopDiscovery"), log)

    def test_list_routes_answer_the_lists(self):
        from test_rest import Client
        client = Client(self.svc)

        def report(path):
            status, _, raw = client.call("GET", "/api/v1/device/list/" + path)
            self.assertEqual(status, 200, raw)
            answer = json.loads(raw)
            self.assertEqual(answer.get("code"), "SUCCESS", answer)
            return answer["report"]

        self.assertIn({"name": "iSC250", "mac": RBA, "uuid": SPP.upper()}, report("bluetooth?o_id=pos-1"))
        self.assertIn({"devicetype": "idtech_neo", "name": "NEO", "service": "1820"}, report("ble?o_id=pos-2"))
        seen = report("ble?o_id=pos-3&o_blelist=scan&timeout=1")
        self.assertIn({"devicetype": "bbpos_cros", "name": "WisePad 2", "identifier": CROS}, seen)

    def test_links_that_cannot_be_made_answer_with_why(self):
        cases = [
            ("BT:" + STRANGER, "ingenico_rba", "is not paired"),
            ("BT:00:11:22:33:44:99", "ingenico_rba", "no device 00:11:22:33:44:99 known to adapter hci0"),
            # bluetoothd 5.66 answers a lost pairing "br-connection-unknown".
            ("BT:" + REFUSING, "ingenico_rba",
             "Failed to connect via bluetooth: Bluetooth: %s could not be connected (br-connection-unknown) though "
             "it is paired with adapter hci0: it may have lost its pairing with this machine; remove it "
             "(bluetoothctl remove %s) and pair it again" % (REFUSING, REFUSING)),
            ("BLE:" + SILENT, "bbpos_cros", "Failed to connect via ble: Bluetooth LE: %s did not answer" % SILENT),
            # bluetoothd 5.66 answers an LE connect whose link went before the
            # GATT channel opened with a br- reason: a reader with no
            # Bluetooth classic side.
            ("BLE:" + CUT_SHORT, "bbpos_cros",
             "Failed to connect via ble: Bluetooth LE: the connect of %s was cut short (br-connection-canceled)"
             % CUT_SHORT),
            # Its connect takes longer than one call's limit, and has what is
            # left of the open's 20 s: bluetoothd's own answer is shown.
            ("BLE:" + OLD_SCANNER, "bbpos_cros",
             "Bluetooth LE: %s did not answer (le-connection-abort-by-local)" % OLD_SCANNER),
        ]
        for device, devicetype, why in cases:
            with self.subTest(device):
                before = len(self.ps.requests("sale"))
                a = self.request("txnrequest", device, devicetype, action="sale", amount="1.00")
                self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", a)
                self.assertIn(why, json.dumps(a) + self.svc.log_tail(60), a)
                self.assertEqual(len(self.ps.requests("sale")), before)

    def test_dual_mode_terminal_that_does_not_answer_its_page_is_not_left_connected_over_le(self):
        """bluetoothd 5.66 connects a dual-mode terminal whose page goes
        unanswered over LE instead, and answers the Serial Port connect
        with success and no socket: the sale fails at once saying so, and
        the LE link BlueZ made is ended."""
        start = time.monotonic()
        a = self.request("txnrequest", "BT:" + UNPAGED, "ingenico_rba", action="sale", amount="1.00")
        self.assertEqual(a.get("o_errorcode"), "DEVICE_ERROR", a)
        self.assertIn("Failed to connect via bluetooth: Bluetooth: %s did not answer over Bluetooth classic" % UNPAGED,
                      json.dumps(a) + self.svc.log_tail(60), a)
        self.assertLess(time.monotonic() - start, 10, a)
        self.assertIn("LeFallback " + UNPAGED, self.bluez.log())
        until(lambda: not self.bluez.connected(UNPAGED), "the LE link BlueZ made to go")
        self.assertIn("Disconnect " + UNPAGED, self.bluez.log())

    def test_link_lost_mid_sale_ends_it_with_a_device_error(self):
        held = Held(self.svc, {"o_action": "txnrequest", "action": "sale", "amount": "4.00", "o_id": "bt-drop",
                               "o_device": "BT:" + HELD, "o_devicetype": "ingenico_rba", "username": "clerk",
                               "password": "pw", "o_flags": "delayresponse"})
        sales = len(self.ps.requests("sale"))
        held.start()
        until(lambda: self.held.received("23."), "the card prompt")
        self.bluez.control("Drop", HELD)
        held.join(60)
        self.assertIsNotNone(held.answer, "no answer after the link dropped")
        self.assertEqual(held.answer.get("o_errorcode"), "DEVICE_ERROR", (held.answer, self.svc.log_tail(40)))
        self.assertEqual(len(self.ps.requests("sale")), sales)
        # The service still serves: a sale on another terminal goes through.
        a = self.request("txnrequest", "BT:" + RBA, "ingenico_rba", action="sale", amount="2.00")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(40)))

    def test_request_on_a_terminal_a_waiting_sale_holds_fails_at_once_and_the_sale_completes(self):
        """A sale waits for the card; a print naming the same terminal fails
        at once (its link is open already in this service), and lets go of
        nothing: the sale then completes."""
        flags = "delayresponse|deviceonly"
        sale = Held(self.svc, {"o_action": "txnrequest", "action": "sale", "amount": "4.50", "o_device": "BT:" + SLOW,
                               "o_devicetype": "ingenico_rba", "username": "clerk", "password": "pw",
                               "o_flags": flags})
        sale.start()
        until(lambda: self.slow.received("23."), "the card prompt")
        start = time.monotonic()
        a = self.request("deviceprint", "BT:" + SLOW, "epson_esc", o_text="NEVER", o_flags=flags)
        took = time.monotonic() - start
        self.assertEqual(a.get("o_errorcode"), "DEVICE_ERROR", a)
        self.assertIn("Bluetooth: %s is open already on another link of this program" % SLOW, json.dumps(a), a)
        self.assertLess(took, 4, a)
        sale.join(60)
        self.assertIsNotNone(sale.answer, "the sale was not answered")
        self.assertEqual((sale.answer.get("o_errorcode"), sale.answer.get("code")), ("SUCCESS", "AUTH"),
                         (sale.answer, self.svc.log_tail(40)))


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server, termsim or D-Bus is not built or installed")
class SerialProfileHeldByAnotherProgram(unittest.TestCase):
    """BlueZ refuses a registration of a UUID another program registered in
    the same spelling: while another program holds the Serial Port profile
    as this service writes it, a `BT:` open fails at once saying so; once it
    lets go, the printer prints."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_bt_held_")
        self.bluez = self.svc = self.holder = self.ps = None
        self.printer = Termsim(self.dir, "ip", None, kind="epson_esc")
        try:
            self.ps = PaymentServer(self.dir)
            self.bluez = SimBluez(tempfile.mkdtemp(dir=self.dir), {"devices": [
                {"address": PRINTER, "name": "TM-P20", "paired": True,
                 "serial": "127.0.0.1:" + self.printer.first}]})
            self.holder = ProfileHolder(self.bluez.address, SPP)
            with env_set({"ORDANEL_BLUEZ_BUS": self.bluez.address, "ORDANEL_BLUEZ_TIMEOUT_MS": "5000"}):
                self.svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir), sharedsecret=None,
                                   sections={"payment_server": {"host": "127.0.0.1", "port": self.ps.port},
                                             "standin": {"enabled": "no"}})
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        if self.svc is not None:
            self.svc.close(remove=False)
        if self.ps is not None:
            self.ps.stop()
        if self.holder is not None:
            self.holder.stop()
        if self.bluez is not None:
            self.bluez.stop()
        self.printer.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def print_receipt(self, text):
        return ask(self.svc, {"o_action": "deviceprint", "o_device": "BT:" + PRINTER, "o_devicetype": "epson_esc",
                              "o_text": text, "username": "clerk", "password": "pw", "o_flags": "delayresponse"})

    def test_open_fails_at_once_naming_the_holder(self):
        a = self.print_receipt("HELD")
        self.assertEqual(a.get("o_errorcode"), "DEVICE_ERROR", a)
        self.assertIn("the Serial Port profile (%s) is registered with BlueZ by another program" % SPP,
                      a.get("verbiage", ""), a)
        self.assertNotIn("ConnectProfile %s %s" % (PRINTER, SPP), self.bluez.log())
        self.holder.stop()
        a = self.print_receipt("LET GO")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Receipt printed"),
                         (a, self.svc.log_tail(30)))


if __name__ == "__main__":
    main()
