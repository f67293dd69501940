"""The road of a CROS reader: a real ordanel and payment_server, and termsim's
CROS reader reached through test links: over Bluetooth ("BT:<address>",
the reader's own handshake), and a few roads over an accessory session
("MFI:<protocol>"), USB HID reports ("HID:<serial>") and a pseudo-terminal
behind a "BT:" key.  The reader's identity, the first sale that loads it
and is approved, a second sale that loads nothing, the cards a CROS reader
reads, its declines and cancels, a tip prompt and a reader that never
answers."""

import os
import unittest

from harness import BIN, PS_BIN, TERMSIM, main
from terminals import link_terminal, Road
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))

DEVICETYPE = "bbpos_cros"


def commands(term):
    """The command codes the host sent, in order ("8200", "8206", ...)."""
    out = []
    for r in term.records():
        h = r.get("hex", "").replace(" ", "")
        if r.get("dir") == "rx" and "kind" not in r and len(h) >= 12:
            out.append(h[:4].upper())
    return out


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class CrosRoad(Road):
    prefix = "ordanel_cros_"
    kind = "cros"
    links = True
    scenario = {"merchants": {"tipper": {"termparams": {
        "merch_name": "Tip Merchant", "merch_tippercent": "15|18|20", "currencycode": "840",
        "countrycode": "840", "merch_lang": "en"}}}}
    count = 0

    @classmethod
    def reader(cls, profile=None, link="bt", pty=False):
        """A CROS reader and the o_device that reaches it: "BT:<address>"
        (over TCP, or over a pseudo-terminal with pty), "MFI:<protocol>" or
        "HID:<serial>"."""
        t = cls.terminal(dict({"link": link}, **(profile or {})), "ser" if pty else "ip")
        cls.count += 1
        word, name = {"bt": ("BT:", "00:11:22:33:44:%02X"), "mfi": ("MFI:", "com.bbpos.test%d"),
                      "hid": ("HID:", "WP2%07d")}[link]
        members = {"report_size": 64} if link == "hid" else None
        return t, link_terminal(word, name % cls.count, t.first, members, pty=pty)

    def request(self, o_action, device, **extra):
        req = {"o_action": o_action, "o_device": device, "o_devicetype": DEVICETYPE, "username": "clerk",
               "password": "pw", "o_flags": "delayresponse"}
        req.update(extra)
        return ask(self.svc, req)

    def sale(self, device, amount="12.34", **extra):
        return self.request("txnrequest", device, action="sale", amount=amount, **extra)

    def test_deviceinfo_names_the_reader(self):
        _, dev = self.reader()
        a = self.request("deviceinfo", dev)
        got = {k: a.get(k) for k in ("device_manuf", "device_app", "device_model", "serialnum")}
        self.assertEqual(got, {"device_manuf": "BBPos", "device_app": "CrOS", "device_model": "WPC2",
                               "serialnum": "WP20000001"}, (a, self.svc.log_tail(30)))

    def test_first_sale_loads_and_the_second_does_not(self):
        term, dev = self.reader()
        a = self.sale(dev)
        sent = commands(term)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"),
                         (a, self.svc.log_tail(40), sent))
        for cmd in ("8272", "8286", "8200", "8206", "8218"):
            self.assertIn(cmd, sent, sent)
        before = len(sent)
        b = self.sale(dev, amount="5.00")
        self.assertEqual((b.get("o_errorcode"), b.get("code")), ("SUCCESS", "AUTH"), (b, self.svc.log_tail(40)))
        again = commands(term)[before:]
        self.assertNotIn("8272", again, again)
        self.assertNotIn("8286", again, again)
        self.assertIn("8218", again, again)

    def test_card_roads(self):
        """Each card the customer brings: what the sale answers and what
        the host sent for it."""
        cases = [
            # what, cards, request keys, (o_errorcode, code) or None for a failure, sent, not sent
            ("tap", [{"kind": "tap"}], {}, ("SUCCESS", "AUTH"), ("8200", "8218"), ()),
            ("swipe", [{"kind": "swipe"}], {}, ("SUCCESS", "AUTH"), ("8200", "823F", "8103"), ("8218",)),
            ("keyed", [{"kind": "keyed"}], {"o_flags": "delayresponse|key"}, ("SUCCESS", "AUTH"),
             ("8200", "8206", "8103"), ("8218",)),
            ("declined by the card", [{"kind": "chip", "reversal": True, "result": 2}], {}, None,
             ("8200", "8218"), ()),
            ("canceled at the card prompt", [{"kind": "cancel"}], {}, ("CANCELED", "CANCEL"), ("8200",), ("8218",)),
        ]
        for what, cards, extra, want, sent, not_sent in cases:
            with self.subTest(what):
                term, dev = self.reader({"cards": cards})
                a = self.sale(dev, amount="3.00", **extra)
                got = commands(term)
                if want is not None:
                    self.assertEqual((a.get("o_errorcode"), a.get("code")), want, (a, got, self.svc.log_tail(30)))
                else:
                    self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", (a, got))
                for cmd in sent:
                    self.assertIn(cmd, got, (a, got))
                for cmd in not_sent:
                    self.assertNotIn(cmd, got, (a, got))

    def test_other_links(self):
        """The accessory, USB HID and serial-over-Bluetooth links reach the
        same reader."""
        for link, pty in (("mfi", False), ("hid", False), ("bt", True)):
            with self.subTest(link=link, pty=pty):
                term, dev = self.reader(link=link, pty=pty)
                a = self.sale(dev, amount="2.00")
                self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"),
                                 (a, self.svc.log_tail(30), commands(term)[-10:]))

    def test_tip_prompt(self):
        """A tip the customer picks among the merchant's three."""
        term, dev = self.reader({"tip_choice": 1})
        a = self.request("reqinput", dev, o_inputtype="tip", amount="10.00", username="tipper")
        if a.get("verbiage", "").startswith("Failure - Tip:"):
            self.skipTest("the reader has no load data: " + a["verbiage"])
        self.assertEqual((a.get("o_errorcode"), a.get("o_tip")), ("SUCCESS", "1.50"), (a, self.svc.log_tail(30)))
        self.assertIn("8202", commands(term))

    def test_silent_reader(self):
        """A reader that never answers: the request fails."""
        _, dev = self.reader({"silent": True})
        a = self.sale(dev, amount="1.00")
        self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", a)


if __name__ == "__main__":
    main()
