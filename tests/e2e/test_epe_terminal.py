"""The road of an Equinox EPE terminal: a real ordanel and payment_server,
and termsim's EPE terminal over TCP.  The terminal's identity, a load that
leaves the payment server's load id in the terminal's EMV_CONF.XML, and a
print on a terminal out of paper."""

import os
import re
import unittest

from harness import BIN, PS_BIN, TERMSIM, main
from terminals import Road, EPE_KIND
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class EpeRoad(Road):
    prefix = "ordanel_epe_"
    kind = "epe"

    def request(self, o_action, term, **extra):
        req = {"o_action": o_action, "o_device": "IP:127.0.0.1:" + term.first, "o_devicetype": "equinox_epe",
               "username": "clerk", "password": "pw", "o_flags": "delayresponse"}
        req.update(extra)
        return ask(self.svc, req)

    def test_deviceinfo_names_the_terminal(self):
        term = self.terminal()
        a = self.request("deviceinfo", term)
        keys = ("device_manuf", "device_app", "device_model", "device_appver", "serialnum", "line_len")
        self.assertEqual({k: a.get(k) for k in keys},
                         {"device_manuf": "Equinox", "device_app": "Equinox Payment Engine",
                          "device_model": "LUXE6000 (prod)", "device_appver": "2.8.0", "serialnum": "EPE00001",
                          "line_len": "32"}, (a, self.svc.log_tail(30)))

    def test_deviceload_leaves_the_load_id_on_the_terminal(self):
        term = self.terminal()
        a = self.request("deviceload", term)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Device loaded successfully"),
                         (a, self.svc.log_tail(40)))
        self.assertTrue(a.get("id"), a)
        self.assertEqual(EPE_KIND.loads(term), 1, term.received()[-12:])
        held = EPE_KIND.held_loadid(term.state())
        self.assertTrue(held.startswith("72890"), held)

    def test_deviceprint_out_of_paper(self):
        term = self.terminal({"printer": "EPTR_REC_EMPTY"})
        a = self.request("deviceprint", term, o_text="RECEIPT")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("NO_PAPER", "Could not print receipt - No paper"),
                         (a, self.svc.log_tail(30)))
        ready = self.terminal()
        b = self.request("deviceprint", ready, o_text="RECEIPT")
        self.assertEqual(b.get("o_errorcode"), "SUCCESS", (b, self.svc.log_tail(30)))
        prints = [r for r in ready.records() if r["dir"] == "rx" and "epos/service.cgi" in r.get("data", "")]
        self.assertEqual(len(prints), 1)
        self.assertIn("<text>RECEIPT</text>", prints[0].get("body", ""))


if __name__ == "__main__":
    main()
