"""The roads of the printers and scanners that the device-action suite
(test_device_actions on the kinds epson_esc, star_line, seiko,
generic_barcode and inateck) does not take: a real ordanel and
payment_server, and termsim's printers and scanners.  What the printer was
sent is read byte for byte from termsim's record: a print's text and its
feed and cut (over TCP and a pseudo-terminal), the drawer pulse; the models that lack a printer, a drawer or
a reader refuse the action; a scanner's barcode behind a stray line end
over TCP and a pseudo-terminal; and the Bluetooth and accessory roads
through the test links ("BT:<address>", "MFI:<protocol>")."""

import os
import unittest

from harness import BIN, PS_BIN, TERMSIM, Termsim, main
from terminals import Road, link_terminal
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))

# Feed five lines and cut: what follows a print's text on an Epson printer.
EPSON_TRAILER = bytes.fromhex("1B 64 05 1D 56 01")
# The scan the scanners play in this file: a stray line end (left by the
# CR LF of a scan before), then the barcode; again every half second, as a
# clerk scans again (a scan that comes while the service still opens the
# scanner is dropped with the open).
SCAN = {"scans": [{"text": "\n0123456789\r\n", "repeat_ms": 500}]}


def received_bytes(term):
    """Every byte the host sent the device, in order."""
    return b"".join(bytes.fromhex(r["hex"]) for r in term.records(raw=True)
                    if r.get("dir") == "rx" and "kind" not in r and "hex" in r)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class PrinterRoad(Road):
    prefix = "ordanel_printers_"
    links = True
    count = 0

    @classmethod
    def device(cls, kind, profile=None, mode="ip"):
        """termsim's printer or scanner of kind, stopped when the class ends."""
        t = Termsim(cls.dir, mode, profile, kind=kind)
        cls.terms.append(t)
        return t

    @classmethod
    def linked(cls, kind, word, profile=None):
        """A device of kind behind a test link: its o_device, "BT:<address>"
        or "MFI:<protocol>"."""
        t = cls.device(kind, profile)
        cls.count += 1
        name = {"BT:": "00:11:22:33:55:%02X", "MFI:": "com.epson.escpos%d"}[word] % cls.count
        return t, link_terminal(word, name, t.first)

    def request(self, o_action, device, devicetype, **extra):
        req = {"o_action": o_action, "o_device": device, "o_devicetype": devicetype, "username": "clerk",
               "password": "pw", "o_flags": "delayresponse"}
        req.update(extra)
        return ask(self.svc, req)

    def answer(self, a):
        return a.get("o_errorcode"), a.get("verbiage")

    # ---- printing ----

    def test_an_epson_prints_the_text_then_feeds_and_cuts(self):
        for mode in ("ip", "ser"):
            with self.subTest(mode=mode):
                term = self.device("epson_esc", mode=mode)
                a = self.request("deviceprint", term.device, "epson_esc", o_text="THANK YOU")
                self.assertEqual(self.answer(a), ("SUCCESS", "Receipt printed"), (a, self.svc.log_tail(30)))
                self.assertIn(b"THANK YOU" + EPSON_TRAILER, received_bytes(term))

    def test_a_printer_without_paper_or_a_print_head_refuses(self):
        cases = [
            ("epson_esc", {"paper": "out_after_print"}, "NO_PAPER", "Could not print receipt - No paper"),
            # A TSP100III prints only what its own driver sends it.
            ("star_line", {"firmware": "TSP100IIIW (STR_T-001) Ver1.1"}, "ACTION_NOT_SUPPORTED",
             "Device does not support printing"),
        ]
        for kind, profile, code, text in cases:
            with self.subTest(kind=kind, profile=profile):
                term = self.device(kind, profile)
                a = self.request("deviceprint", term.device, kind, o_text="RECEIPT")
                self.assertEqual(self.answer(a), (code, text), (a, self.svc.log_tail(30)))

    # ---- condition and cash drawer ----

    def test_condition_names_the_printer_and_the_drawer(self):
        for profile, printer in (({}, "idle"), ({"cover": True}, "cover_open")):
            with self.subTest(profile=profile):
                term = self.device("epson_esc", profile)
                a = self.request("devicecondition", term.device, "epson_esc")
                self.assertEqual(self.answer(a), ("SUCCESS", "Condition returned"), a)
                self.assertEqual((a.get("printer"), a.get("cashdrawer")), (printer, "closed"), a)

    def test_the_drawer_opens_on_its_pulse(self):
        for kind, pulse in (("epson_esc", "10 14 01 00 02"), ("star_line", "07")):
            with self.subTest(kind=kind):
                term = self.device(kind)
                a = self.request("opencashdrawer", term.device, kind)
                self.assertEqual(self.answer(a), ("SUCCESS", "Open"), (a, self.svc.log_tail(30)))
                self.assertIn(bytes.fromhex(pulse), received_bytes(term))
                self.assertEqual(term.state()["drawer"], "open")

    def test_a_stuck_drawer_fails_and_a_handheld_has_none(self):
        term = self.device("epson_esc", {"drawer": "stuck"})
        a = self.request("opencashdrawer", term.device, "epson_esc")
        self.assertEqual(self.answer(a), ("DEVICE_ERROR", "Failed to open drawer"), a)
        term = self.device("star_line", {"firmware": "SM-S230i Ver1.0"})
        b = self.request("opencashdrawer", term.device, "star_line")
        self.assertEqual(self.answer(b), ("ACTION_NOT_SUPPORTED", "Device is not cash drawer capable"), b)

    # ---- barcodes ----

    def test_a_scanner_behind_a_stray_line_end_over_tcp_and_a_pty(self):
        for mode in ("ip", "ser"):
            with self.subTest(mode=mode):
                term = self.device("generic_barcode", SCAN, mode)
                a = self.request("readbarcode", term.device, "generic_barcode")
                self.assertEqual(self.answer(a), ("SUCCESS", "Barcode returned"), (a, self.svc.log_tail(30)))
                self.assertEqual(a.get("o_barcode"), "0123456789", a)

    def test_an_mpop_reads_its_reader_and_an_epson_has_none(self):
        term = self.device("star_line", {"firmware": "POP10 (STR-001) Ver1.0",
                                         "reader": {"connected": True, "barcodes": ["4006381333931"]}})
        a = self.request("readbarcode", term.device, "star_line")
        self.assertEqual(self.answer(a), ("SUCCESS", "Barcode returned"), (a, self.svc.log_tail(30)))
        self.assertEqual(a.get("o_barcode"), "4006381333931", a)
        term = self.device("epson_esc")
        b = self.request("readbarcode", term.device, "epson_esc")
        self.assertEqual(self.answer(b), ("ACTION_NOT_SUPPORTED", "Device is not barcode read capable"), b)

    # ---- through the test links ----

    def test_prints_over_bluetooth_and_an_accessory_session_and_a_scan_over_bluetooth(self):
        for word in ("BT:", "MFI:"):
            with self.subTest(word=word):
                term, dev = self.linked("epson_esc", word)
                a = self.request("deviceprint", dev, "epson_esc", o_text="LINKED")
                self.assertEqual(self.answer(a), ("SUCCESS", "Receipt printed"), (a, self.svc.log_tail(30)))
                self.assertIn(b"LINKED" + EPSON_TRAILER, received_bytes(term))
        term, dev = self.linked("generic_barcode", "BT:", SCAN)
        a = self.request("readbarcode", dev, "generic_barcode")
        self.assertEqual((self.answer(a), a.get("o_barcode")), (("SUCCESS", "Barcode returned"), "0123456789"),
                         (a, self.svc.log_tail(30)))


if __name__ == "__main__":
    main()
