"""The road of a PAX terminal: a real ordanel and payment_server, and
termsim's PAX terminal over TCP (it closes the link after each answer), TLS
and a serial line.  The terminal's identity, the first sale that sends the
EMV package and stores the load id, a second sale that loads nothing, the
cards a customer brings, a cancelled card read, a terminal that never
answers, the device actions, and the device server that takes no PAX
terminal connecting in."""

import base64
import io
import os
import threading
import time
import unittest
import zipfile

from harness import BIN, PS_BIN, TERMSIM, Ordanel, free_port, main, shared_keys
from terminals import PAX_FS, PAX_KIND, Road
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))
DOCUMENTS = ["capk.xml", "clssparam.xml", "emvparam.xml"]


def fields(message):
    """A request's fields after its command and version."""
    return message.split(PAX_FS)[2:]


def package(term):
    """The EMV package put together from the host's A18 chunks by offset."""
    data = b""
    for m in term.received("A18"):
        offset, chunk, _more = fields(m)
        if int(offset) == 0:
            data = b""
        assert int(offset) == len(data), (offset, len(data))
        data += base64.b64decode(chunk)
    return data


def index_of(received, prefix, start=0):
    at = [i for i, m in enumerate(received) if i >= start and m.startswith(prefix)]
    return at[0] if at else -1


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class PaxRoad(Road):
    prefix = "ordanel_pax_"
    kind = "pax"

    def test_deviceinfo_names_the_terminal(self):
        term = self.terminal()
        a = self.request("deviceinfo", term)
        got = {k: a.get(k) for k in ("device_manuf", "device_model", "device_app", "serialnum")}
        self.assertEqual(got, {"device_manuf": "PAX", "device_model": "A60", "device_app": "BroadPOS-P2PE",
                               "serialnum": "53100042"}, (a, self.svc.log_tail(30)))

    def test_tls_and_serial_links_load_and_sell(self):
        # The whole package goes over each link, then the sale.
        for mode, tls in (("ip", shared_keys()[:2]), ("ser", None)):
            with self.subTest(mode=mode, tls=tls is not None):
                term = self.terminal(mode=mode, tls=tls)
                self.assertTrue(term.device.startswith("TLS:" if tls else "SER:"), term.device)
                a = self.sale(term, amount="4.00")
                self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"),
                                 (a, self.svc.log_tail(30)))
                self.assertEqual(PAX_KIND.loads(term), 1)
                self.assertEqual(sorted(zipfile.ZipFile(io.BytesIO(package(term))).namelist()), DOCUMENTS)

    def test_first_sale_loads_and_the_second_does_not(self):
        term = self.terminal()
        a = self.sale(term)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(40)))
        self.assertEqual(PAX_KIND.loads(term), 1)
        # The chunks make a ZIP of the three documents, each an XML text.
        z = zipfile.ZipFile(io.BytesIO(package(term)))
        self.assertIsNone(z.testzip())
        self.assertEqual(sorted(z.namelist()), DOCUMENTS)
        for name in DOCUMENTS:
            self.assertTrue(z.read(name).startswith(b"<?xml"), name)
        stored = [fields(m) for m in term.received("A04") if fields(m)[1:2] == ["Trailer"]]
        self.assertEqual(len(stored), 1, term.received("A04"))

        # The card read with its amount, the online step, the completion
        # with the host's approval.
        got = term.received()
        a50, a40 = index_of(got, "A50"), index_of(got, "A40")
        a42 = index_of(got, "A42", a40)
        self.assertTrue(0 <= a50 < a40 < a42, [m[:3] for m in got])
        self.assertEqual(fields(got[a50])[1:3], ["01", "1234"], got[a50])
        self.assertEqual(fields(got[a42])[0], "0", got[a42])

        b = self.sale(term, amount="5.00")
        self.assertEqual((b.get("o_errorcode"), b.get("code")), ("SUCCESS", "AUTH"), (b, self.svc.log_tail(40)))
        self.assertEqual(PAX_KIND.loads(term), 1)
        # The terminal keeps the documents as sent and the load id it was given.
        state = term.state()
        self.assertEqual(sorted(state.get("files", {})), DOCUMENTS, state.keys())
        self.assertEqual(state["files"]["capk.xml"].encode("latin-1"), z.read("capk.xml"))
        self.assertTrue(PAX_KIND.held_loadid(state), state.get("variables"))

    def test_card_roads(self):
        """Each card on a terminal: what the sale answers, what it was asked."""
        cases = [
            ("tap", {"kind": "tap"}, {}, "AUTH", ("A50",), ("A40",)),
            ("keyed", {"kind": "keyed", "pan": "4111111111111111"}, {"o_flags": "delayresponse|key"}, "AUTH",
             ("A50",), ("A40",)),
            ("swipe", {"kind": "swipe", "pan": "4111111111111111", "exp": "2712"}, {}, "AUTH", ("A50",), ("A40",)),
            ("pin", {"kind": "chip", "cvm": "pin"}, {}, "AUTH", ("A50", "A40"), ()),
            ("declined", {"kind": "chip", "outcome": "D"}, {}, None, ("A50", "A40"), ()),
            ("cancel", {"kind": "cancel"}, {}, None, ("A50",), ("A40",)),
        ]
        for name, card, extra, code, sent, not_sent in cases:
            with self.subTest(name):
                term = self.terminal({"cards": [card]})
                a = self.sale(term, amount="3.00", **extra)
                heads = [m[:3] for m in term.received()]
                if code is not None:
                    self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", code), (a, heads))
                else:
                    self.assertNotEqual(a.get("code"), "AUTH", (a, heads))
                for c in sent:
                    self.assertIn(c, heads, (a, heads))
                for c in not_sent:
                    self.assertNotIn(c, heads, (a, heads))

    def test_a_cancel_stops_the_card_read_with_one_cancel(self):
        term = self.terminal({"cards": [{"kind": "none"}]})
        answer = {}
        held = threading.Thread(target=lambda: answer.update(self.sale(term, o_id="pax-held")), daemon=True)
        held.start()
        deadline = time.time() + 60
        while time.time() < deadline and not term.received("A50"):
            time.sleep(0.05)
        self.assertTrue(term.received("A50"), "the card read never began")
        c = ask(self.svc, {"o_action": "cancel", "o_id": "pax-held", "username": "clerk", "password": "pw"})
        self.assertEqual(c.get("o_errorcode"), "SUCCESS", c)
        held.join(60)
        self.assertEqual(answer.get("o_errorcode"), "CANCELED", answer)
        # The read is cancelled once; what follows (the screen, the reset
        # with its own cancel) comes after.
        heads = [m[:3] for m in term.received()]
        after_read = heads[heads.index("A50") + 1:]
        self.assertEqual(after_read[:2], ["A14", "A10"], heads)

    def test_a_silent_terminal_ends_the_request(self):
        term = self.terminal({"faults": {"A00": {"silent": True}}})
        a = self.request("deviceinfo", term)
        self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertTrue(term.received("A00"))

    def test_device_actions(self):
        # An A60 has no printer; an A80 prints.
        term = self.terminal()
        a = self.request("deviceprint", term, o_text="RECEIPT")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                         ("ACTION_NOT_SUPPORTED", "Device does not support printing"), a)
        printer = self.terminal({"model": "A80"})
        a = self.request("deviceprint", printer, o_text="RECEIPT")
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, self.svc.log_tail(30)))
        self.assertEqual(len(printer.received("A60")), 1)
        self.assertIn("RECEIPT", printer.received("A60")[0])
        a = self.request("devicereboot", term)
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, self.svc.log_tail(30)))
        self.assertEqual(len(term.received("A26")), 1)
        # Reached again after its reboot.
        a = self.request("deviceinfo", term)
        self.assertEqual((a.get("o_errorcode"), a.get("serialnum")), ("SUCCESS", "53100042"),
                         (a, self.svc.log_tail(30)))

    def test_device_server_takes_no_pax_terminal(self):
        port = free_port()
        o = Ordanel(wait=False, sections={"device_server": {"ipserver": "pax:%d" % port}})
        try:
            self.assertEqual(o.wait_exit(60), 2)
            self.assertIn("pax does not support IP Client connections", o.log_text())
        finally:
            o.close()


if __name__ == "__main__":
    main()
