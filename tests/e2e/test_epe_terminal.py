"""The road of an Equinox EPE terminal: a real ordanel and payment_server,
and termsim's EPE terminal over TCP, over TLS and connected in over EPEMUX.
The terminal's identity, a load that leaves the payment server's load id in
the terminal's EMV_CONF.XML, a print on a terminal out of paper, the first
sale that loads and a second that does not, the cards a customer brings,
a tip typed in, a signature, a cancel at the card prompt, a terminal
that never answers, and a terminal connected in that comes back after a
restart and after a modifyconfig."""

import html
import os
import re
import shutil
import tempfile
import threading
import time
import unittest

from harness import BIN, PS_BIN, TERMSIM, Ordanel, PaymentServer, Termsim, free_port, main, shared_keys
from terminals import Road, EPE_KIND
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))


def posted(term, path):
    """The variables of each POST to path ("payment/start", ...), in order."""
    out = []
    for r in term.records():
        if r["dir"] == "rx" and EPE_KIND.message(r.get("data", "")) == path:
            out.append({k: html.unescape(v) for k, v in re.findall(r'<set id="(.*?)">(.*?)</set>', r.get("body", ""))})
    return out


def paths(term):
    """The paths the host asked, without their queries."""
    return [EPE_KIND.message(m).split("?", 1)[0] for m in term.received()]


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class EpeRoad(Road):
    prefix = "ordanel_epe_"
    kind = "epe"
    # A merchant that offers tips.
    scenario = {"merchants": {"tipper": {"termparams": {
        "merch_name": "Tip Merchant", "merch_tippercent": "15|18|20|other", "currencycode": "840", "countrycode": "840",
        "merch_lang": "en"}}}}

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

    def test_first_sale_loads_and_the_second_does_not(self):
        term = self.terminal()
        a = self.sale(term)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(40)))
        self.assertEqual(EPE_KIND.loads(term), 1)
        # The terminal's own card: a contact chip that goes online, then the
        # host's approval handed to it.
        self.assertEqual([s.get("Emv.Tag.9F02") for s in posted(term, "payment/start")], ["000000001234"])
        self.assertEqual([c.get("Emv.Tag.EQ11") for c in posted(term, "payment/complete")], ["00"])
        b = self.sale(term, amount="5.00")
        self.assertEqual((b.get("o_errorcode"), b.get("code")), ("SUCCESS", "AUTH"), (b, self.svc.log_tail(40)))
        self.assertEqual(EPE_KIND.loads(term), 1)
        self.assertEqual(len(posted(term, "payment/complete")), 2)
        # What it was loaded with stays (state() stops it).
        self.assertTrue(EPE_KIND.held_loadid(term.state()).startswith("72890"))

    def test_card_roads(self):
        """Each card on a terminal: what the sale answers, what it was asked."""
        keyed = {"kind": "keyed", "pan": "4111111111111111", "exp": "2712", "cvv": "737", "zip": "30301"}
        cases = [
            ("tap", {"kind": "tap"}, {}, "AUTH", ("payment/start",), ("payment/complete",)),
            ("swipe", {"kind": "swipe", "pan": "4111111111111111", "exp": "2712"}, {}, "AUTH", ("payment/start",),
             ("payment/complete",)),
            ("keyed with ZIP", keyed, {"o_flags": "delayresponse|key|cvv|avs"}, "AUTH",
             ("payment/expd", "payment/cvv", "page/show"), ()),
            ("pin", {"kind": "chip", "cvm": "pin"}, {}, "AUTH", ("payment/complete",), ()),
            ("offline decline", {"kind": "chip", "outcome": "D"}, {}, None, ("payment/remove",), ("payment/complete",)),
            ("cancel", {"kind": "cancel"}, {}, None, ("payment/start",), ("payment/complete",)),
        ]
        for name, card, extra, code, sent, not_sent in cases:
            with self.subTest(name):
                before = len(self.ps.requests("sale"))
                term = self.terminal({"cards": [card]})
                a = self.sale(term, amount="3.00", **extra)
                asked = paths(term)
                if code is not None:
                    self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", code), (a, asked[-20:]))
                else:
                    self.assertNotEqual(a.get("code"), "AUTH", (a, asked[-20:]))
                for c in sent:
                    self.assertIn(c, asked, (a, asked[-20:]))
                for c in not_sent:
                    self.assertNotIn(c, asked, (a, asked[-20:]))
                sales = [r["request"] for r in self.ps.requests("sale")][before:]
                if name == "keyed with ZIP":
                    self.assertEqual(posted(term, "payment/start")[-1].get("ManualEntry.Enabled"), "1")
                    self.assertEqual([(s.get("zip"), bool(s.get("cv"))) for s in sales], [("30301", True)], sales)
                if name == "pin":
                    self.assertTrue(sales and sales[0].get("pin") and sales[0].get("ksn"), sales)
                if name in ("offline decline", "cancel"):
                    self.assertEqual(sales, [])

    def test_tip_typed_in_and_signature(self):
        # Other (amount) from the tip menu, then 1.50 typed; a swiped card
        # signs for its sale.
        term = self.terminal({"answers": ["5", "1.50"], "cards": [{"kind": "swipe"}]})
        before = len(self.ps.requests("sale"))
        a = self.sale(term, amount="10.00", username="tipper")
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, paths(term)[-20:]))
        sent = [r["request"] for r in self.ps.requests("sale")][before:]
        self.assertEqual([(s.get("amount"), s.get("examount")) for s in sent], [("11.50", "1.50")], sent)
        shown = [EPE_KIND.message(m) for m in term.received("GET /cgi-bin/page/show")]
        self.assertEqual([m.rsplit("_", 1)[-1] for m in shown if m.endswith(("Menu.html", "VariableNumber.html"))],
                         ["Menu.html", "VariableNumber.html"], shown)
        self.assertIn("payment/signature", paths(term))

    def test_a_cancel_stops_the_card_read(self):
        term = self.terminal({"cards": [{"kind": "none"}]})
        answer = {}
        held = threading.Thread(target=lambda: answer.update(self.sale(term, o_id="epe-held")), daemon=True)
        held.start()
        deadline = time.time() + 60
        while time.time() < deadline and "payment/event" not in paths(term):
            time.sleep(0.05)
        self.assertIn("payment/event", paths(term), "the card read never began")
        c = ask(self.svc, {"o_action": "cancel", "o_id": "epe-held", "username": "clerk", "password": "pw"})
        self.assertEqual(c.get("o_errorcode"), "SUCCESS", c)
        held.join(60)
        self.assertEqual(answer.get("o_errorcode"), "CANCELED", answer)
        self.assertIn("payment/clear", paths(term)[paths(term).index("payment/start"):])

    def test_a_silent_terminal_times_the_sale_out(self):
        """A terminal that stops answering once the host approved: the
        completion's reply wait runs out, the sale ends TIMEOUT, the approval
        is reversed, and the terminal is told to drop the transaction."""
        term = self.terminal({"faults": {"payment/complete": {"silent": True}}})
        before = len(self.ps.requests())
        # The driver waits a minute for the reply (a wait no request can
        # shorten): the client waits longer.
        a = ask(self.svc, {"o_action": "txnrequest", "action": "sale", "amount": "4.00", "o_device": term.device,
                           "o_devicetype": EPE_KIND.devicetype, "username": "clerk", "password": "pw",
                           "o_flags": "delayresponse"}, timeout=300)
        asked = paths(term)
        self.assertEqual(a.get("o_errorcode"), "TIMEOUT", (a, asked[-20:]))
        payments = [r["action"] for r in self.ps.requests()[before:] if r["action"] not in ("chkpwd", "admin", "termload")]
        self.assertEqual(payments, ["sale", "reversal"], a)
        self.assertIn("payment/clear", asked[asked.index("payment/complete"):], asked)

    def test_tls_sale(self):
        term = self.terminal(tls=shared_keys()[:2])
        self.assertTrue(term.device.startswith("TLS:"), term.device)
        a = self.sale(term, amount="4.00")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(30)))
        self.assertEqual(len(posted(term, "payment/complete")), 1)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class EpeConnectsIn(Road):
    """A terminal that connects in to the device server and speaks EPEMUX."""

    prefix = "ordanel_epe_in_"
    kind = "epe"
    port = free_port()
    sections = {"device_server": {"ipserver": "equinox_epe:%d" % port}}

    def test_sale_over_the_terminals_own_link(self):
        self.assertTrue(self.svc.wait_log("device server on port %d" % self.port), self.svc.log_tail())
        term = Termsim(self.dir, "connect", port=self.port, kind="epe")
        self.terms.append(term)
        term.serial = EPE_KIND.serial
        self.assertTrue(self.svc.wait_log("Device opened: Serial number 'EPE00001'"), self.svc.log_tail())
        self.assertEqual(term.device, "IPCLIENT:EPE00001")
        a = self.sale(term, amount="23.45")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(60)))
        self.assertEqual([s.get("Emv.Tag.9F02") for s in posted(term, "payment/start")], ["000000002345"])


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class EpeSellsOnItsOwn(Road):
    """A terminal that connects in to a stand-alone port sells by itself:
    the loop reads the merchant's user the terminal keeps, readies it, and
    the clerk picks PURCHASE, keys the amount and the customer swipes."""

    prefix = "ordanel_epe_alone_"
    kind = "epe"
    port = free_port()
    sections = {"device_server": {"ipserver_standalone": "equinox_epe:%d" % port}}

    def test_standalone_sale(self):
        self.assertTrue(self.svc.wait_log("device server on port %d" % self.port), self.svc.log_tail())
        before = len(self.ps.requests("sale"))
        stored = '<?xml version="1.0"?><config><username>clerk</username><password>pw</password></config>'
        # The first menu entry (PURCHASE), 12.34 keyed; the menu after the
        # sale is never answered, so the loop waits there.
        term = Termsim(self.dir, "connect", port=self.port, kind="epe", profile={
            "files": {"pinpad/files/merchant_config.xml": stored}, "answers": ["1", "1234"],
            "cards": [{"kind": "swipe", "pan": "4111111111111111", "exp": "2712"}]})
        self.terms.append(term)
        deadline = time.time() + 90
        while time.time() < deadline and len(self.ps.requests("sale")) == before:
            time.sleep(0.05)
        sales = self.ps.requests("sale")[before:]
        self.assertEqual([(e["request"].get("amount"), e["request"].get("username"), e.get("code")) for e in sales],
                         [("12.34", "clerk", "AUTH")], self.svc.log_tail(60))
        self.assertIn("file/get?path=pinpad/files/merchant_config.xml", [EPE_KIND.message(m) for m in term.received()])
        self.assertIn("payment/start", paths(term))


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class EpeComesBack(unittest.TestCase):
    """termsim's EPE terminal connected in to the device server dials again
    whenever its link drops: after the service restarts, and after a
    modifyconfig restarts the listeners, it is opened (reading back the
    configuration its load left) and serves again."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_epe_back_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ps = PaymentServer(self.dir, log=True)
        self.addCleanup(self.ps.stop)
        self.port = free_port()
        self.svc_dir = tempfile.mkdtemp(dir=self.dir)

    def serve(self):
        # A modifyconfig from this machine's operator is let in.
        svc = Ordanel(dir=self.svc_dir, localonly="yes", sections={
            "payment_server": {"host": "127.0.0.1", "port": self.ps.port}, "standin": {"enabled": "no"},
            "device_server": {"ipserver": "equinox_epe:%d" % self.port},
            "deny_list": {"unauthenticated_allowlist": "127.0.0.1", "master_command_allowlist": "127.0.0.1"}})
        self.addCleanup(svc.close, False)
        return svc

    def deviceinfo(self, svc):
        return ask(svc, {"o_action": "deviceinfo", "o_device": "IPCLIENT:EPE00001",
                         "o_devicetype": EPE_KIND.devicetype, "username": "clerk", "password": "pw",
                         "o_flags": "delayresponse"})

    def test_after_a_restart_and_a_modifyconfig(self):
        opened = "Device opened: Serial number 'EPE00001'"
        svc = self.serve()
        self.assertTrue(svc.wait_log("device server on port %d" % self.port), svc.log_tail())
        term = Termsim(self.dir, "connect", port=self.port, kind="epe")
        self.addCleanup(term.stop)
        self.assertTrue(svc.wait_log(opened, 60), svc.log_tail())
        # A load leaves the whole EMV configuration (several KiB) in the
        # terminal's EMV_CONF.XML, which every open reads back in one reply.
        a = ask(svc, {"o_action": "deviceload", "o_device": "IPCLIENT:EPE00001", "o_devicetype": EPE_KIND.devicetype,
                      "username": "clerk", "password": "pw", "o_flags": "delayresponse"})
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, svc.log_tail()))
        for step in ("restart", "modifyconfig"):
            with self.subTest(step):
                # The new service writes to the same log.
                before = svc.log_text().count(opened)
                if step == "restart":
                    self.assertEqual(svc.stop(), 0, svc.log_tail())
                    self.assertNotIn("did not stop in time", svc.log_text())
                    svc = self.serve()
                    self.assertTrue(svc.wait_log_count(opened, before + 1, 60), svc.log_tail())
                else:
                    m = ask(svc, {"o_action": "modifyconfig", "device_server/ipserver": "equinox_epe:%d" % self.port,
                                  "ordanel/guimode": "normal"})
                    self.assertEqual(m.get("o_errorcode"), "SUCCESS", m)
                    self.assertTrue(svc.wait_log_count(opened, before + 1, 60), svc.log_tail())
                a = self.deviceinfo(svc)
                self.assertEqual((a.get("o_errorcode"), a.get("serialnum")), ("SUCCESS", "EPE00001"),
                                 (a, svc.log_tail()))
        self.assertEqual(svc.stop(), 0, svc.log_tail())
        self.assertNotIn("did not stop in time", svc.log_text())
        self.assertGreater(len(term.state()["files"]["pinpad/files/EMV_CONF.XML"]), 4096)


if __name__ == "__main__":
    main()
